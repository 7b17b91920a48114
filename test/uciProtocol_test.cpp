// GCC 12 warns falsely about the standard regex compiler's internals when sanitizers are on;
// the warning points into the library headers, so it can only be silenced for the whole file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "uciProtocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "book.hpp"
#include "computerPlayer.hpp"
#include "engineProcess.hpp"
#include "moveGen.hpp"
#include "parameters.hpp"
#include "textio.hpp"

// Gives the tests below a way to the protocol's parsing functions and to the position and moves it
// holds, without starting a search. The references returned are valid as long as the UCIProtocol
// object.
struct UCIProtocolTest {
    static const Position& pos(const UCIProtocol& u) { return u.pos; }
    static const std::vector<Move>& moves(const UCIProtocol& u) { return u.moves; }
    static SearchParams go(const std::string& line, bool& ponder) {
        std::vector<std::string> tokens;
        UCIProtocol::tokenize(line, tokens);
        SearchParams sp;
        UCIProtocol::readSearchParams(tokens, sp, ponder);
        return sp;
    }
    // Hands over the raw line along with its tokens: splitting loses the inner white space, which
    // a path such as "/books/my  dir" has to keep.
    static bool setOption(const std::string& line, std::string& name, std::string& value) {
        std::vector<std::string> tokens;
        UCIProtocol::tokenize(line, tokens);
        return UCIProtocol::readSetOption(line, tokens, name, value);
    }
};

namespace {

std::vector<std::string> movesText(const std::vector<Move>& moves) {
    std::vector<std::string> ret;
    for (const Move& m : moves) ret.push_back(formatUciMove(m));
    return ret;
}

// Plays the moves without checking them, so callers must pass legal ones. The undo records are
// dropped because nothing is taken back.
Position afterMoves(const std::string& fen, const std::vector<std::string>& moves) {
    Position pos = TextIO::readFEN(fen);
    for (const std::string& s : moves) {
        UndoRecord ui;
        pos.makeMove(TextIO::uciStringToMove(s), ui);
    }
    return pos;
}

// Takes the position by value, so the generator works on a copy and the caller's position stays as
// it is.
bool isLegal(Position pos, const std::string& uciMove) {
    MoveList legal;
    MoveGen::generateLegal(pos, legal);
    const Move m = TextIO::uciStringToMove(uciMove);
    for (int i = 0; i < legal.size; i++)
        if (legal[i] == m) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Parsing and output forms, in process

TEST(UCIProtocol, TokenizeSplitsAtAnyWhiteSpace) {
    // A line with nothing but white space still gives one empty word, so the first word can be
    // read without a check for an empty list.
    const struct {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"isready", {"isready"}},
        {"  \tposition   startpos moves\te2e4 \r", {"position", "startpos", "moves", "e2e4"}},
        {"", {""}},
        {" \t \r", {""}},
    };
    for (const auto& c : cases) {
        // Starts with old words in the list to show that tokenize replaces the contents and does
        // not append to them.
        std::vector<std::string> words{"left", "over"};
        UCIProtocol::tokenize(c.line, words);
        EXPECT_EQ(c.words, words) << '"' << c.line << '"';
    }
}

TEST(UCIProtocol, FormatUciMove) {
    // Squares count from a1 = 0 along the ranks: 12 is file 4 and rank 1 counted from zero, thus
    // e2, and 28 is e4. The promotion letter is lower case for both colours, and an empty move is
    // written "0000".
    const struct {
        Move m;
        const char* text;
    } cases[] = {
        {Move(), "0000"},
        {Move(12, 28, EMPTY), "e2e4"},
        {Move(52, 60, WHITE_KNIGHT), "e7e8n"},
        {Move(9, 0, BLACK_QUEEN), "b2a1q"},
        {Move(9, 1, BLACK_ROOK), "b2b1r"},
        {Move(49, 57, WHITE_BISHOP), "b7b8b"},
        {Move(63, 0, EMPTY), "h8a1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, formatUciMove(c.m));
}

TEST(UCIProtocol, SearchListenerLineForms) {
    std::ostringstream os;
    SearchListener l(os);
    const std::vector<Move> pv{Move(12, 28, EMPTY), Move(52, 36, EMPTY)};
    l.notifyDepth(7);
    l.notifyCurrMove(Move(6, 21, EMPTY), 3);
    // Index -1 leaves "multipv" out, and other indexes are printed one higher, so 2 becomes
    // "multipv 3". A tablebase count of 0 is left out as well.
    l.notifyPV(5, 31, 120, 5000000000LL, 41666666, false, false, false, pv, -1, 0);
    // With both bound flags set, the upper bound is the one printed.
    l.notifyPV(5, -3, 120, 10, 0, true, true, true, pv, 0, 7);
    l.notifyPV(9, 12, 1, 2, 3, false, false, true, {}, 2, 0);
    l.notifyStats(123456789012LL, 1000, 17, 0, 2000);
    l.notifyStats(10, 5, 1000, 3, 2);
    l.notifyPlayedMove(Move(12, 28, EMPTY), Move(52, 36, EMPTY));
    // An empty second move drops the "ponder" part, while an empty first move in the next call
    // still has to give an answer, "bestmove 0000".
    l.notifyPlayedMove(Move(12, 28, EMPTY), Move());
    l.notifyPlayedMove(Move(), Move());
    EXPECT_EQ("info depth 7\n"
              "info currmove g1f3 currmovenumber 3\n"
              "info depth 5 score cp 31 time 120 nodes 5000000000 nps 41666666 pv e2e4 e7e5\n"
              "info depth 5 score mate -3 upperbound time 120 nodes 10 nps 0 tbhits 7 multipv 1 "
              "pv e2e4 e7e5\n"
              "info depth 9 score cp 12 lowerbound time 1 nodes 2 nps 3 multipv 3 pv\n"
              "info nodes 123456789012 nps 1000 hashfull 17 time 2000\n"
              "info nodes 10 nps 5 hashfull 1000 tbhits 3 time 2\n"
              "bestmove e2e4 ponder e7e5\n"
              "bestmove e2e4\n"
              "bestmove 0000\n",
              os.str());
}

TEST(UCIProtocol, PositionCommand) {
    std::istringstream in;
    std::ostringstream out;
    UCIProtocol u(in, out);
    const std::string start = TextIO::startPositionFEN;
    // The en-passant square goes, as no capture onto it is possible.
    const std::string sicilian = "rnbqkbnr/pp1ppppp/8/2p5/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2";
    const std::string sicilianEp = "rnbqkbnr/pp1ppppp/8/2p5/4P3/8/PPPP1PPP/RNBQKBNR w KQkq c6 0 2";
    // Two rules are checked. A move that is illegal or cannot be read ends the list, so the moves
    // behind it are dropped even if they would be legal. A command without a usable position
    // changes nothing, which is why the Sicilian and its three moves survive four bad lines.
    const struct {
        std::string line;
        std::string fen; // the base position afterwards
        std::vector<std::string> moves;
    } cases[] = {
        // Each case starts where the one before it left off.
        {"position startpos moves e2e4 e7e5 xyz d2d4", start, {"e2e4", "e7e5"}},
        {"position startpos moves e2e4 e2e4 d7d5", start, {"e2e4"}}, // e2e4 twice: illegal
        {"position fen " + sicilianEp + " moves g1f3 b8c6 f1b5",
         sicilian,
         {"g1f3", "b8c6", "f1b5"}},
        {"position fen 8/8/8 w - - 0 1 moves e2e4", sicilian, {"g1f3", "b8c6", "f1b5"}},
        {"position fen", sicilian, {"g1f3", "b8c6", "f1b5"}},
        {"position sideways", sicilian, {"g1f3", "b8c6", "f1b5"}},
        {"position", sicilian, {"g1f3", "b8c6", "f1b5"}},
        {"position startpos moves", start, {}},
        {"position startpos moves e1g1 e2e4", start, {}}, // castling through pieces
        {"position fen 4k3/P7/8/8/8/8/8/4K3 w - - 0 1 moves a7a8q e8d7 a8a7",
         "4k3/P7/8/8/8/8/8/4K3 w - - 0 1",
         {"a7a8q", "e8d7", "a8a7"}},
        {"position fen 4k3/P7/8/8/8/8/8/4K3 w - - 0 1 moves a7a8 e8d7",
         "4k3/P7/8/8/8/8/8/4K3 w - - 0 1",
         {}}, // a pawn reaching the last rank must promote
        {"position startpos moves e2e4 c7c5 g1f3 e8e7 d2d4", start, {"e2e4", "c7c5", "g1f3"}},
    };
    for (const auto& c : cases) {
        u.handleCommand(c.line, out);
        // The base position and the moves are kept apart: the FEN stays the one given in the
        // command, however many moves follow it.
        EXPECT_EQ(c.fen, TextIO::toFEN(UCIProtocolTest::pos(u))) << c.line;
        EXPECT_EQ(c.moves, movesText(UCIProtocolTest::moves(u))) << c.line;
    }
}

TEST(UCIProtocol, GoParameters) {
    // Left without a value on purpose: readSearchParams has to set it also when "ponder" does not
    // occur.
    bool ponder;
    // "depth" ends the list of search moves, and the unknown word "bogus" is passed over without
    // losing the "infinite" behind it. The node count does not fit into 32 bits.
    SearchParams sp = UCIProtocolTest::go(
        "go searchmoves e2e4 d2d4 depth 5 wtime 60000 btime 59000 winc 1000 binc 900 movestogo 20 "
        "mate 3 movetime 4000 nodes 5000000000 bogus infinite",
        ponder);
    EXPECT_FALSE(ponder);
    EXPECT_EQ((std::vector<std::string>{"e2e4", "d2d4"}), movesText(sp.searchMoves));
    EXPECT_EQ(5, sp.depth);
    EXPECT_EQ(60000, sp.wTime);
    EXPECT_EQ(59000, sp.bTime);
    EXPECT_EQ(1000, sp.wInc);
    EXPECT_EQ(900, sp.bInc);
    EXPECT_EQ(20, sp.movesToGo);
    EXPECT_EQ(3, sp.mate);
    EXPECT_EQ(4000, sp.moveTime);
    EXPECT_EQ(5000000000LL, sp.nodes);
    EXPECT_TRUE(sp.infinite);
    EXPECT_TRUE(sp.clock);

    // A keyword at the end of the line without its number leaves the value at 0.
    sp = UCIProtocolTest::go("go ponder depth", ponder);
    EXPECT_TRUE(ponder);
    EXPECT_EQ(0, sp.depth);
    EXPECT_FALSE(sp.clock);

    // Text that is no number and a number too large for the field both give 0, while a negative
    // clock is kept as it is. The clock flag tells "wtime 0" from a command without any clock.
    sp = UCIProtocolTest::go("go wtime 0 btime -20 movetime x5 depth 99999999999", ponder);
    EXPECT_TRUE(sp.clock);
    EXPECT_EQ(0, sp.wTime);
    EXPECT_EQ(-20, sp.bTime);
    EXPECT_EQ(0, sp.moveTime);
    EXPECT_EQ(0, sp.depth);

    sp = UCIProtocolTest::go("go searchmoves", ponder);
    EXPECT_TRUE(sp.searchMoves.empty());
}

TEST(UCIProtocol, SetOptionNameAndValue) {
    Parameters::instance();
    // Names are lower-cased, and so are values, except those of text options such as paths and the
    // opponent's name. An unknown option is still read successfully; only a line without the word
    // "name" fails.
    const struct {
        const char* line;
        bool ok;
        const char* name;
        const char* value;
    } cases[] = {
        {"setoption name Clear Hash", true, "clear hash", ""},
        {"setoption name Hash value", true, "hash", ""},
        {"setoption name Hash value 32", true, "hash", "32"},
        {"setoption name OwnBook value TRUE", true, "ownbook", "true"},
        // Paths keep their case and their inner white space; only the ends are trimmed.
        {"setoption name SyzygyPath value /Data/TB  Six:/data/tb", true, "syzygypath",
         "/Data/TB  Six:/data/tb"},
        {"setoption name BookFile value \t/books/my  dir/\tbook.bin \r", true, "bookfile",
         "/books/my  dir/\tbook.bin"},
        {"setoption name BookFile value", true, "bookfile", ""},
        {"setoption  name  BOOKFILE  value  Books/Main.BIN ", true, "bookfile", "Books/Main.BIN"},
        {"setoption name UCI_Opponent value GM 2700 human Carlsen", true, "uci_opponent",
         "GM 2700 human Carlsen"},
        {"setoption name No Such Option value ABC", true, "no such option", "abc"},
        {"setoption Hash value 32", false, "", ""},
        {"setoption", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string name, value;
        EXPECT_EQ(c.ok, UCIProtocolTest::setOption(c.line, name, value)) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(c.name, name) << c.line;
        EXPECT_EQ(c.value, value) << c.line;
    }
}

// ---------------------------------------------------------------------------------------------
// The engine program driven through pipes

class Engine : public ChildProcess {
public:
    // Takes the line printed at the start out of the way, so that tests can compare the collected
    // lines with exactly what their own commands produced.
    Engine() : ChildProcess({enginePath()}) { EXPECT_TRUE(skipCensusLine(*this)); }

    /** Sends line and returns the "bestmove" line, or "" when none comes within timeoutMs. */
    std::string search(const std::string& go, int timeoutMs) {
        // Also used with "stop" and "ponderhit", which make a running search answer. The answer to
        // an earlier search must have been read before, or this would return that older line.
        send(go);
        std::string line;
        return waitFor("bestmove", line, timeoutMs) ? line : "";
    }
    // Serves as a meeting point: tests call it before they start a clock, so that start-up and
    // option changes do not count as search time.
    bool ready(int timeoutMs = 10000) {
        send("isready");
        return waitFor("readyok", timeoutMs);
    }
};

// The measured times include the way through both pipes and the scheduling of two processes, so
// the limits cannot be checked to the millisecond.
const int slack = slowBuild ? 600 : 150; // milliseconds allowed beyond a time limit

TEST(UCIEngine, UciReplyIsExact) {
    // The name and the thread limit depend on how the engine was built, so the expected text
    // follows the pointer size and the cluster setting of this build.
    const std::string name = std::string("Orvane 1.0") + (sizeof(void*) == 4 ? " 32-bit" : "");
    const std::string maxThreadsText = ORVANE_CLUSTER ? "67108864" : "512";
    const std::vector<std::string> expected{
        "id name " + name,
        "id author Dalmerk",
        "option name UCI_EngineAbout type string default " + name +
            " by Dalmerk, see https://dalmerk.example.net/orvane",
        "option name Hash type spin default 16 min 1 max 1048576",
        "option name OwnBook type check default false",
        "option name BookFile type string default ",
        "option name Ponder type check default false",
        "option name UCI_AnalyseMode type check default false",
        "option name Strength type spin default 1000 min 0 max 1000",
        "option name MaxNPS type spin default 0 min 0 max 10000000",
        "option name Threads type spin default 1 min 1 max " + maxThreadsText,
        "option name MultiPV type spin default 1 min 1 max 256",
        "option name UseNullMove type check default true",
        "option name Contempt type spin default 0 min -2000 max 2000",
        "option name AnalyzeContempt type spin default 0 min -2000 max 2000",
        "option name AutoContempt type check default false",
        "option name ContemptFile type string default ",
        "option name UCI_Opponent type string default ",
        "option name GaviotaTbPath type string default ",
        "option name GaviotaTbCache type spin default 1 min 1 max 2047",
        "option name SyzygyPath type string default ",
        "option name MinProbeDepth type spin default 1 min 0 max 100",
        "option name MinProbeDepth6 type spin default 1 min 0 max 100",
        "option name MinProbeDepth7 type spin default 10 min 0 max 100",
        "option name AnalysisAgeHash type check default true",
        "option name Clear Hash type button",
        "option name BufferTime type spin default 1000 min 1 max 10000",
        "uciok",
    };
    Engine e;
    // Defaults are listed, not current values.
    e.send("setoption name Hash value 32");
    e.send("uci");
    ASSERT_TRUE(e.waitFor("uciok", 10000));
    // Compares everything received, so an extra line or a changed order fails as well. "default
    // 16" has to stand although Hash was set to 32 just before.
    EXPECT_EQ(expected, e.lines);
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

TEST(UCIEngine, CommandsAreExactWordsAndOthersAreIgnored) {
    Engine e;
    // Words in the wrong case, blank lines, and "stop" or "ponderhit" without a search must stay
    // without an answer. The position command is silent too but does take effect: the search below
    // starts from it.
    for (const char* cmd : {"UCI", "Go", "Quit", "", "   ", "stop", "ponderhit", "ucinewgame",
                            "go-infinite", "position startpos moves e2e4 e7e5"})
        e.send(cmd);
    e.send(" \t isready  ");
    ASSERT_TRUE(e.waitFor("readyok", 10000));
    EXPECT_EQ(std::vector<std::string>{"readyok"}, e.lines); // nothing else was answered
    std::string best = e.search("go depth 3", 20000);
    ASSERT_NE("", best);
    // "bestmove " has nine characters and the two squares four, so this cuts "g1f3" out of
    // "bestmove g1f3 ponder b8c6".
    EXPECT_TRUE(isLegal(afterMoves(TextIO::startPositionFEN, {"e2e4", "e7e5"}), best.substr(9, 4)))
        << best;
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

TEST(UCIEngine, SearchOutputAndPonderMove) {
    Engine e;
    e.send("position startpos moves d2d4");
    const std::string best = e.search("go depth 6", 30000);
    // bestmove <move> ponder <move>, both legal where they are played.
    std::smatch m;
    // The match results point into best, which is why it has to be a named string that lives as
    // long as m is used.
    ASSERT_TRUE(std::regex_match(best, m, std::regex("bestmove (\\S+) ponder (\\S+)"))) << best;
    const Position root = afterMoves(TextIO::startPositionFEN, {"d2d4"});
    EXPECT_TRUE(isLegal(root, m[1]));
    EXPECT_TRUE(isLegal(afterMoves(TextIO::toFEN(root), {m[1]}), m[2]));

    const std::regex depthLine("info depth [0-9]+");
    // Neither "multipv" nor "tbhits" is allowed for here: the test sets no MultiPV and no
    // tablebase paths, so a line with either would count as unexpected.
    const std::regex pvLine(
        "info depth [0-9]+ score (cp|mate) -?[0-9]+( upperbound| lowerbound)? "
        "time [0-9]+ nodes [0-9]+ nps [0-9]+ pv( [a-h][1-8][a-h][1-8][qrbn]?)+");
    const std::regex statsLine("info nodes [0-9]+ nps [0-9]+ hashfull [0-9]+ time [0-9]+");
    // Sorts each line into one of three forms; the only one that may be left over is the answer
    // itself.
    int depths = 0, pvs = 0, stats = 0;
    for (const std::string& line : e.lines) {
        if (std::regex_match(line, depthLine))
            depths++;
        else if (std::regex_match(line, pvLine))
            pvs++;
        else if (std::regex_match(line, statsLine))
            stats++;
        else
            EXPECT_EQ(best, line) << "unexpected line";
    }
    // There is one depth line for each iteration, but an iteration may report its line more than
    // once, for example with a bound first, so the count below is a minimum.
    EXPECT_EQ(6, depths);
    EXPECT_GE(pvs, 6);
    EXPECT_GE(stats, 1);
    e.closeInput();
    EXPECT_EQ(0, e.waitExit(10000));
}

TEST(UCIEngine, MultiPVLinesInInfiniteSearch) {
    Engine e;
    e.send("setoption name MultiPV value 3");
    e.send("position fen 4k3/8/8/8/8/8/8/R3K3 w - - 0 1");
    e.send("go infinite");
    std::string line;
    ASSERT_TRUE(e.waitFor("info depth 3 ", line, 20000));
    // Lines for the first and second move come before the third one, so the loop reads on until
    // "multipv 3" appears. A wait that runs out ends it with third still false.
    bool third = false;
    while (!third && e.waitFor("info depth", line, 20000))
        third = line.find(" multipv 3 pv ") != std::string::npos;
    EXPECT_TRUE(third);
    EXPECT_NE("", e.search("stop", 5000));
    // Plain "info depth 7" lines carry no moves and are skipped. " pv" with its leading blank does
    // not match inside "multipv", so a line is not accepted for the wrong reason.
    for (const std::string& l : e.lines)
        if (l.compare(0, 11, "info depth ") == 0 && l.find(" pv") != std::string::npos) {
            EXPECT_NE(std::string::npos, l.find(" multipv ")) << l;
        }
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

TEST(UCIEngine, NoLegalMoveGivesNullBestMove) {
    Engine e;
    for (const char* fen : {"7k/6Q1/6K1/8/8/8/8/8 b - - 0 1",    // mate
                            "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"}) { // stalemate
        e.send(std::string("position fen ") + fen);
        EXPECT_EQ("bestmove 0000", e.search("go depth 4", 10000)) << fen;
        EXPECT_EQ("bestmove 0000", e.search("go wtime 1000 btime 1000", 10000)) << fen;
    }
    // The stalemate from the last round is still set. Even with nothing to search, an infinite
    // search may not answer before "stop".
    e.send("go infinite");
    EXPECT_FALSE(e.waitFor("bestmove", 200)); // held until stop
    EXPECT_EQ("bestmove 0000", e.search("stop", 5000));
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

TEST(UCIEngine, ClockAndMoveTimeLimits) {
    Engine e;
    ASSERT_TRUE(e.ready());
    // The divisions are in whole numbers and come before the factor: 1000 / 35 = 28 and 28 * 4 =
    // 112, where multiplying first would give 114. In the second case 3900 / 35 = 111, times 4 =
    // 444. Only "movetime" has a lower limit, as a clock search may stop early.
    const struct {
        const char* go;
        int minMs;
        int maxMs; // the computed maximum
    } cases[] = {
        {"go wtime 2000 btime 2000", 0, 112},                   // base 1000 / 35 = 28, times 4
        {"go wtime 1500 btime 1500 winc 100 binc 100", 0, 444}, // 3900 / 35, times 4
        {"go movetime 300", 290, 300},
        {"go wtime 0 btime 0", 0, 1},
        {"go wtime -50 btime -50 winc 1000 binc 1000", 0, 1},
        {"go btime 40000", 0, 1}, // white to move without a clock
    };
    for (const auto& c : cases) {
        // The clock runs from before the command is sent until the answer has been read, hence the
        // slack added to the upper limit.
        int64_t t0 = nowMs();
        std::string best = e.search(c.go, 10000);
        int64_t elapsed = nowMs() - t0;
        EXPECT_NE("", best) << c.go;
        EXPECT_LE(elapsed, c.maxMs + slack) << c.go;
        EXPECT_GE(elapsed, c.minMs) << c.go;
    }
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

TEST(UCIEngine, OneLegalMoveShortcut) {
    Engine e;
    // Black's king has a single square; the clock gives 1 % of the allocation.
    e.send("position fen k7/2K5/8/8/8/8/7P/8 b - - 0 1");
    ASSERT_TRUE(e.ready());
    int64_t t0 = nowMs();
    // Compares just "bestmove a8a7", 13 characters, as a ponder move may follow.
    EXPECT_EQ("bestmove a8a7", e.search("go wtime 10000 btime 10000", 10000).substr(0, 13));
    // With 10 s on the clock the maximum is 9000 / 35 = 257, times 4 = 1028 ms, and 1 % of that is
    // 10 ms.
    EXPECT_LE(nowMs() - t0, 10 + slack);
    // A depth limit above 2 becomes 2.
    e.lines.clear();
    EXPECT_NE("", e.search("go depth 10", 10000));
    for (const std::string& l : e.lines) EXPECT_EQ(std::string::npos, l.find("depth 3")) << l;
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

TEST(UCIEngine, StopAndPonderhit) {
    Engine e;
    ASSERT_TRUE(e.ready());
    // stop ends an infinite search at once.
    e.send("go infinite");
    // Silence is the expected result: the wait has to run out, which also gives the search time to
    // get going before it is stopped.
    EXPECT_FALSE(e.waitFor("bestmove", 300));
    int64_t t0 = nowMs();
    EXPECT_NE("", e.search("stop", 5000));
    EXPECT_LE(nowMs() - t0, slowBuild ? 300 : 50);

    // A ponder search answers only after ponderhit, then within the go command's limits.
    e.send("position startpos moves e2e4");
    e.send("go ponder wtime 10000 btime 10000");
    EXPECT_FALSE(e.waitFor("bestmove", 300));
    t0 = nowMs();
    EXPECT_NE("", e.search("ponderhit", 5000));
    EXPECT_LE(nowMs() - t0, 1028 + slack); // the maximum for 10 s: (9000 / 35) * 4

    // A ponder search that becomes infinite at ponderhit still waits for stop.
    e.send("go ponder");
    e.send("ponderhit");
    EXPECT_FALSE(e.waitFor("bestmove", 300));
    EXPECT_NE("", e.search("stop", 5000));

    // stop during pondering; stop and ponderhit with nothing running answer nothing.
    e.send("go ponder movetime 100000");
    EXPECT_FALSE(e.waitFor("bestmove", 200));
    EXPECT_NE("", e.search("stop", 5000));
    // Starts from an empty list and uses "readyok" as a fence: if it is the only line, neither of
    // the two commands was answered.
    e.lines.clear();
    e.send("stop");
    e.send("ponderhit");
    ASSERT_TRUE(e.ready());
    EXPECT_EQ(std::vector<std::string>{"readyok"}, e.lines);
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

// With a speed cap the search sleeps off the nodes it ran ahead, seconds at a time when the cap
// is low and a quiescence search between two checks was large; "stop", a "ponderhit" whose
// limits are used up, and "quit" still answer at once.
TEST(UCIEngine, SpeedCapSleepEndsAtStopPonderhitAndQuit) {
    const struct {
        const char* go;
        const char* release;
    } cases[] = {
        {"go infinite", "stop"},
        {"go ponder wtime 100 btime 100", "ponderhit"},
        {"go ponder", "stop"},
        {"go infinite", "quit"},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.go) + ", " + c.release;
        Engine e;
        e.send("setoption name MaxNPS value 9");
        e.send("position fen 6nr/7p/pp5b/PPpkn3/3p4/4R1rP/4KPN1/r1B3R1 w - - 3 40");
        ASSERT_TRUE(e.ready());
        e.send(c.go);
        EXPECT_FALSE(e.waitFor("bestmove", 300)) << what;
        const int64_t t0 = nowMs();
        e.send(c.release);
        std::string best;
        EXPECT_TRUE(e.waitFor("bestmove", best, 20000)) << what;
        EXPECT_LE(nowMs() - t0, slowBuild ? 1000 : 200) << what;
        EXPECT_TRUE(legalBestMove(best, "6nr/7p/pp5b/PPpkn3/3p4/4R1rP/4KPN1/r1B3R1 w - - 3 40"))
            << what << ": " << best;
        e.send("quit");
        EXPECT_EQ(0, e.waitExit(10000)) << what;
        EXPECT_LE(nowMs() - t0, slowBuild ? 3000 : 500) << what;
    }
}

// Without tablebase paths an unlimited search of a four-man ending first generates its table
// (about a second); "stop" reaches the generator at once, and the next search starts afresh.
TEST(UCIEngine, StopDuringTableGeneration) {
    Engine e;
    ASSERT_TRUE(e.ready());
    e.send("position fen 8/8/r7/8/3k4/8/8/K1Q5 w - - 0 1");
    // The second round shows that a generation broken off by "stop" leaves the engine able to
    // start the same search again.
    for (int i = 0; i < 2; i++) {
        e.send("go infinite");
        EXPECT_FALSE(e.waitFor("bestmove", 100));
        const int64_t t0 = nowMs();
        EXPECT_NE("", e.search("stop", 5000));
        EXPECT_LE(nowMs() - t0, slowBuild ? 3000 : 600);
    }
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

// No tablebase paths: the search generates the KQvKR table and reports the exact mate of the
// longest win and the longest loss of that ending (69 and 70 plies, as in the published
// tables).
TEST(UCIEngine, MateOfAFourManEndingFromTheGeneratedTable) {
    Engine e;
    // Scores count full moves, not plies: a win in 69 plies is mate in (69 + 1) / 2 = 35, and a
    // loss in 70 plies is 70 / 2 = 35 with a minus sign. The blanks around the text keep it from
    // matching a longer number.
    const struct {
        const char* fen;
        const char* score;
    } cases[] = {
        {"8/8/r7/8/3k4/8/8/K1Q5 w - - 0 1", " score mate 35 "},
        {"8/8/1r6/8/3k4/8/8/K1Q5 b - - 0 1", " score mate -35 "},
    };
    for (const auto& c : cases) {
        e.send(std::string("position fen ") + c.fen);
        e.send("go infinite");
        const int64_t deadline = nowMs() + (slowBuild ? 60000 : 20000);
        bool found = false;
        std::string line;
        // Reads one info line after the other until the exact score shows up; earlier iterations
        // may report other scores. The lower bound of 1 keeps the timeout positive when the
        // deadline has just passed.
        while (!found && e.waitFor("info", line, int(std::max<int64_t>(1, deadline - nowMs()))))
            found = line.find(c.score) != std::string::npos;
        EXPECT_TRUE(found) << c.fen << ": " << line;
        EXPECT_NE("", e.search("stop", 5000));
    }
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

TEST(UCIEngine, QuitAndEndOfInputInEveryState) {
    {
        Engine e; // end of input before any command: no reply
        e.closeInput();
        EXPECT_EQ(0, e.waitExit(10000));
        std::string line;
        EXPECT_FALSE(e.readLine(line, 100));
    }
    // A search that is running when the input ends or "quit" arrives still owes its "bestmove",
    // and the process has to end promptly with exit code 0.
    const struct {
        const char* setup;
        const char* last; // nullptr: end of input
        bool bestmove;
    } cases[] = {
        {"isready", "quit", false},
        {"go infinite", nullptr, true},
        {"go infinite", "quit", true},
        {"go ponder wtime 100000 btime 100000", nullptr, true},
        {"go ponder wtime 100000 btime 100000", "quit", true},
        {"go depth 1", nullptr, true},
    };
    for (const auto& c : cases) {
        Engine e;
        e.send(c.setup);
        // "go depth 1" may answer within this wait, and waitFor would then take the line that the
        // last check of the loop needs. The other searches stay silent until they are ended.
        if (std::string(c.setup) != "go depth 1") {
            EXPECT_FALSE(e.waitFor("bestmove", 100));
        }
        int64_t t0 = nowMs();
        if (c.last)
            e.send(c.last);
        else
            e.closeInput();
        EXPECT_EQ(0, e.waitExit(10000)) << c.setup;
        EXPECT_LE(nowMs() - t0, slowBuild ? 3000 : 500) << c.setup;
        // Can be read after the process has ended, because what it wrote stays in the pipe until
        // then.
        EXPECT_EQ(c.bestmove, e.waitFor("bestmove", 1000)) << c.setup;
    }
}

TEST(UCIEngine, ClosedOutputDoesNotKillTheProcess) {
    Engine e;
    // Writing to a pipe that nobody reads raises SIGPIPE, which ends a process by default. The
    // commands that follow all produce output, so exit code 0 shows that the engine got past that.
    e.closeOutput();
    e.send("uci");
    e.send("go depth 4");
    e.send("isready");
    e.closeInput();
    EXPECT_EQ(0, e.waitExit(20000));
}

TEST(UCIEngine, EvaluationTraceBeforeInfiniteAndAnalysisSearches) {
    Engine e;
    // A won pawn ending (the pawn alone against the king is often a draw, scored 0).
    e.send("position fen 4k3/8/4K3/4P3/8/8/8/8 b - - 0 1");
    // Either condition is enough for the trace: an infinite search with analysis mode off, or a
    // limited search with it on. The search after the loop has neither.
    const struct {
        const char* setup;
        const char* go;
    } cases[] = {
        {"setoption name UCI_AnalyseMode value false", "go infinite"},
        {"setoption name UCI_AnalyseMode value true", "go depth 3"},
    };
    for (const auto& c : cases) {
        e.send(c.setup);
        ASSERT_TRUE(e.ready());
        // Done after "readyok" and before the search, so that the list holds the trace from its
        // first line to the total and nothing else.
        e.lines.clear();
        e.send(c.go);
        std::string total;
        ASSERT_TRUE(e.waitFor("info string eval total  :", total, 10000)) << c.go;
        // White is a pawn up: the total is from white's view although black is to move.
        EXPECT_TRUE(
            std::regex_match(total, std::regex("info string eval total  :[0-9]+\\.[0-9]{2}")))
            << total;
        EXPECT_GE(e.lines.size(), 16u);
        for (const std::string& l : e.lines) // nothing before or inside the trace
            EXPECT_EQ(0u, l.find("info string eval ")) << l;
        // The depth search ends by itself; only the infinite one has to be told to stop.
        if (std::string(c.go) == "go infinite") e.send("stop");
        EXPECT_TRUE(e.waitFor("bestmove", 10000)) << c.go;
    }
    // A search with limits and analysis mode off prints no trace.
    e.send("setoption name UCI_AnalyseMode value false");
    e.lines.clear();
    EXPECT_NE("", e.search("go depth 2", 10000));
    for (const std::string& l : e.lines) EXPECT_NE(0u, l.find("info string")) << l;
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

/** A contempt file in a directory whose name has capitals. */
class ContemptDir {
public:
    // mkdtemp fills in the X characters of tmpl and creates the directory. The capitals matter: on
    // a file system that tells case apart, a path lower-cased on its way through the option parser
    // would name no file.
    ContemptDir(const std::string& content) {
        char tmpl[] = "/tmp/OrvaneUCI_XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/Contempt.TXT";
        FILE* f = fopen(file.c_str(), "w");
        fputs(content.c_str(), f);
        fclose(f);
    }
    // The file has to go first, as rmdir removes only an empty directory.
    ~ContemptDir() {
        unlink(file.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, file;
};

TEST(UCIEngine, StringOptionValuesKeepTheirCase) {
    // Declared before the engine, so the engine object is destroyed first and the file stays in
    // place for as long as it may be read.
    ContemptDir cd(".*magnus.*\t40\n");
    Engine e;
    e.send("setoption name ContemptFile value " + cd.file);
    e.send("setoption name AutoContempt value true");
    e.send("setoption name UCI_Opponent value GM 2850 human MAGNUS");
    e.send("go infinite");
    std::string line;
    ASSERT_TRUE(e.waitFor("info string eval contemp:", line, 10000));
    EXPECT_TRUE(e.waitFor("info string eval total", 5000));
    EXPECT_NE("", e.search("stop", 5000));
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

TEST(UCIEngine, ContemptFileIsReadOnceForTheSettingsPutToUse) {
    // A rule that recurses for ever is too complex for every opponent. The options set before
    // an "isready" are matched once, whether the engine thread takes them in one go or one by
    // one; a new opponent for the file in force is matched anew.
    ContemptDir cd("(?R)\t10\n");
    const std::string opponent = "setoption name UCI_Opponent value a";
    const std::string file = "setoption name ContemptFile value " + cd.file;
    const std::string tooComplex =
        "info string contempt file expression too complex, taken as not matching";
    const struct {
        std::vector<std::string> lines;
        // Sent while an infinite search runs: they wait for its end and are taken in one go.
        bool duringSearch;
        int times;
    } cases[] = {
        {{opponent, file}, false, 1},
        {{opponent, file}, true, 1},
        {{opponent, "isready", file}, false, 1},
        {{file, opponent}, false, 1},
        {{file, opponent}, true, 1},
        {{file, "isready", opponent}, false, 2},
    };
    for (const auto& c : cases) {
        std::string what = c.duringSearch ? "while searching:" : "";
        for (const std::string& l : c.lines) what += " " + l;
        Engine e;
        if (c.duringSearch) {
            e.send("go infinite");
            ASSERT_TRUE(e.waitFor("info depth", 10000)) << what;
        }
        for (const std::string& l : c.lines) {
            if (l != "isready")
                e.send(l);
            else
                ASSERT_TRUE(e.ready()) << what;
        }
        if (c.duringSearch) {
            EXPECT_NE("", e.search("stop", 5000)) << what;
        }
        ASSERT_TRUE(e.ready()) << what;
        EXPECT_EQ(c.times, std::count(e.lines.begin(), e.lines.end(), tooComplex)) << what;
        e.send("quit");
        EXPECT_EQ(0, e.waitExit(10000)) << what;
    }
}

TEST(UCIEngine, TablebaseCountLineComesWhole) {
    // The engine thread writes the count line of each new "SyzygyPath" while the reader thread
    // writes "uci" replies: every line that comes out must be one of theirs, whole.
    char tmpl[] = "/tmp/orvaneNoTablesXXXXXX";
    const std::string empty = mkdtemp(tmpl);
    const std::string dirs[] = {ORVANE_SHARED_DIR "/data/syzygy", empty};
    const std::string counts[] = {"info string Found 41 syzygy tablebases",
                                  "info string Found 0 syzygy tablebases"};
    Engine e;
    e.lines.clear();
    e.send("uci");
    ASSERT_TRUE(e.waitFor("uciok", 10000));
    std::vector<std::string> whole = e.lines;
    whole.insert(whole.end(), {"readyok", counts[0], counts[1]});
    e.lines.clear();
    const int rounds = 20;
    for (int r = 0; r < rounds; r++) {
        e.send("setoption name SyzygyPath value " + dirs[r % 2]);
        for (int i = 0; i < 100; i++) e.send("uci");
        ASSERT_TRUE(e.ready(30000));
    }
    std::vector<std::string> broken;
    int countLines = 0;
    for (const std::string& l : e.lines) {
        if (std::find(whole.begin(), whole.end(), l) == whole.end()) broken.push_back(l);
        countLines += l == counts[0] || l == counts[1];
    }
    EXPECT_EQ(std::vector<std::string>{}, broken);
    EXPECT_EQ(rounds, countLines);
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
    rmdir(empty.c_str());
}

TEST(UCIEngine, IsReadyWaitsForQueuedOptionsAfterASearch) {
    // The bad expression is reported when the option is applied, which "readyok" must follow
    // even after the first search. "Clear Hash" of a large table, applied first, gives
    // "readyok" every chance to come too early.
    ContemptDir cd("(unclosed\t10\n");
    Engine e;
    e.send("setoption name Hash value 256");
    ASSERT_TRUE(e.ready(30000));
    // Brings the engine into the state after a first search, which is the case this test is about.
    ASSERT_NE("", e.search("go depth 2", 10000));
    e.lines.clear();
    e.send("setoption name Clear Hash");
    e.send("setoption name ContemptFile value " + cd.file);
    ASSERT_TRUE(e.ready(30000));
    // The exact list also proves the order: the report of the bad expression first, then
    // "readyok".
    EXPECT_EQ((std::vector<std::string>{"info string error parsing contempt file", "readyok"}),
              e.lines);
    // While a search runs, "isready" answers at once.
    e.send("go infinite");
    ASSERT_TRUE(e.waitFor("info depth", 10000));
    int64_t t0 = nowMs();
    ASSERT_TRUE(e.ready());
    EXPECT_LE(nowMs() - t0, slowBuild ? 500 : 100);
    EXPECT_NE("", e.search("stop", 5000));
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

/** Resident memory of process pid in KiB; -1 when unknown. */
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    long kb = -1;
    while (status >> word)
        if (word == "VmRSS:" && status >> kb) break;
    return kb;
}

// The table comes into memory while the interface waits for "readyok" after "Hash", not page
// by page in the first search of a game, where it would cost the search its time; "ucinewgame"
// keeps it there.
TEST(UCIEngine, TableIsInMemoryBeforeTheFirstSearch) {
    Engine e;
    e.send("setoption name Hash value 512");
    ASSERT_TRUE(e.ready(30000));
    const long afterResize = residentKiB(e.getPid());
    EXPECT_GT(afterResize, 512 * 1024);
    e.send("ucinewgame");
    ASSERT_TRUE(e.ready(30000));
    e.send("position startpos moves e2e4");
    EXPECT_TRUE(legalBestMove(e.search("go movetime 500", 10000),
                              "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1"));
    ASSERT_TRUE(e.ready());
    const long afterSearch = residentKiB(e.getPid());
    EXPECT_LT(afterSearch - afterResize, 64 * 1024)
        << afterResize << " KiB before the search, " << afterSearch << " after";
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

// A "Hash" of more than the machine has is capped at what it can give now, said so, and the
// engine goes on searching. The table then fills most of the machine's memory, so this runs
// alone.
TEST(UCIEngineSerial, HashAboveTheMachineIsCappedToWhatItCanGive) {
    Engine e;
    e.send("setoption name Hash value 1048576");
    e.send("isready");
    std::string line;
    ASSERT_TRUE(e.waitFor("info string Hash set to ", line, 120000));
    const std::string tail = " MB: 1048576 MB is more than this machine can give";
    ASSERT_GT(line.size(), tail.size());
    EXPECT_EQ(tail, line.substr(line.size() - tail.size()));
    const long mb = std::atol(line.c_str() + std::strlen("info string Hash set to "));
    EXPECT_GE(mb, 1);
    EXPECT_EQ(0, mb & (mb - 1)) << line; // a power-of-two fraction of what was asked for
    ASSERT_TRUE(e.waitFor("readyok", 120000));
    EXPECT_GT(residentKiB(e.getPid()), mb * 1024);
    e.send("position startpos");
    EXPECT_TRUE(legalBestMove(e.search("go depth 6", 30000), TextIO::startPositionFEN));
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(30000));
}

/** Files for the faulty-input cases, in a directory whose name holds two blanks in a row. */
class FaultyInputFiles {
public:
    FaultyInputFiles() {
        char tmpl[] = "/tmp/OrvaneInputs_XXXXXX";
        dir = std::string(mkdtemp(tmpl)) + "/my  dir";
        std::filesystem::create_directory(dir);
        mkfifo((dir + "/fifo").c_str(), 0600);
        std::string nested;
        for (int i = 0; i < 20000; i++) nested += '(';
        nested += 'a';
        for (int i = 0; i < 20000; i++) nested += ')';
        write("dotStar.txt", ".*\t5\n");
        write("backtrack.txt", "(a+)+$\t5\n");
        write("longRule.txt", std::string(100000, 'a') + "\t5\n");
        write("nested.txt", nested + "\t5\n");
        std::string manyBacktrack;
        for (int i = 0; i < 116000; i++) manyBacktrack += "(a+)+$\t5\n";
        write("manyBacktrack.txt", manyBacktrack);

        const Position start = TextIO::readFEN(TextIO::startPositionFEN);
        const uint64_t startKey = PolyglotBook::getHashKey(start);
        const uint16_t a3 = PolyglotBook::getPGMove(start, TextIO::uciStringToMove("a2a3"));
        const uint16_t e4 = PolyglotBook::getPGMove(start, TextIO::uciStringToMove("e2e4"));
        write("a3.bin", entry(startKey, a3));
        std::string run;
        for (int i = 0; i < 1000000; i++) run += entry(startKey, e4);
        write("run.bin", run);
        // The key of a position whose en-passant capture a pin forbids, as the double step
        // reaches it.
        Position pinned = TextIO::readFEN("8/2p5/8/KP5r/8/8/8/7k b - - 0 1");
        UndoRecord ui;
        pinned.makeMove(TextIO::uciStringToMove("c7c5"), ui);
        write("pinned.bin",
              entry(PolyglotBook::getHashKey(pinned),
                    PolyglotBook::getPGMove(pinned, TextIO::uciStringToMove("a5a4"))));

        // Tablebase folders: FIFOs named like tables, Gaviota tables whose KQvK file is empty
        // or cut inside its header, a Syzygy table with a wrong magic number and an empty one.
        for (const char* sub : {"syzygyFifo", "gaviotaFifo", "syzygyCorrupt", "syzygyEmpty"})
            std::filesystem::create_directory(path(sub));
        mkfifo(path("syzygyFifo/KQvK.rtbw").c_str(), 0600);
        mkfifo(path("gaviotaFifo/kqk.gtb.cp4").c_str(), 0600);
        for (const char* sub : {"gaviotaEmpty", "gaviotaTiny"})
            std::filesystem::copy("/usr/share/gaviotatb/gtb4", path(sub));
        write("gaviotaEmpty/kqk.gtb.cp4", "");
        write("gaviotaTiny/kqk.gtb.cp4",
              read("/usr/share/gaviotatb/gtb4/kqk.gtb.cp4").substr(0, 16));
        const std::string syzygy = ORVANE_SHARED_DIR "/data/syzygy/";
        std::string wdl = read(syzygy + "KQRvK.rtbw");
        wdl[0] = char(wdl[0] ^ 1);
        write("syzygyCorrupt/KQRvK.rtbw", wdl);
        write("syzygyEmpty/KQRvK.rtbw", "");
        for (const char* sub : {"syzygyCorrupt", "syzygyEmpty"})
            write(std::string(sub) + "/KQRvK.rtbz", read(syzygy + "KQRvK.rtbz"));
    }
    ~FaultyInputFiles() { std::filesystem::remove_all(std::filesystem::path(dir).parent_path()); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string dir;

private:
    static std::string entry(uint64_t key, uint16_t move) {
        uint8_t buf[16];
        PolyglotBook::serialize(key, move, 1, buf);
        return std::string(reinterpret_cast<const char*>(buf), 16);
    }
    void write(const std::string& name, const std::string& bytes) {
        std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), std::streamsize(bytes.size()));
    }
    static std::string read(const std::string& file) {
        std::ifstream f(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
};

TEST(UCIEngine, FaultyInputsGetSoundAnswers) {
    // Each case runs on a new engine: its lines, then the line that must come back within the
    // time given (beginning as written), then the engine must still answer and end cleanly.
    const FaultyInputFiles files;
    const std::string contempt = "setoption name ContemptFile value ";
    const std::string opponent = "setoption name UCI_Opponent value ";
    const std::string tooComplex =
        "info string contempt file expression too complex, taken as not matching";
    const std::string book = "setoption name OwnBook value true\nsetoption name BookFile value ";
    const std::string syzygyPath = "setoption name SyzygyPath value ";
    const std::string gaviotaPath = "setoption name GaviotaTbPath value ";
    const std::string kqk = "position fen 8/8/8/8/8/2k5/8/KQ6 w - - 0 1";
    const std::string kqrk = "position fen 8/8/8/8/8/2k5/8/KQ4R1 w - - 0 1";
    const struct {
        std::string lines;
        std::string answer;
        int timeoutMs;
        // When set: the number of output lines, up to the final "readyok", that contain it.
        std::string counted = "";
        int times = 0;
    } cases[] = {
        // Contempt files whose expressions would overflow the stack or backtrack for ever.
        {opponent + std::string(30000, 'x') + "\n" + contempt + files.path("dotStar.txt") +
             "\nisready",
         "info string UCI_Opponent too long to match the contempt file", 5000},
        {opponent + "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab\n" + contempt + files.path("backtrack.txt") +
             "\nisready",
         tooComplex, 5000},
        {contempt + files.path("longRule.txt") + "\nisready", tooComplex, 5000},
        {contempt + files.path("nested.txt") + "\nisready", tooComplex, 5000},
        // Contempt files that are no regular file, or cannot be opened.
        {contempt + "/dev/zero\nisready",
         "info string contempt file /dev/zero is not a regular file", 5000},
        {contempt + files.path("fifo") + "\nisready",
         "info string contempt file " + files.path("fifo") + " is not a regular file", 5000},
        {contempt + files.path("missing.txt") + "\nisready",
         "info string cannot open contempt file " + files.path("missing.txt"), 5000},
        {book + files.path("missing.bin") + "\nisready",
         "info string cannot open book file " + files.path("missing.bin"), 5000},
        // The option value keeps its inner blanks.
        {book + files.path("a3.bin") + "\ngo depth 3", "bestmove a2a3", 10000},
        // Search moves: the book keeps to them; illegal ones are ignored, also when none is left.
        {"setoption name OwnBook value true\ngo depth 3 searchmoves a2a3", "bestmove a2a3", 10000},
        {"position fen k7/2K5/8/8/8/8/7P/8 b - - 0 1\ngo depth 3 searchmoves a8b8 e2e5",
         "bestmove a8a7", 10000},
        {"position fen k7/2K5/8/8/8/8/7P/8 b - - 0 1\ngo depth 3 searchmoves a8b8 a8a7 e2e5",
         "bestmove a8a7", 10000},
        // Depth and node limits of a ponder search apply from "ponderhit" on.
        {"go ponder depth 4\nponderhit", "bestmove", 10000},
        {"go ponder nodes 20000\nponderhit", "bestmove", 10000},
        {"go ponder depth 4 wtime 1000000 btime 1000000\nponderhit", "bestmove", 10000},
        // A run of a million entries for one position is cut short.
        {book + files.path("run.bin") + "\ngo movetime 50", "bestmove e2e4",
         slowBuild ? 2000 : 500},
        // The same position gets the same book key whether read or reached by the double step.
        {book + files.path("pinned.bin") +
             "\nposition fen 8/8/8/KPp4r/8/8/8/7k w - c6 0 2\ngo depth 5",
         "bestmove a5a4", 10000},
        {book + files.path("pinned.bin") +
             "\nposition fen 8/2p5/8/KP5r/8/8/8/7k b - - 0 1 moves c7c5\ngo depth 5",
         "bestmove a5a4", 10000},
        // A move number at the limit of an int, then a move by black.
        {"position fen 4k3/8/8/8/8/8/8/4K3 b - - 0 2147483647 moves e8d8 e1d1\ngo depth 3",
         "bestmove", 10000},
        // Many rules that each backtrack to the limit share one budget and one message.
        {opponent + std::string(59, 'a') + "b\n" + contempt + files.path("manyBacktrack.txt") +
             "\nisready",
         "readyok", slowBuild ? 20000 : 5000, tooComplex, 1},
        // A spin value that is no integer is refused: one principal variation, not two.
        {"setoption name UCI_AnalyseMode value true\nsetoption name MultiPV value 2.5\n"
         "go depth 3",
         "bestmove", 10000, " multipv ", 0},
        // Tablebase files: a FIFO counts as a missing table, a path too long for the Gaviota
        // library and a Gaviota table that would crash it are left out with a message, and the
        // Syzygy core's messages come as information lines.
        {syzygyPath + files.path("syzygyFifo") + "\nisready",
         "info string Found 0 syzygy tablebases", 10000},
        {gaviotaPath + files.path("gaviotaFifo") + "\nisready", "readyok", 10000},
        {gaviotaPath + std::string(4163, 'a') + "\nisready",
         "info string Gaviota path left out: 4163 characters, at most 1009 can be used", 10000},
        {gaviotaPath + files.path("gaviotaEmpty") + "\nisready",
         "info string Gaviota table " + files.path("gaviotaEmpty") +
             "/kqk.gtb.cp4 is damaged and not used",
         10000},
        {gaviotaPath + files.path("gaviotaTiny") + "\n" + kqk + "\ngo depth 5", "bestmove", 10000},
        {syzygyPath + files.path("syzygyCorrupt") + "\n" + kqrk + "\ngo depth 5",
         "info string Corrupted table", 10000},
        {syzygyPath + files.path("syzygyEmpty") + "\n" + kqrk + "\ngo depth 5",
         "info string CreateFileMapping() failed", 10000},
        {syzygyPath + files.path("syzygyEmpty") + "\n" + kqrk + "\ngo depth 5",
         "info string Could not find KQRvK.rtbw", 10000},
    };
    for (const auto& c : cases) {
        const std::string what = c.lines.substr(0, 120);
        Engine e;
        std::istringstream lines(c.lines);
        for (std::string l; std::getline(lines, l);) e.send(l);
        const std::string first = c.answer.substr(0, c.answer.find(' '));
        std::string line;
        EXPECT_TRUE(e.waitFor(c.answer, line, c.timeoutMs)) << what;
        if (first == "bestmove" && c.answer == first) {
            EXPECT_NE(0u, line.find("bestmove 0000")) << what;
        }
        EXPECT_TRUE(e.ready()) << what;
        if (!c.counted.empty()) {
            const auto n = std::count_if(e.lines.begin(), e.lines.end(), [&](const auto& l) {
                return l.find(c.counted) != std::string::npos;
            });
            EXPECT_EQ(c.times, n) << what;
        }
        e.send("quit");
        EXPECT_EQ(0, e.waitExit(10000)) << what;
    }
}

TEST(UCIEngine, RandomCommandMixNeverCrashesOrHangs) {
    // Commands drawn from the protocol's grammar with faulty parts mixed in: bad contempt
    // files, FIFOs and devices as file options, illegal search moves, odd limits and FENs.
    // A crash, a sanitizer report or a hang fails the test. ORVANE_UCI_MIX_LINES sets the
    // number of commands for a longer run by hand.
    const FaultyInputFiles files;
    int count = slowBuild ? 150 : 400;
    if (const char* n = std::getenv("ORVANE_UCI_MIX_LINES")) count = std::atoi(n);
    // The seed is fixed, so that a failing run can be repeated with the same commands.
    Random rnd(20261226);
    // Needs a list with at least one entry, as the random number is used directly as an index.
    auto pick = [&rnd](const std::vector<std::string>& v) {
        return v[size_t(rnd.nextInt(int(v.size())))];
    };
    const std::vector<std::string> fens = {
        "startpos",
        "fen 8/8/8/KPp4r/8/8/8/7k w - c6 0 2",
        "fen 8/2p5/8/KP5r/8/8/8/7k b - - 0 1",
        "fen k7/2K5/8/8/8/8/7P/8 b - - 0 1",
        "fen 7k/6Q1/6K1/8/8/8/8/8 b - - 0 1",
        "fen 4k3/8/8/8/8/8/8/4K3 b - - 0 2147483647",
        "fen 8/8/8 w",
        "fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq z9 x y",
        "fen 4k3/8/8/8/8/8/8/4K3 w - - -5 -2147483648",
    };
    const std::vector<std::string> moves = {"e2e4", "e7e5", "a2a3", "e2e5", "c7c5", "a8a7",  "a8b8",
                                            "g1f3", "b5c6", "a5a4", "e8d8", "0000", "e7e8q", "zz"};
    const std::vector<std::string> contemptFiles = {files.path("dotStar.txt"),
                                                    files.path("backtrack.txt"),
                                                    files.path("longRule.txt"),
                                                    files.path("nested.txt"),
                                                    files.path("fifo"),
                                                    "/dev/zero",
                                                    files.path("missing.txt"),
                                                    files.dir,
                                                    "<empty>"};
    const std::vector<std::string> bookFiles = {files.path("a3.bin"),
                                                files.path("run.bin"),
                                                files.path("pinned.bin"),
                                                files.path("fifo"),
                                                "/dev/zero",
                                                files.path("missing.bin"),
                                                "<empty>"};
    const std::vector<std::string> opponents = {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab",
                                                std::string(30000, 'x'), "GM 2700 human x", ""};
    auto searchMoves = [&] {
        std::string t = " searchmoves";
        // Counts down to and including 0, so there is at least one move: nextInt(3) gives one to
        // three of them. The move list of the position command below works the same way.
        for (int i = rnd.nextInt(3); i >= 0; i--) t += " " + pick(moves);
        return t;
    };
    auto command = [&]() -> std::string {
        // Cases 0 to 5 cover half of the twelve values and the rest fall to the default, so about
        // every second command is a "go" with limits, a ponder search or an infinite one.
        switch (rnd.nextInt(12)) {
        case 0: {
            std::string t = "position " + pick(fens);
            if (rnd.nextInt(2)) {
                t += " moves";
                for (int i = rnd.nextInt(4); i >= 0; i--) t += " " + pick(moves);
            }
            return t;
        }
        case 1:
            return "setoption name ContemptFile value " + pick(contemptFiles);
        case 2:
            return "setoption name UCI_Opponent value " + pick(opponents);
        case 3:
            return "setoption name BookFile value " + pick(bookFiles);
        case 4: {
            // Values each option refuses among those it takes; "Hash" stays small.
            const std::vector<std::pair<std::string, std::vector<std::string>>> options = {
                {"Contempt", {"100", "99999", "-5", "x"}},
                {"AutoContempt", {"true", "false", "x"}},
                {"OwnBook", {"true", "false"}},
                {"Hash", {"1", "2", "0", "x"}},
                {"MultiPV", {"1", "3", "999"}},
                {"Ponder", {"true", "false"}},
            };
            const auto& o = options[size_t(rnd.nextInt(int(options.size())))];
            return "setoption name " + o.first + " value " + pick(o.second);
        }
        case 5:
            return pick({"stop", "ponderhit", "ucinewgame", "isready", "setoption name Clear Hash",
                         "go", "go searchmoves", "bogus words here"});
        default: {
            // The whole list is built before one entry is picked, so three random numbers are
            // drawn each time. Elements in braces are evaluated from left to right, which keeps
            // the sequence the same for every compiler.
            std::string t =
                pick({"go depth " + std::to_string(1 + rnd.nextInt(4)),
                      "go nodes " + std::to_string(rnd.nextInt(5000)),
                      "go movetime " + std::to_string(rnd.nextInt(30)), "go wtime 100 btime 100",
                      "go infinite", "go ponder depth 3", "go ponder nodes 2000", "go ponder",
                      "go mate 2", "go depth -1 nodes -1"});
            return rnd.nextInt(3) == 0 ? t + searchMoves() : t;
        }
        }
    };
    Engine e;
    std::string line;
    for (int i = 0; i < count; i++) {
        e.send(command());
        // Keeps emptying the pipe with a wait of 1 ms, because an engine whose output is not read
        // would block once the pipe is full. The lines are then thrown away, as only survival
        // counts here.
        while (e.readLine(line, 1)) {
        }
        e.lines.clear();
    }
    // The last command may have left an infinite or ponder search running. "readyok" after this is
    // the actual test for a hang.
    e.send("stop");
    EXPECT_TRUE(e.ready(slowBuild ? 30000 : 10000));
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

TEST(UCIEngine, OwnBookAnswersAtOnceFromTheStartPosition) {
    Engine e;
    e.send("setoption name OwnBook value true");
    ASSERT_TRUE(e.ready());
    e.lines.clear();
    e.send("position startpos");
    int64_t t0 = nowMs();
    std::string best = e.search("go wtime 60000 btime 60000", 10000);
    EXPECT_LE(nowMs() - t0, slowBuild ? 2000 : 300);
    ASSERT_EQ(0u, best.find("bestmove "));
    EXPECT_TRUE(isLegal(TextIO::readFEN(TextIO::startPositionFEN), best.substr(9, 4))) << best;
    // The answer is the only line, without any "info" in front of it, so the move came straight
    // from the book.
    EXPECT_EQ(std::vector<std::string>{best}, e.lines); // no search ran

    // A book move for an infinite search waits for stop.
    e.send("go infinite");
    std::string line;
    EXPECT_FALSE(e.waitFor("bestmove", line, 300));
    EXPECT_NE("", e.search("stop", 5000));

    // In analysis mode the book is not used.
    e.send("setoption name UCI_AnalyseMode value true");
    e.lines.clear();
    EXPECT_NE("", e.search("go depth 2", 10000));
    EXPECT_TRUE(std::any_of(e.lines.begin(), e.lines.end(),
                            [](const std::string& l) { return l.find("info depth") == 0; }));
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

// A session of an outside test after which "stop" gave no "bestmove" and "quit" did not end
// the process: its last search, a ponder search under "MaxNPS" 9, slept through both. Replayed
// as it stands from the source folder, where its relative tablebase and book paths lead, with
// one "isready" before its last search so that the time from there on can be bounded, and a
// pause after that search's "go": every "go" has its one "bestmove" soon after the last "stop",
// and "quit" ends the process.
TEST(UCIEngineTSan, ReplayOfASessionThatOnceHung) {
    std::ifstream in(ORVANE_SHARED_DIR "/data/uci/hang-once.txt", std::ios::binary);
    ASSERT_TRUE(in.good());
    std::vector<std::string> lines;
    size_t lastGo = 0;
    for (std::string l; std::getline(in, l);) {
        std::vector<std::string> words;
        splitString(l, words);
        if (!words.empty() && words[0] == "go") lastGo = lines.size();
        lines.push_back(l);
    }
    ASSERT_EQ("stop", lines.back());

    ChildProcess e({enginePath()}, {}, ORVANE_SOURCE_DIR);
    ASSERT_TRUE(skipCensusLine(e));
    int gos = 0, bestmoves = 0, readySent = 0, readySeen = 0;
    auto send = [&](const std::string& l) {
        std::vector<std::string> words;
        splitString(l, words);
        gos += !words.empty() && words[0] == "go";
        readySent += !words.empty() && words[0] == "isready";
        e.send(l);
    };
    // Reads what has come, waiting up to timeoutMs for the first line.
    auto take = [&](int timeoutMs) {
        std::string line;
        for (bool any = false; e.readLine(line, any ? 0 : timeoutMs); any = true) {
            bestmoves += line.compare(0, 9, "bestmove ") == 0;
            readySeen += line == "readyok";
        }
        e.lines.clear();
    };
    auto waitUntil = [&](auto done, int timeoutMs) {
        const int64_t deadline = nowMs() + timeoutMs;
        while (!done() && nowMs() < deadline) take(10);
        return done();
    };
    auto allReady = [&] { return readySeen == readySent; };
    auto allAnswered = [&] { return bestmoves == gos; };

    for (size_t i = 0; i < lastGo; i++) {
        send(lines[i]);
        take(0);
    }
    // Two "stop" commands wait for a Gaviota cache of 2 GB to be set up, seconds under the
    // sanitizers.
    send("isready");
    ASSERT_TRUE(waitUntil(allReady, slowBuild ? 60000 : 20000));
    EXPECT_TRUE(allAnswered()) << bestmoves << " bestmove lines for " << gos << " go commands";
    // The pause lets the ponder search reach a long sleep of its speed cap before "ponderhit"
    // comes, which must end that sleep.
    for (size_t i = lastGo; i < lines.size(); i++) {
        send(lines[i]);
        if (i == lastGo) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        take(0);
    }
    EXPECT_TRUE(waitUntil(allAnswered, slowBuild ? 5000 : 2000));
    send("isready");
    EXPECT_TRUE(waitUntil(allReady, slowBuild ? 10000 : 5000));
    EXPECT_EQ(gos, bestmoves); // none after the last "stop" either
    const int64_t t0 = nowMs();
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
    EXPECT_LE(nowMs() - t0, slowBuild ? 3000 : 500);
}

TEST(UCIEngineTSan, CommandsWhileSearching) {
    // Every command that crosses from the reader thread to the engine thread, in quick
    // succession. Under the thread sanitizer a reported race makes the exit code non-zero.
    Engine e;
    ASSERT_TRUE(e.ready());
    // The commands are sent without waiting for answers, so a new "go", an option or "ucinewgame"
    // can arrive while the search before it is still running.
    for (int i = 0; i < 5; i++) {
        e.send("setoption name Hash value " + std::to_string(1 + i));
        e.send("ucinewgame");
        e.send("position startpos moves e2e4 e7e5 g1f3");
        e.send("go ponder wtime 5000 btime 5000");
        e.send("isready");
        e.send("ponderhit");
        e.send("go infinite");
        e.send("setoption name Contempt value 10");
        e.send("isready");
        e.send("stop");
        e.send("go depth 3");
        e.send("go movetime 20");
    }
    ASSERT_TRUE(e.ready(30000));
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(30000));
    std::string line;
    // "readyok" can come while the last search is still running, so its answer may not have been
    // read yet. This reads the rest of the output after the process has ended; lines not read
    // would be missing from the count.
    while (e.readLine(line, 1000)) {
    }
    int bestmoves = 0;
    for (const std::string& l : e.lines) bestmoves += l.compare(0, 9, "bestmove ") == 0;
    // Each round has four "go" commands: ponder, infinite, depth 3 and movetime 20. Five rounds
    // make 20, so each search has to answer exactly once, also when the next command cuts it
    // short.
    EXPECT_EQ(20, bestmoves);
}

} // namespace
