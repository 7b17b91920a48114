#include "engineMainThread.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "computerPlayer.hpp"
#include "parameters.hpp"

namespace {

TEST(EngineMainThread, HashEntries) {
    const uint64_t GB = 1ULL << 30;
    const struct {
        int hashMB;
        uint64_t memBytes;
        uint64_t entries;
    } cases[] = {
        {1, 24 * GB, 65536},
        {16, 24 * GB, 16 * 65536},
        {0, 24 * GB, 1024},
        {-5, 24 * GB, 1024},
        {4096, 24 * GB, 4096ULL * 65536}, // above 2^32 bytes
        {1048576, 24 * GB, GB},           // 1 TB halved to 16 GB
        {1048576, 0, 1048576ULL * 65536}, // memory unknown: no cap
        {32, 16 << 20, 1 << 20},          // exactly fits
        {33, 16 << 20, 33 << 14},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.entries, EngineMainThread::ttEntriesForHash(c.hashMB, c.memBytes))
            << c.hashMB << " MB in " << c.memBytes;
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
