// Exact distance-to-mate tables for pawnless endings of at most five men, generated on the fly
// by retrograde analysis, one byte per position. A position maps to its byte through a packed
// index reduced by the white king's symmetries; captured pieces are part of the index, so that
// a table for a material also answers every smaller material of the same pieces.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "position.hpp"

/** Pieces of a pawnless material; the two kings are implied. */
struct PieceCount {
    int32_t nwq = 0, nwr = 0, nwb = 0, nwn = 0;
    int32_t nbq = 0, nbr = 0, nbb = 0, nbn = 0;

    int nPieces() const { return nwq + nwr + nwb + nwn + nbq + nbr + nbb + nbn + 2; }
};

/** The symmetry tables of the white king, built before main. A transform is bit 0: mirror the
 *  files, bit 1: mirror the ranks, bit 2: then swap file and rank; it brings a square into the
 *  triangle a1, b1, c1, d1, b2, c2, d2, c3, d3, d4. */
class TBGenBase {
public:
    static int kingTransform[64];
    /** The canonical white-king squares, a1 = 0 ... d4 = 9. */
    static int kingSquare[10];
    /** Index in kingSquare of the canonical image of each square. */
    static int kingIndex[64];

    static void initSymmetryTables();
};

class PositionIndex;

/** The table offset of a position as a 32-bit value, least significant bit first: the 6-bit
 *  squares of list pieces n - 1 down to 1 (piece 1 in the most significant field), the side to
 *  move (1 = white), the kingIndex of the white king. Every square field is in the white king's
 *  canonical frame; a captured piece has the black king's square in its field. */
class PackedIndex {
public:
    PackedIndex(int n, int bkIndex);

    uint32_t getValue() const { return value; }
    void setValue(uint32_t v) { value = v; }

    bool whiteToMove() const { return (value >> sideShift()) & 1; }
    void flipSide() { value ^= 1u << sideShift(); }
    void setWhiteToMove(bool white) {
        value = (value & ~(1u << sideShift())) | (uint32_t(white) << sideShift());
    }
    int getKingIdx() const { return int(value >> (sideShift() + 1)); }

    /** Square of list piece pieceNo in the canonical frame. */
    int getSquare(int pieceNo) const {
        if (pieceNo == 0) return TBGenBase::kingSquare[getKingIdx()];
        return int((value >> fieldShift(pieceNo)) & 63);
    }
    /** Piece 0, the white king: the other fields move into the frame of its new square. The
     *  black king takes its captured pieces along. Any other piece: its field. */
    void setSquare(int pieceNo, int square);

    /** Sorts the squares of every run of identical pieces in ascending order. */
    void sortIdentical(const PositionIndex& pi);
    /** The canonical value: identical pieces sorted and, with the white king on the a1-d4
     *  diagonal, the smaller of the value and its diagonal mirror. */
    void canonicalize(const PositionIndex& pi);

private:
    int fieldShift(int pieceNo) const { return 6 * (n - 1 - pieceNo); }
    int sideShift() const { return 6 * (n - 1); }
    void setField(int pieceNo, int square) {
        const int s = fieldShift(pieceNo);
        value = (value & ~(63u << s)) | (uint32_t(square) << s);
    }
    /** Every square field with file and rank exchanged. */
    uint32_t swapFileRank(uint32_t v) const {
        const uint32_t squares = fileMirror | rankMirror;
        return (v & ~squares) | ((v & fileMirror) << 3) | ((v & rankMirror) >> 3);
    }
    void sortRuns(const PositionIndex& pi, uint32_t& v) const;

    int n;
    int bkIndex;
    uint32_t value = 0;
    uint32_t fileMirror; // 7 in every square field
    uint32_t rankMirror; // 56 in every square field
};

/** The ordered piece list of a material and the packed index of its current position. Holds
 *  no heap memory, so that a probe can build one on the stack. */
class PositionIndex {
public:
    static constexpr int maxPieces = 5;

    explicit PositionIndex(const PieceCount& pc);

    /** Table size in bytes: 20 * 64^(n - 1). */
    uint32_t tableSize() const { return size; }
    int numPieces() const { return n; }
    int getPiece(int i) const { return pieces[size_t(i)]; }
    int blackKingIndex() const { return bkIndex; }
    bool hasIdenticalPieces() const { return identical; }

    uint32_t getIndex() const { return idx.getValue(); }
    void setIndex(uint32_t value) { idx.setValue(value); }
    const PackedIndex& packed() const { return idx; }

    /** The canonical index of pos. False when pos holds a piece the list does not account for,
     *  or when the placement is not a valid index. Castle rights are not looked at. */
    bool setPosition(const Position& pos);
    /** The position of the current index (its canonical representative). */
    void getPosition(Position& pos) const;

    /** False when the kings share a square, two pieces on the board share a square, or the
     *  value is not in canonical form. */
    bool indexValid() const;
    /** The side to move attacks the opposing king: the position is illegal. */
    bool canTakeKing() const;
    /** Squares of the pieces on the board, captured ones included (they are on the black
     *  king's square). */
    uint64_t occupied() const;

    /** Positions after each pseudo-legal move of the side to move (out[0 .. out[256] - 1],
     *  sorted, duplicates possible). */
    void successors(uint32_t out[257]) const;
    /** Positions from which a move of the side not to move leads here, un-captures of the
     *  side to move's captured pieces included; sorted, duplicates possible. */
    void predecessors(uint32_t out[257]) const;

private:
    std::array<int, maxPieces> pieces{};
    int n = 0;
    int bkIndex = 0;
    uint32_t size = 0;
    bool identical = false;
    PackedIndex idx;
};

// The packed index is rebuilt for every successor and predecessor: its steps are inline.

inline void PackedIndex::setSquare(int pieceNo, int square) {
    if (pieceNo == 0) {
        const int t = TBGenBase::kingTransform[square];
        uint32_t v = value;
        if (t & 1) v ^= fileMirror;
        if (t & 2) v ^= rankMirror;
        if (t & 4) v = swapFileRank(v);
        const int kShift = sideShift() + 1;
        value = (v & ((1u << kShift) - 1)) | (uint32_t(TBGenBase::kingIndex[square]) << kShift);
    } else if (pieceNo == bkIndex) {
        const int old = getSquare(bkIndex);
        for (int i = 1; i < n; i++)
            if (getSquare(i) == old) setField(i, square);
    } else {
        setField(pieceNo, square);
    }
}

inline void PackedIndex::sortRuns(const PositionIndex& pi, uint32_t& v) const {
    for (int i = 1; i + 1 < n;) {
        int j = i + 1;
        while (j < n && pi.getPiece(j) == pi.getPiece(i)) j++;
        if (j - i > 1) {
            // Runs hold at most three pieces.
            int sq[PositionIndex::maxPieces];
            for (int k = i; k < j; k++) sq[k] = int((v >> fieldShift(k)) & 63);
            std::sort(sq + i, sq + j);
            for (int k = i; k < j; k++) {
                const int s = fieldShift(k);
                v = (v & ~(63u << s)) | (uint32_t(sq[k]) << s);
            }
        }
        i = j;
    }
}

inline void PackedIndex::sortIdentical(const PositionIndex& pi) {
    if (pi.hasIdenticalPieces()) sortRuns(pi, value);
}

inline void PackedIndex::canonicalize(const PositionIndex& pi) {
    sortIdentical(pi);
    const int k = getKingIdx();
    // a1, b2, c3 and d4: the diagonal mirror keeps the white king in place.
    if (k == 0 || k == 4 || k == 7 || k == 9) {
        uint32_t m = swapFileRank(value);
        if (pi.hasIdenticalPieces()) sortRuns(pi, m);
        if (m < value) value = m;
    }
}

/** A generated table kept in its own byte vector. */
class VectorStorage {
public:
    void resize(uint64_t size) { table.assign(size_t(size), 0); }
    uint8_t getByte(uint64_t i) const { return table[size_t(i)]; }
    void setByte(uint64_t i, uint8_t v) { table[size_t(i)] = v; }

private:
    std::vector<uint8_t> table;
};

/** Generator and prober of the table of one material over a storage kind S (resize, getByte,
 *  setByte). Table bytes for the side to move: 0 draw, 63 - g mated in 2g plies (63 is
 *  checkmate), 64 illegal, 64 + g mates in 2g - 1 plies, 255 not a valid index; during the
 *  generation 253 - k counts the k moves not yet shown to lose. */
template <typename S> class TBGen : public TBGenBase {
public:
    TBGen(const PieceCount& pieceCount, S& storage);

    /** Fills the table; false when maxTimeMillis (-1: no limit) ran out, was set to 0 by
     *  another thread, or a loss takes more moves than a byte holds. After false the bytes are
     *  partly written and must not be probed. */
    bool generate(const std::atomic<int64_t>& maxTimeMillis, bool verbose);

    /** Mate score of pos from the side to move's view, counted from the root at ply, or 0 for
     *  a draw. False for another material, castle rights or an illegal position. Reads only. */
    bool probeDTM(const Position& pos, int ply, int& score) const;

    /** The signed table byte of the index. */
    int getValue(const PositionIndex& pi) const { return int8_t(storage.getByte(pi.getIndex())); }

private:
    friend struct TBGenTest;

    PieceCount pieceCount;
    S& storage;
    int maxLossMoves = 62; // the longest loss that 63 - g can encode
};
