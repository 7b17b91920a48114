#include "endGameEval.hpp"

#include <initializer_list>

#include "bitBoard.hpp"

using namespace Square;

namespace {

constexpr uint64_t bit(int sq) {
    return 1ULL << sq;
}

constexpr uint64_t mask(std::initializer_list<int> squares) {
    uint64_t m = 0;
    for (int sq : squares) m |= bit(sq);
    return m;
}

constexpr bool on(int sq, uint64_t m) {
    return (m >> sq) & 1;
}

bool tableBit(const uint8_t* table, int i) {
    return (table[i >> 3] >> (i & 7)) & 1;
}

/** The board seen with the files mirrored (a <-> h). */
uint64_t flipFiles(uint64_t b) {
    b = ((b >> 1) & 0x5555555555555555ULL) | ((b & 0x5555555555555555ULL) << 1);
    b = ((b >> 2) & 0x3333333333333333ULL) | ((b & 0x3333333333333333ULL) << 2);
    return ((b >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((b & 0x0F0F0F0F0F0F0F0FULL) << 4);
}

/** The board seen from the other side (ranks mirrored). */
uint64_t flipRanks(uint64_t b) {
    return __builtin_bswap64(b);
}

/** What the wrong-bishop test reads, with the side that tries to win as white. */
struct DrawView {
    uint64_t pawns, bishops;
    uint64_t oppPawns, oppKnights, oppMen; // oppMen: every opponent man, king included
    int king, oppKing;
    bool toMove; // the side that tries to win is to move

    DrawView fileMirrored() const {
        return DrawView{
            flipFiles(pawns),  flipFiles(bishops), flipFiles(oppPawns), flipFiles(oppKnights),
            flipFiles(oppMen), king ^ 7,           oppKing ^ 7,         toMove};
    }
    bool oppBare() const { return oppMen == bit(oppKing); }
    bool lightBishop() const { return bishops & BitBoard::maskLightSquares; }
    bool darkBishop() const { return bishops & BitBoard::maskDarkSquares; }
};

template <bool white> DrawView drawView(const Position& pos) {
    auto bb = [&](int whiteCode, bool own) {
        uint64_t b = pos.pieceTypeBB(Piece::withColor(whiteCode, own == white));
        return white ? b : flipRanks(b);
    };
    int t = white ? 0 : 56;
    return DrawView{bb(WHITE_PAWN, true),
                    bb(WHITE_BISHOP, true),
                    bb(WHITE_PAWN, false),
                    bb(WHITE_KNIGHT, false),
                    white ? pos.blackPieces : flipRanks(pos.whitePieces),
                    pos.getKingSq(white) ^ t,
                    pos.getKingSq(!white) ^ t,
                    pos.whiteToMove == white};
}

// Each pattern below is written for the king side (h file, h8 corner); the queen-side one is
// the same test on the file-mirrored view.

/** Pawns only on the h file, a bishop that does not control h8, the king in the corner. */
bool rookPawnCorner(const DrawView& v) {
    return !(v.pawns & ~BitBoard::maskFileH) && !v.darkBishop() &&
           on(v.oppKing, mask({G7, H7, G8, H8}));
}

/** Bare king on h8 or next to it against a g pawn that cannot get past. */
bool bareKingCorner(const DrawView& v) {
    if (v.oppKing == H8 && !v.darkBishop() && on(G6, v.pawns) && !on(G7, v.pawns) && !v.toMove)
        return true;
    if (v.pawns == bit(G6) && v.bishops == bit(H7) && on(v.oppKing, mask({G7, H8})))
        return !v.toMove || !on(v.king, mask({F6, H6, F7, F8}));
    return false;
}

/** Blocked g pawns (white g6 against black g7) with a bishop that does not control h8. */
bool blockedKnightPawn(const DrawView& v) {
    const uint64_t fileG = BitBoard::fileMask[6];
    if (!on(G7, v.oppPawns) || !on(G6, v.pawns) || on(H8, v.oppKnights) ||
        on(v.king, mask({H7, G8, H8})) ||
        BitBoard::bitCount(v.oppPawns & (BitBoard::fileMask[5] | BitBoard::fileMask[7])) > 1)
        return false;
    if (on(F7, v.pawns))
        return BitBoard::bitCount(v.pawns & ~fileG) == 1 && on(v.oppKing, mask({F8, E7}));
    if (!(v.pawns & ~fileG)) return on(v.oppKing, mask({H8, G8, F8, E8, E7}));
    const uint64_t longDiagonal = mask({A2, B3, C4, D5, E6, F7});
    const uint64_t shortDiagonal = mask({A2, B3, C4, D5, E6});
    int nOppPawns = BitBoard::bitCount(v.oppPawns);
    bool oppPawnsOnly = v.oppMen == (bit(v.oppKing) | v.oppPawns);
    bool blocking = (v.oppPawns & (v.bishops << 8)) ||
                    ((v.oppPawns & (bit(v.king) << 8)) && !(v.oppPawns & shortDiagonal));
    if (v.toMove || !oppPawnsOnly || !(nOppPawns == 1 || (nOppPawns == 2 && blocking)))
        return false;
    if (v.oppKing == H8) return on(v.king, mask({F7, F8})) || (v.bishops & longDiagonal);
    if (v.oppKing == F8) {
        if (on(F7, v.bishops)) return on(v.king, mask({D6, E6, D7, D8}));
        if (v.bishops & shortDiagonal) return on(v.king, mask({D7, D8}));
    }
    return false;
}

/** Pawns only: every pawn on the g file, a black pawn on g7 and the king in front of it. */
bool pawnsOnlyKnightFile(const DrawView& v) {
    const uint64_t fileG = BitBoard::fileMask[6];
    return !((v.pawns | v.oppPawns) & ~fileG) && on(G7, v.oppPawns) &&
           on(v.oppKing, mask({H7, G8, H8}));
}

/** One dark bishop, h pawn blocked on h6 by h7, the king near the corner, and no other white
 *  pawn that could break through. */
bool blockedRookPawn(const DrawView& v) {
    if (!v.darkBishop() || !on(H7, v.oppPawns) || !on(H6, v.pawns) ||
        !on(v.oppKing, mask({F7, F8, G8, H8})))
        return false;
    uint64_t breakers = 0;
    for (int r = 1; r <= 5; r++) breakers |= BitBoard::rankMask[r] & ~BitBoard::maskFileH; // a2-g6
    breakers |= BitBoard::rankMask[6] & ~(BitBoard::maskFileH | BitBoard::fileMask[6]);    // a7-f7
    uint64_t gPawns = v.oppPawns & BitBoard::fileMask[6];
    while (gPawns) {
        int sq = BitBoard::extractSquare(gPawns);
        int below = sq - 7; // diagonally down-right
        breakers |= BitBoard::southFill(bit(below));
    }
    return !(v.pawns & breakers);
}

bool wrongBishopDraw(const DrawView& v) {
    if (v.lightBishop() && v.darkBishop()) return false;
    if (!v.pawns) return true;
    DrawView m = v.fileMirrored();
    if (rookPawnCorner(v) || rookPawnCorner(m)) return true;
    if (v.oppBare() && (bareKingCorner(v) || bareKingCorner(m))) return true;
    if (blockedKnightPawn(v.darkBishop() ? m : v)) return true;
    if (!v.bishops) return pawnsOnlyKnightFile(v) || pawnsOnlyKnightFile(m);
    if (BitBoard::bitCount(v.bishops) == 1) return blockedRookPawn(v) || blockedRookPawn(m);
    return false;
}

} // namespace

bool EndGameEval::kpkWon(int wKing, int wPawn, int bKing, bool whiteToMove) {
    if (getX(wKing) >= 4) {
        wKing ^= 7;
        wPawn ^= 7;
        bKing ^= 7;
    }
    int d = whiteToMove ? 0 : 1;
    int i = (((d * 8 + getY(wKing)) * 4 + getX(wKing)) * 64 + bKing) * 48 + (wPawn - 8);
    return tableBit(kpkBitBase, i);
}

bool EndGameEval::krkpWon(int wKing, int bKing, int bPawn, bool whiteToMove) {
    if (getX(bKing) >= 4) {
        wKing ^= 7;
        bKing ^= 7;
        bPawn ^= 7;
    }
    int p = whiteToMove ? 0 : 1;
    int i = ((((p * 8 + getY(bKing)) * 4 + getX(bKing)) * 48 + (bPawn - 8)) * 8 + getY(wKing)) * 8 +
            getX(wKing);
    return tableBit(krkpBitBase, i);
}

uint64_t EndGameEval::krpkrWonSquares(int wKing, int wPawn, bool whiteToMove) {
    bool mirror = getX(wPawn) >= 4;
    if (mirror) {
        wKing ^= 7;
        wPawn ^= 7;
    }
    int b = whiteToMove ? 0 : 1;
    uint64_t m = krpkrTable[((b * 6 + getY(wPawn) - 1) * 4 + getX(wPawn)) * 64 + wKing];
    return mirror ? flipFiles(m) : m;
}

int EndGameEval::kqkrpDraw(int wk, int wq, int bk, int br, int pawn, bool whiteToMove, int s) {
    if (getX(pawn) >= 4) {
        wk ^= 7;
        wq ^= 7;
        bk ^= 7;
        br ^= 7;
        pawn ^= 7;
    }
    const int wkFile = getX(wk), wkRank = getY(wk), wqRank = getY(wq);
    const bool wkBackRank = wkRank == 0 || wkRank == 7;
    const bool blackToMove = !whiteToMove;
    bool fortress = false;
    switch (pawn) {
    case A2:
        fortress = on(bk, mask({A3, B3, A4, B4}));
        break;
    case B2: {
        const uint64_t zone = mask({A2, C2, A3, B3, C3, A4, B4, C4});
        fortress = on(bk, zone) && !on(wk, zone);
        break;
    }
    case C2:
        fortress = on(bk, mask({B2, D2, B3, C3, D3})) && (wkFile == 0 || wkFile >= 4);
        break;
    case D2: {
        const uint64_t zone = mask({C2, E2, C3, D3, E3, C4, D4, E4});
        fortress = on(bk, zone) && !on(wk, zone);
        break;
    }
    case B3:
        fortress = (on(bk, mask({A3, A4, B4, C4})) && wkBackRank) ||
                   (on(bk, mask({A5, B5})) && wqRank == 3 && wkRank == 0);
        break;
    case C3:
        fortress = (on(bk, mask({B4, C4, D4})) && wkBackRank) ||
                   (wkRank == 0 && ((on(bk, mask({B5, C5})) && (wqRank == 3 || blackToMove)) ||
                                    (bk == B3 && wq != B5) || (bk == D3 && wq != D5)));
        break;
    case D3:
        fortress = (on(bk, mask({C4, D4, E4})) && wkBackRank) ||
                   (wkRank == 0 && ((on(bk, mask({C5, D5, E5})) && (wqRank == 3 || blackToMove)) ||
                                    (bk == C3 && wq != C5) || (bk == E3 && wq != E5)));
        break;
    case B4:
        fortress = on(bk, mask({A5, B5, C5, A6, B6, C6})) && (wkRank <= 2 || wkFile >= 4);
        break;
    case B5:
        fortress = on(bk, mask({A5, A6, B6, C6})) && wkRank <= 2;
        break;
    case A6:
        fortress = on(bk, mask({A7, B7, A8, B8})) && wkFile >= 2 && wkRank <= 3;
        break;
    case B6:
        if (br != C5) break;
        if (on(bk, mask({A7, B7}))) {
            fortress = true;
        } else if (on(bk, mask({A8, B8})) && !(wkFile <= 2 && wkRank >= 4)) {
            const uint64_t queenChecks =
                mask({A1, B1, F1, A2, B2, E2, A3, B3, D3, A4, B4, C4, A5, B5, A6});
            fortress =
                wqRank == 6 || !(whiteToMove || wq == A6) || (!blackToMove && !on(wq, queenChecks));
        }
        break;
    case B7:
        fortress = on(bk, mask({A7, C7, A8, B8, C8})) && wkRank <= 4;
        break;
    case C7:
        fortress = on(bk, mask({B7, D7, B8, C8, D8})) && wkRank <= 4;
        break;
    case D7:
        fortress = on(bk, mask({C7, E7, C8, D8, E8})) && wkRank <= 4;
        break;
    default:
        break;
    }
    return fortress ? s / 16 : s;
}

bool EndGameEval::fortressTest(bool minorIsBishop, int /*queenSq*/, int rookSq, int minorSq,
                               uint64_t whitePawns, uint64_t blackPawns) {
    const uint64_t pawns = whitePawns | blackPawns;
    const uint64_t rook = bit(rookSq), minor = bit(minorSq);
    const uint64_t pawnCover = BitBoard::bPawnAttacksMask(blackPawns);
    const uint64_t minorAtk = minorIsBishop ? BitBoard::bishopAttacks(minorSq, rook | pawns)
                                            : BitBoard::knightAttacks[minorSq];
    const uint64_t rookAtk = BitBoard::rookAttacks(rookSq, minor | pawns);

    // A piece that its partner does not defend needs a pawn.
    uint64_t needy = 0;
    if (!(minorAtk & rook)) needy |= rook;
    if (!(rookAtk & minor)) needy |= minor;
    if ((needy & pawnCover) != needy) return false;

    // The pawns that hold the chain together: defended by a pawn or a piece of the chain.
    uint64_t chain = blackPawns & (pawnCover | rookAtk | minorAtk);
    for (;;) {
        const uint64_t cover = BitBoard::bPawnAttacksMask(chain);
        if ((needy & cover) != needy) return false;
        const uint64_t next = chain & (cover | rookAtk | minorAtk);
        if (next == chain) break;
        chain = next;
    }

    // No white pawn may promote or reach a square from which it attacks the blockade.
    const uint64_t blockade = chain | rook | minor;
    uint64_t wp = whitePawns;
    while (wp) {
        for (int sq = BitBoard::extractSquare(wp) + 8; !(blockade & bit(sq)); sq += 8) {
            if (getY(sq) == 7 || (BitBoard::whitePawnAttacks[sq] & blockade)) return false;
        }
    }
    return true;
}

template <bool white> bool EndGameEval::bishopRookPawnDraw(const Position& pos) {
    return wrongBishopDraw(drawView<white>(pos));
}

bool EndGameEval::bishopRookPawnDrawWhite(const Position& pos) {
    return bishopRookPawnDraw<true>(pos);
}

bool EndGameEval::bishopRookPawnDrawBlack(const Position& pos) {
    return bishopRookPawnDraw<false>(pos);
}
