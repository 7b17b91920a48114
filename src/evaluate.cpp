#include "evaluate.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "parameters.hpp"
#include "util.hpp"

int Evaluate::castleFactorTable[256];
int Evaluate::knightMobilityScore[64][9];

namespace {

// Scores beyond +-16000 mean mate to the search; a static evaluation must never look like one,
// whatever the material on the board.
constexpr int MAX_STATIC_EVAL = 15999;

const int zeroTable[64] = {};

const bool pieceSquareTablesInstalled = (Evaluate::initPieceSquareTables(), true);

/** Special endgame knowledge. doEval false asks whether a material may need a rule, doEval
 *  true applies the rule to the score so far. No material has a rule yet. */
int endGameEval(bool doEval, const Position&, uint64_t /*passedPawns*/, int score) {
    return doEval ? score : 0;
}

/** Two-way bucket lookup: a hit marks its entry as the recent one; a miss picks the entry
 *  that was not used last, marks it recent and leaves it for the caller to fill. */
template <typename Entry> Entry& probeBucket(Entry* cache, int n, uint64_t key, bool& hit) {
    int i = (n - 2) & int(uint32_t(key));
    Entry& a = cache[i];
    Entry& b = cache[i + 1];
    hit = true;
    if (a.key == key) {
        a.recent = 1;
        b.recent = 0;
        return a;
    }
    if (b.key == key) {
        b.recent = 1;
        a.recent = 0;
        return b;
    }
    hit = false;
    Entry& victim = a.recent == 0 ? a : b;
    Entry& other = a.recent == 0 ? b : a;
    victim.recent = 1;
    other.recent = 0;
    return victim;
}

int materialIndex(int32_t id) {
    // 32-bit wrap-around arithmetic on the bits of an arithmetic shift.
    uint32_t h = uint32_t(id) + uint32_t(id >> 16) * 40507u;
    return int(h & (EvalCaches::MATERIAL_CACHE_SIZE - 1));
}

/** 0 at or below lo, 1024 at or above hi, linear between. */
int interpolate(int x, int lo, int hi) {
    if (x <= lo) return 0;
    if (x >= hi) return 1024;
    return (x - lo) * 1024 / (hi - lo);
}

int bitCount(uint64_t b) {
    return BitBoard::bitCount(b);
}

template <bool print> void trace(const char* label, int value) {
    if constexpr (print) std::cout << label << value << std::endl;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Caches

EvalCaches::EvalCaches() {
    for (PawnCacheEntry& e : pawnCache) e = PawnCacheEntry{~0ULL, 0, 0, 0, 0, 0, 0, 0, 0};
    for (MaterialCacheEntry& e : materialCache)
        e = MaterialCacheEntry{-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (KingSafetyCacheEntry& e : kingSafetyCache) e = KingSafetyCacheEntry{~0ULL, 0, 0};
    for (uint64_t& e : scoreCache) e = ~0xFFFFULL;
}

std::unique_ptr<EvalCaches> EvalCaches::create() {
    return std::unique_ptr<EvalCaches>(new EvalCaches);
}

Evaluate::Evaluate(EvalCaches& ec)
    : whiteContempt(0), caches(ec), pawnEntry(&ec.pawnCache[0]), materialCache(ec.materialCache),
      materialEntry(&ec.materialCache[0]), kingSafetyCache(ec.kingSafetyCache),
      scoreCache(ec.scoreCache), whiteKingZone(0), blackKingZone(0), blackAttackUnits(0),
      whiteAttackUnits(0), whiteAttacks(0), blackAttacks(0), whitePawnAttacks(0),
      blackPawnAttacks(0), whiteQueenContact(0), blackQueenContact(0), whiteDefended(0),
      blackDefended(0) {}

// ---------------------------------------------------------------------------------------------
// The evaluation pipeline

int Evaluate::staticEval(const Position& pos) {
    const uint64_t key = pos.hashKeyWithClock();
    uint64_t& cached = scoreCache[key & 0xFFFF];
    if ((cached ^ key) <= 0xFFFF) return int(cached & 0xFFFF) - 32768;
    int score = evalPos<false>(pos);
    cached = (key & ~0xFFFFULL) + uint64_t(score + 32768);
    return score;
}

int Evaluate::staticEvalTrace(const Position& pos) {
    return evalPos<true>(pos);
}

MaterialCacheEntry& Evaluate::materialEntryFor(const Position& pos) {
    return materialCache[materialIndex(pos.materialId)];
}

/** One evaluation, from material to tempo. With print set it writes the running total after
 *  every step; the arithmetic is the same either way. */
template <bool print> int Evaluate::evalPos(const Position& pos) {
    MaterialCacheEntry& me = materialEntryFor(pos);
    if (print || me.materialId != pos.materialId) computeMaterial<print>(pos, me);
    materialEntry = &me;
    int s = me.score;

    const uint64_t wPawns = pos.pieceTypeBB(WHITE_PAWN);
    const uint64_t bPawns = pos.pieceTypeBB(BLACK_PAWN);
    whiteAttackUnits = blackAttackUnits = 0;
    whiteAttacks = blackAttacks = 0;
    whiteQueenContact = blackQueenContact = 0;
    whiteDefended = blackDefended = 0;
    const uint64_t wkAttacks = BitBoard::kingAttacks[pos.getKingSq(true)];
    const uint64_t bkAttacks = BitBoard::kingAttacks[pos.getKingSq(false)];
    whiteKingZone = wkAttacks | (wkAttacks << 8);
    blackKingZone = bkAttacks | (bkAttacks >> 8);
    whitePawnAttacks =
        ((wPawns & ~BitBoard::maskFileH) << 9) | ((wPawns & ~BitBoard::maskFileA) << 7);
    blackPawnAttacks =
        ((bPawns & ~BitBoard::maskFileA) >> 9) | ((bPawns & ~BitBoard::maskFileH) >> 7);

    s += pieceSquareEval(pos);
    trace<print>("info string eval pst    :", s);
    s += pawnBonus(pos);
    trace<print>("info string eval pawn   :", s);
    s += castleBonus(pos);
    trace<print>("info string eval castle :", s);
    s += rookBonus(pos);
    trace<print>("info string eval rook   :", s);
    s += bishopEval(pos, s);
    trace<print>("info string eval bishop :", s);
    s += knightEval(pos);
    trace<print>("info string eval knight :", s);
    s += threatBonus(pos);
    trace<print>("info string eval threat :", s);
    s += protectBonus(pos);
    trace<print>("info string eval protect:", s);

    const int nonPawnMaterial =
        pos.whiteMaterial - pos.whitePawnMaterial + pos.blackMaterial - pos.blackPawnMaterial;
    if (nonPawnMaterial > kingSafetyThreshold) s += kingSafety(pos);
    trace<print>("info string eval king   :", s);

    if (me.endGame) {
        s = endGameEval(true, pos, pawnEntry->passedPawns, s);
        trace<print>("info string eval endgame:", s);
    } else {
        trace<print>("info string eval endgame:", s);
        const int c = whiteContempt;
        if (c != 0) {
            // Contempt fades with the pieces: full above 4398 of non-pawn material, half at none.
            int f = nonPawnMaterial > 4398 ? 128
                    : nonPawnMaterial < 0  ? 64
                                           : 64 + nonPawnMaterial * 64 / 4398;
            s += f * c / 128;
            if constexpr (print)
                std::cout << "info string eval contemp:" << s << ' ' << f << std::endl;
        }
    }

    // Drift towards a draw as the fifty-move rule nears; without pawns the endgame knowledge
    // and the clock-aware table keys take care of it.
    if (wPawns | bPawns) {
        int h = std::clamp(pos.halfMoveClock / 10, 0, 9);
        s = s * HalfMoveFactor[h] / 128;
    }
    trace<print>("info string eval halfmove:", s);

    // The leading side can only make progress where its pawns can still move.
    if (s != 0) {
        uint64_t stale = (s > 0 ? wPawns : bPawns) & pawnEntry->stalePawns;
        stale |= stale >> 32;
        stale |= stale >> 16;
        stale |= stale >> 8;
        s = s * StalePawnFactor[bitCount(stale & 0xFF)] / 128;
    }
    trace<print>("info string eval staleP :", s);

    if (!pos.whiteToMove) s = -s;
    s += tempoBonusEG + (tempoBonusMG - tempoBonusEG) * me.kingSafetyFactor / 1024;
    return std::clamp(s, -MAX_STATIC_EVAL, MAX_STATIC_EVAL);
}

// ---------------------------------------------------------------------------------------------
// Material and imbalance

void Evaluate::materialScore(const Position& pos, MaterialCacheEntry& entry, bool print) {
    if (print)
        computeMaterial<true>(pos, entry);
    else
        computeMaterial<false>(pos, entry);
}

template <bool print>
void Evaluate::computeMaterial(const Position& pos, MaterialCacheEntry& entry) {
    const int wM = pos.whiteMaterial, bM = pos.blackMaterial;
    const int wP = pos.whitePawnMaterial, bP = pos.blackPawnMaterial;
    const int wNP = wM - wP, bNP = bM - bP;
    const int m = wNP + bNP;
    const int nWQ = bitCount(pos.pieceTypeBB(WHITE_QUEEN));
    const int nWR = bitCount(pos.pieceTypeBB(WHITE_ROOK));
    const int nWB = bitCount(pos.pieceTypeBB(WHITE_BISHOP));
    const int nWN = bitCount(pos.pieceTypeBB(WHITE_KNIGHT));
    const int nWP = bitCount(pos.pieceTypeBB(WHITE_PAWN));
    const int nBQ = bitCount(pos.pieceTypeBB(BLACK_QUEEN));
    const int nBR = bitCount(pos.pieceTypeBB(BLACK_ROOK));
    const int nBB = bitCount(pos.pieceTypeBB(BLACK_BISHOP));
    const int nBN = bitCount(pos.pieceTypeBB(BLACK_KNIGHT));
    const int nBP = bitCount(pos.pieceTypeBB(BLACK_PAWN));

    int s = wM - bM;
    trace<print>("info string eval mtrlraw:", s);

    // Several knights coordinate well against queens.
    const int knightVsQueen[4] = {0, knightVsQueenBonus1, knightVsQueenBonus2, knightVsQueenBonus3};
    int qW = 0, qB = 0;
    if (nBQ >= 1 && nWN > nBQ + 1) qW = knightVsQueen[std::min(nBQ, 3)] * (nWN - nBQ - 1);
    if (nWQ >= 1 && nBN > nWQ + 1) qB = knightVsQueen[std::min(nWQ, 3)] * (nBN - nWQ - 1);
    s += qW - qB;
    trace<print>("info string eval qncorr :", s);

    // The side ahead gains a little of its lead, an incentive to trade, but loses up to half of
    // it when it has almost no pawns left to win with.
    const int d = wM + qW - bM - qB;
    const int t = d > 0 ? wP : bP;
    int e = 0;
    if (t <= pawnTradeThreshold) {
        e = d * -pawnTradePenalty / 100;
        if (t >= 0) e += t * -e / pawnTradeThreshold;
    }
    s += d * 11 / 128 + e;
    trace<print>("info string eval trade  :", s);

    s += MajorPieceRedundancy[4 * std::min(nWR + nWQ, 3) + std::min(nBR + nBQ, 3)];
    trace<print>("info string eval majred :", s);

    const int dQ = nWQ - nBQ, dR = nWR - nBR, dB = nWB - nBB;
    const int dMinor = (nWN - nBN) + dB;
    const int dP = nWP - nBP;
    const int c = std::clamp(dP, -3, 3);
    const int minors = nWB + nWN + nBB + nBN;
    if (dQ == 1 && dR == -2) {
        s += QueenVs2RookBonus[std::min(minors, 4)];
    } else if (dQ == -1 && dR == 2) {
        s -= QueenVs2RookBonus[std::min(minors, 4)];
    } else if (dR == 1 && dMinor == -1) {
        s += RookVsMinorBonus[c + 3];
        if (wNP == rookValue && dB == -1 && dP == -1) s += rookVsBishopPawnBonus;
    } else if (dR == 1 && dMinor == -2) {
        s += RookVs2MinorBonus[c + 3];
    } else if (dR == -1 && dMinor == 1) {
        s -= RookVsMinorBonus[3 - c];
        if (bNP == rookValue && dB == 1 && dP == 1) s -= rookVsBishopPawnBonus;
    } else if (dR == -1 && dMinor == 2) {
        s -= RookVs2MinorBonus[3 - c];
    } else if (dQ == 1 && dR == -1 && dMinor == -1) {
        s += nWR == 0 ? int(queenVsRookMinorBonus1) : int(queenVsRookMinorBonus2);
    } else if (dQ == -1 && dR == 1 && dMinor == 1) {
        s -= nBR == 0 ? int(queenVsRookMinorBonus1) : int(queenVsRookMinorBonus2);
    }
    trace<print>("info string eval imbala :", s);

    entry.score = s;
    entry.materialId = pos.materialId;
    entry.endGame = uint8_t(endGameEval(false, pos, 0, 0));

    int pawnF = interpolate(m, pawnLoMtrl, pawnHiMtrl);
    int kingSafetyF = interpolate(m / 2, kingSafetyLoMtrl, kingSafetyHiMtrl);
    // Many knights against queens play like an ending.
    const int q = qW + qB;
    if (q > 200) {
        pawnF = pawnF * 200 / q;
        kingSafetyF = kingSafetyF * 200 / q;
    }
    entry.pawnFactor = int16_t(pawnF);
    entry.minorFactor = int16_t(interpolate(wM + bM, minorLoMtrl, minorHiMtrl));
    entry.castleFactor = int16_t(interpolate(m, castleLoMtrl, castleHiMtrl));
    entry.queenFactor = int16_t(interpolate(m, queenLoMtrl, queenHiMtrl));
    // A knight is a poor defender against passed pawns: count it at half its value.
    entry.whitePassedPawnFactor =
        int16_t(interpolate(bNP - 199 * nBN, passedPawnLoMtrl, passedPawnHiMtrl));
    entry.blackPassedPawnFactor =
        int16_t(interpolate(wNP - 199 * nWN, passedPawnLoMtrl, passedPawnHiMtrl));
    entry.kingSafetyFactor = int16_t(kingSafetyF);
    entry.oppositeBishopFactor =
        int16_t(interpolate(m, oppositeBishopLoMtrl, oppositeBishopHiMtrl));
    entry.knightOutpostFactor =
        int16_t(interpolate(wP + bP, knightOutpostLoMtrl, knightOutpostHiMtrl));
}

// ---------------------------------------------------------------------------------------------
// Piece terms. Each returns a score from white's view and may fill the attack sets that later
// terms read, so they run in the pipeline's order. Not scored yet.

int Evaluate::pieceSquareEval(const Position&) {
    return 0;
}

int Evaluate::castleBonus(const Position&) {
    return 0;
}

int Evaluate::rookBonus(const Position&) {
    return 0;
}

int Evaluate::bishopEval(const Position&, int) {
    return 0;
}

int Evaluate::knightEval(const Position&) {
    return 0;
}

int Evaluate::threatBonus(const Position&) {
    return 0;
}

int Evaluate::protectBonus(const Position&) {
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Pawn structure

int Evaluate::pawnBonus(const Position& pos) {
    bool hit;
    PawnCacheEntry& e =
        probeBucket(caches.pawnCache, EvalCaches::PAWN_CACHE_SIZE, pos.pawnHashKey, hit);
    if (!hit) computePawnCacheEntry(pos, e);
    pawnEntry = &e;
    return e.score;
}

void Evaluate::computePawnCacheEntry(const Position& pos, PawnCacheEntry& entry) {
    // The structure is not scored yet: no passed, stale or outpost squares.
    entry.score = 0;
    entry.passedBonusW = entry.passedBonusB = 0;
    entry.passedPawns = 0;
    entry.outpostsW = entry.outpostsB = 0;
    entry.stalePawns = 0;
    entry.key = pos.pawnHashKey;
}

// ---------------------------------------------------------------------------------------------
// King safety

int Evaluate::kingSafety(const Position& pos) {
    int s = kingSafetyCacheProbe(pos);
    return s * materialEntry->kingSafetyFactor / 1024;
}

int Evaluate::kingSafetyCacheProbe(const Position& pos) {
    const uint64_t key = Position::pieceHashKeys[BLACK_KING][pos.getKingSq(false)] ^
                         Position::pieceHashKeys[WHITE_KING][pos.getKingSq(true)] ^ pos.pawnHashKey;
    bool hit;
    KingSafetyCacheEntry& e =
        probeBucket(kingSafetyCache, EvalCaches::KING_SAFETY_CACHE_SIZE, key, hit);
    if (!hit) {
        // Shelter and storm are not scored yet.
        e.score = 0;
        e.key = key;
    }
    return e.score;
}

// ---------------------------------------------------------------------------------------------
// Tablebase draws and derived tables

int Evaluate::scoreBucket(int eval, int distance) {
    if (distance != 0) {
        int v = std::max(71 - std::abs(distance), 35);
        return distance <= 0 ? -v : v;
    }
    // Unsigned, so that no evaluation overflows when its magnitude is taken.
    const uint32_t x = (eval < 0 ? 0u - uint32_t(eval) : uint32_t(eval)) + 4;
    const int l = floorLog2(x);
    const int v = std::min(int(x >> (l - 2)) + 4 * l - 12, 34);
    return eval < 0 ? -v : v;
}

void Evaluate::updateDerivedTables() {
    for (int i = 0; i < 256; i++) {
        int n = 4; // more than any index: no side available
        if (i & 1) n = std::min(n, bitCount(i & 0x0E));
        if (i & 0x80) n = std::min(n, bitCount(i & 0x60));
        castleFactorTable[i] = n < 4 ? CastleFactor[n] : 0;
    }

    for (int sq = 0; sq < 64; sq++) {
        int x = Square::getX(sq), y = Square::getY(sq);
        x = std::min(x, 7 - x);
        y = std::min(y, 7 - y);
        if (x > y) std::swap(x, y);
        int maxMoves = 0, offs = 0;
        if (x == 0 && y == 0) {
            maxMoves = 2;
            offs = 0;
        } else if (x == 0 && y == 1) {
            maxMoves = 3;
            offs = 3;
        } else if ((x == 0 && y >= 2) || (x == 1 && y == 1)) {
            maxMoves = 4;
            offs = 7;
        } else if (x == 1) {
            maxMoves = 6;
            offs = 12;
        } else {
            maxMoves = 8;
            offs = 19;
        }
        for (int n = 0; n <= 8; n++)
            knightMobilityScore[sq][n] = KnightMobility[offs + std::min(n, maxMoves)];
    }
}

void Evaluate::initPieceSquareTables() {
    pieceSquareTableMG[EMPTY] = zeroTable;
    pieceSquareTableEG[EMPTY] = zeroTable;

    pieceSquareTableMG[WHITE_KING] = KingTableMGMirror.table;
    pieceSquareTableMG[WHITE_QUEEN] = QueenTableMGMirror.table;
    pieceSquareTableMG[WHITE_ROOK] = RookTableMirror.table;
    pieceSquareTableMG[WHITE_BISHOP] = BishopTableMGMirror.table;
    pieceSquareTableMG[WHITE_KNIGHT] = KnightTableMGMirror.table;
    pieceSquareTableMG[WHITE_PAWN] = PawnTableMGMirror.table;
    pieceSquareTableMG[BLACK_KING] = KingTableMG.table;
    pieceSquareTableMG[BLACK_QUEEN] = QueenTableMG.table;
    pieceSquareTableMG[BLACK_ROOK] = RookTable.table;
    pieceSquareTableMG[BLACK_BISHOP] = BishopTableMG.table;
    pieceSquareTableMG[BLACK_KNIGHT] = KnightTableMG.table;
    pieceSquareTableMG[BLACK_PAWN] = PawnTableMG.table;

    pieceSquareTableEG[WHITE_KING] = KingTableEGMirror.table;
    pieceSquareTableEG[WHITE_QUEEN] = QueenTableEGMirror.table;
    pieceSquareTableEG[WHITE_ROOK] = RookTableMirror.table;
    pieceSquareTableEG[WHITE_BISHOP] = BishopTableEGMirror.table;
    pieceSquareTableEG[WHITE_KNIGHT] = KnightTableEGMirror.table;
    pieceSquareTableEG[WHITE_PAWN] = PawnTableEGMirror.table;
    pieceSquareTableEG[BLACK_KING] = KingTableEG.table;
    pieceSquareTableEG[BLACK_QUEEN] = QueenTableEG.table;
    pieceSquareTableEG[BLACK_ROOK] = RookTable.table;
    pieceSquareTableEG[BLACK_BISHOP] = BishopTableEG.table;
    pieceSquareTableEG[BLACK_KNIGHT] = KnightTableEG.table;
    pieceSquareTableEG[BLACK_PAWN] = PawnTableEG.table;
}
