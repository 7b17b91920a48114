// A search-tree log larger than 4 GiB, so that byte offsets need more than 32 bits: writes it
// with the writer, times the first opening of the browser (checking and the forward-index pass)
// and a second one, reports the peak memory, and checks forward indices at the far end.
// Usage: treeLogLarge [file base [gigabytes]]   (default /tmp/orvane_large, 5)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/resource.h>

#include "textio.hpp"
#include "treeLogger.hpp"

namespace {

// The clock is monotonic, so a change of the system time during the run cannot distort the result.
double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Linux gives ru_maxrss in kilobytes, so dividing by 1024 yields megabytes. It is the highest
// value since the process began, so the writing phase counts too.
long peakRssMB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
}

// Returns ok unchanged so that main can fold it in with &=, which does not short-circuit: after a
// failed check the later ones still run and print.
bool check(bool ok, const std::string& what) {
    std::cout << (ok ? "ok    " : "WRONG ") << what << std::endl;
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    using Entry = TreeLogger::Entry;
    const std::string base = argc > 1 ? argv[1] : "/tmp/orvane_large";
    const double gigabytes = argc > 2 ? std::atof(argv[2]) : 5.0;
    // A leaf takes a start and an end record, hence the factor 2. At 18 bytes a record, 5 GB gives
    // 138,888,888 leaves: byte offsets pass 2^32 = 4,294,967,296 while record indices, about 278
    // million, still fit the uint32_t casts below.
    const uint64_t leaves = uint64_t(gigabytes * 1e9 / (2 * TreeLogger::RECORD_SIZE));
    const std::string file = base + ".0";

    auto t0 = std::chrono::steady_clock::now();
    uint64_t root = 0, lastLeaf = 0, deepStart = 0, deepEnd = 0, secondPos = 0;
    {
        TreeLoggerWriter w;
        w.open(base, 0);
        if (!w.isOpened()) {
            std::cerr << "cannot write " << file << std::endl;
            return 1;
        }
        w.writePosition(TextIO::readFEN(TextIO::startPositionFEN));
        root = w.appendEntry(Entry::nodeStart(0, TextIO::uciStringToMove("e2e4"), -50, 50, 0, 30));
        const Move reply = TextIO::uciStringToMove("e7e5");
        // The leaves hang directly under the root, and each start is followed at once by its end,
        // so the end of the last leaf is expected at lastLeaf + 1.
        for (uint64_t i = 0; i < leaves; i++) {
            lastLeaf = w.appendEntry(Entry::nodeStart(uint32_t(root), reply, -50, 50, 1, 0));
            w.appendEntry(Entry::nodeEnd(uint32_t(lastLeaf), int(i % 100), 1, 0, i));
        }
        // After the bulk comes a branch two levels deep, so that at the default size parent links
        // and moves are also tested beyond the 4 GiB mark.
        deepStart = w.appendEntry(
            Entry::nodeStart(uint32_t(root), TextIO::uciStringToMove("d7d5"), -50, 50, 1, 1));
        const uint64_t inner = w.appendEntry(
            Entry::nodeStart(uint32_t(deepStart), TextIO::uciStringToMove("e4d5"), -50, 50, 2, 0));
        w.appendEntry(Entry::nodeEnd(uint32_t(inner), 7, 1, 7, 42));
        deepEnd = w.appendEntry(Entry::nodeEnd(uint32_t(deepStart), -7, 1, -7, 43));
        w.appendEntry(Entry::nodeEnd(uint32_t(root), 0, 1, 0, 44));
        // The second position follows the root's end record directly, which therefore sits at
        // secondPos - 1.
        secondPos = w.writePosition(TextIO::readFEN("7k/4P3/8/8/8/8/8/4K3 w - - 0 1"));
        if (!w.close()) {
            std::cerr << "writing " << file << " failed" << std::endl;
            return 1;
        }
        std::cout << "wrote " << w.nextIndex << " records, "
                  << w.nextIndex * TreeLogger::RECORD_SIZE / 1e9 << " GB in " << seconds(t0) << " s"
                  << std::endl;
    }

    bool ok = true;
    try {
        std::ostringstream progress;
        t0 = std::chrono::steady_clock::now();
        {
            TreeLoggerReader reader(file, progress);
            std::cout << "first opening: " << seconds(t0) << " s, peak memory " << peakRssMB()
                      << " MB" << std::endl;
            Entry e;
            reader.readEntry(0, e);
            ok &= check(e.type == TreeLogger::POSITION_PART0 && e.nextIndex == secondPos,
                        "record 0 complete, next position " + std::to_string(secondPos));
            reader.readEntry(root, e);
            ok &= check(e.endIndex == secondPos - 1, "end index of the root node");
            reader.readEntry(lastLeaf, e);
            ok &= check(e.endIndex == lastLeaf + 1,
                        "end index of the last leaf at byte " + std::to_string(lastLeaf * 18));
            reader.readEntry(deepStart, e);
            ok &= check(e.endIndex == deepEnd, "end index of the last inner node");
            std::vector<uint64_t> children;
            // Index -1 stands above the positions, so its children are the two position records, 0
            // and secondPos.
            reader.getChildren(-1, children);
            ok &= check(children.size() == 2 && children[1] == secondPos, "positions");
            std::vector<Move> moves;
            // deepEnd - 1 is the end record of the inner node. The path to it is e2e4, d7d5, e4d5:
            // three moves, leaving a white pawn on d5 and Black to move.
            reader.getMoveSequence(deepEnd - 1, moves);
            ok &= check(moves.size() == 3 && TextIO::toFEN(reader.getPosition(deepEnd - 1)) ==
                                                 "rnbqkbnr/ppp1pppp/8/3P4/8/8/PPPP1PPP/"
                                                 "RNBQKBNR b KQkq - 0 2",
                        "position at the far end");
        }
        ok &= check(progress.str() == "Computing forward pointers...\n"
                                      "Computing forward pointers... done\n",
                    "progress lines");
        t0 = std::chrono::steady_clock::now();
        // The first opening should have left the forward indices in the file, so this one has
        // nothing to compute and must stay silent.
        std::ostringstream again;
        { TreeLoggerReader reader(file, again); }
        std::cout << "second opening (check only): " << seconds(t0) << " s" << std::endl;
        ok &= check(again.str().empty(), "second opening writes nothing");
    } catch (const std::exception& e) {
        std::cout << "Error: " << e.what() << std::endl;
        ok = false;
    }
    // The log is gigabytes in size, so it is removed even after failed checks or an exception,
    // unless the variable is set, to whatever value.
    if (!getenv("ORVANE_KEEP_LOG")) std::remove(file.c_str());
    return ok ? 0 : 1;
}
