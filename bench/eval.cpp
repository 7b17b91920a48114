// Static evaluations per second and the hit rates of the four evaluation caches, on two
// workloads:
//  - walk: distinct positions from random games, with cold caches (fresh caches for every
//    pass, so only neighbouring positions share entries) and with warm caches (the same
//    caches again, so the score cache answers most of them);
//  - tree: every node of a shallow move tree, visited depth first as a search would, on one
//    set of caches.
// The hit rates come from an untimed replay of the same sequence in which the bench looks
// into the caches itself before every evaluation, so the engine's code counts nothing.
// Usage: eval [passes] [treeDepth]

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

const char* const benchFens[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "r1bq1rk1/pp2ppbp/2np1np1/8/3NP3/2N1BP2/PPPQ2PP/R3KB1R w KQ - 0 9",
    "2r2rk1/pp1bqppp/2n1pn2/3p4/3P4/2NBPN2/PP3PPP/2RQ1RK1 w - - 0 13",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    "6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1",
};

/** Distinct positions from random legal walks; the same set in every run. */
std::vector<Position> walkPositions(size_t count) {
    std::vector<Position> out;
    std::set<uint64_t> seen;
    Random rnd(1);
    while (out.size() < count) {
        for (const char* fen : benchFens) {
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

/** Every node of the legal move tree to the given depth, in depth-first order. */
void collectTree(Position& pos, int depth, std::vector<Position>& out) {
    out.push_back(pos);
    if (depth == 0) return;
    MoveList moves;
    MoveGen::generateLegal(pos, moves);
    for (int i = 0; i < moves.size; i++) {
        UndoRecord ui;
        pos.makeMove(moves[i], ui);
        collectTree(pos, depth - 1, out);
        pos.undoMove(moves[i], ui);
    }
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

/** Probes and hits per cache, counted the way the evaluation looks the entries up. */
struct HitCounts {
    long long probes[4] = {}, hits[4] = {}; // score, material, pawn, king safety

    template <typename Entry> static bool inBucket(const Entry* cache, int n, uint64_t key) {
        const int i = (n - 2) & int(uint32_t(key));
        return cache[i].key == key || cache[i + 1].key == key;
    }

    /** Looks into the caches as the next evaluation of pos will, before it runs. */
    void count(const EvalCaches& c, const Position& pos) {
        const uint64_t key = pos.hashKeyWithClock();
        probes[0]++;
        if ((c.scoreCache[key & 0xFFFF] ^ key) <= 0xFFFF) {
            hits[0]++;
            return;
        }
        const int32_t id = pos.materialId;
        const uint32_t h = uint32_t(id) + uint32_t(id >> 16) * 40507u;
        probes[1]++;
        hits[1] += c.materialCache[h & (EvalCaches::MATERIAL_CACHE_SIZE - 1)].materialId == id;
        probes[2]++;
        hits[2] += inBucket(c.pawnCache, EvalCaches::PAWN_CACHE_SIZE, pos.pawnHashKey);
        const int nonPawn =
            pos.whiteMaterial - pos.whitePawnMaterial + pos.blackMaterial - pos.blackPawnMaterial;
        if (nonPawn > 2010) {
            const uint64_t kKey = Position::pieceHashKeys[BLACK_KING][pos.getKingSq(false)] ^
                                  Position::pieceHashKeys[WHITE_KING][pos.getKingSq(true)] ^
                                  pos.pawnHashKey;
            probes[3]++;
            hits[3] += inBucket(c.kingSafetyCache, EvalCaches::KING_SAFETY_CACHE_SIZE, kKey);
        }
    }

    void print(const char* what) const {
        const char* names[4] = {"score", "material", "pawn", "king safety"};
        std::printf("  %s hit rates:", what);
        for (int i = 0; i < 4; i++)
            std::printf(" %s %.1f%% (%lld probes)%s", names[i],
                        probes[i] ? 100.0 * hits[i] / probes[i] : 0.0, probes[i],
                        i < 3 ? "," : "\n");
    }
};

/** Evaluates the positions in order on the given caches; returns the checksum. */
long long evaluateAll(EvalCaches& caches, const std::vector<Position>& positions,
                      HitCounts* counts) {
    Evaluate eval(caches);
    long long sum = 0;
    for (const Position& pos : positions) {
        if (counts) counts->count(caches, pos);
        sum += eval.staticEval(pos);
    }
    return sum;
}

} // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int treeDepth = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 5) : 3;
    Evaluate::updateDerivedTables();
    const std::vector<Position> walk = walkPositions(20000);
    long long checksum = 0;

    // Walk, cold caches.
    double coldTime = 0;
    std::unique_ptr<EvalCaches> caches;
    for (int p = 0; p < passes; p++) {
        caches = EvalCaches::create();
        auto t0 = std::chrono::steady_clock::now();
        checksum += evaluateAll(*caches, walk, nullptr);
        coldTime += seconds(std::chrono::steady_clock::now() - t0);
    }
    // Walk, warm caches: the caches of the last cold pass.
    auto t0 = std::chrono::steady_clock::now();
    for (int p = 0; p < passes; p++) checksum += evaluateAll(*caches, walk, nullptr);
    const double warmTime = seconds(std::chrono::steady_clock::now() - t0);

    HitCounts coldHits, warmHits;
    {
        auto replay = EvalCaches::create();
        evaluateAll(*replay, walk, &coldHits);
        evaluateAll(*replay, walk, &warmHits);
    }

    // Tree.
    std::vector<Position> tree;
    for (const char* fen : benchFens) {
        Position pos = TextIO::readFEN(fen);
        collectTree(pos, treeDepth, tree);
    }
    double treeTime = 0;
    for (int p = 0; p < std::max(1, passes / 10); p++) {
        auto treeCaches = EvalCaches::create();
        auto t1 = std::chrono::steady_clock::now();
        checksum += evaluateAll(*treeCaches, tree, nullptr);
        treeTime += seconds(std::chrono::steady_clock::now() - t1);
    }
    HitCounts treeHits;
    {
        auto replay = EvalCaches::create();
        evaluateAll(*replay, tree, &treeHits);
    }

    const double walkEvals = double(walk.size()) * passes;
    const double treeEvals = double(tree.size()) * std::max(1, passes / 10);
    std::printf("walk: %zu positions, %d passes\n", walk.size(), passes);
    std::printf("  cold caches: %.0f evals/s\n", walkEvals / coldTime);
    coldHits.print("cold");
    std::printf("  warm caches: %.0f evals/s\n", walkEvals / warmTime);
    warmHits.print("warm");
    std::printf("tree: %zu nodes to depth %d, %d passes\n", tree.size(), treeDepth,
                std::max(1, passes / 10));
    std::printf("  %.0f evals/s\n", treeEvals / treeTime);
    treeHits.print("tree");
    std::printf("checksum %lld\n", checksum);
    return 0;
}
