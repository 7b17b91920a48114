#include "history.hpp"

#include <gtest/gtest.h>

#include <string>

#include "textio.hpp"

namespace {

// White knight on g1, so the entry of (white knight, f3) is reached through g1f3.
const Position& startPos() {
    static const Position pos = TextIO::readFEN(TextIO::startPositionFEN);
    return pos;
}
const Move g1f3(6, 21, EMPTY);

TEST(HistoryTest, UpdatesFollowTheWeightedAverage) {
    History ht;
    const Position& pos = startPos();
    EXPECT_EQ(0, ht.getHistScore(pos, g1f3));

    // Depth 0 adds no evidence.
    ht.addSuccess(pos, g1f3, 0);
    EXPECT_EQ(0, ht.getHistScore(pos, g1f3));

    // A fresh entry takes a depth-1 success fully: score 51199 orders as 49.
    ht.addSuccess(pos, g1f3, 1);
    EXPECT_EQ(49, ht.getHistScore(pos, g1f3));

    // Weight 1, score 51199; a failure at depth 2 (weight 6): 51199 * 1 / 7 = 7314 -> 7.
    ht.addFail(pos, g1f3, 2);
    EXPECT_EQ(7314 >> 10, ht.getHistScore(pos, g1f3));
}

TEST(HistoryTest, SaturatedWeightStillMovesTheScore) {
    History ht;
    const Position& pos = startPos();
    // Drive the entry to weight 1000 with score 0 by failures at depth 5 and above.
    for (int i = 0; i < 30; i++) ht.addFail(pos, g1f3, 9);
    EXPECT_EQ(0, ht.getHistScore(pos, g1f3));
    // (0 * 1000 + 56 * 51199) / 1056 = 2715 -> 2, and the weight stays 1000.
    ht.addSuccess(pos, g1f3, 5);
    EXPECT_EQ(2715 >> 10, ht.getHistScore(pos, g1f3));
    // Second success with weight 1000: (2715 * 1000 + 56 * 51199) / 1056 = 5286 -> 5.
    ht.addSuccess(pos, g1f3, 7);
    EXPECT_EQ(5286 >> 10, ht.getHistScore(pos, g1f3));
}

TEST(HistoryTest, ReScaleKeepsScoresAndQuartersWeights) {
    History ht;
    const Position& pos = startPos();
    // Weight 19 from a depth-3 success, then 4 after rescaling: a depth-1 failure then moves
    // the score to 51199 * 4 / 5 = 40959 -> 39 instead of 51199 * 19 / 20 = 48639 -> 47.
    ht.addSuccess(pos, g1f3, 3);
    ht.reScale();
    EXPECT_EQ(49, ht.getHistScore(pos, g1f3));
    ht.addFail(pos, g1f3, 1);
    EXPECT_EQ(40959 >> 10, ht.getHistScore(pos, g1f3));

    // Weight 3 rescales to 0: the next update replaces the score entirely.
    History h2;
    h2.addSuccess(pos, g1f3, 1);
    h2.addSuccess(pos, g1f3, 1);
    h2.addSuccess(pos, g1f3, 1);
    h2.reScale();
    h2.addFail(pos, g1f3, 1);
    EXPECT_EQ(0, h2.getHistScore(pos, g1f3));

    ht.init();
    EXPECT_EQ(0, ht.getHistScore(pos, g1f3));
}

TEST(HistoryTest, PrintShowsOrderingValuesThenWeights) {
    History ht;
    const Position& pos = startPos();
    ht.addSuccess(pos, g1f3, 9); // weight 56, score 51199
    testing::internal::CaptureStdout();
    ht.print();
    const std::string out = testing::internal::GetCapturedStdout();
    // Two tables of four groups of eight rank lines and a closing line each.
    int lines = 0;
    for (char c : out) lines += c == '\n';
    EXPECT_EQ(2 * 4 * 9, lines);
    // Group 1 (kings, queens, rooks) first; the knight is in group 2 (bishops, knights,
    // pawns), rank 3 is its sixth line, f3 the sixth value of the second piece.
    size_t pos0 = 0;
    for (int i = 0; i < 9 + 5; i++) pos0 = out.find('\n', pos0) + 1;
    const std::string line = out.substr(pos0, out.find('\n', pos0) - pos0);
    EXPECT_EQ("hist:  0  0  0  0  0  0  0  0    0  0  0  0  0 49  0  0    0  0  0  0  0  0  0  0",
              line);
    // In the weight table the same place shows 56 * 100 / 1001 = 5.
    for (int i = 0; i < 36; i++) pos0 = out.find('\n', pos0) + 1;
    const std::string wline = out.substr(pos0, out.find('\n', pos0) - pos0);
    EXPECT_EQ("hist:  0  0  0  0  0  0  0  0    0  0  0  0  0  5  0  0    0  0  0  0  0  0  0  0",
              wline);
}

} // namespace
