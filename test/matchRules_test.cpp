// The match tools: how the self-play driver judges games (short fixed games for every way a
// game ends), its openings and score, and the tuner giving the same tables from the same data
// while keeping every table's ties, fixed entries and range.
#include "../tools/matchRules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "engineProcess.hpp"
#include "parameters.hpp"

namespace {

using match::Result;

// Plays each move list through match::Game and asks for a verdict before every move and after the
// last one. An ending reported one ply early therefore fails just as a missed one does.
TEST(MatchRules, ShortGamesEndByTheRules) {
    struct Case {
        const char* fen; // empty: the start position
        const char* moves;
        Result result;
        const char* reason;
    };
    // The start position counts as an occurrence: in the knight shuffle it stands again after 4
    // plies and for the third time after 8. In the rook case the FEN's half-move clock of 98 plus
    // two quiet moves gives 100.
    const std::vector<Case> cases{
        {"", "f2f3 e7e5 g2g4 d8h4", Result::BLACK_WINS, "mate"},
        {"", "e2e4 e7e5 d1h5 b8c6 f1c4 g8f6 h5f7", Result::WHITE_WINS, "mate"},
        {"7k/8/6K1/8/8/8/8/5Q2 w - - 0 1", "f1f7", Result::DRAW, "stalemate"},
        {"", "g1f3 g8f6 f3g1 f6g8 g1f3 g8f6 f3g1 f6g8", Result::DRAW, "threefold repetition"},
        {"4k3/8/8/8/8/8/R7/4K3 w - - 98 80", "a2b2 e8e7", Result::DRAW, "50-move rule"},
        // Mate on the move that reaches the limit is still mate.
        {"7k/8/6K1/8/8/8/8/R7 w - - 99 80", "a1a8", Result::WHITE_WINS, "mate"},
        {"4k3/8/8/8/8/8/3q4/4K1N1 w - - 0 1", "e1d2", Result::DRAW, "insufficient material"},
        {"4k3/8/8/8/8/8/3r4/4K1B1 w - - 0 1", "e1d2", Result::DRAW, "insufficient material"},
    };
    for (const Case& c : cases) {
        match::Game g(std::string(c.fen).empty() ? TextIO::readFEN(TextIO::startPositionFEN)
                                                 : TextIO::readFEN(c.fen));
        std::vector<std::string> moves;
        splitString(c.moves, moves);
        std::string reason;
        for (size_t i = 0; i < moves.size(); i++) {
            EXPECT_EQ(Result::NONE, g.adjudicate(reason)) << c.moves << " before " << moves[i];
            ASSERT_TRUE(g.play(moves[i])) << c.moves << ": " << moves[i];
        }
        EXPECT_EQ(c.result, g.adjudicate(reason)) << c.moves;
        EXPECT_EQ(c.reason, reason) << c.moves;
    }

    // Two repetitions are not enough, and a capture in between starts the count anew.
    match::Game g;
    for (const char* m : {"g1f3", "g8f6", "f3g1", "f6g8"}) g.play(m);
    std::string reason;
    EXPECT_EQ(Result::NONE, g.adjudicate(reason));
    // A refused move, whether illegal or followed by extra characters, must leave the game as it
    // was, so the list still holds the four knight moves.
    EXPECT_FALSE(g.play("e2e5"));
    EXPECT_FALSE(g.play("e1e2x"));
    EXPECT_EQ(4u, g.moves().size());
}

TEST(MatchRules, InsufficientMaterial) {
    const std::vector<std::pair<const char*, bool>> cases{
        {"4k3/8/8/8/8/8/8/4K3 w - - 0 1", true},
        {"4k3/8/8/8/8/8/8/4KN2 w - - 0 1", true},
        {"4k3/8/8/8/8/8/8/4KB2 w - - 0 1", true},
        {"4kb2/8/8/8/8/8/8/2B1K3 w - - 0 1", true},   // bishops on light squares both
        {"4k1b1/8/8/8/8/8/8/2B1K3 w - - 0 1", false}, // opposite colours
        {"4k3/8/8/8/8/8/8/3NKN2 w - - 0 1", false},   // two knights can mate a helpless king
        {"4k3/8/8/8/8/8/4P3/4K3 w - - 0 1", false},
        {"4k3/8/8/8/8/8/8/4K2R w - - 0 1", false},
    };
    for (const auto& [fen, drawn] : cases)
        EXPECT_EQ(drawn, match::Game::insufficientMaterial(TextIO::readFEN(fen))) << fen;
}

TEST(MatchRules, OpeningsAndScore) {
    match::OpeningBook book;
    ASSERT_TRUE(book.load(std::string(ORVANE_SHARED_DIR) + "/data/polyglot/performance.bin"));
    for (bool uniform : {false, true}) {
        Random a(7), b(7);
        // Two generators with the same seed must yield the same lines, which also requires that
        // randomLine draws equally often from both. One call out of step would make the later
        // lines differ.
        for (int i = 0; i < 20; i++) {
            const std::vector<std::string> line = book.randomLine(a, 10, uniform);
            EXPECT_EQ(line, book.randomLine(b, 10, uniform));
            EXPECT_FALSE(line.empty());
            // A new game for each line replays it from the start position, so a book move that is
            // illegal there shows up as a failed play.
            match::Game g;
            for (const std::string& m : line) EXPECT_TRUE(g.play(m)) << m;
        }
    }
    match::Score even{10, 10, 30};
    EXPECT_NEAR(0.0, even.eloDiff(), 1e-9);
    // The third number is the draws: 60 wins and 40 losses in 100 games score 0.6, and 400 *
    // log10(0.6 / 0.4) = 70.4.
    match::Score s{60, 40, 0};
    EXPECT_NEAR(70.4, s.eloDiff(), 0.1);
    // Spread of the game scores: 1.96 * sqrt(0.24 / 100) = 0.096 in score, 0.504 to 0.696.
    EXPECT_NEAR(70.5, s.eloError(), 1.0);
}

// Runs a shell command with its output discarded and returns its exit code. If the shell itself
// did not exit normally the result is -1, so a comparison with 0 still fails.
int run(const std::string& cmd) {
    const int status = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that can't be opened gives an empty string, not an error, so callers must rule out that
// two missing files compare equal.
std::string slurp(const std::string& path) {
    std::ifstream is(path);
    std::stringstream ss;
    ss << is.rdbuf();
    return ss.str();
}

/** The 64 numbers of a table file, in file order. */
std::vector<int> tableValues(const std::string& path) {
    std::vector<int> v;
    std::ifstream is(path);
    std::string line;
    while (std::getline(is, line)) {
        // Without a comment find returns npos, and substr then keeps the whole line.
        const size_t comment = line.find("//");
        std::string data = line.substr(0, comment);
        // Reading an int stops at a comma and would end the loop below after the first number, so
        // commas become spaces.
        std::replace(data.begin(), data.end(), ',', ' ');
        std::istringstream ws(data);
        int x;
        while (ws >> x) v.push_back(x);
    }
    return v;
}

// Runs the built tools end to end: self-play writes positions, the tuner fits tables from them,
// and the resulting files are compared with each other and with the tables compiled into this
// test.
TEST(MatchTools, GamesToTablesReproducibly) {
    if (slowBuild) GTEST_SKIP() << "games and a fit: too slow under the sanitizers";
    const std::string tools = engineBuildDir() + "/tools/";
    // The process id keeps the scratch directories of test programs running at the same time
    // apart.
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("orvane_tune_" + std::to_string(getpid())))
            .string();
    std::filesystem::create_directories(dir + "/a");
    std::filesystem::create_directories(dir + "/b");
    const std::string tables = std::string(ORVANE_SOURCE_DIR) + "/src/evalTables";
    // Both output directories start from copies, so the tuner writes there and the source tables
    // stay untouched.
    for (const auto& f : std::filesystem::directory_iterator(tables)) {
        std::filesystem::copy_file(f.path(), dir + "/a/" + f.path().filename().string());
        std::filesystem::copy_file(f.path(), dir + "/b/" + f.path().filename().string());
    }
    // Games at a fixed node count are the same every time, and so are their positions.
    const std::string play = tools + "selfPlay -e1 " + enginePath() +
                             " -games 2 -concurrency 2 -nodes 300 -plies 6 -seed 3 -quiet";
    ASSERT_EQ(0, run(play + " -positions " + dir + "/p1.txt"));
    ASSERT_EQ(0, run(play + " -positions " + dir + "/p2.txt"));
    const std::string positions = slurp(dir + "/p1.txt");
    // The line count also shows that the file exists and has content; otherwise two empty strings
    // would pass the comparison that follows.
    EXPECT_GT(std::count(positions.begin(), positions.end(), '\n'), 20);
    EXPECT_EQ(positions, slurp(dir + "/p2.txt"));

    const std::string tune = tools + "tune -data " + dir + "/p1.txt -seed 5 -steps 16 -passes 1" +
                             " -tables KingTableEG,PawnTableMG,BishopTableEG,KnightOutpostBonus," +
                             "AttackedPawnBonus";
    // The thread count is the only option that differs besides the output directory, so the fit
    // must not depend on how work is divided among threads.
    ASSERT_EQ(0, run(tune + " -threads 1 -out " + dir + "/a"));
    ASSERT_EQ(0, run(tune + " -threads 2 -out " + dir + "/b"));
    struct T {
        const char* file;
        const ParamTable<64>& table;
        std::vector<int> givenRanks; // never fitted, nor anything tied to them
    };
    const std::vector<T> checked{{"kingTableEG.inc", KingTableEG, {8}},
                                 {"pawnTableMG.inc", PawnTableMG, {7}},
                                 {"bishopTableEG.inc", BishopTableEG, {8, 1}},
                                 {"knightOutpostBonus.inc", KnightOutpostBonus, {6, 5, 4}},
                                 {"attackedPawnBonus.inc", AttackedPawnBonus, {3}}};
    int changed = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir + "/a"))
        EXPECT_EQ(slurp(f.path().string()), slurp(dir + "/b/" + f.path().filename().string()))
            << f.path().filename();
    for (const T& t : checked) {
        const std::vector<int> v = tableValues(dir + "/a/" + t.file);
        ASSERT_EQ(64u, v.size()) << t.file;
        for (int i = 0; i < 64; i++) {
            EXPECT_GE(v[i], t.table.minValue) << t.file << " " << i;
            EXPECT_LE(v[i], t.table.maxValue) << t.file << " " << i;
            // Entries with parameter number 0 are fixed, while entries sharing any other number
            // are one parameter and must stay equal, which the inner loop checks pairwise.
            if (t.table.parNo[i] == 0) {
                EXPECT_EQ(t.table.table[i], v[i]) << t.file << " " << i;
            }
            changed += v[i] != t.table.table[i];
            // Tables are stored from rank 8 downwards: indexes 0 to 7 give rank 8, and 56 to 63
            // give rank 1.
            const int rank = 8 - i / 8;
            if (std::count(t.givenRanks.begin(), t.givenRanks.end(), rank)) {
                EXPECT_EQ(t.table.table[i], v[i]) << t.file << " " << i;
            }
            for (int j = 0; j < 64; j++)
                if (t.table.parNo[i] != 0 && t.table.parNo[j] == t.table.parNo[i]) {
                    EXPECT_EQ(v[i], v[j]) << t.file << " " << i << " " << j;
                }
        }
    }
    EXPECT_EQ(BishopTableEG.table[27], tableValues(dir + "/a/bishopTableEG.inc")[27]); // centre
    // The untouched copies would pass the range, tie and fixed-entry checks, so at least one value
    // must have moved to show that a fit took place.
    EXPECT_GT(changed, 0);

    // A limit on the change holds for every value.
    ASSERT_EQ(0, run(tune + " -maxchange 3 -out " + dir + "/b"));
    // The change is measured from the compiled-in values, not from the earlier fit that /b held
    // until now.
    for (const T& t : checked) {
        const std::vector<int> v = tableValues(dir + "/b/" + t.file);
        ASSERT_EQ(64u, v.size()) << t.file;
        for (int i = 0; i < 64; i++) EXPECT_LE(std::abs(v[i] - t.table.table[i]), 3) << t.file;
    }
    std::filesystem::remove_all(dir);
}

} // namespace
