/*
 * Finds a best move by iterative deepening: each root move is searched with an alpha-beta window,
 * interior nodes recurse in negaScout, and leaves end in quiesce. The root window is widened
 * around the previous score until the result lies inside. All levels share one position that is
 * changed in place, one list of position keys and one record per ply, so a move, its key and its
 * flags have to be put back in reverse order. Two exceptions cut through the recursion without
 * that clean-up: StopSearch ends the whole search, HelperThreadResult replaces one root job, and
 * their handlers restore the shared state from copies. The transposition table carries moves,
 * bounds and busy marks between nodes and threads.
 */
#include "search.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "moveGen.hpp"
#include "parameters.hpp"
#include "tbprobe.hpp"
#include "util.hpp"

namespace {

/** Ordering weight by piece code: most valuable victim first, least valuable attacker next. */
constexpr int orderWeight[PIECE_CODES] = {0, 5, 4, 3, 2, 2, 1, 5, 4, 3, 2, 2, 1};

// Indexed by remaining depth; entry 0 is a filler, since negaScout has gone to quiescence before a
// depth of 0 could reach this table. Depths 2 and 3 share one margin. A use with depth above 3
// would read past the end, so the depth test at the use and this size belong together.
constexpr int razorMargin[4] = {0, razorMargin1, razorMargin2, razorMargin2};
// Indexed by remaining depth 1 to 4; the guard depth <= 4 in negaScout must match the size.
constexpr int reverseFutilityMargin[5] = {0, reverseFutilityMargin1, reverseFutilityMargin2,
                                          reverseFutilityMargin3, reverseFutilityMargin4};
// Added to the static evaluation as the most a quiet move is expected to gain at that depth.
constexpr int futilityMargin[5] = {0, futilityMargin1, futilityMargin2, futilityMargin3,
                                   futilityMargin4};
// Position in the ordered move list from which weak-looking moves are skipped, by remaining depth
// 1 to 4.
constexpr int lmpMoveCountLimit[5] = {0, lmpMoveCountLimit1, lmpMoveCountLimit2, lmpMoveCountLimit3,
                                      lmpMoveCountLimit4};
// Used instead when the evaluation has dropped since the side's previous move.
constexpr int lmpMoveCountLimitWorse[5] = {0, 2, 4, 7, 15};

/** No late move pruning. */
constexpr int NO_LMP_LIMIT = MoveList::MAX_MOVES;

// Scores beyond 16000 on either side encode a distance to mate rather than an evaluation; exactly
// 16000 still counts as ordinary.
constexpr bool isMateScore(int s) {
    return s > 16000 || s < -16000;
}

// Kings and pawns are left out, so an empty result means a bare king or a king with pawns.
uint64_t nonPawnPieces(const Position& pos, bool white) {
    return white ? pos.pieceBitboards[WHITE_QUEEN] | pos.pieceBitboards[WHITE_ROOK] |
                       pos.pieceBitboards[WHITE_BISHOP] | pos.pieceBitboards[WHITE_KNIGHT]
                 : pos.pieceBitboards[BLACK_QUEEN] | pos.pieceBitboards[BLACK_ROOK] |
                       pos.pieceBitboards[BLACK_BISHOP] | pos.pieceBitboards[BLACK_KNIGHT];
}

/** Null move, reverse futility and late move pruning assume the side to move is not in
 *  zugzwang, which is rare while it has a piece and a pawn. */
bool hasPieceAndPawn(const Position& pos) {
    const bool w = pos.whiteToMove;
    return nonPawnPieces(pos, w) != 0 && pos.pieceBitboards[w ? WHITE_PAWN : BLACK_PAWN] != 0;
}

/** Swaps the highest-scored of moves[i..] (the first of equal ones) into place i. */
void selectBest(MoveList& moves, int i) {
    // One step of a selection sort: callers run it just before they use place i, so a cutoff after
    // a few moves saves sorting the rest. The strict comparison keeps the first of equal scores,
    // but the swap can change the order of the moves behind it.
    int best = i;
    int bestScore = moves[i].score;
    for (int j = i + 1; j < moves.size; j++) {
        if (moves[j].score > bestScore) {
            best = j;
            bestScore = moves[j].score;
        }
    }
    if (best != i) std::swap(moves[i], moves[best]);
}

// A span of zero milliseconds gives 0 instead of a division by zero.
int64_t nodesPerSecond(int64_t nodes, int64_t millis) {
    return millis > 0 ? nodes * 1000 / millis : 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction and set-up

Search::Search(const Position& pos0, const std::vector<uint64_t>& posHashList0,
               int posHashListSize0, SearchTables& st, Communicator& comm0,
               TreeLoggerWriterDummy& logFile0)
    : pos(pos0), eval(st.et), kt(st.kt), ht(st.ht), tt(st.tt), comm(comm0), logFile(logFile0),
      stopHandler(new DefaultStopHandler(*this)) {
    for (SearchTreeInfo& sti : searchTreeInfo) sti = SearchTreeInfo();
    init(pos0, posHashList0, posHashListSize0);
}

Search::~Search() = default;

void Search::init(const Position& pos0, const std::vector<uint64_t>& posHashList0,
                  int posHashListSize0) {
    pos = pos0;
    posHashList = posHashList0;
    // Keys below posHashFirstNew are game history, keys from there on are pushed by the search.
    // The repetition test in negaScout treats the two groups differently.
    posHashListSize = posHashFirstNew = std::max(posHashListSize0, 0);
    // Room for one key per ply of the longest line.
    const size_t needed = size_t(posHashListSize) + MAX_PLIES;
    // The pushes in searchRootChild and negaScout do not check the size, so the spare room has to
    // be here before a search starts. A longer list is left as it is.
    if (posHashList.size() < needed) posHashList.resize(needed, 0);

    // Negative values mean no limit throughout the stop logic.
    minTimeMillis.store(-1, std::memory_order_relaxed);
    maxTimeMillis.store(-1, std::memory_order_relaxed);
    earlyStopPercentage.store(85, std::memory_order_relaxed);
    searchNeedMoreTime = false;
    timeFactor = 1.0;
    maxNodes = -1;
    minProbeDepth = 0;
    nodesToGo = 0;
    nodesBetweenTimeCheck = 1000;
    strength = 1000;
    weak = false;
    randomSeed = 0;
    maxNPS = 0;
    totalNodes = 0;
    tbHits = 0;
    tLastStats = currentTimeMillis();
}

void Search::setWhiteContempt(int whiteContempt) {
    eval.whiteContempt = whiteContempt;
    // The value also goes to the table object that the threads share, so only thread 0 writes it;
    // each thread sets its own evaluator.
    if (threadNo == 0) tt.getTT().setWhiteContempt(whiteContempt);
}

void Search::initSearchTreeInfo() {
    const bool useNullMove = EngineOptions::useNullMove->value;
    // Run before a search and again after a helper result has unwound the recursion, because null
    // move, singularity and busy handling set these flags temporarily and an exception skips their
    // reset. The other fields of the records are not touched.
    for (SearchTreeInfo& sti : searchTreeInfo) {
        sti.allowNullMove = useNullMove;
        sti.singularMove = Move();
        sti.abdadaExclusive = false;
    }
}

void Search::timeLimit(int minTimeLimit, int maxTimeLimit, int earlyStop) {
    minTimeMillis.store(minTimeLimit, std::memory_order_relaxed);
    maxTimeMillis.store(maxTimeLimit, std::memory_order_relaxed);
    // Zero or a negative percentage selects 85. A value above 100 is more than a percentage: it
    // switches limitReached to a rule in which timeFactor plays no part.
    earlyStopPercentage.store(earlyStop > 0 ? earlyStop : 85, std::memory_order_relaxed);
}

void Search::depthNodeLimit(int maxDepth, int64_t maxNodes) {
    // Kept apart from maxNodes, which iterativeDeepening overwrites at its start, so these limits
    // can be given while a search runs. Neither init nor the driver resets them.
    lateMaxNodes.store(maxNodes, std::memory_order_relaxed);
    lateMaxDepth.store(maxDepth, std::memory_order_relaxed);
}

void Search::setStrength(int strength0, uint64_t randomSeed0, int maxNPS0) {
    randomSeed = randomSeed0;
    maxNPS = maxNPS0;
    // Clamped to 0..1000; only values below 1000 turn on the random skipping of moves.
    strength = std::min(std::max(strength0, 0), 1000);
    weak = strength < 1000;
    // With a speed cap the stop test must run often enough to sleep in small portions: about a
    // hundredth of a second's worth of nodes. A cap of 5000 gives a test every 50 nodes, a cap of
    // 50 is raised to 1, and 200000 is held at 1000.
    nodesBetweenTimeCheck = maxNPS <= 0 ? 1000 : std::min(std::max(maxNPS / 100, 1), 1000);
}

// ---------------------------------------------------------------------------------------------
// Stop decision and statistics

bool Search::limitReached(int64_t nodes) const {
    // Decides on time first, then nodes, then late depth. With a negative minimum time only
    // maxTime counts, and only while searchNeedMoreTime is set. With an early stop percentage
    // above 100 the plain minimum applies, or the maximum when more time is needed.
    const int64_t elapsed = currentTimeMillis() - tStart;
    const int64_t minTime = minTimeMillis.load(std::memory_order_relaxed);
    const int64_t maxTime = maxTimeMillis.load(std::memory_order_relaxed);
    if (minTime < 0) {
        if (searchNeedMoreTime && maxTime >= 0 && elapsed >= maxTime) return true;
    } else if (earlyStopPercentage.load(std::memory_order_relaxed) > 100) {
        if (searchNeedMoreTime) {
            if (maxTime >= 0 && elapsed >= maxTime) return true;
        } else if (elapsed >= minTime) {
            return true;
        }
    } else {
        // The minimum is stretched by timeFactor but never beyond the maximum: 1000 ms with factor
        // 1.5 and a maximum of 1200 stops at 1200. A negative maximum makes the smaller value
        // negative too, which means no time limit.
        const int64_t limit =
            searchNeedMoreTime ? maxTime : std::min(maxTime, int64_t(minTime * timeFactor));
        if (limit >= 0 && elapsed >= limit) return true;
    }

    // The count passed in includes the helpers' nodes, so the limit holds for all threads
    // together.
    if (maxNodes >= 0 && nodes >= maxNodes) return true;
    const int64_t lateNodes = lateMaxNodes.load(std::memory_order_relaxed);
    if (lateNodes >= 0 && nodes >= lateNodes) return true;
    // An iteration beyond a depth limit set late is cut off; one at the limit is finished.
    const int lateDepth = lateMaxDepth.load(std::memory_order_relaxed);
    return lateDepth >= 0 && rootDepth > lateDepth;
}

bool Search::shouldStop() {
    // A helper's result for the current root job replaces this thread's own search of it.
    struct Handler : Communicator::CommandHandler {
        // Bound to the job that is current when the poll starts; results of jobs that have been
        // superseded carry another id and are ignored.
        explicit Handler(int jobId0) : jobId(jobId0) {}
        void reportResult(int id, int score) override {
            // Leaves poll and the whole recursion at once; negaScoutRoot catches it, restores the
            // position and takes the score as its own result.
            if (id == jobId) throw HelperThreadResult(score);
        }
        int jobId;
    };
    Handler handler(jobId);
    comm.poll(handler);

    const int64_t nodes = totalNodes + int64_t(comm.getNodesSearched());
    // Checked after the poll, so a helper result that has arrived wins over a stop.
    if (limitReached(nodes)) return true;

    if (maxNPS > 0) {
        const int64_t e = currentTimeMillis() - tStart;
        // The search is ahead of its cap when the nodes exceed cap times elapsed seconds. With a
        // cap of 1000, 3000 nodes after 2000 ms give 3000000 > 2000000, and the wake-up time is
        // tStart + 3000 ms. At least 1 ms is assumed, so the right side is never zero.
        if (nodes * 1000 > int64_t(maxNPS) * std::max(e, int64_t(1))) {
            // Short naps, each followed by a look at the limits: a low cap can owe seconds of
            // sleep, and "stop" or "ponderhit" reach the search only through the limits.
            const int64_t wakeUp = tStart + nodes * 1000 / maxNPS;
            for (int64_t now = currentTimeMillis(); now < wakeUp; now = currentTimeMillis()) {
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::min<int64_t>(wakeUp - now, 5)));
                if (limitReached(nodes)) return true;
            }
        }
    }

    // notifyPV also sets tLastStats, so a fresh line postpones the periodic statistics by a
    // second.
    if (currentTimeMillis() - tLastStats >= 1000) notifyStats();
    return false;
}

void Search::notifyStats() {
    const int64_t now = currentTimeMillis();
    if (listener) {
        const int64_t time = now - tStart;
        const int64_t nodes = totalNodes + int64_t(comm.getNodesSearched());
        listener->notifyStats(nodes, nodesPerSecond(nodes, time), tt.getTT().getHashFull(),
                              tbHits + int64_t(comm.getTbHits()), time);
    }
    // Set even without a listener; otherwise shouldStop would come back here at each test once a
    // second had passed.
    tLastStats = now;
}

bool Search::weakPlaySkipMove(const Position& p, const Move& m, int ply) const {
    // The keys of the moving piece on both squares make the number differ from move to move.
    const int mover = p.getPiece(m.from);
    // No generator state is involved: the same position, seed and move give the same answer, so a
    // move skipped once is skipped again in a re-search. The move must not be on the board,
    // because the mover is read from its starting square.
    uint64_t h = p.hashKey ^ randomSeed ^ Position::pieceHashKeys[mover][m.from] ^
                 Position::pieceHashKeys[mover][m.to];
    if (m.promotion != EMPTY) h ^= Position::pieceHashKeys[m.promotion][m.to];
    // Maps the hash to a fraction from 0 up to but not including 1.
    const double r = double((h & 0x7FFFFFFFFFFFFFFFULL) % 1000000000ULL) / 1e9;

    const int mtrl = p.whiteMaterial + p.blackMaterial;
    // Scales the effect of ply by material, from 30 in the barest endings to 100 with much on the
    // board; a sum of 2508 gives 30 + 35 = 65.
    const int c = mtrl > 5016 ? 100 : mtrl < 0 ? 30 : 30 + mtrl * 70 / 5016;
    // Chance of seeing the move, falling with ply and rising with strength. At ply 0 and strength
    // 500 the exponent is (17 - 25) / 3 = -2.67, so g is about 0.935; at strength 0 it is about
    // 0.003.
    const double g = 1 / (1 + std::exp(ply * c * 0.01 + (17 - strength * 0.001 * 50) / 3));
    const bool capture = p.getPiece(m.to) != EMPTY;
    // Two plies up is the same side's previous move, so this asks whether the piece that just
    // moved moves again.
    const bool samePiece = ply >= 2 && m.from == searchTreeInfo[ply - 2].currentMove.to;
    // Captures, moves near the root and moves of the same piece get two chances to be seen: g =
    // 0.935 becomes about 0.996.
    const double keep = (capture || ply <= 1 || samePiece) ? 1 - (1 - g) * (1 - g) : g;
    return r > keep;
}

// ---------------------------------------------------------------------------------------------
// Driver

void Search::getRootMoves(const MoveList& rootMovesIn, std::vector<MoveInfo>& rootMoves,
                          int maxDepth) {
    MoveList moves = rootMovesIn;
    // Tables narrow the root only for a limited search; unlimited analysis keeps the full list.
    if (maxTimeMillis.load(std::memory_order_relaxed) >= 0 || maxNodes >= 0 || maxDepth >= 0) {
        MoveList legal;
        MoveGen::generateLegal(pos, legal);
        // Equal size means the caller passed the full set of legal moves. A list that was
        // restricted beforehand is left alone.
        if (legal.size == moves.size) {
            std::vector<Move> movesToSearch;
            if (TBProbe::filterRootMoves(pos, legal, movesToSearch, tt.getTT()))
                moves.filter(movesToSearch);
        }
    }
    scoreMoveList(moves, 0, 0);
    // Repeated selection sorts the whole list, unlike the lazy use inside the tree.
    for (int i = 0; i < moves.size; i++) selectBest(moves, i);

    // Weak play thins the root: one random move always stays, each other one with chance p.
    const int n = moves.size;
    std::vector<bool> keep(size_t(n), false);
    if (n > 0) {
        uint64_t b = randomSeed ^ pos.hashKey;
        // This guaranteed move keeps rootMoves non-empty for a non-empty input, on which the
        // driver relies when it reads rootMoves[0].
        keep[size_t(b % uint64_t(n))] = true;
        // Strength 50 gives 0.25. From 100 upwards the value is 1.0, and since the random fraction
        // stays below 1, all moves are kept.
        const double p = strength >= 100 ? 1.0 : strength * strength * 0.0001;
        for (int j = 0; j < n; j++) {
            // Advanced for the kept move as well, so the numbers drawn for the later moves do not
            // depend on which one was kept.
            b = b * 0x5851f42d4c957f2dULL + 0x14057b7ef767814fULL;
            if (!keep[size_t(j)])
                keep[size_t(j)] = double((b & 0x7FFFFFFFFFFFFFFFULL) % 1000000000ULL) / 1e9 < p;
        }
    }
    rootMoves.clear();
    for (int i = 0; i < n; i++) {
        if (!keep[size_t(i)]) continue;
        MoveInfo mi;
        mi.move = moves[i];
        rootMoves.push_back(mi);
    }
}

Move Search::iterativeDeepening(const MoveList& scMovesIn, int maxDepth, int64_t initialMaxNodes,
                                int maxPV, bool onlyExact, int minProbeDepth0, bool clearHistory) {
    tStart = currentTimeMillis();
    totalNodes = 0;
    tbHits = 0;
    nodesToGo = 0;
    // No moves to search gives an empty move; the counters are already reset by then.
    if (scMovesIn.size <= 0) return Move();

    kt.clear();
    maxNodes = initialMaxNodes;
    const bool tbAvailable = TBProbe::tablesAvailable();
    // Without tables the value 100 switches probing off: the driver limits its depth to 100 and a
    // child has at most 99 left, so depth >= minProbeDepth is never true.
    minProbeDepth = tbAvailable ? minProbeDepth0 : 100;
    // With neither tables nor a depth or node limit, the transposition table object is asked to
    // supply endgame data for this position; on success probing starts at depth 1.
    if (maxDepth < 0 && maxNodes < 0 && !tbAvailable) {
        if (tt.getTT().updateTB(pos, maxTimeMillis)) minProbeDepth = 1;
    }

    std::vector<MoveInfo> rootMoves;
    getRootMoves(scMovesIn, rootMoves, maxDepth);
    // StopSearch leaves moves on the board, so the root and the length of the key list are saved
    // for the handler below.
    const Position rootPos(pos);
    const int rootListSize = posHashListSize;
    if (maxDepth < 0 || maxDepth > 100) maxDepth = 100;
    const int nRoot = int(rootMoves.size());
    // No line asked for: one iteration of a single line, as the stop rule below wants.
    const bool stopAfterIteration = maxPV < 1;
    // Limited to 1..nRoot, since the code below indexes rootMoves with maxPV - 1.
    maxPV = std::min(std::max(maxPV, 1), nRoot);
    // searchRootChild stores this in the ply 0 record, where nodes at ply 2 compare their own
    // evaluation with it.
    const int rootEval = eval.staticEval(pos);
    initSearchTreeInfo();
    ht.reScale();
    comm.sendInitSearch(pos, posHashList, posHashListSize, clearHistory, eval.whiteContempt);
    // Gives an answer even if the search is stopped before the first root move is finished.
    Move bestMove = rootMoves[0].move;
    timeFactor = 1.0;
    // With several lines the root itself is game history: only a second repetition draws.
    if (maxPV > 1) posHashFirstNew++;

    try {
        bool firstIteration = true;
        bool mateResearch = false;
        int depth = 1;
        while (true) {
            // limitReached compares this with the late depth limit to cut off an iteration that
            // lies beyond it.
            rootDepth = depth;
            if (listener) listener->notifyDepth(depth);
            bool needMaxTime = false;
            for (int mi = 0; mi < nRoot; mi++) {
                searchRootMove(rootMoves, mi, depth, maxPV, firstIteration, mateResearch, rootPos,
                               rootEval, bestMove, needMaxTime);
                // This test between moves is left out in the first iteration, so that the root
                // moves get a real score before time can end the loop. A stop raised inside the
                // tree still applies.
                if (!firstIteration) {
                    const int64_t limit = needMaxTime
                                              ? maxTimeMillis.load(std::memory_order_relaxed)
                                              : minTimeMillis.load(std::memory_order_relaxed);
                    if (limit >= 0 && currentTimeMillis() - tStart >= limit) break;
                }
            }

            // A best move that took a small share of the work is uncertain: take more time.
            const double x = totalNodes > 0 ? double(rootMoves[0].nodes) / double(totalNodes) : 0;
            // Maps the share of nodes spent on the first move to a time factor. A share of 0.3
            // gives 3.5 - 1.25 = 2.25, a share of 0.7 gives 1 - 0.28 = 0.72, and a clearly
            // dominant move gives 0.3.
            const double f = x < 0.2    ? 3.5
                             : x < 0.4  ? 3.5 - 2.5 * (x - 0.2) / 0.2
                             : x < 0.6  ? 1.0
                             : x < 0.85 ? 1 - 2.8 * (x - 0.6)
                                        : 0.3;
            // Averaging with the old factor softens jumps between iterations: 1.0 followed by 0.3
            // gives 0.65.
            timeFactor = (f + timeFactor) / 2;

            bool stop = false;
            const int64_t maxTime = maxTimeMillis.load(std::memory_order_relaxed);
            if (maxTime >= 0) {
                const int64_t elapsed = currentTimeMillis() - tStart;
                const double minTime = double(minTimeMillis.load(std::memory_order_relaxed));
                const int esp = earlyStopPercentage.load(std::memory_order_relaxed);
                // Decides whether another iteration may begin. With a minimum of 1000 ms, 85
                // percent and factor 0.65, none is started after 552.5 ms.
                if (elapsed > minTime * esp / 100 * timeFactor || elapsed >= maxTime) stop = true;
            }
            if (depth >= maxDepth) stop = true;
            const int64_t nodes = totalNodes + int64_t(comm.getNodesSearched());
            if (maxNodes >= 0 && nodes >= maxNodes) stop = true;
            const int lateDepth = lateMaxDepth.load(std::memory_order_relaxed);
            if (lateDepth >= 0 && depth >= lateDepth) stop = true;
            const int64_t lateNodes = lateMaxNodes.load(std::memory_order_relaxed);
            if (lateNodes >= 0 && nodes >= lateNodes) stop = true;
            if (stopAfterIteration) stop = true;
            // Ends the search when each requested line is a mate and the iteration was at least as
            // deep as the mate is long. A score of MATE0 - 6 needs depth 6.
            bool allMates = true;
            for (int i = 0; i < maxPV; i++) {
                const int s = rootMoves[size_t(i)].move.score;
                if (!isMateScore(s) || depth < MATE0 - std::abs(s)) allMates = false;
            }
            if (allMates) stop = true;
            if (stop) break;

            // Moves that needed much work are tried early among the non-principal ones.
            if (firstIteration) {
                // Only the records behind the principal lines are sorted; searchRootMove keeps the
                // front ones in order itself. After depth 1 the scores serve as the key, later the
                // node counts, and the stable sort leaves ties as they were.
                std::stable_sort(rootMoves.begin() + maxPV, rootMoves.end(),
                                 [](const MoveInfo& a, const MoveInfo& b) {
                                     return a.move.score > b.move.score;
                                 });
            } else {
                std::stable_sort(
                    rootMoves.begin() + maxPV, rootMoves.end(),
                    [](const MoveInfo& a, const MoveInfo& b) { return a.nodes > b.nodes; });
            }
            // When the last principal line ends in being mated, the same depth is run once more,
            // now with the early acceptance of such a score switched off in searchRootMove. The
            // flag stays set, so a depth is repeated at most once per search.
            if (!mateResearch && rootMoves[size_t(maxPV - 1)].mated)
                mateResearch = true;
            else
                depth++;
            firstIteration = false;
        }
    } catch (const StopSearch&) {
        // The interrupted moves were never taken back, so position and key count return to the
        // root state here.
        pos = rootPos;
        posHashListSize = rootListSize;
    }
    notifyStats();
    // bestMove may be a move that has failed high while its final score was still being searched;
    // rootMoves[0] is the record ranked first at that moment.
    return onlyExact ? rootMoves[0].move : bestMove;
}

void Search::searchRootMove(std::vector<MoveInfo>& rootMoves, int mi, int depth, int maxPV,
                            bool firstIteration, bool mateResearch, const Position& rootPos,
                            int rootEval, Move& bestMove, bool& needMaxTime) {
    const Move m = rootMoves[size_t(mi)].move;
    const size_t lastPV = size_t(maxPV - 1);
    int alpha, beta, w;
    // Moves behind the principal lines only have to show whether they beat the last of those
    // lines, so a window of width one is enough.
    if (mi >= maxPV) {
        const int s = rootMoves[lastPV].move.score;
        alpha = s;
        beta = s + 1;
        w = std::abs(s) <= 16000 ? int(aspirationWindow) : 3000;
    } else {
        const int s = m.score;
        // Ordinary scores get a narrow window around the previous result. Mate scores jump further
        // between iterations and get 3000.
        w = std::abs(s) <= 16000 ? int(aspirationWindow) : 3000;
        if (firstIteration) {
            alpha = -MATE0;
            beta = MATE0;
        } else {
            alpha = std::max(s - w, -MATE0);
            beta = std::min(s + w, MATE0);
        }
    }
    // The two sides widen separately, and each step is half as large again as the last: 20, 30,
    // 45.
    int stepLow = w, stepHigh = w;

    // While the first move is searched the stop test uses the normal time; for later moves it may
    // run to the maximum.
    searchNeedMoreTime = mi > 0;
    if (listener && currentTimeMillis() - tStart >= 1000) listener->notifyCurrMove(m, mi + 1);

    // Has to be worked out before the move is made; the child receives it as its own in-check
    // state.
    const bool givesCheck = MoveGen::givesCheck(pos, m);
    int lmr = 0;
    if (depth > 2 && pos.getPiece(m.to) == EMPTY && m.promotion == EMPTY && !givesCheck &&
        !passedPawnPush(m) && mi >= maxPV + rootLMRMoveCount)
        lmr = 1;

    const int64_t nodesBefore = totalNodes;
    int score = searchRootChild(m, mi, alpha, beta, depth - 1 - lmr, rootEval, givesCheck);
    // A reduced result above alpha is not trusted and is repeated at full depth.
    if (lmr > 0 && score > alpha)
        score = searchRootChild(m, mi, alpha, beta, depth - 1, rootEval, givesCheck);
    storeRootResult(rootMoves[size_t(mi)], score, alpha, beta, depth, rootPos);
    if (mi < maxPV || score > rootMoves[lastPV].move.score) notifyPV(rootMoves, mi, maxPV);

    // Aspiration: widen the failing side of the window until the score lies inside.
    while (true) {
        // A principal move needs a score strictly inside the window. For the others a score at or
        // below alpha is also final, as it only says that they are not good enough.
        bool final = score < beta && (mi >= maxPV || score > alpha);
        // A principal move found to be mated is accepted at once the first time. The driver then
        // repeats the depth, and in that pass the window is opened fully.
        if (!final && mi < maxPV && score <= alpha && score < -16000 &&
            !rootMoves[size_t(mi)].mated && !mateResearch)
            final = true;
        if (final) break;
        if (score <= alpha) {
            // For a mate score the step is MATE0, which after the clamp opens this side of the
            // window completely.
            const int k = score < -16000 ? MATE0 : stepLow;
            alpha = std::max(score - k, -MATE0);
            stepLow = k * 3 / 2;
            // The score of a principal move has dropped, so up to twice the normal time or more is
            // allowed and the running iteration may use the maximum.
            timeFactor = std::max(timeFactor, 2.0);
            searchNeedMoreTime = true;
            needMaxTime = true;
        } else {
            const int k = score > 16000 ? MATE0 : stepHigh;
            beta = std::min(score + k, MATE0);
            stepHigh = k * 3 / 2;
            // A later line that fails high has only shown that it beats its own window; it
            // replaces the best move only when it also beats the first line.
            if (mi == 0 || score > rootMoves[0].move.score) bestMove = m;
            if (mi > 0) {
                timeFactor = std::max(timeFactor, 1.0);
                needMaxTime = true;
            }
        }
        score = searchRootChild(m, mi, alpha, beta, depth - 1, rootEval, givesCheck);
        storeRootResult(rootMoves[size_t(mi)], score, alpha, beta, depth, rootPos);
        notifyPV(rootMoves, mi, maxPV);
    }

    MoveInfo& info = rootMoves[size_t(mi)];
    info.mated = score < -16000;
    // Added up over iterations, including the re-searches, which makes the count comparable with
    // totalNodes when the driver computes the first move's share.
    info.nodes += uint64_t(totalNodes - nodesBefore);
    if (mi < maxPV || score > rootMoves[lastPV].move.score) {
        int j = 0;
        while (j < mi && rootMoves[size_t(j)].move.score >= score) j++;
        // The record goes in front of the first one with a lower score and those between move back
        // by one. With scores 50, 30, 10 and a new 40 at index 3, the order becomes 50, 40, 30,
        // 10. Equal scores keep the earlier move ahead.
        std::rotate(rootMoves.begin() + j, rootMoves.begin() + mi, rootMoves.begin() + mi + 1);
    }
    // Replaces the provisional choice made on a fail high, since the move may not have kept its
    // score after the window was widened.
    bestMove = rootMoves[0].move;
}

int Search::searchRootChild(const Move& m, int mi, int alpha, int beta, int depth, int rootEval,
                            bool givesCheck) {
    // The key of the position before the move is pushed; the repetition test relies on the list
    // holding the predecessors and not the current position.
    posHashList[size_t(posHashListSize++)] = pos.hashKey;
    UndoRecord ui;
    pos.makeMove(m, ui);
    totalNodes++;
    nodesToGo--;
    SearchTreeInfo& sti = searchTreeInfo[0];
    sti.currentMove = m;
    sti.currentMoveNo = mi;
    sti.evalScore = rootEval;
    // A stop passes through here without undoing the move, which the driver repairs. A helper
    // result is caught inside the call, with the board as it was after the move, so the undo below
    // fits.
    const int score = -negaScoutRoot(-beta, -alpha, depth, givesCheck);
    pos.undoMove(m, ui);
    posHashListSize--;
    return score;
}

void Search::storeRootResult(MoveInfo& info, int score, int alpha, int beta, int depth,
                             const Position& rootPos) {
    info.depth = depth;
    info.alpha = alpha;
    info.beta = beta;
    info.move.score = score;
    info.pv.clear();
    tt.getTT().extractPVMoves(rootPos, info.move, info.pv);
    // Only mate lines are extended from the tables, and only without a time limit.
    if (maxTimeMillis.load(std::memory_order_relaxed) < 0 && std::abs(score) > 16000)
        TBProbe::extendPV(rootPos, info.pv, tt.getTT());
}

int Search::negaScoutRoot(int alpha, int beta, int depth, bool inCheck) {
    const SearchTreeInfo sti0 = searchTreeInfo[0];
    // A new number per root job lets shouldStop tell a current helper result from a late one.
    jobId++;
    comm.sendStartSearch(jobId, sti0, alpha, beta, depth);
    const Position savedPos(pos);
    const int savedListSize = posHashListSize;
    try {
        return negaScout(depth >= minProbeDepth, alpha, beta, 1, depth, -1, inCheck);
    } catch (const HelperThreadResult& res) {
        // The abandoned recursion may have left null move off or a singular move set, and the ply
        // 0 record may hold a marker move. The flags are reset first and the saved ply 0 record is
        // put back after, so that it is not overwritten.
        initSearchTreeInfo();
        searchTreeInfo[0] = sti0;
        pos = savedPos;
        posHashListSize = savedListSize;
        // The score is seen from the side to move after the root move, just like that of
        // negaScout, and the caller negates it.
        return res.score;
    }
}

void Search::notifyPV(const MoveInfo& info, int multiPVIndex) {
    // A depth of 0 or less marks a record that has not been searched yet.
    if (info.depth <= 0 || !listener) return;
    const int64_t now = currentTimeMillis();
    const int64_t time = now - tStart;
    const int64_t nodes = totalNodes + int64_t(comm.getNodesSearched());
    int score = info.move.score;
    bool isMate = false;
    if (score > 16000) {
        isMate = true;
        // Converts plies to moves. Mate by the root move itself scores MATE0 - 2 and is shown as
        // 1.
        score = (MATE0 - score) / 2;
    } else if (score < -16000) {
        isMate = true;
        // Being mated by the reply to the root move scores 3 - MATE0, which gives -1.
        score = -((score + MATE0 - 1) / 2);
    }
    // The window stored with the record tells whether the score is exact or only a bound.
    const bool upperBound = info.move.score <= info.alpha;
    const bool lowerBound = info.move.score >= info.beta;
    listener->notifyPV(info.depth, score, time, nodes, nodesPerSecond(nodes, time), isMate,
                       upperBound, lowerBound, info.pv, multiPVIndex,
                       tbHits + int64_t(comm.getTbHits()));
    tLastStats = now;
}

void Search::notifyPV(const std::vector<MoveInfo>& moveInfo, int mi, int maxPV) {
    // Record mi has not moved to its rank yet: report it where it will end up.
    const MoveInfo& cur = moveInfo[size_t(mi)];
    const bool moveUp = cur.move.score > cur.alpha;
    bool miDone = false;
    int line = 0;
    int lastHandled = -1;
    auto report = [&](int idx) {
        // With a single line the index is -1, which keeps it apart from the numbered lines of
        // several.
        notifyPV(moveInfo[size_t(idx)], maxPV > 1 ? line : -1);
        line++;
        lastHandled = idx;
    };
    for (int i = 0; i < int(moveInfo.size()) && line < maxPV; i++) {
        if (i == mi) {
            if (!miDone) {
                report(mi);
                miDone = true;
            }
            continue;
        }
        if (!miDone && moveUp && moveInfo[size_t(i)].move.score < cur.move.score) {
            report(mi);
            miDone = true;
            if (line >= maxPV) break;
        }
        report(i);
    }
    // Lines not yet searched in this iteration are reported with their older depth. If such a line
    // came last, the current depth is announced again.
    if (listener && lastHandled >= 0 && lastHandled != mi &&
        moveInfo[size_t(lastHandled)].depth != cur.depth)
        listener->notifyDepth(cur.depth);
}

// ---------------------------------------------------------------------------------------------
// Node search

bool Search::passedPawnPush(const Move& m) const {
    // The piece is read from the starting square, so the move must not have been made. White pawns
    // count from rank index 5 and Black's from index 2, which are mirror images.
    const int p = pos.getPiece(m.from);
    if (p == WHITE_PAWN)
        return Square::getY(m.to) >= 5 &&
               (BitBoard::whitePassedPawnMask[m.to] & pos.pieceBitboards[BLACK_PAWN]) == 0;
    if (p == BLACK_PAWN)
        return Square::getY(m.to) <= 2 &&
               (BitBoard::blackPassedPawnMask[m.to] & pos.pieceBitboards[WHITE_PAWN]) == 0;
    return false;
}

// Checkmate takes precedence over the fifty-move draw, so the moves have to be generated when in
// check; in other cases the score is 0 without that work.
__attribute__((noinline)) int Search::fiftyMoveScore(int ply, bool inCheck) {
    if (inCheck) {
        MoveList moves;
        MoveGen::generatePseudoLegal(pos, moves);
        MoveGen::removeIllegalMoves(pos, moves);
        if (moves.size == 0) return ply - (MATE0 - 1);
    }
    return 0;
}

bool Search::shouldExtendCapture(const Move& m, int recaptureSquare) {
    const int captured = pos.getPiece(m.to);
    if (captured == EMPTY) return false;
    // A recapture counts when the exchange keeps the captured value to within 49. An en-passant
    // capture never gets here, because its target square is empty.
    if (m.to == recaptureSquare) {
        const int v = pieceValue[captured];
        if (SEE(m, v - 50, v - 49) > v - 50) return true;
    }
    if (captured == WHITE_PAWN || captured == BLACK_PAWN) return false;
    // Taking the opponent's last piece while owning only pawns: a king and pawn ending.
    const bool wtm = pos.whiteToMove;
    // The opponent's pieces other than king and pawns must consist of just the one being taken.
    if (nonPawnPieces(pos, !wtm) != BitBoard::bit(m.to)) return false;
    if (nonPawnPieces(pos, wtm) != 0) return false;
    // More than one pawn has to remain in total, otherwise the ending is not worth the extra ply.
    return pos.whitePawnMaterial + pos.blackPawnMaterial > pieceValue[WHITE_PAWN];
}

// Returns a score for the side to move that may lie outside the window and is then a bound, or
// BUSY_SCORE when another thread has the node and the caller set the exclusive flag. The position
// must come back unchanged on a normal return; exceptions are the one exit that leaves moves on
// the board.
template <bool tb>
int Search::negaScout(int alpha, int beta, const int ply, const int depth,
                      const int recaptureSquare, const bool inCheck) {
    // No score better than a mate at the next ply is possible.
    beta = std::min(beta, MATE0 - 1 - ply);
    // Clipping beta can empty the window when a shorter mate is already secured higher up; nothing
    // here can improve on it.
    if (alpha >= beta) return alpha;

    if (nodesToGo <= 0) {
        // Refilled before the test, so a test that returns false starts a full new interval.
        nodesToGo = nodesBetweenTimeCheck;
        if (stopHandler->shouldStop()) throw StopSearch();
    }

    // Checks, recaptures and singular moves extend lines without bound; the last per-ply
    // record ends them with a quiescence search, which needs no record below it.
    if (ply >= MAX_PLIES - 1) {
        q0Eval = UNKNOWN_SCORE;
        return quiesce(alpha, beta, ply, 0, inCheck);
    }

    SearchTreeInfo& sti = searchTreeInfo[ply];
    const uint64_t hKey = pos.hashKeyWithClock();
    sti.currentMove = Move();
    sti.currentMoveNo = -1;

    // Comes before the table probe, so a stored score cannot hide a draw by the clock.
    if (pos.halfMoveClock >= 100) return fiftyMoveScore(ply, inCheck);

    {
        const int n = posHashListSize;
        // The list holds the earlier positions, so the same side was to move at even distances,
        // and four plies is the shortest way back. With a clock of 6 and 20 keys, indices 16 and
        // 14 are compared; older positions lie behind a capture or pawn move.
        const int lo = std::max(n - pos.halfMoveClock, 0);
        int reps = 0;
        for (int i = n - 4; i >= lo; i -= 2) {
            if (posHashList[size_t(i)] == pos.hashKey) {
                if (i >= posHashFirstNew) return 0; // repeated inside this search
                // Positions from the game have to be met twice, which together with the current
                // one makes three.
                if (++reps >= 2) return 0;
            }
        }
    }

    // The singularity test searches this same position without its hash move. It must neither read
    // nor store the table entry, which would describe the position with all moves.
    const bool singularSearch = !sti.singularMove.isEmpty();
    const bool ttProbed = !singularSearch;
    TranspositionTable::TTEntry ent;
    ent.clear();
    Move hashMove;
    int evalScore = UNKNOWN_SCORE;
    if (singularSearch) {
        // The excluded move is ordered first as a hash move would be, and then skipped in the move
        // loop.
        hashMove = sti.singularMove;
    } else {
        tt.getTT().probe(hKey, ent);
        if (ent.getType() != T_EMPTY) {
            evalScore = ent.getEvalScore();
            hashMove = ent.getMove();
            const int score = ent.getScore(ply);
            // Table cutoffs are limited to null windows and to nodes whose remaining depth does
            // not exceed their ply, so principal nodes near the root are searched in full.
            if (beta == alpha + 1 || depth <= ply) {
                const int type = ent.getType();
                // A mate score from a shallower search still counts if that search was at least as
                // deep as the mate is long.
                const int plyToMate = MATE0 - std::abs(ent.getScore(0));
                const bool usable =
                    ent.getDepth() >= depth || (isMateScore(score) && ent.getDepth() >= plyToMate);
                bool cutOff = false;
                if (usable)
                    cutOff = type == T_EXACT || (type == T_GE && score >= beta) ||
                             (type == T_LE && score <= alpha);
                if (!cutOff)
                    cutOff =
                        (score > 16000 && score >= beta && type != T_LE) ||
                        (score < -16000 && score <= alpha && (type == T_EXACT || type == T_LE));
                if (cutOff) {
                    if (score >= beta && !hashMove.isEmpty() && pos.getPiece(hashMove.to) == EMPTY)
                        kt.addKiller(ply, hashMove);
                    sti.bestMove = hashMove;
                    sti.bestMove.score = 0;
                    return score;
                }
            }
        }
    }

    // Mark the node busy so that other threads turn to other moves first.
    if (depth > 6) {
        // The flag is read and cleared at once, so it cannot affect a later search at this ply.
        const bool exclusive = sti.abdadaExclusive;
        sti.abdadaExclusive = false;
        if (ent.getType() != T_EMPTY) {
            // Only a caller that can put the move off asks for this answer; the first move and the
            // second pass never set the flag.
            if (exclusive && ent.getBusy()) return BUSY_SCORE;
            Move m = ent.getMove();
            m.score = ent.getScore(ply);
            // Writes the known entry back with the busy mark and otherwise equal contents. A
            // position without an entry gets no mark.
            tt.insert(hKey, m, ent.getType(), ply, ent.getDepth(), ent.getEvalScore(), true);
        }
    }

    // Score of being checkmated right here. It rises with ply, so a later mate is preferred by the
    // losing side.
    const int matedScore = ply - (MATE0 - 1);
    int bestScore = matedScore;
    bool tbLowerBound = false;
    int tbScore = 0;
    if (tb && depth >= minProbeDepth && ttProbed) {
        const int nPieces = pos.numPieces();
        if (nPieces <= TBProbe::maxPieces &&
            (nPieces != 7 || depth >= EngineOptions::minProbeDepth7->value) &&
            (nPieces != 6 || depth >= EngineOptions::minProbeDepth6->value)) {
            TranspositionTable::TTEntry tbEnt;
            tbEnt.clear();
            if (TBProbe::probe(pos, ply, alpha, beta, tt.getTT(), tbEnt, nPieces)) {
                tbHits++;
                // A successful probe counts like 100 nodes towards the next stop test.
                nodesToGo -= 100;
                int score = tbEnt.getScore(ply);
                int type = tbEnt.getType();
                bool result = false;
                if (score == 0 && type == T_EXACT) {
                    // Near the leaves an exact draw is returned at once, with a small score
                    // derived from the static evaluation. Deeper nodes only use it as a bound of
                    // 70 either way; with a window that reaches between -70 and 70 the search goes
                    // on to tell draws apart.
                    if (depth <= 15) {
                        if (evalScore == UNKNOWN_SCORE) evalScore = eval.staticEval(pos);
                        score = Evaluate::scoreBucket(evalScore, tbEnt.getEvalScore());
                        result = true;
                    } else if (alpha >= 70) {
                        score = 70;
                        type = T_LE;
                        result = true;
                    } else if (beta <= -70) {
                        score = -70;
                        type = T_GE;
                        result = true;
                    }
                } else {
                    bool decided = false;
                    if (score == 0) {
                        if (depth <= 15) {
                            score = Evaluate::scoreBucket(0, tbEnt.getEvalScore());
                        } else {
                            // A result of at least a draw lifts alpha to -1, so that a move
                            // scoring 0 can still become the best one.
                            if (type == T_GE && alpha < 0) {
                                alpha = -1;
                                bestScore = tbScore = 0;
                                tbLowerBound = true;
                            }
                            decided = true;
                        }
                    }
                    if (!decided) {
                        if (type == T_EXACT || (type == T_GE && score >= beta) ||
                            (type == T_LE && score <= alpha)) {
                            result = true;
                        } else if (type == T_GE && score > alpha) {
                            // One below the proven score, so that a move which just reaches it is
                            // recorded. If none does, tbScore is returned after the loop.
                            alpha = score - 1;
                            bestScore = tbScore = score;
                            tbLowerBound = true;
                        }
                    }
                }
                if (result) {
                    storeNoMove(hKey, score, type, ply, depth, evalScore);
                    return score;
                }
            }
        }
    }

    if (depth <= 0) {
        // Hands over an evaluation that is already known; quiesce fills it in otherwise, unless in
        // check, and the table entry below stores it.
        q0Eval = evalScore;
        sti.bestMove = Move();
        const int score = quiesce(alpha, beta, ply, 0, inCheck);
        const int type = score <= alpha ? T_LE : score >= beta ? T_GE : T_EXACT;
        if (!singularSearch) {
            Move bm = sti.bestMove;
            bm.score = score;
            tt.insert(hKey, bm, type, ply, depth, q0Eval);
        }
        return score;
    }

    const bool normalBound = beta <= 16000 && alpha >= -16000;
    const bool nullWindow = beta == alpha + 1;
    const bool wtm = pos.whiteToMove;
    const bool pieceAndPawn = hasPieceAndPawn(pos);
    auto staticEval = [this, &evalScore]() {
        // Evaluated on first use only, since many nodes end before they need it.
        if (evalScore == UNKNOWN_SCORE) evalScore = eval.staticEval(pos);
        return evalScore;
    };
    // Same-ply searches (verification, internal deepening, singularity) show the parent a
    // marker move instead of the real one.
    SearchTreeInfo& prev = searchTreeInfo[ply - 1];
    auto sameDepthSearch = [&](int a, int b, int d, int recapture, bool check) {
        const Move savedMove = prev.currentMove;
        const int savedNo = prev.currentMoveNo;
        // The marker with move number -1 also keeps isCutNode from counting the parent's move in a
        // search that does not belong to it. The real values must return afterwards, because
        // descendants of this node read them.
        prev.currentMove = Move(1, 1, EMPTY);
        prev.currentMoveNo = -1;
        const int s = negaScout(d >= minProbeDepth, a, b, ply, d, recapture, check);
        prev.currentMove = savedMove;
        prev.currentMoveNo = savedNo;
        return s;
    };

    if (!inCheck && normalBound && nullWindow && ttProbed && depth <= 3) {
        const int margin = razorMargin[depth];
        // Razoring: with alpha 100, beta 101 and a margin of 60, an evaluation below 41 leads to a
        // quiescence search with the window 40 to 41. A result of 40 or less is taken as proof
        // that captures do not help.
        if (staticEval() < beta - margin) {
            q0Eval = evalScore;
            const int q = quiesce(alpha - margin, beta - margin, ply, 0, false);
            if (q <= alpha - margin) {
                storeNoMove(hKey, q, T_LE, ply, depth, evalScore);
                return q;
            }
        }
    }

    if (!inCheck && normalBound && ttProbed && depth <= 4 && pieceAndPawn) {
        const int score = staticEval() - reverseFutilityMargin[depth];
        // If the evaluation minus the margin still reaches beta, the node is cut: 300 with a
        // margin of 100 against beta 150 returns 200 as a lower bound.
        if (score >= beta) {
            storeNoMove(hKey, score, T_GE, ply, depth, evalScore);
            return score;
        }
    }

    if (!inCheck && depth >= 3 && sti.allowNullMove && beta <= 16000 && ttProbed && nullWindow &&
        pieceAndPawn) {
        // At depth 3 or 4 the reply goes straight to quiescence; at depth 10 it is searched to 6.
        const int R = std::min(depth, 4);
        // The table already says, from a deep enough search, that the node stays below beta, so
        // passing would be wasted work.
        bool skip = (ent.getType() == T_LE || ent.getType() == T_EXACT) &&
                    ent.getDepth() >= depth - R && ent.getScore(ply) < beta;
        if (!skip && staticEval() < beta) skip = true;
        if (!skip) {
            const int epSquare = pos.enPassantSquare;
            const int clock = pos.halfMoveClock;
            pos.setWhiteToMove(!wtm);
            pos.setEnPassantSquare(-1);
            // No key is pushed for the null move; a clock of zero keeps the repetition test from
            // looking back across it.
            pos.halfMoveClock = 0;
            SearchTreeInfo& next = searchTreeInfo[ply + 1];
            // Forbids a second null move in direct reply, which would just return to the same
            // position.
            next.allowNullMove = false;
            next.bestMove = Move();
            const int d = depth - R;
            int score = -negaScout(d >= minProbeDepth, -beta, -alpha, ply + 1, d, -1, false);
            pos.setWhiteToMove(wtm);
            pos.setEnPassantSquare(epSquare);
            pos.halfMoveClock = clock;
            next.allowNullMove = true;
            if (score >= beta) {
                bool verified = true;
                if (depth > 9) {
                    sti.allowNullMove = false;
                    // At larger depths the cutoff has to be confirmed by a reduced search with
                    // real moves, as a guard against zugzwang.
                    verified = sameDepthSearch(alpha, beta, d, recaptureSquare, false) >= beta;
                    sti.allowNullMove = true;
                }
                if (verified) {
                    // A mate found after passing is not proven with a real move, so only beta is
                    // claimed.
                    if (score > 16000) score = beta;
                    storeNoMove(hKey, score, T_GE, ply, depth, evalScore);
                    return score;
                }
            }
        }
    }

    if (!inCheck && depth > 4 && hashMove.isEmpty() && (depth > 8 || !nullWindow)) {
        // A shallower search of the same node supplies a first move to try. Depth 16 gives 6 in a
        // null window and 14 in an open one. Its score is dropped; the move comes back through the
        // table.
        const int d = nullWindow ? depth * 3 / 8 : depth - 2;
        sameDepthSearch(alpha, beta, d, -1, false);
        tt.getTT().probe(hKey, ent);
        if (ent.getType() != T_EMPTY) {
            hashMove = ent.getMove();
            if (evalScore == UNKNOWN_SCORE) evalScore = ent.getEvalScore();
        }
    }

    bool futilityPrune = false;
    int futilityScore = alpha;
    if (!inCheck && normalBound && ttProbed && depth <= 4) {
        futilityScore = staticEval() + futilityMargin[depth];
        // With alpha 200, an evaluation of 50 and a margin of 100, even 150 would not reach alpha,
        // so weak moves can be skipped.
        futilityPrune = alpha >= futilityScore;
    }

    MoveList moves;
    if (inCheck)
        MoveGen::generateEvasions(pos, moves);
    else
        MoveGen::generatePseudoLegal(pos, moves);
    // A stored move that is not in the generated list is ignored and the list is ordered normally.
    const bool hashFirst = !hashMove.isEmpty() && selectHashMove(moves, hashMove);
    // Scoring the other moves is put off until the first has failed to give a cutoff.
    bool restUnscored = hashFirst;
    if (!hashFirst) scoreMoveList(moves, ply, 0);

    bool singularExtend = false;
    if (hashFirst && depth > 6 && ttProbed && ent.getType() != T_EMPTY && ent.getType() != T_LE &&
        ent.getDepth() >= depth - 3) {
        const int s = ent.getScore(ply);
        if ((!normalBound || !isMateScore(s)) && !shouldExtendCapture(moves[0], recaptureSquare) &&
            depth + ply <= 99 && MoveGen::isLegal(pos, moves[0], inCheck)) {
            // Tests whether the hash move is clearly better than all others. With a table score of
            // 40 the others are searched in the window 14 to 15; if they stay at 14 or below, the
            // hash move is extended. The inner call finds the excluded move in this ply's record,
            // so it must be cleared straight afterwards.
            sti.singularMove = moves[0];
            const int v = sameDepthSearch(s - 26, s - 25, depth / 2, recaptureSquare, inCheck);
            sti.singularMove = Move();
            singularExtend = v < s - 25;
        }
    }

    // Written only now, because the same-ply searches above use this very record and would
    // overwrite it.
    sti.evalScore = evalScore;
    const bool evalWorse =
        evalScore != UNKNOWN_SCORE && ply > 1 && searchTreeInfo[ply - 2].evalScore > evalScore;
    int lmpLimit = NO_LMP_LIMIT;
    if (nullWindow && pieceAndPawn && depth <= 4)
        lmpLimit = evalWorse ? lmpMoveCountLimitWorse[depth] : lmpMoveCountLimit[depth];

    // Expected cut node: the nearest ancestor whose move was not its first lies an odd
    // number of plies up. Found when first needed.
    int cutNode = -1;
    auto isCutNode = [&]() {
        if (cutNode < 0) {
            // Set before the walk, so the answer is cached also when no ancestor qualifies. A
            // parent move with a number above 0 gives distance 1, which is odd: an expected cut
            // node.
            cutNode = 0;
            for (int p = ply - 1; p >= 0; p--) {
                if (searchTreeInfo[p].currentMoveNo > 0) {
                    cutNode = (ply - p) & 1;
                    break;
                }
            }
        }
        return cutNode == 1;
    };

    const uint64_t enemyPawnAttacks =
        wtm ? BitBoard::bPawnAttacksMask(pos.pieceBitboards[BLACK_PAWN])
            : BitBoard::wPawnAttacksMask(pos.pieceBitboards[WHITE_PAWN]);
    const int ownPawn = wtm ? WHITE_PAWN : BLACK_PAWN;
    int bestIdx = -1;
    int reducibleCount = 0;
    bool haveScore = false; // a move has been scored other than with the mated score
    bool anySearched = false;
    bool anyDeferred = false;
    bool selecting = true;

    // The first pass goes through the moves and puts off those another thread is searching; the
    // second searches what was put off, without asking for exclusiveness, so it always gets a
    // score.
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1 && !anyDeferred) break;
        for (int i = 0; i < moves.size; i++) {
            if (pass == 0) {
                if (i == 1 && restUnscored) {
                    // Starts at 1, because place 0 holds the hash move with its search result.
                    scoreMoveList(moves, ply, 1);
                    restUnscored = false;
                }
                // Behind the pruning limit most remaining moves are skipped anyway, so ordering
                // them is no longer worth its cost.
                if (selecting && i >= lmpLimit && (reducibleCount > 3 || depth == 1))
                    selecting = false;
                if (selecting && (i > 0 || !hashFirst)) selectBest(moves, i);
            } else if (moves[i].score > BUSY_SCORE) {
                continue; // only deferred moves are left for the second pass
            }
            Move& m = moves[i];
            if (pass == 0) {
                // The singularity test must not see the move it is testing.
                if (singularSearch && m == sti.singularMove) continue;
                const uint64_t childKey = pos.approxHashAfterMove(m);
                // Requested ahead of the legality test, so that the memory can arrive while the
                // move is being prepared.
                tt.getTT().prefetch(childKey);
                eval.prefetch(childKey);
                if (!MoveGen::isLegal(pos, m, inCheck)) continue;
            }

            const int mover = pos.getPiece(m.from);
            const int captured = pos.getPiece(m.to);
            const bool isCapture = captured != EMPTY;
            const bool givesCheck = MoveGen::givesCheck(pos, m);

            // Quiet moves that are no killers and have a poor history, and losing captures.
            const bool reducible =
                m.promotion == EMPTY && (isCapture ? m.score < 0 : m.score <= 29);
            int r = 0;
            if (pass == 0) {
                // Pruning waits until some move has a score other than mated; otherwise a node
                // could look like mate or stalemate although its moves were merely skipped.
                if (haveScore && reducible && !givesCheck && !passedPawnPush(m)) {
                    if (normalBound && i >= lmpLimit && bestScore >= -16000) continue;
                    if (futilityPrune) {
                        m.score = futilityScore;
                        // The skipped move might have scored this much, so the returned upper
                        // bound has to include it.
                        bestScore = std::max(bestScore, futilityScore);
                        continue;
                    }
                }
            }

            int extend = 0;
            if (givesCheck) {
                // A check that loses material is not extended. Comparing piece values first avoids
                // the exchange evaluation when the capture cannot lose.
                const bool losing =
                    depth > 2 && pieceValue[mover] > pieceValue[captured] && SEE(m, -1, 0) < 0;
                if (!losing || shouldExtendCapture(m, recaptureSquare)) extend = 1;
            } else if (shouldExtendCapture(m, recaptureSquare)) {
                extend = 1;
            }
            if (singularExtend && i == 0) extend = 1;

            if (pass == 0) {
                if (reducible && extend == 0 && depth > 1 && !passedPawnPush(m)) {
                    reducibleCount++;
                    // The reduction grows with the number of reducible moves seen so far, not with
                    // the place in the list. Captures are reduced by at most 1 at this step.
                    if (depth > 4 && reducibleCount > lmrMoveCountLimit2 && !isCapture)
                        r = 3;
                    else if (depth > 2 && reducibleCount > lmrMoveCountLimit1 && !isCapture)
                        r = 2;
                    else if (i <= 1)
                        r = 0;
                    else
                        r = 1;
                    // A piece stepping out of a pawn attack to safety is searched in full.
                    if (!isCapture && mover != ownPawn &&
                        (enemyPawnAttacks & BitBoard::bit(m.from)) &&
                        !(enemyPawnAttacks & BitBoard::bit(m.to)))
                        r = 0;
                    // One further ply is taken off where a cutoff is expected from another move,
                    // the evaluation has dropped or the history is very poor, provided more than
                    // two plies are left after the reduction.
                    if (r >= 1 && depth > r + 2 && beta == alpha + 1) {
                        if (isCutNode() || evalWorse || m.score <= 19) r++;
                    }
                }
            } else {
                // Recovers the reduction stored when the move was put off: BUSY_SCORE - 2 gives 2.
                r = BUSY_SCORE - m.score;
            }

            int newRecapture = -1;
            // Marks the square for a recapture extension only after a roughly even trade, within
            // 49 on both the piece values and the exchange result.
            if (isCapture && (givesCheck || depth + extend > 1) &&
                std::abs(pieceValue[captured] - pieceValue[mover]) <= 49 &&
                std::abs(SEE(m, -50, 50)) <= 49)
                newRecapture = m.to;

            posHashList[size_t(posHashListSize++)] = pos.hashKey;
            UndoRecord ui;
            pos.makeMove(m, ui);
            totalNodes++;
            nodesToGo--;
            sti.currentMove = m;
            sti.currentMoveNo = i;
            SearchTreeInfo& child = searchTreeInfo[ply + 1];
            const bool searchedBefore = anySearched;
            if (pass == 0 && searchedBefore) child.abdadaExclusive = true;
            const int newDepth = depth - 1 + extend;
            // The first searched move gets the full window; later ones only have to be shown not
            // to beat alpha.
            const int b = searchedBefore ? alpha + 1 : beta;
            const int d = newDepth - r;
            int s = negaScout(d >= minProbeDepth, -b, -alpha, ply + 1, d, newRecapture, givesCheck);
            // The child may return before it has read the flag, and a leftover would make the
            // re-search below come back as busy.
            child.abdadaExclusive = false;
            anySearched = true;
            // Must be tested before the sign is changed, and the move has to be undone here
            // because the normal undo is skipped.
            if (s == BUSY_SCORE) {
                pos.undoMove(m, ui);
                posHashListSize--;
                m.score = BUSY_SCORE - r;
                anyDeferred = true;
                continue;
            }
            s = -s;
            // A reduced move above alpha is repeated at full depth. An unreduced null-window
            // result is repeated only when it lies between alpha and beta; at or above beta it
            // cuts off as it is.
            if ((r > 0 && s > alpha) || (r == 0 && s > alpha && s < beta && b != beta))
                s = -negaScout(newDepth >= minProbeDepth, -beta, -alpha, ply + 1, newDepth,
                               newRecapture, givesCheck);
            pos.undoMove(m, ui);
            posHashListSize--;

            // Runs after the undo, as the skip test reads the mover from its starting square. The
            // first searched move is exempt, so weak play keeps something to choose.
            if (weak && searchedBefore && weakPlaySkipMove(pos, m, ply)) s = matedScore;
            m.score = s;
            if (s != matedScore) haveScore = true;
            bestScore = std::max(bestScore, s);
            if (s > alpha) {
                alpha = s;
                sti.bestMove.from = m.from;
                sti.bestMove.to = m.to;
                sti.bestMove.promotion = m.promotion;
                bestIdx = i;
            }
            if (alpha >= beta) {
                // Captures have their own ordering, so only quiet moves feed killers and history.
                // The quiet moves listed before the cutoff move are marked down.
                if (!isCapture) {
                    kt.addKiller(ply, m);
                    ht.addSuccess(pos, m, depth);
                    for (int j = 0; j < i; j++) {
                        const Move& mj = moves[j];
                        if (pos.getPiece(mj.to) == EMPTY && mj.score > -32766)
                            ht.addFail(pos, mj, depth);
                    }
                }
                if (!singularSearch) {
                    const int et = ent.getType();
                    const int es = ent.getScore(ply);
                    // An entry that already shows this side being mated stays in the table in
                    // preference to the new lower bound.
                    if ((et == T_EXACT || et == T_LE) && es < -16000 && es < beta) {
                        storeNoMove(hKey, es, T_LE, ply, depth, evalScore);
                    } else {
                        Move bm = m;
                        bm.score = s;
                        tt.insert(hKey, bm, T_GE, ply, depth, evalScore);
                    }
                }
                return s;
            }
        }
    }

    // In check the same situation is checkmate: bestScore still holds the mated score and is
    // returned at the end.
    if (!haveScore && !inCheck) {
        // Stalemate. In a singularity test a hash move without alternatives is singular.
        if (singularSearch) return alpha;
        storeNoMove(hKey, 0, T_EXACT, ply, depth, evalScore);
        return 0;
    }
    // Alpha was raised without a cutoff, so the score is exact.
    if (bestIdx >= 0) {
        if (!singularSearch) {
            Move bm = moves[bestIdx];
            bm.score = bestScore;
            tt.insert(hKey, bm, T_EXACT, ply, depth, evalScore);
        }
        return bestScore;
    }
    // The tables prove at least this score and no move beat it, so it is taken as the value.
    if (tbLowerBound) {
        if (!singularSearch) storeNoMove(hKey, tbScore, T_EXACT, ply, depth, evalScore);
        return tbScore;
    }
    const int et = ent.getType();
    const int es = ent.getScore(ply);
    // The table holds a winning mate above alpha that this search missed; it is returned instead
    // of a fail low.
    if ((et == T_EXACT || et == T_GE) && es > alpha && es > 16000) {
        if (!singularSearch) {
            Move em = ent.getMove();
            em.score = es;
            tt.insert(hKey, em, T_GE, ply, depth, evalScore);
        }
        return es;
    }
    if (!singularSearch) storeNoMove(hKey, bestScore, T_LE, ply, depth, evalScore);
    return bestScore;
}

// The template body is in this source file, so both variants are instantiated here for callers in
// other units.
template int Search::negaScout<true>(int, int, int, int, int, bool);
template int Search::negaScout<false>(int, int, int, int, int, bool);

// ---------------------------------------------------------------------------------------------
// Quiescence, exchange evaluation, ordering

int Search::quiesce(int alpha, int beta, const int ply, const int depth, const bool inCheck) {
    // Follows captures, and checks at the first level, until the position is quiet. It neither
    // pushes keys nor looks for repetitions; the falling depth narrows the choice of moves and
    // keeps lines short.
    int best;
    int standPat = 0;
    bool tryChecks;
    MoveList moves;
    if (inCheck) {
        // In check there is no standing pat: the side must find an evasion or is mated.
        best = ply - (MATE0 - 1);
        if (best >= beta) return best;
        alpha = std::max(alpha, best);
        MoveGen::generateEvasions(pos, moves);
        tryChecks = depth >= 0;
    } else {
        if (depth == 0) {
            if (q0Eval == UNKNOWN_SCORE) q0Eval = eval.staticEval(pos);
            standPat = q0Eval;
        } else {
            standPat = eval.staticEval(pos);
        }
        // The side to move may decline all captures, so the static evaluation is a lower bound for
        // it.
        if (standPat >= beta) return standPat;
        alpha = std::max(alpha, standPat);
        best = standPat;
        if (depth == 0) {
            MoveGen::generateCapturesAndChecks(pos, moves);
            tryChecks = true;
        } else {
            MoveGen::generateCaptures(pos, moves);
            tryChecks = false;
        }
    }

    for (int i = 0; i < moves.size; i++) {
        Move& m = moves[i];
        // The victim counts eight times the attacker: pawn takes queen gives 32 - 1 = 31, queen
        // takes pawn gives 8 - 4 = 4.
        m.score = 8 * orderWeight[pos.getPiece(m.to)] - orderWeight[pos.getPiece(m.from)];
    }

    const int wPawns = pos.whitePawnMaterial, bPawns = pos.blackPawnMaterial;
    const int wPieces = pos.whiteMaterial - wPawns, bPieces = pos.blackMaterial - bPawns;
    // Below depth -1 the parent did not look for checks; legality needs the truth.
    bool legalityInCheck = inCheck;
    // A parent at depth 0 works out whether its move gives check, but one below that passes false
    // without looking. From depth -2 on the real state is therefore fetched before the first
    // legality test.
    bool legalityInCheckKnown = depth >= -1;

    for (int i = 0; i < moves.size; i++) {
        // Deep in an exchange only the two best captures are considered.
        if (depth < -6 && i >= 2) break;
        if (i < quiesceMaxSortMoves) selectBest(moves, i);
        const Move& m = moves[i];
        bool givesCheck = false;
        bool givesCheckKnown = false;
        if (!inCheck) {
            const int captured = pos.getPiece(m.to);
            if (captured != EMPTY || m.promotion != EMPTY) {
                if (pieceValue[pos.getPiece(m.from)] > pieceValue[captured] && SEE(m, -1, 0) < 0)
                    continue;
                const int capt = pieceValue[captured];
                const int optimistic =
                    standPat + capt + pieceValue[m.promotion] + deltaPruningMargin;
                // Delta pruning is off when a side has no pawns or the capture could take its last
                // piece, since the evaluation can then change by far more than the material taken.
                const bool tryIt = optimistic >= alpha || wPawns == 0 || bPawns == 0 ||
                                   wPieces <= capt || bPieces <= capt;
                if (!tryIt) {
                    if (tryChecks) {
                        // A capture that looks hopeless is still searched at the first level if it
                        // gives check.
                        givesCheck = MoveGen::givesCheck(pos, m);
                        givesCheckKnown = true;
                    }
                    if (!givesCheck) {
                        // Keeps the returned value an upper bound that covers the skipped capture.
                        best = std::max(best, optimistic);
                        continue;
                    }
                }
            } else {
                givesCheck = MoveGen::givesCheck(pos, m);
                givesCheckKnown = true;
                if (!givesCheck) continue;
                if (SEE(m, -1, 0) < 0) continue;
            }
        }
        if (!legalityInCheckKnown) {
            legalityInCheck = MoveGen::inCheck(pos);
            legalityInCheckKnown = true;
        }
        if (!MoveGen::isLegal(pos, m, legalityInCheck)) continue;

        bool childInCheck = false;
        if (tryChecks) {
            if (!givesCheckKnown) givesCheck = MoveGen::givesCheck(pos, m);
            childInCheck = givesCheck;
        }
        UndoRecord ui;
        pos.makeMove(m, ui);
        totalNodes++;
        nodesToGo--;
        const int score = -quiesce(-beta, -alpha, ply + 1, depth - 1, childInCheck);
        pos.undoMove(m, ui);
        if (score > best) {
            if (score > alpha) {
                if (depth == 0) {
                    // Only the first level records its move, which negaScout stores in the table.
                    searchTreeInfo[ply].bestMove = m;
                    searchTreeInfo[ply].bestMove.score = score;
                }
                if (score >= beta) return score;
                alpha = score;
            }
            best = score;
        }
    }
    return best;
}

int Search::SEE(const Move& m, int alpha, int beta) {
    // The exchange is played out on occupancy masks: pieces that leave the board or capture
    // on the square are removed from occ, so sliders behind them join in.
    const int square = m.to;
    // Works on a move not yet made and returns the material balance of the best exchange on its
    // target square. The window only allows an early end: outside it the value says on which side
    // the result lies, not by how much.
    const int mover = pos.getPiece(m.from);
    const bool moverWhite = Piece::isWhite(mover);
    uint64_t occ = pos.occupiedBB();
    int P;
    if (square == pos.enPassantSquare && (mover == WHITE_PAWN || mover == BLACK_PAWN)) {
        P = pieceValue[WHITE_PAWN];
        // The pawn taken en passant stands behind the target square, and removing it may open a
        // line.
        occ &= ~BitBoard::bit(moverWhite ? square - 8 : square + 8);
    } else {
        P = pieceValue[pos.getPiece(square)];
    }
    const int M = pieceValue[mover];
    occ = (occ & ~BitBoard::bit(m.from)) | BitBoard::bit(square);

    int swap[40];
    int len = 1;
    swap[0] = P;
    // The opponent now moves, with its own window, stand-pat and best-case gain.
    int a = -beta, b = -alpha;
    int s = -P;
    int g = M - P;
    // If the capture cannot beat alpha even without a reply, or reaches beta even when the mover
    // is lost, the loop is skipped and the value of the victim is returned.
    if (!(g <= a || alpha >= P)) {
        bool white = !moverWhite;
        int onSquare = m.promotion != EMPTY ? m.promotion : mover;
        for (int k = 1;; k++) {
            a = std::max(s, a);
            int attSq = -1, attPiece = EMPTY;
            const int base = white ? 0 : 6;
            // Attackers are looked up from the cheapest to the dearest. Pawns are found by looking
            // from the target square with the other colour's pawn attacks.
            uint64_t att =
                (white ? BitBoard::blackPawnAttacks[square] : BitBoard::whitePawnAttacks[square]) &
                pos.pieceBitboards[WHITE_PAWN + base] & occ;
            if (att) {
                attPiece = WHITE_PAWN + base;
            } else if ((att = BitBoard::knightAttacks[square] &
                              pos.pieceBitboards[WHITE_KNIGHT + base] & occ)) {
                attPiece = WHITE_KNIGHT + base;
            } else {
                // Recomputed with the current occupancy, so a slider behind a piece that has left
                // now attacks the square.
                const uint64_t diag = BitBoard::bishopAttacks(square, occ);
                if ((att = diag & pos.pieceBitboards[WHITE_BISHOP + base] & occ)) {
                    attPiece = WHITE_BISHOP + base;
                } else {
                    const uint64_t line = BitBoard::rookAttacks(square, occ);
                    if ((att = line & pos.pieceBitboards[WHITE_ROOK + base] & occ)) {
                        attPiece = WHITE_ROOK + base;
                    } else if ((att =
                                    (diag | line) & pos.pieceBitboards[WHITE_QUEEN + base] & occ)) {
                        attPiece = WHITE_QUEEN + base;
                    } else if ((att = BitBoard::kingAttacks[square] &
                                      pos.pieceBitboards[WHITE_KING + base] & occ)) {
                        attPiece = WHITE_KING + base;
                    }
                }
            }
            if (attPiece == EMPTY) {
                len = k;
                break;
            }
            attSq = BitBoard::firstSquare(att);
            swap[k] = pieceValue[onSquare];
            len = k + 1;
            // The previous capture was made by a king on an attacked square. Recording the king's
            // value makes that capture unprofitable in the back-up below.
            if (onSquare == WHITE_KING || onSquare == BLACK_KING) break;
            occ &= ~BitBoard::bit(attSq);
            onSquare = attPiece;
            const int w = pieceValue[attPiece];
            white = !white;
            const int g2 = w - g;
            // Ends once the bounds decide the side of the window, and before swap would overflow.
            if (a >= g || g2 <= -b || k + 1 >= 40) break;
            const int a2 = -b, b2 = -a;
            s = -g;
            a = a2;
            b = b2;
            g = g2;
        }
    }

    int f = 0;
    // Works backwards, and each side may stop when capturing does not pay. With a pawn worth 100
    // and a rook worth 500, a rook taking a defended pawn gives swap 100, 500 and the result 100 -
    // 500 = -400.
    for (int j = len - 1; j >= 1; j--) f = std::max(0, swap[j] - f);
    return swap[0] - f;
}

void Search::scoreMoveList(MoveList& moves, int ply, int startIdx) {
    for (int i = startIdx; i < moves.size; i++) {
        Move& m = moves[i];
        const int captured = pos.getPiece(m.to);
        int score;
        if (captured != EMPTY || m.promotion != EMPTY) {
            const int mover = pos.getPiece(m.from);
            const int mvvLva = 8 * orderWeight[captured] - orderWeight[mover];
            if (pieceValue[mover] < pieceValue[captured]) {
                // A cheaper piece taking a dearer one cannot lose material, so the exchange
                // evaluation is spared.
                score = (mvvLva + 100) * 100;
            } else {
                const int e = SEE(m, -1, 1);
                // The sign matters beyond ordering: losing captures come out negative, and
                // negaScout uses that to reduce or prune them. Rook takes defended pawn gives (8 -
                // 3 - 50) * 100 = -4500.
                score = (mvvLva + (e > 0 ? 100 : e == 0 ? 50 : -50)) * 100;
            }
        } else {
            const int ks = m.promotion == EMPTY ? kt.getKillerScore(ply, m) : 0;
            // A quiet move that is no killer at this ply falls back to its history score.
            score = ks > 0 ? ks : ht.getHistScore(pos, m);
        }
        m.score = score;
    }
}

bool Search::selectHashMove(MoveList& moves, const Move& hashMove) {
    for (int i = 0; i < moves.size; i++) {
        if (moves[i] == hashMove) {
            // High enough that the move is never treated as reducible in negaScout.
            moves[i].score = 10000;
            std::swap(moves[i], moves[0]);
            return true;
        }
    }
    return false;
}
