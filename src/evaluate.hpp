// Static evaluation: the score of a position in centipawns from the side to move's view, built
// from material and imbalance, piece terms, pawn structure and king safety, with per-thread
// caches for the parts that change rarely between neighbouring nodes.
// Terms compute from white's view; only staticEval turns the sum to the side to move.
#pragma once

#include <cstdint>
#include <memory>

#include "position.hpp"

/** Pawn-structure result, keyed by Position::pawnHashKey. Scores are white minus black. */
struct PawnCacheEntry {
    uint64_t key;
    int16_t recent; // 1 for the entry of its bucket used last
    int16_t score;
    int16_t passedBonusW; // passed and candidate pawn bonus before material scaling
    int16_t passedBonusB;
    uint64_t passedPawns; // both colours
    uint64_t outpostsW;
    uint64_t outpostsB;
    uint64_t stalePawns; // pawns of both colours that can never move or capture, not passed
};

/** Everything that depends on material alone, keyed by Position::materialId. The factors run
 *  from 0 (endgame form of a term) to 1024 (middle-game form). */
struct MaterialCacheEntry {
    int32_t materialId;
    int32_t score; // material and imbalance, white's view
    int16_t pawnFactor;
    int16_t minorFactor;
    int16_t castleFactor;
    int16_t queenFactor;
    int16_t whitePassedPawnFactor;
    int16_t blackPassedPawnFactor;
    int16_t kingSafetyFactor;
    int16_t oppositeBishopFactor;
    int16_t knightOutpostFactor;
    uint8_t endGame; // 1 when the endgame rules may apply to this material
};

/** Pawn shelter and storm score, keyed by the king squares and the pawns. */
struct KingSafetyCacheEntry {
    uint64_t key;
    int32_t score; // white's view
    int16_t recent;
};

/** The caches of one searcher: one heap block, 64-byte aligned so that no two-way bucket of
 *  the king-safety cache straddles a cache line. Used by one thread; never cleared, since every
 *  entry carries its full key. */
struct alignas(64) EvalCaches {
    static constexpr int PAWN_CACHE_SIZE = 1 << 16;
    static constexpr int MATERIAL_CACHE_SIZE = 1 << 14;
    static constexpr int KING_SAFETY_CACHE_SIZE = 1 << 15;
    static constexpr int SCORE_CACHE_SIZE = 1 << 16;

    PawnCacheEntry pawnCache[PAWN_CACHE_SIZE];
    MaterialCacheEntry materialCache[MATERIAL_CACHE_SIZE];
    alignas(64) KingSafetyCacheEntry kingSafetyCache[KING_SAFETY_CACHE_SIZE];
    /** Upper 48 bits of the position key, lower 16 bits score + 32768. */
    uint64_t scoreCache[SCORE_CACHE_SIZE];

    static std::unique_ptr<EvalCaches> create();

private:
    /** Fills every entry with a key that no position has. */
    EvalCaches();
};

class Evaluate {
public:
    explicit Evaluate(EvalCaches& caches);

    /** Score from the side to move's view, tempo included, strictly inside the non-mate range.
     *  Answered from the score cache when the position was seen before. Allocates nothing. */
    int staticEval(const Position& pos);
    /** The same score, printing the running total after every step as "info string eval"
     *  lines. Reads and writes no score cache entry and refills the position's material entry. */
    int staticEvalTrace(const Position& pos);
    /** Brings the score cache entry of key into the cache ahead of staticEval. */
    void prefetch(uint64_t key) const { __builtin_prefetch(&scoreCache[key & 0xFFFF]); }

    /** Small signed score of a drawn tablebase position: by the distance to the conversion
     *  when known, else growing logarithmically with the evaluation, within +-34. */
    static int scoreBucket(int eval, int distance);

    /** Rebuilds castleFactorTable and knightMobilityScore from their source tables. */
    static void updateDerivedTables();
    /** Points the board's piece-square tables at the tunable tables (white at the mirrors). */
    static void initPieceSquareTables();

    /** Fills entry for the material of pos. */
    void materialScore(const Position& pos, MaterialCacheEntry& entry, bool print);

    /** Pawns of both colours that can never move again: no safe path forward leads to a
     *  square from which they could capture. Reads the pawns only, so it may be cached by the
     *  pawn key. */
    static uint64_t stalePawns(const Position& pos);

    /** By an 8-bit back-rank pattern: bit 0 long castling allowed, bits 1-3 b1, c1, d1 occupied,
     *  bits 5-6 f1, g1 occupied, bit 7 short castling allowed. */
    static int castleFactorTable[256];
    /** By square and number of reachable squares. */
    static int knightMobilityScore[64][9];

    /** Contempt in centipawns from white's view; written by the search between evaluations. */
    int32_t whiteContempt;

private:
    template <bool print> int evalPos(const Position& pos);
    template <bool print> void computeMaterial(const Position& pos, MaterialCacheEntry& entry);
    MaterialCacheEntry& materialEntryFor(const Position& pos);

    int pieceSquareEval(const Position& pos);
    int pawnBonus(const Position& pos);
    void computePawnCacheEntry(const Position& pos, PawnCacheEntry& entry);
    /** Passed pawns of one side after king support, blockers, rooks and material scaling. */
    template <bool white> int passedPawnValue(const Position& pos) const;
    /** King distance to the passed pawns of one side; sets the fewest moves (100 when none)
     *  and the promotion square of an unstoppable pawn of that side. */
    template <bool white>
    int passedPawnRace(const Position& pos, int& bestMoves, int& promotionSq) const;
    int castleBonus(const Position& pos);
    int rookBonus(const Position& pos);
    int bishopEval(const Position& pos, int score);
    int knightEval(const Position& pos);
    int threatBonus(const Position& pos);
    int protectBonus(const Position& pos);
    int kingSafety(const Position& pos);
    int kingSafetyCacheProbe(const Position& pos);

    EvalCaches& caches;
    PawnCacheEntry* pawnEntry;
    MaterialCacheEntry* materialCache;
    MaterialCacheEntry* materialEntry;
    KingSafetyCacheEntry* kingSafetyCache;
    uint64_t* scoreCache;

    // Set anew by every evaluation: king zones (the king's attack set and the same set one rank
    // towards the opponent), attack units against them, attack and defence sets, and the
    // squares next to the enemy king that the queens reach.
    uint64_t whiteKingZone;
    uint64_t blackKingZone;
    int32_t blackAttackUnits;
    int32_t whiteAttackUnits;
    uint64_t whiteAttacks;
    uint64_t blackAttacks;
    uint64_t whitePawnAttacks;
    uint64_t blackPawnAttacks;
    uint64_t whiteQueenContact;
    uint64_t blackQueenContact;
    uint64_t whiteDefended;
    uint64_t blackDefended;
};
