/*
 * Tests the tree of communicators that carries search commands between threads and processes, the
 * byte format of those commands, and the Notifier that wakes a waiting thread. Methods named
 * doSend deliver to the node they are called on, while the send methods pass commands to the
 * children, or results, statistics and acknowledgements to the parent. Queued commands reach a
 * handler when the receiving node is polled, so the tree tests send on one node, poll another and
 * compare the recorded texts. The wire tests encode, decode and damage messages. The last test
 * runs a root with four child threads under load.
 */
#include "parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "textio.hpp"
#include "util.hpp"

namespace {

using Cmd = Communicator::Command;
using Clock = std::chrono::steady_clock;

/** Records the commands a poll hands over, as short texts. */
class RecordingHandler : public Communicator::CommandHandler {
public:
    void assignThreads(int n, int first) override { log("assign " + s(n) + " " + s(first)); }
    void initSearch(const Position& pos, const std::vector<uint64_t>& list, int size, bool clear,
                    int contempt) override {
        log("init " + s(int(list.size())) + " " + s(size) + " " + s(clear) + " " + s(contempt));
        lastPos = pos;
    }
    void startSearch(int jobId, const SearchTreeInfo&, int alpha, int beta, int depth) override {
        log("start " + s(jobId) + " " + s(alpha) + " " + s(beta) + " " + s(depth));
    }
    void stopSearch() override { log("stop"); }
    void setParam(const std::string& n, const std::string& v) override {
        log("param " + n + "=" + v);
    }
    void quit() override { log("quit"); }
    void reportResult(int jobId, int score) override { log("result " + s(jobId) + " " + s(score)); }
    void stopAck() override { log("stopAck"); }
    void quitAck() override { log("quitAck"); }

    std::vector<std::string> calls;
    Position lastPos;

private:
    static std::string s(int v) { return std::to_string(v); }
    void log(const std::string& t) { calls.push_back(t); }
};

// Uses a new handler for each call, so the list holds just what this poll handed over. Polling
// empties the queue, hence a second call in a row gives an empty list.
std::vector<std::string> pollAll(Communicator& c) {
    RecordingHandler h;
    c.poll(h);
    return h.calls;
}

/** A process link as the cluster layer will build it: records what is delivered to it. */
class FakeLink : public Communicator {
public:
    // Passing the parent to the base class makes the link a child of that node. The log is held by
    // reference and shared between links, which makes the order of calls across links visible; it
    // must outlive them.
    FakeLink(Communicator* parent, TranspositionTable& tt, int childNo_,
             std::vector<std::string>& log_)
        : Communicator(parent, tt), childNo(childNo_), log(log_) {}
    TTReceiver* getTTReceiver() override { return nullptr; }
    int clusterChildNo() const override { return childNo; }
    void doSendAssignThreads(int n, int first) override {
        rec("assign " + std::to_string(n) + " " + std::to_string(first));
    }
    void doSendInitSearch(const Position&, const std::vector<uint64_t>&, int, bool, int) override {
        rec("init");
    }
    void doSendStartSearch(int, const SearchTreeInfo&, int, int, int) override { rec("start"); }
    void doSendStopSearch() override { rec("stop"); }
    void doSendSetParam(const std::string& n, const std::string& v) override {
        rec("param " + n + "=" + v);
    }
    void doSendQuit() override { rec("quit"); }
    void doSendReportResult(int, int) override { rec("result"); }
    void doSendReportStats(uint64_t, uint64_t) override { rec("stats"); }
    void retrieveStats(uint64_t&, uint64_t&) override {}
    void doSendStopAck() override { rec("stopAck"); }
    void doSendQuitAck() override { rec("quitAck"); }
    void doPoll(int pass) override { rec("poll" + std::to_string(pass)); }
    void notifyThread() override {}

    int childNo;
    std::vector<std::string>& log;

private:
    void rec(const std::string& t) { log.push_back("link" + std::to_string(childNo) + " " + t); }
};

// A chain of three nodes, root over mid over leaf. The order of the members matters: the table and
// notifiers come first because the nodes use them, and each parent comes before its child.
// Destruction runs in reverse, so a child is gone before its parent.
struct Tree {
    TranspositionTable tt{1024};
    Notifier nRoot, nMid, nLeaf;
    ThreadCommunicator root{nullptr, tt, nRoot, true};
    ThreadCommunicator mid{&root, tt, nMid, false};
    ThreadCommunicator leaf{&mid, tt, nLeaf, false};
};

Position startPos() {
    return TextIO::readFEN(TextIO::startPositionFEN);
}

// A new start drops a queued start and a queued result, and a stop drops queued starts without a
// replacement. Init and parameter commands stay in the queue.
TEST(Parallel, StartSearchAndStopPurgeSupersededCommands) {
    Tree t;
    Position pos = startPos();
    SearchTreeInfo sti;
    t.leaf.doSendInitSearch(pos, std::vector<uint64_t>(201), 1, true, 7);
    t.leaf.doSendStartSearch(4, sti, -10, 10, 3);
    t.leaf.doSendReportResult(4, 25);
    t.leaf.doSendStartSearch(5, sti, -20, 20, 4);
    EXPECT_EQ(pollAll(t.leaf), (std::vector<std::string>{"init 201 1 1 7", "start 5 -20 20 4"}));

    t.leaf.doSendSetParam("hash", "16");
    t.leaf.doSendStartSearch(6, sti, 0, 1, 2);
    t.leaf.doSendStartSearch(7, sti, 0, 1, 2);
    t.leaf.doSendStopSearch();
    t.leaf.doSendQuit();
    EXPECT_EQ(pollAll(t.leaf), (std::vector<std::string>{"param hash=16", "stop", "quit"}));
    EXPECT_TRUE(pollAll(t.leaf).empty());
}

TEST(Parallel, CommandsTravelDownToEveryNode) {
    Tree t;
    Position pos = startPos();
    SearchTreeInfo sti;
    t.root.sendInitSearch(pos, {1, 2, 3}, 2, false, -3);
    t.root.sendStartSearch(9, sti, -5, 5, 7);
    RecordingHandler h;
    t.mid.poll(h);
    EXPECT_EQ(h.calls, (std::vector<std::string>{"init 3 2 0 -3", "start 9 -5 5 7"}));
    EXPECT_EQ(h.lastPos, pos);
    EXPECT_TRUE(pollAll(t.leaf).empty()); // each node relays in its own handler
    EXPECT_TRUE(pollAll(t.root).empty());

    // Set-option commands go to thread children only when sent to all.
    t.root.sendSetParam("threads", "4", false);
    EXPECT_TRUE(pollAll(t.mid).empty());
    t.root.sendSetParam("threads", "4", true);
    EXPECT_EQ(pollAll(t.mid), (std::vector<std::string>{"param threads=4"}));
}

// sendQuit sets the number of acknowledgements to wait for to the number of children. A node tells
// its parent once that number is 0, which for a leaf is at once, so the quit runs down the tree
// and the acknowledgements come back from the bottom.
TEST(Parallel, QuitAcknowledgements) {
    Tree t;
    t.root.sendQuit();
    EXPECT_EQ(t.root.getQuitAckWaitChildren(), 1);
    EXPECT_EQ(pollAll(t.mid), (std::vector<std::string>{"quit"}));
    t.mid.sendQuit();
    EXPECT_EQ(t.mid.getQuitAckWaitChildren(), 1);
    EXPECT_EQ(pollAll(t.leaf), (std::vector<std::string>{"quit"}));
    t.leaf.sendQuit(); // a leaf acknowledges at once
    EXPECT_EQ(t.leaf.getQuitAckWaitChildren(), 0);
    EXPECT_EQ(pollAll(t.mid), (std::vector<std::string>{"quitAck"}));
    // The recording handler only logs, so the test itself makes the call that counts the child's
    // acknowledgement.
    t.mid.sendQuitAck();
    EXPECT_EQ(t.mid.getQuitAckWaitChildren(), 0);
    EXPECT_EQ(pollAll(t.root), (std::vector<std::string>{"quitAck"}));
    t.root.sendQuitAck(); // the root has no parent: only its own count changes
    EXPECT_EQ(t.root.getQuitAckWaitChildren(), 0);
}

// A stop is complete for a node when it has acknowledged it itself and its children have done so
// too. Argument true counts one child's acknowledgement, false is the node's own; the parent hears
// of it once, when both parts are done.
TEST(Parallel, StopAcknowledgements) {
    Tree t;
    // A leaf: its own acknowledgement completes it; a second one sends nothing.
    t.leaf.sendStopSearch();
    EXPECT_TRUE(t.leaf.getStopAckWaitSelf());
    EXPECT_EQ(t.leaf.getStopAckWaitChildren(), 0);
    t.leaf.sendStopAck(false);
    EXPECT_FALSE(t.leaf.getStopAckWaitSelf());
    t.leaf.sendStopAck(false);
    EXPECT_EQ(pollAll(t.mid), (std::vector<std::string>{"stopAck"}));

    // A child's acknowledgement before the node's own only counts.
    t.mid.sendStopSearch();
    EXPECT_EQ(pollAll(t.leaf), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(t.mid.getStopAckWaitChildren(), 1);
    t.mid.sendStopAck(true);
    EXPECT_EQ(t.mid.getStopAckWaitChildren(), 0);
    EXPECT_TRUE(pollAll(t.root).empty());
    t.mid.sendStopAck(false);
    EXPECT_EQ(pollAll(t.root), (std::vector<std::string>{"stopAck"}));

    // The stop wakes the node's own thread.
    auto t0 = Clock::now();
    // No time limit: without a pending notification this would hang, not just fail the check
    // below.
    t.nMid.wait(-1);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
}

TEST(Parallel, ResultsTravelUp) {
    Tree t;
    t.leaf.sendReportResult(3, -40);
    EXPECT_EQ(pollAll(t.mid), (std::vector<std::string>{"result 3 -40"}));
    t.root.sendReportResult(3, -40); // nothing above the root
    EXPECT_TRUE(pollAll(t.root).empty());
}

TEST(Parallel, StatisticsAreCollectedOnTheWayUp) {
    Tree t;
    // Adds to mid's own counters; the next call sends 50 + 100 nodes and 1 + 2 hits up together
    // and sets mid back to 0.
    t.mid.doSendReportStats(50, 1); // what the node's children reported
    t.mid.sendReportStats(100, 2, true);
    EXPECT_EQ(t.root.getNodesSearched(), 150u);
    EXPECT_EQ(t.root.getTbHits(), 3u);
    EXPECT_EQ(t.mid.getNodesSearched(), 0u);
    EXPECT_EQ(t.mid.getTbHits(), 0u);

    t.root.sendReportStats(5, 1, true); // no parent: added to its own counters
    // With false the numbers stay in the node's own counters.
    t.mid.sendReportStats(7, 0, false);
    EXPECT_EQ(t.root.getNodesSearched(), 155u);
    EXPECT_EQ(t.mid.getNodesSearched(), 7u);
    EXPECT_TRUE(pollAll(t.root).empty()); // statistics never enter a thread queue

    t.root.sendInitSearch(startPos(), {0}, 0, false, 0);
    EXPECT_EQ(t.root.getNodesSearched(), 0u);
    EXPECT_EQ(t.root.getTbHits(), 0u);
}

TEST(Parallel, ChildrenAndProcessLinks) {
    TranspositionTable tt(1024);
    Notifier n, nc;
    std::vector<std::string> log;
    ThreadCommunicator node(nullptr, tt, n, false);
    {
        ThreadCommunicator threadChild(&node, tt, nc, false);
        // The links are created in the order 0, 2, 1, so creation order and child number differ
        // and the logs show which of the two a call follows.
        FakeLink link0(&node, tt, 0, log), link2(&node, tt, 2, log), link1(&node, tt, 1, log);

        // The node keeps 3 threads starting at 10, so link 0 starts at 13 with 4 threads, link 2
        // at 17 with 2 and link 1 at 19 with none. Counts are picked by child number, while the
        // numbering runs on in the order of creation.
        node.sendAssignThreadsToNodes(3, 10, {4, 0, 2});
        EXPECT_EQ(log, (std::vector<std::string>{"link0 assign 4 13", "link2 assign 2 17",
                                                 "link1 assign 0 19"}));
        EXPECT_TRUE(pollAll(threadChild).empty());

        log.clear();
        // Links get a parameter even with false, as the flag only holds it back from thread
        // children.
        node.sendSetParam("hash", "64", false);
        EXPECT_EQ(log, (std::vector<std::string>{"link0 param hash=64", "link2 param hash=64",
                                                 "link1 param hash=64"}));
        EXPECT_TRUE(pollAll(threadChild).empty());

        // The links' receive passes, then their send passes.
        log.clear();
        pollAll(node);
        EXPECT_EQ(log, (std::vector<std::string>{"link0 poll0", "link2 poll0", "link1 poll0",
                                                 "link0 poll1", "link2 poll1", "link1 poll1"}));
        log.clear();
        node.sendAssignThreads(6, 1);
        EXPECT_EQ(log, (std::vector<std::string>{"link0 assign 6 1", "link2 assign 6 1",
                                                 "link1 assign 6 1"}));
        EXPECT_EQ(pollAll(threadChild), (std::vector<std::string>{"assign 6 1"}));
    }
    // Destroyed children leave the node; a pointer that is no child changes nothing.
    node.removeChild(&node);
    log.clear();
    node.sendSetParam("hash", "64", true);
    node.sendStopSearch();
    EXPECT_EQ(node.getStopAckWaitChildren(), 0);
    EXPECT_TRUE(log.empty());
}

// -- wire format --------------------------------------------------------------------------

std::vector<uint8_t> encode(const Cmd& c) {
    std::vector<uint8_t> buf(8192);
    uint8_t* end = c.toByteBuf(buf.data(), buf.size());
    buf.resize(size_t(end - buf.data()));
    EXPECT_EQ(buf.size(), c.byteSize());
    return buf;
}

std::unique_ptr<Cmd> decode(const std::vector<uint8_t>& b) {
    return Cmd::createFromByteBuf(b.data(), b.size());
}

// The header takes 13 bytes: three 4-byte integers and one byte. An init adds 40 for the position
// and three 4-byte integers, which gives 65 with an empty list; 300 hashes of 8 bytes make that 65
// + 2400 = 2465. A parameter adds two 4-byte lengths and then the text.
TEST(Parallel, WireSizes) {
    Communicator::InitSearchCommand init;
    startPos().serialize(init.posData);
    Communicator::SetParamCommand param;
    param.name = "syzygypath";
    param.value = "/tb";
    struct {
        const Cmd* cmd;
        size_t size;
    } cases[] = {
        {new Cmd(Communicator::STOP_SEARCH), 13},
        {new Communicator::AssignThreadsCommand(4, 9), 21},
        {new Communicator::ReportStatsCommand(), 29},
        {new Communicator::StartSearchCommand(), 49},
        {&init, 65},
        {&param, 21 + 10 + 3},
    };
    for (const auto& c : cases) EXPECT_EQ(encode(*c.cmd).size(), c.size) << c.cmd->type;
    init.posHashList.resize(300);
    EXPECT_EQ(encode(init).size(), 2465u);
    // Only the first four commands come from new; init and param live on the stack. A case added
    // before them has to change this count.
    for (int i = 0; i < 4; i++) delete cases[i].cmd;
}

TEST(Parallel, HeaderOnlyCommandsOnTheWire) {
    Cmd c(Communicator::REPORT_RESULT, 7, -45);
    std::vector<uint8_t> b = encode(c);
    // Type 6, job 7, then -45 as 0xffffffd3 with the low byte first, then the header's single
    // byte.
    EXPECT_EQ(b, (std::vector<uint8_t>{6, 0, 0, 0, 7, 0, 0, 0, 0xd3, 0xff, 0xff, 0xff, 0}));
    for (int type : {3, 5, 6, 7, 8, 11}) {
        Cmd h(type, -1, 3);
        auto d = decode(encode(h));
        ASSERT_TRUE(d) << type;
        EXPECT_EQ(d->type, type);
        EXPECT_EQ(d->jobId, -1);
        EXPECT_EQ(d->resultScore, 3);
    }
}

// Checks fixed byte positions as well as the round trip, since the same mistake in both directions
// would cancel out. The payload starts at 13 with two one-byte flags; nodeIdx fills bytes 27 to
// 34, and depth starts at 45.
TEST(Parallel, StartSearchRoundTrip) {
    Communicator::StartSearchCommand c;
    c.jobId = 12;
    c.sti.allowNullMove = false;
    c.sti.abdadaExclusive = true;
    c.sti.bestMove = Move(Square::E7, Square::E8, BLACK_QUEEN, 77);
    c.sti.currentMove = Move(Square::G1, Square::F3, EMPTY, 300);
    c.sti.currentMoveNo = 5;
    c.sti.evalScore = -32767;
    c.sti.nodeIdx = 0x0102030405060708LL;
    c.sti.singularMove = Move(Square::A2, Square::A1, WHITE_KNIGHT, 1);
    c.alpha = -31999;
    c.beta = 250;
    c.depth = 17;
    std::vector<uint8_t> b = encode(c);
    ASSERT_EQ(b.size(), 49u);
    EXPECT_EQ(b[13], 0);
    EXPECT_EQ(b[14], 1);
    // A move takes two bytes: the from square in the low 6 bits, the to square in the next 6, and
    // the promotion piece in the top 4, here 0 for none.
    int cm = Square::G1 + 64 * Square::F3;
    EXPECT_EQ(b[17] | (b[18] << 8), cm);
    EXPECT_EQ(b[27], 8); // nodeIdx little-endian
    EXPECT_EQ(b[34], 1);
    EXPECT_EQ(b[45], 17);

    auto d = decode(b);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->type, Communicator::START_SEARCH);
    auto& s = static_cast<Communicator::StartSearchCommand&>(*d);
    EXPECT_EQ(s.jobId, 12);
    EXPECT_FALSE(s.sti.allowNullMove);
    EXPECT_TRUE(s.sti.abdadaExclusive);
    // The moves compare equal although their scores differ, because equality leaves the score out.
    // Scores are not sent, so 77, 300 and 1 come back as 0.
    EXPECT_EQ(s.sti.bestMove, c.sti.bestMove);
    EXPECT_EQ(s.sti.currentMove, c.sti.currentMove);
    EXPECT_EQ(s.sti.singularMove, c.sti.singularMove);
    EXPECT_EQ(s.sti.bestMove.score, 0);
    EXPECT_EQ(s.sti.currentMove.score, 0);
    EXPECT_EQ(s.sti.singularMove.score, 0);
    EXPECT_EQ(s.sti.currentMoveNo, 5);
    EXPECT_EQ(s.sti.evalScore, -32767);
    EXPECT_EQ(s.sti.nodeIdx, c.sti.nodeIdx);
    EXPECT_EQ(s.alpha, -31999);
    EXPECT_EQ(s.beta, 250);
    EXPECT_EQ(s.depth, 17);
}

TEST(Parallel, OtherCommandsRoundTrip) {
    Communicator::InitSearchCommand init;
    Position pos = TextIO::readFEN("r3k2r/8/8/8/4Pp2/8/8/R3K2R b KQkq e3 3 20");
    pos.serialize(init.posData);
    // The unused tail travels too: five entries are sent, and the separate size says that three
    // are in use.
    init.posHashList = {11, 22, 33, 0, 0};
    init.posHashListSize = 3;
    init.whiteContempt = -15;
    init.clearHistory = true;
    auto d = decode(encode(init));
    ASSERT_TRUE(d);
    auto& i = static_cast<Communicator::InitSearchCommand&>(*d);
    EXPECT_EQ(i.posHashList, init.posHashList);
    EXPECT_EQ(i.posHashListSize, 3);
    EXPECT_EQ(i.whiteContempt, -15);
    EXPECT_TRUE(i.clearHistory);
    Position back;
    ASSERT_TRUE(back.deserialize(i.posData));
    EXPECT_EQ(back, pos);

    Communicator::SetParamCommand param;
    param.name = "contemptfile";
    param.value = "";
    // This frees the init command, so i must not be used from here on; the same goes for p after
    // the next assignment to d.
    d = decode(encode(param));
    ASSERT_TRUE(d);
    auto& p = static_cast<Communicator::SetParamCommand&>(*d);
    EXPECT_EQ(p.name, "contemptfile");
    EXPECT_EQ(p.value, "");

    Communicator::ReportStatsCommand stats;
    stats.nodesSearched = 0x123456789ULL;
    stats.tbHits = 42;
    d = decode(encode(stats));
    ASSERT_TRUE(d);
    EXPECT_EQ(static_cast<Communicator::ReportStatsCommand&>(*d).nodesSearched, 0x123456789ULL);
    EXPECT_EQ(static_cast<Communicator::ReportStatsCommand&>(*d).tbHits, 42u);

    d = decode(encode(Communicator::AssignThreadsCommand(6, 100)));
    ASSERT_TRUE(d);
    EXPECT_EQ(static_cast<Communicator::AssignThreadsCommand&>(*d).nThreads, 6);
    EXPECT_EQ(static_cast<Communicator::AssignThreadsCommand&>(*d).firstThreadNo, 100);
}

// Overwrites four bytes at the offset, low byte first as in the wire format; at + 4 must not
// exceed the size. Shifting the unsigned value turns -1 into four bytes of 0xff.
void putI32(std::vector<uint8_t>& b, size_t at, int32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(uint32_t(v) >> (8 * i));
}

// Payloads start at byte 13. In the init message the position fills bytes 13 to 52, the list
// length is at 53, the three hashes start at 57, and the used size follows at 57 + 24 = 81. In the
// parameter message the two lengths are at 13 and 17.
TEST(Parallel, MalformedMessagesAreDropped) {
    Communicator::InitSearchCommand init;
    startPos().serialize(init.posData);
    init.posHashList = {1, 2, 3};
    init.posHashListSize = 1;
    const std::vector<uint8_t> goodInit = encode(init);
    Communicator::SetParamCommand param;
    param.name = "hash";
    param.value = "128";
    const std::vector<uint8_t> goodParam = encode(param);
    const std::vector<uint8_t> goodStart = encode(Communicator::StartSearchCommand());
    // The unchanged messages must decode first, or the refusals below would prove nothing.
    ASSERT_TRUE(decode(goodInit));
    ASSERT_TRUE(decode(goodParam));
    ASSERT_TRUE(decode(goodStart));

    auto changed = [](std::vector<uint8_t> b, size_t at, int32_t v) {
        putI32(b, at, v);
        return b;
    };
    auto cut = [](std::vector<uint8_t> b, size_t n) {
        b.resize(b.size() - n);
        return b;
    };
    std::vector<uint8_t> zeroPos = goodInit;
    std::fill(zeroPos.begin() + 13, zeroPos.begin() + 53, 0); // no kings
    std::vector<uint8_t> badPromotion = goodStart;
    badPromotion[18] = 0xf0; // current move promotes to piece code 15

    // Claiming 4 hashes makes the list end at 57 + 32 = 89, the full size of the message, with no
    // room for the two integers after it. A used size of 3 is refused although the list holds 3,
    // so it must stay below the list length. The huge list would need 0x7fffffff * 8 bytes, a
    // product that does not fit in 32 bits.
    struct {
        const char* what;
        std::vector<uint8_t> msg;
    } cases[] = {
        {"unknown type", changed(encode(Cmd(Communicator::QUIT)), 0, 12)},
        {"negative type", changed(encode(Cmd(Communicator::QUIT)), 0, -1)},
        {"short header", cut(encode(Cmd(Communicator::QUIT)), 1)},
        {"empty", {}},
        {"short assign", cut(encode(Communicator::AssignThreadsCommand(1, 2)), 1)},
        {"negative thread count",
         changed(encode(Communicator::AssignThreadsCommand(1, 2)), 13, -1)},
        {"short stats", cut(encode(Communicator::ReportStatsCommand()), 1)},
        {"short start", cut(goodStart, 1)},
        {"bad promotion", badPromotion},
        {"short init", cut(goodInit, 1)},
        {"list longer than message", changed(goodInit, 53, 4)},
        {"huge list", changed(goodInit, 53, 0x7fffffff)},
        {"negative list", changed(goodInit, 53, -1)},
        {"used part beyond list", changed(goodInit, 57 + 24, 3)},
        {"negative used part", changed(goodInit, 57 + 24, -1)},
        {"no position", zeroPos},
        {"short param", cut(goodParam, 1)},
        {"name beyond message", changed(goodParam, 13, 100)},
        {"negative name", changed(goodParam, 13, -1)},
        {"huge value", changed(goodParam, 17, 0x7fffffff)},
    };
    for (const auto& c : cases) EXPECT_FALSE(decode(c.msg)) << c.what;

    // Entry batches carry only the type word; their entries are read by the entry exchange.
    std::vector<uint8_t> ttData = {10, 0, 0, 0};
    auto d = decode(ttData);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->type, Communicator::TT_DATA);
    EXPECT_FALSE(decode(cut(ttData, 1)));
}

// -- Notifier -----------------------------------------------------------------------------

TEST(Parallel, NotifierWaits) {
    // A notification sent before the wait is kept and ends the next wait at once, but only that
    // one. A sender may therefore notify before the receiver has started to wait.
    Notifier n;
    auto t0 = Clock::now();
    n.wait(1);
    auto dt = Clock::now() - t0;
    EXPECT_GE(dt, std::chrono::milliseconds(1));
    EXPECT_LT(dt, std::chrono::seconds(1));

    n.notify();
    t0 = Clock::now();
    n.wait(-1);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
    t0 = Clock::now(); // the notification was consumed
    n.wait(20);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(20));

    std::thread other([&] {
        // Gives the wait below time to begin first; if it has not, the notification is kept and
        // the test still passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n.notify();
    });
    n.wait(-1);
    other.join();
}

} // namespace

// A root and four child threads exchange jobs, results, statistics, stops and quits the way
// the engine's threads do, while every queue is filled from other threads.
TEST(ParallelTSan, ThreadTreeUnderLoad) {
#if defined(ORVANE_SANITIZED) && ORVANE_SANITIZED
    const int jobs = 2000;
#else
    const int jobs = 3000;
#endif
    const int nChildren = 4;
    TranspositionTable tt(1024);
    Notifier rootNotifier;
    ThreadCommunicator root(nullptr, tt, rootNotifier, true);

    // As with the engine's workers, each thread builds its own node, and the node outlives the
    // thread so that the tree changes only while nobody walks it.
    std::atomic<int> registered{0};
    // Both vectors get their full size here. Each thread fills its own element, so nothing is
    // moved while threads hold references to it.
    std::vector<Notifier> notifiers(nChildren);
    std::vector<std::unique_ptr<ThreadCommunicator>> comms(nChildren);
    std::vector<std::thread> threads;
    for (int c = 0; c < nChildren; c++) {
        threads.emplace_back([&, c] {
            Notifier& notifier = notifiers[c];
            comms[c] = std::make_unique<ThreadCommunicator>(&root, tt, notifier, false);
            ThreadCommunicator& comm = *comms[c];
            struct Handler : Communicator::CommandHandler {
                ThreadCommunicator& comm;
                bool done = false;
                explicit Handler(ThreadCommunicator& c) : comm(c) {}
                void startSearch(int jobId, const SearchTreeInfo&, int, int, int) override {
                    // Each job that runs adds 10 nodes and 1 hit, a ratio the last check relies
                    // on. Statistics go straight to the root's counters, while the result waits in
                    // its queue.
                    comm.sendReportStats(10, 1, true);
                    comm.sendReportResult(jobId, jobId % 100);
                }
                void stopSearch() override {
                    // This node has no children, so starting the stop and giving its own
                    // acknowledgement completes it and sends one stopAck to the root.
                    comm.sendStopSearch();
                    comm.sendStopAck(false);
                }
                void quit() override {
                    comm.sendQuit();
                    done = true;
                }
            } handler(comm);
            // Counted after the node has joined the root, since the main thread sends nothing
            // until all four are in the tree.
            registered++;
            while (!handler.done) {
                notifier.wait(-1);
                comm.poll(handler);
            }
        });
    }
    while (registered < nChildren) std::this_thread::yield();

    struct RootHandler : Communicator::CommandHandler {
        ThreadCommunicator& comm;
        int results = 0;
        bool knownJobs = true;
        int jobs;
        RootHandler(ThreadCommunicator& c, int j) : comm(c), jobs(j) {}
        void reportResult(int jobId, int score) override {
            results++;
            knownJobs &= jobId >= 0 && jobId < jobs && score == jobId % 100;
        }
        // These two count the children's acknowledgements, which the two waiting loops below need
        // in order to end.
        void stopAck() override { comm.sendStopAck(true); }
        void quitAck() override { comm.sendQuitAck(); }
    } handler(root, jobs);

    root.sendInitSearch(TextIO::readFEN(TextIO::startPositionFEN), std::vector<uint64_t>(10), 0,
                        false, 0);
    SearchTreeInfo sti;
    for (int j = 0; j < jobs; j++) {
        root.sendStartSearch(j, sti, -100, 100, 5);
        root.poll(handler);
    }
    // Each job replaces the one still queued, and a stop drops the last: on a busy machine the
    // children may not have run yet, so wait for a first result before stopping.
    const int64_t waitStart = currentTimeMillis();
    // The limit of 30 seconds turns a hang into a failed check on the number of results.
    while (handler.results == 0 && currentTimeMillis() - waitStart < 30000) {
        rootNotifier.wait(10);
        root.poll(handler);
    }
    root.sendStopSearch();
    // The root's own part of the stop. Without it getStopAckWaitSelf() would stay true and the
    // loop would not end.
    root.sendStopAck(false);
    while (root.getStopAckWaitSelf() || root.getStopAckWaitChildren() > 0) {
        rootNotifier.wait(10);
        root.poll(handler);
    }
    root.sendQuit();
    while (root.getQuitAckWaitChildren() > 0) {
        rootNotifier.wait(10);
        root.poll(handler);
    }
    // The threads still use their nodes after acknowledging the quit, so they are joined before
    // the nodes are destroyed and leave the root.
    for (auto& t : threads) t.join();
    comms.clear();
    EXPECT_GT(handler.results, 0);
    // Replaced jobs give no result, so the count may be well below this limit, 3000 * 4 = 12000 in
    // a normal build.
    EXPECT_LE(handler.results, jobs * nChildren);
    EXPECT_TRUE(handler.knownJobs);
    EXPECT_GT(root.getNodesSearched(), 0u);
    // Holds however many jobs were dropped, since both counters grow together with each job that
    // ran.
    EXPECT_EQ(root.getNodesSearched(), 10 * root.getTbHits());
}
