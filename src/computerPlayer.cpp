/*
 * Picks a move for a position, from the opening book when it offers one and otherwise by iterative
 * deepening, and answers in text. Each request builds its own SearchSetup on the stack, while the
 * transposition table and evaluation caches belong to the player and carry over to later requests.
 * getCommand also decides whether to turn its move into a draw claim; searchPosition skips book
 * and claims and returns the expected line instead. While getCommand searches, currentSearch
 * points into its setup, which lets timeLimit reach the running search.
 */
#include "computerPlayer.hpp"

#include <algorithm>
#include <iostream>

#include "evaluate.hpp"
#include "history.hpp"
#include "killerTable.hpp"
#include "moveGen.hpp"
#include "parallel.hpp"
#include "parameters.hpp"
#include "position.hpp"
#include "search.hpp"
#include "tbprobe.hpp"
#include "textio.hpp"
#include "treeLogger.hpp"

// Must stay above aboutNameSet, which reads it: statics within one source file are initialised in
// order of definition.
const std::string ComputerPlayer::engineName =
    std::string("Orvane 1.0") + (sizeof(void*) == 4 ? " 32-bit" : "");

namespace {
// The registry is built inside main, after every static initialiser has run, so the about text
// always sees the full name.
const bool aboutNameSet = (aboutEngineName = ComputerPlayer::engineName.c_str(), true);
} // namespace

void ComputerPlayer::initEngine() {
    Parameters::instance();

    using namespace EngineOptions;
    auto tbInit = [] {
        TBProbe::initialize(gaviotaTbPath->getString(), gaviotaTbCache->getInt(),
                            syzygyPath->getString());
    };
    gaviotaTbPath->addListener(tbInit, true);
    gaviotaTbCache->addListener(tbInit, false);
    syzygyPath->addListener(tbInit, false);

    KnightMobility.addListener(Evaluate::updateDerivedTables, true);
    CastleFactor.addListener(Evaluate::updateDerivedTables, false);

    // The order has to match the piece codes, which the loop counts up from each king: WHITE_KING
    // + 1 receives queenValue, WHITE_KING + 5 pawnValue.
    const int values[6] = {kingValue, queenValue, rookValue, bishopValue, knightValue, pawnValue};
    for (int i = 0; i < 6; i++) {
        pieceValue[WHITE_KING + i] = values[i];
        pieceValue[BLACK_KING + i] = values[i];
    }
}

/** Everything one search of the player needs besides its table and caches. The communicator
 *  has no parent and no children, so the search runs on the calling thread alone. */
struct ComputerPlayer::SearchSetup {
    SearchSetup(ComputerPlayer& cp, const Position& pos, const std::vector<Position>& history)
        : posHashListSize(int(history.size())), comm(nullptr, cp.tt, notifier, false),
          tables(comm.getTTStorer(), kt, ht, *cp.et) {
        // Only earlier positions go in, not pos itself: 10 of them give posHashListSize 10 and,
        // after the resize, 210 entries.
        for (const Position& p : history) posHashList.push_back(p.hashKey);
        // Room for the keys of the search path.
        posHashList.resize(history.size() + 200, 0);
        cp.tt.nextGeneration();
        ht.init();
        sc = std::make_unique<Search>(pos, posHashList, posHashListSize, tables, comm, treeLog);
        Position p(pos);
        MoveGen::generatePseudoLegal(p, moves);
        MoveGen::removeIllegalMoves(p, moves);
        sc->scoreMoveList(moves, 0, 0);
    }

    // Members are constructed in this order: comm takes notifier, and tables takes kt, ht and
    // comm's storer, so these come first. sc is destroyed before everything it was given.
    std::vector<uint64_t> posHashList;
    int posHashListSize;
    KillerTable kt;
    History ht;
    Notifier notifier;
    ThreadCommunicator comm;
    TreeLoggerWriterDummy treeLog;
    SearchTables tables;
    std::unique_ptr<Search> sc;
    MoveList moves;
};

ComputerPlayer::ComputerPlayer() : tt(32768) {
    initEngine();
    et = EvalCaches::create();
}

ComputerPlayer::~ComputerPlayer() = default;

std::string ComputerPlayer::getCommand(const Position& pos0, bool,
                                       const std::vector<Position>& history) {
    SearchSetup s(*this, pos0, history);
    if (s.moves.size == 0) return "swap";
    Position pos(pos0);

    if (bookEnabled) {
        const Move bookMove = book.getBookMove(pos);
        if (!bookMove.isEmpty()) {
            std::cout << "Book moves: " << book.getAllBookMoves(pos) << std::endl;
            return TextIO::moveToString(pos, bookMove, false);
        }
    }

    currentSearch = s.sc.get();
    Move best;
    // A forced move needs no search unless a draw could be claimed with it; then the search
    // supplies the score that decides on claiming.
    if (s.moves.size == 1 &&
        canClaimDraw(pos, s.posHashList, s.posHashListSize, s.moves[0]).empty()) {
        best = s.moves[0];
        best.score = 0;
    } else {
        s.sc->timeLimit(minTimeMillis, maxTimeMillis, -1);
        best = s.sc->iterativeDeepening(s.moves, maxDepth, maxNodes, 1, false, 100, false);
    }
    currentSearch = nullptr;

    std::string cmd = TextIO::moveToString(pos, best, false);
    // With a positive score the player plays on rather than claim a draw.
    if (best.score <= 0) {
        const std::string claim = canClaimDraw(pos, s.posHashList, s.posHashListSize, best);
        if (!claim.empty()) cmd = claim;
    }
    return cmd;
}

void ComputerPlayer::timeLimit(int minTimeLimit, int maxTimeLimit) {
    minTimeMillis = minTimeLimit;
    maxTimeMillis = maxTimeLimit;
    if (currentSearch) currentSearch->timeLimit(minTimeLimit, maxTimeLimit, -1);
}

// Returns an empty string when no claim holds. The first n entries of list are the keys of the
// positions before pos; entry n is overwritten, and pos is restored before returning.
std::string ComputerPlayer::canClaimDraw(Position& pos, std::vector<uint64_t>& list, int n,
                                         const Move& move) {
    if (pos.halfMoveClock >= 100) return "draw 50";
    // Earlier positions with the same side to move, at least four plies back and after the
    // last capture or pawn move; two of them equal to pos make pos the third occurrence.
    int reps = 0;
    // pos would have index n, so with n = 8 and a clock of 5 only index 4 is compared, as stop is
    // 3.
    for (int i = n - 4, stop = std::max(0, n - pos.halfMoveClock); i >= stop; i -= 2)
        if (list[size_t(i)] == pos.hashKey) reps++;
    if (reps >= 2) return "draw rep";

    // The text must be made before the move is, since it is written relative to the position it is
    // played from.
    const std::string text = TextIO::moveToString(pos, move, false);
    if (int(list.size()) <= n) list.resize(size_t(n) + 1, 0);
    list[size_t(n)] = pos.hashKey;
    UndoRecord ui;
    pos.makeMove(move, ui);
    std::string result;
    if (pos.halfMoveClock >= 100) {
        result = "draw 50 " + text;
    } else {
        reps = 0;
        // The new position would have index n + 1, hence the start at n - 3. A capture or pawn
        // move resets the clock, which puts stop at n + 1 and skips the loop.
        for (int i = n - 3, stop = std::max(0, n + 1 - pos.halfMoveClock); i >= stop; i -= 2)
            if (list[size_t(i)] == pos.hashKey) reps++;
        if (reps >= 2) result = "draw rep " + text;
    }
    pos.undoMove(move, ui);
    return result;
}

std::pair<Move, std::string> ComputerPlayer::searchPosition(Position& pos, int maxTime) {
    SearchSetup s(*this, pos, {});
    if (s.moves.size == 0) {
        // Nothing to play: answer with what the position is worth.
        Move none;
        // Checkmate scores as a loss for the side to move, stalemate as 0.
        none.score = MoveGen::inCheck(pos) ? -(MATE0 - 1) : 0;
        return {none, ""};
    }
    s.sc->timeLimit(maxTime, maxTime, -1);
    const Move best = s.sc->iterativeDeepening(s.moves, -1, -1, 1, false, 0, false);
    std::string text = TextIO::moveToString(pos, best, false) + " ";
    UndoRecord ui;
    pos.makeMove(best, ui);
    // best is already in the text, so the table supplies the continuation from the position after
    // it.
    text += tt.extractPV(pos);
    pos.undoMove(best, ui);
    return {best, text};
}
