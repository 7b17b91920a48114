#include "workerThread.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engineProcess.hpp"
#include "moveGen.hpp"
#include "search.hpp"
#include "textio.hpp"
#include "util.hpp"

namespace {

using Workers = std::vector<std::shared_ptr<WorkerThread>>;

/** Thread 0 of a test: the root communicator of a worker tree and the handler that takes in
 *  what comes up. */
struct Root : Communicator::CommandHandler {
    explicit Root(uint64_t ttEntries = 1 << 16) : tt(ttEntries) {}
    ~Root() { workers.clear(); } // before comm, which their communicators leave

    void reportResult(int jobId, int score) override { results.emplace_back(jobId, score); }
    void stopAck() override { comm.sendStopAck(true); }
    void quitAck() override { comm.sendQuitAck(); }

    void makeWorkers(int nThreads) {
        WorkerThread::createWorkers(1, &comm, nThreads - 1, tt, workers);
    }
    /** Polls the root until done() holds; false after timeoutMs. */
    bool pollUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
        const int64_t deadline = nowMs() + timeoutMs;
        while (true) {
            comm.poll(*this);
            if (done()) return true;
            if (nowMs() > deadline) return false;
            notifier.wait(10);
        }
    }
    /** Stops the whole tree as the engine thread does after a search. */
    bool stopAll() {
        comm.sendStopSearch();
        comm.sendStopAck(false);
        return pollUntil(
            [&] { return !comm.getStopAckWaitSelf() && comm.getStopAckWaitChildren() == 0; });
    }
    bool quitAll() {
        comm.sendQuit();
        return pollUntil([&] { return comm.getQuitAckWaitChildren() == 0; });
    }

    TranspositionTable tt;
    Notifier notifier;
    ThreadCommunicator comm{nullptr, tt, notifier, false};
    Workers workers;
    std::vector<std::pair<int, int>> results; // job id, score
};

/** (first thread number, subtree size) of each worker. */
std::vector<std::pair<int, int>> shape(const Workers& ws) {
    std::vector<std::pair<int, int>> s;
    for (const auto& w : ws) s.emplace_back(w->getThreadNo(), w->getNumWorkers());
    return s;
}

using Shape = std::vector<std::pair<int, int>>;

// ---------------------------------------------------------------------------------------------
// The thread tree

TEST(WorkerThread, CreateWorkersBuildsAndReusesTheTree) {
    Root root;
    // Ten threads in all: children 1, 4, 6, 8; thread 1 heads 2 and 3, the others one each.
    root.makeWorkers(10);
    ASSERT_EQ((Shape{{1, 3}, {4, 2}, {6, 2}, {8, 2}}), shape(root.workers));
    EXPECT_EQ((Shape{{2, 1}, {3, 1}}), shape(root.workers[0]->getChildren()));
    EXPECT_EQ((Shape{{5, 1}}), shape(root.workers[1]->getChildren()));
    EXPECT_EQ((Shape{{7, 1}}), shape(root.workers[2]->getChildren()));
    EXPECT_EQ((Shape{{9, 1}}), shape(root.workers[3]->getChildren()));
    EXPECT_TRUE(root.workers[0]->getChildren()[0]->getChildren().empty());
    EXPECT_TRUE(root.stopAll());

    // The same count again keeps every subtree, with its threads.
    std::vector<WorkerThread*> before;
    for (const auto& w : root.workers) before.push_back(w.get());
    const WorkerThread* grandChild = root.workers[0]->getChildren()[1].get();
    root.makeWorkers(10);
    for (size_t i = 0; i < before.size(); i++) EXPECT_EQ(before[i], root.workers[i].get());
    EXPECT_EQ(grandChild, root.workers[0]->getChildren()[1].get());

    // Six threads: 1 (two threads), 3, 4 and 5, all new; the old subtrees are gone.
    std::vector<std::weak_ptr<WorkerThread>> old(root.workers.begin(), root.workers.end());
    root.makeWorkers(6);
    EXPECT_EQ((Shape{{1, 2}, {3, 1}, {4, 1}, {5, 1}}), shape(root.workers));
    for (const auto& w : old) EXPECT_TRUE(w.expired());
    EXPECT_TRUE(root.stopAll());

    // Five threads: four children of one thread each. Thread 1's subtree changed size, the
    // others stay.
    WorkerThread* third = root.workers[1].get();
    root.makeWorkers(5);
    EXPECT_EQ((Shape{{1, 1}, {2, 1}, {3, 1}, {4, 1}}), shape(root.workers));
    EXPECT_NE(third, root.workers[2].get()); // number 3 moved from index 1 to index 2
    EXPECT_TRUE(root.stopAll());

    // Three threads: two children; one thread: none.
    root.makeWorkers(3);
    EXPECT_EQ((Shape{{1, 1}, {2, 1}}), shape(root.workers));
    root.makeWorkers(1);
    EXPECT_TRUE(root.workers.empty());
    // A stop with no children left is acknowledged at once.
    EXPECT_TRUE(root.stopAll());
}

TEST(WorkerThreadTSan, StopAndQuitAreAcknowledgedByTheWholeTree) {
    Root root;
    root.makeWorkers(15);
    // Idle workers acknowledge a stop in the pass that takes it in, also twice in a row.
    EXPECT_TRUE(root.stopAll());
    EXPECT_TRUE(root.stopAll());
    EXPECT_TRUE(root.quitAll());
    // The loops have ended; releasing the tree joins them.
    root.workers.clear();
}

// ---------------------------------------------------------------------------------------------
// Helper jobs

TEST(WorkerThreadTSan, FirstResultOfAJobGoesUpOncePerSubtree) {
    Root root;
    root.makeWorkers(8);
    // After a1a8 black is mated: every helper finds that at once, deepens the job to depth
    // 100 and goes idle.
    Position pos = TextIO::readFEN("6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1");
    // A hash list without room behind its used part: the job's own key must not be written
    // past its end.
    std::vector<uint64_t> history{1, 2, 3};
    root.comm.sendInitSearch(pos, history, 3, false, 0);
    SearchTreeInfo sti;
    sti.currentMove = TextIO::uciStringToMove("a1a8");
    root.comm.sendStartSearch(1, sti, -32000, 32000, 98);
    EXPECT_TRUE(root.pollUntil([&] { return root.results.size() >= root.workers.size(); }));
    EXPECT_TRUE(root.stopAll());
    // One result per child of the root: each subtree passes up only its first.
    ASSERT_EQ(root.workers.size(), root.results.size());
    for (const auto& r : root.results) EXPECT_EQ(std::make_pair(1, 1 - 31999), r);

    // A new job on the same tree is searched again; the old job's results are not repeated.
    root.results.clear();
    root.comm.sendStartSearch(2, sti, -32000, 32000, 99);
    EXPECT_TRUE(root.pollUntil([&] { return root.results.size() >= root.workers.size(); }));
    EXPECT_TRUE(root.stopAll());
    for (const auto& r : root.results) EXPECT_EQ(2, r.first);
}

/** A child of thread 0 of a process below the root, standing for its workers: notes, as each
 *  job passes it, which of the probe keys the table finds, and acknowledges stops and quits
 *  at once. */
struct JobWitness : ThreadCommunicator {
    JobWitness(Communicator* parent, TranspositionTable& tt0, Notifier& n,
               std::vector<uint64_t> keys0)
        : ThreadCommunicator(parent, tt0, n, false), tt(tt0), keys(std::move(keys0)) {}
    void doSendStartSearch(int, const SearchTreeInfo&, int, int, int) override {
        std::vector<bool> found;
        for (uint64_t k : keys) {
            TranspositionTable::TTEntry e;
            tt.probe(k, e);
            found.push_back(e.getType() != T_EMPTY);
        }
        seenAtStart.push_back(found);
    }
    void doSendStopSearch() override { getParent()->doSendStopAck(); }
    void doSendQuit() override { getParent()->doSendQuitAck(); }

    TranspositionTable& tt;
    const std::vector<uint64_t> keys;
    std::vector<std::vector<bool>> seenAtStart; // written by thread 0, read once it stopped
};

TEST(WorkerThread, ThreadZeroOfAProcessSaltsTheTableBeforeAJobGoesDown) {
    // Thread 0 of a process below the root gets the search from its parent process and passes
    // every job on to its workers, which start probing at once: by then the table must carry
    // the salt of the search's contempt, also right after a change of contempt.
    Root root; // the parent process
    const int contempts[] = {30, -30, 0};
    std::vector<uint64_t> keys;
    for (int c : contempts) {
        keys.push_back(0x1234567890abcdefULL * uint64_t(keys.size() + 1));
        root.tt.setWhiteContempt(c);
        root.tt.insert(keys.back(), Move(8, 16, EMPTY, 0), T_EXACT, 0, 60, 0, false);
    }
    root.tt.setWhiteContempt(0);

    Notifier startNotifier;
    std::unique_ptr<Communicator> comm0 =
        std::make_unique<ThreadCommunicator>(&root.comm, root.tt, startNotifier, true);
    Communicator* zeroComm = comm0.get();
    WorkerThread zero(0, nullptr, 1, root.tt);
    JobWitness witness(zeroComm, root.tt, startNotifier, keys);
    std::thread zeroThread([&] { zero.mainLoopCluster(comm0); });
    struct Join {
        Root& root;
        std::thread& t;
        ~Join() {
            EXPECT_TRUE(root.quitAll());
            t.join();
        }
    } join{root, zeroThread};
    zero.waitInitialized(); // wakes on its own notifier from now on

    // Black is mated after a1a8: thread 0's own search of each job ends at once.
    Position pos = TextIO::readFEN("6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1");
    SearchTreeInfo sti;
    sti.currentMove = TextIO::uciStringToMove("a1a8");
    std::vector<uint64_t> history(8, 0);
    int jobId = 0;
    for (int c : contempts) {
        SCOPED_TRACE(c);
        root.results.clear();
        root.comm.sendInitSearch(pos, history, 2, false, c);
        root.comm.sendStartSearch(++jobId, sti, -32000, 32000, 98);
        EXPECT_TRUE(root.pollUntil([&] { return !root.results.empty(); }));
        ASSERT_TRUE(root.stopAll());
    }
    ASSERT_EQ(3u, witness.seenAtStart.size());
    for (size_t i = 0; i < 3; i++)
        for (size_t k = 0; k < 3; k++)
            EXPECT_EQ(i == k, witness.seenAtStart[i][k])
                << "job with contempt " << contempts[i] << ", key stored under " << contempts[k];
}

/** A search of thread 0 on a root communicator with helper threads below it. */
struct ThreadedSearch {
    explicit ThreadedSearch(int nThreads, uint64_t ttEntries = 1 << 18) : root(ttEntries) {
        root.makeWorkers(nThreads);
    }
    ~ThreadedSearch() { root.quitAll(); }

    /** Searches fen until the search ends by itself or its limits stop it; the workers are
     *  stopped afterwards as the engine thread stops them. */
    Move search(const std::string& fen, int maxDepth, int timeMs = -1) {
        Position pos = TextIO::readFEN(fen);
        kt = std::make_unique<KillerTable>();
        ht = std::make_unique<History>();
        SearchTables st(root.comm.getTTStorer(), *kt, *ht, *et);
        sc = std::make_unique<Search>(pos, std::vector<uint64_t>(), 0, st, root.comm, treeLog);
        sc->listener = &listener;
        sc->timeLimit(timeMs, timeMs, -1);
        MoveList moves;
        MoveGen::generateLegal(pos, moves);
        listener = ScoreListener();
        root.tt.clear();
        const Move m = sc->iterativeDeepening(moves, maxDepth, -1, 1, false, 100, true);
        EXPECT_TRUE(root.stopAll());
        return m;
    }
    int64_t helperNodes() const { return int64_t(root.comm.getNodesSearched()); }

    struct ScoreListener : Search::Listener {
        int score = 0;
        bool isMate = false;
        int depth = 0;
        void notifyDepth(int) override {}
        void notifyCurrMove(const Move&, int) override {}
        void notifyPV(int d, int s, int64_t, int64_t, int64_t, bool mate, bool upper, bool lower,
                      const std::vector<Move>&, int, int64_t) override {
            if (!upper && !lower) {
                score = s;
                isMate = mate;
                depth = d;
            }
        }
        void notifyStats(int64_t, int64_t, int, int64_t, int64_t) override {}
    };

    Root root;
    std::unique_ptr<EvalCaches> et = EvalCaches::create();
    std::unique_ptr<KillerTable> kt;
    std::unique_ptr<History> ht;
    TreeLoggerWriterDummy treeLog;
    std::unique_ptr<Search> sc;
    ScoreListener listener;
};

TEST(WorkerThread, MatesAndTacticsAreSolvedAlikeOnOneAndEightThreads) {
    const struct {
        const char* fen;
        int depth;        // -1: no limit, the search ends once the mate is proven
        const char* move; // expected best move, nullptr when several mate
    } cases[] = {
        {"6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1", -1, "a1a8"},
        {"r1b2k1r/ppp1bppp/8/1B1Q4/5q2/2P5/PPP2PPP/R3R1K1 w - - 0 1", -1, "d5d8"},
        {"r5rk/5p1p/5R2/4B3/8/8/7P/7K w - - 0 1", -1, nullptr},
        {"2r3k1/p4p2/3Rp2p/1p2P1pK/8/1P4P1/P3Q2P/1q6 b - - 0 1", -1, nullptr},
        {"8/8/8/4K3/8/8/5R2/k7 w - - 0 1", -1, nullptr},
        {"k3K3/8/8/8/8/6R1/8/8 w - - 0 1", -1, nullptr},
        {"2rr3k/pp3pp1/1nnqbN1p/3pN3/2pP4/2P3Q1/PPB4P/R4RK1 w - - 0 1", 8, "g3g6"},
        {"5rk1/1ppb3p/p1pb4/6q1/3P1p1r/2P1R2P/PP1BQ1P1/5RKN w - - 0 1", 8, "e3g3"},
        {"r1bq2rk/pp3pbp/2p1p1pQ/7P/3P4/2PB1N2/PP3PPR/2KR4 w - - 0 1", 8, "h6h7"},
        {"3q1rk1/p4pp1/2pb3p/3p4/6Pr/1PNQ4/P1PB1PP1/4RRK1 b - - 0 1", 8, "d6h2"},
    };
    ThreadedSearch one(1), eight(8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fen);
        const Move m1 = one.search(c.fen, c.depth);
        const Move m8 = eight.search(c.fen, c.depth);
        if (c.move) {
            EXPECT_EQ(c.move, TextIO::moveToUciString(m1));
            EXPECT_EQ(c.move, TextIO::moveToUciString(m8));
        }
        // Helpers search deeper than a depth limit, so only unlimited mates compare scores.
        if (c.depth < 0) {
            EXPECT_TRUE(one.listener.isMate);
            EXPECT_TRUE(eight.listener.isMate);
            EXPECT_EQ(one.listener.score, eight.listener.score);
        }
    }
    // The cases above can be proven before a busy machine schedules any helper; a search with
    // a time limit gives the helpers time to report their nodes.
    eight.search("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", -1, 500);
    EXPECT_GT(eight.helperNodes(), 0);
    EXPECT_EQ(0, one.helperNodes());
}

TEST(WorkerThreadTSan, EightThreadSearchForSomeSeconds) {
    // CI runs a short search; ORVANE_TSAN_SEARCH_SECONDS makes it longer for a soak by hand.
    int seconds = slowBuild ? 3 : 1;
    if (const char* s = std::getenv("ORVANE_TSAN_SEARCH_SECONDS")) seconds = std::atoi(s);
    ThreadedSearch eight(8, 1 << 20);
    const char* fen = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1";
    const int64_t t0 = nowMs();
    const Move m = eight.search(fen, -1, seconds * 1000);
    // Ends on time, stop acknowledgements included; a busy machine delays those.
    EXPECT_LE(nowMs() - t0, seconds * 1000 + (slowBuild ? 5000 : 2000));
    Position pos = TextIO::readFEN(fen);
    MoveList legal;
    MoveGen::generateLegal(pos, legal);
    bool found = false;
    for (int i = 0; i < legal.size; i++) found |= legal[i] == m;
    EXPECT_TRUE(found) << TextIO::moveToUciString(m);
    EXPECT_GT(eight.helperNodes(), 0);
}

// ---------------------------------------------------------------------------------------------
// The engine program on many threads

/** Threads of a running process, from /proc; -1 when unknown. */
int processThreads(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return -1;
    int n = -1;
    char buf[256];
    while (std::fgets(buf, sizeof(buf), f))
        if (std::sscanf(buf, "Threads: %d", &n) == 1) break;
    std::fclose(f);
    return n;
}

/** processThreads once it is expected, or what it is after 2 s: a thread that has been joined
 *  may still be counted for a moment while the kernel finishes its exit, longer on a busy
 *  machine. */
int processThreadsSettled(pid_t pid, int expected) {
    const int64_t deadline = nowMs() + 2000;
    int n = processThreads(pid);
    while (n != expected && nowMs() < deadline) {
        usleep(5000);
        n = processThreads(pid);
    }
    return n;
}

TEST(WorkerThread, EveryGoSizesTheThreadTree) {
    ChildProcess e({enginePath()});
    e.send("isready");
    ASSERT_TRUE(e.waitFor("readyok", 10000));
    const int base = processThreads(e.getPid()); // the engine thread and the reader
    ASSERT_GT(base, 0);
    const struct {
        const char* option;
        int workers; // threads beside base once the search has started
    } cases[] = {
        {"Threads value 8", 7},     {"Strength value 500", 0},  // weak play searches on one thread
        {"Strength value 1000", 7}, {"MaxNPS value 100000", 0}, // so does a speed cap
        {"MaxNPS value 0", 7},      {"Threads value 3", 2},     {"Threads value 1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        e.send(std::string("setoption name ") + c.option);
        e.send("go depth 1");
        ASSERT_TRUE(e.waitFor("bestmove", 20000));
        EXPECT_EQ(base + c.workers, processThreadsSettled(e.getPid(), base + c.workers));
    }
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(20000));
}

TEST(WorkerThreadTSan, EngineCyclesOnOneEightAndFifteenThreads) {
    // A few cycles of each kind here; bench/threads runs the long soak.
    const int cycles = 2;
    const int wait = slowBuild ? 60000 : 20000;
    const std::string fen = "r1bq1rk1/pp2bppp/2n1pn2/2pp4/3P4/2PBPN2/PP1N1PPP/R1BQ1RK1 w - - 0 8";
    for (int threads : {1, 8, 15}) {
        SCOPED_TRACE(threads);
        ChildProcess e({enginePath()});
        e.send("setoption name Threads value " + std::to_string(threads));
        e.send("position fen " + fen);
        std::string line;
        for (int i = 0; i < cycles; i++) {
            e.send("go depth 8");
            ASSERT_TRUE(e.waitFor("bestmove", line, wait));
            EXPECT_TRUE(legalBestMove(line, fen)) << line;

            e.send("go infinite");
            EXPECT_FALSE(e.waitFor("bestmove", 50));
            e.send("stop");
            ASSERT_TRUE(e.waitFor("bestmove", line, wait));
            EXPECT_TRUE(legalBestMove(line, fen)) << line;

            e.send("go ponder wtime 2000 btime 2000");
            EXPECT_FALSE(e.waitFor("bestmove", 50));
            e.send("ponderhit");
            ASSERT_TRUE(e.waitFor("bestmove", line, wait));
            EXPECT_TRUE(legalBestMove(line, fen)) << line;
        }
        // Exactly one "bestmove" per "go" so far.
        e.send("isready");
        ASSERT_TRUE(e.waitFor("readyok", wait));
        int bestMoves = 0;
        for (const std::string& l : e.lines) bestMoves += l.compare(0, 9, "bestmove ") == 0;
        EXPECT_EQ(3 * cycles, bestMoves);

        // Quit during a search.
        e.send("go infinite");
        EXPECT_FALSE(e.waitFor("bestmove", 50));
        e.send("quit");
        EXPECT_EQ(0, e.waitExit(wait));
    }
}

} // namespace
