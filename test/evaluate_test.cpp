#include "evaluate.hpp"

#include <gtest/gtest.h>

#include "colorFlip.hpp"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "allocationCount.hpp"
#include "moveGen.hpp"
#include "parameters.hpp"
#include "textio.hpp"
#include "util.hpp"

std::atomic<bool> countAllocations{false};
std::atomic<long> allocationCount{0};

void* operator new(std::size_t size) {
    if (countAllocations.load(std::memory_order_relaxed))
        allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Kept out of line: inlined, the compiler would take free() of a new'd pointer for a mismatch,
// not seeing that the new above allocates with malloc.
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
// The nothrow forms (std::stable_sort uses them) must come from the same allocator.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (countAllocations.load(std::memory_order_relaxed))
        allocationCount.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

/** Positions from random legal walks, starting from positions with varied material. */
std::vector<Position> samplePositions() {
    const char* fens[] = {
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
        "4k3/8/8/8/8/8/8/4KN2 w - - 0 1",
        "3qk3/pppppppp/8/8/8/8/PPPPPPP1/1NNNK3 w - - 0 1", // knights against a queen
        "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/3QK3 w - - 0 1",  // queen against two rooks
        "2r1k3/pp3ppp/8/8/8/8/PPP2PPP/3BK3 b - - 0 1",     // rook against bishop
        "1r2k1r1/8/2n5/8/8/5B2/8/R3K2Q w - - 0 1",         // queen against rook and minor
        "4k3/8/8/8/8/8/1pp5/R3K3 w - - 0 1",               // rook against pawns
        "8/2k5/3p4/p2P1p2/P2P1P2/8/3K4/8 w - - 0 1",       // locked pawns
        "nnnnknnn/8/8/8/8/8/8/QQQQKQQQ w - - 20 1",        // far more than a queen's worth
        "4k3/pppppppp/8/8/8/8/PPPPPPPP/4K3 w - - 0 1",
        "6k1/5ppp/8/8/8/8/5PPP/2R3K1 w - - 60 1",
    };
    std::vector<Position> out;
    Random rnd(20240521);
    for (const char* fen : fens) {
        Position start = TextIO::readFEN(fen);
        for (int walk = 0; walk < 30; walk++) {
            Position pos = start;
            for (int ply = 0; ply < 60; ply++) {
                out.push_back(pos);
                MoveList moves;
                MoveGen::generateLegal(pos, moves);
                if (moves.size == 0) break;
                UndoRecord ui;
                pos.makeMove(moves[rnd.nextInt(moves.size)], ui);
                if (rnd.nextInt(8) == 0) pos.halfMoveClock = rnd.nextInt(101);
            }
        }
    }
    return out;
}

const std::vector<Position>& positions() {
    static const std::vector<Position> all = samplePositions();
    return all;
}

std::vector<std::string> traceLines(Evaluate& eval, const Position& pos, int& result) {
    testing::internal::CaptureStdout();
    result = eval.staticEvalTrace(pos);
    std::istringstream is(testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(is, line);) lines.push_back(line);
    return lines;
}

/** The value printed on the trace line with the given label, INT_MIN when absent. */
int traced(const std::vector<std::string>& lines, const std::string& label) {
    for (const auto& l : lines)
        if (l.compare(0, label.size(), label) == 0) return std::atoi(l.c_str() + label.size());
    return INT_MIN;
}

/** The positional terms in pipeline order; each is the change of the running total on its
 *  trace line. */
enum Term { PST, PAWN, CASTLE, ROOK, BISHOP, KNIGHT, THREAT, PROTECT, KING };
const char* const termLabels[] = {
    "info string eval imbala :", "info string eval pst    :", "info string eval pawn   :",
    "info string eval castle :", "info string eval rook   :", "info string eval bishop :",
    "info string eval knight :", "info string eval threat :", "info string eval protect:",
    "info string eval king   :",
};

int termValue(Evaluate& eval, const Position& pos, Term t) {
    int result;
    auto lines = traceLines(eval, pos, result);
    return traced(lines, termLabels[t + 1]) - traced(lines, termLabels[t]);
}

struct TermCase {
    const char* fen;
    Term term;
    int expected; // white's view
};

/** Each case also holds for the colour-flipped position with the sign changed. */
void checkTerms(Evaluate& eval, const TermCase* cases, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const TermCase& c = cases[i];
        SCOPED_TRACE(c.fen);
        const Position pos = TextIO::readFEN(c.fen);
        EXPECT_EQ(c.expected, termValue(eval, pos, c.term)) << termLabels[c.term + 1];
        EXPECT_EQ(-c.expected, termValue(eval, colorFlipped(pos), c.term)) << "flipped";
    }
}

uint64_t squares(std::initializer_list<const char*> names) {
    uint64_t b = 0;
    for (const char* n : names) b |= 1ULL << TextIO::getSquare(n);
    return b;
}

} // namespace

class EvaluateTest : public ::testing::Test {
protected:
    void SetUp() override { Evaluate::updateDerivedTables(); }

    std::unique_ptr<EvalCaches> caches = EvalCaches::create();
    Evaluate eval{*caches};
};

TEST_F(EvaluateTest, materialTerms) {
    struct Case {
        const char* fen;
        int score; // material entry, white's view
    };
    const Case cases[] = {
        {"4k3/8/8/8/8/8/8/4K3 w - - 0 1", 0},
        // Ahead by a minor piece without pawns: 398 + 398 * 11 / 128 - 199.
        {"4k3/8/8/8/8/8/8/4KN2 w - - 0 1", 233},
        {"4kn2/8/8/8/8/8/8/4K3 w - - 0 1", -233},
        // With 200 of pawns left the penalty fades: E = -299 + 200 * 299 / 358 = -132.
        {"4k3/8/8/8/8/8/PP6/4KN2 w - - 0 1", 598 + 51 - 132},
        {"4kn2/pp6/8/8/8/8/8/4K3 b - - 0 1", -(598 + 51 - 132)},
        // Rook against bishop and pawn with a single rook: 109 raw, +9 - 54 trade, +88 for the
        // lone rook, +57 for the pawn count and -30 for the bishop and pawn.
        {"4k3/8/8/8/8/8/p7/R3K1b1 w - - 0 1", 179},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fen);
        Position pos = TextIO::readFEN(c.fen);
        MaterialCacheEntry e{};
        eval.materialScore(pos, e, false);
        EXPECT_EQ(c.score, e.score);
        EXPECT_EQ(pos.materialId, e.materialId);
    }
}

TEST_F(EvaluateTest, materialTraceSteps) {
    struct Case {
        const char* fen;
        const char* label; // step whose change is checked
        const char* previous;
        int change;
    };
    const Case cases[] = {
        {"3qk3/8/8/8/8/8/8/1NNNK3 w - - 0 1",
         "info string eval qncorr :", "info string eval mtrlraw:", 125},
        // Corrected lead 3 * 398 + 125 - 1254 = 65 without pawns: 65 * 11 / 128 - 65 / 2.
        {"3qk3/8/8/8/8/8/8/1NNNK3 w - - 0 1",
         "info string eval trade  :", "info string eval qncorr :", 5 - 32},
        {"4k3/8/8/8/8/8/8/4KN2 w - - 0 1",
         "info string eval trade  :", "info string eval mtrlraw:", 34 - 199},
        {"r3k2r/8/8/8/8/8/8/3QK3 w - - 0 1",
         "info string eval imbala :", "info string eval majred :", -21},
        {"rb2k3/8/8/8/8/8/8/4K2Q w - - 0 1",
         "info string eval imbala :", "info string eval majred :", 43},
        {"rrb1k3/8/8/8/8/8/8/R3K2Q w - - 0 1",
         "info string eval imbala :", "info string eval majred :", -23},
        {"4k2q/8/8/8/8/8/8/RB2K3 w - - 0 1",
         "info string eval imbala :", "info string eval majred :", -43},
        {"4k3/8/8/8/8/8/8/R3K3 w - - 0 1",
         "info string eval majred :", "info string eval trade  :", 88},
        {"r3k3/8/8/8/8/8/8/4K3 w - - 0 1",
         "info string eval majred :", "info string eval trade  :", -88},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fen) + " " + c.label);
        Position pos = TextIO::readFEN(c.fen);
        int result;
        auto lines = traceLines(eval, pos, result);
        int after = traced(lines, c.label), before = traced(lines, c.previous);
        ASSERT_NE(INT_MIN, after);
        ASSERT_NE(INT_MIN, before);
        EXPECT_EQ(c.change, after - before);
    }
}

TEST_F(EvaluateTest, materialFactors) {
    MaterialCacheEntry e{};
    eval.materialScore(TextIO::readFEN(TextIO::startPositionFEN), e, false);
    for (int f : {e.pawnFactor, e.minorFactor, e.castleFactor, e.queenFactor,
                  e.whitePassedPawnFactor, e.blackPassedPawnFactor, e.kingSafetyFactor,
                  e.oppositeBishopFactor, e.knightOutpostFactor})
        EXPECT_EQ(1024, f);

    eval.materialScore(TextIO::readFEN("4k3/8/8/8/8/8/8/4K3 w - - 0 1"), e, false);
    for (int f : {e.pawnFactor, e.minorFactor, e.castleFactor, e.queenFactor,
                  e.whitePassedPawnFactor, e.blackPassedPawnFactor, e.kingSafetyFactor,
                  e.oppositeBishopFactor, e.knightOutpostFactor})
        EXPECT_EQ(0, f);

    // Six knights against a queen: q = 125 * 4 = 500 scales the pawn and king-safety factors
    // by 200 / 500 (not by the integer 200 / 500 = 0).
    eval.materialScore(TextIO::readFEN("3qk3/pppppppp/8/8/8/8/PPPP4/NNNNKNN1 w - - 0 1"), e, false);
    const int m = 6 * 398 + 1254;
    EXPECT_EQ((m - 1007) * 1024 / (6415 - 1007) * 200 / 500, e.pawnFactor);
    EXPECT_EQ((m / 2 - 917) * 1024 / (3564 - 917) * 200 / 500, e.kingSafetyFactor);
    EXPECT_GT(e.pawnFactor, 0);
    // Black's passed pawns face six knights counted at 199 each.
    EXPECT_EQ((6 * 199 - 776) * 1024 / (2512 - 776), e.blackPassedPawnFactor);
    EXPECT_EQ((1254 - 776) * 1024 / (2512 - 776), e.whitePassedPawnFactor);
}

TEST_F(EvaluateTest, colourFlipSymmetry) {
    auto caches2 = EvalCaches::create();
    Evaluate evalFlipped(*caches2);
    int checked = 0;
    for (const Position& pos : positions()) {
        Position f = colorFlipped(pos);
        ASSERT_EQ(MaterialId::mirror(pos.materialId), f.materialId);
        int a = eval.staticEval(pos), b = evalFlipped.staticEval(f);
        ASSERT_EQ(a, b) << TextIO::toFEN(pos);
        checked++;
    }
    EXPECT_GT(checked, 5000);

    // Contempt is from white's view, so flipping the position flips its sign.
    for (int c : {-150, 35}) {
        auto ca = EvalCaches::create(), cb = EvalCaches::create();
        Evaluate ea(*ca), eb(*cb);
        ea.whiteContempt = c;
        eb.whiteContempt = -c;
        for (size_t i = 0; i < positions().size(); i += 7) {
            const Position& pos = positions()[i];
            ASSERT_EQ(ea.staticEval(pos), eb.staticEval(colorFlipped(pos))) << TextIO::toFEN(pos);
        }
    }
}

TEST_F(EvaluateTest, warmAndColdCachesAgree) {
    const auto& all = positions();
    std::vector<int> first;
    for (const Position& pos : all) first.push_back(eval.staticEval(pos));
    // Again on the warm caches, then in reverse order on separate caches, so that entries left
    // by other positions in one-way and two-way buckets are exercised both ways.
    for (size_t i = 0; i < all.size(); i++)
        ASSERT_EQ(first[i], eval.staticEval(all[i])) << TextIO::toFEN(all[i]);
    auto other = EvalCaches::create();
    Evaluate reverse(*other);
    for (size_t i = all.size(); i-- > 0;)
        ASSERT_EQ(first[i], reverse.staticEval(all[i])) << TextIO::toFEN(all[i]);
    // Fully cold caches for a sample, and the trace, which bypasses the score cache.
    for (size_t i = 0; i < all.size(); i += 397) {
        auto fresh = EvalCaches::create();
        Evaluate cold(*fresh);
        EXPECT_EQ(first[i], cold.staticEval(all[i])) << TextIO::toFEN(all[i]);
        int traceResult;
        traceLines(reverse, all[i], traceResult);
        EXPECT_EQ(first[i], traceResult) << TextIO::toFEN(all[i]);
    }
}

TEST_F(EvaluateTest, staticEvalAllocatesNothing) {
    const auto& all = positions();
    // The counter itself works.
    allocationCount = 0;
    countAllocations = true;
    int* volatile probe = new int(1);
    countAllocations = false;
    delete probe;
    ASSERT_EQ(1, allocationCount.load());

    allocationCount = 0;
    countAllocations = true;
    long sum = 0;
    for (int pass = 0; pass < 2; pass++)
        for (const Position& pos : all) sum += eval.staticEval(pos);
    countAllocations = false;
    EXPECT_EQ(0, allocationCount.load());
    EXPECT_NE(0, sum + 1); // keep the loop
}

TEST_F(EvaluateTest, scoreStaysInsideNonMateRange) {
    // Far more material than a game can reach: the score saturates below the mate range and
    // still fits the 16-bit score cache field.
    Position pos;
    pos.setPiece(Square::E1, WHITE_KING);
    pos.setPiece(Square::E8, BLACK_KING);
    for (int sq = Square::A2; sq <= Square::H6; sq++) pos.setPiece(sq, WHITE_QUEEN);
    for (bool wtm : {true, false}) {
        pos.setWhiteToMove(wtm);
        int first = eval.staticEval(pos);
        EXPECT_LT(std::abs(first), 16000);
        EXPECT_EQ(wtm ? 15999 : -15999, first);
        EXPECT_EQ(first, eval.staticEval(pos)); // from the cache
        int traced;
        traceLines(eval, pos, traced);
        EXPECT_EQ(first, traced);
    }
}

TEST_F(EvaluateTest, scoreCacheIgnoresContempt) {
    Position pos = TextIO::readFEN(TextIO::startPositionFEN);
    int plain = eval.staticEval(pos);
    eval.whiteContempt = 200;
    EXPECT_EQ(plain, eval.staticEval(pos));

    auto fresh = EvalCaches::create();
    Evaluate withContempt(*fresh);
    withContempt.whiteContempt = 200;
    EXPECT_GT(withContempt.staticEval(pos), plain);
}

TEST_F(EvaluateTest, traceLines) {
    const char* labels[] = {
        "info string eval mtrlraw:", "info string eval qncorr :",  "info string eval trade  :",
        "info string eval majred :", "info string eval imbala :",  "info string eval pst    :",
        "info string eval pawn   :", "info string eval castle :",  "info string eval rook   :",
        "info string eval bishop :", "info string eval knight :",  "info string eval threat :",
        "info string eval protect:", "info string eval king   :",  "info string eval endgame:",
        "info string eval contemp:", "info string eval halfmove:", "info string eval staleP :",
    };
    Position pos =
        TextIO::readFEN("r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R b KQkq - 2 3");
    for (int contempt : {0, 40}) {
        SCOPED_TRACE(contempt);
        eval.whiteContempt = contempt;
        int result;
        auto lines = traceLines(eval, pos, result);
        ASSERT_EQ(contempt ? 18u : 17u, lines.size());
        size_t l = 0;
        for (const char* label : labels) {
            if (!contempt && std::string(label) == "info string eval contemp:") continue;
            const std::string& line = lines[l++];
            EXPECT_EQ(label, line.substr(0, std::string(label).size()));
            // A signed decimal follows at once.
            char next = line[std::string(label).size()];
            EXPECT_TRUE(next == '-' || (next >= '0' && next <= '9')) << line;
        }
        if (contempt) {
            // Full material: the running score gains the whole contempt, scale 128.
            const std::string& line = lines[15];
            EXPECT_EQ(" 128", line.substr(line.size() - 4));
            EXPECT_EQ(traced(lines, "info string eval endgame:") + contempt,
                      traced(lines, "info string eval contemp:"));
        }
        // Black to move: the last running total, negated, plus the full tempo.
        EXPECT_EQ(-traced(lines, "info string eval staleP :") + 8, result);
    }
}

TEST_F(EvaluateTest, scoreBucket) {
    struct Case {
        int eval, distance, expected;
    };
    const Case cases[] = {
        {0, 0, 0},   {123, 5, 66}, {-500, 5, 66},    {77, -40, -35},    {0, -5, -66},
        {0, 36, 35}, {0, 100, 35}, {100000, 0, 34},  {-100000, 0, -34}, {1, 0, 1},
        {-1, 0, -1}, {4, 0, 4},    {INT_MAX, 0, 34}, {INT_MIN, 0, -34},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Evaluate::scoreBucket(c.eval, c.distance))
            << c.eval << " " << c.distance;
    // Odd in the evaluation and never decreasing in its magnitude.
    int prev = 0;
    for (int e = 0; e < 5000; e++) {
        int v = Evaluate::scoreBucket(e, 0);
        EXPECT_EQ(-v, Evaluate::scoreBucket(-e, 0));
        EXPECT_GE(v, prev);
        EXPECT_LE(v, 34);
        prev = v;
    }
}

TEST_F(EvaluateTest, derivedTables) {
    struct CastleCase {
        int pattern, expected;
    };
    const CastleCase castle[] = {
        {0x00, 0},  {0x01, 64}, {0x80, 64}, {0x0F, 11}, {0xE0, 27}, {0x8F, 64},
        {0x6F, 11}, {0x03, 43}, {0xA0, 43}, {0x10, 0},  {0x11, 64}, {0xEF, 27},
    };
    for (const CastleCase& c : castle)
        EXPECT_EQ(c.expected, Evaluate::castleFactorTable[c.pattern]) << c.pattern;

    struct KnightCase {
        int sq, moves, expected;
    };
    const KnightCase knight[] = {
        {Square::A1, 0, -31}, {Square::H8, 2, 25},  {Square::A1, 8, 25}, {Square::B1, 3, 5},
        {Square::A2, 0, -40}, {Square::C1, 4, 15},  {Square::B2, 2, -4}, {Square::A4, 4, 15},
        {Square::C2, 6, 6},   {Square::B4, 0, -26}, {Square::D4, 8, 6},  {Square::E5, 0, -24},
        {Square::C3, 7, 9},   {Square::F6, 1, -24},
    };
    for (const KnightCase& c : knight)
        EXPECT_EQ(c.expected, Evaluate::knightMobilityScore[c.sq][c.moves])
            << c.sq << " " << c.moves;
}

TEST_F(EvaluateTest, pieceSquareTablesInstalled) {
    EXPECT_EQ(-11, pieceSquareTableMG[WHITE_KING][Square::A1]);
    EXPECT_EQ(-11, pieceSquareTableMG[BLACK_KING][Square::A8]);
    EXPECT_EQ(pieceSquareTableMG[WHITE_ROOK], pieceSquareTableEG[WHITE_ROOK]);
    for (int sq = 0; sq < 64; sq++) {
        EXPECT_EQ(0, pieceSquareTableMG[EMPTY][sq]);
        EXPECT_EQ(0, pieceSquareTableEG[EMPTY][sq]);
    }
    // The start position is symmetric, so the board's sums agree piece by piece.
    Position pos = TextIO::readFEN(TextIO::startPositionFEN);
    for (int p = WHITE_KING; p <= WHITE_PAWN; p++) {
        EXPECT_EQ(pos.pieceSquareMG[p], pos.pieceSquareMG[Piece::makeBlack(p)]) << p;
        EXPECT_EQ(pos.pieceSquareEG[p], pos.pieceSquareEG[Piece::makeBlack(p)]) << p;
    }
    EXPECT_EQ(KingTableMG[60], pos.pieceSquareMG[WHITE_KING]); // e1
}

// Expected values below follow the written formulas; they were worked out by hand (the sums
// in the comments) and checked against a separate model of the terms written square by
// square. Material factors: f(x, lo, hi) = (x - lo) * 1024 / (hi - lo) within the bounds.

TEST_F(EvaluateTest, pieceTermsByTable) {
    const TermCase cases[] = {
        // Piece-square part without pawns: the stronger king to the centre, the weaker one to
        // the edge; equal material: both kings by the centre table.
        {"4k3/8/8/8/3K4/8/8/3R4 w - - 0 1", PST, 25 - 12},
        {"4k3/8/8/8/8/8/8/4K2r w - - 0 1", PST, -(10 - 12)},
        {"8/8/8/8/3k4/8/8/K7 w - - 0 1", PST, 0 - 25},
        // Queen b1: 21 squares, the own king's not counted: QueenMobility[20] 49; its endgame
        // table entry -23 (queen factor 0).
        {"7k/8/8/8/8/8/8/1Q5K w - - 0 1", PST, 49 - 23},

        // Full material, castle factor 1024: king e1 to g1 33 - 14, rook h1 to f1 13 - -17, so
        // v = 49. Both white rights, b1-d1 and f1-g1 occupied: CastleFactor[2] 27, 49 * 27 >> 7.
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQ - 0 1", CASTLE, 10},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 0 1", CASTLE, 0},
        // Black may castle short over empty squares (64), white as above; the missing pieces
        // lower the castle factor to 944: v = -22 + 41 * 944 / 1024 + 30 = 45 -> 9 - 22.
        {"rnbqk2r/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQk - 0 1", CASTLE, 9 - 22},

        // Open file 26 and 10 squares (RookMobility 24); half-open 16 and 9 squares (20); own
        // pawn on the file and 3 squares (-1); a3 covered by a black pawn: 26 + 20.
        {"4k3/8/8/8/8/8/8/R3K3 w - - 0 1", ROOK, 26 + 24},
        {"4k3/p7/8/8/8/8/8/R3K3 w - - 0 1", ROOK, 16 + 20},
        {"4k3/8/8/8/8/8/P7/R3K3 w - - 0 1", ROOK, -1},
        {"4k3/8/8/8/1p6/8/8/R3K3 w - - 0 1", ROOK, 26 + 20},
        // Two rooks on the seventh with the king on the eighth: 26 + 26, 7 and 13 squares
        // (12, 23), and 88.
        {"6k1/RR6/8/8/8/8/5PPP/6K1 w - - 0 1", ROOK, 52 + 12 + 23 + 88},

        // 13 squares: BishopMobility 39.
        {"3k4/8/8/8/3B4/8/8/4K3 w - - 0 1", BISHOP, 39},
        // 7 + 7 squares (28 + 28) and the pair against no minor piece, no pawns: 71.
        {"4k3/8/8/8/8/8/8/2B1KB2 w - - 0 1", BISHOP, 28 + 28 + 71},
        // Dark bishop, 7 squares; own pawns d4, e5 on its colour and the black pawn e6 fixed
        // in front of e5: -2 * 3.
        {"4k3/8/4p3/4P3/3P4/8/8/2B1K3 w - - 0 1", BISHOP, 28 - 6},
        // Opposite colours, equal pieces: mobility 31 - 28 = 3; running score 268:
        // t = 271 * 81 / 128 = 171, factor f(796, 753, 3387) = 16: 3 - (171 - 171 * 16 / 1024).
        {"6k1/5ppp/4b3/8/8/4B3/PP3PPP/6K1 w - - 0 1", BISHOP, 3 - 169},
        // With a knight more the same bishops only count as bad: b2, f2, h2 on white's dark
        // squares, f7, h7 on black's light ones.
        {"6k1/5ppp/4b3/8/8/4B3/PP3PPP/5NK1 w - - 0 1", BISHOP, 3 - 6 + 4},
        // Shut in on a7: one square (-11) and 141.
        {"4k3/B1p5/1p6/8/8/8/8/4K3 w - - 0 1", BISHOP, -11 - 141},

        // Knight mobility by the square's largest move count: corner 2 of 2 (25); centre 8 of
        // 8 (6); centre with b5 and f5 covered by pawns, 6 of 8 (5).
        {"4k3/8/8/8/8/8/8/N3K3 w - - 0 1", KNIGHT, 25},
        {"4k3/8/8/8/3N4/8/8/4K3 w - - 0 1", KNIGHT, 6},
        {"4k3/8/2p1p3/8/3N4/8/8/4K3 w - - 0 1", KNIGHT, 5},
        // Outpost d5 behind c4, out of reach of the a7 and b7 pawns: 7 of 8 (9) and
        // KnightOutpostBonus 37 * f(500, 296, 1082) / 1024 = 37 * 265 / 1024 = 9. With a
        // black pawn on c6 the square is no outpost and b6 stays covered.
        {"4k3/pp6/8/3N4/2P5/8/PP6/4K3 w - - 0 1", KNIGHT, 9 + 9},
        {"4k3/pp6/2p5/3N4/2P5/8/PP6/4K3 w - - 0 1", KNIGHT, 9},

        // A pawn attacks the queen: a = 1254 + 1254^2 / 1196 = 2568 -> 2568 / 66.
        {"4k3/8/8/3q4/4P3/8/8/4K3 w - - 0 1", THREAT, 38},
        // Rook and queen attack each other: (2568 - (607 + 607^2 / 1196)) / 66.
        {"4k3/8/8/8/8/3q4/8/3RK3 b - - 0 1", THREAT, (2568 - 915) / 66},
        // The pushes c3-c4 and d3-d4 land on squares the other pawn covers; d4 would attack
        // both the knight and the rook: 2 * 17.
        {"4k3/8/8/2n1r3/8/2PP4/8/4K3 w - - 0 1", THREAT, 34},
        // Alone, d4 would not be covered by a pawn: no threat.
        {"4k3/8/8/2n1r3/8/3P4/8/4K3 w - - 0 1", THREAT, 0},
        // Pawn-protected knight (0), bishop (11) and rook (10).
        {"4k3/8/8/8/8/1NBR4/P1PP4/4K3 w - - 0 1", PROTECT, 0 + 11 + 10},
    };
    checkTerms(eval, cases, std::size(cases));
}

TEST_F(EvaluateTest, pawnTermsByTable) {
    // Too few pieces anywhere to lift the passed-pawn factors above 0: passed values count
    // 62/32 of their sum. Pawn-only sides make the opponent's passers eligible for the race.
    const TermCase cases[] = {
        // Island -7 and isolated d pawn -11; passed d4: -5 + 14 = 9 -> 9 * 62 / 32 = 17; the
        // black king is 1 from d8, not more than the 4 moves: +4 * 1.
        {"4k3/8/8/8/3P4/8/8/4K3 w - - 0 1", PAWN, -18 + 17 + 4},
        // Connected passers c6, d6: c6 -2 + 64 + ConnectedPPBonus[6 * 4 + 4] 113, d6 -5 + 64
        // = 234 -> 453; one island -7; king distances 2 and 1: 8 + 4.
        {"4k3/8/2PP4/8/8/8/8/4K3 w - - 0 1", PAWN, 453 - 7 + 12},
        // Not connected: 68 + 59 = 127 -> 246; two islands, two isolated pawns: -36; king
        // distances 3 > 2 (12 + 1) and 1 (4); b6 is out of the king's reach: +167.
        {"4k3/8/1P1P4/8/8/8/8/4K3 w - - 0 1", PAWN, 246 - 36 + 17 + 167},
        // Candidate b4 (c6 can be met by c4): CandidatePassedPawnBonus[3] 14 -> 27; isolated
        // c6 +6, semi-backward c6 +2, active b4 -6 and c6 +6; c4 can never capture (stale).
        {"4k3/8/2p5/8/1PP5/8/8/4K3 w - - 0 1", PAWN, 27 + 8},
        // Backward c2 (-13) and semi-backward on rank 2 (-11), isolated b4 (+11), protected d3
        // (+17), active c2 and b4 (-6 + 6): 4; d3 is passed, -5 + 4 = -1 -> -1; the black
        // king is 1 from d8: 4.
        {"4k3/8/8/8/1p6/3P4/2P5/4K3 w - - 0 1", PAWN, 4 - 1 + 4},
        // Doubled a pawns -41, island -7, isolated -1 twice; the rear pawn is stale, the front
        // one passed: 0 + 4 -> 7; the black king is 4 from a8, not more than the 5 moves: 16.
        {"4k3/8/8/8/8/P7/P7/4K3 w - - 0 1", PAWN, -50 + 7 + 16},
        // King support of the passed b5 (4 + 35 = 39, structure -18; black king 6 away from
        // b8, 3 moves: 4 * 6 + 9 = 33, and unstoppable +167):
        // none from b1: 39 -> 75;
        {"8/8/8/1P6/8/8/5k2/1K6 w - - 0 1", PAWN, 75 - 18 + 33 + 167},
        // directly in front: SP[4] * SK[0] / 32 = 15 * 41 / 32 = 19 -> 58 -> 112;
        {"8/8/1K6/1P6/8/8/5k2/8 w - - 0 1", PAWN, 112 - 18 + 33 + 167},
        // beside and in front: SP[4] * SK[3] / 32 = 15 * 60 / 32 = 28 -> 67 -> 129.
        {"8/8/2K5/1P6/8/8/5k2/8 w - - 0 1", PAWN, 129 - 18 + 33 + 167},
        // With black pieces the pawn is no longer unstoppable; king 4 away: 16 + 1.
        // Knight right in front: -25 -> 14 -> 27.
        {"5k2/8/1n6/1P6/8/8/8/1K6 w - - 0 1", PAWN, 27 - 18 + 17},
        // Own rook behind: +12 -> 51 -> 98; enemy rook behind: -26 -> 13 -> 25.
        {"5k2/8/8/1P3r2/8/8/1R6/1K6 w - - 0 1", PAWN, 98 - 18 + 17},
        {"5k2/8/8/1P6/8/8/1r6/1K6 w - - 0 1", PAWN, 25 - 18 + 17},
        // Race of unstoppable pawns h5 and a4, 3 moves each (passed 35 -> 67 and king
        // distance 4 * 7 + 16 on each side). White to move promotes one ply earlier, which
        // counts only with the black king on a line from h8 (a7 is not); black to move
        // promotes one ply earlier with the white king h1 on a line from a1: -167.
        {"8/k7/8/7P/p7/8/8/7K w - - 0 1", PAWN, 0},
        {"8/k7/8/7P/p7/8/8/7K b - - 0 1", PAWN, -167},
        // a7 and h2, each delayed by its own king on the path: 2 moves each; white one ply
        // earlier and the black king h1 on the long diagonal from a8: +167.
        {"K7/P7/8/8/8/8/7p/7k w - - 0 1", PAWN, 167},
        // a5 (3 moves; 35 -> 67, king distance 24 + 9) against h5 (4 moves; 14 -> 27, 28 + 9):
        // two plies ahead, +167. With the white king on a7 in the pawn's way it takes 4 moves,
        // one ply ahead only, and the black king f2 is on no line from a8; the king two
        // squares in front supports the pawn: SP[4] * SK[1] / 32 = 33, 68 -> 131.
        {"8/8/8/P6p/8/8/5k2/K7 w - - 0 1", PAWN, 67 - 27 + 33 - 37 + 167},
        {"8/K7/8/P6p/8/8/5k2/8 w - - 0 1", PAWN, 131 - 27 + 33 - 37},
        // Head-on blocked pawns are stale: no active-pawn penalty; everything else cancels.
        {"4k3/8/8/3p4/3P4/8/8/4K3 w - - 0 1", PAWN, 0},
    };
    checkTerms(eval, cases, std::size(cases));
}

TEST_F(EvaluateTest, kingSafetyTermsByTable) {
    // Queen and rook each (king-safety factor f(1861, 917, 3564) = 365) unless noted; the
    // pieces stand behind their pawns, away from the kings. A king on g1 behind f2, g2, h2:
    // pawn count 3 * 28 capped at 44, shelter table 17 + 31 - 16 = 32, so 76 for each king
    // with an intact wing.
    const TermCase cases[] = {
        {"rq4k1/ppp2ppp/8/8/8/8/PPP2PPP/RQ4K1 w - - 0 1", KING, 0},
        // Black g6 instead of g7: black shelter 44 + 17 - 16 + PawnShelterTable[4] 19 = 64:
        // (76 - 64) * 365 / 1024.
        {"rq4k1/ppp2p1p/6p1/8/8/8/PPP2PPP/RQ4K1 w - - 0 1", KING, 12 * 365 / 1024},
        // No white king-side pawns: half-open f, g, h (-36) against black's 44 + 32 minus 3 * 2
        // for the files without white pawns: (-36 - 70) * 365 / 1024.
        {"rq4k1/ppp2ppp/8/8/8/8/PPP5/RQ4K1 w - - 0 1", KING, -106 * 365 / 1024},
        // A black pawn on h2: count capped at 44, h file without white pawns -12, shelter
        // 17 + 31 and the storm entry -(-262); black 76 less 2 for the h file: 342 - 74.
        {"rq4k1/ppp2ppp/8/8/8/8/PPP2PPp/RQ4K1 w - - 0 1", KING, 268 * 365 / 1024},
        // A king on its third rank has no shelter.
        {"rq4k1/ppp2ppp/8/8/8/6K1/PPP2PPP/RQ6 w - - 0 1", KING, -76 * 365 / 1024},
        // A king on the e file: pawn count (f7 only, 28), no shelter table; the d and e files
        // hold no pawns: -(18 + 10) * 2; kings on wings 1 and 2 have no storm term.
        {"rq2k3/ppp2ppp/8/8/8/8/PPP2PPP/RQ4K1 w - - 0 1", KING, (76 - (28 - 56)) * 365 / 1024},
        // Trapped rook h1 behind the king f1 with pawns on g and h: -78; the king on f1 loses
        // the e file (-28 for the half-open files); the rook counts on the king's wing
        // (PieceKingAttackBonus[4] 10): (48 - 76 - 78 + 10) * 365 / 1024. Without the h pawn
        // -48; the shelter counts f2, g2 only and black's h file lacks a white pawn:
        // (64 - 74 - 48 + 10) * 365 / 1024.
        {"rq4k1/ppp2ppp/8/8/8/8/PPP2PPP/1Q3K1R w - - 0 1", KING, -96 * 365 / 1024},
        {"rq4k1/ppp2ppp/8/8/8/8/PPP2PP1/1Q3K1R w - - 0 1", KING, -48 * 365 / 1024},
        // Kings on opposite wings, white pawns storming on a4 and b5. Black shelter 44 + 32,
        // and the white pawn on b5 subtracts PawnStormTable[7] -15: 91. Storm: equal pawn
        // counts on both wings (PawnStormMissingPenalty[0]); white pawns on black's wing
        // 12 * rank - 60: a4 -24, b5 -12, c2 -48; black pawns on white's wing 12 * 6 - 24 = 48
        // each: 76 - 91 - 84 + 144.
        {"1k4qr/ppp2ppp/8/1P6/P7/8/2P2PPP/RQ4K1 w - - 0 1", KING, 45 * 365 / 1024},
        // The same wings with untouched pawns: storms cancel.
        {"1k4qr/ppp2ppp/8/8/8/8/PPP2PPP/RQ4K1 w - - 0 1", KING, 0},
        // Attack on g8 (material factor f(1736, 917, 3564) = 316): queen h5 reaches h6, h7,
        // h8, g6, f7 of the king zone (2 units each) and the bishop g6, h7: 12 units,
        // KingAttackWeight[12] 207; the queen can land on h7, defended by the bishop and
        // covered by no black unit: QueenContactCheckBonus[3] 188; shelter 74 - 80 (no black
        // h pawn): (-6 + 207 + 188) * 316 / 1024.
        {"r4rk1/ppp2pp1/8/7Q/8/3B4/PPP2PPP/R5K1 w - - 0 1", KING, 389 * 316 / 1024},
        // A knight on f6 covers h7 and counts on the king's wing (-10): (-6 + 207 - 10) * 393
        // / 1024; without the bishop: 10 units (104) and no supported contact square:
        // (-6 + 104) * 239 / 1024.
        {"r4rk1/ppp2pp1/5n2/7Q/8/3B4/PPP2PPP/R5K1 w - - 0 1", KING, 191 * 393 / 1024},
        {"r4rk1/ppp2pp1/8/7Q/8/8/PPP2PPP/R5K1 w - - 0 1", KING, 98 * 239 / 1024},
        // A lone knight on the kings' wing: PieceKingAttackBonus[4] 10, factor 442.
        {"rq4k1/ppp2ppp/8/6N1/8/8/PPP2PPP/RQ4K1 w - - 0 1", KING, 10 * 442 / 1024},
    };
    checkTerms(eval, cases, std::size(cases));

    // Below 2011 of non-pawn material the term, trapped rooks included, is absent.
    Position pos = TextIO::readFEN("r5k1/ppp2ppp/8/8/8/8/PPP2PPP/5K1R w - - 0 1");
    EXPECT_EQ(0, termValue(eval, pos, KING));
}

TEST_F(EvaluateTest, stalePawns) {
    struct Case {
        const char* fen;
        uint64_t stale;
    };
    const Case cases[] = {
        // Blocked head-on with no capture anywhere.
        {"4k3/8/8/3p4/3P4/8/8/4K3 w - - 0 1", squares({"d4", "d5"})},
        // d4 and c5 can capture each other; d5 cannot move or capture.
        {"4k3/8/8/2pp4/3P4/8/8/4K3 w - - 0 1", squares({"d5"})},
        // e2 can reach e4 and capture there; d5 can reach d4 and capture on e3.
        {"4k3/8/8/3p4/8/8/4P3/4K3 w - - 0 1", 0},
        // Pieces do not block: the knight on e3 does not keep e2 from e4.
        {"4k3/8/8/3p4/8/4N3/4P3/4K3 w - - 0 1", 0},
        // Without enemy pawns nothing can ever be captured (the passed pawn is taken out of
        // the cached set, not here).
        {"4k3/8/8/8/8/P7/P7/4K3 w - - 0 1", squares({"a2", "a3"})},
        {"4k3/8/2p5/8/1PP5/8/8/4K3 w - - 0 1", squares({"c4"})},
        {"4k3/8/1p6/p1p5/P1P5/1P6/8/4K3 w - - 0 1", squares({"a4", "a5", "b3", "b6", "c4", "c5"})},
        {"8/2k5/3p4/p2P1p2/P2P1P2/8/3K4/8 w - - 0 1",
         squares({"a4", "a5", "d4", "d5", "d6", "f4", "f5"})},
        {"4k3/pp6/8/8/8/8/PP6/4K3 w - - 0 1", 0},
    };
    for (const Case& c : cases) {
        const Position pos = TextIO::readFEN(c.fen);
        EXPECT_EQ(c.stale, Evaluate::stalePawns(pos)) << c.fen;
        uint64_t mirrored = 0;
        for (uint64_t b = c.stale; b; b &= b - 1)
            mirrored |= 1ULL << (BitBoard::firstSquare(b) ^ 56);
        EXPECT_EQ(mirrored, Evaluate::stalePawns(colorFlipped(pos))) << c.fen;
    }
}

TEST_F(EvaluateTest, cachedEntriesIgnoreWhoFilledThem) {
    // A sibling with the same pawns and kings but queens on every other piece's square has
    // the same pawn and king-safety keys; evaluated just before, it fills the entries that the
    // position then reads. The score must be the one the position gets without it.
    auto siblingCaches = EvalCaches::create();
    Evaluate afterSibling(*siblingCaches);
    for (const Position& pos : positions()) {
        Position sibling;
        for (int sq = 0; sq < 64; sq++) {
            int p = pos.getPiece(sq);
            if (p == EMPTY) continue;
            const int type = Piece::makeWhite(p);
            if (type != WHITE_KING && type != WHITE_PAWN)
                p = Piece::isWhite(p) ? WHITE_QUEEN : BLACK_QUEEN;
            sibling.setPiece(sq, p);
        }
        sibling.setWhiteToMove(pos.whiteToMove);
        ASSERT_EQ(pos.pawnHashKey, sibling.pawnHashKey);
        afterSibling.staticEval(sibling);
        ASSERT_EQ(eval.staticEval(pos), afterSibling.staticEval(pos)) << TextIO::toFEN(pos);
    }
}
