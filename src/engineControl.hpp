// The UCI front end's search controller: turns a position, its moves and the "go" parameters
// into a prepared search with time, depth and node limits, contempt and root moves, and hands it
// to the engine thread. It keeps thread 0's killer table, history and evaluation caches across
// searches, tracks pondering and infinite searches, reads the contempt file and lists the
// options. Everything but the option listeners runs on the reader thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "evaluate.hpp"
#include "history.hpp"
#include "killerTable.hpp"
#include "move.hpp"
#include "position.hpp"
#include "search.hpp"
#include "treeLogger.hpp"

class EngineMainThread;
class SearchListener;

/** The parameters of one "go" command; all zero (and empty) when not given. Times are in
 *  milliseconds. */
struct SearchParams {
    std::vector<Move> searchMoves;
    int32_t wTime = 0;
    int32_t bTime = 0;
    int32_t wInc = 0;
    int32_t bInc = 0;
    int32_t movesToGo = 0;
    int32_t depth = 0;
    int64_t nodes = 0;
    int32_t mate = 0;
    int32_t moveTime = 0;
    bool infinite = false;
    /** "wtime" or "btime" was given: a search on the clock, however little is left on it. */
    bool clock = false;
};

class EngineControl {
public:
    EngineControl(std::ostream& os, EngineMainThread& engineThread, SearchListener& listener);
    ~EngineControl();
    EngineControl(const EngineControl&) = delete;
    EngineControl& operator=(const EngineControl&) = delete;

    /** Stops a running search, then starts one on pos after moves, which must be legal. */
    void startSearch(const Position& pos, const std::vector<Move>& moves,
                     const SearchParams& params);
    /** The same as a ponder search: without limits until "ponderhit" or "stop"; the limits of
     *  params apply from "ponderhit" on. */
    void startPonder(const Position& pos, const std::vector<Move>& moves,
                     const SearchParams& params);
    /** Returns when the running search's "bestmove" is out and no option change is pending. */
    void stopSearch();
    void ponderHit();
    void setOption(const std::string& name, const std::string& value);
    void newGame();
    /** Returns at once while a search runs, else once every queued option change is applied
     *  and the contempt file read again if its options changed. */
    void waitReady();

    /** One "option" line per registered option, in registration order, with its default. */
    static void printOptions(std::ostream& os);

    /** The move the table expects after bestMove, if it is legal there; else the empty move.
     *  Engine thread. */
    Move getPonderMove(Position pos, const Move& bestMove);

    SearchListener& getListener() { return listener; }

private:
    friend struct EngineControlTest;

    /** Steps shared by a search and a ponder search: stop the running search, play the moves,
     *  compute and store the limits the "go" asks for. */
    void prepareSearch(const Position& pos0, const std::vector<Move>& moves,
                       const SearchParams& params);
    void setupPosition(Position pos, const std::vector<Move>& moves);
    void computeTimeLimit(const SearchParams& params);
    void startThread(int minTimeLimit, int maxTimeLimit, int earlyStopPercentage, int maxDepth,
                     int64_t maxNodes);
    int getWhiteContempt(bool whiteToMove) const;
    /** Matches "UCI_Opponent" against the rules of "ContemptFile" when either changed since
     *  the last time; a named file that cannot be read is reported when the file option was
     *  among the changes. Called once no option change is pending, before a search and at
     *  "isready". */
    void updateContempt();
    void printEvalTrace(int whiteContempt);

    std::ostream& os;
    int hashListenerId = 0;
    int clearHashListenerId = 0;
    int opponentListenerId = 0;
    int contemptFileListenerId = 0;
    int bookFileListenerId = 0;
    EngineMainThread& engineThread;
    SearchListener& listener;
    std::shared_ptr<Search> sc; // of the last start, kept after it ends
    KillerTable kt;
    History ht;
    std::unique_ptr<EvalCaches> et;
    TreeLoggerWriterDummy treeLog;
    /** Set by the listeners on the engine thread; read and cleared on the reader thread once
     *  it has waited for the pending options, when the engine thread touches no option. */
    bool contemptChanged = false;
    bool contemptFileChanged = false;
    int contemptFromFile = 0; // reader thread

    // The current request.
    Position pos;                      // the root, "position" moves played
    std::vector<uint64_t> posHashList; // keys since the last irreversible move, then 200 zeros
    int posHashListSize = 0;
    std::atomic<bool> ponder{false}; // written here, polled by the engine thread
    bool onePossibleMove = false;
    std::atomic<bool> infinite{false}; // written here, polled by the engine thread
    int minTimeLimit = -1;
    int maxTimeLimit = -1;
    int earlyStopPercentage = -1;
    int maxDepth = -1;
    int64_t maxNodes = -1;
    std::vector<Move> searchMoves;
    uint64_t randomSeed = 0;
};
