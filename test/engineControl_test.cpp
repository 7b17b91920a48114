/*
 * Drives an EngineControl through a gtest fixture and checks the limits, position history,
 * contempt, ponder move and table size it derives from options and search parameters. Options live
 * in the process-wide Parameters registry, so the fixture builds a new controller for each test
 * and puts the options used here back at the end. Setting an option also waits until the
 * controller is ready, so a test can read the effect on the next line. Most tests walk a table of
 * cases, calling setupPosition before computeTimeLimit where limits are checked, and compare text
 * output through one shared string stream.
 */
#include "engineControl.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "computerPlayer.hpp"
#include "engineMainThread.hpp"
#include "parameters.hpp"
#include "searchListener.hpp"
#include "textio.hpp"
#include "util.hpp"

// Declaration order matters: listener is built on out, and ec is given out, engineThread and
// listener, so these must be constructed before it and outlive it.
struct EngineControlTest : public ::testing::Test {
    std::ostringstream out;
    EngineMainThread engineThread;
    SearchListener listener{out};
    std::unique_ptr<EngineControl> ec;
    std::string fileName;

    void SetUp() override {
        ComputerPlayer::initEngine();
        ec = std::make_unique<EngineControl>(out, engineThread, listener);
    }
    void TearDown() override {
        // Destroyed before the options are restored, so that the set() calls below find ec null
        // and skip waitReady. The restoring is needed because Parameters outlives the fixture, and
        // a leftover value such as Ponder=true would change the results of later tests.
        ec.reset();
        for (const char* opt : {"Ponder", "AutoContempt", "UCI_AnalyseMode"}) set(opt, "false");
        for (const char* opt : {"ContemptFile", "UCI_Opponent"}) set(opt, "");
        for (const char* opt : {"Contempt", "AnalyzeContempt"}) set(opt, "0");
        set("BufferTime", "1000");
        set("Hash", "16");
        if (!fileName.empty()) unlink(fileName.c_str());
    }

    /** As "setoption" and then "isready", at which the controller reads the contempt file. */
    void set(const std::string& name, const std::string& value) {
        Parameters::instance().set(name, value);
        // The wait makes the option's effect visible to the caller; without it a test could read
        // contemptFromFile or the table size before the change has been applied.
        if (ec) ec->waitReady();
    }
    void writeFile(const std::string& content) {
        // The temporary file is created once per test and its name reused. mkstemp overwrites the
        // X's in place, which is why tmpl is a writable array, and its descriptor is closed at
        // once because only the name is wanted.
        if (fileName.empty()) {
            char tmpl[] = "/tmp/orvaneContemptXXXXXX";
            int fd = mkstemp(tmpl);
            close(fd);
            fileName = tmpl;
        }
        // Mode "w" truncates, so each call replaces the previous case's rules completely.
        FILE* f = fopen(fileName.c_str(), "w");
        fputs(content.c_str(), f);
        fclose(f);
    }

    // The controller's own steps and state.
    void setupPosition(const Position& pos, const std::vector<Move>& moves) {
        ec->setupPosition(pos, moves);
    }
    void computeTimeLimit(const SearchParams& sp) {
        // Presetting -1 keeps one case's limits from leaking into the next, and lets a test
        // recognise a limit that was not given: a search with no limits must still read -1
        // afterwards.
        ec->minTimeLimit = ec->maxTimeLimit = ec->earlyStopPercentage = ec->maxDepth = -1;
        ec->maxNodes = -1;
        ec->computeTimeLimit(sp);
    }
    // TEST_F bodies are classes derived from this fixture, and C++ friendship is not inherited, so
    // tests read the controller's state through these forwarders and not directly.
    int minTime() const { return ec->minTimeLimit; }
    int maxTime() const { return ec->maxTimeLimit; }
    int earlyStop() const { return ec->earlyStopPercentage; }
    int maxDepth() const { return ec->maxDepth; }
    int64_t maxNodes() const { return ec->maxNodes; }
    int contemptFromFile() const { return ec->contemptFromFile; }
    int whiteContempt(bool whiteToMove) const { return ec->getWhiteContempt(whiteToMove); }
    const std::vector<uint64_t>& hashList() const { return ec->posHashList; }
    int hashListSize() const { return ec->posHashListSize; }
};

namespace {

// Converts blank-separated UCI moves from their text alone. No position is involved, so legality
// is not checked here and the moves must suit the position they are played on.
std::vector<Move> parseMoves(const std::string& text) {
    std::vector<std::string> words;
    splitString(text, words);
    std::vector<Move> moves;
    for (const std::string& w : words) moves.push_back(TextIO::uciStringToMove(w));
    return moves;
}

SearchParams clock(int wTime, int bTime, int wInc = 0, int bInc = 0, int movesToGo = 0) {
    SearchParams sp;
    sp.wTime = wTime;
    sp.bTime = bTime;
    sp.wInc = wInc;
    sp.bInc = bInc;
    sp.movesToGo = movesToGo;
    // The flag tells a clock reading zero from no clock at all: clock(0, 0) must give limits of 1
    // ms, while a default SearchParams must leave them at -1.
    sp.clock = true;
    return sp;
}

TEST_F(EngineControlTest, TimeAllocation) {
    const Position start = TextIO::readFEN(TextIO::startPositionFEN);
    SearchParams moveTime = clock(60000, 60000);
    moveTime.moveTime = 5000;
    SearchParams none; // "go" with no limit at all
    SearchParams zero = clock(0, 0);
    zero.clock = true;
    // Worked rows: 34 increments give (60000 + 34000 - 1000) / 35 = 2657 and four times that,
    // 10628. The short clock keeps back 450 instead of 1000, so 50 / 35 = 1 and the maximum is 4.
    // Pondering turns 1685 into 1685 * 1.35 = 2274. The huge clocks would overflow 32 bits once 34
    // increments are added, and must end at the clock less the buffer, 1999999000.
    const struct {
        const char* what;
        SearchParams sp;
        bool blackToMove;
        bool ponder;
        int bufferTime;
        int minT, maxT, early;
    } cases[] = {
        {"base 59000 / 35, factor 4", clock(60000, 60000), false, false, 1000, 1685, 6740, -1},
        {"one move to go: factor 2", clock(60000, 60000, 0, 0, 1), false, false, 1000, 59000, 59000,
         -1},
        {"movestogo above 35 counts as 35", clock(60000, 60000, 0, 0, 50), false, false, 1000, 1685,
         6740, -1},
        {"margin 9/10 of a short clock", clock(500, 500), false, false, 1000, 1, 4, -1},
        {"34 increments", clock(60000, 60000, 1000, 1000), false, false, 1000, 2657, 10628, -1},
        {"ponder adds 35 %", clock(60000, 60000), false, true, 1000, 2274, 9096, -1},
        {"ponder counts the other clock", clock(60000, 3500), false, true, 1000, 1709, 6836, -1},
        {"black uses its own clock", clock(1000, 60000, 0, 0), true, false, 1000, 1685, 6740, -1},
        {"buffer time", clock(1000, 1000), false, false, 50, 27, 108, -1},
        {"movetime wins over clocks", moveTime, false, false, 1000, 5000, 5000, 10000},
        {"no limit", none, false, false, 1000, -1, -1, -1},
        // A clock at or below zero is still a clock.
        {"empty clocks", zero, false, false, 1000, 1, 1, -1},
        {"overdrawn clock with increment", clock(-100, -100, 1000, 1000), false, false, 1000, 1, 1,
         -1},
        {"huge clocks", clock(2000000000, 2000000000, 2000000000, 2000000000), false, false, 1000,
         1999999000, 1999999000, -1},
    };
    for (const auto& c : cases) {
        set("Ponder", c.ponder ? "true" : "false");
        set("BufferTime", std::to_string(c.bufferTime));
        // The side to move selects the clock, so black's turn is reached by really playing e2e4.
        // This has to come before computeTimeLimit, as do the two options above.
        setupPosition(start, c.blackToMove ? parseMoves("e2e4") : std::vector<Move>{});
        computeTimeLimit(c.sp);
        EXPECT_EQ(c.minT, minTime()) << c.what;
        EXPECT_EQ(c.maxT, maxTime()) << c.what;
        EXPECT_EQ(c.early, earlyStop()) << c.what;
    }
}

TEST_F(EngineControlTest, DepthMateAndNodeLimits) {
    setupPosition(TextIO::readFEN(TextIO::startPositionFEN), {});
    // Zero means "not given". Mate in 3 needs 2 * 3 - 1 = 5 plies, and the smaller of depth and
    // mate wins: 8 with mate 3 gives 5, 4 with mate 3 gives 4. Mate in 2000000000 would be
    // 3999999999 plies, so it is held at the largest int. The node count of 5000000000 checks that
    // nodes are kept in 64 bits.
    const struct {
        int depth, mate;
        int64_t nodes;
        int maxDepth;
        int64_t maxNodes;
    } cases[] = {
        {8, 3, 0, 5, -1},
        {4, 3, 0, 4, -1},
        {0, 3, 0, 5, -1},
        {0, 0, 100000, -1, 100000},
        {0, 0, 5000000000LL, -1, 5000000000LL},
        {6, 0, 0, 6, -1},
        {0, 2000000000, 0, 2147483647, -1},
    };
    for (const auto& c : cases) {
        SearchParams sp;
        sp.depth = c.depth;
        sp.mate = c.mate;
        sp.nodes = c.nodes;
        computeTimeLimit(sp);
        EXPECT_EQ(c.maxDepth, maxDepth()) << c.depth << " " << c.mate;
        EXPECT_EQ(c.maxNodes, maxNodes());
        EXPECT_EQ(-1, maxTime()); // depth and nodes alone set no time
    }
}

TEST_F(EngineControlTest, RepetitionListStartsAtTheLastIrreversibleMove) {
    const Position start = TextIO::readFEN(TextIO::startPositionFEN);
    setupPosition(start, parseMoves("e2e4 e7e5 g1f3 b8c6"));
    Position p = start;
    std::vector<uint64_t> keys;
    for (const Move& m : parseMoves("e2e4 e7e5 g1f3 b8c6")) {
        // The key is taken before the move, so keys[i] is the position in which move i was played:
        // keys[2] is the one after e7e5, the last pawn move, and keys[3] the one after g1f3. The
        // final position, after b8c6, is in neither list.
        keys.push_back(p.hashKey);
        UndoRecord ui;
        p.makeMove(m, ui);
    }
    // Two keys are in use, but the vector holds 202 entries: 200 further slots follow the history,
    // the first of which is checked to be zero. The sizes are asserted, not just expected, because
    // the lines below index into the vector.
    ASSERT_EQ(2, hashListSize());
    ASSERT_EQ(202u, hashList().size());
    EXPECT_EQ(keys[2], hashList()[0]);
    EXPECT_EQ(keys[3], hashList()[1]);
    EXPECT_EQ(0u, hashList()[2]);

    // More than 100 reversible moves: no key is kept.
    std::string shuffle;
    // Each round brings both knights home in 4 plies without a pawn move or capture, so 26 rounds
    // make 104 reversible plies, just past 100.
    for (int i = 0; i < 26; i++) shuffle += "g1f3 g8f6 f3g1 f6g8 ";
    setupPosition(start, parseMoves(shuffle));
    EXPECT_EQ(0, hashListSize());
    EXPECT_EQ(200u, hashList().size());
}

TEST_F(EngineControlTest, ContemptFile) {
    const char* gm = "GM 2700 human someone";
    const std::string parseError = "info string error parsing contempt file\n";
    const std::string tooComplex =
        "info string contempt file expression too complex, taken as not matching\n";
    std::string nested;
    for (int i = 0; i < 20000; i++) nested += '(';
    nested += 'a';
    for (int i = 0; i < 20000; i++) nested += ')';
    // The inner expression would match the opponent, so a result of 8 from the following rule
    // shows that 150 levels of nesting are already refused.
    std::string nested150 = std::string(150, '(') + "gm.*" + std::string(150, ')');
    // Many rules that each backtrack to the limit of one match share one budget: the first
    // ones spend it, the rest count as not matching, and the message comes once.
    std::string manyHostile;
    // The file built from this ends in a rule for 8 that matches anything, yet 0 is expected: by
    // then the shared budget is spent, so even a simple rule counts as not matching.
    for (int i = 0; i < 1000; i++) manyHostile += "(a+)+$\t5\n";
    // A file as large as is read, of ordinary rules, still finds its last rule.
    std::string manyNames;
    // Rules are added until the text reaches a million characters. None of them fits the opponent
    // used with it, where "player" is followed by a space and not a number, so the search has to
    // get to the final rule.
    for (int i = 0; manyNames.size() < 1000000; i++)
        manyNames += ".*player" + std::to_string(i) + ".*\t" + std::to_string(i % 100) + "\n";
    manyNames += ".*carlsen.*\t42\n";
    const struct {
        std::string file;
        std::string opponent;
        int contempt;
        std::string message;
    } cases[] = {
        {"# comment\t99\n.*gm.*\t50\n.*\t10\n", gm, 50, ""},
        {"# comment\t99\n.*gm.*\t50\n.*\t10\n", "IM 2400 computer x", 10, ""},
        {".*gm.*\t50\n", "IM 2400", 0, ""},
        {"gm\t50\n", gm, 0, ""},                    // the whole text must match
        {"gm|gm 2700.*\t50\n", gm, 50, ""},         // whichever alternative matches the whole
        {".*GM\\s\\d+.*\t50\n", "gm 2700", 50, ""}, // without regard to case
        {".* 30\n.*\t20\n", gm, 20, ""},            // no TAB: skipped
        {".*\t  25 points\n", gm, 25, ""},
        {".*\tplenty\n.*\t-7\n", gm, -7, ""}, // no number: next line
        {".*\t30", gm, 0, ""},                // no line feed: not read
        {".*\t99999\n", gm, 2000, ""},        // within the option's range
        {".*\t-5000\n", gm, -2000, ""},
        {".*\tbad\n(unclosed\t5\n.*\t8\n", gm, 0, parseError},
        {"[z-a]\t5\n", gm, 0, parseError},
        // Expressions that would exhaust the stack or backtrack for ever count as not
        // matching, and the next line is tried.
        {"(a+)+$\t5\n.*\t8\n", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", 8, tooComplex},
        {std::string(100000, 'a') + "\t5\n.*\t8\n", "a", 8, tooComplex},
        {nested + "\t5\n.*\t8\n", "a", 8, tooComplex},
        {nested150 + "\t5\n.*\t8\n", gm, 8, tooComplex},
        {manyHostile + ".*\t8\n", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", 0, tooComplex},
        {manyNames, "gm 2850 human player magnus carlsen", 42, ""},
        // An opponent name no interface sends is matched against nothing.
        {".*\t5\n", std::string(30000, 'x'), 0,
         "info string UCI_Opponent too long to match the contempt file\n"},
    };
    for (const auto& c : cases) {
        // Some files run to a million characters; the first 60 are enough to identify a case in a
        // failure message.
        const std::string what = c.file.substr(0, 60);
        writeFile(c.file);
        set("UCI_Opponent", c.opponent);
        // Cleared after the opponent is set, since that rereads the file too and could print. What
        // remains is the output of setting ContemptFile alone. The path is the same in each pass,
        // so the cases rely on the file being read again even when the option's value does not
        // change.
        out.str("");
        set("ContemptFile", fileName);
        EXPECT_EQ(c.contempt, contemptFromFile()) << what;
        EXPECT_EQ(c.message, out.str()) << what;
    }
    set("UCI_Opponent", gm);
    // A file that cannot be read gives contempt 0 and says so once, when the option is set.
    // Devices and FIFOs are refused without reading or blocking.
    char dirTmpl[] = "/tmp/orvaneContemptDirXXXXXX";
    const std::string dir = mkdtemp(dirTmpl);
    const std::string fifo = dir + "/fifo";
    // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never ends,
    // so a reader that did not check the file type would hang on these.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const struct {
        std::string path;
        std::string message;
    } files[] = {
        {"/nonexistent/contempt.txt",
         "info string cannot open contempt file /nonexistent/contempt.txt\n"},
        {"/dev/zero", "info string contempt file /dev/zero is not a regular file\n"},
        {fifo, "info string contempt file " + fifo + " is not a regular file\n"},
        {dir, "info string contempt file " + dir + " is not a regular file\n"},
        {"", ""},
    };
    for (const auto& f : files) {
        // A good file is loaded first so that the 0 expected below proves the old value of 40 was
        // dropped, and not merely that none was ever set.
        writeFile(".*\t40\n");
        set("ContemptFile", fileName);
        ASSERT_EQ(40, contemptFromFile());
        out.str("");
        set("ContemptFile", f.path);
        EXPECT_EQ(0, contemptFromFile()) << f.path;
        EXPECT_EQ(f.message, out.str()) << f.path;
        // A new opponent reads the file again, without a second message.
        out.str("");
        set("UCI_Opponent", "someone else");
        EXPECT_EQ("", out.str()) << f.path;
    }
    // rmdir removes only an empty directory, so the FIFO has to go first.
    unlink(fifo.c_str());
    rmdir(dir.c_str());
}

TEST_F(EngineControlTest, WhiteContempt) {
    writeFile(".*\t40\n");
    set("ContemptFile", fileName);
    // Results are from white's point of view, so 30 for the side to move is 30 with white to move
    // and -30 with black to move. In analysis the sign does not depend on the turn, and
    // AutoContempt changes nothing even though the file's 40 is loaded.
    const struct {
        bool analyse, autoContempt;
        int white, black;
    } cases[] = {
        {false, false, 30, -30}, // "Contempt" 30 counts for the side to move
        {false, true, 40, -40},  // the file's value, when asked for
        {true, false, 12, 12},   // analysis: "AnalyzeContempt" is white's contempt
        {true, true, 12, 12},
    };
    set("Contempt", "30");
    set("AnalyzeContempt", "12");
    for (const auto& c : cases) {
        set("UCI_AnalyseMode", c.analyse ? "true" : "false");
        set("AutoContempt", c.autoContempt ? "true" : "false");
        EXPECT_EQ(c.white, whiteContempt(true));
        EXPECT_EQ(c.black, whiteContempt(false));
    }
}

TEST_F(EngineControlTest, PonderMoveComesFromTheTableAndMustBeLegal) {
    const Position start = TextIO::readFEN(TextIO::startPositionFEN);
    const Move e4 = TextIO::uciStringToMove("e2e4");
    // The fixture creates a new engine thread for each test, so the table has no entry for this
    // position yet.
    EXPECT_TRUE(ec->getPonderMove(start, e4).isEmpty()); // no entry
    EXPECT_TRUE(ec->getPonderMove(start, Move()).isEmpty());

    Position after = start;
    UndoRecord ui;
    after.makeMove(e4, ui);
    TranspositionTable& tt = engineThread.getTT();
    // The entry is stored under the key of the position after e2e4, clock included, because the
    // ponder move is the reply expected there.
    tt.insert(after.hashKeyWithClock(), TextIO::uciStringToMove("c7c5"), T_EXACT, 0, 5, 0);
    EXPECT_EQ("c7c5", formatUciMove(ec->getPonderMove(start, e4)));
    // A pawn cannot go from c7 to c4, so this stands for a table move that does not belong to the
    // position. It uses the same key and must displace c7c5; an empty result then shows that the
    // move was checked for legality.
    tt.insert(after.hashKeyWithClock(), TextIO::uciStringToMove("c7c4"), T_EXACT, 0, 9, 0);
    EXPECT_TRUE(ec->getPonderMove(start, e4).isEmpty());
}

TEST_F(EngineControlTest, HashOptionSizesTheTable) {
    set("Hash", "1");
    // One MB is 65536 entries of 16 bytes. The 3 MB case below shows that the size is not rounded
    // to a power of two.
    EXPECT_EQ(65536u * 16, engineThread.getTT().byteSize());
    set("Hash", "3");
    EXPECT_EQ(3u * 65536 * 16, engineThread.getTT().byteSize());
}

} // namespace
