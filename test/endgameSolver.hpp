// An exact retrograde solver for the endings of two kings and one white man (queen, rook,
// bishop, knight or pawn), built on the engine's move generator alone: the independent oracle
// of the tablebase tests and of the Gaviota benchmark.
#pragma once

#include <cstdint>
#include <vector>

#include "moveGen.hpp"
#include "position.hpp"

class EndgameSolver {
public:
    /** Marks a square combination that is no legal position. */
    static constexpr int ILLEGAL = 32767;

    /** Position with white king wk, black king bk and white man piece on sq. */
    static Position makePosition(int piece, bool whiteToMove, int wk, int bk, int sq) {
        Position pos;
        pos.setPiece(wk, WHITE_KING);
        pos.setPiece(bk, BLACK_KING);
        pos.setPiece(sq, piece);
        pos.setWhiteToMove(whiteToMove);
        return pos;
    }

    /** Value for the side to move: 31999 - p when it mates in p plies, p - 31999 when it is
     *  mated in p plies, 0 for a draw, ILLEGAL for no position. Solves on first use. */
    int value(int piece, bool whiteToMove, int wk, int bk, int sq) {
        const std::vector<int16_t>& t = table(piece);
        return t[index(whiteToMove, wk, bk, sq)];
    }

    const std::vector<int16_t>& table(int piece) {
        std::vector<int16_t>& t = tables[piece];
        if (t.empty()) solve(piece);
        return t;
    }

private:
    static size_t index(bool wtm, int wk, int bk, int sq) {
        return ((size_t(wtm ? 0 : 1) * 64 + size_t(wk)) * 64 + size_t(bk)) * 64 + size_t(sq);
    }

    /** The value a parent gets from a child of value c. */
    static int fromChild(int c) { return c < 0 ? -c - 1 : c > 0 ? -c + 1 : 0; }

    void solve(int piece) {
        const size_t n = 2 * 64 * 64 * 64;
        std::vector<int16_t> value(n, ILLEGAL);
        // Children inside this table (CSR lists) and the best value over children of a
        // finished table (bare kings, promotions); -32768 when there is none.
        std::vector<uint32_t> first(n + 1, 0), children;
        std::vector<int> outside(n, -32768);
        for (size_t i = 0; i < n; i++) {
            first[i] = uint32_t(children.size());
            const bool wtm = i < n / 2;
            const int wk = int(i / 4096) & 63, bk = int(i / 64) & 63, sq = int(i) & 63;
            if (wk == bk || wk == sq || bk == sq) continue;
            if (piece == WHITE_PAWN && (sq < 8 || sq >= 56)) continue;
            Position pos = makePosition(piece, wtm, wk, bk, sq);
            if (MoveGen::canTakeKing(pos)) continue;
            MoveList moves;
            MoveGen::generateLegal(pos, moves);
            if (moves.size == 0) {
                value[i] = int16_t(MoveGen::inCheck(pos) ? -31999 : 0);
                continue;
            }
            value[i] = 0;
            for (int m = 0; m < moves.size; m++) {
                UndoRecord ui;
                pos.makeMove(moves[m], ui);
                const int p = pos.getPiece(moves[m].to);
                if (pos.numPieces() == 2) {
                    outside[i] = std::max(outside[i], 0);
                } else if (p != piece && p != WHITE_KING && p != BLACK_KING) {
                    const int c = this->value(p, pos.whiteToMove, pos.getKingSq(true),
                                              pos.getKingSq(false), moves[m].to);
                    outside[i] = std::max(outside[i], fromChild(c));
                } else {
                    const int x = BitBoard::firstSquare(pos.pieceTypeBB(piece));
                    children.push_back(uint32_t(
                        index(pos.whiteToMove, pos.getKingSq(true), pos.getKingSq(false), x)));
                }
                pos.undoMove(moves[m], ui);
            }
        }
        first[n] = uint32_t(children.size());

        // Value iteration from "all unknown": after k rounds every position decided within k
        // plies has its exact value and every other one reads 0.
        std::vector<int16_t> next = value;
        for (bool changed = true; changed;) {
            changed = false;
            for (size_t i = 0; i < n; i++) {
                if (value[i] == ILLEGAL || (first[i] == first[i + 1] && outside[i] == -32768))
                    continue;
                int best = outside[i];
                for (uint32_t c = first[i]; c < first[i + 1]; c++)
                    best = std::max(best, fromChild(value[children[c]]));
                next[i] = int16_t(best);
                changed |= next[i] != value[i];
            }
            value.swap(next);
        }
        tables[piece] = std::move(value);
    }

    std::vector<int16_t> tables[PIECE_CODES];
};
