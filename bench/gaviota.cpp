// Gaviota tables through the tablebase front: checks every position of KQvK, KRvK, KBvK, KNvK
// and KPvK, both sides to move, against an exact retrograde solver (distance to mate and
// win/draw/loss, and the colour-flipped position), then measures distance-to-mate probes per
// second with a cold cache (just set up) and a warm one (the same probes again).
// Usage: gaviota [directory of .gtb.cp4 files] [cache MB]   (defaults Debian's gtb4 and 16)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../test/colorFlip.hpp"
#include "../test/endgameSolver.hpp"
#include "tbprobe.hpp"

namespace {

double seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int sign(int v) {
    return (v > 0) - (v < 0);
}

struct Material {
    const char* name;
    int piece;
};
const Material materials[] = {{"KQvK", WHITE_QUEEN},
                              {"KRvK", WHITE_ROOK},
                              {"KBvK", WHITE_BISHOP},
                              {"KNvK", WHITE_KNIGHT},
                              {"KPvK", WHITE_PAWN}};

} // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "/usr/share/gaviotatb/gtb4";
    const int cacheMB = argc > 2 ? std::atoi(argv[2]) : 16;
    if (cacheMB < 1 || cacheMB > 2047) {
        std::fprintf(stderr, "usage: gaviota [directory] [cache MB, 1 to 2047]\n");
        return 1;
    }
    TBProbe::gaviotaInit(path, cacheMB, 96);
    TBProbe::initLongestMate();
    if (TBProbe::gaviotaMaxPieces < 3) {
        std::fprintf(stderr, "no Gaviota tables in %s\n", path.c_str());
        return 1;
    }

    EndgameSolver solver;
    int64_t failures = 0;
    std::vector<Position> all;
    for (const Material& mat : materials) {
        const double t0 = seconds();
        solver.table(mat.piece);
        const double tSolve = seconds() - t0;
        int64_t n = 0, bad = 0, wins = 0;
        for (int side = 0; side < 2; side++)
            for (int wk = 0; wk < 64; wk++)
                for (int bk = 0; bk < 64; bk++)
                    for (int sq = 0; sq < 64; sq++) {
                        const bool wtm = side == 0;
                        const int v = solver.value(mat.piece, wtm, wk, bk, sq);
                        if (v == EndgameSolver::ILLEGAL) continue;
                        Position pos = EndgameSolver::makePosition(mat.piece, wtm, wk, bk, sq);
                        Position flipped = colorFlipped(pos);
                        int dtm = 0, wdl = 0, dtmFlipped = 0;
                        const bool ok = TBProbe::gaviotaProbeDTM(pos, 0, dtm) &&
                                        TBProbe::gaviotaProbeWDL(pos, 0, wdl) &&
                                        TBProbe::gaviotaProbeDTM(flipped, 0, dtmFlipped);
                        n++;
                        wins += v != 0;
                        if (!ok || dtm != v || sign(wdl) != sign(v) || dtmFlipped != v) {
                            if (bad++ < 5)
                                std::printf("  %s %c wk %d bk %d man %d: solver %d, dtm %d, wdl "
                                            "%d, flipped %d%s\n",
                                            mat.name, wtm ? 'w' : 'b', wk, bk, sq, v, dtm, wdl,
                                            dtmFlipped, ok ? "" : ", probe failed");
                        }
                        all.push_back(pos);
                    }
        std::printf("%-5s %7lld positions, %7lld decided, %lld differ (solved in %.2f s)\n",
                    mat.name, (long long)n, (long long)wins, (long long)bad, tSolve);
        failures += bad;
    }

    // Probes in a fixed scattered order so that consecutive probes rarely share a block.
    std::vector<size_t> order(all.size());
    uint64_t r = 0x9e3779b97f4a7c15ULL;
    for (size_t i = 0; i < order.size(); i++) {
        order[i] = i;
        r = r * 6364136223846793005ULL + 1442695040888963407ULL;
        std::swap(order[i], order[size_t(r >> 33) % (i + 1)]);
    }
    const size_t count = order.size();
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 0) TBProbe::gaviotaInit(path, cacheMB, 96); // empty cache, files closed
        int64_t sum = 0;
        const double t0 = seconds();
        for (size_t i = 0; i < count; i++) {
            int s = 0;
            if (TBProbe::gaviotaProbeDTM(all[order[i]], 0, s)) sum += s;
        }
        const double t = seconds() - t0;
        std::printf("%s cache: %zu DTM probes in %.3f s, %.0f probes/s (checksum %lld)\n",
                    pass == 0 ? "cold" : "warm", count, t, double(count) / t, (long long)sum);
    }
    std::printf("%s\n", failures == 0 ? "all positions agree" : "MISMATCHES");
    return failures == 0 ? 0 : 1;
}
