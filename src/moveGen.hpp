// Move generation into MoveList in a fixed order, legality and check detection.
// Every generator exists once per side to move (template on the colour); the public entry
// points pick the instance by Position::whiteToMove.
#pragma once

#include "move.hpp"
#include "position.hpp"

class MoveGen {
public:
    /** Every pseudo-legal move, castling included. */
    static void generatePseudoLegal(const Position& pos, MoveList& moveList);
    /** For a side in check: a superset of the legal moves. */
    static void generateEvasions(const Position& pos, MoveList& moveList);
    /** Captures, en-passant captures and promotions to queen and knight. */
    static void generateCaptures(const Position& pos, MoveList& moveList);
    /** Captures and promotions as above, a superset of the quiet checks, and castling. */
    static void generateCapturesAndChecks(const Position& pos, MoveList& moveList);

    /** Removes, keeping the order, the moves that leave the own king attacked. */
    static void removeIllegalMoves(Position& pos, MoveList& moveList);
    /** Legality of one pseudo-legal move; inCheck says whether the side to move is in check.
     *  The position is changed during the call and restored. */
    static bool isLegal(Position& pos, const Move& m, bool inCheck);
    /** Whether a pseudo-legal move checks the opponent, decided without making it. */
    static bool givesCheck(const Position& pos, const Move& m);

    /** The square is attacked by the side not to move. */
    static bool isSquareAttacked(const Position& pos, int square);
    static bool inCheck(const Position& pos) {
        return isSquareAttacked(pos, pos.getKingSq(pos.whiteToMove));
    }
    /** The side to move attacks the opponent king, so the position is illegal. */
    static bool canTakeKing(Position& pos);

    /** Pseudo-legal generation followed by removeIllegalMoves. */
    static void generateLegal(Position& pos, MoveList& moveList) {
        moveList.size = 0;
        generatePseudoLegal(pos, moveList);
        removeIllegalMoves(pos, moveList);
    }

private:
    template <bool wtm> static void pseudoLegal(const Position& pos, MoveList& ml);
    template <bool wtm> static void evasions(const Position& pos, MoveList& ml);
    template <bool wtm> static void captures(const Position& pos, MoveList& ml);
    template <bool wtm> static void capturesAndChecks(const Position& pos, MoveList& ml);
    template <bool wtm> static bool squareAttacked(const Position& pos, int sq, uint64_t occ);
    /** Short, then long castling, for a king on its start square. */
    template <bool wtm>
    static void addCastling(const Position& pos, MoveList& ml, int k, uint64_t occ);
};
