#include "killerTable.hpp"

#include <gtest/gtest.h>

namespace {

const Move e2e4(12, 28, EMPTY), g1f3(6, 21, EMPTY), b1c3(1, 18, EMPTY);

TEST(KillerTableTest, NewestKillerFirstWithoutDuplicates) {
    KillerTable kt;
    EXPECT_EQ(0, kt.getKillerScore(3, e2e4));

    kt.addKiller(3, e2e4);
    EXPECT_EQ(54, kt.getKillerScore(3, e2e4));
    EXPECT_EQ(0, kt.getKillerScore(4, e2e4)); // rows are per ply

    kt.addKiller(3, g1f3);
    EXPECT_EQ(54, kt.getKillerScore(3, g1f3));
    EXPECT_EQ(53, kt.getKillerScore(3, e2e4));

    // The move already in slot 0 changes nothing.
    kt.addKiller(3, g1f3);
    EXPECT_EQ(54, kt.getKillerScore(3, g1f3));
    EXPECT_EQ(53, kt.getKillerScore(3, e2e4));

    // The move in slot 1 moves up; the old slot 0 becomes slot 1.
    kt.addKiller(3, e2e4);
    EXPECT_EQ(54, kt.getKillerScore(3, e2e4));
    EXPECT_EQ(53, kt.getKillerScore(3, g1f3));

    // A third move pushes the oldest out.
    kt.addKiller(3, b1c3);
    EXPECT_EQ(54, kt.getKillerScore(3, b1c3));
    EXPECT_EQ(53, kt.getKillerScore(3, e2e4));
    EXPECT_EQ(0, kt.getKillerScore(3, g1f3));

    kt.clear();
    EXPECT_EQ(0, kt.getKillerScore(3, b1c3));
    EXPECT_EQ(0, kt.getKillerScore(3, e2e4));
}

TEST(KillerTableTest, PliesBeyondTheTableAreIgnored) {
    KillerTable kt;
    kt.addKiller(199, e2e4);
    EXPECT_EQ(54, kt.getKillerScore(199, e2e4));
    kt.addKiller(200, g1f3);
    kt.addKiller(250, g1f3);
    EXPECT_EQ(0, kt.getKillerScore(200, g1f3));
    EXPECT_EQ(0, kt.getKillerScore(250, g1f3));
    EXPECT_EQ(54, kt.getKillerScore(199, e2e4));
}

TEST(KillerTableTest, QuietPromotionIsRecordedButScoresNoPlainMove) {
    KillerTable kt;
    const Move promo(52, 60, WHITE_QUEEN);
    kt.addKiller(5, promo);
    // The plain move with the same squares is not the killer.
    EXPECT_EQ(0, kt.getKillerScore(5, Move(52, 60, EMPTY)));
}

} // namespace
