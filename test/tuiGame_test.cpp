// The text console game as a person sees it: "txt" sessions through a pipe, with the prompts
// taken out of the output.
#include "tuiGame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "engineProcess.hpp"
#include "textio.hpp"

namespace {

// Drives the text console with scripted commands and compares what it prints with the expected
// lines. The scripted tests pass a whole input to runConsole, which strips the prompts, sorts the
// output into this struct and records the exit code. They then match messages exactly where the
// text is fixed, and only by prefix or number format where it varies, as with times and
// evaluations. Two tests go another way: the switch to uci needs a live dialogue with the child
// process, and the game between two human players runs inside the test with std::cout redirected.
struct Session {
    std::vector<std::string> lines;    // every output line, prompts taken out
    std::vector<std::string> messages; // the lines that are neither board nor "Eval: "
    // Holds -2 until runConsole stores the result of waitExit, so an unfilled Session cannot pass
    // for a normal exit with 0.
    int exitCode = -2;
};

/** Runs "txt" on input, then ends the input; waits until the program has ended. */
Session runConsole(const std::string& input) {
    Session s;
    ChildProcess e({enginePath(), "txt"});
    EXPECT_TRUE(e.started());
    // Must come before the reading loop: StartScreenHelpAndPerft expects lines[0] to be the first
    // "Eval: " line.
    EXPECT_TRUE(skipCensusLine(e));
    // The text goes out as written, so a script can hold CR LF ends or an unfinished last line.
    e.sendRaw(input);
    // Most scripts have no "quit"; the end of input is what makes the program leave, and the tests
    // expect exit code 0 for that too.
    e.closeInput();
    std::string line;
    // One deadline covers the whole output. Each read gets only the time that is left, so a
    // program that keeps printing cannot stretch the run.
    const int64_t deadline = nowMs() + (slowBuild ? 120000 : 30000);
    while (nowMs() < deadline && e.readLine(line, int(deadline - nowMs()))) {
        // A prompt has no line feed, so it stands in front of the next line printed. A command
        // that prints nothing, such as "time 100", lets several prompts pile up there, hence the
        // inner loop.
        for (const char* prompt : {"Enter move (white):", "Enter move (black):"}) {
            size_t i;
            while ((i = line.find(prompt)) != std::string::npos) line.erase(i, strlen(prompt));
        }
        s.lines.push_back(line);
        // Four blanks mark a board row. Rows of "list", "help" and "testsuite" start with two
        // blanks and then text, such as "  1.  Rh7", so they stay in messages. A new kind of
        // output indented by four blanks would be dropped here.
        if (line.compare(0, 4, "    ") != 0 && line.compare(0, 6, "Eval: ") != 0)
            s.messages.push_back(line);
    }
    s.exitCode = e.waitExit(10000);
    return s;
}

// A line feed at the end adds no empty element: "a\nb\n" gives two lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> ret;
    std::istringstream is(text);
    std::string l;
    while (std::getline(is, l)) ret.push_back(l);
    return ret;
}

// Compares whole lines, not parts: "Game over, draw by 50 move rule!" does not match the same text
// followed by " [Ra2]", and EveryKindOfDraw depends on that.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

/** Digits, a point and exactly `decimals` digits, with an optional minus sign in front. */
bool isFixed(const std::string& s, int decimals) {
    size_t i = s.size() > 0 && s[0] == '-' ? 1 : 0;
    const size_t point = s.find('.');
    // Refuses text without a point, without a digit before it, or with the wrong length. For
    // "-0.25" and 2 decimals, i is 1, point is 2 and the size 5 equals 2 + 1 + 2; ".25" fails
    // because point equals i.
    if (point == std::string::npos || point == i || s.size() != point + 1 + size_t(decimals))
        return false;
    // A second point fails here, as only the first one is exempt from the digit check.
    for (; i < s.size(); i++)
        if (i != point && !std::isdigit((unsigned char)s[i])) return false;
    return true;
}

/** The messages as one text, for failure output. */
std::string dump(const Session& s) {
    std::string ret;
    for (const std::string& m : s.messages) ret += m + "\n";
    return ret;
}

/** Writes a scratch file that is removed with the object. */
struct TempFile {
    explicit TempFile(const std::string& content) {
        // mkstemp writes the chosen name over the X characters, so this must be a writable array,
        // and path can be taken from it only after the call.
        char tmpl[] = "/tmp/orvaneSuiteXXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        if (fd >= 0) {
            (void)!write(fd, content.data(), content.size());
            close(fd);
        }
    }
    // The console opens the file by its path, so the object has to live until runConsole has
    // returned.
    ~TempFile() { std::remove(path.c_str()); }
    std::string path;
};

// Compared word for word, blanks included. The closing line feed matters to
// TestSuiteNeedsAComputer, which compares the raw output; splitLines drops it for the other test.
const std::string helpText = "Enter a move, or one of the following special commands:\n"
                             "  new             - Start a new game\n"
                             "  undo            - Undo last half-move\n"
                             "  redo            - Redo next half-move\n"
                             "  swap            - Swap sides\n"
                             "  go              - Same as swap\n"
                             "  list            - List all moves in current game\n"
                             "  setpos FEN      - Set a position using a FEN string\n"
                             "  getpos          - Print current position in FEN notation\n"
                             "  draw rep [move] - Claim draw by repetition\n"
                             "  draw 50 [move]  - Claim draw by 50-move rule\n"
                             "  draw offer move - Play move and offer draw\n"
                             "  draw accept     - Accept a draw offer\n"
                             "  resign          - Resign the current game\n"
                             "  testsuite filename maxtime\n"
                             "  book on|off     - Turn opening book on/off\n"
                             "  time t          - Set computer thinking time, ms\n"
                             "  perft d         - Run perft test to depth d\n"
                             "  uci             - Switch to uci protocol.\n"
                             "  help            - Show this help\n"
                             "  quit            - Terminate program\n";

TEST(TUIGame, StartScreenHelpAndPerft) {
    // A CR LF line, an empty line that repeats the last command, and a last line without a line
    // feed, which is not executed.
    const Session s = runConsole("help\nperft 0\nperft 1\nperft 2\nperft 3\nperft 4\nperft 5\n"
                                 "\nperft -1\nperft x\r\n\nquit\nperft 1");
    EXPECT_EQ(0, s.exitCode);
    // One evaluation line and 17 board lines. The assertion stops the test before the indexing
    // below could run past the end.
    ASSERT_GE(s.lines.size(), 18u);
    EXPECT_EQ(0u, s.lines[0].find("Eval: "));
    EXPECT_TRUE(isFixed(s.lines[0].substr(6), 2)) << s.lines[0];
    const std::vector<std::string> board =
        splitLines(TextIO::asciiBoard(TextIO::readFEN(TextIO::startPositionFEN)));
    EXPECT_EQ(board, std::vector<std::string>(s.lines.begin() + 1, s.lines.begin() + 18));

    std::vector<std::string> expected = splitLines(helpText);
    // The second "5) = 4865609" comes from the empty line after "perft 5".
    for (const char* n : {"0) = 1", "1) = 20", "2) = 400", "3) = 8902", "4) = 197281",
                          "5) = 4865609", "5) = 4865609", "-1) = 1"})
        expected.push_back(std::string("perft(") + n + ", t=");
    // "perft x" gives two messages, and the empty line after it gives both again. With 21 help
    // lines and 8 perft results that makes 33 messages.
    for (const char* l : {"Can not parse number: x", "Invalid move: perft x",
                          "Can not parse number: x", "Invalid move: perft x"})
        expected.push_back(l);
    ASSERT_EQ(expected.size(), s.messages.size()) << dump(s);
    for (size_t i = 0; i < expected.size(); i++) {
        // The time differs from run to run, so only the part up to "t=" is compared; the rest must
        // be a number with three decimals and an "s".
        if (expected[i].compare(0, 6, "perft(") == 0) {
            EXPECT_EQ(expected[i], s.messages[i].substr(0, expected[i].size()));
            const std::string t = s.messages[i].substr(expected[i].size());
            EXPECT_TRUE(!t.empty() && t.back() == 's' && isFixed(t.substr(0, t.size() - 1), 3))
                << s.messages[i];
        } else {
            EXPECT_EQ(expected[i], s.messages[i]);
        }
    }
}

TEST(TUIGame, TimeArguments) {
    const Session s = runConsole("time -5\ntime x\ntime 100\n");
    EXPECT_EQ(0, s.exitCode);
    // A negative time gives one message, while an unreadable one is also reported as an invalid
    // move. The valid "time 100" prints nothing.
    EXPECT_EQ((std::vector<std::string>{"Time must not be negative: -5", "Can not parse number: x",
                                        "Invalid move: time x"}),
              s.messages);
}

TEST(TUIGame, MateUndoRedoListAndResignation) {
    // Black's answer Kb8 is its only move, played without a search.
    const Session s =
        runConsole("setpos k7/8/8/8 w\nsetpos k7/8/1K6/8/8/8/8/7R w - - 0 1\nRh7\nRh8\nRh7\n"
                   "list\nundo\nredo\nundo\nundo\nundo\nundo\ngetpos\nredo\nresign\nlist\n");
    EXPECT_EQ(0, s.exitCode);
    // The last move, and the result once there is one, are shown again after a refused move and
    // after "list", which explains the repeated pairs. A "list" row has 21 characters after the
    // move number, so "Rh8#" without an answer is followed by 17 blanks and "Rh7" by 18. The undo
    // that reaches the start position adds no message; the next one says "Nothing to undo".
    const std::vector<std::string> expected{
        "Invalid FEN: k7/8/8/8 w (",
        "Last move: 1. Rh7",
        "Last move: 1... Kb8",
        "Last move: 2. Rh8#",
        "Game over, white mates!",
        "Invalid move: Rh7", // the game is over
        "Last move: 2. Rh8#",
        "Game over, white mates!",
        "  1.  Rh7        Kb8       ", // list
        "  2.  Rh8#" + std::string(17, ' '),
        "1-0",
        "Last move: 2. Rh8#",
        "Game over, white mates!",
        "Last move: 1... Kb8", // undo reopens the game
        "Last move: 2. Rh8#",  // redo
        "Game over, white mates!",
        "Last move: 1... Kb8", // three times undo
        "Last move: 1. Rh7",
        "Nothing to undo",
        "k7/8/1K6/8/8/8/8/7R w - - 0 1",
        "Last move: 1. Rh7", // redo: the person now plays black
        "Last move: 1. Rh7",
        "Game over, black resigns!",
        "  1.  Rh7" + std::string(18, ' '),
        "1-0",
        "Last move: 1. Rh7",
        "Game over, black resigns!",
    };
    ASSERT_EQ(expected.size(), s.messages.size()) << dump(s);
    // Only the beginning of the FEN error is fixed, so this entry is checked by prefix and the
    // loop starts at 1.
    EXPECT_EQ(0u, s.messages[0].find(expected[0])) << s.messages[0];
    for (size_t i = 1; i < expected.size(); i++) EXPECT_EQ(expected[i], s.messages[i]) << i;
}

TEST(TUIGame, EveryKindOfDraw) {
    // Black's king can only step between h8 and g8: the king on f6, the knight, the bishop and the
    // pawn cover its other squares. The computer's replies are therefore forced and the
    // repetitions can be counted exactly. With the rook on a1 at the start, Ra2 Kg8 Ra1 Kh8 brings
    // the second occurrence, and the fourth rook move lets Kh8 claim the third.
    const std::string dance = "7k/3N4/5K1P/8/8/3B4/8/";
    const Session s = runConsole(
        // The computer claims the third occurrence its only move would make.
        "time 50\nsetpos " + dance + "R7 w - - 0 1\nRa2\nRa1\nRa2\nRa1\nlist\n" +
        // A failed claim plays its move with an offer; the person claims the third occurrence.
        "setpos " + dance + "1R6 w - - 0 1\nRa1\ndraw rep Ra2\nRa1\nRa2\ndraw rep Ra1\nlist\n" +
        "setpos " + dance + "R7 w - - 99 80\ndraw 50\ndraw 50 Ra2\n" +
        // An offer the person accepts after taking back the computer's answer.
        "new\ndraw accept\ndraw offer e4\nundo\ndraw accept\n" +
        "setpos 8/8/4k3/8/8/2B5/4K3/8 w - - 0 1\nsetpos 7k/5Q2/6K1/8/8/8/8/8 b - - 0 1\n");
    EXPECT_EQ(0, s.exitCode);
    const auto& m = s.messages;
    const std::string text = dump(s);
    EXPECT_TRUE(contains(m, "Game over, draw by repetition! [Kh8]")) << text;
    EXPECT_TRUE(contains(m, "  4.  Ra1" + std::string(18, ' '))) << text;
    EXPECT_TRUE(contains(m, "Last move: 2. Ra2 (offer draw)")) << text;
    EXPECT_TRUE(contains(m, "  2.  Ra2 (d)    Kh8       ")) << text;
    EXPECT_TRUE(contains(m, "Game over, draw by repetition! [Ra1]")) << text;
    // The FEN starts at 99 half-moves, so "draw 50" alone comes too early, while Ra2 completes the
    // hundredth.
    EXPECT_TRUE(contains(m, "Game over, draw by 50 move rule! [Ra2]")) << text;
    EXPECT_TRUE(contains(m, "Last move: 1. e4 (offer draw)")) << text;
    EXPECT_TRUE(contains(m, "Game over, draw by agreement!")) << text;
    EXPECT_TRUE(contains(m, "Game over, draw by impossibility of mate!")) << text;
    EXPECT_TRUE(contains(m, "Game over, draw by stalemate!")) << text;
    // One result line from each of the two "list" commands, both sent after a draw by repetition.
    EXPECT_EQ(2, std::count(m.begin(), m.end(), "1/2-1/2")) << text;
    EXPECT_FALSE(contains(m, "Game over, draw by 50 move rule!")) << text; // "draw 50" alone
    EXPECT_FALSE(contains(m, "Invalid move: draw accept")) << text;
}

TEST(TUIGame, TestSuite) {
    const TempFile suite(
        "# a comment and an empty line count as lines\n\n"
        "r1bqkbnr/pppp1ppp/2n5/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR w KQkq - bm Qxf7#; id \"1\";\r\n"
        "6k1/5ppp/8/8/8/8/5PPP/R5K1 w - - bm Ra8 Rb8 Rc8 Rd8 Re8; id \"either\";\n"
        "7k/5Q2/6K1/8/8/8/8/8 b - - bm ; id \"stalemate\";\n"
        "7k/6Q1/6K1/8/8/8/8/8 b - - bm Kg8; id \"mated\";\n"
        "r1bqkbnr/pppp1ppp/2n5/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR w KQkq - bm Qxf7#;\n");
    const TempFile noBm("8/8/8/8/8/8/8/8 w - - id \"x\";\n");
    const TempFile badFen("8/8/8/8 w - - bm e4;\n");
    const TempFile badMove(
        "r1bqkbnr/pppp1ppp/2n5/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR w KQkq - bm Qd8;\n");
    const Session s = runConsole(
        "testsuite " + suite.path + " 100\ntestsuite " + noBm.path + " 100\n" + "testsuite " +
        badFen.path + " 100\ntestsuite " + badMove.path + " 100\n" +
        "testsuite /nonexistent/suite.epd 100\ntestsuite " + suite.path + " abc\n" + "testsuite " +
        suite.path + " -5\ntestsuite " + suite.path + " 0.5\n" + "testsuite " + suite.path + "\n");
    EXPECT_EQ(0, s.exitCode);
    const auto& m = s.messages;
    // Four messages come from the first suite, three from the faulty files, one from the missing
    // file and three from the bad times. The last command, without a time, adds none.
    ASSERT_EQ(11u, m.size()) << dump(s);
    // After the score come the solved flag and the solved and tried totals: 1/1 here, 2/2 in the
    // next row, then 2/3 once the stalemate has failed.
    EXPECT_EQ("  3  Qxf7#  31998 1   1/  1 Qxf7# : Qxf7# ", m[0]);
    // Any of the five mates solves the line.
    const char file = m[1].size() > 7 ? m[1][7] : ' ';
    EXPECT_TRUE(file >= 'a' && file <= 'e') << m[1];
    // Any of the five rooks' target files may be printed, so the expected row is built from the
    // letter at index 7, right after the "R".
    const std::string mate = std::string("R") + file + "8#";
    EXPECT_EQ("  4   " + mate + "  31998 1   2/  2 Ra8 Rb8 Rc8 Rd8 Re8 : " + mate + " ", m[1]);
    EXPECT_EQ("  5     --      0 0   2/  3  : ", m[2]);
    EXPECT_EQ("Parse error, line 6: Invalid move Kg8", m[3]);
    EXPECT_EQ("Parse error, line:1", m[4]);
    EXPECT_EQ(0u, m[5].find("Parse error, line 1: ")) << m[5];
    EXPECT_EQ("Parse error, line 1: Invalid move Qd8", m[6]);
    EXPECT_EQ("IO error: /nonexistent/suite.epd: No such file or directory", m[7]);
    EXPECT_EQ("Error parsing number: abc", m[8]);
    EXPECT_EQ("Error parsing number: -5", m[9]);
    EXPECT_EQ("Error parsing number: 0.5", m[10]);
}

/** Reads until a line contains text; prompts stand in front of the next output line. */
bool waitForText(ChildProcess& e, const std::string& text, int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    std::string line;
    // Gives false both when the time is used up and when readLine has no further line to give.
    while (nowMs() < deadline && e.readLine(line, int(deadline - nowMs())))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

TEST(TUIGame, UciFromTheConsole) {
    ChildProcess e({enginePath(), "txt"});
    ASSERT_TRUE(e.started());
    e.send("e4");
    e.send("uci");
    // The first reply still has console prompts in front of it, so it is searched for anywhere in
    // the line; the later replies are awaited with waitFor.
    ASSERT_TRUE(waitForText(e, "id name Orvane", 10000));
    EXPECT_TRUE(e.waitFor("uciok", 10000));
    e.send("isready");
    EXPECT_TRUE(e.waitFor("readyok", 10000));
    e.send("position startpos moves e2e4 e7e5");
    e.send("go depth 3");
    EXPECT_TRUE(e.waitFor("bestmove ", 20000));
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

TEST(TUIGame, TestSuiteNeedsAComputer) {
    std::ostringstream out;
    // The game prints to std::cout, so its buffer is swapped for the length of the game. It must
    // be put back before out is destroyed, or std::cout would keep a dangling buffer.
    std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
    const TempFile suite("8/8/8/8/8/8/8/8 w - - bm e4;\n");
    {
        // The inner block destroys the game before the buffer is restored, so output from its
        // destructor would be compared as well.
        TUIGame g(std::make_unique<HumanPlayer>(), std::make_unique<HumanPlayer>());
        EXPECT_TRUE(g.handleCommand("testsuite " + suite.path + " 10"));
        // The return value tells whether the command was recognised, not whether it succeeded:
        // "testsuite" gives true although no computer player is there, while the misspelt word
        // gives false and prints nothing.
        EXPECT_FALSE(g.handleCommand("testsuit " + suite.path + " 10"));
        EXPECT_TRUE(g.handleCommand("help"));
    }
    std::cout.rdbuf(saved);
    EXPECT_EQ("No computer player available\n" + helpText, out.str());
}

} // namespace
