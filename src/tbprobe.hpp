// The one door through which the search reaches endgame tablebases: initialisation from the
// options, the Gaviota adapter (distance to mate and win/draw/loss through Debian's probing
// library), and the probes the search asks for. All state is process-wide and changes only in
// initialize, which runs while no search runs.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "move.hpp"
#include "position.hpp"
#include "transpositionTable.hpp"

/** The argument block of one Gaviota probe. */
struct GaviotaProbeArgs {
    int side;     // 0 white to move, 1 black
    int epSquare; // 64 when there is none
    int castling; // library code: white long 4, white short 8, black long 1, black short 2
    // Squares of the men of each side in increasing order, closed by 64, and the library's
    // piece code of each (pawn 1, knight 2, bishop 3, rook 4, queen 5, king 6), closed by 0.
    unsigned whiteSquares[17];
    unsigned blackSquares[17];
    unsigned char whitePieces[17];
    unsigned char blackPieces[17];
    int materialId;
};

/** TBProbe::maxPieces is the board's TBProbeLimits::maxPieces: max(4, gaviotaMaxPieces, the
 *  largest Syzygy table), 0 before the first initialisation. */
class TBProbe : public TBProbeLimits {
public:
    /** (Re)initialises from "GaviotaTbPath", "GaviotaTbCache" (1 to 2047 MB) and
     *  "SyzygyPath": each kind only when its settings changed; the one-time tables at the
     *  first call; maxPieces always. */
    static void initialize(const std::string& gtbPath, int cacheMB, const std::string& rtbPath);

    /** Whether any tablebase files are open. */
    static bool tablesAvailable() { return gaviotaMaxPieces > 0; }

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

    // Gaviota adapter. Scores are from the side to move's view: 31999 - ply - p when it mates
    // in p plies, p + ply - 31999 when it is mated, 0 for a draw; ply is the distance from the
    // search root. pos is changed during a probe and restored.

    /** Most men (kings included) of the Gaviota tables found: 0, 3, 4 or 5. */
    static int gaviotaMaxPieces;

    /** Sets the library up afresh with a new path list (";"-separated directories) and cache
     *  (cacheMB megabytes, wdlFraction / 128 of it for win/draw/loss data). */
    static void gaviotaInit(const std::string& path, int cacheMB, int wdlFraction);
    static void fillGaviotaArgs(const Position& pos, GaviotaProbeArgs& args);
    /** Distance to mate; false when the library has no answer. */
    static bool gaviotaProbeDTM(Position& pos, int ply, int& score);
    /** Win/draw/loss; a win scores as the longest mate of its material. */
    static bool gaviotaProbeWDL(Position& pos, int ply, int& score);
    /** For a draw answer in a position with an en-passant square: when every legal move is
     *  an en-passant capture, score becomes the value of the best one; ok turns false when
     *  such a capture cannot be probed. */
    static void gaviotaDTMEnPassant(Position& pos, int ply, int& score, bool& ok);
    static void gaviotaWDLEnPassant(Position& pos, int ply, int& score, bool& ok);
    static void initLongestMate();

    /** Per material id (and its colour-swapped id), the score 31999 - plies of the longest
     *  mate of that material; filled once, then only read. */
    static std::unordered_map<int, int> longestMate;

    // The settings of the last initialisation.
    static std::string currentSyzygyPath;
    static std::string currentGaviotaPath;
    static int currentGaviotaCacheMB;
    static int currentGaviotaWdlFraction;

private:
    template <bool dtm> static bool gaviotaProbe(Position& pos, int ply, int& score);
    template <bool dtm> static void gaviotaEnPassant(Position& pos, int ply, int& score, bool& ok);

    static bool oneTimeTablesBuilt;
};
