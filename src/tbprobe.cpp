#include "tbprobe.hpp"

#include <algorithm>
#include <cassert>

#include "gaviotaLibrary.hpp"
#include "moveGen.hpp"

int TBProbe::gaviotaMaxPieces = 0;
std::unordered_map<int, int> TBProbe::longestMate;
std::string TBProbe::currentSyzygyPath;
std::string TBProbe::currentGaviotaPath;
int TBProbe::currentGaviotaCacheMB = 0;
int TBProbe::currentGaviotaWdlFraction = 0;
bool TBProbe::oneTimeTablesBuilt = false;

namespace {

/** Material id of a table name such as "KRPvKR", the first side being white. */
constexpr int materialIdOf(const char* name) {
    int id = 0;
    bool white = true;
    for (const char* c = name; *c; c++) {
        int w = 0;
        switch (*c) {
        case 'Q':
            w = MaterialId::WQ;
            break;
        case 'R':
            w = MaterialId::WR;
            break;
        case 'B':
            w = MaterialId::WB;
            break;
        case 'N':
            w = MaterialId::WN;
            break;
        case 'P':
            w = MaterialId::WP;
            break;
        case 'v':
            white = false;
            break;
        default:
            break;
        }
        id += white ? w : w << 16;
    }
    return id;
}

struct MaterialRow {
    int32_t materialId;
    int32_t value;
};

constexpr MaterialRow longestMateTable[] = {
#include "longestMateTable.inc"
};
static_assert(sizeof(longestMateTable) / sizeof(longestMateTable[0]) == 143,
              "one row per material of 3 to 5 men with a possible win");

void insertBothColours(std::unordered_map<int, int>& map, const MaterialRow* rows, size_t n) {
    for (size_t i = 0; i < n; i++) {
        map[rows[i].materialId] = rows[i].value;
        map[MaterialId::mirror(rows[i].materialId)] = rows[i].value;
    }
}

// The library's piece codes by our piece code; 0 marks EMPTY.
constexpr unsigned char gaviotaPieceCode[PIECE_CODES] = {0, 6, 5, 4, 3, 2, 1, 6, 5, 4, 3, 2, 1};

constexpr int GAVIOTA_CP4 = 4;
constexpr unsigned GAVIOTA_NO_SQUARE = 64;

} // namespace

// ---------------------------------------------------------------------------------------------
// Initialisation

void TBProbe::initialize(const std::string& gtbPath, int cacheMB, const std::string& rtbPath) {
    currentSyzygyPath = rtbPath;
    const int syzygyMaxPieces = 0;

    // Decided before Gaviota is set up again, so it compares with the previous Gaviota limit.
    const int wdlFraction = syzygyMaxPieces < gaviotaMaxPieces ? 96 : 8;
    if (gtbPath != currentGaviotaPath || cacheMB != currentGaviotaCacheMB ||
        wdlFraction != currentGaviotaWdlFraction) {
        gaviotaInit(gtbPath, cacheMB, wdlFraction);
        currentGaviotaPath = gtbPath;
        currentGaviotaCacheMB = cacheMB;
        currentGaviotaWdlFraction = wdlFraction;
    }

    if (!oneTimeTablesBuilt) {
        initLongestMate();
        oneTimeTablesBuilt = true;
    }
    maxPieces = std::max({4, gaviotaMaxPieces, syzygyMaxPieces});
}

// ---------------------------------------------------------------------------------------------
// Gaviota adapter

void TBProbe::gaviotaInit(const std::string& path, int cacheMB, int wdlFraction) {
    assert(cacheMB >= 1 && cacheMB <= 2047);
    GaviotaLibrary& lib = *gaviotaLibrary;
    gaviotaMaxPieces = 0;

    // The library splits the text at ";" and skips empty pieces.
    const char** paths = lib.pathsAdd(lib.pathsInit(), path.c_str());

    // Below 2^31 since the size is at most 2047 MB.
    const size_t cacheBytes = size_t(uint32_t(cacheMB) * 1048576u);
    if (lib.initialized) {
        lib.restart(0, GAVIOTA_CP4, paths);
        lib.cacheRestart(cacheBytes, wdlFraction);
    } else {
        lib.init(0, GAVIOTA_CP4, paths);
        lib.cacheInit(cacheBytes, wdlFraction);
        lib.initialized = true;
    }
    // The old list is released only now: until the restart the library may still refer to it.
    if (lib.paths) lib.pathsDone(lib.paths);
    lib.paths = paths;

    const unsigned mask = lib.availability();
    int n = 0;
    if (mask & 0x03) n = 3;
    if (mask & 0x0c) n = 4;
    if (mask & 0x30) n = 5;
    gaviotaMaxPieces = n;
}

void TBProbe::initLongestMate() {
    insertBothColours(longestMate, longestMateTable,
                      sizeof(longestMateTable) / sizeof(longestMateTable[0]));
}

void TBProbe::fillGaviotaArgs(const Position& pos, GaviotaProbeArgs& args) {
    args.side = pos.whiteToMove ? 0 : 1;
    args.epSquare = pos.enPassantSquare >= 0 ? pos.enPassantSquare : int(GAVIOTA_NO_SQUARE);
    const int cr = pos.castleRights;
    args.castling = ((cr & WHITE_LONG_CASTLE) ? 4 : 0) | ((cr & WHITE_SHORT_CASTLE) ? 8 : 0) |
                    ((cr & BLACK_LONG_CASTLE) ? 1 : 0) | ((cr & BLACK_SHORT_CASTLE) ? 2 : 0);

    auto fillSide = [&pos](uint64_t men, bool white, unsigned* squares, unsigned char* pieces) {
        int n = 0;
        while (men && n < 16) {
            const int sq = BitBoard::extractSquare(men);
            const int p = pos.getPiece(sq);
            assert(white ? Piece::isWhite(p) : Piece::isBlack(p));
            (void)white;
            squares[n] = unsigned(sq);
            pieces[n] = gaviotaPieceCode[p];
            n++;
        }
        squares[n] = GAVIOTA_NO_SQUARE;
        pieces[n] = 0;
    };
    fillSide(pos.whitePieces, true, args.whiteSquares, args.whitePieces);
    fillSide(pos.blackPieces, false, args.blackSquares, args.blackPieces);
    args.materialId = pos.materialId;
}

bool TBProbe::gaviotaProbeDTM(Position& pos, int ply, int& score) {
    return gaviotaProbe<true>(pos, ply, score);
}

bool TBProbe::gaviotaProbeWDL(Position& pos, int ply, int& score) {
    return gaviotaProbe<false>(pos, ply, score);
}

void TBProbe::gaviotaDTMEnPassant(Position& pos, int ply, int& score, bool& ok) {
    gaviotaEnPassant<true>(pos, ply, score, ok);
}

void TBProbe::gaviotaWDLEnPassant(Position& pos, int ply, int& score, bool& ok) {
    gaviotaEnPassant<false>(pos, ply, score, ok);
}

template <bool dtm> bool TBProbe::gaviotaProbe(Position& pos, int ply, int& score) {
    if (pos.numPieces() > gaviotaMaxPieces) return false;
    GaviotaProbeArgs a;
    fillGaviotaArgs(pos, a);
    const GaviotaLibrary& lib = *gaviotaLibrary;
    unsigned info = 7;
    int s = 0;
    if (dtm) {
        unsigned plies = 0;
        if (!lib.probeDTM(unsigned(a.side), unsigned(a.epSquare), unsigned(a.castling),
                          a.whiteSquares, a.blackSquares, a.whitePieces, a.blackPieces, &info,
                          &plies))
            return false;
        if (info == 1 || info == 2) {
            // A distance that would not make a mate score is a damaged table, not an answer.
            if (plies > unsigned(15998 - ply)) return false;
            s = 31999 - int(plies) - ply;
        }
    } else {
        if (!lib.probeWDL(unsigned(a.side), unsigned(a.epSquare), unsigned(a.castling),
                          a.whiteSquares, a.blackSquares, a.whitePieces, a.blackPieces, &info))
            return false;
        if (info == 1 || info == 2) {
            auto it = longestMate.find(a.materialId);
            if (it == longestMate.end()) return false;
            s = it->second - ply;
        }
    }
    if (info == 2)
        s = -s;
    else if (info != 1 && info != 0)
        return false;
    if (!pos.whiteToMove) s = -s;
    score = s;
    if (s != 0 || pos.enPassantSquare < 0) return true;

    bool ok = true;
    gaviotaEnPassant<dtm>(pos, ply, score, ok);
    return ok;
}

// The library may answer "draw" for a position whose only legal moves are en-passant captures;
// such a position is worth its best capture.
template <bool dtm> void TBProbe::gaviotaEnPassant(Position& pos, int ply, int& score, bool& ok) {
    const bool inCheck = MoveGen::inCheck(pos);
    MoveList moves;
    if (inCheck)
        MoveGen::generateEvasions(pos, moves);
    else
        MoveGen::generatePseudoLegal(pos, moves);
    const int pawn = pos.whiteToMove ? WHITE_PAWN : BLACK_PAWN;
    bool found = false;
    int best = 0;
    for (int i = 0; i < moves.size; i++) {
        const Move m = moves[i];
        const bool epCapture = m.to == pos.enPassantSquare && pos.getPiece(m.from) == pawn;
        if (!MoveGen::isLegal(pos, m, inCheck)) continue;
        if (!epCapture) return;
        UndoRecord ui;
        pos.makeMove(m, ui);
        int childScore = 0;
        const bool probed = gaviotaProbe<dtm>(pos, ply + 1, childScore);
        pos.undoMove(m, ui);
        if (!probed) {
            ok = false;
            return;
        }
        best = found ? std::max(best, -childScore) : -childScore;
        found = true;
    }
    if (found) score = best;
}
