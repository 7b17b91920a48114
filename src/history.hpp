// How often a quiet move of a piece to a square caused a beta cutoff when it was searched, as a
// depth-weighted running average; orders the quiet moves that are not killers. One table per
// searching thread; no other thread touches it.
#pragma once

#include <cstdint>

#include "move.hpp"
#include "position.hpp"

class History {
public:
    /** Score of an entry where every counted search of the move cut off. */
    static constexpr int MAX_SCORE = 51199;
    static constexpr int MAX_WEIGHT = 1000;

    History() { init(); }

    /** Every entry without evidence. */
    void init();
    /** Old evidence weighs a quarter as much against what the next search learns; the learned
     *  shares stay. */
    void reScale();

    /** m, a quiet move of pos, caused a cutoff in a search of the given depth. The piece is
     *  the one on m's from-square in pos. */
    void addSuccess(const Position& pos, const Move& m, int depth) {
        const int w = depthWeight[depth < 5 ? (depth > 0 ? depth : 0) : 5];
        if (w > 0) update(entry(pos, m), w, MAX_SCORE);
    }
    /** m, a quiet move of pos tried before the cutoff move, did not cut off. */
    void addFail(const Position& pos, const Move& m, int depth) {
        const int w = depthWeight[depth < 5 ? (depth > 0 ? depth : 0) : 5];
        if (w > 0) update(entry(pos, m), w, 0);
    }

    /** Ordering score of a quiet move, 0 to 49. */
    int getHistScore(const Position& pos, const Move& m) const {
        return table[pos.getPiece(m.from)][m.to].score >> 10;
    }

    /** Diagnostic dump to standard output: ordering scores, then weights in percent. */
    void print() const;

private:
    struct Entry {
        uint16_t weight; // evidence, 0 to MAX_WEIGHT
        uint16_t score;  // share of cutoffs, 0 to MAX_SCORE
    };

    Entry& entry(const Position& pos, const Move& m) { return table[pos.getPiece(m.from)][m.to]; }

    // The divisions use the weight before the cap, so a saturated entry still moves.
    static void update(Entry& e, int w, int target) {
        const int weight = e.weight;
        e.score = uint16_t((e.score * weight + w * target) / (weight + w));
        e.weight = uint16_t(weight + w < MAX_WEIGHT ? weight + w : MAX_WEIGHT);
    }

    /** Evidence added by one update, by min(depth, 5). */
    static constexpr int depthWeight[6] = {0, 1, 6, 19, 42, 56};

    Entry table[PIECE_CODES][64];
};
