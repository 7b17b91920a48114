// Shared start of the generator checks: the material from the command line, one whole
// generation, and a walk over every legal position of the table.
#pragma once

#include <atomic>
#include <iostream>
#include <string>

#include "tbgen.hpp"
#include "util.hpp"

/** Pieces named as in KQvKR. */
inline bool parseMaterial(const std::string& s, PieceCount& pc) {
    if (s.size() < 3 || s[0] != 'K') return false;
    bool white = true;
    for (size_t i = 1; i < s.size(); i++) {
        const char c = s[i];
        if (c == 'v') {
            if (!white || i + 1 >= s.size() || s[i + 1] != 'K') return false;
            white = false;
            i++;
            continue;
        }
        int32_t* f = nullptr;
        switch (c) {
        case 'Q':
            f = white ? &pc.nwq : &pc.nbq;
            break;
        case 'R':
            f = white ? &pc.nwr : &pc.nbr;
            break;
        case 'B':
            f = white ? &pc.nwb : &pc.nbb;
            break;
        case 'N':
            f = white ? &pc.nwn : &pc.nbn;
            break;
        default:
            return false;
        }
        (*f)++;
    }
    return !white && pc.nPieces() <= 5;
}

/** Plies to mate of a table byte from the side to move's view, negative when it is mated;
 *  0 for a draw. */
inline int pliesOf(int v) {
    if (v > 64) return 2 * (v - 64) - 1;
    if (v >= 1 && v <= 63) return -2 * (63 - v);
    return 0;
}

/** Generates the whole table without time limit; false, with a line that says so, when
 *  the generation fails. */
inline bool generateAll(TBGen<VectorStorage>& gen, const std::string& name, bool verbose,
                        double& seconds) {
    std::atomic<int64_t> noLimit{-1};
    const double t0 = currentTimeSeconds();
    const bool ok = gen.generate(noLimit, verbose);
    seconds = currentTimeSeconds() - t0;
    if (!ok) std::cout << name << ": generation failed after " << seconds << " s" << std::endl;
    return ok;
}

/** Calls f(value, position) for every legal position of the table (valid, not illegal). */
template <typename F>
void forEachPosition(const TBGen<VectorStorage>& gen, const PieceCount& pc, F f) {
    PositionIndex pi(pc);
    for (uint32_t i = 0; i < pi.tableSize(); i++) {
        pi.setIndex(i);
        const int v = gen.getValue(pi);
        if (v == 64 || v < 0) continue;
        Position pos;
        pi.getPosition(pos);
        f(v, pos);
    }
}
