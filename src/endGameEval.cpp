/*
 * Corrects a score for endings in which material count misleads: known draws become 0 or shrink,
 * and known wins get a score that leads towards mate. endGameEval<true> first looks for a rule
 * keyed by the exact material, then tries the wider rules in a fixed order, and nearly every rule
 * that fires ends the search. Each rule is written once for White; eitherSide runs it on a Side
 * view for both colours and negates Black's result. endGameEval<false> answers from material alone
 * whether a rule may apply. Below the rules lie static helpers that read win tables or compare
 * squares with drawing patterns, and nothing here keeps state between calls.
 */
#include "endGameEval.hpp"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include "bitBoard.hpp"
#include "parameters.hpp"

using namespace Square;

namespace {

// The square must be 0 to 63, as a larger shift is undefined; the 64-bit constant is needed for
// squares above 30.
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

// Entry i is bit i % 8 of byte i / 8, lowest bit first. Index 19 reads bit 3 of byte 2.
bool tableBit(const uint8_t* table, int i) {
    return (table[i >> 3] >> (i & 7)) & 1;
}

/** The board seen with the files mirrored (a <-> h). */
uint64_t flipFiles(uint64_t b) {
    // A byte is one rank, so reversing the bits inside each byte swaps the files. The three steps
    // exchange neighbouring bits, pairs and nibbles: an a1 bit goes 0x01, 0x02, 0x08, 0x80, which
    // is h1. The masks keep bits from spilling into the next rank.
    b = ((b >> 1) & 0x5555555555555555ULL) | ((b & 0x5555555555555555ULL) << 1);
    b = ((b >> 2) & 0x3333333333333333ULL) | ((b & 0x3333333333333333ULL) << 2);
    return ((b >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((b & 0x0F0F0F0F0F0F0F0FULL) << 4);
}

/** The board seen from the other side (ranks mirrored). */
uint64_t flipRanks(uint64_t b) {
    // Swapping bytes swaps ranks, the bitboard match of sq ^ 56.
    return __builtin_bswap64(b);
}

/** What the wrong-bishop test reads, with the side that tries to win as white. */
struct DrawView {
    uint64_t pawns, bishops;
    uint64_t oppPawns, oppKnights, oppMen; // oppMen: every opponent man, king included
    int king, oppKing;
    bool toMove; // the side that tries to win is to move

    // Squares take ^ 7 where bitboards take flipFiles, so both stay in step. Mirroring the files
    // also swaps square colours: a light bishop here is a dark one in the result, so a test about
    // h8 on the mirrored view speaks of a8 on the real board.
    DrawView fileMirrored() const {
        return DrawView{
            flipFiles(pawns),  flipFiles(bishops), flipFiles(oppPawns), flipFiles(oppKnights),
            flipFiles(oppMen), king ^ 7,           oppKing ^ 7,         toMove};
    }
    // oppMen contains the king, so equality means that nothing else is left.
    bool oppBare() const { return oppMen == bit(oppKing); }
    bool lightBishop() const { return bishops & BitBoard::maskLightSquares; }
    bool darkBishop() const { return bishops & BitBoard::maskDarkSquares; }
};

// For Black the ranks alone are mirrored (^ 56), unlike Side below, which turns the board by 180
// degrees. Square colours swap too, but the promotion corner changes with them: a black bishop on
// a light square guards h1, and in the view it is a dark bishop guarding h8.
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
    // Without any bishop darkBishop() is false as well, so bare h pawns against a king in the
    // corner also pass. An empty pawn set would pass the first test; wrongBishopDraw has dealt
    // with that case before it calls this.
    return !(v.pawns & ~BitBoard::maskFileH) && !v.darkBishop() &&
           on(v.oppKing, mask({G7, H7, G8, H8}));
}

/** Bare king on h8 or next to it against a g pawn that cannot get past. */
bool bareKingCorner(const DrawView& v) {
    // Needs the defender to move, and no second pawn already on g7.
    if (v.oppKing == H8 && !v.darkBishop() && on(G6, v.pawns) && !on(G7, v.pawns) && !v.toMove)
        return true;
    // A lone g6 pawn with its bishop shut in on h7. With the stronger side to move it is a draw
    // unless its king already stands on f6, h6, f7 or f8.
    if (v.pawns == bit(G6) && v.bishops == bit(H7) && on(v.oppKing, mask({G7, H8})))
        return !v.toMove || !on(v.king, mask({F6, H6, F7, F8}));
    return false;
}

/** Blocked g pawns (white g6 against black g7) with a bishop that does not control h8. */
bool blockedKnightPawn(const DrawView& v) {
    // Expects a view without a dark bishop; wrongBishopDraw picks the view accordingly. The first
    // test drops positions where the blockade can be attacked: a knight on h8 hits g6, a king on
    // h7, g8 or h8 hits g7 from behind, and two or more black pawns on the f and h files could
    // exchange on g6.
    const uint64_t fileG = BitBoard::fileMask[6];
    if (!on(G7, v.oppPawns) || !on(G6, v.pawns) || on(H8, v.oppKnights) ||
        on(v.king, mask({H7, G8, H8})) ||
        BitBoard::bitCount(v.oppPawns & (BitBoard::fileMask[5] | BitBoard::fileMask[7])) > 1)
        return false;
    // With a pawn on f7 it must be the only one off the g file, and the king must stand on f8 or
    // e7 to hold it.
    if (on(F7, v.pawns))
        return BitBoard::bitCount(v.pawns & ~fileG) == 1 && on(v.oppKing, mask({F8, E7}));
    // With pawns on the g file alone no stalemate is needed; a king near the blockade is enough.
    if (!(v.pawns & ~fileG)) return on(v.oppKing, mask({H8, G8, F8, E8, E7}));
    const uint64_t longDiagonal = mask({A2, B3, C4, D5, E6, F7});
    const uint64_t shortDiagonal = mask({A2, B3, C4, D5, E6});
    int nOppPawns = BitBoard::bitCount(v.oppPawns);
    bool oppPawnsOnly = v.oppMen == (bit(v.oppKing) | v.oppPawns);
    // A black pawn is held when a white piece stands directly below it, hence the shift by 8 from
    // the piece to the pawn. The g7 pawn never counts, since g6 is taken by a pawn. If the king
    // does the blocking, no black pawn may stand on the bishop's diagonal, where it could cut the
    // bishop's line to g8.
    bool blocking = (v.oppPawns & (v.bishops << 8)) ||
                    ((v.oppPawns & (bit(v.king) << 8)) && !(v.oppPawns & shortDiagonal));
    // From here on White has further pawns, so the draw rests on stalemate: Black must be to move,
    // own nothing but pawns, and have no free pawn beside the blocked g7.
    if (v.toMove || !oppPawnsOnly || !(nOppPawns == 1 || (nOppPawns == 2 && blocking)))
        return false;
    // The g6 pawn covers h7, so the king on h8 has g8 left. A white king on f7 or f8 covers it,
    // and so does a bishop on the a2-f7 diagonal.
    if (v.oppKing == H8) return on(v.king, mask({F7, F8})) || (v.bishops & longDiagonal);
    // On f8 the king also needs e7 and e8 taken away. A bishop on f7, protected by g6, covers e8
    // and g8, leaving e7 to the white king; a bishop further down the diagonal covers g8, and the
    // king on d7 or d8 must cover both e7 and e8.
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
    // Here the bishop does control the promotion corner, so the draw rests on the h7 pawn staying
    // where it is and on White having no pawn that can open a second front.
    if (!v.darkBishop() || !on(H7, v.oppPawns) || !on(H6, v.pawns) ||
        !on(v.oppKing, mask({F7, F8, G8, H8})))
        return false;
    // Collects the squares where a white pawn spoils the draw. Ranks are numbered from 0, so the
    // loop covers ranks 2 to 6; on rank 7 the g file is left out.
    uint64_t breakers = 0;
    for (int r = 1; r <= 5; r++) breakers |= BitBoard::rankMask[r] & ~BitBoard::maskFileH; // a2-g6
    breakers |= BitBoard::rankMask[6] & ~(BitBoard::maskFileH | BitBoard::fileMask[6]);    // a7-f7
    uint64_t gPawns = v.oppPawns & BitBoard::fileMask[6];
    while (gPawns) {
        int sq = BitBoard::extractSquare(gPawns);
        // A white h pawn at or below this square can come to attack the black g pawn. A black pawn
        // on g5 (38) gives 31, so h4 and everything below it counts. A black pawn on g7 gives h6,
        // which is occupied, so that blockade never passes.
        int below = sq - 7; // diagonally down-right
        breakers |= BitBoard::southFill(bit(below));
    }
    return !(v.pawns & breakers);
}

// Reads bishops and pawns of the stronger side but not its knights, rooks or queens, so the caller
// must rule those out, as WrongBishop does. Bishops on both colours can mate or guard either
// corner and end the test at once; bishops of one colour without pawns cannot win.
bool wrongBishopDraw(const DrawView& v) {
    if (v.lightBishop() && v.darkBishop()) return false;
    if (!v.pawns) return true;
    DrawView m = v.fileMirrored();
    if (rookPawnCorner(v) || rookPawnCorner(m)) return true;
    if (v.oppBare() && (bareKingCorner(v) || bareKingCorner(m))) return true;
    // With a dark bishop the mirrored view is taken, in which the same bishop is light, so the
    // pattern gets the bishop colour it expects.
    if (blockedKnightPawn(v.darkBishop() ? m : v)) return true;
    if (!v.bishops) return pawnsOnlyKnightFile(v) || pawnsOnlyKnightFile(m);
    if (BitBoard::bitCount(v.bishops) == 1) return blockedRookPawn(v) || blockedRookPawn(m);
    return false;
}

} // namespace

// The table holds positions with the white king on files a to d; others are mirrored first, all
// three men together. The choice follows the king and not the pawn, so the pawn may end up on any
// file.
bool EndGameEval::kpkWon(int wKing, int wPawn, int bKing, bool whiteToMove) {
    if (getX(wKing) >= 4) {
        wKing ^= 7;
        wPawn ^= 7;
        bKing ^= 7;
    }
    int d = whiteToMove ? 0 : 1;
    // Index order: side to move, king rank, king file, black king, pawn. The pawn must be on ranks
    // 2 to 7, so that wPawn - 8 is 0 to 47; White to move with Ka1, Kh8 and a2 gives 63 * 48 =
    // 3024, which is byte 378, bit 0.
    int i = (((d * 8 + getY(wKing)) * 4 + getX(wKing)) * 64 + bKing) * 48 + (wPawn - 8);
    return tableBit(kpkBitBase, i);
}

// The same scheme with a different layout: here the black king decides the mirroring, and the
// white king's square comes last in the index.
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

// Returns the set of black king squares that win for White, so one lookup serves both the king's
// present square and its flight squares.
uint64_t EndGameEval::krpkrWonSquares(int wKing, int wPawn, bool whiteToMove) {
    bool mirror = getX(wPawn) >= 4;
    if (mirror) {
        wKing ^= 7;
        wPawn ^= 7;
    }
    int b = whiteToMove ? 0 : 1;
    // The pawn's rank, 1 to 6 from zero, gives six rows and its mirrored file four columns, each
    // with 64 white king squares.
    uint64_t m = krpkrTable[((b * 6 + getY(wPawn) - 1) * 4 + getX(wPawn)) * 64 + wKing];
    // The table answers for the mirrored board, so its mask has to be turned back before the
    // caller compares it with unmirrored squares.
    return mirror ? flipFiles(m) : m;
}

// Decides by the square of the pawn that defends the rook; after mirroring it is on files a to d.
// Most cases ask whether the black king is close to the pawn and the white king far off or cut
// off. That the pawn defends the rook is not checked here: LoneQueenVsRookPawn picks such pawns.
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
        // Three ways to hold. With the king next to the rook's rank on b4 to d4, the white king
        // must be on an edge rank. The others need it on the first rank: black king on b5 or c5
        // with the queen on the fourth rank or Black to move, or black king on b3 or d3 unless the
        // queen stands on b5 or d5 respectively. The d3 case has the same shape.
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
        // The one case that reads the rook: a b6 pawn also defends a5, but that rook square is not
        // a fortress.
        if (br != C5) break;
        if (on(bk, mask({A7, B7}))) {
            // The king beside or behind the pawn holds whatever the queen and the white king do.
            fortress = true;
        } else if (on(bk, mask({A8, B8})) && !(wkFile <= 2 && wkRank >= 4)) {
            const uint64_t queenChecks =
                mask({A1, B1, F1, A2, B2, E2, A3, B3, D3, A4, B4, C4, A5, B5, A6});
            // With the king on a8 or b8 the queen's square matters. On the seventh rank she spoils
            // nothing; with Black to move only a6 does; with White to move any of the listed
            // squares does.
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
    // A sixteenth keeps some difference between fortresses: 640 becomes 40.
    return fortress ? s / 16 : s;
}

// White has the queen, Black the fortress. It holds if rook and minor piece are defended, the
// defending pawns are themselves defended, and no white pawn can disturb them. Kings and the queen
// do not block lines here, and no king position is tested.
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
    // A quick exit: with all black pawns counted the piece is still undefended, so the narrower
    // chain below cannot help.
    if ((needy & pawnCover) != needy) return false;

    // The pawns that hold the chain together: defended by a pawn or a piece of the chain.
    uint64_t chain = blackPawns & (pawnCover | rookAtk | minorAtk);
    // Pawns without a defender are dropped until the set stays the same; it can only shrink, so
    // the loop ends. Dropping one may expose another: rook f5 held by g6, and g6 held only by h7.
    // The h7 pawn is not in the chain, so g6 falls out in the first pass and the second finds the
    // rook undefended.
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
        // Each white pawn walks up its file until it meets the blockade. Black pawns outside the
        // chain do not stop it, as they may be captured. The pawn's present square is not tested,
        // only those ahead of it, and the return on the last rank keeps sq on the board.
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

// ---------------------------------------------------------------------------------------------
// Endgame rules

// Rank 1 first, files a to h.
const int EndGameEval::kingCentreTable[64] = {
    0,  4,  10, 10, 10, 10, 4,  0,  //
    4,  15, 19, 20, 20, 19, 15, 4,  //
    10, 19, 25, 25, 25, 25, 19, 10, //
    10, 20, 25, 25, 25, 25, 20, 10, //
    10, 20, 25, 25, 25, 25, 20, 10, //
    10, 19, 25, 25, 25, 25, 19, 10, //
    4,  15, 19, 20, 20, 19, 15, 4,  //
    0,  4,  10, 10, 10, 10, 4,  0,  //
};

// Four points for each step away from the nearest side file plus each step from the nearest end
// rank: c2 gives 4 * (2 + 1) = 12.
const int EndGameEval::kingEdgeTable[64] = {
    0,  4,  8,  12, 12, 8,  4,  0,  //
    4,  8,  12, 16, 16, 12, 8,  4,  //
    8,  12, 16, 20, 20, 16, 12, 8,  //
    12, 16, 20, 24, 24, 20, 16, 12, //
    12, 16, 20, 24, 24, 20, 16, 12, //
    8,  12, 16, 20, 20, 16, 12, 8,  //
    4,  8,  12, 16, 16, 12, 8,  4,  //
    0,  4,  8,  12, 12, 8,  4,  0,  //
};

// Lowest at a8 and h1, the corners a light bishop controls, and highest in the middle. kbnkEval
// subtracts it, so the bare king's way into those corners raises the score.
const int EndGameEval::kbnkCornerTable[64] = {
    17, 15, 12, 9,  7,  4,  2,  0,  //
    15, 20, 17, 15, 12, 9,  4,  2,  //
    12, 17, 22, 20, 17, 15, 9,  4,  //
    9,  15, 20, 25, 22, 17, 12, 7,  //
    7,  12, 17, 22, 25, 20, 15, 9,  //
    4,  9,  15, 17, 20, 22, 17, 12, //
    2,  4,  9,  12, 15, 17, 20, 15, //
    0,  2,  4,  7,  9,  12, 15, 17, //
};

// Steps along files and ranks to the nearer of a1 and h8, so 7 on the whole diagonal from a8 to
// h1.
const int EndGameEval::cornerDistanceTable[64] = {
    0, 1, 2, 3, 4, 5, 6, 7, //
    1, 2, 3, 4, 5, 6, 7, 6, //
    2, 3, 4, 5, 6, 7, 6, 5, //
    3, 4, 5, 6, 7, 6, 5, 4, //
    4, 5, 6, 7, 6, 5, 4, 3, //
    5, 6, 7, 6, 5, 4, 3, 2, //
    6, 7, 6, 5, 4, 3, 2, 1, //
    7, 6, 5, 4, 3, 2, 1, 0, //
};

namespace {

// The rules are tuned to these piece values; material sums are compared with them exactly.
constexpr int qV = 1254, rV = 607, mV = 398, pV = 100;

// A signature is the sum of its pieces' weights, so the order of the list does not matter and
// MaterialId::mirror can give the same material with colours exchanged.
constexpr int materialOf(std::initializer_list<int> pieces) {
    int id = 0;
    for (int p : pieces) id += MaterialId::pieceWeight[p];
    return id;
}

// Materials with a rule of their own: white's pieces, v, black's pieces.
constexpr int KvK = 0;
constexpr int KNvK = materialOf({WHITE_KNIGHT});
constexpr int KBvK = materialOf({WHITE_BISHOP});
constexpr int KNNvK = materialOf({WHITE_KNIGHT, WHITE_KNIGHT});
constexpr int KvKN = MaterialId::mirror(KNvK);
constexpr int KvKB = MaterialId::mirror(KBvK);
constexpr int KvKNN = MaterialId::mirror(KNNvK);
constexpr int KNvKB = materialOf({WHITE_KNIGHT, BLACK_BISHOP});
constexpr int KBvKN = MaterialId::mirror(KNvKB);
constexpr int KNvKN = materialOf({WHITE_KNIGHT, BLACK_KNIGHT});
constexpr int KBvKB = materialOf({WHITE_BISHOP, BLACK_BISHOP});
constexpr int KPvK = materialOf({WHITE_PAWN});
constexpr int KRvKP = materialOf({WHITE_ROOK, BLACK_PAWN});
constexpr int KQvKP = materialOf({WHITE_QUEEN, BLACK_PAWN});
constexpr int KPvKP = materialOf({WHITE_PAWN, BLACK_PAWN});
constexpr int KBNvK = materialOf({WHITE_BISHOP, WHITE_KNIGHT});
constexpr int KNPvK = materialOf({WHITE_KNIGHT, WHITE_PAWN});
constexpr int KRvKB = materialOf({WHITE_ROOK, BLACK_BISHOP});
constexpr int KRPvKR = materialOf({WHITE_ROOK, WHITE_PAWN, BLACK_ROOK});
constexpr int KRPvKRP = materialOf({WHITE_ROOK, WHITE_PAWN, BLACK_ROOK, BLACK_PAWN});
constexpr int KBPvKB = materialOf({WHITE_BISHOP, WHITE_PAWN, BLACK_BISHOP});
constexpr int KBPvKN = materialOf({WHITE_BISHOP, WHITE_PAWN, BLACK_KNIGHT});
constexpr int KNPvKB = materialOf({WHITE_KNIGHT, WHITE_PAWN, BLACK_BISHOP});
constexpr int KQvK = materialOf({WHITE_QUEEN});
constexpr int KBBvKN = materialOf({WHITE_BISHOP, WHITE_BISHOP, BLACK_KNIGHT});
// Stops the build if the piece weights or the mirroring change, since the signatures must stay
// equal to those of the position.
static_assert(KQvK == 0x170F && KBBvKN == 0x5B05FE && KBvKN == 0x5B02FF, "material signatures");

/** The materials, seen from the side that owns the rule, whose rules are keyed by the exact
 *  material; the classifier asks with both colours. */
bool namedMaterial(int id) {
    switch (id) {
    case KvK:
    case KNvK:
    case KBvK:
    case KNNvK:
    case KNvKB:
    case KNvKN:
    case KBvKB:
    case KPvK:
    case KRvKP:
    case KQvKP:
    case KPvKP:
    case KBNvK:
    case KNPvK:
    case KRvKB:
    case KRPvKR:
    case KRPvKRP:
    case KBPvKB:
    case KBPvKN:
    case KNPvKB:
    case KQvK:
    case KBBvKN:
        return true;
    default:
        return false;
    }
}

// The number of king moves between two squares on an empty board.
int distance(int a, int b) {
    return std::max(std::abs(getX(a) - getX(b)), std::abs(getY(a) - getY(b)));
}

// File and rank steps added up; a knight's jump is 3, which the stalemate test for KQvK relies on.
int manhattan(int a, int b) {
    return std::abs(getX(a) - getX(b)) + std::abs(getY(a) - getY(b));
}

/** The squares of the colour of sq. */
uint64_t colourOf(int sq) {
    return on(sq, BitBoard::maskDarkSquares) ? BitBoard::maskDarkSquares
                                             : BitBoard::maskLightSquares;
}

/** The squares in front of a white pawn on its file. */
uint64_t pathOf(int wPawn) {
    return BitBoard::northFill(bit(wPawn)) & ~bit(wPawn);
}

/** The position as one side sees it when it plays white: for black every square is mirrored
 *  (63 - sq) and the colours exchanged. Rules take and return scores in this view. */
template <bool white> struct Side {
    // The position itself is not copied or turned; accessors translate on the way out. A Side must
    // therefore not outlive the position it refers to.
    const Position& pos;
    uint64_t passedPawns; // both colours

    // A turn by 180 degrees keeps square colours (a1 and h8 are both dark), so bishop colour tests
    // mean the same in both views and work even on raw bitboards.
    static int sq(int s) { return white ? s : 63 - s; }
    static uint64_t board(uint64_t b) { return white ? b : flipRanks(flipFiles(b)); }

    // Gives real board squares. Counting can use it directly; anything that compares squares must
    // go through own, opp, ownSq or oppSq.
    uint64_t raw(int whitePiece, bool own) const {
        return pos.pieceTypeBB(Piece::withColor(whitePiece, own == white));
    }
    uint64_t own(int whitePiece) const { return board(raw(whitePiece, true)); }
    uint64_t opp(int whitePiece) const { return board(raw(whitePiece, false)); }
    int nOwn(int whitePiece) const { return BitBoard::bitCount(raw(whitePiece, true)); }
    int nOpp(int whitePiece) const { return BitBoard::bitCount(raw(whitePiece, false)); }
    /** The square of a piece that the side (or its opponent) has. */
    int ownSq(int whitePiece) const { return sq(BitBoard::firstSquare(raw(whitePiece, true))); }
    int oppSq(int whitePiece) const { return sq(BitBoard::firstSquare(raw(whitePiece, false))); }
    int ownKing() const { return ownSq(WHITE_KING); }
    int oppKing() const { return oppSq(WHITE_KING); }
    bool ownToMove() const { return pos.whiteToMove == white; }

    int ownM() const { return white ? pos.whiteMaterial : pos.blackMaterial; }
    int oppM() const { return white ? pos.blackMaterial : pos.whiteMaterial; }
    int ownP() const { return white ? pos.whitePawnMaterial : pos.blackPawnMaterial; }
    int oppP() const { return white ? pos.blackPawnMaterial : pos.whitePawnMaterial; }
    int ownNP() const { return ownM() - ownP(); }
    int oppNP() const { return oppM() - oppP(); }
    int materialId() const { return white ? pos.materialId : MaterialId::mirror(pos.materialId); }

    int nOwnMinors() const { return nOwn(WHITE_BISHOP) + nOwn(WHITE_KNIGHT); }
    /** A queen and nothing else besides the king. */
    bool ownLoneQueen() const { return ownM() == qV && nOwn(WHITE_QUEEN) > 0; }
    // Asks for both square colours, so two bishops on the same colour are not a pair.
    bool oppBishopPair() const {
        uint64_t b = raw(WHITE_BISHOP, false);
        return (b & BitBoard::maskLightSquares) && (b & BitBoard::maskDarkSquares);
    }
    // Passes the real position, because DrawView does its own mirroring.
    bool wrongBishopDraw() const {
        return white ? EndGameEval::bishopRookPawnDrawWhite(pos)
                     : EndGameEval::bishopRookPawnDrawBlack(pos);
    }
    /** Rook-ending draw-factor row: passed pawns plus files where only one side has pawns. */
    int drawFactorIndex() const {
        // Filling pawns down to the first rank and keeping the low byte leaves one bit per file
        // that has a pawn; the exclusive or keeps files where one side alone has them. White a2
        // and f2 against black f7 gives one passed pawn and one such file, index 2.
        auto files = [](uint64_t b) { return uint8_t(BitBoard::southFill(b)); };
        int n = BitBoard::bitCount(passedPawns) +
                BitBoard::bitCount(files(pos.pieceTypeBB(WHITE_PAWN)) ^
                                   files(pos.pieceTypeBB(BLACK_PAWN)));
        // The factor tables are read with 0 to 6. The index is the same from either side.
        return std::min(n, 6);
    }
};

/** Runs a rule for white and then, on the mirrored position, for black. */
template <template <bool> class Rule>
bool eitherSide(const Side<true>& w, const Side<false>& b, int s, int& out) {
    // White's rule is asked first, so it wins if both would fire. Black gets the negated score:
    // with -800 it sees 800, a rule of s / 8 answers 100, and -100 is returned. out counts only
    // when the result is true, because some rules write it before they decline.
    if (Rule<true>::apply(w, s, out)) return true;
    if (Rule<false>::apply(b, -s, out)) {
        out = -out;
        return true;
    }
    return false;
}

/** Rules keyed by the exact material; false where the rule leaves the position to the general
 *  rules. */
template <bool white> struct ExactMaterial {
    static bool apply(const Side<white>& v, int s, int& out) {
        const int wk = v.ownKing(), bk = v.oppKing();
        const bool wtm = v.ownToMove();
        switch (v.materialId()) {
        case KvK:
        case KNvK:
        case KBvK:
        case KNNvK:
        case KNvKB:
        case KNvKN:
        case KBvKB:
        // These mirrored draws are listed so that White's view already settles them; 0 needs no
        // change of sign.
        case KvKN:
        case KvKB:
        case KvKNN:
        case KBvKN:
            out = 0;
            return true;
        case KPvK:
            out = EndGameEval::kpkEval(wk, v.ownSq(WHITE_PAWN), bk, wtm);
            return true;
        case KRvKP:
            out = EndGameEval::krkpEval(wk, bk, v.oppSq(WHITE_PAWN), wtm, s);
            return true;
        case KQvKP:
            out = EndGameEval::kqkpEval(wk, v.ownSq(WHITE_QUEEN), bk, v.oppSq(WHITE_PAWN), wtm, s);
            return true;
        case KPvKP:
            // A draw or nothing: when the pawns are not blocked the position goes on to the
            // general rules, and this 0 is ignored.
            out = 0;
            return EndGameEval::kpkpEval(wk, bk, v.ownSq(WHITE_PAWN), v.oppSq(WHITE_PAWN));
        case KBNvK:
            out = EndGameEval::kbnkEval(wk, v.ownSq(WHITE_BISHOP), bk);
            return true;
        case KNPvK:
            out = EndGameEval::knpkEval(v.ownSq(WHITE_PAWN), v.ownSq(WHITE_KNIGHT), wk, bk, wtm, s);
            return true;
        case KRvKB: {
            // The defending king is safe in the corners its bishop does not control.
            int f = (v.opp(WHITE_BISHOP) & BitBoard::maskDarkSquares) ? 7 - getX(bk) : getX(bk);
            // The table is zero at two opposite corners, and f turns it so that these are the ones
            // the bishop controls. With a dark bishop the king on a1 reads entry 63, 0, and adds
            // 49; on a8 it reads entry 7, 7, and adds nothing.
            out = s / 8 + 7 * (7 - EndGameEval::cornerDistanceTable[8 * (7 - getY(bk)) + f]);
            return true;
        }
        case KRPvKR:
            out = EndGameEval::krpkrEval(wk, bk, v.ownSq(WHITE_PAWN), v.ownSq(WHITE_ROOK),
                                         v.oppSq(WHITE_ROOK), wtm);
            return true;
        case KRPvKRP:
            out = EndGameEval::krpkrpEval(wk, bk, v.ownSq(WHITE_PAWN), v.oppSq(WHITE_PAWN),
                                          v.ownSq(WHITE_ROOK), v.oppSq(WHITE_ROOK), wtm, s);
            return true;
        case KBPvKB:
            out = EndGameEval::kbpkbEval(wk, v.ownSq(WHITE_BISHOP), v.ownSq(WHITE_PAWN), bk,
                                         v.oppSq(WHITE_BISHOP), s);
            return true;
        case KBPvKN:
            out = EndGameEval::kbpknEval(v.ownSq(WHITE_BISHOP), v.oppSq(WHITE_KNIGHT),
                                         v.ownSq(WHITE_PAWN), bk, s);
            return true;
        case KNPvKB:
            out = EndGameEval::knpkbEval(v.ownSq(WHITE_KNIGHT), v.ownSq(WHITE_PAWN),
                                         v.oppSq(WHITE_BISHOP), bk, wtm, s);
            return true;
        case KQvK: {
            // Black to move, king in the corner, queen a knight's jump away: stalemate.
            const uint64_t queenSquares = mask({B3, C2, F2, G3, B6, C7, F7, G6});
            // The distance of 3 ties the queen to the king's own corner, so b3 counts against a1
            // but not against a8. Any other queen ending returns false and reaches QueenVsMinor.
            int q = v.ownSq(WHITE_QUEEN);
            out = 0;
            return !wtm && on(bk, BitBoard::maskCorners) && on(q, queenSquares) &&
                   manhattan(q, bk) == 3;
        }
        default:
            return false;
        }
    }
};

/** A queen against rook, minor piece and pawns that hold each other. */
template <bool white> struct QueenVsFortress {
    static bool apply(const Side<white>& v, int s, int& out) {
        // Exact sums together with the piece tests leave one queen on one side and one rook with
        // one minor piece on the other; pawns are free on the queen's side and required on the
        // other.
        if (v.ownNP() != qV || !v.nOwn(WHITE_QUEEN) || v.oppNP() != rV + mV ||
            !v.nOpp(WHITE_ROOK) || !v.nOpp(WHITE_PAWN) || s <= 0)
            return false;
        const bool bishop = v.nOpp(WHITE_BISHOP) > 0;
        if (!bishop && !v.nOpp(WHITE_KNIGHT)) return false;
        if (!EndGameEval::fortressTest(bishop, v.ownSq(WHITE_QUEEN), v.oppSq(WHITE_ROOK),
                                       v.oppSq(bishop ? WHITE_BISHOP : WHITE_KNIGHT),
                                       v.own(WHITE_PAWN), v.opp(WHITE_PAWN)))
            return false;
        out = s / 8;
        return true;
    }
};

/** A lone queen against a rook defended by a pawn. */
template <bool white> struct LoneQueenVsRookPawn {
    static bool apply(const Side<white>& v, int s, int& out) {
        if (!v.ownLoneQueen() || !v.nOpp(WHITE_ROOK) || !v.nOpp(WHITE_PAWN) ||
            v.oppNP() >= 2 * rV || s <= 0)
            return false;
        const int wk = v.ownKing(), wq = v.ownSq(WHITE_QUEEN), bk = v.oppKing();
        const int br = v.oppSq(WHITE_ROOK);
        // The squares a white pawn on the rook's square would attack are those from which a black
        // pawn defends it. There can be two, and the better fortress counts.
        uint64_t defenders = v.opp(WHITE_PAWN) & BitBoard::whitePawnAttacks[br];
        int best = s;
        while (defenders) {
            int p = BitBoard::extractSquare(defenders);
            best = std::min(best, EndGameEval::kqkrpDraw(wk, wq, bk, br, p, v.ownToMove(), s));
        }
        // No defender formed a fortress, so the score is left to the later rules.
        if (best >= s) return false;
        out = best;
        return true;
    }
};

/** Two bishops of both colours against a knight. */
template <bool white> struct BishopPairVsKnight {
    static bool apply(const Side<white>& v, int, int& out) {
        uint64_t b = v.own(WHITE_BISHOP);
        if (v.materialId() != KBBvKN || !(b & BitBoard::maskLightSquares) ||
            !(b & BitBoard::maskDarkSquares))
            return false;
        // Ignores the incoming score; king placement alone guides the attack.
        out = EndGameEval::mopUpScore(v.ownKing(), v.oppKing()) + 100;
        return true;
    }
};

/** A lone queen against two knights or a bishop pair. */
template <bool white> struct LoneQueenVsMinors {
    static bool apply(const Side<white>& v, int s, int& out) {
        if (!v.ownLoneQueen() || s <= 0 || (v.nOpp(WHITE_KNIGHT) < 2 && !v.oppBishopPair()))
            return false;
        // Whatever the opponent still has lowers the score: two bare knights give (1254 - 796) / 8
        // = 57 on top of the king term.
        out = EndGameEval::mopUpScore(v.ownKing(), v.oppKing()) + (qV - v.oppM()) / 8;
        return true;
    }
};

/** A lone queen against knight and bishop. */
template <bool white> struct LoneQueenVsKnightBishop {
    static bool apply(const Side<white>& v, int s, int& out) {
        if (!v.ownLoneQueen() || s <= 0 || !v.nOpp(WHITE_KNIGHT) || !v.nOpp(WHITE_BISHOP))
            return false;
        // Divides by 2 and not by 8, so knight and bishop count as far easier to beat: 229 for the
        // bare pieces.
        out = EndGameEval::mopUpScore(v.ownKing(), v.oppKing()) + (v.ownM() - v.oppM()) / 2;
        return true;
    }
};

/** A rook or more against the bare king: mate it. */
template <bool white> struct RookVsBareKing {
    static bool apply(const Side<white>& v, int, int& out) {
        if (v.oppM() != 0 || !v.nOwn(WHITE_ROOK)) return false;
        // A large fixed gain over plain material, 607 + 450 = 1057 for a lone rook, with the king
        // term choosing between otherwise equal positions.
        out = v.ownM() + 450 + EndGameEval::mopUpScore(v.ownKing(), v.oppKing());
        return true;
    }
};

/** A queen against at most a minor piece. */
template <bool white> struct QueenVsMinor {
    static bool apply(const Side<white>& v, int, int& out) {
        if (v.oppP() != 0 || v.oppM() > mV || !v.nOwn(WHITE_QUEEN)) return false;
        // Against a bare king a lone queen gets 1254 + 235 = 1489, against a minor piece 1091,
        // before the king term. Extra white material raises it.
        out = v.ownM() - v.oppM() + 235 + EndGameEval::mopUpScore(v.ownKing(), v.oppKing());
        return true;
    }
};

/** Bishops of one colour and pawns that cannot win. */
template <bool white> struct WrongBishop {
    static bool apply(const Side<white>& v, int s, int& out) {
        // The pattern test cannot see knights, rooks or queens, so they are excluded first. A side
        // that is not ahead is left alone, since the rule takes away an advantage and must not
        // lift a bad score to 0.
        if (v.nOwn(WHITE_KNIGHT) || v.nOwn(WHITE_ROOK) || v.nOwn(WHITE_QUEEN) || s <= 0 ||
            !v.wrongBishopDraw())
            return false;
        out = 0;
        return true;
    }
};

/** A lone queen against a crowd of knights. */
template <bool white> struct LoneQueenVsKnights {
    static bool apply(const Side<white>& v, int s, int& out) {
        if (!v.ownLoneQueen() || v.nOpp(WHITE_KNIGHT) <= 3) return false;
        // The kings are swapped in the call because here the knights' side is the one that hunts.
        out = s - 125 - EndGameEval::mopUpScore(v.oppKing(), v.ownKing());
        return true;
    }
};

/** No pawns and no more than a minor piece ahead: hard to win. */
template <bool white> struct NoWinningMargin {
    static bool apply(const Side<white>& v, int s, int& out) {
        if (v.ownP() != 0 || v.ownNP() > v.oppNP() + mV || s <= 0) return false;
        const int minors = v.nOwnMinors(), rooks = v.nOwn(WHITE_ROOK);
        // With less than a rook and no pawns the side cannot hope to win, so its plus turns into a
        // small minus: an opponent with 498 gives -9. Two minor pieces beside a rook or queen, or
        // a minor and two rooks against two rooks, keep their score; the rest is cut to an eighth.
        if (v.ownNP() < rV)
            out = -(v.oppM() / 50);
        else if ((minors == 1 && rooks == 2 && v.nOpp(WHITE_ROOK) >= 2) ||
                 (minors >= 2 && (rooks > 0 || v.nOwn(WHITE_QUEEN) > 0)))
            out = s;
        else
            out = s / 8;
        return true;
    }
};

/** Minor pieces alone against a rook. */
template <bool white> struct MinorsVsRook {
    // Catches what NoWinningMargin lets through: two knights and a bishop are 1194, more than 607
    // + 398, but still score an eighth against a rook. It must come before PieceAhead, which would
    // add 300 instead.
    static bool apply(const Side<white>& v, int s, int& out) {
        if (v.nOwn(WHITE_PAWN) || v.nOwn(WHITE_ROOK) || v.nOwn(WHITE_QUEEN) ||
            v.nOwn(WHITE_KNIGHT) > 2 || v.nOwn(WHITE_BISHOP) > 1 || !v.nOpp(WHITE_ROOK) || s <= 0)
            return false;
        out = s / 8;
        return true;
    }
};

/** More than a minor piece ahead against no pawns. */
template <bool white> struct PieceAhead {
    static bool apply(const Side<white>& v, int s, int& out) {
        // Compares pieces without pawns, so pawns alone do not make a side a piece ahead. Two
        // rooks against one differ by 607 and qualify.
        if (v.oppP() != 0 || v.ownNP() - v.oppNP() <= mV) return false;
        out = s + 300;
        return true;
    }
};

/** A rook or more against a single pawn. */
template <bool white> struct RookVsPawn {
    static bool apply(const Side<white>& v, int s, int& out) {
        // A rook with nothing else is excluded; that ending has its own table in ExactMaterial.
        if (v.ownM() <= rV || v.oppM() != pV || !v.nOwn(WHITE_ROOK)) return false;
        out = s + 107;
        return true;
    }
};

/** Rook and pawns against a single knight. */
template <bool white> struct RookPawnsVsKnight {
    static bool apply(const Side<white>& v, int s, int& out) {
        // Larger piece leads have gone to PieceAhead already, so in endGameEval this meets rook
        // and pawns without much else.
        if (v.oppM() != mV || v.nOpp(WHITE_BISHOP) || v.nOpp(WHITE_PAWN) || !v.nOwn(WHITE_ROOK) ||
            !v.nOwn(WHITE_PAWN))
            return false;
        out = s + 149;
        return true;
    }
};

/** Rook and pawns against a single bishop: a bonus, and the rules go on. */
template <bool white> struct RookPawnsVsBishop {
    static bool apply(const Side<white>& v, int s, int& out) {
        if (v.oppM() != mV || v.nOpp(WHITE_KNIGHT) || v.nOpp(WHITE_PAWN) || !v.nOwn(WHITE_ROOK) ||
            !v.nOwn(WHITE_PAWN))
            return false;
        out = s + 131;
        return true;
    }
};

/** Rook and rook pawn against the bishop of the other colour than the promotion square: the
 *  bishop guards the square in front of it while the king holds the corner. */
template <bool white> struct RookAndRookPawnVsBishop {
    static bool apply(const Side<white>& v, int s, int& out) {
        // At most one pawn and exactly a rook on this side; the opponent may have more than the
        // bishop.
        if (!v.nOpp(WHITE_BISHOP) || v.ownP() > pV || v.ownNP() != rV || s <= 0) return false;
        const uint64_t pawns = v.own(WHITE_PAWN), bishops = v.opp(WHITE_BISHOP);
        if (!((pawns & BitBoard::maskFileA) && (bishops & BitBoard::maskDarkSquares)) &&
            !((pawns & BitBoard::maskFileH) && (bishops & BitBoard::maskLightSquares)))
            return false;
        // A little over half remains: 300 becomes 161.
        out = s * 69 / 128;
        return true;
    }
};

/** A rook against a bishop and one pawn more. */
template <bool white> struct RookVsBishopPawns {
    static bool apply(const Side<white>& v, int s, int& out) {
        if (v.nOwn(WHITE_ROOK) != 1 || v.nOwn(WHITE_QUEEN) || v.nOwnMinors() ||
            v.nOpp(WHITE_BISHOP) != 1 || v.nOpp(WHITE_QUEEN) || v.nOpp(WHITE_ROOK) ||
            v.nOpp(WHITE_KNIGHT) || v.ownP() - v.oppP() != -pV)
            return false;
        // Applies to a plus or a minus alike, because the pawn may outweigh the exchange in either
        // direction.
        out = s * RookVsBishopPawnDrawFactor[v.drawFactorIndex()] / 128;
        return true;
    }
};

/** The classifying form for the rules that the side owns (white in the view). */
template <bool white> bool mayOwnRule(const Side<white>& v) {
    // Reads counts and material sums but no squares, so positions with equal material get equal
    // answers. It may say yes where no rule fires in the end, but each rule's material must pass
    // here, or endGameEval<false> would deny a rule that endGameEval<true> applies. A new rule
    // therefore needs its condition here too.
    const int nQ = v.nOwn(WHITE_QUEEN), nR = v.nOwn(WHITE_ROOK), nB = v.nOwn(WHITE_BISHOP);
    const int nN = v.nOwn(WHITE_KNIGHT), nP = v.nOwn(WHITE_PAWN);
    const int oQ = v.nOpp(WHITE_QUEEN), oR = v.nOpp(WHITE_ROOK), oB = v.nOpp(WHITE_BISHOP);
    const int oN = v.nOpp(WHITE_KNIGHT), oP = v.nOpp(WHITE_PAWN);
    const int ownM = v.ownM(), oppM = v.oppM(), ownNP = v.ownNP(), oppNP = v.oppNP();
    if (namedMaterial(v.materialId())) return true;
    if (ownNP == qV && nQ && oR && oP && (oB || oN) && oppNP == rV + mV) return true;
    if (ownM == qV && nQ && oR && oP && oppNP < 2 * rV) return true;
    if (v.ownLoneQueen() && (oN >= 2 || oB >= 2 || (oN && oB))) return true;
    if (oppM == 0 && (nR || nQ)) return true;
    if (oppM < mV + 1 && !oP && nQ) return true;
    // Wider than WrongBishop: bishops and pawns of any kind, a bare king included, since the
    // drawing patterns depend on squares.
    if (!nN && !nQ && !nR) return true;
    if (v.ownLoneQueen() && oN > 3) return true;
    if (!nP && ownNP <= oppNP + mV) return true;
    if (!nQ && !nR && !nP && nN < 3 && nB < 2 && oR) return true;
    if (!oP && ownNP - oppNP > mV) return true;
    if (ownM > rV && oppM == pV && nR) return true;
    if (oppM == mV && !oP && (!oB || !oN) && nR && nP) return true;
    if (oB && v.ownP() <= pV && ownNP == rV) return true;
    const bool onlyRooks = nR == 1 && !nQ && !nB && !nN;
    // Covers the rook ending scaled at the end of endGameEval, which is not a rule struct.
    if (onlyRooks && oR == 1 && !oQ && !oB && !oN && nP + oP > 1) return true;
    if (onlyRooks && oB == 1 && !oQ && !oR && !oN && v.ownP() - v.oppP() == -pV) return true;
    return false;
}

} // namespace

int EndGameEval::kpkEval(int wKing, int wPawn, int bKing, bool whiteToMove) {
    if (!kpkWon(wKing, wPawn, bKing, whiteToMove)) return 0;
    // Close to a queen's value and 25 less for each rank still to go: 1229 for a pawn on the
    // seventh rank, 1104 on the second.
    return qV - 25 * (7 - getY(wPawn));
}

int EndGameEval::krkpEval(int wKing, int bKing, int bPawn, bool whiteToMove, int score) {
    // Black's pawn runs down the board, so a higher rank means it has further to go and White
    // gains. With score 500 and a pawn on the fifth rank, t is 600: 707 if won, 12 if not.
    int t = score + 25 * getY(bPawn);
    return krkpWon(wKing, bKing, bPawn, whiteToMove) ? t + 107 : t / 50;
}

int EndGameEval::kqkpEval(int wKing, int wQueen, int bKing, int bPawn, bool whiteToMove,
                          int score) {
    // Zero at a king distance of 4, 60 less at 7 and 60 more at 1, so the king is drawn towards
    // the pawn.
    const int t = score - 4 * (5 * distance(wKing, bPawn) - 20); // the king should come closer
    // The drawing chances need the black king on its first two ranks within two files of the pawn.
    if (getY(bKing) > 1 || std::abs(getX(bKing) - getX(bPawn)) > 2) return t;
    if (getX(bPawn) >= 4) {
        wKing ^= 7;
        wQueen ^= 7;
        bKing ^= 7;
        bPawn ^= 7;
    }
    const uint64_t lowRanks = BitBoard::rankMask[0] | BitBoard::rankMask[1] | BitBoard::rankMask[2];
    const uint64_t filesAE = 0x1F1F1F1F1F1F1F1FULL;
    switch (bPawn) {
    case C2: // the king must come within reach before the pawn promotes with check or stalemate
        // With the pawn on c2, White keeps the win if the king is on a1 to e3 or on a4 to c4;
        // further away only a fiftieth remains.
        return on(wKing, (lowRanks & filesAE) | mask({A4, B4, C4})) ? t : t / 50;
    case A2:
        if (!on(wKing, ((lowRanks | BitBoard::rankMask[3]) & filesAE) | mask({A5, B5, C5, D5})))
            return t / 50;
        // The queen on the b file takes b1 and b2 from a king on a1 whose own pawn stands on a2.
        // With Black to move that is stalemate, for example with the queen on b3.
        if (bKing == A1 && getX(wQueen) == 1 && !whiteToMove) return t / 50;
        return t;
    default:
        return t;
    }
}

bool EndGameEval::kpkpEval(int wKing, int bKing, int wPawn, int bPawn) {
    // b6 blocked by b7 with the black king in the corner; the other three are its mirrors.
    auto blocked = [](int wk, int bk, int wp, int bp) {
        return wp == B6 && bp == B7 && on(bk, mask({A8, B8, C8, D8, D7})) &&
               !on(wk, mask({A7, A8, B8}));
    };
    // Turning the ranks exchanges the roles of the colours, so the last two calls pass Black's men
    // in White's place; the first two only exchange files.
    return blocked(wKing, bKing, wPawn, bPawn) ||
           blocked(wKing ^ 7, bKing ^ 7, wPawn ^ 7, bPawn ^ 7) ||
           blocked(bKing ^ 56, wKing ^ 56, bPawn ^ 56, wPawn ^ 56) ||
           blocked(bKing ^ 63, wKing ^ 63, bPawn ^ 63, wPawn ^ 63);
}

int EndGameEval::kbnkEval(int wKing, int wBishop, int bKing) {
    // The corner table is drawn for a light bishop. For a dark one mirroring both kings makes a1
    // and h8 look like h1 and a8; the bishop's square is not needed after this.
    if (on(wBishop, BitBoard::maskDarkSquares)) {
        wKing ^= 7;
        bKing ^= 7;
    }
    // Light bishop, white king b6, black king a8: 640 + 19 - 0 + 0 = 659. The last term gives at
    // most 1, because kings never stand closer than two steps.
    return 640 + kingCentreTable[wKing] - kbnkCornerTable[bKing] +
           std::max(0, 3 - manhattan(wKing, bKing));
}

int EndGameEval::krpkrEval(int wKing, int bKing, int wPawn, int wRook, int bRook,
                           bool whiteToMove) {
    // The won-squares mask is in the frame of its arguments, and attacks look the same from
    // both sides, so no file mirroring is needed here.
    const uint64_t won = krpkrWonSquares(wKing, wPawn, whiteToMove);
    const uint64_t occupied = bit(wKing) | bit(bKing) | bit(wPawn) | bit(bRook);
    // The black king and rook block the white rook's lines, as does White's own pawn and king.
    const uint64_t attacked = BitBoard::kingAttacks[wKing] | BitBoard::whitePawnAttacks[wPawn] |
                              BitBoard::rookAttacks(wRook, occupied);
    const uint64_t flight = BitBoard::kingAttacks[bKing] & ~attacked;
    const int r = getY(wPawn);
    // Four grades, by whether the king stands on a won square and whether an unattacked step
    // changes that. For a pawn on the sixth rank (r = 5): 325 if it cannot escape, 225 if it can;
    // otherwise 112 if it might step into a loss and 56 if not.
    if (on(bKing, won)) return (flight & ~won) ? r * 25 + 100 : r * 25 + 200;
    return (flight & won) ? (r * 25 + 100) / 2 : (r * 25 + 100) / 4;
}

int EndGameEval::krpkrpEval(int wKing, int bKing, int wPawn, int bPawn, int wRook, int bRook,
                            bool whiteToMove, int score) {
    // Without the enemy pawn each side's ending is at its best, so fourteen sixteenths of it bound
    // the score: v1 from above and v2, the same question from Black's side with the board turned,
    // from below. A score of 400 with v1 = 49 returns 49. v1 is positive and v2 negative, so the
    // bounds cannot cross.
    const int v1 = 14 * krpkrEval(wKing, bKing, wPawn, wRook, bRook, whiteToMove) / 16;
    if (score > v1) return v1;
    const int v2 =
        -14 * krpkrEval(63 - bKing, 63 - wKing, 63 - bPawn, 63 - bRook, 63 - wRook, !whiteToMove) /
        16;
    return score <= v2 ? v2 : score;
}

int EndGameEval::kbpkbEval(int /*wKing*/, int wBishop, int wPawn, int bKing, int bBishop,
                           int score) {
    const uint64_t bishopColour = colourOf(wBishop);
    // A king in front of the pawn on the colour the bishop does not control can never be driven
    // off.
    if (on(bKing, BitBoard::northFill(bit(wPawn))) && !on(bKing, bishopColour)) return 0;
    // With bishops of opposite colours it is enough that the black one stands on or attacks a
    // square of the pawn's path, except on b8 against a6 and g8 against h6. The black king may
    // block its line; the white men are not counted.
    if (!on(bBishop, bishopColour)) {
        uint64_t control = bit(bBishop) | BitBoard::bishopAttacks(bBishop, bit(bKing));
        if ((control & pathOf(wPawn)) && !(wPawn == A6 && bBishop == B8) &&
            !(wPawn == H6 && bBishop == G8))
            return 0;
    }
    return on(bKing, BitBoard::whitePassedPawnMask[wPawn]) ? score / 4 : score;
}

int EndGameEval::kbpknEval(int wBishop, int bKnight, int wPawn, int bKing, int score) {
    const uint64_t bishopColour = colourOf(wBishop);
    const uint64_t edge = BitBoard::maskFileA | BitBoard::maskFileH | BitBoard::maskRanks1And8;
    // A knight's jump changes square colour, so from such an edge square all its exits are on the
    // bishop's colour. This comes before the king tests, so even a blockading king does not reduce
    // the score.
    if (on(bKnight, edge & ~bishopColour)) return score;
    if (on(bKing, pathOf(wPawn)) && !on(bKing, bishopColour)) return 0;
    return on(bKing, BitBoard::whitePassedPawnMask[wPawn]) ? score / 4 : score;
}

int EndGameEval::knpkbEval(int wKnight, int wPawn, int bBishop, int bKing, bool whiteToMove,
                           int score) {
    int x = wPawn;
    if (on(wPawn, colourOf(bBishop))) {
        // Black to move simply takes the pawn, and a lone knight cannot win.
        if (!whiteToMove && on(wPawn, BitBoard::bishopAttacks(bBishop, bit(bKing) | bit(wKnight))))
            return 0;
        x = wPawn + 8; // the bishop can stop the pawn on the next square
    }
    // x is the first square, from the pawn's own onwards, that the bishop cannot attack; the one
    // after it is where the bishop can stop the pawn. The mask is files b to g on ranks 1 to 4
    // with a wedge up to d6 and e6. A pawn on e6 with a dark bishop gives x = e6 and a
    // thirty-second; with a light bishop x is e7 and the score stays.
    const uint64_t drawish = (0x7EULL * 0x01010101ULL) | mask({C5, D5, E5, F5, D6, E6});
    return on(x, drawish) ? score / 32 : score;
}

int EndGameEval::knpkEval(int wPawn, int wKnight, int wKing, int bKing, bool whiteToMove,
                          int score) {
    if (getX(wPawn) >= 4) {
        wPawn ^= 7;
        wKnight ^= 7;
        wKing ^= 7;
        bKing ^= 7;
    }
    // After mirroring, a pawn on the seventh rank of a rook file is the one case with a draw to
    // find.
    if (wPawn != A7) return score;
    if (bKing == A8 || bKing == B7) return 0;
    // The white king is shut in before its pawn. A knight changes square colour with each move and
    // so cannot lose a move: it is a draw when the knight is on the colour of the black king with
    // White to move, or on the other colour with Black to move.
    if (wKing == A8 && (bKing == C7 || bKing == C8)) {
        bool sameColour = on(bKing, colourOf(wKnight));
        return whiteToMove == sameColour ? 0 : score;
    }
    return score;
}

template <bool doEval>
int EndGameEval::endGameEval(const Position& pos, uint64_t passedPawns, int score) {
    const Side<true> w{pos, passedPawns};
    const Side<false> b{pos, passedPawns};
    // The classifying form ignores passedPawns and score, and its 1 means only that a rule may
    // apply.
    if (!doEval) return mayOwnRule(w) || mayOwnRule(b) ? 1 : 0;

    int s = score, out = 0;
    // Exact material comes first and normally settles the position.
    if (eitherSide<ExactMaterial>(w, b, s, out)) return out;

    // Order matters, because conditions overlap and the first match wins. Two bishops against a
    // knight also meet NoWinningMargin (796 <= 398 + 398), which would cut the score to an eighth,
    // so BishopPairVsKnight has to stand above it. Place a narrow rule before the wider one it is
    // an exception to.
    if (eitherSide<QueenVsFortress>(w, b, s, out)) return out;
    if (eitherSide<LoneQueenVsRookPawn>(w, b, s, out)) return out;
    if (eitherSide<BishopPairVsKnight>(w, b, s, out)) return out;
    if (eitherSide<LoneQueenVsMinors>(w, b, s, out)) return out;
    if (eitherSide<LoneQueenVsKnightBishop>(w, b, s, out)) return out;
    if (eitherSide<RookVsBareKing>(w, b, s, out)) return out;
    if (eitherSide<QueenVsMinor>(w, b, s, out)) return out;
    if (eitherSide<WrongBishop>(w, b, s, out)) return out;
    if (eitherSide<LoneQueenVsKnights>(w, b, s, out)) return out;
    if (eitherSide<NoWinningMargin>(w, b, s, out)) return out;
    if (eitherSide<MinorsVsRook>(w, b, s, out)) return out;
    if (eitherSide<PieceAhead>(w, b, s, out)) return out;
    if (eitherSide<RookVsPawn>(w, b, s, out)) return out;
    if (eitherSide<RookPawnsVsKnight>(w, b, s, out)) return out;
    // The score before the bishop bonus is kept so that the rook pawn rule scales it without the
    // bonus: 300 gives 161, while a position that gets the bonus alone ends at 431.
    const int s0 = s;
    if (eitherSide<RookPawnsVsBishop>(w, b, s, out)) s = out;
    if (eitherSide<RookAndRookPawnVsBishop>(w, b, s0, out)) return out;

    const int nWR = BitBoard::bitCount(pos.pieceTypeBB(WHITE_ROOK));
    const int nBR = BitBoard::bitCount(pos.pieceTypeBB(BLACK_ROOK));
    const uint64_t minorsAndQueens = pos.pieceTypeBB(WHITE_QUEEN) | pos.pieceTypeBB(WHITE_BISHOP) |
                                     pos.pieceTypeBB(WHITE_KNIGHT) | pos.pieceTypeBB(BLACK_QUEEN) |
                                     pos.pieceTypeBB(BLACK_BISHOP) | pos.pieceTypeBB(BLACK_KNIGHT);
    const uint64_t pawns = pos.pieceTypeBB(WHITE_PAWN) | pos.pieceTypeBB(BLACK_PAWN);
    // Rook and pawn against rook has its own rule, hence more than one pawn. The factor and index
    // treat both colours alike, so White's view serves for both.
    if (nWR == 1 && nBR == 1 && !minorsAndQueens && BitBoard::bitCount(pawns) > 1)
        return s * RookEndGameDrawFactor[w.drawFactorIndex()] / 128;
    if (eitherSide<RookVsBishopPawns>(w, b, s, out)) return out;
    // No rule ended the search: the score comes back as given, or with the rook against bishop
    // bonus.
    return s;
}

// The template's body is in this source file, so both forms are instantiated here for callers
// elsewhere to link with.
template int EndGameEval::endGameEval<false>(const Position&, uint64_t, int);
template int EndGameEval::endGameEval<true>(const Position&, uint64_t, int);
