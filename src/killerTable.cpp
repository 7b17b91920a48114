/*
 * Zeroes both slots of each row, so no real move matches.
 */
#include "killerTable.hpp"

void KillerTable::clear() {
    for (Row& r : rows) r.move0 = r.move1 = 0;
}
