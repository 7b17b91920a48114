// A chess move and the fixed-capacity list the move generators fill.
#pragma once

#include <cstdint>
#include <vector>

#include "piece.hpp"

/** From, to, promotion (piece code with colour, EMPTY for none) and an ordering score.
 *  The all-zero move is the empty move. Equality ignores the score. */
struct Move {
    int32_t from = 0;
    int32_t to = 0;
    int32_t promotion = EMPTY;
    int32_t score = 0;

    constexpr Move() = default;
    constexpr Move(int from_, int to_, int promotion_, int score_ = 0)
        : from(from_), to(to_), promotion(promotion_), score(score_) {}

    constexpr bool isEmpty() const { return from == 0 && to == 0 && promotion == 0; }
    constexpr bool operator==(const Move& m) const {
        return from == m.from && to == m.to && promotion == m.promotion;
    }
    constexpr bool operator!=(const Move& m) const { return !(*this == m); }

    /** Compact 16-bit form: from + 64 * to + 4096 * promotion. */
    constexpr int getCompressedMove() const { return from + (to << 6) + (promotion << 12); }
    void setFromCompressed(int cm) {
        from = cm & 63;
        to = (cm >> 6) & 63;
        promotion = (cm >> 12) & 15;
        score = 0;
    }
};

/** Moves in generation order. Appending to a full list drops the move instead of writing past
 *  the end; positions that can be set up never come near the capacity. */
struct MoveList {
    static constexpr int MAX_MOVES = 256;

    int32_t size = 0;
    // In an anonymous union the array is left uninitialised: lists are made at every node, and
    // zeroing 4 KB there would cost more than generating the moves.
    union {
        Move moves[MAX_MOVES];
    };

    MoveList() {}

    void clear() { size = 0; }
    void addMove(int from, int to, int promotion) {
        if (size < MAX_MOVES) moves[size++] = Move(from, to, promotion);
    }
    Move& operator[](int i) { return moves[i]; }
    const Move& operator[](int i) const { return moves[i]; }

    /** Keeps, in order, the moves equal to some element of allowed. */
    void filter(const std::vector<Move>& allowed);
};
