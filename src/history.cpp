/*
 * Resets, ages and dumps the table that addSuccess and addFail fill and getHistScore reads.
 */
#include "history.hpp"

#include <cstdio>

void History::init() {
    for (auto& row : table)
        for (Entry& e : row) e.weight = e.score = 0;
}

// Weights 0 to 3 become 0, so the next update then replaces the kept score outright.
void History::reScale() {
    for (auto& row : table)
        for (Entry& e : row) e.weight = uint16_t(e.weight >> 2);
}

void History::print() const {
    for (int pass = 0; pass < 2; pass++) {
        for (int first = 1; first < PIECE_CODES; first += 3) {
            for (int rank = 7; rank >= 0; rank--) {
                std::printf("hist:");
                for (int p = first; p < first + 3; p++) {
                    if (p > first) std::printf("  ");
                    for (int file = 0; file < 8; file++) {
                        const Entry& e = table[p][rank * 8 + file];
                        // Both values fit two digits: 51199 >> 10 is 49, and dividing by 1001
                        // turns weight 1000 into 99, not 100.
                        int v = pass == 0 ? e.score >> 10 : e.weight * 100 / 1001;
                        std::printf(" %2d", v);
                    }
                }
                std::printf("\n");
            }
            std::printf("hist:\n");
        }
    }
    std::fflush(stdout);
}
