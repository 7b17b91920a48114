#include "cluster.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "parallel.hpp"
#include "textio.hpp"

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
        // Every process keeps polling until the root, which has everything last, quits.
        if (rank == 0) {
            EXPECT_TRUE(pollUntil(local, rec, haveAll, 10000));
            local.sendQuit();
            EXPECT_TRUE(pollUntil(
                local, rec, [&] { return local.getQuitAckWaitChildren() == 0; }, 10000));
        } else {
            EXPECT_TRUE(pollUntil(local, rec, haveAll, 10000));
            EXPECT_TRUE(pollUntil(
                local, rec, [&] { return local.getQuitAckWaitChildren() == 0; }, 10000));
        }
        uint64_t sent = 0, received = 0;
        c.getExchangeStats(sent, received);
        EXPECT_GE(received, uint64_t(32 * (size - 1)));
        c.drainLinks();
        c.releaseChildLinks();
    }
    c.finalize();
}
#endif

} // namespace
