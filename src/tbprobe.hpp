// The one door through which the search reaches endgame tablebases: the table generated on the
// fly, the Syzygy tables and the Gaviota tables (through Debian's probing library, adapted
// here), turned into transposition-table entries with 50-move markers; the root move filter and
// the mate line extension. All state is process-wide and changes only in initialize, which
// runs while no search runs.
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

/** The sources behind the front besides the Gaviota library: the generated table and the
 *  Syzygy probes. The real ones unless a test put fakes in their place; changed only while no
 *  search runs. */
struct TBSources {
    bool (*generatedDTM)(const TranspositionTable& tt, const Position& pos, int ply, int& score);
    int (*syzygyWdl)(Position& pos, int& success);
    int (*syzygyDtz)(Position& pos, int& success);

    static const TBSources real;
};

/** TBProbe::maxPieces is the board's TBProbeLimits::maxPieces: max(4, gaviotaMaxPieces, the
 *  largest Syzygy table), 0 before the first initialisation.
 *
 *  Scores are search scores from the side to move's view (mated at ply p scores p + 1 - 32000;
 *  beyond +-16000 are mates); ply is the distance from the search root. A tablebase entry may
 *  carry a 50-move marker in its static-evaluation field: nonzero when the side to move wins
 *  (positive) or loses (negative) only after the 50-move rule would have drawn, its magnitude
 *  the plies beyond that limit, or 1000 when unknown; such an entry scores 0. Positions passed
 *  by non-const reference are changed during a call and restored. */
class TBProbe : public TBProbeLimits {
public:
    /** (Re)initialises from "GaviotaTbPath", "GaviotaTbCache" (1 to 2047 MB) and
     *  "SyzygyPath": each kind only when its settings changed; the one-time tables at the
     *  first call; maxPieces always. */
    static void initialize(const std::string& gtbPath, int cacheMB, const std::string& rtbPath);

    /** Whether any tablebase files are open. */
    static bool tablesAvailable();

    /** Where the messages of both kinds of tablebase go, one call per line (the text without a
     *  line end): standard output as they stand unless the front end sets its own writers at
     *  start-up, before any table is set up. countLine gets the Syzygy count line, which is an
     *  information line ("info string Found ...") as it stands; message the other texts. */
    static void setMessageWriter(void (*message)(const std::string& text),
                                 void (*countLine)(const std::string& line));

    /** In-tree probe of pos (nPieces men) at ply within (alpha, beta); ent, zeroed by the
     *  caller, receives score, bound type and marker. False when no source answers. */
    static bool probe(Position& pos, int ply, int alpha, int beta, const TranspositionTable& tt,
                      TranspositionTable::TTEntry& ent, int nPieces);

    /** For a proven win at the root: the moves that may keep it, into movesToSearch (empty on
     *  entry). False when the root moves are not narrowed. */
    static bool filterRootMoves(Position& pos, const MoveList& legalMoves,
                                std::vector<Move>& movesToSearch, const TranspositionTable& tt);

    /** Cuts pv after the first position with a distance-to-mate answer whose mate fits in the
     *  50-move limit, then extends it along such answers up to the mate. */
    static void extendPV(const Position& rootPos, std::vector<Move>& pv,
                         const TranspositionTable& tt);

    /** Syzygy win/draw/loss and distance to zeroing as scores; may write ent's marker. */
    static bool syzygyProbeWDL(Position& pos, int ply, int& score,
                               TranspositionTable::TTEntry& ent);
    static bool syzygyProbeDTZ(Position& pos, int ply, int& score,
                               TranspositionTable::TTEntry& ent);

    /** Upper bound on the plies of all zeroing phases that can follow the current one. */
    static int maxSubMate(const Position& pos);
    /** The same for 13 piece counts by piece code (kings 0) and pawnMoves pawn pushes left;
     *  memoised. */
    static int maxSubMateForMaterial(std::vector<int>& pieceCounts, int pawnMoves);
    /** The longest distance to zeroing of a material plus 2, at most 100; 0 when nothing of it
     *  is won, 100 when unknown. */
    static int getMaxDTZ(int materialId);
    static void initMaxDTZ();

    // Gaviota adapter. Distance-to-mate scores: 31999 - ply - p when the side to move mates in
    // p plies, p + ply - 31999 when it is mated, 0 for a draw.

    /** Most men (kings included) of the Gaviota tables found: 0, 3, 4 or 5. */
    static int gaviotaMaxPieces;

    /** Sets the library up afresh with a new path list (";"-separated directories) and cache
     *  (cacheMB megabytes, wdlFraction / 128 of it for win/draw/loss data). Only sound table
     *  files reach the library: anything else of a table's name counts as missing, and a
     *  damaged table, a table file that cannot be opened or a directory too long for the
     *  library is reported. */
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

    // Tables filled once by the first initialisation, then only read (by every search thread).

    /** Per material id (and its colour-swapped id), the score 31999 - plies of the longest
     *  mate of that material. */
    static std::unordered_map<int, int> longestMate;
    /** Per material id (and its colour-swapped id), the longest distance to zeroing in plies;
     *  -1 when nothing of it is won. */
    static std::unordered_map<int, int> maxDTZ;

    struct SubMateKey {
        int materialKey; // the smaller of the material id and its colour-swapped form
        int pawnMoves;
        bool operator==(const SubMateKey& o) const {
            return materialKey == o.materialKey && pawnMoves == o.pawnMoves;
        }
    };
    struct SubMateHash {
        size_t operator()(const SubMateKey& k) const {
            return size_t(uint64_t(uint32_t(k.materialKey)) * 1900885337ULL +
                          uint64_t(k.pawnMoves));
        }
    };
    static std::unordered_map<SubMateKey, int, SubMateHash> maxSubMateCache;

    // The settings of the last initialisation.
    static std::string currentSyzygyPath;
    static std::string currentGaviotaPath;
    static int currentGaviotaCacheMB;
    static int currentGaviotaWdlFraction;

    /** The generated table and Syzygy probes in use. */
    static TBSources sources;

private:
    template <bool dtm> static bool gaviotaProbe(Position& pos, int ply, int& score);
    template <bool dtm> static void gaviotaEnPassant(Position& pos, int ply, int& score, bool& ok);
    /** Distance to mate from the generated table (fewer than 5 men) or Gaviota. */
    static bool probeDTMForPV(Position& pos, int ply, const TranspositionTable& tt, int& score);

    static bool oneTimeTablesBuilt;
};
