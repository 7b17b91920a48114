// Read-only attack and mask tables, slider lookups and bit operations on 64-bit boards.
// Bit n of a bitboard is square n (a1 = 0). Every table is built before main runs and never
// written again, so all threads read them without locks.
#pragma once

#include <cstdint>

#include "piece.hpp"

#if ORVANE_PEXT
#include <immintrin.h>
#endif

class BitBoard {
public:
    static constexpr uint64_t maskCorners = 0x8100000000000081ULL;
    static constexpr uint64_t maskLightSquares = 0x55AA55AA55AA55AAULL;
    static constexpr uint64_t maskDarkSquares = 0xAA55AA55AA55AA55ULL;
    static constexpr uint64_t maskRanks1And8 = 0xFF000000000000FFULL;
    static constexpr uint64_t maskFileA = 0x0101010101010101ULL;
    static constexpr uint64_t maskFileH = 0x8080808080808080ULL;
    static constexpr uint64_t maskFileAB = 0x0303030303030303ULL;
    static constexpr uint64_t maskFileGH = 0xC0C0C0C0C0C0C0C0ULL;
    static constexpr uint64_t fileMask[8] = {maskFileA << 0, maskFileA << 1, maskFileA << 2,
                                             maskFileA << 3, maskFileA << 4, maskFileA << 5,
                                             maskFileA << 6, maskFileA << 7};
    static constexpr uint64_t rankMask[8] = {0xFFULL << 0,  0xFFULL << 8,  0xFFULL << 16,
                                             0xFFULL << 24, 0xFFULL << 32, 0xFFULL << 40,
                                             0xFFULL << 48, 0xFFULL << 56};

    static uint64_t kingAttacks[64];
    static uint64_t knightAttacks[64];
    static uint64_t whitePawnAttacks[64];
    static uint64_t blackPawnAttacks[64];
    static uint64_t whitePassedPawnMask[64];
    static uint64_t blackPassedPawnMask[64];
    static uint64_t squaresBetween[64][64];
    static uint64_t rookMask[64];
    static uint64_t bishopMask[64];
    static uint64_t epCaptureMaskRank4[8];
    static uint64_t epCaptureMaskRank5[8];

    // Multipliers and shifts come from the generated table in bitBoardMagics.inc.
    static uint64_t rookMagic[64];
    static uint64_t bishopMagic[64];
    static int rookShift[64];
    static int bishopShift[64];
    static uint64_t* rookAttackTable[64];
    static uint64_t* bishopAttackTable[64];
    /** All slider attack sets, rook blocks then bishop blocks, 64-byte aligned. */
    static uint64_t* sliderAttackStorage;

    static const int8_t directionTable[239];
    static const int deBruijnIndex[64];

    /** Builds every table; run once by the unit's static initialiser. */
    static void initTables();

    static uint64_t rookAttacks(int sq, uint64_t occupied) {
#if ORVANE_PEXT
        return rookAttackTable[sq][_pext_u64(occupied, rookMask[sq])];
#else
        return rookAttackTable[sq]
                              [sliderIndex(occupied & rookMask[sq], rookMagic[sq], rookShift[sq])];
#endif
    }
    static uint64_t bishopAttacks(int sq, uint64_t occupied) {
#if ORVANE_PEXT
        return bishopAttackTable[sq][_pext_u64(occupied, bishopMask[sq])];
#else
        return bishopAttackTable[sq][sliderIndex(occupied & bishopMask[sq], bishopMagic[sq],
                                                 bishopShift[sq])];
#endif
    }

    /** Unit step from one square toward another along a line, the offset itself for a knight
     *  jump, 0 otherwise. */
    static int direction(int from, int to) {
        int offs = to + (to | 7) - from - (from | 7) + 0x77;
        return directionTable[offs];
    }

    static int bitCount(uint64_t b) {
#if ORVANE_HW_BITS
        return __builtin_popcount(uint32_t(b)) + __builtin_popcount(uint32_t(b >> 32));
#else
        b = b - ((b >> 1) & 0x5555555555555555ULL);
        b = (b & 0x3333333333333333ULL) + ((b >> 2) & 0x3333333333333333ULL);
        b = (b + (b >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
        return int((b * 0x0101010101010101ULL) >> 56);
#endif
    }

    /** Index of the lowest set bit; b is never 0. */
    static int firstSquare(uint64_t b) {
#if ORVANE_HW_BITS
        return __builtin_ctzll(b);
#else
        return deBruijnIndex[((b & (~b + 1)) * 0x07EDD5E59A4E28C2ULL) >> 58];
#endif
    }

    /** Lowest square of b, which is removed from b. */
    static int extractSquare(uint64_t& b) {
        int sq = firstSquare(b);
        b &= b - 1;
        return sq;
    }

    static uint64_t bit(int sq) {
        return 1ULL << sq;
    }

    /** Squares attacked by all pawns of a colour, shifted as a set. */
    static uint64_t wPawnAttacksMask(uint64_t mask) {
        return ((mask & ~maskFileA) << 7) | ((mask & ~maskFileH) << 9);
    }
    static uint64_t bPawnAttacksMask(uint64_t mask) {
        return ((mask & ~maskFileA) >> 9) | ((mask & ~maskFileH) >> 7);
    }

    static uint64_t northFill(uint64_t mask) {
        mask |= mask << 8;
        mask |= mask << 16;
        mask |= mask << 32;
        return mask;
    }
    static uint64_t southFill(uint64_t mask) {
        mask |= mask >> 8;
        mask |= mask >> 16;
        mask |= mask >> 32;
        return mask;
    }

private:
    static int sliderIndex(uint64_t masked, uint64_t magic, int shift) {
#if defined(__i386__)
        // 32-bit builds: the 64-bit product is formed from 32-bit halves, then shifted.
        uint32_t lo = uint32_t(masked), hi = uint32_t(masked >> 32);
        uint32_t mlo = uint32_t(magic), mhi = uint32_t(magic >> 32);
        uint64_t prodLo = uint64_t(lo) * mlo;
        uint32_t prodHi = uint32_t(prodLo >> 32) + lo * mhi + hi * mlo;
        return int(prodHi >> (shift - 32));
#else
        return int((masked * magic) >> shift);
#endif
    }
};

namespace detail {
// Builds the tables before any later static initialiser of a unit that includes this header.
inline const bool bitBoardTablesReady = (BitBoard::initTables(), true);
} // namespace detail
