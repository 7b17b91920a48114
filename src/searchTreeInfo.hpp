// The search's record of one ply. The start-search command carries the root record to the
// helper threads and processes, so its fields are part of the command layout.
#pragma once

#include <cstdint>

#include "move.hpp"

struct SearchTreeInfo {
    bool allowNullMove = true;
    /** Set when the node should be left to another thread if that one is already busy on it. */
    bool abdadaExclusive = false;
    Move bestMove;
    Move currentMove;
    int32_t currentMoveNo = 0;  // -1 before the first move of a node
    int32_t evalScore = -32767; // UNKNOWN_SCORE: not computed
    int64_t nodeIdx = 0;        // search-tree log index
    /** The move excluded while its singularity is tested; empty otherwise. */
    Move singularMove;
};
