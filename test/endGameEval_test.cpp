#include <gtest/gtest.h>

#include "colorFlip.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bitBoard.hpp"
#include "endGameEval.hpp"
#include "moveGen.hpp"
#include "position.hpp"
#include "textio.hpp"

using namespace Square;

namespace {

uint64_t bit(int sq) {
    return 1ULL << sq;
}

uint64_t flipFiles(uint64_t b) {
    uint64_t r = 0;
    for (int sq = 0; sq < 64; sq++)
        if (b & bit(sq)) r |= bit(sq ^ 7);
    return r;
}

bool adjacent(int a, int b) {
    int dx = getX(a) - getX(b), dy = getY(a) - getY(b);
    return dx >= -1 && dx <= 1 && dy >= -1 && dy <= 1;
}

/** "White wins" for white king and one white man against the black king, by fixpoint
 *  iteration over the legal moves of the engine's move generator. Shares nothing with the
 *  table generator. Promotions are looked up in the solved queen and rook tables. */
class ThreeMen {
public:
    static int index(int wk, int bk, int x, bool whiteToMove) {
        return ((wk * 64 + bk) * 64 + x) * 2 + (whiteToMove ? 0 : 1);
    }

    ThreeMen(int piece, const ThreeMen* queen, const ThreeMen* rook) : won(64 * 64 * 64 * 2, 0) {
        constexpr int FALSE_SUCC = -1, TRUE_SUCC = -2;
        std::vector<int> first(won.size() + 1, 0), succ;
        std::vector<uint8_t> legal(won.size(), 0), mate(won.size(), 0);
        for (int wk = 0; wk < 64; wk++)
            for (int bk = 0; bk < 64; bk++)
                for (int x = 0; x < 64; x++)
                    for (int side = 0; side < 2; side++) {
                        bool wtm = side == 0; // entries in index order
                        int i = index(wk, bk, x, wtm);
                        first[i] = int(succ.size());
                        bool pawnOnEdge = piece == WHITE_PAWN && (getY(x) == 0 || getY(x) == 7);
                        if (wk == bk || wk == x || bk == x || pawnOnEdge) continue;
                        Position pos;
                        pos.setPiece(wk, WHITE_KING);
                        pos.setPiece(bk, BLACK_KING);
                        pos.setPiece(x, piece);
                        pos.setWhiteToMove(wtm);
                        if (MoveGen::canTakeKing(pos)) continue;
                        legal[i] = 1;
                        MoveList moves;
                        MoveGen::generateLegal(pos, moves);
                        if (moves.size == 0) mate[i] = !wtm && MoveGen::inCheck(pos);
                        for (int k = 0; k < moves.size; k++) {
                            const Move& m = moves[k];
                            if (pos.getPiece(m.to) != EMPTY) {
                                succ.push_back(FALSE_SUCC); // the black king takes the man
                            } else if (m.promotion != EMPTY) {
                                const ThreeMen* t = m.promotion == WHITE_QUEEN  ? queen
                                                    : m.promotion == WHITE_ROOK ? rook
                                                                                : nullptr;
                                bool w = t && t->won[index(wk, bk, m.to, false)];
                                succ.push_back(w ? TRUE_SUCC : FALSE_SUCC);
                            } else {
                                int nwk = m.from == wk ? m.to : wk;
                                int nbk = m.from == bk ? m.to : bk;
                                int nx = m.from == x ? m.to : x;
                                succ.push_back(index(nwk, nbk, nx, !wtm));
                            }
                        }
                    }
        first[won.size()] = int(succ.size());
        auto value = [&](int s) { return s == TRUE_SUCC || (s >= 0 && won[s]); };
        for (bool changed = true; changed;) {
            changed = false;
            for (size_t i = 0; i < won.size(); i++) {
                if (!legal[i] || won[i]) continue;
                bool whiteToMove = (i & 1) == 0;
                bool w = mate[i] != 0;
                if (whiteToMove) {
                    for (int k = first[i]; k < first[i + 1] && !w; k++) w = value(succ[k]);
                } else if (first[i] < first[i + 1]) {
                    w = true;
                    for (int k = first[i]; k < first[i + 1] && w; k++) w = value(succ[k]);
                }
                if (w) {
                    won[i] = 1;
                    changed = true;
                }
            }
        }
    }

    std::vector<uint8_t> won;
};

TEST(EndGameEvalTest, KpkExamples) {
    struct {
        int wk, wp, bk;
        bool whiteToMove, won;
    } cases[] = {
        {E6, E5, E8, true, true},   {E6, E5, E8, false, true}, {A6, A5, A8, true, false},
        {A6, A5, A8, false, false}, {D6, D5, D8, false, true}, {D5, D4, D7, true, false},
        {D5, D4, D7, false, true},  {H6, H5, H8, true, false}, {B1, H7, A8, false, true},
        {B1, H2, G3, false, false}, {G6, G5, G8, true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.won, EndGameEval::kpkWon(c.wk, c.wp, c.bk, c.whiteToMove))
            << TextIO::squareToString(c.wk) << " " << TextIO::squareToString(c.wp) << " "
            << TextIO::squareToString(c.bk) << (c.whiteToMove ? " w" : " b");
}

TEST(EndGameEvalTest, EveryKpkBitMatchesIndependentSolution) {
    ThreeMen kqk(WHITE_QUEEN, nullptr, nullptr);
    ThreeMen krk(WHITE_ROOK, nullptr, nullptr);
    ThreeMen kpk(WHITE_PAWN, &kqk, &krk);
    int mismatches = 0, wins = 0;
    for (int wk = 0; wk < 64; wk++)
        for (int bk = 0; bk < 64; bk++)
            for (int wp = 8; wp < 56; wp++)
                for (int wtm = 0; wtm < 2; wtm++) {
                    bool expected = kpk.won[ThreeMen::index(wk, bk, wp, wtm)];
                    bool got = EndGameEval::kpkWon(wk, wp, bk, wtm);
                    wins += got;
                    if (got != expected && ++mismatches <= 10)
                        ADD_FAILURE()
                            << "K" << TextIO::squareToString(wk) << " P"
                            << TextIO::squareToString(wp) << " k" << TextIO::squareToString(bk)
                            << (wtm ? " w" : " b") << ": table " << got << ", solved " << expected;
                }
    EXPECT_EQ(0, mismatches);
    EXPECT_GT(wins, 100000); // a table of zeros would match the drawn half only
}

TEST(EndGameEvalTest, KrkpExamples) {
    struct {
        int wk, bk, bp;
        bool whiteToMove, won;
    } cases[] = {
        {H8, C2, B2, false, false}, // pawn side king supports the pawn, rook side king far
        {H8, C2, B2, true, false},  {B5, H1, A7, true, true}, {B5, H1, A7, false, true},
        {A8, H1, H2, false, false}, {G3, A8, G6, true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.won, EndGameEval::krkpWon(c.wk, c.bk, c.bp, c.whiteToMove))
            << TextIO::squareToString(c.wk) << " " << TextIO::squareToString(c.bk) << " "
            << TextIO::squareToString(c.bp) << (c.whiteToMove ? " w" : " b");
}

TEST(EndGameEvalTest, KrpkrExample) {
    // King in front of its pawn on the sixth rank: lost wherever the black king can stand.
    uint64_t around = 0;
    for (int sq : {C5, C6, C7, D5, D6, D7, E5, E6, E7}) around |= bit(sq);
    EXPECT_EQ(~around, EndGameEval::krpkrWonSquares(D6, D5, true));
    EXPECT_EQ(flipFiles(~around), EndGameEval::krpkrWonSquares(E6, E5, true));
    // A rook pawn on the second rank with the black king next to it is no win.
    EXPECT_FALSE(EndGameEval::krpkrWonSquares(A1, A2, false) & bit(B3));
}

TEST(EndGameEvalTest, NoTableMarksAnImpossiblePlacement) {
    for (int wk = 0; wk < 64; wk++)
        for (int bk = 0; bk < 64; bk++)
            for (int p = 8; p < 56; p++)
                for (int wtm = 0; wtm < 2; wtm++) {
                    bool impossible = adjacent(wk, bk) || p == wk || p == bk;
                    if (impossible) {
                        ASSERT_FALSE(EndGameEval::krkpWon(wk, bk, p, wtm));
                        ASSERT_FALSE(EndGameEval::krpkrWonSquares(wk, p, wtm) & bit(bk));
                    }
                    // White to move while the pawn gives check cannot arise.
                    if (wtm && (BitBoard::whitePawnAttacks[p] & bit(bk))) {
                        ASSERT_FALSE(EndGameEval::krpkrWonSquares(wk, p, true) & bit(bk));
                    }
                }
}

TEST(EndGameEvalTest, TablesMirrorAcrossFiles) {
    for (int wk = 0; wk < 64; wk++)
        for (int bk = 0; bk < 64; bk++)
            for (int p = 8; p < 56; p++)
                for (int wtm = 0; wtm < 2; wtm++) {
                    ASSERT_EQ(EndGameEval::kpkWon(wk, p, bk, wtm),
                              EndGameEval::kpkWon(wk ^ 7, p ^ 7, bk ^ 7, wtm));
                    ASSERT_EQ(EndGameEval::krkpWon(wk, bk, p, wtm),
                              EndGameEval::krkpWon(wk ^ 7, bk ^ 7, p ^ 7, wtm));
                }
    for (int wk = 0; wk < 64; wk++)
        for (int p = 8; p < 56; p++)
            for (int wtm = 0; wtm < 2; wtm++)
                ASSERT_EQ(flipFiles(EndGameEval::krpkrWonSquares(wk, p, wtm)),
                          EndGameEval::krpkrWonSquares(wk ^ 7, p ^ 7, wtm));
}

TEST(EndGameEvalTest, KqkrpFortresses) {
    // Pawn a2 defends the rook on b1, king b3: a fortress wherever white stands.
    for (int s : {800, -35, 17})
        for (int wk = 0; wk < 64; wk++)
            for (int wq = 0; wq < 64; wq++) {
                if (wk == wq || adjacent(wk, B3) || wk == A2 || wk == B1 || wq == A2 || wq == B1 ||
                    wq == B3)
                    continue;
                for (bool wtm : {true, false}) {
                    ASSERT_EQ(s / 16, EndGameEval::kqkrpDraw(wk, wq, B3, B1, A2, wtm, s));
                    ASSERT_EQ(s / 16, EndGameEval::kqkrpDraw(wk ^ 7, wq ^ 7, G3, G1, H2, wtm, s));
                }
            }
    struct {
        int wk, wq, bk, br, pawn;
        bool whiteToMove, fortress;
    } cases[] = {
        {H8, D8, C3, B1, A2, true, false}, // the king is off the pawn
        {H8, D8, A3, C1, B2, true, true},   {B4, D8, A3, C1, B2, true, false},
        {E1, H8, C3, D1, C2, true, true},   {C1, H8, C3, D1, C2, true, false},
        {E5, H1, A8, C8, B7, false, true},  {E6, H1, A8, C8, B7, false, false},
        {H1, E4, B5, C4, B3, true, true},   {H2, E4, B5, C4, B3, true, false},
        {H1, H8, C5, D4, C3, false, true},  {H1, H8, C5, D4, C3, true, false},
        {H1, H4, C5, D4, C3, true, true},   {G1, H8, A7, C5, B6, true, true},
        {G1, H8, A7, D5, B6, true, false},  {G1, H8, A8, C5, B6, false, true},
        {G1, A6, A8, C5, B6, false, false}, {G1, H1, A8, C5, B6, true, true},
        {G1, A1, A8, C5, B6, true, false},  {E2, H8, B7, B5, A6, true, true},
        {E5, H8, B7, B5, A6, true, false},  {E4, H8, F3, G1, G2, true, true},
        {H2, A1, F3, E1, G2, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.fortress ? 50 : 800,
                  EndGameEval::kqkrpDraw(c.wk, c.wq, c.bk, c.br, c.pawn, c.whiteToMove, 800))
            << "pawn " << TextIO::squareToString(c.pawn) << " bk " << TextIO::squareToString(c.bk)
            << " wk " << TextIO::squareToString(c.wk) << " wq " << TextIO::squareToString(c.wq);
}

uint64_t squares(std::initializer_list<int> sqs) {
    uint64_t b = 0;
    for (int sq : sqs) b |= bit(sq);
    return b;
}

TEST(EndGameEvalTest, FortressTest) {
    struct {
        bool bishop;
        int rook, minor;
        uint64_t whitePawns, blackPawns;
        bool holds;
    } cases[] = {
        // Knight c5 defends rook e6, pawn d6 holds the knight, the white c pawn is stuck.
        {false, E6, C5, squares({C4}), squares({D6}), true},
        {false, E6, C5, squares({C4, A2}), squares({D6}), false}, // a free a pawn
        {false, E6, C5, squares({C4, F4}), squares({D6}), false}, // f5 attacks the rook
        {false, E6, C5, squares({C4}), squares({B6}), true},
        {false, E6, C5, squares({C4}), 0, false}, // nothing holds the knight
        {false, E6, C5, squares({C4}), squares({B7}), false},
        // Rook f6 defends bishop h6; g7 holds the rook, the rook f7 and the bishop g7.
        {true, F6, H6, squares({F5, H5}), squares({F7, G7}), true},
        {true, F6, H6, squares({F5, H5, A4}), squares({F7, G7}), false}, // a free a pawn
        {true, F6, H6, squares({F5, H5, E4}), squares({F7, G7}), false}, // e5 attacks f6
        {true, F6, H6, squares({F5, G5}), squares({F7, G7}), false},     // g6 attacks f7
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.holds, EndGameEval::fortressTest(c.bishop, A1, c.rook, c.minor, c.whitePawns,
                                                     c.blackPawns))
            << "rook " << TextIO::squareToString(c.rook) << " minor "
            << TextIO::squareToString(c.minor);
        EXPECT_EQ(c.holds,
                  EndGameEval::fortressTest(c.bishop, H1, c.rook ^ 7, c.minor ^ 7,
                                            flipFiles(c.whitePawns), flipFiles(c.blackPawns)));
    }
}

TEST(EndGameEvalTest, WrongBishopDraws) {
    struct {
        std::string fen;
        bool draw;
    } cases[] = {
        {"k7/8/8/8/8/8/P7/2B1K3 w - - 0 1", true},  // bishop does not control a8
        {"k7/8/8/8/8/8/P7/3BK3 w - - 0 1", false},  // it does
        {"4k3/8/8/8/8/8/8/2B1K3 w - - 0 1", true},  // a bishop alone
        {"4k3/8/8/8/8/8/8/2BBK3 w - - 0 1", false}, // a bishop pair
        {"7k/8/6P1/8/8/8/8/4K3 b - - 0 1", true},   // bare king in the corner, black to move
        {"7k/8/6P1/8/8/8/8/4K3 w - - 0 1", false},
        {"7k/7B/6P1/8/8/8/8/4K3 w - - 0 1", true},
        {"7k/7B/6P1/5K2/8/8/8/8 w - - 0 1", true},
        {"7k/7B/6PK/8/8/8/8/8 w - - 0 1", false},
        {"6k1/6p1/6P1/8/8/8/4B3/4K3 w - - 0 1", true}, // blocked g pawns, king in front
        {"6k1/6p1/6P1/8/8/8/3B4/4K3 w - - 0 1", false},
        {"4k3/6pK/6P1/8/8/8/4B3/8 w - - 0 1", false},
        {"1k6/1p6/1P6/8/8/8/8/2B1K3 w - - 0 1", true}, // dark bishop: the b-file set
        {"1k6/1p6/1P6/8/8/8/8/3BK3 w - - 0 1", false},
        {"k7/1p6/1P6/8/8/8/8/4K3 w - - 0 1", true}, // pawns only, blocked b pawns
        {"k7/1p6/1P6/8/4P3/8/8/4K3 w - - 0 1", false},
        {"1k6/p7/P7/8/8/8/8/4KB2 w - - 0 1", true}, // a pawns, light bishop, king near
        {"1k6/p7/P7/8/8/2P5/8/4KB2 w - - 0 1", false},
        {"6k1/7p/7P/8/8/8/8/2B1K3 w - - 0 1", true},
        {"6k1/7p/6pP/8/8/8/8/2B1K3 w - - 0 1", true},
        {"6k1/7p/6pP/8/7P/8/8/2B1K3 w - - 0 1", false}, // h4 can break with h5
        {"6k1/5p1p/5P1P/8/8/8/8/2B1K3 w - - 0 1", false},
    };
    for (const auto& c : cases) {
        Position pos = TextIO::readFEN(c.fen);
        EXPECT_EQ(c.draw, EndGameEval::bishopRookPawnDrawWhite(pos)) << c.fen;
        EXPECT_EQ(c.draw, EndGameEval::bishopRookPawnDrawBlack(colorFlipped(pos))) << c.fen;
    }
}

TEST(EndGameEvalTest, WrongBishopMirrorsExactly) {
    // Random bishop-and-pawn endings near the patterns: the black test on the mirrored board
    // must agree everywhere.
    std::mt19937 rnd(12345);
    int draws = 0;
    for (int n = 0; n < 20000; n++) {
        Position pos;
        uint64_t used = 0;
        auto place = [&](int piece, int lo, int hi) {
            for (;;) {
                int sq = lo + int(rnd() % unsigned(hi - lo + 1));
                if (!(used & bit(sq))) {
                    used |= bit(sq);
                    pos.setPiece(sq, piece);
                    return sq;
                }
            }
        };
        place(WHITE_KING, 0, 63);
        place(BLACK_KING, 40, 63);
        int nb = int(rnd() % 3);
        for (int i = 0; i < nb; i++) place(WHITE_BISHOP, 0, 63);
        int nwp = int(rnd() % 3), nbp = int(rnd() % 3);
        for (int i = 0; i < nwp; i++) place(WHITE_PAWN, 24, 47);
        for (int i = 0; i < nbp; i++) place(BLACK_PAWN, 40, 55);
        if (rnd() % 8 == 0) place(BLACK_KNIGHT, 0, 63);
        pos.setWhiteToMove(rnd() & 1);
        bool w = EndGameEval::bishopRookPawnDrawWhite(pos);
        draws += w;
        ASSERT_EQ(w, EndGameEval::bishopRookPawnDrawBlack(colorFlipped(pos))) << TextIO::toFEN(pos);
    }
    EXPECT_GT(draws, 100);
    EXPECT_LT(draws, 19900);
}

} // namespace

namespace {

/** Pawns with no enemy pawn in front of them on their own or an adjacent file; kept apart
 *  from the evaluation's pawn structure on purpose. */
uint64_t passedPawns(const Position& pos) {
    uint64_t passed = 0;
    for (int sq = 0; sq < 64; sq++) {
        int p = pos.getPiece(sq);
        if (p != WHITE_PAWN && p != BLACK_PAWN) continue;
        bool white = p == WHITE_PAWN;
        bool free = true;
        for (int other = 0; other < 64; other++) {
            if (pos.getPiece(other) != (white ? BLACK_PAWN : WHITE_PAWN)) continue;
            bool ahead = white ? getY(other) > getY(sq) : getY(other) < getY(sq);
            if (ahead && std::abs(getX(other) - getX(sq)) <= 1) free = false;
        }
        if (free) passed |= bit(sq);
    }
    return passed;
}

Position fileMirrored(const Position& pos) {
    Position m;
    for (int sq = 0; sq < 64; sq++)
        if (pos.getPiece(sq) != EMPTY) m.setPiece(sq ^ 7, pos.getPiece(sq));
    m.setWhiteToMove(pos.whiteToMove);
    return m;
}

int evalRules(const Position& pos, int score) {
    return EndGameEval::endGameEval<true>(pos, passedPawns(pos), score);
}

bool flagged(const Position& pos) {
    return EndGameEval::endGameEval<false>(pos, 0, 0) != 0;
}

/** The evaluating form agrees with itself on the same position seen with colours exchanged
 *  and seen from the other wing. */
::testing::AssertionResult symmetric(const Position& pos, int score) {
    int v = evalRules(pos, score);
    int flipped = evalRules(colorFlipped(pos), -score);
    Position other = fileMirrored(pos);
    int wing = evalRules(other, score);
    // The wrong-bishop patterns know a blocked knight pawn without a bishop on the g file
    // only; everything else looks the same from both wings.
    bool sameDraws =
        EndGameEval::bishopRookPawnDrawWhite(pos) == EndGameEval::bishopRookPawnDrawWhite(other) &&
        EndGameEval::bishopRookPawnDrawBlack(pos) == EndGameEval::bishopRookPawnDrawBlack(other);
    if (flipped == -v && (wing == v || !sameDraws)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << TextIO::toFEN(pos) << " score " << score << ": " << v << ", colours exchanged "
           << flipped << ", files mirrored " << wing;
}

/** Random placement of the given men besides the kings; pawns on ranks 2-7. */
Position randomPosition(std::mt19937& rnd, const std::vector<int>& men) {
    for (;;) {
        Position pos;
        uint64_t used = 0;
        auto place = [&](int piece) {
            bool pawn = piece == WHITE_PAWN || piece == BLACK_PAWN;
            for (;;) {
                int sq = pawn ? 8 + int(rnd() % 48) : int(rnd() % 64);
                if (used & bit(sq)) continue;
                used |= bit(sq);
                pos.setPiece(sq, piece);
                return sq;
            }
        };
        int wk = place(WHITE_KING), bk = place(BLACK_KING);
        if (adjacent(wk, bk)) continue;
        for (int p : men) place(p);
        pos.setWhiteToMove(rnd() & 1);
        return pos;
    }
}

std::vector<int> menOf(const std::string& white, const std::string& black) {
    auto code = [](char c) {
        switch (c) {
        case 'Q':
            return WHITE_QUEEN;
        case 'R':
            return WHITE_ROOK;
        case 'B':
            return WHITE_BISHOP;
        case 'N':
            return WHITE_KNIGHT;
        default:
            return WHITE_PAWN;
        }
    };
    std::vector<int> men;
    for (char c : white) men.push_back(code(c));
    for (char c : black) men.push_back(Piece::makeBlack(code(c)));
    return men;
}

} // namespace

TEST(EndGameEvalTest, ConstantTables) {
    for (int sq = 0; sq < 64; sq++) {
        int f = getX(sq), r = getY(sq);
        EXPECT_EQ(4 * (std::min(f, 7 - f) + std::min(r, 7 - r)), EndGameEval::kingEdgeTable[sq]);
        EXPECT_EQ(std::min(r + f, 14 - r - f), EndGameEval::cornerDistanceTable[sq]);
        // Scores of mirrored positions are exactly opposite only if the tables agree with the
        // mirrored board.
        EXPECT_EQ(EndGameEval::kingCentreTable[sq], EndGameEval::kingCentreTable[sq ^ 7]);
        EXPECT_EQ(EndGameEval::kingCentreTable[sq], EndGameEval::kingCentreTable[sq ^ 56]);
        EXPECT_EQ(EndGameEval::kbnkCornerTable[sq], EndGameEval::kbnkCornerTable[63 - sq]);
    }
    EXPECT_EQ(0, EndGameEval::kbnkCornerTable[H1]);
    EXPECT_EQ(0, EndGameEval::kbnkCornerTable[A8]);
    EXPECT_EQ(25, EndGameEval::kbnkCornerTable[D4]);
    EXPECT_EQ(25 - 24, EndGameEval::mopUpScore(E4, D5));
}

TEST(EndGameEvalTest, RuleValues) {
    struct {
        std::string fen;
        int score, expected;
    } cases[] = {
        // Bare kings and single minor pieces cannot win.
        {"4k3/8/8/8/8/8/8/4K3 w - - 0 1", 123, 0},
        {"4k3/8/8/8/8/8/8/4KN2 w - - 0 1", 300, 0},
        {"4k3/8/8/8/8/8/8/4KB2 b - - 0 1", 300, 0},
        {"4k3/8/8/8/8/8/8/3NKN2 w - - 0 1", 700, 0},
        {"4kb2/8/8/8/8/8/8/4KB2 w - - 0 1", 90, 0},
        // King and pawn: won on the seventh rank, drawn with the king in front of a rook pawn.
        {"8/4P3/4K3/8/8/8/8/k7 w - - 0 1", 0, 1229},
        {"k7/8/8/8/P7/8/8/4K3 w - - 0 1", 500, 0},
        // Queen against king: stalemate with black to move, else drive the king to the edge.
        {"7k/8/6Q1/8/8/8/8/K7 b - - 0 1", 900, 0},
        {"7k/8/6Q1/8/8/8/8/K7 w - - 0 1", 900, 1254 + 235},
        // Rook against pawn: the rook side's lost placement scores the input / 50.
        {"7K/8/8/4R3/8/8/1pk5/8 b - - 0 1", -200, (-200 + 25) / 50},
        {"8/p7/8/1K6/8/1R6/8/7k w - - 0 1", 100, 100 + 150 + 107},
        // Queen against a bishop pawn on the seventh: the far king draws, the near one wins.
        {"7K/8/8/8/6Q1/8/2p5/1k6 w - - 0 1", 900, (900 - 40) / 50},
        {"8/8/8/8/2K3Q1/8/2p5/1k6 w - - 0 1", 900, 940},
        {"1Q6/8/8/8/8/2K5/p7/k7 b - - 0 1", 900, 940 / 50}, // stalemate danger
        {"1Q6/8/8/8/8/2K5/p7/k7 w - - 0 1", 900, 940},
        // Pawn against pawn: the blocked knight pawn draws; other pawns keep the score.
        {"k7/1p6/1P6/8/4K3/8/8/8 w - - 0 1", 300, 0},
        {"4k3/8/4p3/4P3/8/8/8/4K3 w - - 0 1", 50, 50},
        // Bishop and knight: the corner of the bishop's colour.
        {"k7/8/8/8/3K4/8/8/5BN1 w - - 0 1", 0, 640 + 25},
        {"k7/8/8/8/3K4/8/8/2B3N1 w - - 0 1", 0, 640 + 25 - 17},
        // Knight and rook pawn on the seventh.
        {"k7/P7/8/8/8/8/8/4K1N1 w - - 0 1", 500, 0},
        {"K1k5/P7/8/8/8/8/8/6N1 w - - 0 1", 500, 500},
        {"K1k5/P7/8/8/8/8/8/6N1 b - - 0 1", 500, 0},
        // Bishop against rook: the defending king near a corner of its bishop's colour.
        {"K7/8/8/8/2B5/8/8/4k2r w - - 0 1", -400, -50 - 49},
        {"K7/8/8/8/3B4/8/8/4k2r w - - 0 1", -400, -50},
        // Rook and pawn against rook, and with a pawn each.
        {"k6r/8/4K3/4P3/8/8/8/1R6 w - - 0 1", 0, 4 * 25 + 200},
        {"k6r/7p/4K3/4P3/8/8/8/1R6 w - - 0 1", 500, 14 * 300 / 16},
        {"k6r/7p/4K3/4P3/8/8/8/1R6 w - - 0 1", 100, 100},
        // Bishop and pawn against bishop.
        {"8/5b2/8/4P3/8/8/8/k1B1K3 w - - 0 1", 300, 0},   // opposite bishop guards the path
        {"3b4/4k3/8/4P3/8/8/8/2B1K3 w - - 0 1", 300, 75}, // king in front, bishop's colour
        {"3bk3/8/8/4P3/8/8/8/2B1K3 w - - 0 1", 300, 0},   // king in front, other colour
        {"1b6/8/P7/8/8/4K3/4B3/7k w - - 0 1", 300, 300},
        // Bishop and pawn against knight.
        {"8/8/8/4P3/8/8/4B3/n3K2k w - - 0 1", 300, 300}, // knight on a dark edge square
        {"4k3/8/8/4P3/8/8/4B3/1n2K3 w - - 0 1", 300, 75},
        {"8/4k3/8/4P3/8/8/4B3/1n2K3 w - - 0 1", 300, 0},
        // Knight and pawn against bishop.
        {"4k3/8/8/8/3P4/4b3/8/N3K3 b - - 0 1", 300, 0},
        {"4k3/8/8/8/3P4/4b3/8/N3K3 w - - 0 1", 300, 300 / 32},
        {"7k/3P4/8/8/8/4b3/8/N3K3 w - - 0 1", 300, 300},
        // General rules.
        {"7k/8/3pr3/2n5/2P5/8/Q7/7K w - - 0 1", 400, 50},  // rook, knight and pawn fortress
        {"3Q3K/8/8/8/8/1k6/p7/1r6 w - - 0 1", 800, 50},    // rook defended by a pawn
        {"k7/8/8/8/3K4/8/8/2B2B1n w - - 0 1", 0, 125},     // bishop pair against knight
        {"kn6/n7/8/8/3K4/8/7Q/8 w - - 0 1", 500, 25 + 57}, // queen against two knights
        {"kb6/n7/8/8/3K4/8/7Q/8 w - - 0 1", 500, 25 + 229},
        {"k7/8/8/8/3K4/8/8/7R w - - 0 1", 0, 607 + 450 + 25},
        {"kb6/8/8/8/3K4/8/7Q/8 w - - 0 1", 0, 1254 - 398 + 235 + 25},
        {"k7/8/8/8/8/8/P7/2B1K3 w - - 0 1", 600, 0}, // wrong bishop
        {"knnn4/n7/8/8/3K4/8/7Q/8 w - - 0 1", -100, -100 - 125 + 24},
        {"kn6/8/8/8/3K4/8/8/7R w - - 0 1", 400, 50},              // no winning margin
        {"k7/p7/8/8/3K4/8/8/7N w - - 0 1", 200, -2},              // a knight cannot win
        {"kqr5/8/8/8/3K4/8/8/5BNR w - - 0 1", 300, 300},          // two minors and a rook
        {"kr6/8/8/8/3K4/8/8/4BNN1 w - - 0 1", 400, 50},           // minor pieces against a rook
        {"kr6/8/8/8/3K4/8/8/6RR w - - 0 1", 200, 500},            // a rook ahead
        {"k7/p7/8/8/3K4/8/4P3/7R w - - 0 1", 300, 407},           // rook against a pawn
        {"kn6/8/8/8/3K4/8/4P3/7R w - - 0 1", 300, 449},           // rook and pawn against knight
        {"kb6/8/8/8/3K4/8/P7/7R w - - 0 1", 300, 300 * 69 / 128}, // rook pawn, bishop on a7
        {"kb6/8/8/8/3K4/8/4P3/7R w - - 0 1", 300, 431},
        {"kr6/8/8/8/3K4/8/PP6/7R w - - 0 1", 400, 400 * 136 / 128},  // rook ending, n = 4
        {"kb6/p6p/8/8/3KP3/8/8/7R w - - 0 1", 200, 200 * 189 / 128}, // rook v bishop, n = 6
    };
    for (const auto& c : cases) {
        Position pos = TextIO::readFEN(c.fen);
        EXPECT_TRUE(flagged(pos)) << c.fen;
        EXPECT_EQ(c.expected, evalRules(pos, c.score)) << c.fen;
        EXPECT_TRUE(symmetric(pos, c.score));
    }
}

TEST(EndGameEvalTest, MirroredPositionsScoreOpposite) {
    // Every rule, for white; the colour exchange covers black. changes: the rule alters the
    // score often enough that random placements show it.
    struct {
        std::string white, black;
        bool changes;
    } materials[] = {
        {"", "", true},        {"P", "", true},       {"R", "P", true},     {"Q", "P", true},
        {"P", "P", false},     {"BN", "", true},      {"NP", "", false},    {"R", "B", true},
        {"RP", "R", true},     {"RP", "RP", true},    {"BP", "B", true},    {"BP", "N", true},
        {"NP", "B", true},     {"Q", "", true},       {"QP", "RNP", false}, {"QP", "RBP", false},
        {"Q", "RP", false},    {"Q", "RPP", false},   {"BB", "N", true},    {"Q", "NN", true},
        {"Q", "BB", true},     {"Q", "BN", true},     {"R", "", true},      {"RB", "", true},
        {"Q", "B", true},      {"BP", "", false},     {"BBP", "P", false},  {"PP", "P", false},
        {"Q", "NNNN", true},   {"RN", "R", true},     {"N", "P", true},     {"RBN", "QR", true},
        {"RR", "BR", true},    {"BNN", "R", true},    {"RR", "R", true},    {"RP", "P", true},
        {"RP", "N", true},     {"RP", "B", true},     {"RPP", "R", true},   {"RP", "BPP", true},
        {"RPP", "RP", true},   {"RPPP", "RPP", true}, {"QRP", "QR", true},  {"BPP", "BP", false},
        {"NPP", "PPP", false},
    };
    std::mt19937 rnd(2024);
    const int scores[] = {-900, -333, -50, -7, 0, 7, 50, 333, 900};
    for (const auto& m : materials) {
        std::vector<int> men = menOf(m.white, m.black);
        int changed = 0;
        for (int n = 0; n < 400; n++) {
            Position pos = randomPosition(rnd, men);
            int s = scores[rnd() % 9];
            ASSERT_TRUE(symmetric(pos, s)) << m.white << "v" << m.black;
            changed += evalRules(pos, s) != s;
        }
        if (m.changes) {
            EXPECT_GT(changed, 0) << m.white << "v" << m.black;
        }
    }
}

TEST(EndGameEvalTest, ClassifierCoversEveryRule) {
    // Wherever the classifying form says no rule, the evaluating form must keep the score, or
    // the rule would never run behind the material cache.
    std::mt19937 rnd(77);
    const int scores[] = {-600, -40, 0, 40, 600};
    auto counts = [](int code, std::vector<int>& men) {
        // code: queens 0-1, rooks 0-2, bishops 0-2, knights 0-2, pawns 0-2
        int q = code % 2, r = code / 2 % 3, b = code / 6 % 3, n = code / 18 % 3, p = code / 54;
        for (int i = 0; i < q; i++) men.push_back(WHITE_QUEEN);
        for (int i = 0; i < r; i++) men.push_back(WHITE_ROOK);
        for (int i = 0; i < b; i++) men.push_back(WHITE_BISHOP);
        for (int i = 0; i < n; i++) men.push_back(WHITE_KNIGHT);
        for (int i = 0; i < p; i++) men.push_back(WHITE_PAWN);
    };
    int flaggedMaterials = 0, materials = 0;
    std::vector<std::vector<int>> extra = {menOf("Q", "NNNN"), menOf("Q", "NNNNN"),
                                           menOf("NNNN", "Q"), menOf("Q", "NNNP")};
    for (int w = 0; w < 162; w++)
        for (int b = 0; b < 162 + int(extra.size()); b++) {
            std::vector<int> men, black;
            if (b < 162) {
                counts(w, men);
                counts(b, black);
                for (int p : black) men.push_back(Piece::makeBlack(p));
            } else if (w == 0) {
                men = extra[b - 162];
            } else {
                continue;
            }
            if (men.size() > 30) continue;
            Position pos = randomPosition(rnd, men);
            bool f = flagged(pos);
            materials++;
            flaggedMaterials += f;
            ASSERT_EQ(f, flagged(colorFlipped(pos))) << TextIO::toFEN(pos);
            for (int k = 0; k < 3; k++) {
                Position p = k == 0 ? pos : randomPosition(rnd, men);
                ASSERT_EQ(f, flagged(p)) << TextIO::toFEN(p); // material alone decides
                int s = scores[rnd() % 5];
                if (f) {
                    ASSERT_TRUE(symmetric(p, s));
                } else {
                    ASSERT_EQ(s, evalRules(p, s)) << TextIO::toFEN(p);
                }
            }
        }
    // The flag stays off for most middle-game materials, so contempt still applies there.
    EXPECT_GT(materials - flaggedMaterials, materials / 3);
}

TEST(EndGameEvalTest, ClassifierExamples) {
    struct {
        std::string fen;
        bool flagged;
    } cases[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", false},
        {"4k3/p7/1n6/8/8/8/PR6/4K3 w - - 0 1", false},  // rook and pawn against knight and pawn
        {"4k3/p7/1r6/8/8/8/PP6/2BBK3 w - - 0 1", true}, // white has only bishops and pawns
        {"4k3/8/8/8/8/8/8/1N2K3 w - - 0 1", true},
        {"1n2k3/8/8/8/8/8/8/1N2K3 w - - 0 1", true},
        {"4k3/8/8/8/8/8/8/1NB1K3 w - - 0 1", true},
        {"2n1k3/8/8/8/8/8/8/2BBK3 w - - 0 1", true},
        {"2n1k3/3p4/8/8/8/8/8/2BBK3 w - - 0 1", true},          // no white pawns, no margin
        {"4k3/pppppppp/8/8/8/8/PPPPPPPP/R3K3 w - - 0 1", true}, // black has no pieces or
    };
    for (const auto& c : cases) EXPECT_EQ(c.flagged, flagged(TextIO::readFEN(c.fen))) << c.fen;
}
