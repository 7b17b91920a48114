#include "search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "moveGen.hpp"
#include "parameters.hpp"
#include "textio.hpp"
#include "util.hpp"

#if !defined(ORVANE_SANITIZED)
#define ORVANE_SANITIZED 0
#endif

namespace {

/** Keeps every report of a search. */
struct RecordingListener : Search::Listener {
    struct PV {
        int depth, score;
        int64_t time, nodes, nps;
        bool isMate, upperBound, lowerBound;
        std::vector<Move> pv;
        int multiPVIndex;
    };
    std::vector<int> depths;
    std::vector<PV> pvs;
    int stats = 0;

    void notifyDepth(int depth) override { depths.push_back(depth); }
    void notifyCurrMove(const Move&, int) override {}
    void notifyPV(int depth, int score, int64_t time, int64_t nodes, int64_t nps, bool isMate,
                  bool upperBound, bool lowerBound, const std::vector<Move>& pv, int multiPVIndex,
                  int64_t) override {
        pvs.push_back(
            {depth, score, time, nodes, nps, isMate, upperBound, lowerBound, pv, multiPVIndex});
    }
    void notifyStats(int64_t, int64_t, int, int64_t, int64_t) override { stats++; }

    /** The last exact line reported at the first line number. */
    const PV* lastExact() const {
        for (auto it = pvs.rbegin(); it != pvs.rend(); ++it)
            if (!it->upperBound && !it->lowerBound && it->multiPVIndex <= 0) return &*it;
        return nullptr;
    }
};

Move uci(const std::string& s) {
    return TextIO::uciStringToMove(s);
}

class SearchTest : public ::testing::Test {
protected:
    /** Fresh tables, as a new engine would have them. */
    void resetTables(uint64_t ttEntries = 1 << 18) {
        tt = std::make_unique<TranspositionTable>(ttEntries);
        comm = std::make_unique<ThreadCommunicator>(nullptr, *tt, notifier, false);
        kt = std::make_unique<KillerTable>();
        ht = std::make_unique<History>();
        tables = std::make_unique<SearchTables>(comm->getTTStorer(), *kt, *ht, *et);
    }
    void SetUp() override {
        et = EvalCaches::create();
        resetTables();
    }

    std::unique_ptr<Search> makeSearch(const std::string& fen,
                                       const std::vector<uint64_t>& history = {}) {
        Position pos = TextIO::readFEN(fen);
        auto sc =
            std::make_unique<Search>(pos, history, int(history.size()), *tables, *comm, treeLog);
        sc->initSearchTreeInfo();
        return sc;
    }

    static MoveList legalMoves(Position pos) {
        MoveList ml;
        MoveGen::generateLegal(pos, ml);
        return ml;
    }

    /** Searches fen with the given limits; the result and the reports stay available. */
    Move search(const std::string& fen, int maxDepth, int64_t maxNodes = -1, int maxPV = 1,
                int minTime = -1, int maxTime = -1, int earlyStop = -1) {
        sc = makeSearch(fen);
        sc->listener = &listener;
        sc->timeLimit(minTime, maxTime, earlyStop);
        listener = RecordingListener();
        return sc->iterativeDeepening(legalMoves(sc->pos), maxDepth, maxNodes, maxPV, false, 0,
                                      false);
    }

    std::unique_ptr<EvalCaches> et;
    std::unique_ptr<TranspositionTable> tt;
    Notifier notifier;
    std::unique_ptr<ThreadCommunicator> comm;
    std::unique_ptr<KillerTable> kt;
    std::unique_ptr<History> ht;
    std::unique_ptr<SearchTables> tables;
    TreeLoggerWriterDummy treeLog;
    std::unique_ptr<Search> sc;
    RecordingListener listener;
};

// ---------------------------------------------------------------------------------------------
// Mate scores

TEST_F(SearchTest, MatesAreFoundAtTheirExactDistanceAndEndTheSearch) {
    struct {
        const char* fen;
        int mateIn;
        const char* move; // the only mating first move, or nullptr when there are several
    } cases[] = {
        {"6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1", 1, "a1a8"},
        {"r1b2k1r/ppp1bppp/8/1B1Q4/5q2/2P5/PPP2PPP/R3R1K1 w - - 0 1", 2, "d5d8"},
        {"r5rk/5p1p/5R2/4B3/8/8/7P/7K w - - 0 1", 3, nullptr},
        {"2r3k1/p4p2/3Rp2p/1p2P1pK/8/1P4P1/P3Q2P/1q6 b - - 0 1", 3, nullptr},
        {"8/8/8/8/k2K4/2Q5/8/8 w - - 0 1", 3, nullptr},
        {"1k6/8/8/K7/8/5Q2/8/8 w - - 0 1", 3, nullptr},
        {"8/8/8/4K3/8/8/5R2/k7 w - - 0 1", 4, nullptr},
        {"2k5/5R2/8/4K3/8/8/8/8 w - - 0 1", 4, nullptr},
        {"8/8/3Q4/8/8/1K6/8/4k3 w - - 0 1", 4, nullptr},
        {"k3K3/8/8/8/8/6R1/8/8 w - - 0 1", 5, nullptr},
        {"8/8/1K6/8/8/1Q6/8/k7 w - - 0 1", 5, nullptr},
        {"8/4R3/8/8/8/8/8/3K1k2 w - - 0 1", 5, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fen);
        resetTables();
        // No limit at all: the search has to end by itself once the mate is proven. A
        // watchdog stops it should it not.
        std::atomic<bool> done{false}, watchdogFired{false};
        Move best;
        sc = makeSearch(c.fen);
        listener = RecordingListener();
        sc->listener = &listener;
        std::thread watchdog([&] {
            for (int i = 0; i < 600 && !done; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!done) {
                watchdogFired = true;
                sc->timeLimit(0, 0, -1);
            }
        });
        best = sc->iterativeDeepening(legalMoves(sc->pos), -1, -1, 1, false, 0, false);
        done = true;
        watchdog.join();
        EXPECT_FALSE(watchdogFired);

        const RecordingListener::PV* pv = listener.lastExact();
        ASSERT_NE(nullptr, pv);
        EXPECT_TRUE(pv->isMate);
        EXPECT_EQ(c.mateIn, pv->score);
        ASSERT_FALSE(pv->pv.empty());
        EXPECT_EQ(best, pv->pv[0]);
        if (c.move) {
            EXPECT_EQ(uci(c.move), best);
        }
        // A mate ends the search only once the depth covers it: depth >= 2 * mateIn.
        EXPECT_GE(listener.depths.back(), 2 * c.mateIn);

        // The reported line is legal; when it is complete it ends in mate.
        Position p = TextIO::readFEN(c.fen);
        for (const Move& m : pv->pv) {
            MoveList ml = legalMoves(p);
            ASSERT_TRUE(std::find(ml.moves, ml.moves + ml.size, m) != ml.moves + ml.size);
            UndoRecord ui;
            p.makeMove(m, ui);
        }
        if (int(pv->pv.size()) == 2 * c.mateIn - 1) {
            EXPECT_TRUE(MoveGen::inCheck(p));
            EXPECT_EQ(0, legalMoves(p).size);
        }
    }
}

TEST_F(SearchTest, MatedSideScoresTheMatedScore) {
    // Black is checkmated on the back rank.
    const std::string mated = "R5k1/5ppp/8/8/8/8/8/6K1 b - - 0 1";
    auto s = makeSearch(mated);
    EXPECT_EQ(1 - 31999, s->negaScout<false>(-32000, 32000, 1, 3, -1, true));
    EXPECT_EQ(4 - 31999, s->negaScout<true>(-32000, 32000, 4, 1, -1, true));
    // Quiescence in check without an evasion.
    EXPECT_EQ(-31994, s->quiesce(-32000, 32000, 5, 0, true));
    EXPECT_EQ(-31994, s->quiesce(-32000, 32000, 5, -3, true));
    // The fifty-move rule does not save a mated side.
    auto s100 = makeSearch("R5k1/5ppp/8/8/8/8/8/6K1 b - - 100 80");
    EXPECT_EQ(2 - 31999, s100->negaScout<false>(-32000, 32000, 2, 3, -1, true));
    // No root move at all: the empty move.
    MoveList none;
    EXPECT_TRUE(s->iterativeDeepening(none, 3, -1, 1, false, 0, false).isEmpty());
}

TEST_F(SearchTest, FiftyMoveRule) {
    // Clock 99: the mating move makes it 100, and the mate still counts.
    EXPECT_EQ(uci("a1a8"), search("6k1/5ppp/8/8/8/8/8/R5K1 w - - 99 80", 4));
    ASSERT_NE(nullptr, listener.lastExact());
    EXPECT_TRUE(listener.lastExact()->isMate);
    EXPECT_EQ(1, listener.lastExact()->score);

    // A queen up at clock 99 without a mate in one: every move draws.
    search("8/8/8/4k3/8/8/8/KQ6 w - - 99 80", 5);
    ASSERT_NE(nullptr, listener.lastExact());
    EXPECT_EQ(0, listener.lastExact()->score);
    EXPECT_FALSE(listener.lastExact()->isMate);

    // The same position at clock 10 is won.
    search("8/8/8/4k3/8/8/8/KQ6 w - - 10 80", 5);
    ASSERT_NE(nullptr, listener.lastExact());
    EXPECT_GT(listener.lastExact()->score, 500);

    // A node at clock 100 that is not mate is a draw.
    auto s = makeSearch("8/8/8/4k3/8/8/8/KQ6 w - - 100 80");
    EXPECT_EQ(0, s->negaScout<false>(-32000, 32000, 1, 4, -1, false));
}

// ---------------------------------------------------------------------------------------------
// Repetitions

TEST_F(SearchTest, GameHistoryRepetitionNeedsTwoEarlierOccurrences) {
    const std::string fen = "8/8/8/4k3/8/8/8/KQ6 w - - 20 60";
    const uint64_t key = TextIO::readFEN(fen).hashKey;
    const uint64_t a = 0x1111, b = 0x2222, c = 0x3333;
    // The list ends with the position before the node's last move; n - 4 is the first one
    // with the same side to move that can repeat.
    auto once = makeSearch(fen, {key, a, b, c});
    EXPECT_GT(once->negaScout<false>(-32000, 32000, 1, 2, -1, false), 500);
    auto twice = makeSearch(fen, {key, a, b, c, key, a, b, c});
    EXPECT_EQ(0, twice->negaScout<false>(-32000, 32000, 1, 2, -1, false));
    // An occurrence before the last irreversible move does not count.
    auto old = makeSearch("8/8/8/4k3/8/8/8/KQ6 w - - 4 60", {key, a, b, c, key, a, b, c});
    EXPECT_GT(old->negaScout<false>(-32000, 32000, 1, 2, -1, false), 500);
}

TEST_F(SearchTest, RepetitionInsideTheSearchDrawsAtOnce) {
    // Two rooks down, white has a perpetual check (Qf6+ Kg8 Qg5+ Kh8 ...).
    search("r4r1k/5p1p/8/8/7Q/1q6/6PP/7K w - - 0 1", 9);
    ASSERT_NE(nullptr, listener.lastExact());
    EXPECT_EQ(0, listener.lastExact()->score);
    EXPECT_EQ(uci("h4f6"), listener.lastExact()->pv[0]);
}

// ---------------------------------------------------------------------------------------------
// Transposition table use

TEST_F(SearchTest, TableCutoffOnlyInNullWindowsOrShallowNodes) {
    const std::string fen = "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3";
    auto s = makeSearch(fen);
    Move stored = uci("f1b5");
    stored.score = 200;
    tt->insert(s->pos.hashKeyWithClock(), stored, T_GE, 1, 10, UNKNOWN_SCORE);

    EXPECT_EQ(200, s->negaScout<false>(149, 150, 1, 3, -1, false));
    EXPECT_EQ(0, s->totalNodes);
    // The hash move of a cutoff becomes the node's best move.
    EXPECT_EQ(uci("f1b5"), s->searchTreeInfo[1].bestMove);

    // A non-null window at depth > ply searches.
    s->negaScout<false>(100, 150, 1, 3, -1, false);
    EXPECT_GT(s->totalNodes, 0);
}

// ---------------------------------------------------------------------------------------------
// Quiescence

TEST_F(SearchTest, QuiescenceStandPatAndDepthLimit) {
    // White to move can take three loose pawns with the queen; nothing can take back.
    const std::string fen = "6k1/8/8/1p1p1p2/8/3Q4/8/K7 w - - 0 1";
    auto s = makeSearch(fen);
    // Stand pat at or above beta returns before any move.
    const int standPat = s->eval.staticEval(s->pos);
    EXPECT_EQ(standPat, s->quiesce(standPat - 10, standPat, 1, -1, false));
    EXPECT_EQ(0, s->totalNodes);

    s->totalNodes = 0;
    s->quiesce(-32000, 32000, 1, -1, false);
    EXPECT_EQ(3, s->totalNodes);
    // Below depth -6 only the first two moves are tried.
    s->totalNodes = 0;
    s->quiesce(-32000, 32000, 1, -7, false);
    EXPECT_EQ(2, s->totalNodes);
}

// ---------------------------------------------------------------------------------------------
// Exchange evaluation

TEST_F(SearchTest, ExchangeEvaluationCases) {
    struct {
        const char* fen;
        const char* move;
        int alpha, beta, expected;
    } cases[] = {
        // Pawn takes an undefended knight.
        {"4k3/8/8/3n4/4P3/8/8/4K3 w - - 0 1", "e4d5", -1, 1, 398},
        // Queen takes a pawn defended by a pawn.
        {"4k3/8/2p5/3p4/8/8/3Q4/4K3 w - - 0 1", "d2d5", -32000, 32000, 100 - 1254},
        // King takes a defended knight.
        {"4k3/8/2p5/3n4/4K3/8/8/8 w - - 0 1", "e4d5", -32000, 32000, 398 - 9900},
        // Rook takes a knight defended by a rook; the rook behind recaptures.
        {"3r3k/3n4/8/8/8/8/3R4/3RK3 w - - 0 1", "d2d7", -32000, 32000, 398},
        // Without the second rook the exchange loses the exchange.
        {"3r3k/3n4/8/8/8/8/3R4/4K3 w - - 0 1", "d2d7", -32000, 32000, 398 - 607},
        // With the king also guarding, the second rook does not help.
        {"3rk3/3n4/8/8/8/8/3R4/3RK3 w - - 0 1", "d2d7", -32000, 32000, 398 - 607},
        // En passant starts from a captured pawn.
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "e5d6", -32000, 32000, 100},
        // Quiet move to an attacked square.
        {"4k3/8/8/3p4/8/2N5/8/4K3 w - - 0 1", "c3e4", -32000, 32000, -398},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fen);
        auto s = makeSearch(c.fen);
        EXPECT_EQ(c.expected, s->SEE(uci(c.move), c.alpha, c.beta));
        EXPECT_EQ(TextIO::readFEN(c.fen), s->pos); // the board is left as it was
    }
}

/** The side to move's best gain from capturing on sq with its least valuable attacker (the
 *  one on the lowest square among equal ones), or from stopping; played out with the move
 *  generator on a real board. */
int bruteForceGain(Position& pos, int sq) {
    const int victim = pos.getPiece(sq);
    MoveList ml;
    MoveGen::generateCaptures(pos, ml);
    int best = -1;
    for (int i = 0; i < ml.size; i++) {
        const Move& m = ml[i];
        if (m.to != sq || m.promotion != EMPTY) continue;
        if (best < 0) {
            best = i;
            continue;
        }
        const int v = pieceValue[pos.getPiece(m.from)],
                  bv = pieceValue[pos.getPiece(ml[best].from)];
        // Knights before bishops, as their values tie.
        auto rank = [&](int p) { return Piece::makeWhite(p) == WHITE_KNIGHT ? 0 : 1; };
        if (v < bv || (v == bv && rank(pos.getPiece(m.from)) < rank(pos.getPiece(ml[best].from))) ||
            (v == bv && rank(pos.getPiece(m.from)) == rank(pos.getPiece(ml[best].from)) &&
             m.from < ml[best].from))
            best = i;
    }
    if (best < 0) return 0;
    if (Piece::makeWhite(victim) == WHITE_KING) return pieceValue[victim];
    const Move m = ml[best];
    const int mover = pos.getPiece(m.from);
    pos.clearPiece(m.from);
    pos.setPiece(sq, mover);
    pos.setWhiteToMove(!pos.whiteToMove);
    const int v = pieceValue[victim] - bruteForceGain(pos, sq);
    pos.setWhiteToMove(!pos.whiteToMove);
    pos.setPiece(sq, victim);
    pos.setPiece(m.from, mover);
    return std::max(0, v);
}

int bruteForceSEE(const Position& pos0, const Move& m) {
    Position pos(pos0);
    const int mover = pos.getPiece(m.from);
    const bool ep = m.to == pos.enPassantSquare && Piece::makeWhite(mover) == WHITE_PAWN;
    const int captured = ep ? pieceValue[WHITE_PAWN] : pieceValue[pos.getPiece(m.to)];
    UndoRecord ui;
    pos.makeMove(m, ui);
    return captured - bruteForceGain(pos, m.to);
}

Position randomPosition(Random& rnd) {
    while (true) {
        Position pos;
        const int wk = rnd.nextInt(64);
        int bk = rnd.nextInt(64);
        if (std::abs(Square::getX(wk) - Square::getX(bk)) <= 1 &&
            std::abs(Square::getY(wk) - Square::getY(bk)) <= 1)
            continue;
        pos.setPiece(wk, WHITE_KING);
        pos.setPiece(bk, BLACK_KING);
        const int n = 4 + rnd.nextInt(14);
        for (int i = 0; i < n; i++) {
            const int sq = rnd.nextInt(64);
            if (pos.getPiece(sq) != EMPTY) continue;
            static const int kinds[] = {WHITE_QUEEN,  WHITE_ROOK,   WHITE_ROOK,   WHITE_BISHOP,
                                        WHITE_BISHOP, WHITE_KNIGHT, WHITE_KNIGHT, WHITE_PAWN,
                                        WHITE_PAWN,   WHITE_PAWN,   WHITE_PAWN};
            const int p = Piece::withColor(kinds[rnd.nextInt(11)], rnd.nextInt(2) == 0);
            if (Piece::makeWhite(p) == WHITE_PAWN && (sq < 8 || sq >= 56)) continue;
            pos.setPiece(sq, p);
        }
        pos.setWhiteToMove(rnd.nextInt(2) == 0);
        if (MoveGen::canTakeKing(pos)) continue;
        return pos;
    }
}

TEST_F(SearchTest, ExchangeEvaluationMatchesBruteForceSwap) {
    Random rnd(12345);
    const int windows[][2] = {{-32000, 32000}, {-1, 0},    {-1, 1},   {0, 1},      {-101, -99},
                              {348, 349},      {-400, 50}, {99, 300}, {-700, -300}};
    int checked = 0, nonTrivial = 0;
    const int nPositions = ORVANE_SANITIZED ? 300 : 2000;
    for (int n = 0; n < nPositions; n++) {
        Position pos = randomPosition(rnd);
        auto s = std::make_unique<Search>(pos, std::vector<uint64_t>(), 0, *tables, *comm, treeLog);
        MoveList ml;
        MoveGen::generatePseudoLegal(pos, ml);
        for (int i = 0; i < ml.size; i++) {
            const Move& m = ml[i];
            // Recaptures by pawns on the last rank would promote, which the exchange ignores.
            if (m.to < 8 || m.to >= 56) continue;
            const int exact = bruteForceSEE(pos, m);
            if (exact != pieceValue[pos.getPiece(m.to)]) nonTrivial++;
            for (const auto& w : windows) {
                const int r = s->SEE(m, w[0], w[1]);
                const bool ok = exact <= w[0] ? r <= w[0] : exact >= w[1] ? r >= w[1] : r == exact;
                ASSERT_TRUE(ok) << TextIO::toFEN(pos) << " " << TextIO::moveToUciString(m)
                                << " window " << w[0] << "," << w[1] << " exact " << exact
                                << " got " << r;
                checked++;
            }
        }
    }
    EXPECT_GT(nonTrivial, 1000);
    EXPECT_GT(checked, 10000);
}

// ---------------------------------------------------------------------------------------------
// Move ordering

TEST_F(SearchTest, MoveOrderingScores) {
    struct {
        const char* fen;
        const char* move;
        int expected;
    } cases[] = {
        // Bishop takes a knight defended by a pawn: even exchange, (16 - 2 + 50) * 100.
        {"4k3/8/2p5/3n4/8/5B2/8/4K3 w - - 0 1", "f3d5", 6400},
        // Pawn takes a queen: the victim is worth more, (32 - 1 + 100) * 100.
        {"4k3/8/8/3q4/4P3/8/8/4K3 w - - 0 1", "e4d5", 13100},
        // Queen takes a defended pawn: losing, (8 - 4 - 50) * 100.
        {"4k3/8/2p5/3p4/8/8/3Q4/4K3 w - - 0 1", "d2d5", -4600},
        // Rook takes an undefended rook: winning, (24 - 3 + 100) * 100.
        {"4k3/8/8/3r4/8/8/3R4/4K3 w - - 0 1", "d2d5", 12100},
        // An uncontested promotion counts as an even exchange: (0 - 1 + 50) * 100.
        {"4k3/P7/8/8/8/8/8/4K3 w - - 0 1", "a7a8q", 4900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fen);
        auto s = makeSearch(c.fen);
        MoveList ml = legalMoves(s->pos);
        s->scoreMoveList(ml, 0, 0);
        bool found = false;
        for (int i = 0; i < ml.size; i++) {
            if (ml[i] == uci(c.move)) {
                EXPECT_EQ(c.expected, ml[i].score);
                found = true;
            } else if (s->pos.getPiece(ml[i].to) == EMPTY && ml[i].promotion == EMPTY) {
                // Quiet moves order between 0 and 49 here, above the losing capture.
                EXPECT_GE(ml[i].score, 0);
                EXPECT_LE(ml[i].score, 49);
            }
        }
        EXPECT_TRUE(found);
    }
}

TEST_F(SearchTest, KillersAndHistoryOrderQuietMoves) {
    auto s = makeSearch(TextIO::startPositionFEN);
    const Move g1f3 = uci("g1f3"), b1c3 = uci("b1c3"), e2e4 = uci("e2e4");
    kt->addKiller(2, e2e4);
    kt->addKiller(2, b1c3);
    for (int i = 0; i < 20; i++) ht->addSuccess(s->pos, g1f3, 6);
    MoveList ml = legalMoves(s->pos);
    s->scoreMoveList(ml, 2, 0);
    for (int i = 0; i < ml.size; i++) {
        if (ml[i] == b1c3)
            EXPECT_EQ(54, ml[i].score);
        else if (ml[i] == e2e4)
            EXPECT_EQ(53, ml[i].score);
        else if (ml[i] == g1f3)
            EXPECT_EQ(49, ml[i].score); // full history, still below both killers
        else
            EXPECT_EQ(0, ml[i].score);
    }
    // Other plies have no killers.
    ml = legalMoves(s->pos);
    s->scoreMoveList(ml, 3, 0);
    for (int i = 0; i < ml.size; i++) EXPECT_EQ(ml[i] == g1f3 ? 49 : 0, ml[i].score);

    // The hash move goes first; a move not in the list changes nothing.
    MoveList before = legalMoves(s->pos);
    MoveList list = before;
    EXPECT_FALSE(Search::selectHashMove(list, uci("e2e5")));
    for (int i = 0; i < list.size; i++) EXPECT_EQ(before[i], list[i]);
    EXPECT_TRUE(Search::selectHashMove(list, g1f3));
    EXPECT_EQ(g1f3, list[0]);
    EXPECT_EQ(10000, list[0].score);
}

// ---------------------------------------------------------------------------------------------
// Limits

TEST_F(SearchTest, DepthLimit) {
    search(TextIO::startPositionFEN, 3);
    ASSERT_FALSE(listener.depths.empty());
    EXPECT_EQ(3, *std::max_element(listener.depths.begin(), listener.depths.end()));
    EXPECT_EQ(3, listener.depths.back());
}

TEST_F(SearchTest, NodeLimitOvershootsLittle) {
    const std::string fen = "r1bq1rk1/pp2bppp/2n1pn2/2pp4/3P4/2PBPN2/PP1N1PPP/R1BQ1RK1 w - - 0 8";
    for (int64_t limit : {3000, 20000, 100000}) {
        SCOPED_TRACE(limit);
        resetTables();
        const Move best = search(fen, -1, limit);
        EXPECT_FALSE(best.isEmpty());
        EXPECT_GE(sc->totalNodes, limit);
        // The limit is checked every 1000 nodes of the node search; quiescence adds little.
        EXPECT_LT(sc->totalNodes, limit + 1500);
    }
}

TEST_F(SearchTest, MoveTimeStopsOnTime) {
    const auto t0 = std::chrono::steady_clock::now();
    const Move best = search(TextIO::startPositionFEN, -1, -1, 1, 300, 300, 10000);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_FALSE(best.isEmpty());
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, ORVANE_SANITIZED ? 3000 : 800);
}

// Without a tablebase, a search with neither a depth nor a node limit first solves a small
// pawnless ending in the table's memory, given enough time; the table then answers for the
// root (KQvK here: mate in 15 plies).
TEST_F(SearchTest, SearchWithoutDepthOrNodeLimitGeneratesTheEndgameTable) {
    const std::string fen = "4k3/8/8/8/8/8/8/3QK3 w - - 0 1";
    struct {
        int maxDepth;
        int64_t maxNodes;
        int maxTime;
        bool generated;
    } cases[] = {
        {-1, -1, 3000, true},
        {-1, -1, 2999, false}, // below the time a generation may need
        {6, -1, 3000, false},
        {-1, 20000, 3000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxDepth * 1000000 + c.maxNodes + c.maxTime);
        resetTables(1 << 19); // 8 MB, room for a four-man table
        search(fen, c.maxDepth, c.maxNodes, 1, 50, c.maxTime);
        int score = 0;
        EXPECT_EQ(c.generated, tt->probeDTM(TextIO::readFEN(fen), 0, score));
        if (c.generated) {
            EXPECT_EQ(31999 - 15, score);
        }
    }
}

TEST_F(SearchTest, StopFromAnotherThread) {
    sc = makeSearch(TextIO::startPositionFEN);
    listener = RecordingListener();
    sc->listener = &listener;
    Move best;
    std::thread t(
        [&] { best = sc->iterativeDeepening(legalMoves(sc->pos), -1, -1, 1, false, 0, false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    sc->timeLimit(0, 0, -1);
    t.join();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_LT(ms, 500);
    MoveList ml = legalMoves(TextIO::readFEN(TextIO::startPositionFEN));
    EXPECT_TRUE(std::find(ml.moves, ml.moves + ml.size, best) != ml.moves + ml.size);
    // The root position is restored after the stop.
    EXPECT_EQ(TextIO::readFEN(TextIO::startPositionFEN), sc->pos);
    EXPECT_GE(listener.stats, 1);
}

TEST_F(SearchTest, SameTableSizeGivesSameNodeCount) {
    const std::string fens[] = {
        TextIO::startPositionFEN,
        "r1bq1rk1/pp2bppp/2n1pn2/2pp4/3P4/2PBPN2/PP1N1PPP/R1BQ1RK1 w - - 0 8",
        "8/2k5/3p4/p2P1p2/P2P1P2/8/3K4/8 w - - 0 1",
    };
    for (const std::string& fen : fens) {
        SCOPED_TRACE(fen);
        resetTables();
        const Move m1 = search(fen, ORVANE_SANITIZED ? 7 : 10);
        const int64_t n1 = sc->totalNodes;
        resetTables();
        const Move m2 = search(fen, ORVANE_SANITIZED ? 7 : 10);
        EXPECT_EQ(n1, sc->totalNodes);
        EXPECT_EQ(m1, m2);
    }
}

TEST_F(SearchTest, ShortSearchReportsFiniteNodesPerSecond) {
    search("6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1", 2);
    ASSERT_FALSE(listener.pvs.empty());
    for (const auto& pv : listener.pvs) {
        EXPECT_LT(pv.time, 1000);
        EXPECT_EQ(pv.time > 0 ? pv.nodes * 1000 / pv.time : 0, pv.nps);
    }
}

// ---------------------------------------------------------------------------------------------
// Several principal variations

TEST_F(SearchTest, MultiPVReportsNoMoreLinesThanMoves) {
    // Two legal moves, three lines asked for.
    search("7k/8/8/8/8/8/8/K6R b - - 0 1", 4, -1, 3);
    std::vector<int> indices;
    for (const auto& pv : listener.pvs)
        if (pv.depth == 4) indices.push_back(pv.multiPVIndex);
    ASSERT_FALSE(indices.empty());
    EXPECT_EQ(0, *std::min_element(indices.begin(), indices.end()));
    EXPECT_EQ(1, *std::max_element(indices.begin(), indices.end()));
}

TEST_F(SearchTest, MultiPVLinesComeInRankOrder) {
    search("r1bq1rk1/pp2bppp/2n1pn2/2pp4/3P4/2PBPN2/PP1N1PPP/R1BQ1RK1 w - - 0 8", 6, -1, 3);
    // The last report of each line at the final depth.
    const RecordingListener::PV* lines[3] = {nullptr, nullptr, nullptr};
    for (const auto& pv : listener.pvs)
        if (pv.depth == 6 && pv.multiPVIndex >= 0 && pv.multiPVIndex < 3)
            lines[pv.multiPVIndex] = &pv;
    for (auto* l : lines) ASSERT_NE(nullptr, l);
    EXPECT_NE(lines[0]->pv[0], lines[1]->pv[0]);
    EXPECT_NE(lines[1]->pv[0], lines[2]->pv[0]);
    EXPECT_NE(lines[0]->pv[0], lines[2]->pv[0]);
    EXPECT_GE(lines[0]->score, lines[1]->score);
    EXPECT_GE(lines[1]->score, lines[2]->score);
}

TEST_F(SearchTest, LaterLineFailingHighDoesNotBecomeBestUnlessItBeatsTheFirst) {
    // Bxg5 wins the queen; whatever the other lines do, and wherever the node limit stops
    // the search, the best move stays Bxg5.
    const std::string fen = "rnb1kbnr/pppp1ppp/8/4p1q1/3P4/8/PPP1PPPP/RNBQKBNR w KQkq - 0 1";
    const Move bxg5 = uci("c1g5");
    int checked = 0;
    for (int64_t limit = 2000; limit < (ORVANE_SANITIZED ? 20000 : 120000); limit += 1777) {
        resetTables();
        const Move best = search(fen, -1, limit, 3);
        if (listener.depths.size() < 2) continue; // still in the first iteration
        EXPECT_EQ(bxg5, best) << "node limit " << limit;
        checked++;
    }
    EXPECT_GT(checked, 5);
}

// ---------------------------------------------------------------------------------------------
// Strength

TEST_F(SearchTest, StrengthClampsAndThinsTheRoot) {
    // Strength is clamped to 0..1000; from 100 up every root move is kept, at 0 only one.
    struct {
        int strength;
        size_t rootMoves;
    } cases[] = {{1200, 20}, {1000, 20}, {100, 20}, {0, 1}, {-5, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strength);
        auto s = makeSearch(TextIO::startPositionFEN);
        s->setStrength(c.strength, 77, 0);
        std::vector<MoveInfo> root;
        s->getRootMoves(legalMoves(s->pos), root, 3);
        EXPECT_EQ(c.rootMoves, root.size());
    }
}

TEST_F(SearchTest, WeakPlayThinsTheRootMoves) {
    // Strength 50: every root move but one random one survives with chance 0.25.
    int total = 0, kept = 0;
    for (uint64_t seed = 1; seed <= 400; seed++) {
        auto s = makeSearch(TextIO::startPositionFEN);
        s->setStrength(50, seed * 0x9E3779B97F4A7C15ULL, 0);
        std::vector<MoveInfo> root;
        s->getRootMoves(legalMoves(s->pos), root, 3);
        ASSERT_GE(root.size(), 1u);
        total += 19;
        kept += int(root.size()) - 1;
    }
    const double share = double(kept) / total;
    EXPECT_GT(share, 0.20);
    EXPECT_LT(share, 0.30);
}

TEST_F(SearchTest, WeakPlayDecidesMoveByMove) {
    // At a strength where a quiet move at ply 2 is kept about half of the time, the moves of
    // one node must not all share one decision.
    auto s = makeSearch(TextIO::startPositionFEN);
    s->setStrength(460, 0x1234567, 0);
    MoveList ml = legalMoves(s->pos);
    int skipped = 0;
    for (int i = 0; i < ml.size; i++) skipped += s->weakPlaySkipMove(s->pos, ml[i], 2);
    EXPECT_GT(skipped, 0);
    EXPECT_LT(skipped, ml.size);

    // Full strength practically never skips.
    s->setStrength(999, 0x1234567, 0);
    skipped = 0;
    for (int i = 0; i < ml.size; i++) skipped += s->weakPlaySkipMove(s->pos, ml[i], 2);
    EXPECT_EQ(0, skipped);
}

TEST_F(SearchTest, MaxNPSCapsTheSpeed) {
    const auto t0 = std::chrono::steady_clock::now();
    sc = makeSearch(TextIO::startPositionFEN);
    sc->setStrength(1000, 0, 20000);
    sc->iterativeDeepening(legalMoves(sc->pos), -1, 6000, 1, false, 0, false);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // 6000 nodes at 20000 nodes per second take about 0.3 seconds.
    EXPECT_GT(secs, 0.25);
    EXPECT_LT(secs, ORVANE_SANITIZED ? 5 : 1.5);
}

// ---------------------------------------------------------------------------------------------
// Deep lines

TEST_F(SearchTest, LinesEndAtTheLastPlyRecord) {
    // A perpetual check keeps extending; searched from plies near the end of the records the
    // lines must end there without leaving the records or the hash list.
    const std::string fen = "r4r1k/5p1p/8/8/7Q/1q6/6PP/7K w - - 0 1";
    const Position start = TextIO::readFEN(fen);
    for (int ply : {190, 195, 198, 199}) {
        SCOPED_TRACE(ply);
        auto s = makeSearch(fen);
        const int score = s->negaScout<false>(-32000, 32000, ply, 8, -1, false);
        EXPECT_GT(score, -32000);
        EXPECT_LT(score, 32000);
        EXPECT_EQ(start, s->pos);
    }
    // At the last record the node is a quiescence search.
    auto s1 = makeSearch(fen);
    auto s2 = makeSearch(fen);
    EXPECT_EQ(s1->quiesce(-32000, 32000, 199, 0, false),
              s2->negaScout<false>(-32000, 32000, 199, 20, -1, false));
}

// ---------------------------------------------------------------------------------------------
// Busy nodes

TEST_F(SearchTest, BusyChildrenAreSearchedLater) {
    // Mark every child busy, as another thread would: the moves after the first are deferred
    // to a second pass, and the result must not change. The node gets a shallow hash move so
    // that no internal search of its own replaces the marks first.
    const std::string fen = "r1b2k1r/ppp1bppp/8/1B1Q4/5q2/2P5/PPP2PPP/R3R1K1 w - - 0 1";
    auto prepare = [&](bool markBusy) {
        resetTables();
        auto s = makeSearch(fen);
        Move hashMove = uci("a2a3"); // not the mating move, which gets deferred
        hashMove.score = 0;
        tt->insert(s->pos.hashKeyWithClock(), hashMove, T_GE, 1, 1, UNKNOWN_SCORE);
        MoveList ml = legalMoves(s->pos);
        for (int i = 0; markBusy && i < ml.size; i++) {
            Position child(s->pos);
            UndoRecord ui;
            child.makeMove(ml[i], ui);
            // Deep enough to survive replacement, too shallow to cut anything off.
            tt->insert(child.hashKeyWithClock(), Move(), T_LE, 2, 5, UNKNOWN_SCORE, true);
        }
        return s;
    };
    auto plain = prepare(false);
    const int expected = plain->negaScout<false>(-32000, 32000, 1, 10, -1, false);
    EXPECT_EQ(31999 - 4, expected); // mate in 2 seen from ply 1
    auto busy = prepare(true);
    EXPECT_EQ(expected, busy->negaScout<false>(-32000, 32000, 1, 10, -1, false));
    // The deferral changed the order of the work.
    EXPECT_NE(plain->totalNodes, busy->totalNodes);
}

} // namespace
