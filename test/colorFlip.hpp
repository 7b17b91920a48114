// Colour-flip oracle shared by the evaluation tests: the same position seen from the other
// side, which must score exactly the opposite.
#pragma once

#include "position.hpp"

/** Ranks mirrored, colours swapped, side to move, castle rights and en passant to match. */
inline Position colorFlipped(const Position& pos) {
    Position f;
    for (int sq = 0; sq < 64; sq++) {
        int p = pos.getPiece(sq);
        if (p != EMPTY)
            f.setPiece(sq ^ 56, Piece::isWhite(p) ? Piece::makeBlack(p) : Piece::makeWhite(p));
    }
    int cr = pos.castleRights;
    f.setCastleRights(((cr & 3) << 2) | ((cr >> 2) & 3));
    f.setEnPassantSquare(pos.enPassantSquare >= 0 ? pos.enPassantSquare ^ 56 : -1);
    f.setWhiteToMove(!pos.whiteToMove);
    f.halfMoveClock = pos.halfMoveClock;
    f.fullMoveNumber = pos.fullMoveNumber;
    return f;
}
