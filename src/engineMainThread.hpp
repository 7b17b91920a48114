// The thread that runs the searches of UCI mode. The process main thread sleeps here until the
// reader thread hands it a search request or an option change; it runs the search (or plays a
// book move), holds the result while the search is pondering or infinite, prints "bestmove",
// and applies option changes only while no search runs. It owns the process's transposition
// table and the root of the thread tree.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "move.hpp"
#include "parallel.hpp"
#include "position.hpp"
#include "search.hpp"
#include "transpositionTable.hpp"
#include "workerThread.hpp"

class EngineControl;

class EngineMainThread {
public:
    /** Called on the reader thread, like everything up to mainLoop. */
    EngineMainThread();
    ~EngineMainThread();
    EngineMainThread(const EngineMainThread&) = delete;
    EngineMainThread& operator=(const EngineMainThread&) = delete;

    /** Sizes the worker threads for the search ("Threads", or one thread when "Strength" is
     *  below 1000 or "MaxNPS" is above 0), then stores the request and wakes the engine
     *  thread. Only while no request is active.
     *  maxDepth and maxNodes -1 mean no limit. ponder and infinite belong to engineControl and
     *  are polled while a finished result is held. */
    void startSearch(EngineControl* engineControl, std::shared_ptr<Search> sc, const Position& pos,
                     std::shared_ptr<MoveList> moveList, bool ownBook, bool analyseMode,
                     int maxDepth, int64_t maxNodes, int maxPV, int minProbeDepth,
                     std::atomic<bool>& ponder, std::atomic<bool>& infinite);
    /** Waits until the current request, if any, is completed; then drops the engine thread's
     *  reference to its search. */
    void waitStop();
    /** Waits until no option change is pending. */
    void waitOptionsApplied();
    /** Queues an option change for the engine thread; unknown names are not queued, but the
     *  engine thread is woken all the same. */
    void setOptionWhenIdle(const std::string& name, const std::string& value);
    /** Makes mainLoop end once the current request is completed. */
    void quit();
    /** A search request is waiting or running and its "bestmove" is not out yet. */
    bool isSearching() const {
        return search.load(std::memory_order_acquire) && !resultOut.load(std::memory_order_acquire);
    }

    /** Listener of "Hash": sizes the table to the option within the memory the machine can
     *  give now, halving the size while the memory cannot be had. Where none can be had, the
     *  table stays as it was. Returns the "info string" line that says so, or that the size
     *  in force differs from the option, or an empty text. */
    std::string setupTT();
    /** setupTT with roomBytes of memory for the table. */
    std::string setupTT(uint64_t roomBytes);
    /** Entries for "Hash" megabytes (16 bytes each, 1024 below 1 MB), halved until they fit
     *  into roomBytes; 0 when not even 1 MB (or the 1024 entries) fits. */
    static uint64_t ttEntriesForHash(int hashMB, uint64_t roomBytes);
    /** Room for the table: the memory the system can give now (availableBytes, or else the
     *  physical memory; 0 for unknown) and that of the present table, less a margin for the
     *  rest of the engine. UINT64_MAX when neither memory figure is known. */
    static uint64_t tableRoomBytes(uint64_t availableBytes, uint64_t tableBytes,
                                   uint64_t physicalBytes);

    /** Runs on the process main thread until quit. */
    void mainLoop();

    TranspositionTable& getTT() { return tt; }
    Communicator& getComm() { return *comm; }
    /** Set by the "Clear Hash" listener (on the engine thread, between searches): the next
     *  search tells the helpers to clear their history. */
    void setClearHistory() { clearHistory = true; }

private:
    /** mainLoop on a cluster process below the root: the engine thread works as worker
     *  thread 0 of its process until the root's quit. */
    void mainLoopCluster();
    void doSearch();
    void applyPendingOptions();
    /** The engine thread's wait between polls and for work. */
    void waitNotifier();

    Notifier notifier;
    TranspositionTable tt;
    std::unique_ptr<Communicator> comm; // the root of the thread tree
    // The worker subtrees below thread 0; changed by startSearch on the reader thread while
    // the engine thread is idle. Released before comm, which their communicators leave.
    std::vector<std::shared_ptr<WorkerThread>> children;

    std::mutex mutex; // guards the request fields, pendingOptions and optionsApplied
    std::condition_variable searchDone;
    std::condition_variable optionsAppliedCv;
    std::atomic<bool> search{false};    // a request is waiting or running
    std::atomic<bool> quitFlag{false};  // the engine thread is to leave its loop
    std::atomic<bool> resultOut{false}; // the current request's "bestmove" is printed

    // The request. Written by the reader thread while no request is active; read by the engine
    // thread without the lock once it has seen search set.
    EngineControl* engineControl = nullptr;
    std::shared_ptr<Search> sc;
    Position pos;
    std::shared_ptr<MoveList> moveList;
    bool ownBook = false;
    bool analyseMode = false;
    int maxDepth = -1;
    int64_t maxNodes = -1;
    int maxPV = 1;
    int minProbeDepth = 0;
    std::atomic<bool>* ponder = nullptr;
    std::atomic<bool>* infinite = nullptr;

    bool clearHistory = false; // engine thread only

    std::map<std::string, std::string> pendingOptions; // name -> value, in byte order of names
    bool optionsApplied = true;
};
