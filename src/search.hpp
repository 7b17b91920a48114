// The search of one thread: iterative deepening over the root moves with aspiration windows and
// several principal variations, the negaScout node search (with and without tablebase probes),
// quiescence, exchange evaluation and move ordering, and the time, node and strength limits.
// Scores are centipawns from the side to move's view; a side mated at ply p scores p - 31999.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "evaluate.hpp"
#include "history.hpp"
#include "killerTable.hpp"
#include "move.hpp"
#include "parallel.hpp"
#include "position.hpp"
#include "searchTreeInfo.hpp"
#include "transpositionTable.hpp"
#include "treeLogger.hpp"
#include "ttExchange.hpp"

/** Score of a mate at the root; scores beyond +-16000 are mate scores. */
constexpr int MATE0 = 32000;
/** No score, or no static evaluation computed. */
constexpr int UNKNOWN_SCORE = -32767;
/** Returned by a node that another thread is searching; the parent defers that move. */
constexpr int BUSY_SCORE = -32766;

/** The tables a search works with, all owned elsewhere. */
struct SearchTables {
    SearchTables(TTStorer& tt0, KillerTable& kt0, History& ht0, EvalCaches& et0)
        : tt(tt0), kt(kt0), ht(ht0), et(et0) {}
    TTStorer& tt;
    KillerTable& kt;
    History& ht;
    EvalCaches& et;
};

/** A root move and what the searches of it found. */
struct MoveInfo {
    Move move;          // score field: the move's last search score
    uint64_t nodes = 0; // nodes this thread spent on it, over all iterations
    bool mated = false; // its last search in the current iteration ended below -16000
    int depth = 0;      // iteration depth of its last search, 0 before any
    int alpha = 0;      // window of its last search
    int beta = 0;
    std::vector<Move> pv; // principal variation starting with move
};

class Search {
public:
    /** Records per ply, plies 0 (the root) to 199. */
    static constexpr int MAX_PLIES = 200;

    /** Progress reports of the driver. Times are milliseconds since the search start; node and
     *  hit counts include the helpers'. A mate score arrives as moves to mate (negative when
     *  mated) with isMate set. */
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void notifyDepth(int depth) = 0;
        virtual void notifyCurrMove(const Move& move, int moveNr) = 0;
        virtual void notifyPV(int depth, int score, int64_t time, int64_t nodes, int64_t nps,
                              bool isMate, bool upperBound, bool lowerBound,
                              const std::vector<Move>& pv, int multiPVIndex, int64_t tbHits) = 0;
        virtual void notifyStats(int64_t nodes, int64_t nps, int hashFull, int64_t tbHits,
                                 int64_t time) = 0;
    };

    /** Asked every nodesBetweenTimeCheck nodes whether to stop. */
    class StopHandler {
    public:
        virtual ~StopHandler() = default;
        virtual bool shouldStop() = 0;
    };

    /** Unwinds a search whose stop handler said stop. */
    class StopSearch : public std::exception {
    public:
        const char* what() const noexcept override { return "search stopped"; }
    };

    Search(const Position& pos, const std::vector<uint64_t>& posHashList, int posHashListSize,
           SearchTables& st, Communicator& comm, TreeLoggerWriterDummy& logFile);
    ~Search();
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    /** New root position and game history; limits and counters to their defaults. */
    void init(const Position& pos, const std::vector<uint64_t>& posHashList, int posHashListSize);

    void setThreadNo(int threadNo0) { threadNo = threadNo0; }
    /** On thread 0 this also salts the process table's keys. */
    void setWhiteContempt(int whiteContempt);
    /** Null moves as "UseNullMove" says, no singularity test, no exclusive search, all plies. */
    void initSearchTreeInfo();
    void setStopHandler(std::unique_ptr<StopHandler> sh) { stopHandler = std::move(sh); }
    /** Depth from which the node search probes tablebases; for searches that do not start at
     *  iterativeDeepening, which sets it itself. */
    void setMinProbeDepth(int depth) { minProbeDepth = depth; }

    // Limits. timeLimit may be called from another thread while the search runs.
    /** Target and maximum time in ms (-1 = none); earlyStopPercentage <= 0 means 85. */
    void timeLimit(int minTimeLimit, int maxTimeLimit, int earlyStopPercentage);
    /** Depth and node limits (-1 = none) for a search that is already running, such as a ponder
     *  search at "ponderhit"; they add to those iterativeDeepening was given. */
    void depthNodeLimit(int maxDepth, int64_t maxNodes);
    /** strength 0..1000 (clamped; below 1000 plays weaker), seed of the weak-play randomness,
     *  nodes-per-second cap (0 = none). */
    void setStrength(int strength, uint64_t randomSeed, int maxNPS);

    /** The whole search; returns the best move, the empty move when scMovesIn is empty.
     *  maxDepth and initialMaxNodes -1 mean no limit; maxPV is the number of lines. */
    Move iterativeDeepening(const MoveList& scMovesIn, int maxDepth, int64_t initialMaxNodes,
                            int maxPV, bool onlyExact, int minProbeDepth, bool clearHistory);

    /** The stop decision of the default stop handler. */
    bool shouldStop();

    /** Node search of pos at ply >= 1; the instance with tb probes tablebases. Throws
     *  StopSearch when the stop handler says stop. */
    template <bool tb>
    int negaScout(int alpha, int beta, int ply, int depth, int recaptureSquare, bool inCheck);
    int negaScout(bool tb, int alpha, int beta, int ply, int depth, int recaptureSquare,
                  bool inCheck) {
        return tb ? negaScout<true>(alpha, beta, ply, depth, recaptureSquare, inCheck)
                  : negaScout<false>(alpha, beta, ply, depth, recaptureSquare, inCheck);
    }

    /** Quiescence search; depth is 0 at its first level and decreases below. */
    int quiesce(int alpha, int beta, int ply, int depth, bool inCheck);
    /** Material balance of m for its side when both sides go on capturing on its destination
     *  with their least valuable attackers. Only guaranteed to be on the right side of alpha
     *  or beta when the true value lies outside the window. */
    int SEE(const Move& m, int alpha, int beta);
    /** Ordering scores for moves[startIdx..]. */
    void scoreMoveList(MoveList& moves, int ply, int startIdx);
    /** Puts hashMove first with score 10000 when it is in the list. */
    static bool selectHashMove(MoveList& moves, const Move& hashMove);
    /** Whether a capture earns a ply of extension: an even recapture, or the capture that
     *  leaves a king and pawn ending. */
    bool shouldExtendCapture(const Move& m, int recaptureSquare);
    /** Weak play: whether the result of m at a node at ply is thrown away. */
    bool weakPlaySkipMove(const Position& pos, const Move& m, int ply) const;

    /** The root move list: tablebase filter, ordering, weak-play thinning. */
    void getRootMoves(const MoveList& rootMovesIn, std::vector<MoveInfo>& rootMoves, int maxDepth);
    void notifyStats();

    // Read by front ends, worker threads and tests; written by the owning thread.
    Position pos; // working position, a copy of the root
    Evaluate eval;
    Listener* listener = nullptr; // not owned; null = silent
    SearchTreeInfo searchTreeInfo[MAX_PLIES];
    int64_t totalNodes = 0; // nodes of this thread in this search
    int64_t tbHits = 0;

private:
    class DefaultStopHandler : public StopHandler {
    public:
        explicit DefaultStopHandler(Search& sc0) : sc(sc0) {}
        bool shouldStop() override { return sc.shouldStop(); }

    private:
        Search& sc;
    };

    /** A time, node or depth limit says stop, with nodes searched by this thread and its
     *  helpers; the limits that other threads change are read anew at every call. */
    bool limitReached(int64_t nodes) const;
    int negaScoutRoot(int alpha, int beta, int depth, bool inCheck);
    void notifyPV(const MoveInfo& info, int multiPVIndex);
    void notifyPV(const std::vector<MoveInfo>& moveInfo, int mi, int maxPV);
    /** Window, searches and re-searches of root move mi in one iteration. */
    void searchRootMove(std::vector<MoveInfo>& rootMoves, int mi, int depth, int maxPV,
                        bool firstIteration, bool mateResearch, const Position& rootPos,
                        int rootEval, Move& bestMove, bool& needMaxTime);
    /** Plays root move info.move, searches it and takes it back. */
    int searchRootChild(const Move& m, int mi, int alpha, int beta, int depth, int rootEval,
                        bool givesCheck);
    void storeRootResult(MoveInfo& info, int score, int alpha, int beta, int depth,
                         const Position& rootPos);

    /** Fifty-move rule: 0, or the mated score when the side to move in check has no move. */
    int fiftyMoveScore(int ply, bool inCheck);
    /** The quiet pawn push to a passed pawn's sixth rank or beyond. */
    bool passedPawnPush(const Move& m) const;
    /** Stores a result without a move. */
    void storeNoMove(uint64_t key, int score, int type, int ply, int depth, int evalScore) {
        emptyMove.score = score;
        tt.insert(key, emptyMove, type, ply, depth, evalScore);
    }

    KillerTable& kt;
    History& ht;
    std::vector<uint64_t> posHashList; // game history, then the current search path
    int posHashListSize = 0;
    int posHashFirstNew = 0; // entries below this index are game history
    TTStorer& tt;
    Communicator& comm;
    int jobId = 0; // last start-search job sent to the helpers
    int threadNo = 0;
    TreeLoggerWriterDummy& logFile;
    std::unique_ptr<StopHandler> stopHandler;
    Move emptyMove; // its score field carries the score of stores without a move

    // Limits and counters. The three time values are written by other threads (stop,
    // ponderhit) and read by this one at its checks: relaxed atomics, no other ordering.
    int64_t tStart = 0;
    std::atomic<int64_t> minTimeMillis{-1};
    std::atomic<int64_t> maxTimeMillis{-1};
    std::atomic<int> earlyStopPercentage{85};
    // Written like the time values, by depthNodeLimit.
    std::atomic<int> lateMaxDepth{-1};
    std::atomic<int64_t> lateMaxNodes{-1};
    int rootDepth = 0; // the depth of the running iteration
    bool searchNeedMoreTime = false;
    double timeFactor = 1.0;
    int64_t maxNodes = -1;
    int minProbeDepth = 0;
    int nodesToGo = 0;
    int nodesBetweenTimeCheck = 1000;
    int strength = 1000;
    bool weak = false;
    uint64_t randomSeed = 0;
    int maxNPS = 0;
    int64_t tLastStats = 0;
    int q0Eval = UNKNOWN_SCORE; // static evaluation handed to the first quiescence level
};
