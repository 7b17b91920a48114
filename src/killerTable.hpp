// Per-ply memory of the last two quiet moves that caused a beta cutoff, used to try those moves
// early among the quiet moves of the next node at the same ply. One table per searching thread;
// no other thread touches it.
#pragma once

#include <cstdint>

#include "move.hpp"

class KillerTable {
public:
    /** Plies 0 to 199 have a row; deeper plies neither record nor score killers. */
    static constexpr int NUM_PLIES = 200;

    KillerTable() { clear(); }

    /** All slots empty. */
    void clear();

    /** A quiet move (empty destination, promotions included) caused a cutoff at ply. */
    void addKiller(int ply, const Move& m) {
        if (ply < 0 || ply >= NUM_PLIES) return;
        const int32_t c = m.getCompressedMove();
        Row& r = rows[ply];
        if (r.move0 != c) {
            r.move1 = r.move0;
            r.move0 = c;
        }
    }

    /** 54 for the newer killer of ply, 53 for the older one, 0 for any other move. Meant for
     *  quiet moves that do not promote, whose compact form has no promotion bits. */
    int getKillerScore(int ply, const Move& m) const {
        if (ply < 0 || ply >= NUM_PLIES) return 0;
        const int32_t k = m.from + (m.to << 6);
        const Row& r = rows[ply];
        if (r.move0 == k) return 54;
        if (r.move1 == k) return 53;
        return 0;
    }

private:
    /** Compact moves, 0 when empty; move0 is the newer killer. */
    struct Row {
        int32_t move0;
        int32_t move1;
    };
    Row rows[NUM_PLIES];
};
