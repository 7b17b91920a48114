// The helper threads of one search. Every worker heads a subtree of consecutive thread numbers
// with at most four children, so that commands fan out as a 4-ary tree of communicators. A
// worker searches each root move that thread 0 sends it, at the job's depth and deeper, on the
// shared transposition table; its first result of a job goes up the tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "evaluate.hpp"
#include "history.hpp"
#include "killerTable.hpp"
#include "parallel.hpp"
#include "position.hpp"
#include "search.hpp"
#include "searchTreeInfo.hpp"
#include "transpositionTable.hpp"
#include "treeLogger.hpp"

class WorkerThread {
public:
    /** With a parentComm the thread starts at once and runs mainLoop(parentComm, false);
     *  without one no thread is started (the caller's thread runs the loop). */
    WorkerThread(int threadNo, Communicator* parentComm, int numWorkers, TranspositionTable& tt);
    /** Ends and joins this thread, then the whole subtree. */
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    /** Makes children hold exactly the subtrees for numWorkers threads numbered from
     *  firstThreadNo: at most four, sizes as even as possible, earlier ones larger. A child
     *  whose first number and size are unchanged stays with its running thread; the others are
     *  replaced. Returns once every new subtree runs. */
    static void createWorkers(int firstThreadNo, Communicator* parentComm, int numWorkers,
                              TranspositionTable& tt,
                              std::vector<std::shared_ptr<WorkerThread>>& children);

    /** Waits until the thread has built its communicator and its subtree. */
    void waitInitialized();

    /** The thread body. cluster: the communicator was taken over from the caller and the
     *  children come with the thread assignment of the process tree. */
    void mainLoop(Communicator* parentComm, bool cluster);
    /** Thread 0 of a process below the root of a cluster: takes comm over (leaving it empty)
     *  and runs the loop on the calling thread until the root's quit has been acknowledged. */
    void mainLoopCluster(std::unique_ptr<Communicator>& comm);

    int getThreadNo() const { return threadNo; }
    int getNumWorkers() const { return numWorkers; }
    const std::vector<std::shared_ptr<WorkerThread>>& getChildren() const { return children; }

private:
    /** How this worker's communicator hands it commands; runs on the worker's thread. */
    class CommHandler : public Communicator::CommandHandler {
    public:
        explicit CommHandler(WorkerThread& wt0) : wt(wt0) {}
        void assignThreads(int nThreads, int firstThreadNo) override;
        void initSearch(const Position& pos, const std::vector<uint64_t>& posHashList,
                        int posHashListSize, bool clearHistory, int whiteContempt) override;
        void startSearch(int jobId, const SearchTreeInfo& sti, int alpha, int beta,
                         int depth) override;
        void stopSearch() override;
        void setParam(const std::string& name, const std::string& value) override;
        void quit() override;
        void reportResult(int jobId, int score) override;
        void stopAck() override;
        void quitAck() override;

    private:
        WorkerThread& wt;
    };
    friend class ThreadStopHandler;

    /** Runs the current job, deepening it until it is superseded, stopped or at depth 100. */
    void doSearch(CommHandler& handler);

    // Set by the constructor, read-only afterwards.
    const int threadNo;   // node-local; 0 = the main search thread of the process
    const int numWorkers; // threads of this subtree, this one included
    TranspositionTable& tt;

    // Owned by the worker's thread while it runs; the parent's thread touches them only
    // before the thread starts and after it has been joined.
    bool disabled = false; // the process got no threads: jobs are ignored
    std::unique_ptr<Communicator> comm;
    std::vector<std::shared_ptr<WorkerThread>> children;
    std::unique_ptr<EvalCaches> et; // tables: made on the first job, kept across searches
    std::unique_ptr<KillerTable> kt;
    std::unique_ptr<History> ht;
    std::unique_ptr<TreeLoggerWriterDummy> logFile;
    int64_t logPosIdx = 0;
    Position pos;       // root position of the current search
    SearchTreeInfo sti; // the job's root record; its current move is played first
    std::vector<uint64_t> posHashList;
    int posHashListSize = 0;
    int whiteContempt = 0;
    int jobId = -1; // -1: idle
    int alpha = 0;
    int beta = 0;
    int depth = -1;
    bool hasResult = false; // a result of the current job has gone up

    Notifier notifier;                  // woken by comm
    Notifier initialized;               // communicator and subtree are built
    std::atomic<bool> terminate{false}; // set by the destructor, seq_cst
    std::thread thread;                 // none without parent communicator
};

/** The stop decision of a helper search: takes in the worker's commands and says stop as soon
 *  as the worker's job has changed. Reports the search's node counts every 100th check and
 *  when it is destroyed. */
class ThreadStopHandler : public Search::StopHandler {
public:
    ThreadStopHandler(WorkerThread& wt, int jobId, const Search& sc,
                      Communicator::CommandHandler& commHandler);
    ~ThreadStopHandler() override;
    bool shouldStop() override;
    void reportStats();

private:
    WorkerThread& wt;
    const int jobId;
    const Search& sc;
    Communicator::CommandHandler& commHandler;
    int counter = 0;
    int64_t lastReportedNodes = 0;
    int64_t lastReportedTbHits = 0;
};
