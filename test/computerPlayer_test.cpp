#include "computerPlayer.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "evaluate.hpp"
#include "parameters.hpp"
#include "position.hpp"
#include "tbprobe.hpp"

namespace {

TEST(ComputerPlayer, EngineNameAndAboutText) {
    EXPECT_EQ(std::string("Orvane 1.0") + (sizeof(void*) == 4 ? " 32-bit" : ""),
              ComputerPlayer::engineName);
    ComputerPlayer::initEngine();
    auto about = Parameters::instance().getParam("UCI_EngineAbout");
    ASSERT_TRUE(about);
    EXPECT_EQ(ComputerPlayer::engineName + " by Dalmerk, see https://dalmerk.example.net/orvane",
              about->getString());
}

TEST(ComputerPlayer, InitEngineFillsPieceValuesAndRunsItsListeners) {
    ComputerPlayer::initEngine();
    for (int p = WHITE_KING; p <= BLACK_PAWN; p++) pieceValue[p] = -1;
    int mobility[64][9];
    std::memcpy(mobility, Evaluate::knightMobilityScore, sizeof(mobility));
    std::memset(Evaluate::knightMobilityScore, 0, sizeof(mobility));
    TBProbe::maxPieces = 0;

    ComputerPlayer::initEngine();

    const int expected[6] = {9900, 1254, 607, 398, 398, 100};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(expected[i], pieceValue[WHITE_KING + i]);
        EXPECT_EQ(expected[i], pieceValue[BLACK_KING + i]);
    }
    EXPECT_EQ(0, std::memcmp(mobility, Evaluate::knightMobilityScore, sizeof(mobility)));
    EXPECT_EQ(4, TBProbe::maxPieces); // the tablebases were initialised from the defaults

    // The tablebase listener follows each of its three options.
    TBProbe::maxPieces = 0;
    Parameters::instance().set("GaviotaTbCache", "2");
    EXPECT_EQ(4, TBProbe::maxPieces);
    TBProbe::maxPieces = 0;
    Parameters::instance().set("SyzygyPath", "");
    EXPECT_EQ(4, TBProbe::maxPieces);
    Parameters::instance().set("GaviotaTbCache", "1");
}

} // namespace
