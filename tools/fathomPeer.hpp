// Debian's fathom library as a black-box peer for the Syzygy comparison and benchmark programs:
// a position handed over as bitboards, and the two answers turned into this engine's terms.
// Only the programs that include this header link the library.
#pragma once

#include <tbprobe.h>

#include "position.hpp"

namespace FathomPeer {

struct Boards {
    uint64_t white, black, kings, queens, rooks, bishops, knights, pawns;
    unsigned ep;
    bool turn;
};

inline Boards boards(const Position& pos) {
    const uint64_t* b = pos.pieceBitboards;
    return {pos.whitePieces,
            pos.blackPieces,
            b[WHITE_KING] | b[BLACK_KING],
            b[WHITE_QUEEN] | b[BLACK_QUEEN],
            b[WHITE_ROOK] | b[BLACK_ROOK],
            b[WHITE_BISHOP] | b[BLACK_BISHOP],
            b[WHITE_KNIGHT] | b[BLACK_KNIGHT],
            b[WHITE_PAWN] | b[BLACK_PAWN],
            pos.enPassantSquare >= 0 ? unsigned(pos.enPassantSquare) : 0u,
            pos.whiteToMove};
}

/** Win/draw/loss value -2..2; false when the library fails. */
inline bool wdl(const Boards& p, int& value) {
    unsigned r = tb_probe_wdl(p.white, p.black, p.kings, p.queens, p.rooks, p.bishops, p.knights,
                              p.pawns, 0, 0, p.ep, p.turn);
    if (r == TB_RESULT_FAILED) return false;
    value = int(r) - 2;
    return true;
}

/** Signed distance to zeroing; false when the library fails or the position is mate or
 *  stalemate (which the library reports without a distance). */
inline bool dtz(const Boards& p, int& value) {
    unsigned r = tb_probe_root(p.white, p.black, p.kings, p.queens, p.rooks, p.bishops, p.knights,
                               p.pawns, 0, 0, p.ep, p.turn, nullptr);
    if (r == TB_RESULT_FAILED || r == TB_RESULT_CHECKMATE || r == TB_RESULT_STALEMATE) return false;
    int w = int(TB_GET_WDL(r)) - 2;
    int d = int(TB_GET_DTZ(r));
    value = w > 0 ? d : w < 0 ? -d : 0;
    return true;
}

} // namespace FathomPeer
