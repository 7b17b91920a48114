// The program as a whole: its command line, and a real chess client that no one here wrote
// playing a short game with it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "engineProcess.hpp"
#include "moveGen.hpp"
#include "position.hpp"
#include "textio.hpp"

namespace {

TEST(Main, EveryCommandLineStartsUciMode) {
    // "txt" alone starts the console game (its own tests); "tree" needs exactly one file name.
    const std::vector<std::vector<std::string>> argLists{
        {},
        {"TXT"},
        {"txt", "x"},
        {"tree"},
        {"tree", "a", "b"},
        {"-nonuma"},
        {"-nonuma", "x"},
        {"--help"},
    };
    for (const auto& args : argLists) {
        std::vector<std::string> argv{enginePath()};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess e(argv);
        ASSERT_TRUE(e.started());
        e.send("uci");
        e.send("isready");
        e.send("go depth 2");
        EXPECT_TRUE(e.waitFor("uciok", 10000)) << argv.size();
        EXPECT_TRUE(e.waitFor("readyok", 10000));
        EXPECT_TRUE(e.waitFor("bestmove", 10000));
        e.send("quit");
        EXPECT_EQ(0, e.waitExit(10000));
    }
}

const char* polyglotPath = "/usr/games/polyglot";

bool legalMove(Position& pos, const std::string& text, Move& move) {
    move = TextIO::uciStringToMove(text);
    MoveList legal;
    MoveGen::generateLegal(pos, legal);
    for (int i = 0; i < legal.size; i++)
        if (legal[i] == move) return true;
    return false;
}

TEST(Main, ShortGameThroughPolyglot) {
    if (access(polyglotPath, X_OK) != 0) {
        if (std::getenv("CI")) FAIL() << "Debian's polyglot is not installed";
        GTEST_SKIP() << "Debian's polyglot is not installed";
    }
    // The adapter speaks xboard to us and UCI to the engine. It keeps its files in HOME and
    // the working directory, both scratch here.
    struct ScratchDir {
        ScratchDir() {
            char tmpl[] = "/tmp/orvanePolyglotXXXXXX";
            path = mkdtemp(tmpl);
        }
        ~ScratchDir() { (void)!std::system(("rm -rf '" + path + "'").c_str()); }
        std::string path;
    } scratch;
    const std::string& dir = scratch.path;
    ChildProcess pg({polyglotPath, "-noini", "-ec", enginePath(), "-log", "false"}, {"HOME=" + dir},
                    dir);
    ASSERT_TRUE(pg.started());
    pg.send("xboard");
    pg.send("protover 2");
    ASSERT_TRUE(pg.waitFor("feature done=1", 10000));
    pg.send("new");
    pg.send("level 0 0:02 0");
    pg.send("post");

    // We play 1. e4, the engine answers; then it plays both sides for a few moves, always
    // with two seconds on the clock (xboard counts centiseconds). Every move must be legal where it
    // is played.
    Position pos = TextIO::readFEN(TextIO::startPositionFEN);
    Move m;
    ASSERT_TRUE(legalMove(pos, "e2e4", m));
    UndoRecord ui;
    pos.makeMove(m, ui);
    pg.send("time 200");
    pg.send("otim 200");
    pg.send("usermove e2e4");
    const int plies = 8;
    for (int ply = 0; ply < plies; ply++) {
        if (ply > 0) {
            pg.send("time 200");
            pg.send("otim 200");
            pg.send("go");
        }
        std::string line;
        ASSERT_TRUE(pg.waitFor("move ", line, slowBuild ? 30000 : 10000)) << "ply " << ply;
        const std::string text = line.substr(5);
        ASSERT_TRUE(legalMove(pos, text, m)) << text << " in " << TextIO::toFEN(pos);
        pos.makeMove(m, ui);
    }
    // The engine's search output reached the client as thinking lines.
    bool thinking = false;
    for (const std::string& l : pg.lines) thinking |= !l.empty() && l[0] >= '1' && l[0] <= '9';
    EXPECT_TRUE(thinking);

    pg.send("ping 7");
    EXPECT_TRUE(pg.waitFor("pong 7", 10000));
    pg.send("quit");
    EXPECT_EQ(0, pg.waitExit(10000));
}

} // namespace
