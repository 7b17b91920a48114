// Static evaluations per second over a fixed set of positions, with cold caches (fresh caches
// for every pass, so every position misses every cache it has) and with warm caches (the same
// caches again, so repeated positions come from the score cache).
// Usage: eval [passes]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "evaluate.hpp"
#include "moveGen.hpp"
#include "textio.hpp"
#include "util.hpp"

namespace {

/** Distinct positions from random legal walks; the same set in every run. */
std::vector<Position> benchPositions(size_t count) {
    const char* fens[] = {
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
        "r1bq1rk1/pp2ppbp/2np1np1/8/3NP3/2N1BP2/PPPQ2PP/R3KB1R w KQ - 0 9",
        "2r2rk1/pp1bqppp/2n1pn2/3p4/3P4/2NBPN2/PP3PPP/2RQ1RK1 w - - 0 13",
        "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
        "6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1",
    };
    std::vector<Position> out;
    std::set<uint64_t> seen;
    Random rnd(1);
    while (out.size() < count) {
        for (const char* fen : fens) {
            Position pos = TextIO::readFEN(fen);
            for (int ply = 0; ply < 80 && out.size() < count; ply++) {
                if (seen.insert(pos.hashKeyWithClock()).second) out.push_back(pos);
                MoveList moves;
                MoveGen::generateLegal(pos, moves);
                if (moves.size == 0) break;
                UndoRecord ui;
                pos.makeMove(moves[rnd.nextInt(moves.size)], ui);
            }
        }
    }
    return out;
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

} // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::vector<Position> positions = benchPositions(20000);
    long long checksum = 0;

    double coldTime = 0;
    std::unique_ptr<EvalCaches> caches;
    for (int p = 0; p < passes; p++) {
        caches = EvalCaches::create();
        Evaluate eval(*caches);
        auto t0 = std::chrono::steady_clock::now();
        for (const Position& pos : positions) checksum += eval.staticEval(pos);
        coldTime += seconds(std::chrono::steady_clock::now() - t0);
    }

    Evaluate eval(*caches);
    auto t0 = std::chrono::steady_clock::now();
    for (int p = 0; p < passes; p++)
        for (const Position& pos : positions) checksum += eval.staticEval(pos);
    double warmTime = seconds(std::chrono::steady_clock::now() - t0);

    const double evals = double(positions.size()) * passes;
    std::printf("positions %zu, passes %d, checksum %lld\n", positions.size(), passes, checksum);
    std::printf("cold caches: %.0f evals/s\n", evals / coldTime);
    std::printf("warm caches: %.0f evals/s\n", evals / warmTime);
    return 0;
}
