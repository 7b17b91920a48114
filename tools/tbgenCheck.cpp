// Generates an endgame table with TBGen and checks it whole, without any peer.
//   tbgenCheck MATERIAL [-v]        time, peak memory and longest mate of one generation,
//                                   with a position of the longest mate and of the longest win
//                                   (-v: the generator's progress lines)
//   tbgenCheck MATERIAL --verify    also every position against the move generator: a win
//                                   has a move to the fastest loss, a loss only moves to wins
//                                   (the slowest one), a draw no losing child and a drawn one
// MATERIAL names the pieces as in KQvKR.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "moveGen.hpp"
#include "tbgenTables.hpp"
#include "textio.hpp"

namespace {

long peakMemoryKB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

/** Processor seconds of this process, less disturbed by other work on the machine than the
 *  wall time. */
double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

/** The value of every legal position follows from its children as the move generator sees
 *  them; the children are found through setPosition, not through the index's successors. */
int verify(const TBGen<VectorStorage>& gen, const PieceCount& pc) {
    long errors = 0, checked = 0;
    forEachPosition(gen, pc, [&](int v, Position& pos) {
        checked++;
        MoveList moves;
        MoveGen::generateLegal(pos, moves);
        bool anyDraw = false;
        int bestWin = 1000, slowestLoss = -1; // children: plies of their win / loss
        bool childLost = false;
        for (int m = 0; m < moves.size; m++) {
            UndoRecord ui;
            pos.makeMove(moves[m], ui);
            int s = 0;
            const bool ok = gen.probeDTM(pos, 0, s);
            pos.undoMove(moves[m], ui);
            if (!ok) {
                errors++;
                std::cout << "child not probed: " << TextIO::toFEN(pos) << '\n';
                return;
            }
            if (s == 0) {
                anyDraw = true;
            } else if (s < 0) { // the child's side to move is mated: we mate
                childLost = true;
                bestWin = std::min(bestWin, 31999 + s);
            } else {
                slowestLoss = std::max(slowestLoss, 31999 - s);
            }
        }
        if (moves.size == 0) {
            const int expectedByte = MoveGen::inCheck(pos) ? 63 : 0;
            if (v != expectedByte && errors++ < 20)
                std::cout << "no moves, reads " << v << ": " << TextIO::toFEN(pos) << '\n';
            return;
        }
        const int expected = childLost ? bestWin + 1 : anyDraw ? 0 : -(slowestLoss + 1);
        const int plies = pliesOf(v);
        if (plies != expected && errors++ < 20)
            std::cout << "value " << plies << " expected " << expected << ": " << TextIO::toFEN(pos)
                      << '\n';
    });
    std::cout << "verify: " << checked << " positions, " << errors << " errors" << std::endl;
    return errors == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[]) {
    const bool verbose = argc > 2 && std::strcmp(argv[2], "-v") == 0;
    const bool verifyAll = argc > 2 && std::strcmp(argv[2], "--verify") == 0;
    PieceCount pc;
    if (argc < 2 || !parseMaterial(argv[1], pc)) {
        std::cerr << "usage: tbgenCheck MATERIAL [-v|--verify]\n";
        return 2;
    }
    VectorStorage storage;
    TBGen<VectorStorage> gen(pc, storage);
    double t = 0;
    const double cpu0 = cpuSeconds();
    if (!generateAll(gen, argv[1], verbose, t)) return 0; // reported: a result too
    const double cpu = cpuSeconds() - cpu0;
    PositionIndex pi(pc);
    int longest = 0, longestWin = 0;
    std::string longestFen = "-", longestWinFen = "-";
    for (uint32_t i = 0; i < pi.tableSize(); i++) {
        pi.setIndex(i);
        const int v = gen.getValue(pi);
        if (v < 0 || v == 64) continue;
        const int p = pliesOf(v);
        Position pos;
        if (std::abs(p) > longest) {
            longest = std::abs(p);
            pi.getPosition(pos);
            longestFen = TextIO::toFEN(pos);
        }
        if (p > longestWin) {
            longestWin = p;
            pi.getPosition(pos);
            longestWinFen = TextIO::toFEN(pos);
        }
    }
    std::printf("%s: %.3f s (processor %.3f s), peak memory %.1f MB, table %.1f MB, longest mate "
                "%d plies\n",
                argv[1], t, cpu, double(peakMemoryKB()) / 1024, double(pi.tableSize()) / 1048576,
                longest);
    std::printf("  longest: %s\n  longest win: %d plies, %s\n", longestFen.c_str(), longestWin,
                longestWinFen.c_str());
    return verifyAll ? verify(gen, pc) : 0;
}
