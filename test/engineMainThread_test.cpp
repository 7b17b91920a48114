#include "engineMainThread.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "computerPlayer.hpp"
#include "parameters.hpp"

namespace {

TEST(EngineMainThread, HashEntries) {
    const uint64_t GB = 1ULL << 30, MB = 1ULL << 20;
    const struct {
        int hashMB;
        uint64_t roomBytes;
        uint64_t entries;
    } cases[] = {
        {1, 24 * GB, 65536},
        {16, 24 * GB, 16 * 65536},
        {0, 24 * GB, 1024},
        {-5, 24 * GB, 1024},
        {4096, 24 * GB, 4096ULL * 65536},          // above 2^32 bytes
        {1048576, 24 * GB, GB},                    // 1 TB halved to 16 GB
        {1048576, UINT64_MAX, 1048576ULL * 65536}, // memory unknown: no cap
        {32, 16 * MB, 1 << 20},                    // exactly fits
        {33, 16 * MB, 33 << 14},
        {1024, MB, 65536}, // halved to the least size
        {1024, MB - 1, 0}, // not even that fits
        {16, 0, 0},
        {0, 16 * 1024, 1024}, // below 1 MB: the 1024 entries or nothing
        {0, 16 * 1024 - 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.entries, EngineMainThread::ttEntriesForHash(c.hashMB, c.roomBytes))
            << c.hashMB << " MB in " << c.roomBytes;
}

TEST(EngineMainThread, RoomForTheTable) {
    const uint64_t GB = 1ULL << 30, MB = 1ULL << 20;
    const struct {
        uint64_t available, table, physical, room;
    } cases[] = {
        {20 * GB, 0, 24 * GB, 20 * GB - 1536 * MB},      // a sixteenth of the machine is kept back
        {20 * GB, 2 * GB, 24 * GB, 22 * GB - 1536 * MB}, // the present table's memory is freed
        {3 * GB, 0, 2 * GB, 3 * GB - 256 * MB},          // at least 256 MB kept back
        {100 * MB, 0, 2 * GB, 0},                        // less than the margin
        {100 * MB, 200 * MB, 2 * GB, 44 * MB},
        {0, 0, 8 * GB, 7 * GB + 512 * MB}, // "MemAvailable" unknown: the physical memory
        {0, 0, 0, UINT64_MAX},             // nothing known: no cap
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.room, EngineMainThread::tableRoomBytes(c.available, c.table, c.physical))
            << c.available << " " << c.table << " " << c.physical;
}

// The table follows "Hash" within the room it is given, says when it is smaller than asked
// for, and stays as it was, with a word, where not even 1 MB can be had.
TEST(EngineMainThread, TableSizeWithinTheRoomGiven) {
    ComputerPlayer::initEngine();
    const uint64_t MB = 1ULL << 20;
    const struct {
        const char* hash;
        uint64_t roomBytes;
        uint64_t tableMB;
        std::string message;
    } cases[] = {
        {"4", 64 * MB, 4, ""},
        {"16", 6 * MB, 4, "info string Hash set to 4 MB: 16 MB is more than this machine can give"},
        {"8", MB / 2, 4, "info string Hash kept at 4 MB: this machine has no memory for 8 MB now"},
        {"2", UINT64_MAX, 2, ""},
    };
    EngineMainThread emt;
    for (const auto& c : cases) {
        Parameters::instance().set("Hash", c.hash);
        EXPECT_EQ(c.message, emt.setupTT(c.roomBytes)) << c.hash;
        EXPECT_EQ(c.tableMB * MB, emt.getTT().byteSize()) << c.hash;
    }
    Parameters::instance().set("Hash", "16");
}

TEST(EngineMainThreadTSan, PendingOptionsAreAppliedInNameOrderOnTheEngineThread) {
    ComputerPlayer::initEngine();
    using namespace EngineOptions;
    bookFile->set("some.bin");
    std::vector<std::string> applied; // written by the engine thread, read after the waits
    std::thread::id loopThread;
    std::vector<std::thread::id> threads;
    const int ids[] = {
        bookFile->addListener([&] { applied.push_back("bookfile=" + bookFile->getString()); },
                              false),
        contempt->addListener(
            [&] {
                applied.push_back("contempt=" + std::to_string(contempt->getInt()));
                threads.push_back(std::this_thread::get_id());
            },
            false),
        multiPV->addListener(
            [&] { applied.push_back("multipv=" + std::to_string(multiPV->getInt())); }, false),
    };

    EngineMainThread emt;
    // Queued before the engine thread runs, so all are applied in one go. An unknown name is
    // not queued, and leaves nothing to wait for.
    emt.setOptionWhenIdle("NoSuchOption", "1");
    emt.waitOptionsApplied();
    emt.setOptionWhenIdle("multipv", "3");
    emt.setOptionWhenIdle("contempt", "5");
    emt.setOptionWhenIdle("multipv", "4");        // replaces the 3
    emt.setOptionWhenIdle("multipv", "many");     // refused, so the 4 stays
    emt.setOptionWhenIdle("multipv", "2.5");      // no integer: refused too
    emt.setOptionWhenIdle("contempt", "99999");   // out of range: the 5 stays
    emt.setOptionWhenIdle("bookfile", "<EMPTY>"); // a string option's empty value
    std::thread loop([&] { emt.mainLoop(); });
    loopThread = loop.get_id();
    emt.waitOptionsApplied();
    EXPECT_EQ((std::vector<std::string>{"bookfile=", "contempt=5", "multipv=4"}), applied);
    EXPECT_EQ(std::vector<std::thread::id>{loopThread}, threads);

    // Later changes while idle; a spin option gets "<empty>" unchanged and rejects it.
    applied.clear();
    emt.setOptionWhenIdle("MultiPV", "<empty>");
    emt.setOptionWhenIdle("Contempt", "-2001");
    emt.setOptionWhenIdle("Contempt", "-7");
    emt.waitOptionsApplied();
    EXPECT_EQ(std::vector<std::string>{"contempt=-7"}, applied);
    EXPECT_EQ(4, multiPV->getInt());

    emt.quit();
    loop.join();
    bookFile->removeListener(ids[0]);
    contempt->removeListener(ids[1]);
    multiPV->removeListener(ids[2]);
    Parameters::instance().set("MultiPV", "1");
    Parameters::instance().set("Contempt", "0");
}

} // namespace
