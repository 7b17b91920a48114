#include "computerPlayer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include "evaluate.hpp"
#include "moveGen.hpp"
#include "parameters.hpp"
#include "position.hpp"
#include "search.hpp"
#include "tbprobe.hpp"
#include "textio.hpp"
#include "util.hpp"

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

/** A game from fen through the moves (SAN): the final position, and the game's history as
 *  positions and as the keys of those positions. */
struct Line {
    Line(const std::string& fen, const std::vector<std::string>& moves)
        : pos(TextIO::readFEN(fen)) {
        for (const std::string& text : moves) {
            const Move m = TextIO::stringToMove(pos, text);
            EXPECT_FALSE(m.isEmpty()) << text;
            history.push_back(pos);
            keys.push_back(pos.hashKey);
            UndoRecord ui;
            pos.makeMove(m, ui);
            TextIO::fixupEnPassantSquare(pos);
        }
        keys.push_back(0); // the spare slot
    }
    Position pos;
    std::vector<Position> history;
    std::vector<uint64_t> keys;
};

const std::vector<std::string> knightDance{"Nf3", "Nf6", "Ng1", "Ng8", "Nf3", "Nf6", "Ng1"};

TEST(ComputerPlayer, DrawClaimsBeforeAndAfterTheMove) {
    const std::string start = TextIO::startPositionFEN;
    const std::string rook = "4k3/8/8/8/8/8/8/4K2R w K - 99 80";
    std::vector<std::string> fullDance = knightDance;
    fullDance.push_back("Ng8");
    const struct {
        std::string fen;
        std::vector<std::string> moves;
        std::string move;
        std::string claim;
    } cases[] = {
        {start, knightDance, "Ng8", "draw rep Ng8"},
        {start, knightDance, "Ne4", ""},
        {start, fullDance, "Nf3", "draw rep"}, // the start position's third occurrence
        {start, {"Nf3", "Nf6", "Ng1"}, "Ng8", ""},
        {rook, {}, "Rh2", "draw 50 Rh2"},
        {rook, {}, "Kd1", "draw 50 Kd1"},
        {"4k3/8/8/8/8/8/4P3/4K2R w K - 99 80", {}, "e4", ""},
        {"4k3/8/8/8/8/8/8/4K2R w K - 100 80", {}, "Rh2", "draw 50"},
    };
    for (const auto& c : cases) {
        Line line(c.fen, c.moves);
        const std::string fenBefore = TextIO::toFEN(line.pos);
        const Move m = TextIO::stringToMove(line.pos, c.move);
        ASSERT_FALSE(m.isEmpty()) << c.move;
        EXPECT_EQ(c.claim,
                  ComputerPlayer::canClaimDraw(line.pos, line.keys, int(line.history.size()), m))
            << c.fen << " " << c.move;
        EXPECT_EQ(fenBefore, TextIO::toFEN(line.pos));
    }
}

class ComputerPlayerOutput : public ::testing::Test {
protected:
    void SetUp() override { saved = std::cout.rdbuf(out.rdbuf()); }
    void TearDown() override { std::cout.rdbuf(saved); }
    std::ostringstream out;
    std::streambuf* saved = nullptr;
};

TEST_F(ComputerPlayerOutput, CommandsForTheGame) {
    ComputerPlayer cp;
    const std::vector<Position> none;

    // Mated or stalemated: let the person move.
    EXPECT_EQ("swap",
              cp.getCommand(TextIO::readFEN("7k/6Q1/6K1/8/8/8/8/8 b - - 0 1"), false, none));
    EXPECT_EQ("swap",
              cp.getCommand(TextIO::readFEN("7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"), false, none));

    // The book answers the start position and says what it had.
    const Position start = TextIO::readFEN(TextIO::startPositionFEN);
    const std::string bookMove = cp.getCommand(start, false, none);
    const std::string printed = out.str();
    EXPECT_EQ(0u, printed.find("Book moves: ")) << printed;
    EXPECT_NE(std::string::npos, printed.find(" " + bookMove + "(")) << printed << bookMove;
    out.str("");

    // A single legal move is played at once, although the player may think 10 s.
    cp.useBook(false);
    const int64_t t0 = currentTimeMillis();
    EXPECT_EQ("Kb8", cp.getCommand(TextIO::readFEN("k7/7R/1K6/8/8/8/8/8 b - - 1 1"), false, none));
    EXPECT_LT(currentTimeMillis() - t0, 2000);
    EXPECT_EQ("", out.str());

    cp.timeLimit(50, 50);
    // At the limit of the fifty-move rule a lost side claims, a mating side mates.
    EXPECT_EQ("draw 50",
              cp.getCommand(TextIO::readFEN("7k/8/8/8/8/8/8/K6q w - - 100 80"), false, none));
    EXPECT_EQ("Qa8#",
              cp.getCommand(TextIO::readFEN("7k/8/6K1/8/8/8/Q7/8 w - - 100 80"), false, none));

    // Black's only move repeats the position for the third time and black is lost: a search
    // runs and the player claims instead of moving.
    Line line("7k/3N4/5K1P/8/8/3B4/8/R7 w - - 0 1",
              {"Ra2", "Kg8", "Ra1", "Kh8", "Ra2", "Kg8", "Ra1"});
    EXPECT_EQ("draw rep Kh8", cp.getCommand(line.pos, false, line.history));
}

TEST(ComputerPlayer, SearchPositionForTheTestSuite) {
    ComputerPlayer cp;
    Position mateInOne =
        TextIO::readFEN("r1bqkbnr/pppp1ppp/2n5/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR w KQkq - 0 1");
    auto r = cp.searchPosition(mateInOne, 200);
    EXPECT_EQ(TextIO::stringToMove(mateInOne, "Qxf7"), r.first);
    EXPECT_EQ(MATE0 - 2, r.first.score);
    EXPECT_EQ(0u, r.second.find("Qxf7# ")) << r.second;

    // Nothing to play: no move, the position's value, no line.
    const struct {
        const char* fen;
        int score;
    } ends[] = {{"7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", -(MATE0 - 1)},
                {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", 0}};
    for (const auto& e : ends) {
        Position pos = TextIO::readFEN(e.fen);
        r = cp.searchPosition(pos, 1000);
        EXPECT_TRUE(r.first.isEmpty()) << e.fen;
        EXPECT_EQ(e.score, r.first.score) << e.fen;
        EXPECT_EQ("", r.second);
        EXPECT_EQ(e.fen, TextIO::toFEN(pos));
    }
}

} // namespace
