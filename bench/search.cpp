// Search speed: a fixed set of positions, each searched from empty tables to a fixed depth on
// one thread. Prints per position the best move, score and nodes, then the total nodes, the
// time and the nodes per second.
// Usage: search [depth] [hash entries as a power of two]   (defaults 12 and 20: 16 MB)
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "moveGen.hpp"
#include "search.hpp"
#include "textio.hpp"
#include "util.hpp"

namespace {

const char* const benchPositions[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    "r1bq1rk1/pp2bppp/2n1pn2/2pp4/3P4/2PBPN2/PP1N1PPP/R1BQ1RK1 w - - 0 8",
    "rnbqkb1r/pp1p1ppp/4pn2/2p5/2PP4/5N2/PP2PPPP/RNBQKB1R w KQkq - 0 4",
    "r2q1rk1/ppp2ppp/2n1bn2/2b1p3/3pP3/3P1NPP/PPP1NPB1/R1BQ1RK1 b - - 0 9",
    "4rrk1/pp1n3p/3q2pQ/2p1pb2/2PP4/2P3N1/P2B2PP/4RRK1 b - - 7 19",
    "r3r1k1/2p2ppp/p1p1bn2/8/1q2P3/2NPQN2/PPP3PP/R4RK1 b - - 2 15",
    "6k1/6p1/6Pp/ppp5/3pn2P/1P3K2/1PP2P2/8 b - - 0 1",
    "3r1k2/4npp1/1ppr3p/p6P/P2PPPP1/1NR5/5K2/2R5 w - - 0 1",
};

/** Keeps the score of the last exact line. */
struct ScoreListener : Search::Listener {
    int score = 0;
    bool isMate = false;
    void notifyDepth(int) override {}
    void notifyCurrMove(const Move&, int) override {}
    void notifyPV(int, int s, int64_t, int64_t, int64_t, bool mate, bool upper, bool lower,
                  const std::vector<Move>&, int, int64_t) override {
        if (!upper && !lower) {
            score = s;
            isMate = mate;
        }
    }
    void notifyStats(int64_t, int64_t, int, int64_t, int64_t) override {}
};

} // namespace

int main(int argc, char** argv) {
    const int depth = argc > 1 ? std::atoi(argv[1]) : 12;
    const int hashLog = argc > 2 ? std::atoi(argv[2]) : 20;
    if (depth < 1 || hashLog < 2 || hashLog > 30) {
        std::fprintf(stderr, "usage: search [depth] [log2 of hash entries]\n");
        return 1;
    }
    std::unique_ptr<EvalCaches> et = EvalCaches::create();
    int64_t totalNodes = 0;
    int64_t totalMs = 0; // search time only, without setting up the tables
    for (const char* fen : benchPositions) {
        // Each position starts from empty tables, as after "ucinewgame".
        TranspositionTable tt(uint64_t(1) << hashLog);
        Notifier notifier;
        ThreadCommunicator comm(nullptr, tt, notifier, false);
        KillerTable kt;
        History ht;
        SearchTables tables(comm.getTTStorer(), kt, ht, *et);
        TreeLoggerWriterDummy treeLog;
        Position pos = TextIO::readFEN(fen);
        Search sc(pos, std::vector<uint64_t>(), 0, tables, comm, treeLog);
        ScoreListener listener;
        sc.listener = &listener;
        MoveList moves;
        MoveGen::generateLegal(pos, moves);
        const int64_t t = currentTimeMillis();
        const Move best = sc.iterativeDeepening(moves, depth, -1, 1, false, 100, false);
        const int64_t ms = currentTimeMillis() - t;
        totalNodes += sc.totalNodes;
        totalMs += ms;
        std::printf("%-6s %s%-6d %10lld nodes %7lld ms  %s\n",
                    TextIO::moveToUciString(best).c_str(), listener.isMate ? "mate " : "cp ",
                    listener.score, (long long)sc.totalNodes, (long long)ms, fen);
    }
    std::printf("depth %d: total nodes %lld, time %lld ms, nodes/s %lld\n", depth,
                (long long)totalNodes, (long long)totalMs,
                (long long)(totalMs > 0 ? totalNodes * 1000 / totalMs : 0));
    return 0;
}
