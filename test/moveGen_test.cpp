/*
 * Checks the move generator in two ways: by counting the leaves of move trees against known
 * totals, and by walking smaller trees where every fast answer is compared with the one found by
 * making the move. perft does the counting for the parameterised PerftTest. walk calls checkNode
 * at each position, then makes and undoes each legal move, so the incremental state of Position is
 * tested along with the generator. The remaining tests pin down generation order, castling, en
 * passant, filtering and the list's capacity with hand-picked positions. Sanitized builds use
 * fewer and shallower trees.
 */
#include "moveGen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "textio.hpp"

using namespace Square;

namespace {

/** Legal moves at every node, counted at depth 1, as the console's perft does. */
uint64_t perft(Position& pos, int depth) {
    // The depth must be at least 1. At depth 1 the size of the legal list is the answer, so the
    // last ply is counted without being made.
    MoveList ml;
    MoveGen::generateLegal(pos, ml);
    if (depth == 1) return ml.size;
    uint64_t n = 0;
    // One record serves all the moves of this node because each is undone before the next is made,
    // and deeper calls have their own.
    UndoRecord ui;
    for (int i = 0; i < ml.size; i++) {
        pos.makeMove(ml[i], ui);
        n += perft(pos, depth - 1);
        pos.undoMove(ml[i], ui);
    }
    return n;
}

std::string moveListText(const MoveList& ml) {
    std::string s;
    for (int i = 0; i < ml.size; i++) s += (i ? " " : "") + TextIO::moveToUciString(ml[i]);
    return s;
}

// Searches only the first ml.size entries, since the array beyond them holds no moves of this
// list.
bool contains(const MoveList& ml, const Move& m) {
    return std::find(ml.moves, ml.moves + ml.size, m) != ml.moves + ml.size;
}

#if defined(ORVANE_SANITIZED)
// Acts as a switch, not as a number to subtract: any nonzero value drops the big perft cases and
// shortens the invariant walk.
constexpr int depthCut = 2; // sanitizers make the deep trees too slow
#else
constexpr int depthCut = 0;
#endif

struct PerftCase {
    const char* fen;
    int depth;
    uint64_t nodes;
};

// GoogleTest finds this function by the parameter's type and uses it to show a case in its
// messages, in place of a dump of the bytes.
void PrintTo(const PerftCase& c, std::ostream* os) {
    *os << c.fen << " depth " << c.depth;
}

class PerftTest : public ::testing::TestWithParam<PerftCase> {};

} // namespace

TEST_P(PerftTest, nodeCount) {
    const PerftCase& c = GetParam();
    Position pos = TextIO::readFEN(c.fen);
    // Comparing with a copy afterwards shows that the whole sequence of make and undo restored
    // every compared part of the position, which a correct node count alone would not prove.
    const Position before = pos;
    EXPECT_EQ(c.nodes, perft(pos, c.depth)) << c.fen;
    EXPECT_EQ(before, pos);
}

// The standard perft positions; the deepest counts are skipped under the sanitizers.
INSTANTIATE_TEST_SUITE_P(
    Standard, PerftTest, ::testing::ValuesIn([] {
        // The two cases with 15833292 nodes are the same position with colours swapped, so a
        // difference between them points to code that treats one side differently.
        std::vector<PerftCase> all = {
            {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 1, 20},
            {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 2, 400},
            {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 3, 8902},
            {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 4, 197281},
            {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 5, 4865609},
            {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 6, 119060324},
            {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 3, 97862},
            {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 4, 4085603},
            {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 5, 193690690},
            {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 5, 674624},
            {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 6, 11030083},
            {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", 4, 422333},
            {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", 5, 15833292},
            {"r2q1rk1/pP1p2pp/Q4n2/bbp1p3/Np6/1B3NBn/pPPP1PPP/R3K2R b KQ - 0 1", 5, 15833292},
            {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8", 4, 2103487},
            {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8", 5, 89941194},
            {"r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10", 4,
             3894594},
            {"r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10", 5,
             164075551},
            // En passant, promotion and castling corner cases.
            {"8/8/1k6/2b5/2pP4/8/5K2/8 b - d3 0 1", 6, 1440467},
            {"5k2/8/8/8/8/8/8/4K2R w K - 0 1", 6, 661072},
            {"3k4/8/8/8/8/8/8/R3K3 w Q - 0 1", 6, 803711},
            {"3k4/3p4/8/K1P4r/8/8/8/8 b - - 0 1", 6, 1134888},
            {"8/8/4k3/8/2p5/8/B2P2K1/8 w - - 0 1", 6, 1015133},
            {"r3k2r/1b4bq/8/8/8/8/7B/R3K2R w KQkq - 0 1", 4, 1274206},
            {"r3k2r/8/3Q4/8/8/5q2/8/R3K2R b KQkq - 0 1", 4, 1720476},
            {"2K2r2/4P3/8/8/8/8/8/3k4 w - - 0 1", 6, 3821001},
            {"8/8/1P2K3/8/2n5/1q6/8/5k2 b - - 0 1", 5, 1004658},
            {"4k3/1P6/8/8/8/8/K7/8 w - - 0 1", 6, 217342},
            {"8/P1k5/K7/8/8/8/8/8 w - - 0 1", 6, 92683},
            {"K1k5/8/P7/8/8/8/8/8 w - - 0 1", 6, 2217},
            {"8/k1P5/8/1K6/8/8/8/8 w - - 0 1", 7, 567584},
            {"8/8/2k5/5q2/5n2/8/5K2/8 b - - 0 1", 4, 23527},
        };
        // With the cut, cases of 5000000 nodes or more are left out: the start position at depth 5
        // (4865609) still runs, while depth 6 (119060324) does not.
        std::vector<PerftCase> run;
        for (const PerftCase& c : all)
            if (c.nodes < (depthCut ? 5000000ULL : ~0ULL)) run.push_back(c);
        return run;
    }()),
    [](const ::testing::TestParamInfo<PerftCase>& info) {
        // Test names must be unique and depths repeat, so the index is needed. It counts the
        // filtered list, so the same case can have another number in a sanitized build.
        return "case" + std::to_string(info.index) + "_depth" + std::to_string(info.param.depth);
    });

namespace {

/** Everything a node of the walk must satisfy; returns the legal moves. */
void checkNode(Position& pos, MoveList& legal) {
    // The ASSERT macros return only from this function, so a caller has to look for a fatal
    // failure itself.
    const Position before = pos;
    MoveList pseudo;
    MoveGen::generatePseudoLegal(pos, pseudo);
    legal.size = 0;
    MoveGen::generateLegal(pos, legal);
    const bool inCheck = MoveGen::inCheck(pos);
    const std::string fen = TextIO::toFEN(pos);

    for (int i = 0; i < pseudo.size; i++) {
        const Move& m = pseudo[i];
        UndoRecord ui;
        // The move is made on a copy, which leaves pos for the queries under test. After makeMove
        // the opponent is to move: if it can take the king the move was illegal, and if it is in
        // check the move gave check.
        Position p2 = pos;
        p2.makeMove(m, ui);
        const bool legalByMake = !MoveGen::canTakeKing(p2);
        const bool checks = MoveGen::inCheck(p2);
        ASSERT_EQ(legalByMake, MoveGen::isLegal(pos, m, inCheck))
            << fen << " " << TextIO::moveToUciString(m);
        // The legality query must leave the position exactly as it found it.
        ASSERT_EQ(before, pos);
        if (legalByMake) { // an illegal king step next to the other king is no check test
            ASSERT_EQ(checks, MoveGen::givesCheck(pos, m))
                << fen << " " << TextIO::moveToUciString(m);
        }
        // Equality tests both directions at once: a legal move must be in the list and an illegal
        // one must not.
        ASSERT_EQ(legalByMake, contains(legal, m)) << fen << " " << TextIO::moveToUciString(m);
    }

    // The special generators may return illegal moves as well, so the checks only require that no
    // legal move of their kind is missing and that captures and checks are pseudo-legal.
    MoveList evasions, caps, capsChecks;
    if (inCheck) {
        MoveGen::generateEvasions(pos, evasions);
        for (int i = 0; i < legal.size; i++)
            ASSERT_TRUE(contains(evasions, legal[i]))
                << fen << " " << TextIO::moveToUciString(legal[i]);
    } else {
        MoveGen::generateCaptures(pos, caps);
        MoveGen::generateCapturesAndChecks(pos, capsChecks);
        for (int i = 0; i < legal.size; i++) {
            const Move& m = legal[i];
            // En passant is a capture although its target square is empty, so it needs its own
            // test. makeWhite maps both colours to the white piece, which lets one comparison
            // serve either side.
            const bool capture =
                pos.squares[m.to] != EMPTY || (m.to == pos.enPassantSquare &&
                                               Piece::makeWhite(pos.squares[m.from]) == WHITE_PAWN);
            const int promo = Piece::makeWhite(m.promotion);
            const bool qnPromotion = promo == WHITE_QUEEN || promo == WHITE_KNIGHT;
            // Promotions to rook or bishop are not demanded from the capture generators, even when
            // they capture.
            const bool underPromotion = promo == WHITE_ROOK || promo == WHITE_BISHOP;
            if ((capture && !underPromotion) || qnPromotion) {
                ASSERT_TRUE(contains(caps, m)) << fen << " " << TextIO::moveToUciString(m);
                ASSERT_TRUE(contains(capsChecks, m)) << fen << " " << TextIO::moveToUciString(m);
            }
            // A quiet check is required only from generateCapturesAndChecks.
            if (!capture && !m.promotion && MoveGen::givesCheck(pos, m)) {
                ASSERT_TRUE(contains(capsChecks, m)) << fen << " " << TextIO::moveToUciString(m);
            }
        }
        for (int i = 0; i < caps.size; i++) ASSERT_TRUE(contains(pseudo, caps[i])) << fen;
        for (int i = 0; i < capsChecks.size; i++)
            ASSERT_TRUE(contains(pseudo, capsChecks[i])) << fen;
    }

    // Keys and sums kept incrementally equal a fresh computation; text and wire forms round trip.
    ASSERT_EQ(pos.computeHashKey(), pos.hashKey) << fen;
    ASSERT_EQ(pos.computePawnHashKey(), pos.pawnHashKey) << fen;
    ASSERT_EQ(pos.computeMaterialId(), pos.materialId) << fen;
    // makeMove keeps an en-passant square whenever an enemy pawn stands beside, and so does
    // reading a FEN.
    ASSERT_EQ(pos, TextIO::readFEN(fen)) << fen;
    // The packed form must carry everything that position equality compares, or the copy read back
    // would differ.
    SerializedPosition sp;
    pos.serialize(sp);
    Position back;
    ASSERT_TRUE(back.deserialize(sp));
    ASSERT_EQ(pos, back) << fen;
    // The move text must tell apart two pieces that can reach the same square; without that,
    // stringToMove could not give back the same move.
    for (int i = 0; i < legal.size; i++) {
        std::string san = TextIO::moveToString(pos, legal[i], false);
        ASSERT_EQ(legal[i], TextIO::stringToMove(pos, san)) << fen << " " << san;
    }
}

// Checks the position before expanding it, so at depth 0 the leaves are still examined. With depth
// 3 that covers the root and all positions up to three plies below it.
void walk(Position& pos, int depth, uint64_t& nodes) {
    MoveList legal;
    checkNode(pos, legal);
    // A failed ASSERT in checkNode ends only that call. Stopping here and after each recursive
    // call unwinds the whole walk, so one error is not repeated at thousands of nodes.
    if (::testing::Test::HasFatalFailure()) return;
    nodes++;
    if (depth == 0) return;
    for (int i = 0; i < legal.size; i++) {
        const Position before = pos;
        UndoRecord ui;
        pos.makeMove(legal[i], ui);
        walk(pos, depth - 1, nodes);
        pos.undoMove(legal[i], ui);
        ASSERT_EQ(before, pos) << TextIO::toFEN(before) << " " << TextIO::moveToUciString(legal[i]);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

} // namespace

// Walks the first plies of trees rich in checks, pins, en passant, castling and promotions and
// compares every fast answer of the generator with the slow one obtained by making the move.
TEST(MoveGenTest, treeWalkerInvariants) {
    // The two positions with d6 as en-passant square have a rook on the fifth rank with both pawns
    // between it and a king: in the first the capture exposes White's own king, in the second it
    // gives check. In the last one the b2 pawn can take the a1 rook while promoting, which ends a
    // castling right.
    const char* fens[] = {
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
        "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
        "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
        "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
        "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10",
        "8/8/1k6/2b5/2pP4/8/5K2/8 b - d3 0 1",
        "3k4/3p4/8/K1P4r/8/8/8/8 b - - 0 1",
        "2K2r2/4P3/8/8/8/8/8/3k4 w - - 0 1",
        "8/8/1P2K3/8/2n5/1q6/8/5k2 b - - 0 1",
        "r3k2r/8/3Q4/8/8/5q2/8/R3K2R b KQkq - 0 1",
        "4k3/8/8/r2pP2K/8/8/8/8 w - d6 0 2",
        "8/8/8/R2pP2k/8/8/8/4K3 w - d6 0 2",
        "q3k3/8/8/8/8/8/1p6/R3K2R b KQ - 0 1",
    };
    const int depth = depthCut ? 2 : 3;
    for (const char* fen : fens) {
        Position pos = TextIO::readFEN(fen);
        uint64_t nodes = 0;
        walk(pos, depth, nodes);
        ASSERT_FALSE(HasFatalFailure()) << fen;
        EXPECT_GT(nodes, 0u);
    }
}

// Compares complete move lists as text, so a change in order fails even when the set of moves is
// the same. In the listed cases knight moves come before pawn moves, single pushes before double
// ones, and castling after the ordinary king steps.
TEST(MoveGenTest, generationOrder) {
    struct Case {
        const char* fen;
        void (*gen)(const Position&, MoveList&);
        const char* moves;
    } cases[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", MoveGen::generatePseudoLegal,
         "b1a3 b1c3 g1f3 g1h3 a2a3 b2b3 c2c3 d2d3 e2e3 f2f3 g2g3 h2h3 a2a4 b2b4 c2c4 d2d4 e2e4 "
         "f2f4 g2g4 h2h4"},
        {"n1n1k3/1P6/8/8/8/8/8/4K3 w - - 0 1", MoveGen::generateCaptures,
         "b7b8q b7b8n b7a8q b7a8n b7c8q b7c8n"},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", MoveGen::generatePseudoLegal,
         "a1b1 a1c1 a1d1 a1a2 a1a3 a1a4 a1a5 a1a6 a1a7 a1a8 h1f1 h1g1 h1h2 h1h3 h1h4 h1h5 h1h6 "
         "h1h7 h1h8 "
         "e1d1 e1f1 e1d2 e1e2 e1f2 e1g1 e1c1"},
    };
    for (const Case& c : cases) {
        Position pos = TextIO::readFEN(c.fen);
        MoveList ml;
        c.gen(pos, ml);
        EXPECT_EQ(c.moves, moveListText(ml)) << c.fen;
    }

    // A pawn that can push and capture both ways promotes in the order Q, N, R, B per target.
    Position pos = TextIO::readFEN("n1n1k3/1P6/8/8/8/8/8/4K3 w - - 0 1");
    MoveList ml;
    MoveGen::generatePseudoLegal(pos, ml);
    std::string text = moveListText(ml);
    // A substring search is used because the list also contains the king's moves. Here all four
    // promotion pieces appear, whereas generateCaptures gives only queen and knight for the same
    // position.
    EXPECT_NE(std::string::npos,
              text.find("b7b8q b7b8n b7b8r b7b8b b7a8q b7a8n b7a8r b7a8b b7c8q b7c8n b7c8r b7c8b"))
        << text;
}

// Separates the two stages of castling: an attacked f1 already keeps the move from being
// generated, while an attacked g1 is left to the legality test. With a rook on g8 the move is
// therefore in the pseudo-legal list but not in the legal one.
TEST(MoveGenTest, castlingConditions) {
    struct Case {
        const char* fen;
        bool shortGenerated, shortLegal;
    } cases[] = {
        {"4k3/8/8/8/8/8/8/4K2R w K - 0 1", true, true},
        {"4k3/8/8/8/8/8/8/4K3 w K - 0 1", false, false},   // right without rook
        {"4k3/8/8/8/8/8/8/4K2N w K - 0 1", false, false},  // not a rook
        {"4kr2/8/8/8/8/8/8/4K2R w K - 0 1", false, false}, // transit square attacked
        {"4k1r1/8/8/8/8/8/8/4K2R w K - 0 1", true, false}, // only the destination attacked
        {"4k3/8/8/8/8/8/8/4KB1R w K - 0 1", false, false}, // blocked
        {"4k3/8/8/8/8/8/8/4K2r w K - 0 1", false, false},  // enemy rook
    };
    for (const Case& c : cases) {
        Position pos = TextIO::readFEN(c.fen);
        MoveList pseudo, legal;
        MoveGen::generatePseudoLegal(pos, pseudo);
        MoveGen::generateLegal(pos, legal);
        EXPECT_EQ(c.shortGenerated, contains(pseudo, Move(E1, G1, EMPTY))) << c.fen;
        EXPECT_EQ(c.shortLegal, contains(legal, Move(E1, G1, EMPTY))) << c.fen;
    }
}

TEST(MoveGenTest, enPassantPinsAndChecks) {
    // Both pawns leave the fifth rank: the rook would attack the king.
    Position pinned = TextIO::readFEN("4k3/3p4/8/K3P2r/8/8/8/8 b - - 0 1");
    UndoRecord ui;
    pinned.makeMove(Move(D7, D5, EMPTY), ui);
    ASSERT_EQ(D6, pinned.enPassantSquare);
    MoveList ml;
    MoveGen::generatePseudoLegal(pinned, ml);
    const Move ep(E5, D6, EMPTY);
    EXPECT_TRUE(contains(ml, ep));
    // Two pawns stand between king and rook, so neither is pinned alone, yet the capture removes
    // both from the rank. The last argument says that the king is not in check now.
    EXPECT_FALSE(MoveGen::isLegal(pinned, ep, false));

    // The same line with the rook behind the pawns: en passant uncovers a check.
    Position check = TextIO::readFEN("8/3p4/8/R3P2k/8/8/8/4K3 b - - 0 1");
    check.makeMove(Move(D7, D5, EMPTY), ui);
    ASSERT_EQ(D6, check.enPassantSquare);
    EXPECT_TRUE(MoveGen::givesCheck(check, ep));

    // After e2e4 with no black pawn beside e4 there is no en-passant capture.
    Position start = TextIO::readFEN(TextIO::startPositionFEN);
    start.makeMove(Move(E2, E4, EMPTY), ui);
    MoveList black;
    MoveGen::generatePseudoLegal(start, black);
    // No other black move reaches e3 in this position, so a move to that square could only be a
    // wrong en-passant capture.
    for (int i = 0; i < black.size; i++) EXPECT_NE(E3, black[i].to);
}

TEST(MoveGenTest, evasionsAndFiltering) {
    // Double check: only king moves.
    Position dbl = TextIO::readFEN("4k3/8/8/8/8/8/3n4/r3K2R w - - 0 1");
    ASSERT_TRUE(MoveGen::inCheck(dbl));
    MoveList ev;
    MoveGen::generateEvasions(dbl, ev);
    ASSERT_GT(ev.size, 0);
    for (int i = 0; i < ev.size; i++) EXPECT_EQ(E1, ev[i].from) << TextIO::moveToUciString(ev[i]);

    // removeIllegalMoves keeps the order of the survivors; an all-illegal list becomes empty.
    Position pos = TextIO::readFEN("4k3/8/8/8/8/8/4r3/4K3 w - - 0 1");
    MoveList ml;
    MoveGen::generatePseudoLegal(pos, ml);
    MoveGen::removeIllegalMoves(pos, ml);
    // The rook on e2 is unprotected, so taking it is legal, while d2 and f2 stay under its attack
    // and drop out.
    EXPECT_EQ("e1d1 e1f1 e1e2", moveListText(ml));
    MoveList bad;
    bad.addMove(E1, D2, EMPTY);
    bad.addMove(E1, F2, EMPTY);
    MoveGen::removeIllegalMoves(pos, bad);
    EXPECT_EQ(0, bad.size);

    MoveList promos;
    promos.addMove(B7, B8, WHITE_QUEEN);
    promos.addMove(B7, B8, WHITE_KNIGHT);
    promos.addMove(E2, E4, EMPTY);
    // The promotion piece is part of a move's identity: the queen promotion has the same squares
    // as the knight promotion but is removed.
    promos.filter({Move(B7, B8, WHITE_KNIGHT), Move(E2, E4, EMPTY)});
    EXPECT_EQ("b7b8n e2e4", moveListText(promos));
    // An empty selection keeps nothing; it does not mean that no filter applies.
    promos.filter({});
    EXPECT_EQ(0, promos.size);
}

// Adds ten moves more than fit. The surplus must be ignored without the size growing past
// MAX_MOVES, and the mask with 63 keeps the made-up squares on the board.
TEST(MoveGenTest, fullListDropsMoves) {
    MoveList ml;
    for (int i = 0; i < MoveList::MAX_MOVES + 10; i++) ml.addMove(i & 63, (i + 1) & 63, EMPTY);
    EXPECT_EQ(MoveList::MAX_MOVES, ml.size);
}
