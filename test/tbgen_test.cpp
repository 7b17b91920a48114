#include "tbgen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "allocationCount.hpp"
#include "moveGen.hpp"
#include "textio.hpp"
#include "util.hpp"

#if !defined(ORVANE_SANITIZED)
#define ORVANE_SANITIZED 0
#endif

/** Lowers the longest loss a generator accepts, to reach the encoding limit with a small
 *  table. */
struct TBGenTest : ::testing::Test {
    template <typename S> static void setMaxLossMoves(TBGen<S>& gen, int moves) {
        gen.maxLossMoves = moves;
    }
};

namespace {

// Whole four-man generations take about a second each; sanitized builds skip them.
constexpr bool slowBuild = ORVANE_SANITIZED;

PieceCount material(const std::string& s) {
    PieceCount pc;
    bool white = true;
    for (size_t i = 1; i < s.size(); i++) {
        switch (s[i]) {
        case 'v':
            white = false;
            i++;
            break;
        case 'Q':
            (white ? pc.nwq : pc.nbq)++;
            break;
        case 'R':
            (white ? pc.nwr : pc.nbr)++;
            break;
        case 'B':
            (white ? pc.nwb : pc.nbb)++;
            break;
        case 'N':
            (white ? pc.nwn : pc.nbn)++;
            break;
        }
    }
    return pc;
}

/** pos with every square moved by the board symmetry t (bit 0 files, bit 1 ranks, bit 2 the
 *  a1-h8 diagonal, in that order). */
Position transformed(const Position& pos, int t) {
    Position r;
    for (int sq = 0; sq < 64; sq++) {
        if (pos.getPiece(sq) == EMPTY) continue;
        int s = sq;
        if (t & 1) s ^= 7;
        if (t & 2) s ^= 56;
        if (t & 4) s = ((s & 7) << 3) | (s >> 3);
        r.setPiece(s, pos.getPiece(sq));
    }
    r.setWhiteToMove(pos.whiteToMove);
    return r;
}

/** Random legal positions of the table, a third of them with one piece captured. */
std::vector<uint32_t> sampleIndices(const PieceCount& pc, int count, uint64_t seed) {
    Random rnd(seed);
    PositionIndex pi(pc);
    std::vector<uint32_t> out;
    while (int(out.size()) < count) {
        pi.setIndex(uint32_t(rnd.nextU64() % pi.tableSize()));
        if (!pi.indexValid() || pi.canTakeKing()) continue;
        if (rnd.nextInt(3) == 0 && pi.numPieces() > 2) {
            Position pos;
            pi.getPosition(pos);
            std::vector<int> sqs;
            for (int sq = 0; sq < 64; sq++) {
                const int p = pos.getPiece(sq);
                if (p != EMPTY && p != WHITE_KING && p != BLACK_KING) sqs.push_back(sq);
            }
            if (sqs.empty()) continue;
            pos.clearPiece(sqs[size_t(rnd.nextInt(int(sqs.size())))]);
            if (!pi.setPosition(pos) || pi.canTakeKing()) continue;
        }
        out.push_back(pi.getIndex());
    }
    return out;
}

std::vector<uint32_t> listOf(const uint32_t l[257]) {
    std::vector<uint32_t> v(l, l + l[256]);
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

bool contains(const std::vector<uint32_t>& v, uint32_t x) {
    return std::binary_search(v.begin(), v.end(), x);
}

int probe(const TBGen<VectorStorage>& gen, const std::string& fen, int ply = 0) {
    int score = 12345;
    EXPECT_TRUE(gen.probeDTM(TextIO::readFEN(fen), ply, score)) << fen;
    return score;
}

TEST(TBGenIndexTest, SymmetryTables) {
    using namespace Square;
    const int expected[10] = {A1, B1, C1, D1, B2, C2, D2, C3, D3, D4};
    for (int i = 0; i < 10; i++) EXPECT_EQ(expected[i], TBGenBase::kingSquare[i]);
    EXPECT_EQ(0, TBGenBase::kingIndex[H8]);
    EXPECT_EQ(9, TBGenBase::kingIndex[E4]);
    EXPECT_EQ(3, TBGenBase::kingTransform[H8]);
    EXPECT_EQ(4, TBGenBase::kingTransform[A2]);
    // The transform of every square takes it to its canonical square, which shares its index.
    for (int sq = 0; sq < 64; sq++) {
        Position pos;
        pos.setPiece(sq, WHITE_KING);
        const Position t = transformed(pos, TBGenBase::kingTransform[sq]);
        EXPECT_EQ(TBGenBase::kingSquare[TBGenBase::kingIndex[sq]], t.getKingSq(true)) << sq;
    }
}

TEST(TBGenIndexTest, TableSizes) {
    struct {
        const char* material;
        uint32_t size;
        int bkIndex;
        bool identical;
    } cases[] = {
        {"KvK", 1280, 1, false},     {"KQvK", 81920, 2, false},       {"KRvKN", 5242880, 2, false},
        {"KNNvK", 5242880, 3, true}, {"KRBvKR", 335544320, 3, false},
    };
    for (const auto& c : cases) {
        PositionIndex pi(material(c.material));
        EXPECT_EQ(c.size, pi.tableSize()) << c.material;
        EXPECT_EQ(c.bkIndex, pi.blackKingIndex()) << c.material;
        EXPECT_EQ(c.identical, pi.hasIdenticalPieces()) << c.material;
    }
    // Knights before bishops, rooks and queens, for each side.
    const struct {
        const char* material;
        std::vector<int> order;
    } lists[] = {
        {"KQBNvK", {WHITE_KING, WHITE_KNIGHT, WHITE_BISHOP, WHITE_QUEEN, BLACK_KING}},
        {"KvKQRN", {WHITE_KING, BLACK_KING, BLACK_KNIGHT, BLACK_ROOK, BLACK_QUEEN}},
    };
    for (const auto& l : lists) {
        PositionIndex pi(material(l.material));
        for (int i = 0; i < 5; i++) EXPECT_EQ(l.order[size_t(i)], pi.getPiece(i)) << l.material;
    }
}

// A position and all its board symmetries share one index, and the index gives back a
// position of that index.
TEST(TBGenIndexTest, IndexIsInvariantUnderBoardSymmetries) {
    for (const char* m : {"KQvK", "KRvKN", "KNNvK", "KBvKB", "KRBvKR"}) {
        const PieceCount pc = material(m);
        PositionIndex pi(pc);
        for (uint32_t i : sampleIndices(pc, 300, 7)) {
            pi.setIndex(i);
            Position pos;
            pi.getPosition(pos);
            for (int t = 0; t < 8; t++) {
                ASSERT_TRUE(pi.setPosition(transformed(pos, t))) << m << " " << t;
                EXPECT_EQ(i, pi.getIndex()) << m << " " << TextIO::toFEN(pos) << " " << t;
            }
        }
    }
    // The white king on the a1-d4 diagonal: the position and its diagonal mirror.
    PositionIndex pi(material("KRvKN"));
    const Position a = TextIO::readFEN("8/8/5k2/8/8/2K5/8/R2n4 w - - 0 1");
    ASSERT_TRUE(pi.setPosition(a));
    const uint32_t ia = pi.getIndex();
    ASSERT_TRUE(pi.setPosition(transformed(a, 4)));
    EXPECT_EQ(ia, pi.getIndex());
    ASSERT_TRUE(pi.setPosition(TextIO::readFEN("8/8/5k2/8/8/2K5/8/R3n3 w - - 0 1")));
    EXPECT_NE(ia, pi.getIndex());
}

TEST(TBGenIndexTest, IdenticalPiecesAndCapturedPieces) {
    // Two white knights: the order of their squares does not matter.
    PositionIndex knights(material("KNNvK"));
    PackedIndex p1(knights.numPieces(), knights.blackKingIndex());
    PackedIndex p2 = p1;
    for (PackedIndex* p : {&p1, &p2}) {
        p->setSquare(knights.blackKingIndex(), Square::E8);
        p->setWhiteToMove(true);
    }
    p1.setSquare(1, Square::F3);
    p1.setSquare(2, Square::C6);
    p2.setSquare(1, Square::C6);
    p2.setSquare(2, Square::F3);
    p1.setSquare(0, Square::G1);
    p2.setSquare(0, Square::G1);
    p1.canonicalize(knights);
    p2.canonicalize(knights);
    EXPECT_EQ(p1.getValue(), p2.getValue());

    // KRvK is KRvKN with the knight captured: its field holds the black king's square.
    PositionIndex pi(material("KRvKN"));
    const Position krk = TextIO::readFEN("8/8/8/3k4/8/8/8/R3K3 b - - 0 1");
    ASSERT_TRUE(pi.setPosition(krk));
    EXPECT_EQ(pi.packed().getSquare(2), pi.packed().getSquare(3));
    Position back;
    pi.getPosition(back);
    EXPECT_EQ(3, back.numPieces());
    EXPECT_EQ(0u, back.pieceTypeBB(BLACK_KNIGHT));
    // Material the list does not hold is refused.
    EXPECT_FALSE(pi.setPosition(TextIO::readFEN("8/8/8/3k4/8/8/8/Q3K3 b - - 0 1")));
    EXPECT_FALSE(pi.setPosition(TextIO::readFEN("8/8/8/3k4/8/8/4P3/R3K3 b - - 0 1")));
    EXPECT_FALSE(pi.setPosition(TextIO::readFEN("8/8/8/3k4/8/8/8/RR2K3 b - - 0 1")));
}

// The successors are the positions after every pseudo-legal move as the move generator makes
// them, and the predecessors are exactly their inverse: q precedes p if and only if p follows
// q. The samples hold captured pieces of both colours, un-captured by either king.
TEST(TBGenIndexTest, SuccessorsAndPredecessorsMatchTheMoveGenerator) {
    uint32_t list[257];
    for (const char* m : {"KRvKN", "KQvKR", "KNNvK", "KBvKB", "KRBvKR"}) {
        const PieceCount pc = material(m);
        PositionIndex pi(pc), other(pc);
        for (uint32_t i : sampleIndices(pc, m[1] == 'R' && m[2] == 'B' ? 60 : 200, 11)) {
            pi.setIndex(i);
            Position pos;
            pi.getPosition(pos);
            MoveList moves;
            MoveGen::generatePseudoLegal(pos, moves);
            std::vector<uint32_t> expected;
            for (int k = 0; k < moves.size; k++) {
                UndoRecord ui;
                pos.makeMove(moves[k], ui);
                ASSERT_TRUE(other.setPosition(pos)) << TextIO::toFEN(pos);
                expected.push_back(other.getIndex());
                pos.undoMove(moves[k], ui);
            }
            std::sort(expected.begin(), expected.end());
            expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
            pi.successors(list);
            const std::vector<uint32_t> succ = listOf(list);
            EXPECT_EQ(expected, succ) << m << " " << TextIO::toFEN(pos);

            for (uint32_t s : succ) {
                other.setIndex(s);
                other.predecessors(list);
                EXPECT_TRUE(contains(listOf(list), i)) << m << " " << TextIO::toFEN(pos);
            }
            pi.predecessors(list);
            for (uint32_t q : listOf(list)) {
                other.setIndex(q);
                ASSERT_TRUE(other.indexValid());
                other.successors(list);
                EXPECT_TRUE(contains(listOf(list), i)) << m << " " << TextIO::toFEN(pos);
            }
        }
    }
}

/** Every position's value follows from its children as the move generator finds them: a win
 *  moves to the fastest loss, a loss only to wins (the slowest one), a draw to no loss but to
 *  a draw; no move means checkmate or stalemate. */
void expectConsistent(const TBGen<VectorStorage>& gen, const PieceCount& pc) {
    PositionIndex pi(pc);
    int errors = 0;
    for (uint32_t i = 0; i < pi.tableSize() && errors < 5; i++) {
        pi.setIndex(i);
        const int v = gen.getValue(pi);
        if (v == 64 || v == -1) continue;
        ASSERT_GE(v, 0);
        Position pos;
        pi.getPosition(pos);
        int s = 0;
        ASSERT_TRUE(gen.probeDTM(pos, 0, s));
        MoveList moves;
        MoveGen::generateLegal(pos, moves);
        int best = -100000;
        for (int m = 0; m < moves.size; m++) {
            UndoRecord ui;
            pos.makeMove(moves[m], ui);
            int c = 0;
            ASSERT_TRUE(gen.probeDTM(pos, 1, c));
            best = std::max(best, -c);
            pos.undoMove(moves[m], ui);
        }
        const int expected = moves.size > 0 ? best : MoveGen::inCheck(pos) ? -31999 : 0;
        if (s != expected) {
            errors++;
            ADD_FAILURE() << TextIO::toFEN(pos) << " reads " << s << ", children give " << expected;
        }
    }
}

struct Sample {
    const char* fen;
    int score; // at ply 0; Gaviota's distance to mate
};

// Every position of the three-man tables equals Debian's Gaviota tables and the Syzygy tables
// (tools/tbgenGaviota, tools/tbgenSyzygy); here a sample of Gaviota's answers and the whole
// tables against the move generator.
TEST_F(TBGenTest, ThreeManTables) {
    const struct {
        const char* material;
        std::vector<Sample> samples;
    } cases[] = {
        {"KQvK",
         {{"4k3/8/8/8/8/8/8/3QK3 w - - 0 1", 31999 - 15},
          {"4k3/8/8/8/8/8/8/3QK3 b - - 0 1", 16 - 31999},
          {"k7/8/1Q6/8/8/8/8/K7 b - - 0 1", 0},
          {"k7/1Q6/1K6/8/8/8/8/8 b - - 0 1", -31999}}},
        {"KRvK",
         {{"8/8/8/4k3/8/8/8/R3K3 w - - 0 1", 31999 - 27},
          {"8/8/8/4k3/8/8/8/R3K3 b - - 0 1", 28 - 31999},
          {"8/8/8/8/8/2k5/8/K6R b - - 0 1", 30 - 31999}}},
        {"KBvK", {{"8/8/3k4/8/8/3K4/3B4/8 w - - 0 1", 0}}},
        {"KNvK", {{"8/8/3k4/8/8/3K4/3N4/8 b - - 0 1", 0}}},
        {"KvKQ", {{"7K/8/8/8/4k3/8/8/q7 w - - 0 1", 8 - 31999}}},
    };
    for (const auto& c : cases) {
        const PieceCount pc = material(c.material);
        VectorStorage storage;
        TBGen<VectorStorage> gen(pc, storage);
        std::atomic<int64_t> noLimit{-1};
        ASSERT_TRUE(gen.generate(noLimit, false)) << c.material;
        for (const Sample& s : c.samples) EXPECT_EQ(s.score, probe(gen, s.fen)) << s.fen;
        expectConsistent(gen, pc);
    }
}

TEST_F(TBGenTest, ProbeScoresAndRefusals) {
    VectorStorage storage;
    TBGen<VectorStorage> gen(material("KQvK"), storage);
    std::atomic<int64_t> noLimit{-1};
    ASSERT_TRUE(gen.generate(noLimit, false));
    // Mate scores count from the root: ply moves them toward zero.
    EXPECT_EQ(31999 - 15 - 6, probe(gen, "4k3/8/8/8/8/8/8/3QK3 w - - 0 1", 6));
    EXPECT_EQ(16 + 6 - 31999, probe(gen, "4k3/8/8/8/8/8/8/3QK3 b - - 0 1", 6));
    EXPECT_EQ(3 - 31999, probe(gen, "k7/1Q6/1K6/8/8/8/8/8 b - - 0 1", 3));
    int score = 777;
    for (const char* fen : {
             "4k3/8/8/8/8/8/4P3/3QK3 w - - 0 1", // a pawn
             "4k2r/8/8/8/8/8/8/3QK3 w - - 0 1",  // other material
             "4k3/8/8/8/8/8/8/R3K3 w - - 0 1",   // KRvK is not in a KQvK table
         })
        EXPECT_FALSE(gen.probeDTM(TextIO::readFEN(fen), 0, score)) << fen;
    // The side not to move is in check: not a position of the game.
    Position illegal = TextIO::readFEN("4k3/8/8/8/8/8/4Q3/4K3 b - - 0 1");
    illegal.setWhiteToMove(true);
    EXPECT_FALSE(gen.probeDTM(illegal, 0, score));
    EXPECT_EQ(777, score);

    VectorStorage rookStorage;
    TBGen<VectorStorage> rook(material("KRvK"), rookStorage);
    ASSERT_TRUE(rook.generate(noLimit, false));
    EXPECT_TRUE(rook.probeDTM(TextIO::readFEN("4k3/8/8/8/8/8/8/4K2R w - - 0 1"), 0, score));
    EXPECT_FALSE(rook.probeDTM(TextIO::readFEN("4k3/8/8/8/8/8/8/4K2R w K - 0 1"), 0, score));
}

// The search probes at every node: a probe builds its index on the stack.
TEST_F(TBGenTest, ProbeAllocatesNothing) {
    VectorStorage storage;
    TBGen<VectorStorage> gen(material("KQvK"), storage);
    std::atomic<int64_t> noLimit{-1};
    ASSERT_TRUE(gen.generate(noLimit, false));
    std::vector<Position> positions;
    for (const char* fen : {"4k3/8/8/8/8/8/8/3QK3 w - - 0 1", "4k3/8/8/8/8/8/8/4K3 b - - 0 1",
                            "4k3/8/8/8/8/8/8/R3K3 w - - 0 1", "4k3/8/8/8/8/8/4P3/3QK3 w - - 0 1"})
        positions.push_back(TextIO::readFEN(fen));
    int answered = 0, score = 0;
    allocationCount = 0;
    countAllocations = true;
    for (int i = 0; i < 1000; i++)
        for (const Position& pos : positions) answered += gen.probeDTM(pos, i & 63, score);
    countAllocations = false;
    EXPECT_EQ(0, allocationCount.load());
    EXPECT_EQ(2000, answered);
}

// Losses the byte cannot encode make the generation fail instead of wrapping into other
// values: KQvK's longest loss takes 10 moves.
TEST_F(TBGenTest, LossesBeyondTheEncodingFail) {
    for (int limit : {9, 10}) {
        VectorStorage storage;
        TBGen<VectorStorage> gen(material("KQvK"), storage);
        setMaxLossMoves(gen, limit);
        std::atomic<int64_t> noLimit{-1};
        EXPECT_EQ(limit >= 10, gen.generate(noLimit, false)) << limit;
    }
}

// One line per iteration, then the times of the two parts.
TEST_F(TBGenTest, VerboseProgressLines) {
    VectorStorage storage;
    TBGen<VectorStorage> gen(material("KQvK"), storage);
    std::atomic<int64_t> noLimit{-1};
    testing::internal::CaptureStdout();
    ASSERT_TRUE(gen.generate(noLimit, true));
    std::istringstream out(testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string l; std::getline(out, l);) lines.push_back(l);
    // KQvK's longest loss takes 10 moves; the 11th iteration finds nothing more.
    ASSERT_EQ(12u, lines.size());
    for (size_t i = 0; i + 1 < lines.size(); i++) {
        int g = 0, handled = -1, modified = -1, used = 0;
        double t = -1;
        // The fields have their widths: 2 for the iteration, 8 for the counts.
        EXPECT_EQ(4, std::sscanf(lines[i].c_str(), "n: %2d handled: %8d modified: %8d t: %lf%n", &g,
                                 &handled, &modified, &t, &used))
            << lines[i];
        EXPECT_EQ(lines[i].size(), size_t(used)) << lines[i];
        EXPECT_EQ(int(i) + 1, g);
        EXPECT_EQ(std::string("n: ") + (g < 10 ? " " : "") + std::to_string(g) + " handled: ",
                  lines[i].substr(0, 15));
        EXPECT_EQ(' ', lines[i][15 + 8]) << lines[i];
        EXPECT_GE(t, 0);
        if (i == 10) {
            EXPECT_EQ(0, modified);
        }
    }
    double t1 = -1, t2 = -1;
    EXPECT_EQ(2, std::sscanf(lines.back().c_str(), "t:%lf t2:%lf", &t1, &t2)) << lines.back();
}

TEST_F(TBGenTest, TimeBudget) {
    VectorStorage storage;
    TBGen<VectorStorage> gen(material("KRvKN"), storage);
    // Passes 1 and 2 may use 30 % of the budget: 0.3 ms is gone long before they end.
    std::atomic<int64_t> budget{1};
    EXPECT_FALSE(gen.generate(budget, false));
    budget = 0;
    EXPECT_FALSE(gen.generate(budget, false));
}

// The four-man tables: the longest mates equal those of the published tables, and a KRvKN
// table answers KRvK positions with KRvK's distances.
TEST_F(TBGenTest, FourManLongestMates) {
    if (slowBuild) GTEST_SKIP() << "whole four-man tables in sanitized builds";
    const struct {
        const char* material;
        int longest;
    } cases[] = {{"KRvKN", 80}, {"KRvKB", 58}};
    for (const auto& c : cases) {
        const PieceCount pc = material(c.material);
        VectorStorage storage;
        TBGen<VectorStorage> gen(pc, storage);
        std::atomic<int64_t> noLimit{-1};
        ASSERT_TRUE(gen.generate(noLimit, false));
        PositionIndex pi(pc);
        int longest = 0;
        for (uint32_t i = 0; i < pi.tableSize(); i++) {
            pi.setIndex(i);
            const int v = gen.getValue(pi);
            if (v > 64) longest = std::max(longest, 2 * (v - 64) - 1);
            if (v >= 1 && v <= 63) longest = std::max(longest, 2 * (63 - v));
        }
        EXPECT_EQ(c.longest, longest) << c.material;
        if (c.material == std::string("KRvKN")) {
            EXPECT_EQ(31999 - 27, probe(gen, "8/8/8/4k3/8/8/8/R3K3 w - - 0 1"));
            EXPECT_EQ(30 - 31999, probe(gen, "8/8/8/8/8/2k5/8/K6R b - - 0 1"));
        }
    }
}

// A stop from another thread reaches the generator through the atomic time limit.
TEST(TBGenTSan, StopFromAnotherThread) {
    VectorStorage storage;
    TBGen<VectorStorage> gen(material("KQvKR"), storage);
    std::atomic<int64_t> maxTime{-1};
    bool result = true;
    std::thread t([&] { result = gen.generate(maxTime, false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int64_t t0 = currentTimeMillis();
    maxTime = 0;
    t.join();
    EXPECT_FALSE(result);
    EXPECT_LT(currentTimeMillis() - t0, 20000) << "the generator did not see the stop";
}

} // namespace
