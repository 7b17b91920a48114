#include "evaluate.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "endGameEval.hpp"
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
        s = EndGameEval::endGameEval<true>(pos, pawnEntry->passedPawns, s);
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
    entry.endGame = uint8_t(EndGameEval::endGameEval<false>(pos, 0, 0));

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
// Piece terms. Each returns a score from white's view and fills the attack sets that later
// terms read, so they run in the pipeline's order: the queens (inside the piece-square term),
// rooks, bishops and knights collect attacks and king-zone units for the threat and
// king-safety terms.

int Evaluate::pieceSquareEval(const Position& pos) {
    const MaterialCacheEntry& me = *materialEntry;
    const int16_t* mg = pos.pieceSquareMG;
    const int16_t* eg = pos.pieceSquareEG;
    const int wk = pos.getKingSq(true), bk = pos.getKingSq(false);

    int v;
    if (pos.whitePawnMaterial + pos.blackPawnMaterial == 0) {
        // Without pawns the kings have no shelter to keep: the stronger king heads for the
        // centre and drives the weaker one to the edge.
        if (pos.whiteMaterial > pos.blackMaterial)
            v = EndGameEval::mopUpScore(wk, bk);
        else if (pos.blackMaterial > pos.whiteMaterial)
            v = -EndGameEval::mopUpScore(bk, wk);
        else
            v = EndGameEval::kingCentreTable[wk] - EndGameEval::kingCentreTable[bk];
    } else {
        const int e = eg[WHITE_KING] + eg[WHITE_PAWN] - eg[BLACK_KING] - eg[BLACK_PAWN];
        const int m = mg[WHITE_KING] + mg[WHITE_PAWN] - mg[BLACK_KING] - mg[BLACK_PAWN];
        v = e + (m - e) * me.pawnFactor / 1024;
    }
    {
        const int e = eg[WHITE_BISHOP] + eg[WHITE_KNIGHT] - eg[BLACK_BISHOP] - eg[BLACK_KNIGHT];
        const int m = mg[WHITE_BISHOP] + mg[WHITE_KNIGHT] - mg[BLACK_BISHOP] - mg[BLACK_KNIGHT];
        v += e + (m - e) * me.minorFactor / 1024;
    }
    {
        const int e = eg[WHITE_QUEEN] - eg[BLACK_QUEEN];
        const int m = mg[WHITE_QUEEN] - mg[BLACK_QUEEN];
        v += e + (m - e) * me.queenFactor / 1024;
    }

    const uint64_t occupied = pos.occupiedBB();
    for (uint64_t b = pos.pieceTypeBB(WHITE_QUEEN); b;) {
        const int sq = BitBoard::extractSquare(b);
        const uint64_t a =
            BitBoard::bishopAttacks(sq, occupied) | BitBoard::rookAttacks(sq, occupied);
        whiteAttacks |= a;
        v += QueenMobility[bitCount(a & ~(blackPawnAttacks | pos.whitePieces))];
        whiteAttackUnits += 2 * bitCount(a & blackKingZone);
        whiteQueenContact |= a & BitBoard::kingAttacks[bk];
    }
    for (uint64_t b = pos.pieceTypeBB(BLACK_QUEEN); b;) {
        const int sq = BitBoard::extractSquare(b);
        const uint64_t a =
            BitBoard::bishopAttacks(sq, occupied) | BitBoard::rookAttacks(sq, occupied);
        blackAttacks |= a;
        v -= QueenMobility[bitCount(a & ~(whitePawnAttacks | pos.blackPieces))];
        blackAttackUnits += 2 * bitCount(a & whiteKingZone);
        blackQueenContact |= a & BitBoard::kingAttacks[wk];
    }

    // The rook table favours posts such as the seventh rank, worth most while there are enemy
    // pawns to attack: it counts in full against six or more. It is the same in both sets.
    if (mg[WHITE_ROOK] != 0)
        v += mg[WHITE_ROOK] * std::min(bitCount(pos.pieceTypeBB(BLACK_PAWN)), 6) / 6;
    if (mg[BLACK_ROOK] != 0)
        v -= mg[BLACK_ROOK] * std::min(bitCount(pos.pieceTypeBB(WHITE_PAWN)), 6) / 6;
    return v;
}

int Evaluate::castleBonus(const Position& pos) {
    const int rights = pos.castleRights;
    if (rights == 0) return 0;

    // What castling short would gain: the king from e1 to g1, the rook from h1 to f1 (table
    // indices in board-diagram order, g1 = 62, e1 = 60, f1 = 61, h1 = 63).
    const int kEG = KingTableEG[62] - KingTableEG[60];
    const int kMG = KingTableMG[62] - KingTableMG[60];
    const int v =
        kEG + (kMG - kEG) * materialEntry->castleFactor / 1024 + RookTable[61] - RookTable[63];
    if (v <= 0) return 0;

    const uint64_t occupied = pos.occupiedBB();
    const int w = int(occupied & 0x6E) | ((rights & WHITE_LONG_CASTLE) ? 1 : 0) |
                  ((rights & WHITE_SHORT_CASTLE) ? 128 : 0);
    const int b = int((occupied >> 56) & 0x6E) | ((rights & BLACK_LONG_CASTLE) ? 1 : 0) |
                  ((rights & BLACK_SHORT_CASTLE) ? 128 : 0);
    return ((castleFactorTable[w] * v) >> 7) - ((v * castleFactorTable[b]) >> 7);
}

int Evaluate::rookBonus(const Position& pos) {
    int v = 0;
    const uint64_t occupied = pos.occupiedBB();
    const uint64_t wPawns = pos.pieceTypeBB(WHITE_PAWN);
    const uint64_t bPawns = pos.pieceTypeBB(BLACK_PAWN);

    const uint64_t wRooks = pos.pieceTypeBB(WHITE_ROOK);
    for (uint64_t b = wRooks; b;) {
        const int sq = BitBoard::extractSquare(b);
        const uint64_t file = BitBoard::fileMask[Square::getX(sq)];
        if (!(wPawns & file)) v += (bPawns & file) ? rookHalfOpenBonus : rookOpenBonus;
        const uint64_t a = BitBoard::rookAttacks(sq, occupied);
        whiteAttacks |= a;
        whiteDefended |= a;
        v += RookMobility[bitCount(a & ~(blackPawnAttacks | pos.whitePieces))];
        whiteAttackUnits += bitCount(a & blackKingZone);
    }
    const uint64_t wRooks7 = wRooks & BitBoard::rankMask[6];
    if ((wRooks7 & (wRooks7 - 1)) && (pos.pieceTypeBB(BLACK_KING) & BitBoard::rankMask[7]))
        v += rookDouble7thRowBonus;

    const uint64_t bRooks = pos.pieceTypeBB(BLACK_ROOK);
    for (uint64_t b = bRooks; b;) {
        const int sq = BitBoard::extractSquare(b);
        const uint64_t file = BitBoard::fileMask[Square::getX(sq)];
        if (!(bPawns & file)) v -= (wPawns & file) ? rookHalfOpenBonus : rookOpenBonus;
        const uint64_t a = BitBoard::rookAttacks(sq, occupied);
        blackAttacks |= a;
        blackDefended |= a;
        v -= RookMobility[bitCount(a & ~(whitePawnAttacks | pos.blackPieces))];
        blackAttackUnits += bitCount(a & whiteKingZone);
    }
    const uint64_t bRooks2 = bRooks & BitBoard::rankMask[1];
    if ((bRooks2 & (bRooks2 - 1)) && (pos.pieceTypeBB(WHITE_KING) & BitBoard::rankMask[0]))
        v -= rookDouble7thRowBonus;
    return v;
}

int Evaluate::bishopEval(const Position& pos, int score) {
    const uint64_t wBishops = pos.pieceTypeBB(WHITE_BISHOP);
    const uint64_t bBishops = pos.pieceTypeBB(BLACK_BISHOP);
    if (!(wBishops | bBishops)) return 0;

    int v = 0;
    const uint64_t occupied = pos.occupiedBB();
    for (uint64_t b = wBishops; b;) {
        const int sq = BitBoard::extractSquare(b);
        const uint64_t a = BitBoard::bishopAttacks(sq, occupied);
        whiteAttacks |= a;
        whiteDefended |= a;
        v += BishopMobility[bitCount(a & ~(blackPawnAttacks | pos.whitePieces))];
        whiteAttackUnits += bitCount(a & blackKingZone);
    }
    for (uint64_t b = bBishops; b;) {
        const int sq = BitBoard::extractSquare(b);
        const uint64_t a = BitBoard::bishopAttacks(sq, occupied);
        blackAttacks |= a;
        blackDefended |= a;
        v -= BishopMobility[bitCount(a & ~(whitePawnAttacks | pos.blackPieces))];
        blackAttackUnits += bitCount(a & whiteKingZone);
    }

    const bool whiteDark = wBishops & BitBoard::maskDarkSquares;
    const bool whiteLight = wBishops & BitBoard::maskLightSquares;
    const bool blackDark = bBishops & BitBoard::maskDarkSquares;
    const bool blackLight = bBishops & BitBoard::maskLightSquares;
    const uint64_t wPawns = pos.pieceTypeBB(WHITE_PAWN);
    const uint64_t bPawns = pos.pieceTypeBB(BLACK_PAWN);

    // The pair is worth most against few minor pieces and loses value as pawns close the
    // board.
    if (whiteDark && whiteLight) {
        const int minors = bitCount(bBishops | pos.pieceTypeBB(BLACK_KNIGHT));
        v += BishopPairValue[std::min(minors, 3)] - bishopPairPawnPenalty * bitCount(wPawns);
    }
    if (blackDark && blackLight) {
        const int minors = bitCount(wBishops | pos.pieceTypeBB(WHITE_KNIGHT));
        v -= BishopPairValue[std::min(minors, 3)] - bishopPairPawnPenalty * bitCount(bPawns);
    }

    const bool whiteOneColour = whiteDark != whiteLight;
    const bool blackOneColour = blackDark != blackLight;
    const int wNP = pos.whiteMaterial - pos.whitePawnMaterial;
    const int bNP = pos.blackMaterial - pos.blackPawnMaterial;
    if (whiteOneColour && blackOneColour && whiteDark != blackDark && wNP == bNP) {
        // Opposite-coloured bishops with equal pieces: the whole evaluation is pulled towards
        // a draw, the more the less material is left.
        const int t = (score + v) * oppositeBishopPenalty / 128;
        v -= t - t * materialEntry->oppositeBishopFactor / 1024;
    } else {
        // Own pawns on the bishop's colour, and enemy pawns fixed in front of them, block it.
        if (whiteOneColour) {
            uint64_t x =
                wPawns & (whiteDark ? BitBoard::maskDarkSquares : BitBoard::maskLightSquares);
            x |= (x << 8) & bPawns;
            v -= 2 * bitCount(x);
        }
        if (blackOneColour) {
            uint64_t x =
                bPawns & (blackDark ? BitBoard::maskDarkSquares : BitBoard::maskLightSquares);
            x |= (x >> 8) & wPawns;
            v += 2 * bitCount(x);
        }
    }

    // A bishop that took a rook pawn in the corner and is shut in by two pawns.
    using namespace Square;
    const uint64_t trapSquares =
        BitBoard::bit(A2) | BitBoard::bit(H2) | BitBoard::bit(A7) | BitBoard::bit(H7);
    if ((wBishops | bBishops) & trapSquares) {
        auto on = [](uint64_t b, int sq) { return (b & BitBoard::bit(sq)) != 0; };
        if (on(wBishops, A7) && on(bPawns, B6) && on(bPawns, C7)) v -= trappedBishopPenalty;
        if (on(wBishops, H7) && on(bPawns, G6) && on(bPawns, F7)) v -= trappedBishopPenalty;
        if (on(bBishops, A2) && on(wPawns, B3) && on(wPawns, C2)) v += trappedBishopPenalty;
        if (on(bBishops, H2) && on(wPawns, G3) && on(wPawns, F2)) v += trappedBishopPenalty;
    }
    return v;
}

int Evaluate::knightEval(const Position& pos) {
    int v = 0;
    const uint64_t wKnights = pos.pieceTypeBB(WHITE_KNIGHT);
    const uint64_t bKnights = pos.pieceTypeBB(BLACK_KNIGHT);
    for (uint64_t b = wKnights; b;) {
        const int sq = BitBoard::extractSquare(b);
        const uint64_t a = BitBoard::knightAttacks[sq];
        whiteAttacks |= a;
        whiteDefended |= a;
        v += knightMobilityScore[sq][bitCount(a & ~(blackPawnAttacks | pos.whitePieces))];
    }
    for (uint64_t b = bKnights; b;) {
        const int sq = BitBoard::extractSquare(b);
        const uint64_t a = BitBoard::knightAttacks[sq];
        blackAttacks |= a;
        blackDefended |= a;
        v -= knightMobilityScore[sq][bitCount(a & ~(whitePawnAttacks | pos.blackPieces))];
    }

    // Outposts matter while pawns remain to support them.
    const int factor = materialEntry->knightOutpostFactor;
    int s = 0;
    for (uint64_t b = wKnights & pawnEntry->outpostsW; b;)
        s += KnightOutpostBonus[63 - BitBoard::extractSquare(b)];
    v += s * factor / 1024;
    s = 0;
    for (uint64_t b = bKnights & pawnEntry->outpostsB; b;)
        s += KnightOutpostBonus[BitBoard::extractSquare(b)];
    v -= s * factor / 1024;
    return v;
}

int Evaluate::threatBonus(const Position& pos) {
    const uint64_t wPieces = pos.pieceTypeBB(WHITE_QUEEN) | pos.pieceTypeBB(WHITE_ROOK) |
                             pos.pieceTypeBB(WHITE_BISHOP) | pos.pieceTypeBB(WHITE_KNIGHT);
    const uint64_t bPieces = pos.pieceTypeBB(BLACK_QUEEN) | pos.pieceTypeBB(BLACK_ROOK) |
                             pos.pieceTypeBB(BLACK_BISHOP) | pos.pieceTypeBB(BLACK_KNIGHT);

    // Attacked material, growing faster than linearly: two threats at once are hard to meet.
    auto threatValue = [&pos](uint64_t t) {
        int a = 0;
        while (t) a += pieceValue[pos.getPiece(BitBoard::extractSquare(t))];
        return a + a * a / threatBonus2;
    };
    const int a =
        threatValue(((pos.blackPieces & ~pos.pieceTypeBB(BLACK_KING)) & whitePawnAttacks) |
                    (bPieces & whiteAttacks));
    const int b =
        threatValue(((pos.whitePieces & ~pos.pieceTypeBB(WHITE_KING)) & blackPawnAttacks) |
                    (wPieces & blackAttacks));

    // Pieces that a defended pawn push would attack.
    const uint64_t empty = ~pos.occupiedBB();
    uint64_t p = (pos.pieceTypeBB(WHITE_PAWN) << 8) & empty;
    p |= (p << 8) & empty & BitBoard::rankMask[3];
    p &= whitePawnAttacks;
    const int nW = bitCount(bPieces & BitBoard::wPawnAttacksMask(p));
    p = (pos.pieceTypeBB(BLACK_PAWN) >> 8) & empty;
    p |= (p >> 8) & empty & BitBoard::rankMask[4];
    p &= blackPawnAttacks;
    const int nB = bitCount(wPieces & BitBoard::bPawnAttacksMask(p));

    return latentAttackBonus * (nW - nB) + (a - b) / threatBonus1;
}

int Evaluate::protectBonus(const Position& pos) {
    int v = 0;
    const int white[4] = {WHITE_KNIGHT, WHITE_BISHOP, WHITE_ROOK, WHITE_QUEEN};
    for (int k = 0; k < 4; k++) {
        const int n = bitCount(pos.pieceTypeBB(white[k]) & whitePawnAttacks) -
                      bitCount(pos.pieceTypeBB(Piece::makeBlack(white[k])) & blackPawnAttacks);
        v += ProtectBonus[k] * n;
    }
    return v;
}

// ---------------------------------------------------------------------------------------------
// Pawn structure. The cached part reads the pawns only (its key is the pawn key); king
// support, blockers, rooks and races depend on the pieces and are computed on every call.

uint64_t Evaluate::stalePawns(const Position& pos) {
    const uint64_t W = pos.pieceTypeBB(WHITE_PAWN);
    const uint64_t B = pos.pieceTypeBB(BLACK_PAWN);
    // Squares without a pawn: the pieces are not part of the pawn key.
    const uint64_t empty = ~(W | B);
    constexpr uint64_t notA = ~BitBoard::maskFileA, notH = ~BitBoard::maskFileH;

    // White pawn attacks to the left and right, black pawn attacks likewise.
    auto L = [](uint64_t x) { return (x & notA) << 7; };
    auto R = [](uint64_t x) { return (x & notH) << 9; };
    auto bl = [](uint64_t x) { return (x & notA) >> 9; };
    auto br = [](uint64_t x) { return (x & notH) >> 7; };

    uint64_t staleW, staleB;
    {
        const uint64_t bL = bl(B), bR = br(B);
        const uint64_t b1 = bL ^ bR, b0 = ~(bL | bR), b2 = bL & bR;
        // Pawns at least as well defended as attacked, and the squares they reach safely.
        uint64_t x = W & (((L(W) | R(W)) & b1) | b0 | (L(W) & R(W)));
        for (int i = 0; i < 4; i++) {
            const uint64_t p = (x << 8) & ~B;
            x |= (p & b0) | (p & b1 & (L(x) | R(x))) | (p & L(x) & R(x));
        }
        // Squares from which a capture is possible, and the squares a pawn pushes from to
        // reach them.
        uint64_t c = b1 | ((L(x) | R(x)) & b2);
        for (int i = 0; i < 4; i++) c |= (c & empty) >> 8;
        staleW = W & ~c;
    }
    {
        const uint64_t wL = L(W), wR = R(W);
        const uint64_t w1 = wL ^ wR, w0 = ~(wL | wR), w2 = wL & wR;
        uint64_t y = B & (((bl(B) | br(B)) & w1) | w0 | (bl(B) & br(B)));
        for (int i = 0; i < 4; i++) {
            const uint64_t p = (y >> 8) & ~W;
            y |= (p & w0) | (p & w1 & (bl(y) | br(y))) | (p & bl(y) & br(y));
        }
        uint64_t d = w1 | ((bl(y) | br(y)) & w2);
        for (int i = 0; i < 4; i++) d |= (d & empty) << 8;
        staleB = B & ~d;
    }
    return staleW | staleB;
}

namespace {

/** Maximal runs of adjacent files that hold a pawn of the set. */
int pawnIslands(uint64_t pawns) {
    const unsigned files = unsigned(BitBoard::southFill(pawns) & 0xFF);
    return BitBoard::bitCount(files & ~(files << 1));
}

/** Pawns with no pawn of the set on a neighbouring file. */
uint64_t isolatedPawns(uint64_t pawns) {
    const uint64_t files = BitBoard::northFill(BitBoard::southFill(pawns));
    const uint64_t neighbours =
        ((files & ~BitBoard::maskFileA) >> 1) | ((files & ~BitBoard::maskFileH) << 1);
    return pawns & ~neighbours;
}

/** Squares attacked by two pawns of the set. */
uint64_t wDoublePawnAttacks(uint64_t w) {
    return ((w & ~BitBoard::maskFileA) << 7) & ((w & ~BitBoard::maskFileH) << 9);
}
uint64_t bDoublePawnAttacks(uint64_t b) {
    return ((b & ~BitBoard::maskFileA) >> 9) & ((b & ~BitBoard::maskFileH) >> 7);
}

uint64_t fileFill(uint64_t b) {
    return BitBoard::northFill(b) | BitBoard::southFill(b);
}

int highestSquare(uint64_t b) {
    return 63 - __builtin_clzll(b);
}

} // namespace

void Evaluate::computePawnCacheEntry(const Position& pos, PawnCacheEntry& entry) {
    const uint64_t W = pos.pieceTypeBB(WHITE_PAWN);
    const uint64_t B = pos.pieceTypeBB(BLACK_PAWN);
    const uint64_t wA = whitePawnAttacks, bA = blackPawnAttacks;
    const uint64_t wA2 = wDoublePawnAttacks(W), bA2 = bDoublePawnAttacks(B);
    const uint64_t rank = 0xFF;
    int v = 0;

    v -= pawnIslandPenalty * (pawnIslands(W) - pawnIslands(B));

    for (uint64_t b = W & BitBoard::northFill(W << 8); b;)
        v -= PawnDoubledPenalty[Square::getX(BitBoard::extractSquare(b))];
    for (uint64_t b = B & BitBoard::southFill(B >> 8); b;)
        v += PawnDoubledPenalty[Square::getX(BitBoard::extractSquare(b))];

    for (uint64_t b = isolatedPawns(W); b;)
        v -= PawnIsolatedPenalty[Square::getX(BitBoard::extractSquare(b))];
    for (uint64_t b = isolatedPawns(B); b;)
        v += PawnIsolatedPenalty[Square::getX(BitBoard::extractSquare(b))];

    entry.outpostsW = wA & ~BitBoard::southFill(bA);
    entry.outpostsB = bA & ~BitBoard::northFill(wA);

    // Backward pawns: the square in front is free but covered by an enemy pawn. The worst
    // ones are stuck behind their neighbours on a file the opponent can use.
    const uint64_t empty = ~(W | B);
    const uint64_t semiW = W & ((bA & empty) >> 8);
    const uint64_t semiB = B & ((wA & empty) << 8);
    const uint64_t backW = semiW & ((rank << 8) | (rank << 16)) & BitBoard::bPawnAttacksMask(W) &
                           ~BitBoard::northFill(wA) & ~fileFill(B);
    const uint64_t backB = semiB & ((rank << 48) | (rank << 40)) & BitBoard::wPawnAttacksMask(B) &
                           ~BitBoard::southFill(bA) & ~fileFill(W);
    v -= pawnBackwardPenalty * (bitCount(backW) - bitCount(backB));
    v -= pawnSemiBackwardPenalty1 * bitCount(semiW & (rank << 8)) +
         pawnSemiBackwardPenalty2 * bitCount(semiW & (rank << 16));
    v += pawnSemiBackwardPenalty1 * bitCount(semiB & (rank << 48)) +
         pawnSemiBackwardPenalty2 * bitCount(semiB & (rank << 40));

    const uint64_t passedW = W & ~BitBoard::southFill(bA | B | (W >> 8));
    const uint64_t passedB = B & ~BitBoard::northFill(wA | W | (B << 8));
    int bonusW = 0, bonusB = 0;
    for (uint64_t b = passedW; b;) {
        const int sq = BitBoard::extractSquare(b);
        const int f = Square::getX(sq), rr = Square::getY(sq);
        bonusW += PassedPawnBonusX[f] + PassedPawnBonusY[rr];
        if (f < 7) {
            // Connected to a passed pawn on the next file: by both pawns' ranks.
            const uint64_t next = passedW & BitBoard::fileMask[f + 1];
            if (next) {
                const int rn = Square::getY(highestSquare(next));
                bonusW += ConnectedPPBonus[6 * (rr - 1) + (rn - 1)];
            }
        }
    }
    for (uint64_t b = passedB; b;) {
        const int sq = BitBoard::extractSquare(b);
        const int f = Square::getX(sq), rr = 7 - Square::getY(sq);
        bonusB += PassedPawnBonusX[f] + PassedPawnBonusY[rr];
        if (f < 7) {
            const uint64_t next = passedB & BitBoard::fileMask[f + 1];
            if (next) {
                const int rn = 7 - Square::getY(BitBoard::firstSquare(next));
                bonusB += ConnectedPPBonus[6 * (rr - 1) + (rn - 1)];
            }
        }
    }

    // Candidates: no square on the way where enemy pawns outnumber the defenders, and not
    // blocked.
    const uint64_t cw = (bA2 & ~wA2) | (bA & ~wA) | (W >> 8) | B;
    for (uint64_t b = W & ~passedW & ~BitBoard::southFill(cw); b;)
        bonusW += CandidatePassedPawnBonus[Square::getY(BitBoard::extractSquare(b))];
    const uint64_t cb = (wA & ~bA) | (B << 8) | W | (wA2 & ~bA2);
    for (uint64_t b = B & ~passedB & ~BitBoard::northFill(cb); b;)
        bonusB += CandidatePassedPawnBonus[7 - Square::getY(BitBoard::extractSquare(b))];

    for (uint64_t b = W & wA; b;) v += ProtectedPawnBonus[63 - BitBoard::extractSquare(b)];
    for (uint64_t b = B & bA; b;) v -= ProtectedPawnBonus[BitBoard::extractSquare(b)];
    for (uint64_t b = B & wA; b;) v += AttackedPawnBonus[63 - BitBoard::extractSquare(b)];
    for (uint64_t b = W & bA; b;) v -= AttackedPawnBonus[BitBoard::extractSquare(b)];

    const uint64_t stale = stalePawns(pos) & ~(passedW | passedB);
    // Pawns that can still move but are not passed give the opponent targets.
    v -= activePawnPenalty * bitCount(W & ~passedW & ~stale);
    v += activePawnPenalty * bitCount(B & ~passedB & ~stale);

    entry.score = int16_t(v);
    entry.passedBonusW = int16_t(bonusW);
    entry.passedBonusB = int16_t(bonusB);
    entry.passedPawns = passedW | passedB;
    entry.stalePawns = stale;
    entry.key = pos.pawnHashKey;
}

template <bool white> int Evaluate::passedPawnValue(const Position& pos) const {
    const PawnCacheEntry& pe = *pawnEntry;
    const int own = white ? 0 : 6, opp = white ? 6 : 0; // piece code offsets
    const uint64_t P = pe.passedPawns & pos.pieceTypeBB(WHITE_PAWN + own);
    int s = white ? pe.passedBonusW : pe.passedBonusB;
    if (P) {
        auto ahead = [](uint64_t x, int ranks) {
            return white ? x << (8 * ranks) : x >> (8 * ranks);
        };
        const int k = pos.getKingSq(white);
        const uint64_t kBit = BitBoard::bit(k);
        const int kr = white ? Square::getY(k) : 7 - Square::getY(k); // relative rank
        const ParamTable<5>& SK = KingPassedPawnSupportK;
        const ParamTable<8>& SP = KingPassedPawnSupportP;
        if (kBit & ahead(P, 1))
            s += SP[kr - 1] * SK[0] / 32;
        else if (kBit & ahead(P, 2))
            s += SP[kr - 2] * SK[1] / 32;
        const uint64_t n = ((P & ~BitBoard::maskFileA) >> 1) | ((P & ~BitBoard::maskFileH) << 1);
        if (kBit & n) s += SK[2] * SP[kr] / 32;
        if (kBit & ahead(n, 1)) s += SP[kr - 1] * SK[3] / 32;
        if (kBit & ahead(n, 2)) s += SP[kr - 2] * SK[4] / 32;

        // Enemy pieces in the pawns' way, right in front and further up.
        const uint64_t f1 = ahead(P, 1);
        const uint64_t f2 = white ? BitBoard::northFill(P << 16) : BitBoard::southFill(P >> 16);
        const int blockers[5] = {WHITE_KNIGHT + opp, WHITE_BISHOP + opp, WHITE_ROOK + opp,
                                 WHITE_QUEEN + opp, WHITE_KING + opp};
        for (int i = 0; i < 5; i++) {
            const uint64_t b = pos.pieceTypeBB(blockers[i]);
            s -= bitCount(f1 & b) * PassedPawnBlockerBonus[i] +
                 bitCount(f2 & b) * PassedPawnBlockerBonus[5 + i];
        }

        const uint64_t behind = white ? BitBoard::southFill(P) : BitBoard::northFill(P);
        s += rookBehindPassedPawn1 * bitCount(behind & pos.pieceTypeBB(WHITE_ROOK + own)) -
             rookBehindPassedPawn2 * bitCount(behind & pos.pieceTypeBB(WHITE_ROOK + opp));
    }
    // Passed pawns count for more in the endgame.
    const int factor =
        white ? materialEntry->whitePassedPawnFactor : materialEntry->blackPassedPawnFactor;
    const int t = s * passedPawnEGFactor / 32;
    return t + (s - t) * factor / 1024;
}

template <bool white>
int Evaluate::passedPawnRace(const Position& pos, int& bestMoves, int& promotionSq) const {
    bestMoves = 100;
    promotionSq = -1;
    const int oppNP = white ? pos.blackMaterial - pos.blackPawnMaterial
                            : pos.whiteMaterial - pos.whitePawnMaterial;
    uint64_t P = pawnEntry->passedPawns & pos.pieceTypeBB(white ? WHITE_PAWN : BLACK_PAWN);
    if (oppNP >= passedPawnHiMtrl || !P) return 0;

    const int factor =
        white ? materialEntry->whitePassedPawnFactor : materialEntry->blackPassedPawnFactor;
    const int oppKing = pos.getKingSq(!white);
    const uint64_t ownKing = pos.pieceTypeBB(white ? WHITE_KING : BLACK_KING);
    const bool oppToMove = pos.whiteToMove != white;
    // Seen from the pawns' side (ranks mirrored for black), so that both colours take their
    // pawns in the same order and break ties between equally fast pawns alike.
    if (!white) P = __builtin_bswap64(P);
    int v = 0;
    while (P) {
        const int rel = BitBoard::extractSquare(P);
        const int sq = white ? rel : rel ^ 56;
        const int file = Square::getX(sq), r = Square::getY(rel);
        const int kr = white ? Square::getY(oppKing) : 7 - Square::getY(oppKing);
        const int pd = std::min(7 - r, 5); // moves to promote; from the start rank still 5
        const int kd = std::max(std::abs(file - Square::getX(oppKing)), 7 - kr);
        const int t = kd > pd ? 4 * kd + (kd - pd) * (kd - pd) : 4 * kd;
        v += t - t * factor / 1024;

        // The rule of the square, when the opponent has only pawns to stop it with.
        const int kdMove = oppToMove ? kd - 1 : kd;
        if (pd < kdMove && oppNP == 0) {
            const uint64_t path = white ? BitBoard::northFill(BitBoard::bit(sq) << 8)
                                        : BitBoard::southFill(BitBoard::bit(sq) >> 8);
            const int moves = pd + ((ownKing & path) ? 1 : 0);
            if (moves < bestMoves) {
                bestMoves = moves;
                promotionSq = white ? 56 + file : file;
            }
        }
    }
    return v;
}

int Evaluate::pawnBonus(const Position& pos) {
    bool hit;
    PawnCacheEntry& e =
        probeBucket(caches.pawnCache, EvalCaches::PAWN_CACHE_SIZE, pos.pawnHashKey, hit);
    if (!hit) computePawnCacheEntry(pos, e);
    pawnEntry = &e;

    int result = passedPawnValue<true>(pos) + e.score - passedPawnValue<false>(pos);

    int bestW, bestB, promoW, promoB;
    result += passedPawnRace<true>(pos, bestW, promoW);
    result -= passedPawnRace<false>(pos, bestB, promoB);

    const bool unstoppableW = bestW < 100, unstoppableB = bestB < 100;
    if (unstoppableW && !unstoppableB) {
        result += pawnRaceBonus;
    } else if (unstoppableB && !unstoppableW) {
        result -= pawnRaceBonus;
    } else if (unstoppableW && unstoppableB) {
        // Plies to promote. One ply ahead is enough only if the new queen then attacks the
        // other king at once (or from a knight's jump).
        int wN = 2 * bestW, bN = 2 * bestB;
        if (pos.whiteToMove)
            wN--;
        else
            bN--;
        if (wN < bN - 1) {
            result += pawnRaceBonus;
        } else if (wN == bN - 1) {
            if (BitBoard::direction(promoW, pos.getKingSq(false)) != 0) result += pawnRaceBonus;
        } else if (bN < wN - 1) {
            result -= pawnRaceBonus;
        } else if (bN == wN - 1) {
            if (BitBoard::direction(promoB, pos.getKingSq(true)) != 0) result -= pawnRaceBonus;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// King safety

namespace {

/** Wing of a king by file: queen side, centre, king side. */
constexpr int kingWing[8] = {0, 0, 0, 1, 1, 2, 2, 2};
/** Squares where pawns storm a king on that wing; none for a king in the centre. */
constexpr uint64_t stormArea[3] = {0x0707070707070707ULL, 0, 0xE0E0E0E0E0E0E0E0ULL};

/** Shelter of one king on its two home ranks, from that king's side (0 elsewhere). */
template <bool white> int kingShelter(int k, uint64_t own, uint64_t opp) {
    const int rank = white ? Square::getY(k) : 7 - Square::getY(k);
    if (rank > 1) return 0;
    const int file = Square::getX(k);
    const int lo = std::max(file - 1, 0), hi = std::min(file + 1, 7);
    uint64_t home = 0; // home-rank squares of the king's file and its neighbours
    for (int f = lo; f <= hi; f++) home |= BitBoard::bit(white ? f : 56 + f);
    const uint64_t r1 = white ? home << 8 : home >> 8;
    const uint64_t r2 = white ? home << 16 : home >> 16;
    const int sh = std::min(kingSafetyWeight1 * bitCount(own & r1) +
                                kingSafetyWeight2 * bitCount(opp & (r1 | r2)) +
                                kingSafetyWeight3 * bitCount(own & r2),
                            int(kingSafetyWeight4));
    int ho = 0;
    for (int f = lo; f <= hi; f++) {
        const bool centre = f == 3 || f == 4;
        if (!(own & BitBoard::fileMask[f]))
            ho += centre ? kingSafetyHalfOpenBCDEFG1 : kingSafetyHalfOpenAH1;
        if (!(opp & BitBoard::fileMask[f]))
            ho += centre ? kingSafetyHalfOpenBCDEFG2 : kingSafetyHalfOpenAH2;
    }
    int tb = 0;
    if (file <= 2 || file >= 5) {
        using namespace Square;
        // From the centre outwards, ranks 2 to 4 seen from the king's side.
        static constexpr int queenSide[9] = {C2, B2, A2, C3, B3, A3, C4, B4, A4};
        static constexpr int kingSide[9] = {F2, G2, H2, F3, G3, H3, F4, G4, H4};
        const int* squares = file <= 2 ? queenSide : kingSide;
        for (int i = 0; i < 9; i++) {
            const uint64_t b = BitBoard::bit(white ? squares[i] : squares[i] ^ 56);
            if (own & b) tb += PawnShelterTable[i];
            if (opp & b) tb -= PawnStormTable[i];
        }
    }
    return sh - ho + tb;
}

} // namespace

int Evaluate::kingSafety(const Position& pos) {
    using namespace Square;
    int s = kingSafetyCacheProbe(pos);

    const int wk = pos.getKingSq(true), bk = pos.getKingSq(false);
    const uint64_t wPawns = pos.pieceTypeBB(WHITE_PAWN), bPawns = pos.pieceTypeBB(BLACK_PAWN);
    const uint64_t wRooks = pos.pieceTypeBB(WHITE_ROOK), bRooks = pos.pieceTypeBB(BLACK_ROOK);
    auto bits = [](int a, int b) { return BitBoard::bit(a) | BitBoard::bit(b); };
    // A rook shut in the corner by its own uncastled king.
    const uint64_t fileA = BitBoard::fileMask[0], fileB = BitBoard::fileMask[1];
    const uint64_t fileG = BitBoard::fileMask[6], fileH = BitBoard::fileMask[7];
    if ((wk == F1 || wk == G1) && (wRooks & bits(G1, H1)) && (wPawns & fileG))
        s -= (wPawns & fileH) ? trappedRookPenalty2 : trappedRookPenalty1;
    else if ((wk == B1 || wk == C1) && (wRooks & bits(A1, B1)) && (wPawns & fileB))
        s -= (wPawns & fileA) ? trappedRookPenalty2 : trappedRookPenalty1;
    if ((bk == F8 || bk == G8) && (bRooks & bits(G8, H8)) && (bPawns & fileG))
        s += (bPawns & fileH) ? trappedRookPenalty2 : trappedRookPenalty1;
    else if ((bk == B8 || bk == C8) && (bRooks & bits(A8, B8)) && (bPawns & fileB))
        s += (bPawns & fileA) ? trappedRookPenalty2 : trappedRookPenalty1;

    s += KingAttackWeight[std::min(int(whiteAttackUnits), 13)] -
         KingAttackWeight[std::min(int(blackAttackUnits), 13)];

    whiteAttacks |= whitePawnAttacks;
    blackAttacks |= blackPawnAttacks;
    whiteDefended |= whitePawnAttacks | BitBoard::kingAttacks[wk];
    blackDefended |= blackPawnAttacks | BitBoard::kingAttacks[bk];

    // Queen contact squares that are supported and that the defender does not cover.
    const uint64_t qW = whiteQueenContact & whiteDefended & ~(blackAttacks | pos.whitePieces);
    const uint64_t qB = blackQueenContact & blackDefended & ~(whiteAttacks | pos.blackPieces);
    s += QueenContactCheckBonus[std::clamp(bitCount(qW) - bitCount(qB) + 2, 0, 4)];

    // Attackers against defenders on the wing where both kings stand (bishops left out).
    const int ww = kingWing[Square::getX(wk)], bw = kingWing[Square::getX(bk)];
    if (ww == bw && ww != 1) {
        const uint64_t zone = ww == 0 ? 0x0F0F0F0F0F0F0F0FULL : 0xF0F0F0F0F0F0F0F0ULL;
        const uint64_t w = pos.pieceTypeBB(WHITE_QUEEN) | wRooks | pos.pieceTypeBB(WHITE_KNIGHT);
        const uint64_t b = pos.pieceTypeBB(BLACK_QUEEN) | bRooks | pos.pieceTypeBB(BLACK_KNIGHT);
        s += PieceKingAttackBonus[std::clamp(bitCount(w & zone) - bitCount(b & zone) + 3, 0, 6)];
    }
    return s * materialEntry->kingSafetyFactor / 1024;
}

int Evaluate::kingSafetyCacheProbe(const Position& pos) {
    const int wk = pos.getKingSq(true), bk = pos.getKingSq(false);
    const uint64_t key = Position::pieceHashKeys[BLACK_KING][bk] ^
                         Position::pieceHashKeys[WHITE_KING][wk] ^ pos.pawnHashKey;
    bool hit;
    KingSafetyCacheEntry& e =
        probeBucket(kingSafetyCache, EvalCaches::KING_SAFETY_CACHE_SIZE, key, hit);
    if (hit) return e.score;

    const uint64_t W = pos.pieceTypeBB(WHITE_PAWN), B = pos.pieceTypeBB(BLACK_PAWN);
    int score = kingShelter<true>(wk, W, B) - kingShelter<false>(bk, B, W);

    // Kings on opposite wings: pawns advancing against the enemy king, and the lack of pawns
    // to advance with.
    const int ww = kingWing[Square::getX(wk)], bw = kingWing[Square::getX(bk)];
    if (std::abs(ww - bw) == 2) {
        const uint64_t sb = stormArea[bw];
        score -= PawnStormMissingPenalty[std::clamp(bitCount(B & sb) - bitCount(W & sb), 0, 3)];
        for (uint64_t b = W & sb; b;)
            score += pawnStormBonus * (Square::getY(BitBoard::extractSquare(b)) - 5);
        const uint64_t sw = stormArea[ww];
        score += PawnStormMissingPenalty[std::clamp(bitCount(W & sw) - bitCount(B & sw), 0, 3)];
        for (uint64_t b = B & sw; b;)
            score += pawnStormBonus * (Square::getY(BitBoard::extractSquare(b)) - 2);
    }

    e.score = score;
    e.key = key;
    return score;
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
