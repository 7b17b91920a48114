// The one door through which the search reaches endgame tablebases. This build has no probing
// code yet: every question is answered with "no tablebase", and the piece limit stays at the
// smallest value the search may assume.
#pragma once

#include <string>
#include <vector>

#include "move.hpp"
#include "position.hpp"
#include "transpositionTable.hpp"

/** TBProbe::maxPieces is the board's TBProbeLimits::maxPieces. */
class TBProbe : public TBProbeLimits {
public:
    /** (Re)initialises from "GaviotaTbPath", "GaviotaTbCache" and "SyzygyPath"; runs only while
     *  no search runs. Sets maxPieces to 4. */
    static void initialize(const std::string& gtbPath, int cacheMB, const std::string& rtbPath);

    /** Whether any tablebase files are open. */
    static bool tablesAvailable() { return false; }

    /** In-tree probe of pos (nPieces men) at ply; ent, zeroed by the caller, receives the
     *  result. False when no source answers. */
    static bool probe(Position& /*pos*/, int /*ply*/, int /*alpha*/, int /*beta*/,
                      const TranspositionTable& /*tt*/, TranspositionTable::TTEntry& /*ent*/,
                      int /*nPieces*/) {
        return false;
    }

    /** The root moves that keep a proven win; false when the root moves are not narrowed. */
    static bool filterRootMoves(Position& /*pos*/, const MoveList& /*legalMoves*/,
                                std::vector<Move>& /*movesToSearch*/,
                                const TranspositionTable& /*tt*/) {
        return false;
    }

    /** Extends a mating principal variation from rootPos up to the mate. */
    static void extendPV(const Position& /*rootPos*/, std::vector<Move>& /*pv*/,
                         const TranspositionTable& /*tt*/) {}
};
