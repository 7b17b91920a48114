#include "cluster.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engineProcess.hpp"
#include "moveGen.hpp"
#include "numa.hpp"
#include "parallel.hpp"
#include "textio.hpp"
#include "util.hpp"

namespace {

using Concurrency = Cluster::Concurrency;
using Command = Communicator::Command;

/** Runs a test as one process of a job of n processes, so that storers pack entries. */
struct JobSize {
    int saved;
    explicit JobSize(int n) : saved(TTStorer::numProcesses) { TTStorer::numProcesses = n; }
    ~JobSize() { TTStorer::numProcesses = saved; }
};

TEST(Cluster, OneProcessIsItsOwnRoot) {
    Cluster& c = Cluster::instance();
    int argc = 1;
    char arg0[] = "engine";
    char* args[] = {arg0, nullptr};
    char** argv = args;
    c.init(&argc, &argv);
    EXPECT_EQ(1, argc);
    EXPECT_TRUE(c.isMasterNode());
    EXPECT_EQ(1, c.numberOfNodes());
    EXPECT_EQ(&c, &Cluster::instance());

    TranspositionTable tt(256);
    EXPECT_EQ(nullptr, c.createParentCommunicator(tt));
    Notifier notifier;
    ThreadCommunicator root(nullptr, tt, notifier, true);
    c.createChildCommunicators(&root, tt);
    c.connectAllReceivers(&root);
    // No links below the root: a quit needs no acknowledgement.
    root.sendQuit();
    EXPECT_EQ(0, root.getQuitAckWaitChildren());
    // A cluster of one keeps every thread.
    for (int n : {1, 7, 100}) {
        int mine = -1;
        std::vector<int> children{5};
        c.assignThreads(n, mine, children);
        EXPECT_EQ(n, mine);
        EXPECT_TRUE(children.empty());
    }
    c.drainLinks(10);
    c.releaseChildLinks();
    c.finalize();
}

TEST(Cluster, ProcessTreeByRank) {
    const struct {
        int rank, size, parent;
        std::vector<int> children;
    } cases[] = {
        {0, 6, -1, {1, 2, 3, 4}},
        {1, 6, 0, {5}},
        {2, 6, 0, {}},
        {5, 6, 1, {}},
        {0, 1, -1, {}},
        {4, 30, 0, {17, 18, 19, 20}},
        {7, 30, 1, {29}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.parent, Cluster::parentRankOf(c.rank)) << c.rank;
        EXPECT_EQ(c.children, Cluster::childRanksOf(c.rank, c.size)) << c.rank << "/" << c.size;
    }
    // Every rank but the root is the child of its parent exactly once.
    for (int r = 1; r < 100; r++) {
        auto ch = Cluster::childRanksOf(Cluster::parentRankOf(r), 100);
        EXPECT_EQ(1, std::count(ch.begin(), ch.end(), r)) << r;
    }
}

TEST(Cluster, CensusSumsEveryLevel) {
    // A leaf, a process above it, and a root above that one and another leaf.
    std::vector<int> leaf = Cluster::censusMessage({4, 8}, {});
    EXPECT_EQ((std::vector<int>{4, 8}), leaf);
    std::vector<int> mid = Cluster::censusMessage({8, 16}, {Cluster::readCensus(leaf)});
    EXPECT_EQ((std::vector<int>{8, 16, 4, 8}), mid);
    std::vector<std::vector<Concurrency>> rootChildren{Cluster::readCensus(mid),
                                                       Cluster::readCensus({1, 2})};
    int64_t cores = 0, threads = 0;
    Cluster::censusTotals({2, 4}, rootChildren, cores, threads);
    EXPECT_EQ(15, cores);
    EXPECT_EQ(30, threads);
    // Sums of a level over children whose arrays differ in length.
    EXPECT_EQ((std::vector<int>{1, 1, 9, 18, 4, 8}), Cluster::censusMessage({1, 1}, rootChildren));

    // What a peer sends is made sane: an odd last value is ignored, a process has at least a
    // core and never fewer threads than cores; deeper sums only lose negative values.
    const struct {
        std::vector<int> msg;
        std::vector<std::pair<int, int>> pairs;
    } cases[] = {
        {{}, {}},
        {{3}, {}},
        {{0, 0}, {{1, 1}}},
        {{6, 2, 5}, {{6, 6}}},
        {{-4, -9, -1, 3, 7, 2}, {{1, 1}, {0, 3}, {7, 7}}},
    };
    for (const auto& c : cases) {
        auto pairs = Cluster::readCensus(c.msg);
        ASSERT_EQ(c.pairs.size(), pairs.size());
        for (size_t i = 0; i < pairs.size(); i++) {
            EXPECT_EQ(c.pairs[i].first, pairs[i].cores);
            EXPECT_EQ(c.pairs[i].second, pairs[i].threads);
        }
    }
}

TEST(Cluster, AssignThreadsTakesCoresThenHyperthreadsThenMultiples) {
    // A root with 8 cores and 16 threads, one child process with 4 and 8.
    const std::vector<std::vector<Concurrency>> oneChild{{{4, 8}}};
    const struct {
        int n;
        int mine;
        std::vector<int> children;
    } cases[] = {
        {10, 8, {2}}, {14, 10, {4}}, {30, 22, {8}}, {0, 0, {0}},   {-3, 0, {0}},
        {8, 8, {0}},  {12, 8, {4}},  {24, 16, {8}}, {25, 17, {8}},
    };
    for (const auto& c : cases) {
        int mine = -1;
        std::vector<int> children;
        Cluster::assignThreads(c.n, {8, 16}, oneChild, mine, children);
        EXPECT_EQ(c.mine, mine) << c.n;
        EXPECT_EQ(c.children, children) << c.n;
    }

    // Cores level by level: the children's own cores before any grandchild's.
    const std::vector<std::vector<Concurrency>> deep{{{2, 2}, {5, 5}}, {{3, 3}}};
    int mine = 0;
    std::vector<int> children;
    Cluster::assignThreads(9, {1, 1}, deep, mine, children);
    EXPECT_EQ(1, mine);
    EXPECT_EQ((std::vector<int>{2 + 3, 3}), children);
}

TEST(Cluster, AssignThreadsSurvivesAnyCensus) {
    // Counts as a broken peer might send them: nothing divides by zero, no share is
    // negative, and every thread is given out.
    const std::vector<std::pair<Concurrency, std::vector<std::vector<Concurrency>>>> layouts{
        {{0, 0}, {}},
        {{0, 0}, {{{0, 0}}}},
        {{4, 2}, {{{6, 1}}, {{0, 0}, {3, 1}}}},
        {{-5, -7}, {{{-1, -1}}}},
    };
    for (const auto& l : layouts)
        for (int n : {1, 2, 7, 64}) {
            int mine = -1;
            std::vector<int> children;
            Cluster::assignThreads(n, l.first, l.second, mine, children);
            int sum = mine;
            EXPECT_GE(mine, 0);
            for (int c : children) {
                EXPECT_GE(c, 0);
                sum += c;
            }
            EXPECT_EQ(n, sum);
        }

    std::mt19937 rng(7);
    for (int iter = 0; iter < 2000; iter++) {
        auto conc = [&] {
            int cores = int(rng() % 9);
            return Concurrency{cores, cores + int(rng() % 9)};
        };
        Concurrency own = Cluster::clamp(conc().cores, conc().threads);
        std::vector<std::vector<Concurrency>> ch(rng() % 5);
        for (auto& c : ch) {
            c.resize(1 + rng() % 3);
            for (auto& p : c) p = conc();
        }
        int n = int(rng() % 200);
        int mine = -1;
        std::vector<int> children;
        Cluster::assignThreads(n, own, ch, mine, children);
        int sum = mine;
        for (int c : children) {
            ASSERT_GE(c, 0);
            sum += c;
        }
        ASSERT_GE(mine, 0);
        ASSERT_EQ(n, sum) << iter;
    }
}

// ---------------------------------------------------------------------------------------------
// Links joined within one process

/** Both ends of a connection between two links, in place of MPI. */
class Wire {
public:
    class End : public MPICommunicator::Channel {
    public:
        End(Wire& w, int s) : wire(w), side(s) {}
        void startSend(const uint8_t* msg, int length) override {
            inFlight.assign(msg, msg + length);
            sendBusy = true;
            sends++;
            if (!holdSends) deliver();
        }
        bool sendDone() override {
            if (sendBusy && !holdSends) deliver();
            return !sendBusy;
        }
        void startRecv(uint8_t* buf, int capacity) override {
            recvBuf = buf;
            recvCap = capacity;
            recvPosted = true;
            recvPosts++;
        }
        bool recvDone(int& length) override {
            auto& in = wire.boxes[side];
            if (!recvPosted || in.empty()) return false;
            length = int(std::min(in.front().size(), size_t(recvCap)));
            std::memcpy(recvBuf, in.front().data(), size_t(length));
            in.pop_front();
            recvPosted = false;
            return true;
        }
        void cancelRecv() override { recvPosted = false; }

        /** Puts raw bytes on the way to this end, as the peer would. */
        void inject(std::vector<uint8_t> msg) { wire.boxes[side].push_back(std::move(msg)); }

        bool holdSends = false; // sends stay in flight until released
        int sends = 0;
        int recvPosts = 0;
        bool recvPosted = false;

    private:
        void deliver() {
            wire.boxes[1 - side].push_back(inFlight);
            sendBusy = false;
        }
        Wire& wire;
        const int side;
        std::vector<uint8_t> inFlight;
        bool sendBusy = false;
        uint8_t* recvBuf = nullptr;
        int recvCap = 0;
    };

    /** The two ends; each goes to one link, which owns it. */
    std::unique_ptr<End> end(int side) {
        auto e = std::make_unique<End>(*this, side);
        ends[side] = e.get();
        return e;
    }
    End* ends[2] = {nullptr, nullptr};

private:
    std::deque<std::vector<uint8_t>> boxes[2]; // messages waiting at each end
};

/** Records what a thread-0 communicator hands it; relays quit and acknowledgements the way a
 *  worker thread does. */
struct Recorder : Communicator::CommandHandler {
    explicit Recorder(Communicator& c) : comm(c) {}
    void assignThreads(int n, int first) override {
        seen.push_back("assign " + std::to_string(n) + " " + std::to_string(first));
    }
    void initSearch(const Position& pos, const std::vector<uint64_t>& hashes, int size, bool clear,
                    int contempt) override {
        seen.push_back("init " + std::to_string(hashes.size()) + " " + std::to_string(size) +
                       (clear ? " clear " : " keep ") + std::to_string(contempt));
        comm.sendInitSearch(pos, hashes, size, clear, contempt);
    }
    void startSearch(int jobId, const SearchTreeInfo& sti, int alpha, int beta,
                     int depth) override {
        seen.push_back("start " + std::to_string(jobId) + " " + std::to_string(alpha) + " " +
                       std::to_string(beta) + " " + std::to_string(depth));
        comm.sendStartSearch(jobId, sti, alpha, beta, depth);
    }
    void stopSearch() override {
        seen.push_back("stop");
        comm.sendStopSearch();
    }
    void setParam(const std::string& name, const std::string& value) override {
        seen.push_back("set " + name + "=" + value.substr(0, 20));
        comm.sendSetParam(name, value, false);
    }
    void quit() override {
        seen.push_back("quit");
        comm.sendQuit();
    }
    void reportResult(int jobId, int score) override {
        seen.push_back("result " + std::to_string(jobId) + " " + std::to_string(score));
    }
    void stopAck() override {
        seen.push_back("stopack");
        comm.sendStopAck(true);
    }
    void quitAck() override {
        seen.push_back("quitack");
        comm.sendQuitAck();
    }
    Communicator& comm;
    std::vector<std::string> seen;
};

/** A job of several processes joined by wires; every process is polled by the test thread.
 *  Process 0 is the root, the others follow the 4-ary tree rule. */
class Job {
public:
    explicit Job(int n) : jobSize(n), wires(size_t(n)) {
        procs.resize(size_t(n));
        for (int r = 0; r < n; r++) {
            auto p = std::make_unique<P>();
            if (r > 0) {
                int parent = Cluster::parentRankOf(r);
                p->parentLink = std::make_unique<MPICommunicator>(nullptr, p->tt, r, parent, -1,
                                                                  wires[size_t(r)].end(1),
                                                                  std::this_thread::get_id());
            }
            p->root =
                std::make_unique<ThreadCommunicator>(p->parentLink.get(), p->tt, p->notifier, true);
            p->recorder = std::make_unique<Recorder>(*p->root);
            auto ch = Cluster::childRanksOf(r, n);
            for (size_t i = 0; i < ch.size(); i++)
                p->childLinks.push_back(std::make_unique<MPICommunicator>(
                    p->root.get(), p->tt, r, ch[i], int(i), wires[size_t(ch[i])].end(0),
                    std::this_thread::get_id()));
            std::vector<Communicator*> links;
            for (auto& l : p->childLinks) links.push_back(l.get());
            Cluster::connectReceivers(p->root.get(), p->parentLink.get(), links);
            procs[size_t(r)] = std::move(p);
        }
    }

    /** Every process polls its thread-0 communicator, rounds times. */
    void pump(int rounds = 4) {
        for (int i = 0; i < rounds; i++)
            for (auto& p : procs) p->root->poll(*p->recorder);
    }

    ThreadCommunicator& root(int r) { return *procs[size_t(r)]->root; }
    MPICommunicator& parentLink(int r) { return *procs[size_t(r)]->parentLink; }
    MPICommunicator& childLink(int r, int i) { return *procs[size_t(r)]->childLinks[size_t(i)]; }
    std::vector<std::string>& seen(int r) { return procs[size_t(r)]->recorder->seen; }
    TranspositionTable& tt(int r) { return procs[size_t(r)]->tt; }
    /** The wire between process r and its parent: end 0 at the parent, end 1 at r. */
    Wire& wireTo(int r) { return wires[size_t(r)]; }

private:
    struct P {
        P() : tt(4096) {}
        TranspositionTable tt;
        Notifier notifier;
        // Destroyed child links first, the parent link last: each names the other as parent.
        std::unique_ptr<MPICommunicator> parentLink;
        std::unique_ptr<ThreadCommunicator> root;
        std::unique_ptr<Recorder> recorder;
        std::vector<std::unique_ptr<MPICommunicator>> childLinks;
    };
    JobSize jobSize;
    std::vector<Wire> wires;
    std::vector<std::unique_ptr<P>> procs;
};

Position startPos() {
    return TextIO::readFEN(TextIO::startPositionFEN);
}

std::vector<uint8_t> encode(const Command& c) {
    std::vector<uint8_t> buf(c.byteSize());
    c.toByteBuf(buf.data(), buf.size());
    return buf;
}

TEST(ClusterLink, CommandsTravelDownAndResultsUp) {
    Job job(2);
    std::vector<uint64_t> hashes(40, 7);
    job.root(0).sendAssignThreadsToNodes(3, 0, {5});
    job.root(0).sendInitSearch(startPos(), hashes, 12, true, -25);
    SearchTreeInfo sti;
    job.root(0).sendStartSearch(4, sti, -30, 40, 9);
    job.pump();
    EXPECT_EQ((std::vector<std::string>{"assign 5 3", "init 40 12 clear -25", "start 4 -30 40 9"}),
              job.seen(1));

    // Results, acknowledgements and statistics come back up into the root's communicator.
    job.root(1).sendReportResult(4, 77);
    job.root(0).sendStopSearch();
    job.pump();
    EXPECT_EQ("stop", job.seen(1).back());
    job.root(1).sendStopAck(false);
    job.root(1).sendReportStats(1000, 3, true);
    job.pump();
    EXPECT_EQ((std::vector<std::string>{"result 4 77", "stopack"}), job.seen(0));
    EXPECT_EQ(1000u, job.root(0).getNodesSearched());
    EXPECT_EQ(3u, job.root(0).getTbHits());
    EXPECT_EQ(0, job.root(0).getStopAckWaitChildren());
}

TEST(ClusterLink, SendQueueMergesStatisticsAndPurgesOldJobs) {
    Job job(2);
    Wire::End& up = *job.wireTo(1).ends[1];
    Wire::End& down = *job.wireTo(1).ends[0];
    up.holdSends = true;
    down.holdSends = true;

    // Two reports while a send is outstanding leave one REPORT_STATS holding the sums.
    MPICommunicator& parentLink = job.parentLink(1);
    parentLink.doSendStopAck(); // goes out at once and stays in flight
    parentLink.doSendReportStats(100, 2);
    parentLink.doSendReportStats(50, 1);
    EXPECT_EQ(1u, parentLink.queuedCommands());

    // A new job purges the older job and stop still waiting; other commands stay.
    MPICommunicator& childLink = job.childLink(0, 0);
    SearchTreeInfo sti;
    childLink.doSendStartSearch(3, sti, 0, 1, 5); // in flight
    childLink.doSendStartSearch(4, sti, 0, 1, 6);
    childLink.doSendStopSearch();
    childLink.doSendSetParam("multipv", "2");
    childLink.doSendStartSearch(5, sti, 0, 1, 7);
    EXPECT_EQ(2u, childLink.queuedCommands());

    up.holdSends = false;
    down.holdSends = false;
    job.pump(6);
    EXPECT_EQ(150u, job.root(0).getNodesSearched());
    EXPECT_EQ(3u, job.root(0).getTbHits());
    // The stale job is purged once more where it arrives.
    EXPECT_EQ((std::vector<std::string>{"set multipv=2", "start 5 0 1 7"}), job.seen(1));
    EXPECT_TRUE(parentLink.idle());
    EXPECT_TRUE(childLink.idle());
}

TEST(ClusterLink, OptionChangesReachEveryProcessWhenTheyFit) {
    Job job(6); // rank 1 relays to rank 5
    job.root(0).sendSetParam("contempt", "12", false);
    job.pump(6);
    for (int r = 1; r < 6; r++) EXPECT_EQ(std::vector<std::string>{"set contempt=12"}, job.seen(r));

    // Name and value of 8159 bytes together fit into a message, 8160 do not.
    const std::string name = "syzygypath";
    MPICommunicator& link = job.childLink(0, 0);
    link.doSendSetParam(name, std::string(8159 - name.size(), 'a'));
    link.doSendSetParam(name, std::string(8160 - name.size(), 'b'));
    EXPECT_TRUE(MPICommunicator::fitsInMessage(name, std::string(8159 - name.size(), 'a')));
    EXPECT_FALSE(MPICommunicator::fitsInMessage(name, std::string(8160 - name.size(), 'b')));
    job.pump(6);
    EXPECT_EQ(
        (std::vector<std::string>{"set contempt=12", "set syzygypath=" + std::string(20, 'a')}),
        job.seen(1));
}

TEST(ClusterLink, MessagesAreReadWithTheirLength) {
    Job job(2);
    Wire::End& atChild = *job.wireTo(1).ends[1];
    Wire::End& atRoot = *job.wireTo(1).ends[0];

    Communicator::AssignThreadsCommand assign(3, 8);
    std::vector<uint8_t> good = encode(assign);
    std::vector<uint8_t> cut(good.begin(), good.end() - 1);
    std::vector<uint8_t> unknown = encode(Command(42));
    Communicator::SetParamCommand setParam;
    setParam.name = "hash";
    setParam.value = "64";
    std::vector<uint8_t> longName = encode(setParam);
    longName[13] = 200; // says the name has 200 bytes
    Communicator::InitSearchCommand init;
    init.posHashList.assign(10, 1);
    init.posHashListSize = 3;
    startPos().serialize(init.posData);
    std::vector<uint8_t> shortList = encode(init);
    shortList.resize(shortList.size() - 8);
    std::vector<uint8_t> upward = encode(Command(Communicator::QUIT_ACK)); // wrong way
    for (auto* m : {&cut, &unknown, &longName, &shortList, &upward, &good}) atChild.inject(*m);
    // Entry batches whose length is not whole entries are dropped, but still acknowledged.
    std::vector<uint8_t> batch(4 + 16 + 3, 0);
    batch[0] = Communicator::TT_DATA;
    atChild.inject(batch);
    atChild.inject({1, 2});

    job.pump();
    EXPECT_EQ(std::vector<std::string>{"assign 3 8"}, job.seen(1));
    EXPECT_EQ(0u, job.parentLink(1).getEntriesReceived());
    EXPECT_FALSE(job.parentLink(1).hasQuit());

    // Commands that only go down are dropped when they come up.
    atRoot.inject(encode(Command(Communicator::STOP_SEARCH)));
    atRoot.inject(encode(Command(Communicator::REPORT_RESULT, 1, 5)));
    job.pump();
    EXPECT_EQ(std::vector<std::string>{"result 1 5"}, job.seen(0));
}

TEST(ClusterLink, QuitIsAcknowledgedAndTheLinksFallSilent) {
    Job job(3);
    Wire::End& atChild = *job.wireTo(1).ends[1];
    job.root(0).sendQuit();
    EXPECT_EQ(2, job.root(0).getQuitAckWaitChildren());
    job.pump(1);
    int posts = atChild.recvPosts;
    job.pump(6);
    EXPECT_EQ(0, job.root(0).getQuitAckWaitChildren());
    EXPECT_EQ((std::vector<std::string>{"quitack", "quitack"}), job.seen(0));
    EXPECT_EQ(std::vector<std::string>{"quit"}, job.seen(1));
    // After the quit the child posts no receive, and nothing more leaves either side.
    EXPECT_TRUE(job.parentLink(1).hasQuit());
    EXPECT_TRUE(job.childLink(0, 0).hasQuit());
    EXPECT_EQ(posts, atChild.recvPosts);
    EXPECT_FALSE(atChild.recvPosted);
    int sends = atChild.sends;
    job.parentLink(1).doSendReportStats(5, 0);
    job.parentLink(1).doSendStopAck();
    job.root(1).getTTStorer().insert(123, Move(8, 16, EMPTY, 0), T_EXACT, 0, 20, 0);
    job.root(1).getTTStorer().flush();
    job.pump(3);
    EXPECT_EQ(sends, atChild.sends);
    for (int r = 1; r < 3; r++) EXPECT_TRUE(job.parentLink(r).idle());
}

TEST(ClusterLink, SendsFromOtherThreadsOnlyQueue) {
    JobSize size(2);
    TranspositionTable tt(256);
    Wire wire;
    std::thread::id nobody; // the links are driven by a thread that is not this one
    MPICommunicator link(nullptr, tt, 1, 0, -1, wire.end(1), nobody);
    link.doSendStopAck();
    link.doSendQuitAck();
    EXPECT_EQ(0, wire.ends[1]->sends);
    EXPECT_EQ(2u, link.queuedCommands());
    link.mpiSend();
    EXPECT_EQ(2, wire.ends[1]->sends);
    EXPECT_TRUE(link.idle());
}

TEST(ClusterLinkTSan, AnotherThreadQueuesWhileTheDriverSends) {
    // The reader thread hands the links a thread assignment while thread 0 drives them.
    Job job(2);
    MPICommunicator& down = job.childLink(0, 0);
    MPICommunicator& up = job.parentLink(1);
    std::thread other([&] {
        for (int i = 0; i < 300; i++) {
            down.doSendAssignThreads(i % 3, 1);
            up.doSendReportStats(1, 0);
        }
    });
    for (int i = 0; i < 300; i++) job.pump(1);
    other.join();
    job.pump(4);
    EXPECT_EQ(300u, job.seen(1).size());
    EXPECT_EQ(300u, job.root(0).getNodesSearched());
}

TEST(ClusterLink, EntriesSpreadToEveryOtherProcess) {
    Job job(3); // the root between two leaves
    const int nEntries = 40;
    auto key = [](int r, int i) {
        return (uint64_t(r) << 40) + uint64_t(i) * 0x9e3779b97f4a7c15ULL;
    };
    for (int i = 0; i < nEntries; i++)
        job.root(1).getTTStorer().insert(key(1, i), Move(12, 28, EMPTY, 31990), T_EXACT, 5, 10, 17);
    job.root(1).getTTStorer().flush();
    job.pump(8);

    EXPECT_EQ(uint64_t(nEntries), job.parentLink(1).getEntriesSent());
    EXPECT_EQ(uint64_t(nEntries), job.childLink(0, 0).getEntriesReceived());
    EXPECT_EQ(uint64_t(nEntries), job.childLink(0, 1).getEntriesSent());
    EXPECT_EQ(uint64_t(nEntries), job.parentLink(2).getEntriesReceived());
    EXPECT_EQ(0u, job.childLink(0, 0).getEntriesSent()); // nothing back to where they came from
    // The batches were acknowledged: every credit is back.
    EXPECT_EQ(16, job.parentLink(1).getClusterTTReceiver().getSendCredits());
    EXPECT_EQ(16, job.childLink(0, 1).getClusterTTReceiver().getSendCredits());
#if ORVANE_CLUSTER
    // In the cluster build the thread-0 communicators insert what arrives.
    for (int r : {0, 2})
        for (int i = 0; i < nEntries; i++) {
            TranspositionTable::TTEntry e;
            job.tt(r).probe(key(1, i), e);
            ASSERT_EQ(T_EXACT, e.getType()) << r << " " << i;
            EXPECT_EQ(10, e.getDepth());
            EXPECT_EQ(31990, e.getScore(5)); // the mate distance is that of the sender's node
            EXPECT_EQ(17, e.getEvalScore());
        }
#endif
}

TEST(ClusterLink, NoBatchWithoutCreditAndNoneForAProcessWithoutThreads) {
    Job job(2);
    Wire::End& down = *job.wireTo(1).ends[0];
    MPICommunicator& link = job.childLink(0, 0);
    ClusterTTReceiver& r = link.getClusterTTReceiver();
    TTStorer& storer = job.root(0).getTTStorer();
    // The child process does not poll: its acknowledgements never come.
    for (int batch = 0; batch < 20; batch++) {
        for (int i = 0; i < 16; i++)
            storer.insert(uint64_t(batch * 100 + i + 1), Move(8, 16, EMPTY, 0), T_EXACT, 0, 30, 0);
        link.mpiSend();
    }
    EXPECT_EQ(16, down.sends);
    EXPECT_EQ(0, r.getSendCredits());

    // A process given no threads wants no entries.
    job.root(0).sendAssignThreadsToNodes(1, 0, {0});
    EXPECT_EQ(TTReceiver::NO_ENTRIES, r.receiveEntries(TTEntryBuffer()));
    job.root(0).sendAssignThreadsToNodes(1, 0, {2});
    EXPECT_NE(TTReceiver::NO_ENTRIES, r.receiveEntries(TTEntryBuffer()));
}

// ---------------------------------------------------------------------------------------------
// A real MPI job: this suite runs as every process of a job started by mpirun (see
// CMakeLists.txt); started alone, it skips.

#if ORVANE_CLUSTER
bool underMpirun() {
    return std::getenv("OMPI_COMM_WORLD_SIZE") != nullptr;
}

/** Polls until done says so, for at most timeoutMs; false on timeout. */
template <typename F> bool pollUntil(Communicator& comm, Recorder& rec, F done, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        comm.poll(rec);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

TEST(ClusterJob, CommandsEntriesAndQuitCrossTheProcesses) {
    if (!underMpirun()) GTEST_SKIP() << "needs mpirun";
    Cluster& c = Cluster::instance();
    int argc = 1;
    char arg0[] = "orvane_tests";
    char* args[] = {arg0, nullptr};
    char** argv = args;
    c.init(&argc, &argv);
    const int size = c.numberOfNodes();
    const int rank = c.getRank();
    ASSERT_EQ(std::atoi(std::getenv("OMPI_COMM_WORLD_SIZE")), size);
    EXPECT_EQ(rank == 0, c.isMasterNode());

    {
        TranspositionTable tt(1 << 14);
        Notifier notifier;
        ThreadCommunicator local(c.createParentCommunicator(tt), tt, notifier, true);
        c.createChildCommunicators(&local, tt);
        c.connectAllReceivers(&local);
        Recorder rec(local);

        // Threads, an option and a search go down to every process.
        if (rank == 0) {
            int mine = 0;
            std::vector<int> counts;
            c.assignThreads(1000 * size, mine, counts); // threads for every process
            local.sendAssignThreadsToNodes(mine, 0, counts);
            local.sendSetParam("contempt", "33", false);
            std::vector<uint64_t> hashes(8, 0);
            local.sendInitSearch(startPos(), hashes, 2, false, 0);
        }
        auto seenSet = [&] {
            for (const auto& s : rec.seen)
                if (s == "init 8 2 keep 0") return true;
            return false;
        };
        if (rank != 0) {
            ASSERT_TRUE(pollUntil(local, rec, seenSet, 10000));
            // The recorder passes on no thread assignment, so only the root's children get one.
            const bool assigned = Cluster::parentRankOf(rank) == 0;
            ASSERT_EQ(assigned ? 3u : 2u, rec.seen.size());
            if (assigned) {
                EXPECT_EQ(0u, rec.seen[0].find("assign "));
            }
            EXPECT_EQ("set contempt=33", rec.seen[assigned ? 1 : 0]);
        }

        // Deep entries stored on every process reach every other process's table, and each
        // process's node count reaches the root.
        auto key = [](int r, int i) { return uint64_t(r * 1000 + i + 1) * 0x9e3779b97f4a7c15ULL; };
        for (int i = 0; i < 32; i++)
            local.getTTStorer().insert(key(rank, i), Move(8, 16, EMPTY, 0), T_EXACT, 0, 40, 0);
        local.getTTStorer().flush();
        auto haveAll = [&] {
            for (int r = 0; r < size; r++) {
                if (r == rank) continue;
                for (int i = 0; i < 32; i++) {
                    TranspositionTable::TTEntry e;
                    tt.probe(key(r, i), e);
                    if (e.getType() != T_EXACT) return false;
                }
            }
            return true;
        };
        // A process that has everything, and has heard so from every process below it, says
        // so upward with a node count of one; the root quits once all have.
        std::function<int(int)> below = [&](int r) {
            int n = 0;
            for (int ch : Cluster::childRanksOf(r, size)) n += 1 + below(ch);
            return n;
        };
        auto done = [&] { return haveAll() && local.getNodesSearched() == uint64_t(below(rank)); };
        EXPECT_TRUE(pollUntil(local, rec, done, 10000));
        if (rank == 0)
            local.sendQuit();
        else
            local.sendReportStats(1, 0, true);
        EXPECT_TRUE(pollUntil(
            local, rec, [&] { return local.getQuitAckWaitChildren() == 0; }, 10000));
        uint64_t sent = 0, received = 0;
        c.getExchangeStats(sent, received);
        EXPECT_GE(received, uint64_t(32 * (size - 1)));
        c.drainLinks();
        c.releaseChildLinks();
    }
    c.finalize();
}
#endif

#if ORVANE_CLUSTER
// ---------------------------------------------------------------------------------------------
// engine64-cluster started by mpirun, driven through rank 0's standard input

/** The engine as an MPI job of np processes. In the thread-sanitizer build a report ends a
 *  process with exit code 66; Open MPI's own lock order is not the engine's business. */
class MpiEngine : public ChildProcess {
public:
    explicit MpiEngine(int np)
        : ChildProcess({ORVANE_MPIRUN, "--allow-run-as-root", "--bind-to", "none",
                        "--oversubscribe", "-np", std::to_string(np), enginePath()},
                       {"TSAN_OPTIONS=suppressions=" ORVANE_SOURCE_DIR "/test/tsan-mpi.supp"}) {}

    std::string search(const std::string& go, int timeoutMs) {
        send(go);
        std::string line;
        return waitFor("bestmove", line, timeoutMs) ? line : "";
    }

    /** The process id of every rank, by rank; empty until all np have been seen. */
    std::vector<pid_t> ranks(int np) {
        std::vector<pid_t> pids(size_t(np), 0);
        std::string target = enginePath();
        if (char* real = realpath(enginePath().c_str(), nullptr)) {
            target = real;
            free(real);
        }
        char exe[4096];
        for (const auto& entry : procEntries()) {
            pid_t pid = entry;
            if (!descendsFrom(pid, getPid())) continue;
            ssize_t n =
                readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof(exe) - 1);
            if (n <= 0 || std::string(exe, size_t(n)) != target) continue;
            int rank = envRank(pid);
            if (rank >= 0 && rank < np) pids[size_t(rank)] = pid;
        }
        for (pid_t p : pids)
            if (p == 0) return {};
        return pids;
    }

    /** A field of /proc/PID/status ("Threads", "VmSize"), as a number; -1 when unreadable. */
    static long statusField(pid_t pid, const std::string& field) {
        std::string text = readFile("/proc/" + std::to_string(pid) + "/status");
        size_t at = text.find("\n" + field + ":");
        if (at == std::string::npos) return -1;
        return std::strtol(text.c_str() + at + field.size() + 2, nullptr, 10);
    }

private:
    static std::string readFile(const std::string& path) {
        std::string text;
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return text;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, size_t(n));
        close(fd);
        return text;
    }
    static std::vector<pid_t> procEntries() {
        std::vector<pid_t> pids;
        if (DIR* d = opendir("/proc")) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] >= '1' && e->d_name[0] <= '9') pids.push_back(atoi(e->d_name));
            closedir(d);
        }
        return pids;
    }
    static pid_t parentOf(pid_t pid) {
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) return 0;
        char state;
        int ppid = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
        return ppid;
    }
    static bool descendsFrom(pid_t pid, pid_t ancestor) {
        for (int i = 0; i < 8 && pid > 1; i++) {
            pid = parentOf(pid);
            if (pid == ancestor) return true;
        }
        return false;
    }
    static int envRank(pid_t pid) {
        std::string env = readFile("/proc/" + std::to_string(pid) + "/environ");
        const std::string key = std::string("OMPI_COMM_WORLD_RANK=");
        for (size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
            if (env.compare(at, key.size(), key) == 0) return atoi(env.c_str() + at + key.size());
            if (env.find('\0', at) == std::string::npos) break;
        }
        return -1;
    }
};

/** This machine's counts as the census takes them. */
Concurrency machine() {
    int nodes = 0, cores = 0, threads = 0;
    Numa::getConcurrency(nodes, cores, threads);
    return Cluster::clamp(cores, threads);
}

TEST(ClusterEngine, CensusLineComesFirstAndOnlyOnce) {
    const Concurrency m = machine();
    for (int np : {0, 3}) { // 0: started without mpirun
        std::unique_ptr<ChildProcess> e =
            np == 0 ? std::make_unique<ChildProcess>(std::vector<std::string>{enginePath()})
                    : std::make_unique<MpiEngine>(np);
        const int n = std::max(np, 1);
        std::string line;
        ASSERT_TRUE(e->readLine(line, 20000)) << np;
        EXPECT_EQ("info string cores:" + std::to_string(n * m.cores) +
                      " threads:" + std::to_string(n * m.threads),
                  line);
        // Only rank 0 writes: the reply to "uci" comes once.
        e->send("uci");
        ASSERT_TRUE(e->waitFor("uciok", 20000));
        e->send("isready");
        ASSERT_TRUE(e->waitFor("readyok", 20000));
        int census = 0, ids = 0;
        for (const std::string& l : e->lines) {
            census += l.rfind("info string cores:", 0) == 0;
            ids += l.rfind("id name ", 0) == 0;
        }
        EXPECT_EQ(1, census);
        EXPECT_EQ(1, ids);
        e->send("quit");
        EXPECT_EQ(0, e->waitExit(20000)) << np;
    }
}

/** Go, stop and quit (or end of input) on a job of np processes with several thread counts:
 *  one legal bestmove per go, and every process ends with exit code 0. */
void goStopQuitCycles(int np, const std::vector<int>& threadCounts) {
    const std::string fen = "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3";
    int cycle = 0;
    for (int threads : threadCounts) {
        SCOPED_TRACE("np " + std::to_string(np) + " threads " + std::to_string(threads));
        MpiEngine e(np);
        ASSERT_TRUE(skipCensusLine(e, 20000));
        e.send("setoption name Threads value " + std::to_string(threads));
        e.send("position fen " + fen);
        std::string best = e.search("go depth 5", 20000);
        EXPECT_TRUE(legalBestMove(best, fen)) << best;
        e.send("go infinite");
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        best = e.search("stop", 10000);
        EXPECT_TRUE(legalBestMove(best, fen)) << best;
        best = e.search("go movetime 100", 10000);
        EXPECT_TRUE(legalBestMove(best, fen)) << best;
        int bestmoves = 0;
        for (const std::string& l : e.lines) bestmoves += l.rfind("bestmove", 0) == 0;
        EXPECT_EQ(3, bestmoves);
        // Quit in the middle of a search, or end of input.
        e.send("go infinite");
        if (cycle++ % 2 == 0)
            e.send("quit");
        else
            e.closeInput();
        EXPECT_EQ(0, e.waitExit(15000));
    }
}

TEST(ClusterEngine, GoStopQuitOnOneProcess) {
    goStopQuitCycles(1, {1, 4});
}

TEST(ClusterEngine, GoStopQuitOnTwoProcesses) {
    goStopQuitCycles(2, {1, 2 * machine().threads});
}

TEST(ClusterEngine, GoStopQuitOnThreeProcesses) {
    goStopQuitCycles(3, {3 * machine().threads - 1, 5});
}

TEST(ClusterEngine, OnlyTheRootWritesToStandardOutput) {
    // Every process applies the option and prints what it found; mpirun merges their
    // standard output into the one the interface reads.
    MpiEngine e(3);
    ASSERT_TRUE(skipCensusLine(e, 20000));
    e.send("setoption name SyzygyPath value " ORVANE_SHARED_DIR "/data/syzygy");
    e.send("position startpos");
    ASSERT_NE("", e.search("go depth 3", 20000));
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(20000));
    std::string line;
    while (e.readLine(line, 2000)) {
    }
    int found = 0, bestMoves = 0;
    for (const std::string& l : e.lines) {
        found += l.rfind("info string Found ", 0) == 0;
        bestMoves += l.rfind("bestmove ", 0) == 0;
    }
    EXPECT_EQ(1, found);
    EXPECT_EQ(1, bestMoves);
}

TEST(ClusterEngineTSan, ContemptChangeBetweenSearchesOnTwoProcesses) {
    // Each process salts its table with the search's contempt before its helpers probe it;
    // under the thread sanitizer a salt written while they search ends the job with 66. The
    // thread count leaves helpers to the second process too.
    const std::string fen = "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3";
    const int wait = slowBuild ? 60000 : 20000;
    MpiEngine e(2);
    ASSERT_TRUE(skipCensusLine(e, wait));
    e.send("setoption name Threads value " + std::to_string(machine().threads + 4));
    e.send("position fen " + fen);
    std::string best = e.search("go movetime 500", wait);
    EXPECT_TRUE(legalBestMove(best, fen)) << best;
    e.send("setoption name Contempt value 30");
    best = e.search("go movetime 3000", wait);
    EXPECT_TRUE(legalBestMove(best, fen)) << best;
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(wait));
}

TEST(ClusterEngine, ThreadsAndOptionsReachEveryProcess) {
    const int np = 3;
    const Concurrency m = machine();
    MpiEngine e(np);
    ASSERT_TRUE(skipCensusLine(e, 20000));
    e.send("position startpos");
    ASSERT_NE("", e.search("go depth 1", 20000));
    std::vector<pid_t> pids;
    for (int i = 0; i < 200 && pids.empty(); i++) {
        pids = e.ranks(np);
        if (pids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(size_t(np), pids.size());
    std::vector<long> threadsBefore, sizeBefore;
    for (pid_t p : pids) {
        threadsBefore.push_back(MpiEngine::statusField(p, "Threads"));
        sizeBefore.push_back(MpiEngine::statusField(p, "VmSize"));
    }

    // Every process gets its share of the threads from the census, and the table size set on
    // rank 0; both take effect before the next search's stop is acknowledged.
    const int nThreads = 2 * m.threads + m.threads / 2 + 1;
    e.send("setoption name Threads value " + std::to_string(nThreads));
    e.send("setoption name Hash value 256");
    ASSERT_NE("", e.search("go depth 3", 20000));
    ASSERT_NE("", e.search("go depth 1", 20000));
    int mine = 0;
    std::vector<int> share;
    Cluster::assignThreads(nThreads, m, {{m}, {m}}, mine, share);
    const std::vector<int> expected{mine, share[0], share[1]};
    for (int r = 0; r < np; r++) {
        long threads = 0, vmSize = 0;
        for (int i = 0; i < 100; i++) {
            threads = MpiEngine::statusField(pids[size_t(r)], "Threads");
            vmSize = MpiEngine::statusField(pids[size_t(r)], "VmSize");
            if (threads - threadsBefore[size_t(r)] == expected[size_t(r)] - 1 &&
                vmSize - sizeBefore[size_t(r)] > 200 * 1024)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(expected[size_t(r)] - 1, threads - threadsBefore[size_t(r)]) << "rank " << r;
        EXPECT_GT(vmSize - sizeBefore[size_t(r)], 200 * 1024) << "rank " << r; // kB
    }
    // A value too long to be sent is refused on rank 0 too, and said so.
    e.send("setoption name SyzygyPath value " + std::string(9000, 'x'));
    std::string line;
    ASSERT_TRUE(e.waitFor("info string option", line, 10000));
    EXPECT_NE(std::string::npos, line.find("too long"));
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(15000));
}
#endif

} // namespace
