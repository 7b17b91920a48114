// One chess position with incrementally kept hash keys, material signature, material and
// piece-square sums; moves are made and taken back in place.
// A plain value type: copied freely between threads, searches and front ends.
#pragma once

#include <cstdint>

#include "bitBoard.hpp"
#include "move.hpp"
#include "piece.hpp"

/** Centipawn value per piece code. Owned here so the board needs nothing from the evaluation;
 *  the parameter unit fills it at start-up. */
extern int pieceValue[PIECE_CODES];

/** Per piece code, the evaluation's 64-entry piece-square tables (a table of zeros for EMPTY
 *  and until the evaluation installs its own). Never null. */
extern const int* pieceSquareTableMG[PIECE_CODES];
extern const int* pieceSquareTableEG[PIECE_CODES];

/** The tablebase piece limit read by Position::hashKeyWithClock. The tablebase front derives
 *  from this so that the value is reached as TBProbe::maxPieces; it only changes between
 *  searches. */
struct TBProbeLimits {
    static int maxPieces;
};

/** Material signature: a weight per piece, black weights shifted left by 16 bits. For any
 *  material that can arise in a game the two 16-bit halves never carry into each other. */
struct MaterialId {
    static constexpr int WQ = 5903, WR = 9, WB = 767, WN = 91, WP = 1;
    static constexpr int BQ = WQ << 16, BR = WR << 16, BB = WB << 16, BN = WN << 16, BP = WP << 16;
    static constexpr int pieceWeight[PIECE_CODES] = {0, 0,  WQ, WR, WB, WN, WP,
                                                     0, BQ, BR, BB, BN, BP};
    /** The same material with the colours swapped. */
    static constexpr int mirror(int id) { return int((uint32_t(id) << 16) | (uint32_t(id) >> 16)); }
};

/** What makeMove changes that undoMove cannot recompute. */
struct UndoRecord {
    int32_t capturedPiece = EMPTY;
    int32_t castleRights = 0;
    int32_t enPassantSquare = -1;
    int32_t halfMoveClock = 0;
};

/** Five words: four of 4-bit piece codes, one of counters, rights and side to move. */
struct SerializedPosition {
    uint64_t v[5] = {0, 0, 0, 0, 0};
};

class Position {
public:
    // Fields are read directly everywhere; everything except halfMoveClock and fullMoveNumber
    // is written only through the member functions, which keep keys and sums consistent.
    int32_t whiteMaterial; // -9900 + sum of pieceValue over white pieces
    int32_t blackMaterial;
    int32_t whitePawnMaterial;
    int32_t blackPawnMaterial;
    int32_t squares[64];
    int16_t pieceSquareMG[PIECE_CODES]; // sums modulo 2^16
    int16_t pieceSquareEG[PIECE_CODES];
    uint64_t pieceBitboards[PIECE_CODES]; // the EMPTY entry is not kept
    uint64_t whitePieces;
    uint64_t blackPieces;
    bool whiteToMove;
    int32_t halfMoveClock;
    int32_t fullMoveNumber;
    int32_t castleRights;
    int32_t enPassantSquare; // -1 when none
    uint64_t hashKey;
    uint64_t pawnHashKey;
    int32_t materialId;

    static const uint64_t pieceHashKeys[PIECE_CODES][64];
    static const uint64_t whiteToMoveHashKey;
    static const uint64_t castleHashKeys[16];
    static const uint64_t enPassantHashKeys[9];
    static const uint64_t halfMoveClockHashKeys[101];
    static const uint64_t initialHashKey;
    static uint8_t castleKeepMask[64];

    /** Empty board, white to move, no rights, no en-passant square, clocks 0 and 1. */
    Position();

    static void initCastleKeepMask();

    int getPiece(int sq) const { return squares[sq]; }
    uint64_t pieceTypeBB(int piece) const { return pieceBitboards[piece]; }
    uint64_t occupiedBB() const { return whitePieces | blackPieces; }
    int getKingSq(bool white) const {
        return BitBoard::firstSquare(pieceBitboards[white ? WHITE_KING : BLACK_KING]);
    }
    int numPieces() const { return BitBoard::bitCount(occupiedBB()); }

    void setPiece(int square, int piece);
    void clearPiece(int square) { setPiece(square, EMPTY); }
    /** Moves a non-pawn piece to an empty square: keys, board and piece-square sums only. */
    void moveNonPawnPiece(int from, int to);

    void setWhiteToMove(bool white);
    void setCastleRights(int rights);
    void setEnPassantSquare(int sq);

    /** Plays a pseudo-legal move of the side to move. */
    void makeMove(const Move& m, UndoRecord& out);
    void undoMove(const Move& m, const UndoRecord& u);
    /** Board, piece and colour bitboards only; for the legality test. */
    void makeMoveBoardOnly(const Move& m, UndoRecord& out);
    void undoMoveBoardOnly(const Move& m, const UndoRecord& u);

    /** Estimate of the key after m, for prefetching only. */
    uint64_t approxHashAfterMove(const Move& m) const {
        int p = squares[m.from];
        return hashKey ^ whiteToMoveHashKey ^ pieceHashKeys[squares[m.to]][m.to] ^
               pieceHashKeys[p][m.to] ^ pieceHashKeys[p][m.from];
    }

    /** Key under which the transposition table, score cache and tree log store positions. */
    uint64_t hashKeyWithClock() const {
        int c = halfMoveClock;
        if (numPieces() <= TBProbeLimits::maxPieces)
            return hashKey ^ halfMoveClockHashKeys[c < 100 ? c : 100];
        if (c < 40) return hashKey;
        if (c < 80) return hashKey ^ halfMoveClockHashKeys[c / 10];
        return hashKey ^ halfMoveClockHashKeys[c < 100 ? c : 100];
    }

    void serialize(SerializedPosition& out) const;
    /** Rebuilds the position from its serialized form. Returns false, leaving the position
     *  unchanged, when the words do not describe a position (bad piece code, not exactly one
     *  king per side, a pawn on rank 1 or 8, an impossible en-passant square). */
    bool deserialize(const SerializedPosition& in);

    /** Keys and sums computed from scratch; equal to the kept ones in a consistent position. */
    uint64_t computeHashKey() const;
    uint64_t computePawnHashKey() const;
    int computeMaterialId() const;

    bool operator==(const Position& other) const;
    bool operator!=(const Position& other) const { return !(*this == other); }

private:
    /** Moves the piece on from to the empty square to: board and bitboards only. */
    void shiftBoardOnly(int from, int to, uint64_t& colorPieces);
};
