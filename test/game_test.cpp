// The game record and its console commands, driven in-process by two scripted participants.
#include "game.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "textio.hpp"

namespace {

/** A participant that is never asked to move here; it records what the commands tell it. */
class TestPlayer : public Player {
public:
    explicit TestPlayer(bool human0, std::vector<std::string>& log0) : human(human0), log(log0) {}
    std::string getCommand(const Position&, bool, const std::vector<Position>&) override {
        return "quit";
    }
    bool isHumanPlayer() override { return human; }
    void useBook(bool on) override { log.push_back(name() + " book " + (on ? "on" : "off")); }
    void timeLimit(int minT, int maxT) override {
        log.push_back(name() + " time " + std::to_string(minT) + " " + std::to_string(maxT));
    }
    void clearTT() override { log.push_back(name() + " clear"); }
    std::string name() const { return human ? "human" : "computer"; }

private:
    bool human;
    std::vector<std::string>& log;
};

/** The record's fields for the checks, and standard output caught. */
struct TestGame : Game {
    explicit TestGame(std::vector<std::string>& log)
        : Game(std::make_unique<TestPlayer>(true, log), std::make_unique<TestPlayer>(false, log)) {}
    using Game::currMove;
    using Game::moveList;
    using Game::pendingDrawOffer;
    using Game::pos;
    bool humanIsWhite() { return whitePlayer->isHumanPlayer(); }
};

class GameTest : public ::testing::Test {
protected:
    void SetUp() override { saved = std::cout.rdbuf(out.rdbuf()); }
    void TearDown() override { std::cout.rdbuf(saved); }

    /** Output written since the last call. */
    std::string output() {
        std::string s = out.str();
        out.str("");
        return s;
    }
    void play(TestGame& g, const std::vector<std::string>& texts) {
        for (const std::string& t : texts) ASSERT_TRUE(g.processString(t)) << t;
    }

    std::ostringstream out;
    std::streambuf* saved = nullptr;
    std::vector<std::string> log;
};

TEST_F(GameTest, PerfTCountsLegalMoveTrees) {
    const struct {
        const char* fen;
        int depth;
        uint64_t nodes;
    } cases[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 3, 8902},
        {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 3, 97862},
        {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 4, 43238},
        {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", 2, 0}, // stalemate
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 0, 1},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", -3, 1},
    };
    for (const auto& c : cases) {
        Position pos = TextIO::readFEN(c.fen);
        EXPECT_EQ(c.nodes, Game::perfT(pos, c.depth)) << c.fen << " " << c.depth;
        EXPECT_EQ(c.fen, TextIO::toFEN(pos));
    }
}

TEST_F(GameTest, GameStateFromThePosition) {
    const struct {
        const char* fen;
        GameState state;
        const char* text;
        const char* result;
    } cases[] = {
        {"7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", WHITE_MATE, "Game over, white mates!", "1-0"},
        {"8/8/8/8/8/6k1/6q1/7K w - - 0 1", BLACK_MATE, "Game over, black mates!", "0-1"},
        {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", BLACK_STALEMATE, "Game over, draw by stalemate!",
         "1/2-1/2"},
        {"8/8/8/8/8/5k2/5p2/5K2 w - - 0 1", WHITE_STALEMATE, "Game over, draw by stalemate!",
         "1/2-1/2"},
        {"8/8/4k3/8/8/8/4K3/8 w - - 0 1", DRAW_NO_MATE, "Game over, draw by impossibility of mate!",
         "1/2-1/2"},
        {"8/8/4k3/8/8/2N5/4K3/8 b - - 0 1", DRAW_NO_MATE,
         "Game over, draw by impossibility of mate!", "1/2-1/2"},
        // Bishops all on light squares, then on both colours.
        {"8/8/4kb2/8/8/2B5/4K3/4B3 w - - 0 1", DRAW_NO_MATE,
         "Game over, draw by impossibility of mate!", "1/2-1/2"},
        {"8/8/4k1b1/8/8/2B5/4K3/8 w - - 0 1", ALIVE, "", "*"},
        {"8/8/4kn2/8/8/2B5/4K3/8 w - - 0 1", ALIVE, "", "*"},
        {"8/8/4k3/8/8/2NN4/4K3/8 w - - 0 1", ALIVE, "", "*"},
        {"8/8/4k3/8/8/8/4KP2/8 w - - 0 1", ALIVE, "", "*"},
    };
    for (const auto& c : cases) {
        TestGame g(log);
        ASSERT_TRUE(g.processString(std::string("setpos ") + c.fen));
        EXPECT_EQ(c.state, g.getGameState()) << c.fen;
        EXPECT_EQ(c.text, g.getGameStateString()) << c.fen;
        EXPECT_EQ(c.result, g.getPGNResultString()) << c.fen;
    }
}

TEST_F(GameTest, CommandsReachTheParticipants) {
    TestGame g(log);
    EXPECT_EQ((std::vector<std::string>{"human clear", "computer clear"}), log);
    log.clear();
    EXPECT_TRUE(g.processString("book off"));
    EXPECT_TRUE(g.processString("book on"));
    EXPECT_TRUE(g.processString("time 5000"));
    EXPECT_EQ((std::vector<std::string>{"human book off", "computer book off", "human book on",
                                        "computer book on", "human time 5000 5000",
                                        "computer time 5000 5000"}),
              log);
    EXPECT_EQ("", output());
    // Bad arguments are reported, change nothing and are then tried as moves.
    log.clear();
    for (const char* bad : {"book maybe", "time x", "time", "time 2.5", "perft x", "perft 1.5",
                            "setpos", "draw something", "nonsense"})
        EXPECT_FALSE(g.processString(bad)) << bad;
    // A negative time is a number, but no time: the command is refused as such.
    EXPECT_TRUE(g.processString("time -1"));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ("Can not parse number: x\nCan not parse number: time\nCan not parse number: 2.5\n"
              "Can not parse number: x\nCan not parse number: 1.5\nTime must not be negative: -1\n",
              output());
    EXPECT_EQ(0, g.currMove);
}

TEST_F(GameTest, SetposErrorsLeaveTheGame) {
    TestGame g(log);
    play(g, {"e4"});
    const std::string before = TextIO::toFEN(g.pos);
    EXPECT_TRUE(g.processString("setpos 8/8/8/8 w - -"));
    EXPECT_TRUE(g.processString("setpos "));
    const std::string out = output();
    EXPECT_EQ(0u, out.find("Invalid FEN: 8/8/8/8 w - - (")) << out;
    EXPECT_NE(std::string::npos, out.find("\nInvalid FEN:  (")) << out;
    EXPECT_EQ(before, TextIO::toFEN(g.pos));
    EXPECT_EQ(1, g.currMove);

    // A position with black to move: the human takes black.
    EXPECT_TRUE(g.processString("setpos 4k3/8/8/8/8/8/8/4K2R b K - 3 7"));
    EXPECT_EQ(0, g.currMove);
    EXPECT_FALSE(g.humanIsWhite());
    EXPECT_TRUE(g.processString("getpos"));
    EXPECT_EQ("4k3/8/8/8/8/8/8/4K2R b K - 3 7\n", output());
}

TEST_F(GameTest, UndoRedoAndTheMoveList) {
    TestGame g(log);
    EXPECT_TRUE(g.processString("undo"));
    EXPECT_TRUE(g.processString("redo"));
    EXPECT_EQ("Nothing to undo\nNothing to redo\n", output());
    EXPECT_TRUE(g.humanIsWhite());

    play(g, {"e4", "e5", "Nf3"});
    EXPECT_TRUE(g.processString("list"));
    EXPECT_EQ("  1.  e4         e5        \n  2.  Nf3" + std::string(18, ' ') + "\n", output());
    EXPECT_TRUE(g.processString("undo"));
    EXPECT_FALSE(g.humanIsWhite()); // the one who asked is to move again
    EXPECT_TRUE(g.processString("undo"));
    EXPECT_TRUE(g.processString("redo"));
    EXPECT_EQ("rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2", TextIO::toFEN(g.pos));
    EXPECT_TRUE(g.processString("redo"));
    EXPECT_EQ(3, g.currMove);
    EXPECT_TRUE(g.processString("redo"));
    EXPECT_EQ("Nothing to redo\n", output());

    // A new move drops the moves that could be replayed.
    play(g, {"undo", "d4"});
    EXPECT_EQ(3u, g.moveList.size());
    EXPECT_TRUE(g.processString("redo"));
    EXPECT_EQ("Nothing to redo\n", output());

    // A record that starts with black to move; a resignation ends the list with the result.
    EXPECT_TRUE(g.processString("setpos 4k3/8/8/8/8/8/8/4K2R b K - 3 7"));
    play(g, {"Kd7", "O-O", "Kc7", "resign"});
    EXPECT_EQ(RESIGN_WHITE, g.getGameState());
    EXPECT_EQ("Game over, white resigns!", g.getGameStateString());
    EXPECT_TRUE(g.processString("list"));
    EXPECT_EQ("  7.  ...        Kd7       \n  8.  O-O        Kc7       \n0-1\n", output());
    EXPECT_EQ("7. ... Kd7 8. O-O Kc7 0-1", g.getMoveListString(true));
    EXPECT_FALSE(g.processString("Rf7")); // no move once the game is over
    EXPECT_TRUE(g.processString("undo"));
    EXPECT_EQ(ALIVE, g.getGameState()); // taking back reopens the game
}

TEST_F(GameTest, RedoClearsAnEnPassantSquareNoPawnCanTake) {
    TestGame g(log);
    play(g, {"e4"});
    const std::string afterE4 = TextIO::toFEN(g.pos);
    EXPECT_NE(std::string::npos, afterE4.find(" b KQkq - "));
    play(g, {"undo", "redo"});
    EXPECT_EQ(afterE4, TextIO::toFEN(g.pos));

    // A square that can be taken stays.
    play(g, {"d5", "e5", "f5"});
    const std::string afterF5 = TextIO::toFEN(g.pos);
    EXPECT_NE(std::string::npos, afterF5.find(" w KQkq f6 "));
    play(g, {"undo", "redo"});
    EXPECT_EQ(afterF5, TextIO::toFEN(g.pos));
    play(g, {"exf6"});
}

TEST_F(GameTest, RepetitionClaims) {
    TestGame g(log);
    play(g, {"Nf3", "Nf6", "Ng1", "Ng8", "Nf3", "Nf6", "Ng1"});
    // Ng8 would be the third occurrence of the start position; the claim does not play it.
    EXPECT_TRUE(g.processString("draw rep Ng8"));
    EXPECT_EQ(DRAW_REP, g.getGameState());
    EXPECT_EQ("Game over, draw by repetition! [Ng8]", g.getGameStateString());
    EXPECT_EQ(7, g.currMove);
    EXPECT_EQ("1/2-1/2", g.getPGNResultString());

    // Without the move the position on the board has been there only twice: no draw, the
    // next move carries an offer.
    play(g, {"undo", "swap", "redo", "swap"});
    EXPECT_EQ(ALIVE, g.getGameState());
    EXPECT_TRUE(g.processString("draw rep"));
    EXPECT_EQ(ALIVE, g.getGameState());
    EXPECT_EQ(7, g.currMove);
    EXPECT_TRUE(g.pendingDrawOffer);
    play(g, {"Ng8"});
    EXPECT_TRUE(g.haveDrawOffer());
    EXPECT_TRUE(g.processString("draw rep"));
    EXPECT_EQ("Game over, draw by repetition!", g.getGameStateString());
}

TEST_F(GameTest, FiftyMoveClaimsOffersAndAgreement) {
    TestGame g(log);
    ASSERT_TRUE(g.processString("setpos 4k3/8/8/8/8/8/8/4K2R w K - 99 80"));
    EXPECT_TRUE(g.processString("draw 50"));
    EXPECT_EQ(ALIVE, g.getGameState());
    EXPECT_TRUE(g.processString("draw 50 Rh2"));
    EXPECT_EQ("Game over, draw by 50 move rule! [Rh2]", g.getGameStateString());
    EXPECT_EQ(0, g.currMove);
    EXPECT_TRUE(g.processString("draw offer Rh2")); // nothing once the game is over
    EXPECT_EQ(0, g.currMove);

    // A failed claim plays its move with a draw offer, which the other side may accept.
    EXPECT_TRUE(g.processString("new"));
    EXPECT_TRUE(g.processString("draw 50 e4"));
    EXPECT_EQ(1, g.currMove);
    EXPECT_TRUE(g.haveDrawOffer());
    EXPECT_TRUE(g.processString("list"));
    EXPECT_EQ("  1.  e4 (d)" + std::string(15, ' ') + "\n", output());
    EXPECT_TRUE(g.processString("draw accept"));
    EXPECT_EQ("Game over, draw by agreement!", g.getGameStateString());

    // Without an offer "draw accept" does nothing.
    play(g, {"new", "e4", "draw accept"});
    EXPECT_EQ(ALIVE, g.getGameState());
    EXPECT_EQ("", output());
}

TEST_F(GameTest, DrawCommandsPlayOnlyTheirMove) {
    // The text after the draw command is a move, never another command.
    for (const char* cmd : {"draw offer new", "draw rep new", "draw 50 new", "draw offer undo",
                            "draw offer xyz", "draw rep "}) {
        TestGame g(log);
        play(g, {"e4"});
        EXPECT_TRUE(g.processString(cmd)) << cmd;
        EXPECT_EQ(1, g.currMove) << cmd;
        EXPECT_TRUE(g.pendingDrawOffer) << cmd;
        play(g, {"e5"});
        EXPECT_TRUE(g.haveDrawOffer()) << cmd;
    }
    // "swap" keeps a waiting offer, "undo" drops it.
    TestGame g(log);
    play(g, {"e4", "draw offer ", "swap"});
    EXPECT_TRUE(g.pendingDrawOffer);
    play(g, {"undo"});
    EXPECT_FALSE(g.pendingDrawOffer);
}

TEST_F(GameTest, HistoryReachesBackToTheLastIrreversibleMove) {
    TestGame g(log);
    std::vector<Position> history;
    g.getHistory(history);
    EXPECT_TRUE(history.empty());
    play(g, {"e4", "Nf6", "Nc3", "Nxe4", "Nf3", "Ng5"});
    g.getHistory(history);
    ASSERT_EQ(2u, history.size());
    EXPECT_EQ(0, history[0].halfMoveClock); // right after Nxe4
    EXPECT_EQ(1, history[1].halfMoveClock);
    play(g, {"d4"});
    g.getHistory(history);
    EXPECT_TRUE(history.empty());
}

} // namespace
