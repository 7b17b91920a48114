// Syzygy probe speed beside Debian's fathom library (a black box) on the same positions and
// files: win/draw/loss and distance-to-zeroing probes per second on random positions of four-
// and five-man tables, with cold mappings (first pass after initialisation) and warm ones, and
// the latency of a first, loading probe.
//   syzygy [--path=DIR] [--positions=N] [--loop=ours|fathom|none]
// --loop only repeats warm win/draw/loss passes over the five-man positions with one prober (or
// none, to time the set-up alone), for a profiler or a CPU-time count.
// The peer's only distance probe is its root probe, which also ranks every move; its figure is
// therefore not a like-for-like one.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "../tools/fathomPeer.hpp"
#include "moveGen.hpp"
#include "syzygy/rtb-core-impl.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<Position> randomPositions(const std::vector<std::string>& tables, size_t n,
                                      uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Position> out;
    const char* letters = "KQRBNP";
    while (out.size() < n) {
        const std::string& name = tables[rng() % tables.size()];
        Position pos;
        bool second = false;
        const bool swap = rng() & 1;
        for (char c : name) {
            if (c == 'v') {
                second = true;
                continue;
            }
            int white = WHITE_KING + int(std::strchr(letters, c) - letters);
            int p = Piece::withColor(white, second == swap);
            int sq;
            do sq = int(rng() % 64);
            while (pos.squares[sq] != EMPTY || (white == WHITE_PAWN && (sq < 8 || sq >= 56)));
            pos.setPiece(sq, p);
        }
        pos.setWhiteToMove(rng() & 1);
        if (MoveGen::canTakeKing(pos)) continue;
        MoveList ml;
        MoveGen::generateLegal(pos, ml);
        if (ml.size == 0) continue; // the peer's root probe names mate and stalemate apart
        out.push_back(pos);
    }
    return out;
}

void quietInit(const std::string& path) {
    std::streambuf* saved = std::cout.rdbuf(nullptr);
    Syzygy::init(path);
    std::cout.rdbuf(saved);
}

// The peer releases its previous tables itself when initialised again; its messages are not
// wanted.
void peerInit(const std::string& path) {
    std::fflush(stdout);
    std::fflush(stderr);
    int out = ::dup(1), err = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    tb_init(path.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
    ::close(null);
}

struct Rates {
    double cold, warm;
};

struct Prober {
    std::function<void()> reinit;
    std::function<long()> pass;
};

/** Probes per second of a pass right after initialisation (cold) and of a later pass (warm),
 *  best of several rounds; the two probers take turns, so that a busy machine slows both
 *  alike. */
void measure(const Prober& a, const Prober& b, size_t n, Rates& ra, Rates& rb) {
    ra = rb = {0, 0};
    long sink = 0;
    for (int round = 0; round < 5; round++)
        for (int k = 0; k < 2; k++) {
            const Prober& p = k ? b : a;
            Rates& r = k ? rb : ra;
            p.reinit();
            auto t0 = Clock::now();
            sink += p.pass();
            r.cold = std::max(r.cold, double(n) / seconds(t0));
            t0 = Clock::now();
            sink += p.pass();
            r.warm = std::max(r.warm, double(n) / seconds(t0));
        }
    if (sink == 42424242) std::printf(" ");
}

} // namespace

int main(int argc, char* argv[]) {
    std::string path = ORVANE_SHARED_DIR "/data/syzygy";
    size_t n = 100000;
    std::string loop;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--path=", 0) == 0)
            path = a.substr(7);
        else if (a.rfind("--positions=", 0) == 0)
            n = size_t(std::stoul(a.substr(12)));
        else if (a.rfind("--loop=", 0) == 0)
            loop = a.substr(7);
        else {
            std::fprintf(stderr,
                         "usage: syzygy [--path=DIR] [--positions=N] [--loop=ours|fathom|none]\n");
            return 2;
        }
    }
    quietInit(path);
    peerInit(path);

    if (!loop.empty()) {
        std::vector<Position> set =
            randomPositions({"KRPvKR", "KRBvKR", "KBNvKB", "KQBvKQ", "KBPvKB", "KPPvKP"}, n, 17);
        long sum = 0;
        for (int pass = 0; pass < 20; pass++)
            for (Position& pos : set) {
                int s = 0, v = 0;
                if (loop == "ours")
                    v = Syzygy::probeWdl(pos, s);
                else if (loop == "fathom")
                    FathomPeer::wdl(FathomPeer::boards(pos), v);
                sum += v;
            }
        std::printf("%ld\n", sum);
        return 0;
    }

    const std::vector<std::string> four = {"KQvKR", "KRvKB", "KRvKN", "KPvKP",
                                           "KRPvK", "KBNvK", "KQvKP", "KRvKR"};
    const std::vector<std::string> five = {"KRPvKR", "KRBvKR", "KBNvKB",
                                           "KQBvKQ", "KBPvKB", "KPPvKP"};
    std::printf("%-18s %14s %14s %14s %14s\n", "probes/s", "ours cold", "ours warm", "fathom cold",
                "fathom warm");
    for (int group = 0; group < 2; group++) {
        std::vector<Position> all = randomPositions(group ? five : four, n, 17 + group);
        // Keep the positions both sides answer (promotions may need absent tables).
        std::vector<Position> wdlSet, dtzSet;
        for (Position& pos : all) {
            int s, v;
            FathomPeer::Boards b = FathomPeer::boards(pos);
            Syzygy::probeWdl(pos, s);
            if (s && FathomPeer::wdl(b, v)) wdlSet.push_back(pos);
            if (dtzSet.size() < n / 10) {
                Syzygy::probeDtz(pos, s);
                if (s && FathomPeer::dtz(b, v)) dtzSet.push_back(pos);
            }
        }
        const char* label = group ? "5-man" : "4-man";
        auto oursWdl = [&] {
            long sum = 0;
            for (Position& pos : wdlSet) {
                int s;
                sum += Syzygy::probeWdl(pos, s);
            }
            return sum;
        };
        auto peerWdl = [&] {
            long sum = 0;
            for (Position& pos : wdlSet) {
                int v = 0;
                FathomPeer::wdl(FathomPeer::boards(pos), v);
                sum += v;
            }
            return sum;
        };
        auto oursDtz = [&] {
            long sum = 0;
            for (Position& pos : dtzSet) {
                int s;
                sum += Syzygy::probeDtz(pos, s);
            }
            return sum;
        };
        auto peerDtz = [&] {
            long sum = 0;
            for (Position& pos : dtzSet) {
                int v = 0;
                FathomPeer::dtz(FathomPeer::boards(pos), v);
                sum += v;
            }
            return sum;
        };
        auto ourInit = [&] { quietInit(path); };
        auto theirInit = [&] { peerInit(path); };
        Rates ow, pw, od, pd;
        measure({ourInit, oursWdl}, {theirInit, peerWdl}, wdlSet.size(), ow, pw);
        measure({ourInit, oursDtz}, {theirInit, peerDtz}, dtzSet.size(), od, pd);
        std::printf("%s WDL (%6zu) %14.0f %14.0f %14.0f %14.0f\n", label, wdlSet.size(), ow.cold,
                    ow.warm, pw.cold, pw.warm);
        std::printf("%s DTZ (%6zu) %14.0f %14.0f %14.0f %14.0f\n", label, dtzSet.size(), od.cold,
                    od.warm, pd.cold, pd.warm);
    }

    // First probe: mapping and setting up one table (files in the page cache).
    Position pos = randomPositions({"KRPvKR"}, 1, 5)[0];
    double ours = 1e9, peer = 1e9;
    for (int i = 0; i < 20; i++) {
        quietInit(path);
        auto t0 = Clock::now();
        int s;
        Syzygy::probeWdl(pos, s);
        ours = std::min(ours, seconds(t0));
        peerInit(path);
        t0 = Clock::now();
        int v;
        FathomPeer::wdl(FathomPeer::boards(pos), v);
        peer = std::min(peer, seconds(t0));
    }
    std::printf("first KRPvKR WDL probe: ours %.1f us, fathom %.1f us\n", ours * 1e6, peer * 1e6);
    return 0;
}
