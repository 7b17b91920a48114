// Gaviota tables through the tablebase front: checks every position of KQvK, KRvK, KBvK, KNvK
// and KPvK, both sides to move, against an exact retrograde solver (distance to mate, and the
// colour-flipped position) and the Syzygy tables (win/draw/loss), then measures
// distance-to-mate probes per second with a cold cache (just set up) and a warm one (the same
// probes again).
// Usage: gaviota [directory of .gtb.cp4 files] [cache MB] [Syzygy directory]
//        (defaults Debian's gtb4, 16 and the shared Syzygy tables)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../test/colorFlip.hpp"
#include "../test/endgameSolver.hpp"
#include "syzygy/rtb-core-impl.hpp"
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
    const std::string syzygyPath = argc > 3 ? argv[3] : ORVANE_SHARED_DIR "/data/syzygy";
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
    Syzygy::init(syzygyPath);
    if (Syzygy::largestPieceCount < 3) {
        std::fprintf(stderr, "no Syzygy tables in %s\n", syzygyPath.c_str());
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
                        int dtm = 0, wdl = 0, dtmFlipped = 0, success = 0;
                        const bool ok = TBProbe::gaviotaProbeDTM(pos, 0, dtm) &&
                                        TBProbe::gaviotaProbeWDL(pos, 0, wdl) &&
                                        TBProbe::gaviotaProbeDTM(flipped, 0, dtmFlipped);
                        const int syzygy = Syzygy::probeWdl(pos, success);
                        n++;
                        wins += v != 0;
                        if (!ok || success == 0 || dtm != v || dtmFlipped != v ||
                            2 * sign(wdl) != syzygy) {
                            if (bad++ < 5)
                                std::printf("  %s %c wk %d bk %d man %d: solver %d, dtm %d, wdl "
                                            "%d, flipped %d, syzygy %d%s\n",
                                            mat.name, wtm ? 'w' : 'b', wk, bk, sq, v, dtm, wdl,
                                            dtmFlipped, syzygy,
                                            ok && success ? "" : ", probe failed");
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
    // Cold: the library set up afresh (files closed, cache empty; the operating system may
    // still hold the files), so that most of the first probes decompress a block. Warm: the
    // same probes again, then every position once more.
    const size_t sample = std::min<size_t>(20000, order.size());
    struct Run {
        const char* name;
        size_t count;
        bool reset;
    } runs[] = {
        {"cold", sample, true}, {"warm", sample, false}, {"warm, all", order.size(), false}};
    for (const Run& run : runs) {
        if (run.reset) TBProbe::gaviotaInit(path, cacheMB, 96);
        int64_t sum = 0;
        const double t0 = seconds();
        for (size_t i = 0; i < run.count; i++) {
            int s = 0;
            if (TBProbe::gaviotaProbeDTM(all[order[i]], 0, s)) sum += s;
        }
        const double t = seconds() - t0;
        std::printf("%-9s %8zu DTM probes in %.3f s: %9.0f probes/s (checksum %lld)\n", run.name,
                    run.count, t, double(run.count) / t, (long long)sum);
    }
    std::printf("%s\n", failures == 0 ? "all positions agree" : "MISMATCHES");
    return failures == 0 ? 0 : 1;
}
