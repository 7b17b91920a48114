/*
 * Checks the BitBoard tables and bit operations against results found without them: squares listed
 * by hand, known steps between squares, and a slow walk along the rays. The slider test is
 * exhaustive over the blockers that matter, taking every subset of each square's rook and bishop
 * mask. Squares count along the ranks from A1 = 0, so H1 is 7 and A2 is 8.
 */
#include "bitBoard.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

uint64_t squares(std::initializer_list<int> sqs) {
    uint64_t b = 0;
    for (int s : sqs) b |= 1ULL << s;
    return b;
}

/** Independent ray walk: up to and including the first occupied square. */
uint64_t slowSlider(int sq, uint64_t occ, bool rook) {
    static const int rd[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    static const int bd[4][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
    const int(*dirs)[2] = rook ? rd : bd;
    uint64_t atk = 0;
    for (int d = 0; d < 4; d++) {
        int x = sq % 8 + dirs[d][0], y = sq / 8 + dirs[d][1];
        for (; x >= 0 && x < 8 && y >= 0 && y < 8; x += dirs[d][0], y += dirs[d][1]) {
            atk |= 1ULL << (y * 8 + x);
            // The square is added before this test, so a blocker belongs to the attack set
            // whatever its colour.
            if (occ & (1ULL << (y * 8 + x))) break;
        }
    }
    return atk;
}

} // namespace

using namespace Square;

TEST(BitBoardTest, fixedTables) {
    // Many cases sit on an edge, where a shift that wraps to the other side of the board would
    // show: a pawn on A2 attacks B3 alone, and one on E8 attacks nothing.
    struct Case {
        uint64_t actual, expected;
    } cases[] = {
        {BitBoard::knightAttacks[A1], squares({B3, C2})},
        {BitBoard::kingAttacks[H8], squares({G8, G7, H7})},
        {BitBoard::whitePawnAttacks[A2], squares({B3})},
        {BitBoard::blackPawnAttacks[H7], squares({G6})},
        {BitBoard::whitePawnAttacks[E8], 0},
        {BitBoard::blackPawnAttacks[E1], 0},
        {BitBoard::epCaptureMaskRank4[0], squares({B4})},
        {BitBoard::epCaptureMaskRank5[7], squares({G5})},
        {BitBoard::epCaptureMaskRank4[3], squares({C4, E4})},
        {BitBoard::whitePassedPawnMask[E7], squares({D8, E8, F8})},
        {BitBoard::blackPassedPawnMask[A2], squares({A1, B1})},
        {BitBoard::whitePassedPawnMask[C8], 0},
        {BitBoard::squaresBetween[A1][H8], squares({B2, C3, D4, E5, F6, G7})},
        {BitBoard::squaresBetween[H8][A1], squares({B2, C3, D4, E5, F6, G7})},
        {BitBoard::squaresBetween[A1][B3], 0},
        {BitBoard::squaresBetween[E1][E2], 0},
        {BitBoard::squaresBetween[E1][E1], 0},
        {BitBoard::squaresBetween[A4][H4], squares({B4, C4, D4, E4, F4, G4})},
        {BitBoard::rookAttacks(A1, 0), (BitBoard::fileMask[0] | BitBoard::rankMask[0]) & ~1ULL},
        {BitBoard::rookAttacks(A1, squares({A2, B1})), squares({A2, B1})},
        {BitBoard::bishopAttacks(D4, ~0ULL), squares({C3, E3, C5, E5})},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.actual);
}

TEST(BitBoardTest, direction) {
    // Along a line the expected value is the step between neighbouring squares: H1 is 7 and A8 is
    // 56, seven steps of 7. A knight's jump gives the plain difference, as G1 to F3 = 21 - 6 = 15.
    // Unrelated or equal squares give 0.
    struct Case {
        int from, to, expected;
    } cases[] = {
        {E1, E8, 8},  {E8, E1, -8}, {A1, H8, 9},  {H8, A1, -9}, {H1, A8, 7},  {A8, H1, -7},
        {A1, H1, 1},  {H1, A1, -1}, {G1, F3, 15}, {A1, B3, 17}, {A1, C2, 10}, {C2, A1, -10},
        {H1, G3, 15}, {H1, F2, 6},  {A1, B4, 0},  {E4, E4, 0},  {A1, H2, 0},  {H1, A2, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, BitBoard::direction(c.from, c.to)) << c.from << " " << c.to;
}

TEST(BitBoardTest, slidersMatchRayWalkForEverySubset) {
    for (int sq = 0; sq < 64; sq++) {
        for (int rook = 0; rook < 2; rook++) {
            uint64_t mask = rook ? BitBoard::rookMask[sq] : BitBoard::bishopMask[sq];
            // Every subset of the mask, with noise outside the mask that must not matter.
            uint64_t subset = 0;
            do {
                uint64_t occ = subset | (~mask & 0x9C3A55F00F1E2D4BULL);
                uint64_t got =
                    rook ? BitBoard::rookAttacks(sq, occ) : BitBoard::bishopAttacks(sq, occ);
                ASSERT_EQ(slowSlider(sq, occ, rook), got) << sq << (rook ? " rook" : " bishop");
                // Steps to the next subset by letting the borrow run through the bits outside the
                // mask. For mask 101 the order is 000, 001, 100, 101 and then 000 again, which
                // ends the loop; the empty subset is therefore tested first.
                subset = (subset - mask) & mask;
            } while (subset);
        }
    }
}

TEST(BitBoardTest, bitOperations) {
    struct Case {
        uint64_t b;
        int count, first;
    } cases[] = {
        {1, 1, 0},
        {0x8000000000000000ULL, 1, 63},
        {~0ULL, 64, 0},
        {0xF0F0ULL << 20, 8, 24},
        {0x0000000100000000ULL, 1, 32},
        {0x5555555555555554ULL, 31, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.count, BitBoard::bitCount(c.b));
        EXPECT_EQ(c.first, BitBoard::firstSquare(c.b));
    }
    // Bit 63 is set as a second bit, so the lowest one has to win; for i = 63 it stands alone.
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(i, BitBoard::firstSquare((1ULL << i) | (i < 63 ? 1ULL << 63 : 0)));
}
