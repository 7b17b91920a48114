#include "evaluate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "moveGen.hpp"
#include "parameters.hpp"
#include "textio.hpp"
#include "util.hpp"

// Counts allocations made while the flag is set, so a test can prove that the evaluation does
// not touch the heap.
namespace {
std::atomic<bool> countAllocations{false};
std::atomic<long> allocationCount{0};
} // namespace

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

/** The same position with ranks mirrored and colours swapped. */
Position flipped(const Position& pos) {
    Position f;
    for (int sq = 0; sq < 64; sq++) {
        int p = pos.getPiece(sq);
        if (p != EMPTY)
            f.setPiece(sq ^ 56, Piece::isWhite(p) ? Piece::makeBlack(p) : Piece::makeWhite(p));
    }
    int cr = pos.castleRights;
    f.setCastleRights(((cr & 3) << 2) | ((cr >> 2) & 3));
    f.setEnPassantSquare(pos.enPassantSquare >= 0 ? pos.enPassantSquare ^ 56 : -1);
    f.setWhiteToMove(!pos.whiteToMove);
    f.halfMoveClock = pos.halfMoveClock;
    f.fullMoveNumber = pos.fullMoveNumber;
    return f;
}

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
        Position f = flipped(pos);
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
            ASSERT_EQ(ea.staticEval(pos), eb.staticEval(flipped(pos))) << TextIO::toFEN(pos);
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
