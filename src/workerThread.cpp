#include "workerThread.hpp"

#include <algorithm>

#include "moveGen.hpp"
#include "numa.hpp"
#include "parameters.hpp"
#include "tbprobe.hpp"
#include "util.hpp"

#if ORVANE_CLUSTER
#include "cluster.hpp"
#endif

// ---------------------------------------------------------------------------------------------
// Creation and end

WorkerThread::WorkerThread(int threadNo0, Communicator* parentComm, int numWorkers0,
                           TranspositionTable& tt0)
    : threadNo(threadNo0), numWorkers(numWorkers0), tt(tt0) {
    // The thread starts last: it may use every field from its first instruction.
    if (parentComm) thread = std::thread([this, parentComm] { mainLoop(parentComm, false); });
}

WorkerThread::~WorkerThread() {
    // This thread is joined before its subtree is released: a late wake-up of the loop polls
    // the communicator, which walks the child list that releasing the children changes.
    terminate.store(true, std::memory_order_seq_cst);
    // The flag is stored before the wake-up, so the loop finds it set when wait returns. In the
    // opposite order the thread could test the flag too early and go back to sleep.
    notifier.notify();
    if (thread.joinable()) thread.join();
    children.clear();
    et.reset();
    kt.reset();
    ht.reset();
    logFile.reset();
    // The children's communicators were built with this one as their parent, so it is released
    // after them.
    comm.reset();
}

void WorkerThread::createWorkers(int first, Communicator* parentComm, int n, TranspositionTable& tt,
                                 std::vector<std::shared_ptr<WorkerThread>>& children) {
    if (n < 1) {
        children.clear();
        return;
    }
    const int k = std::min(n, 4);
    // Shrinking drops the surplus subtrees, which ends and joins them unless someone else still
    // holds them; growing adds null entries, which the loop below fills.
    children.resize(size_t(k));
    std::vector<int> created;
    int r = n;
    for (int i = 0; i < k; i++) {
        // The remaining threads divided by the remaining children, rounded up. For n = 10 the
        // sizes are 13/4 = 3, 9/3 = 3, 5/2 = 2 and 2/1 = 2; with first = 1 the subtrees start at
        // 1, 4, 7 and 9.
        const int size = (r + k - i - 1) / (k - i);
        std::shared_ptr<WorkerThread>& child = children[size_t(i)];
        if (!child || child->threadNo != first || child->numWorkers != size) {
            child.reset(); // ends and joins the old subtree before its numbers are reused
            child = std::make_shared<WorkerThread>(first, parentComm, size, tt);
            created.push_back(i);
        }
        first += size;
        r -= size;
    }
    // Waiting in a second pass lets the new subtrees build at the same time instead of one after
    // the other.
    for (int i : created) children[size_t(i)]->waitInitialized();
}

void WorkerThread::waitInitialized() {
    initialized.wait(-1);
}

// ---------------------------------------------------------------------------------------------
// Main loop

void WorkerThread::mainLoop(Communicator* parentComm, bool cluster) {
    Numa::instance().bindThread(threadNo);
    if (cluster) {
        static_cast<ThreadCommunicator&>(*comm).setNotifier(notifier);
    } else {
        comm.reset();
        comm = std::make_unique<ThreadCommunicator>(parentComm, tt, notifier, threadNo == 0);
#if ORVANE_CLUSTER
        Cluster::instance().connectClusterReceivers(comm.get());
#endif
        // This thread is one of the numWorkers, so the children share the rest. Worker 1 with
        // numWorkers 5 gets four children, numbered 2 to 5, of one thread each.
        createWorkers(threadNo + 1, comm.get(), numWorkers - 1, tt, children);
    }
    initialized.notify();

#if ORVANE_CLUSTER
    // With several nodes, thread 0 also polls after a timeout, without having been notified; the
    // other threads sleep until they are woken.
    const int timeOutMs = Cluster::instance().numberOfNodes() > 1 && threadNo == 0 ? 1 : -1;
#else
    const int timeOutMs = -1;
#endif
    CommHandler handler(*this);
    while (true) {
        notifier.wait(timeOutMs);
        if (terminate.load(std::memory_order_seq_cst)) return;
        comm->poll(handler);
        if (comm->getQuitAckWaitChildren() == 0) return; // our QUIT_ACK has gone up
        if (jobId != -1) doSearch(handler);
        // sendStopAck clears the flag itself; it acknowledges upward once the children have.
        if (comm->getStopAckWaitSelf()) comm->sendStopAck(false);
    }
}

void WorkerThread::mainLoopCluster(std::unique_ptr<Communicator>& comm0) {
    comm = std::move(comm0);
    mainLoop(nullptr, true);
}

// ---------------------------------------------------------------------------------------------
// Commands

void WorkerThread::CommHandler::assignThreads(int nThreads, int firstThreadNo) {
    // Only the process links of the cluster build deliver thread assignments; they reach
    // thread 0 of a process below the root.
#if ORVANE_CLUSTER
    Cluster& cluster = Cluster::instance();
    if (wt.threadNo != 0 || cluster.isMasterNode()) return;
    cluster.setFirstThreadNo(firstThreadNo);
    int nThisNode = 0;
    std::vector<int> nChildThreads;
    cluster.assignThreads(nThreads, nThisNode, nChildThreads);
    wt.comm->sendAssignThreadsToNodes(nThisNode, firstThreadNo, nChildThreads);
    wt.disabled = nThisNode <= 0;
    // Thread 0 is the calling thread and counts towards nThisNode. With nThisNode 0 the count is
    // -1, and createWorkers ends the children there were.
    createWorkers(1, wt.comm.get(), nThisNode - 1, wt.tt, wt.children);
#else
    (void)nThreads;
    (void)firstThreadNo;
#endif
}

void WorkerThread::CommHandler::initSearch(const Position& pos,
                                           const std::vector<uint64_t>& posHashList,
                                           int posHashListSize, bool clearHistory,
                                           int whiteContempt) {
    // Thread 0 of a process below the root salts the process's table here, before the search
    // goes down to its workers: they probe the table from their first job on, and a salt
    // changed under them would mix entries of two contempt values.
    if (wt.threadNo == 0) wt.tt.setWhiteContempt(whiteContempt);
    wt.comm->sendInitSearch(pos, posHashList, posHashListSize, clearHistory, whiteContempt);
    wt.pos = pos;
    wt.posHashList = posHashList;
    // Every job appends the root key behind the history: keep room for it whatever the sender
    // said.
    wt.posHashListSize = std::min(std::max(posHashListSize, 0), int(posHashList.size()));
    if (wt.posHashList.size() <= size_t(wt.posHashListSize))
        wt.posHashList.resize(size_t(wt.posHashListSize) + 1, 0);
    wt.whiteContempt = whiteContempt;
    wt.jobId = -1;
    wt.logFile = std::make_unique<TreeLoggerWriterDummy>();
    wt.logPosIdx = 0;
    if (wt.kt) wt.kt->clear();
    if (wt.ht) {
        if (clearHistory)
            wt.ht->init();
        else
            wt.ht->reScale();
    }
}

void WorkerThread::CommHandler::startSearch(int jobId, const SearchTreeInfo& sti, int alpha,
                                            int beta, int depth) {
    // The return comes before the forwarding, so a disabled process does not pass the job on
    // either.
    if (wt.disabled) return;
    wt.comm->sendStartSearch(jobId, sti, alpha, beta, depth);
    wt.sti = sti;
    wt.jobId = jobId;
    wt.alpha = alpha;
    wt.beta = beta;
    wt.depth = depth;
    wt.hasResult = false;
}

void WorkerThread::CommHandler::stopSearch() {
    wt.comm->sendStopSearch();
    // No acknowledgement is sent here, because a search may still be on the stack; mainLoop sends
    // it after doSearch has returned.
    wt.jobId = -1;
}

void WorkerThread::CommHandler::setParam(const std::string& name, const std::string& value) {
    wt.comm->sendSetParam(name, value, false);
    // A name without a parameter here is still passed down, but has no effect on this process.
    if (auto par = Parameters::instance().getParam(toLowerCase(name))) par->set(value);
}

void WorkerThread::CommHandler::quit() {
    wt.comm->sendQuit();
}

void WorkerThread::CommHandler::reportResult(int jobId, int score) {
    if (wt.hasResult || jobId != wt.jobId) return; // late, or of a superseded job
    if (Communicator* parent = wt.comm->getParent()) parent->doSendReportResult(jobId, score);
    // Keeps doSearch from sending its own score for this job: the first result, from a child or
    // from this thread, speaks for the subtree.
    wt.hasResult = true;
}

void WorkerThread::CommHandler::stopAck() {
    // True marks a child's acknowledgement; mainLoop passes false for the worker's own.
    wt.comm->sendStopAck(true);
}

void WorkerThread::CommHandler::quitAck() {
    wt.comm->sendQuitAck();
}

// ---------------------------------------------------------------------------------------------
// Helper job

void WorkerThread::doSearch(CommHandler& handler) {
    if (!et) et = EvalCaches::create();
    if (!kt) kt = std::make_unique<KillerTable>();
    if (!ht) ht = std::make_unique<History>();
    if (!logFile) logFile = std::make_unique<TreeLoggerWriterDummy>();

    for (int n = 0;; n++) {
        // The list ends, as in the main search, with the position the root move is played from.
        Position p(pos);
        posHashList[size_t(posHashListSize)] = pos.hashKey;
        UndoRecord ui;
        p.makeMove(sti.currentMove, ui);

        SearchTables st(comm->getTTStorer(), *kt, *ht, *et);
        auto sc =
            std::make_unique<Search>(p, posHashList, posHashListSize + 1, st, *comm, *logFile);
        sc->setThreadNo(threadNo);
        // The evaluation's contempt only: the table was salted when the search came in.
        sc->eval.whiteContempt = whiteContempt;
        sc->initSearchTreeInfo();
        const int minProbeDepth =
            TBProbe::tablesAvailable() ? EngineOptions::minProbeDepth->getInt() : 100;
        sc->setMinProbeDepth(minProbeDepth);
        sc->setStopHandler(std::make_unique<ThreadStopHandler>(*this, jobId, *sc, handler));
        sc->searchTreeInfo[0] = sti;
        sc->searchTreeInfo[0].nodeIdx = logPosIdx;
        const bool inCheck = MoveGen::inCheck(p);
        const int d = std::min(depth + n, 100);

        int score;
        try {
            score = sc->negaScout(d >= minProbeDepth, alpha, beta, 1, d, -1, inCheck);
        } catch (const Search::StopSearch&) {
            sc->setStopHandler(nullptr); // reports the last statistics
            return;                      // the command that stopped it has changed jobId already
        }
        if (!hasResult) {
            comm->sendReportResult(jobId, score);
            hasResult = true;
        }
        sc->setStopHandler(nullptr);
        if (d == 100) {
            jobId = -1;
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Stop handler

ThreadStopHandler::ThreadStopHandler(WorkerThread& wt0, int jobId0, const Search& sc0,
                                     Communicator::CommandHandler& commHandler0)
    : wt(wt0), jobId(jobId0), sc(sc0), commHandler(commHandler0) {}

ThreadStopHandler::~ThreadStopHandler() {
    reportStats();
}

bool ThreadStopHandler::shouldStop() {
    // Polling runs the command handler on this thread in mid-search and may change the worker's
    // jobId, so the comparison has to follow it.
    wt.comm->poll(commHandler);
    if (wt.jobId != jobId) return true;
    if (++counter >= 100) {
        counter = 0;
        reportStats();
    }
    return false;
}

void ThreadStopHandler::reportStats() {
    // Reports carry differences: totals of 5000 and then 12000 are sent as 5000 and 7000, so the
    // receiver can simply add them up.
    const int64_t nodes = sc.totalNodes - lastReportedNodes;
    const int64_t hits = sc.tbHits - lastReportedTbHits;
    lastReportedNodes = sc.totalNodes;
    lastReportedTbHits = sc.tbHits;
    wt.comm->sendReportStats(uint64_t(nodes), uint64_t(hits), true);
}
