/*
 * Tests how stored table entries travel between the processes of a job. A storer writes to its
 * local table and packs entries into batches of sixteen for its receivers, and each receiver's
 * answer sets the least depth it is sent next. A cluster receiver serialises batches into a
 * message buffer, sends it against a limited number of credits and moves its depth with the
 * traffic. Incoming messages go through a link storer, which feeds that process's table and its
 * other links. The last test runs storing threads against a sending thread.
 */
#include "ttExchange.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using TTEntry = TranspositionTable::TTEntry;

namespace {

/** Records every batch; answers with wantDepth. */
class RecordingReceiver : public TTReceiver {
public:
    int receiveEntries(const TTEntryBuffer& buf) override {
        // The batch is copied because the caller reuses its buffer once this returns.
        batches.push_back(std::vector<TTExchangeEntry>(buf.entries, buf.entries + buf.nEntries));
        return wantDepth;
    }
    size_t entryCount() const {
        size_t n = 0;
        for (const auto& b : batches) n += b.size();
        return n;
    }
    // Storers learn a new value only from the answer to a batch, so tests set it before a batch
    // fills or call flush() to have it read.
    int wantDepth = 0;
    std::vector<std::vector<TTExchangeEntry>> batches;
};

/** Runs a test as one process of a job of n processes. */
struct JobSize {
    // The process count is static and outlives a test, so the old value is kept here and put back
    // on destruction.
    int saved;
    explicit JobSize(int n) : saved(TTStorer::numProcesses) { TTStorer::numProcesses = n; }
    ~JobSize() { TTStorer::numProcesses = saved; }
};

/** Keys that spread over the table's buckets. */
uint64_t spread(uint64_t i) {
    // Multiplying by an odd constant modulo 2^64 is one-to-one, so different inputs never give the
    // same key.
    return i * 0x9e3779b97f4a7c15ULL;
}

Move mv(int from, int to, int score = 0) {
    return Move(from, to, EMPTY, score);
}

// The result depends on the arguments alone, which lets the layout test build an entry again and
// compare it bit for bit.
TTExchangeEntry entry(uint64_t key, int depth) {
    TTEntry e;
    e.setMove(mv(8, 16));
    e.setDepth(depth);
    e.setType(T_EXACT);
    return {key, e.data};
}

/** Hands n entries of the given depth to the receiver, in batches of 16. */
int feed(TTReceiver& r, int n, int depth, uint64_t firstKey = 1) {
    // The last batch may be short: n = 20 goes out as 16 and 4. Returns the answer to the last
    // batch, or 0 without any call when n is 0.
    TTEntryBuffer buf;
    int ret = 0;
    for (int i = 0; i < n; i++) {
        buf.entries[buf.nEntries++] = entry(firstKey + i, depth);
        if (buf.nEntries == TTEntryBuffer::SIZE || i == n - 1) {
            ret = r.receiveEntries(buf);
            // Without this reset the next entry would be written past the end of the array.
            buf.nEntries = 0;
        }
    }
    return ret;
}

/** What sendBuffer sent. */
struct SentMessages {
    std::vector<std::vector<uint8_t>> msgs;
    std::vector<int> peers;
    ClusterTTReceiver::StartSend sender() {
        // The callback holds a pointer to this object, which must outlive it. The bytes are
        // copied, since the receiver goes on to refill its buffers.
        return [this](const uint8_t* msg, int length, int peer) {
            msgs.emplace_back(msg, msg + length);
            peers.push_back(peer);
        };
    }
};

TEST(TTExchange, StorerHandsOverBatchesOfSixteenAboveTheReceiversDepth) {
    JobSize job(2);
    TranspositionTable tt(1024);
    TTStorer storer(tt);
    RecordingReceiver r;
    storer.addReceiver(&r);
    // A null receiver has to be tolerated: the batches below must still reach r.
    storer.addReceiver(nullptr);

    for (int i = 0; i < 15; i++) storer.insert(spread(100 + i), mv(1, 2), T_EXACT, 0, 6, 0);
    EXPECT_TRUE(r.batches.empty());
    // Set before the sixteenth store, because the answer to that batch is what raises the storer's
    // limit.
    r.wantDepth = 4;
    storer.insert(spread(115), mv(1, 2), T_EXACT, 0, 6, 0);
    ASSERT_EQ(r.batches.size(), 1u);
    EXPECT_EQ(r.batches[0].size(), 16u);
    EXPECT_EQ(r.batches[0][15].key, spread(115));

    // The receiver now wants depth 4: a depth 3 store goes into the local table only.
    storer.insert(spread(500), mv(1, 2), T_EXACT, 0, 3, 0);
    // The limit is inclusive: depth 4 is packed when 4 is wanted.
    storer.insert(spread(501), mv(1, 2), T_EXACT, 0, 4, 0);
    TTEntry e;
    tt.probe(spread(500), e);
    EXPECT_EQ(e.getType(), T_EXACT);
    storer.flush();
    ASSERT_EQ(r.batches.size(), 2u);
    ASSERT_EQ(r.batches[1].size(), 1u);
    EXPECT_EQ(r.batches[1][0].key, spread(501));
    storer.flush(); // an empty batch is still handed over
    EXPECT_EQ(r.batches.size(), 3u);
    EXPECT_TRUE(r.batches[2].empty());
}

TEST(TTExchange, EachReceiverGetsTheDepthsItWants) {
    JobSize job(2);
    TranspositionTable tt(1024);
    TTStorer storer(tt);
    RecordingReceiver deep, all;
    storer.addReceiver(&deep);
    storer.addReceiver(&all);
    deep.wantDepth = 5;
    // This empty batch only collects the wanted depths, 5 and 0, before the first store. It takes
    // index 0, so the entries below are in batch 1.
    storer.flush();
    for (int d = 0; d < 8; d++) storer.insert(10 + d, mv(1, 2), T_EXACT, 0, d, 0);
    storer.flush();
    ASSERT_EQ(deep.batches.size(), 2u);
    EXPECT_EQ(deep.batches[1].size(), 3u); // depths 5, 6, 7
    EXPECT_EQ(all.batches[1].size(), 8u);
}

TEST(TTExchange, SingleProcessStorerPacksNothing) {
    JobSize job(1);
    TranspositionTable tt(1024);
    TTStorer storer(tt);
    RecordingReceiver r;
    storer.addReceiver(&r);
    // Forty stores would fill two batches and leave eight for the flush, so neither path may pack
    // anything. The stores must still reach the local table.
    for (int i = 0; i < 40; i++) storer.insert(i, mv(1, 2), T_EXACT, 0, 20, 0);
    storer.flush();
    EXPECT_EQ(r.entryCount(), 0u);
    TTEntry e;
    tt.probe(39, e);
    EXPECT_EQ(e.getDepth(), 20);
}

TEST(TTExchange, PackedEntryCarriesTheUnsaltedKeyAndNodeRelativeMateScore) {
    JobSize job(2);
    TranspositionTable tt(1024);
    // Contempt and generation are moved off their initial state so that a salted key or a local
    // generation leaking into the packed entry would show.
    tt.setWhiteContempt(9);
    tt.nextGeneration();
    TTStorer storer(tt);
    RecordingReceiver r;
    storer.addReceiver(&r);
    storer.insert(0x123456789abcdefULL, Move(52, 60, WHITE_QUEEN, 31990), T_GE, 5, 7, -20, true);
    storer.flush();
    ASSERT_EQ(r.entryCount(), 1u);
    const TTExchangeEntry& x = r.batches[0][0];
    EXPECT_EQ(x.key, 0x123456789abcdefULL);
    TTEntry e;
    e.data = x.data;
    EXPECT_EQ(e.getMove(), Move(52, 60, WHITE_QUEEN));
    // Stored as 31990 at ply 5, the mate score is kept relative to the node as 31990 + 5, and ply
    // 0 reads that value unchanged.
    EXPECT_EQ(e.getScore(0), 31995);
    EXPECT_EQ(e.getDepth(), 7);
    EXPECT_TRUE(e.getBusy());
    EXPECT_EQ(e.getGeneration(), 0);
    EXPECT_EQ(e.getType(), T_GE);
    EXPECT_EQ(e.getEvalScore(), -20);
}

const int TT_DATA = 10;

uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    // Put together byte by byte, lowest first, so the result does not depend on the byte order of
    // the host.
    for (int i = 0; i < 8; i++) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

TEST(TTExchange, ClusterReceiverMessageLayout) {
    TranspositionTable tt(1024);
    TTStorer linkStorer(tt);
    ClusterTTReceiver r(TT_DATA, 3, linkStorer);
    EXPECT_EQ(feed(r, 20, 2, 1000), 0);
    // A message is a 4-byte header and 16 bytes per entry, key before data. The two batches of 16
    // and 4 share one message.
    EXPECT_EQ(r.getUsedBytes(), 4 + 16 * 20);
    SentMessages sent;
    ASSERT_TRUE(r.sendBuffer(sent.sender()));
    ASSERT_EQ(sent.msgs.size(), 1u);
    EXPECT_EQ(sent.peers[0], 3);
    const std::vector<uint8_t>& m = sent.msgs[0];
    ASSERT_EQ(m.size(), 4u + 16 * 20);
    EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 4), (std::vector<uint8_t>{10, 0, 0, 0}));
    for (int i = 0; i < 20; i++) {
        TTExchangeEntry e = entry(1000 + i, 2);
        EXPECT_EQ(le64(&m[4 + 16 * i]), e.key);
        EXPECT_EQ(le64(&m[4 + 16 * i + 8]), e.data);
    }
    EXPECT_EQ(r.getUsedBytes(), 4); // filling goes on in the other buffer
    EXPECT_EQ(r.getSendCredits(), 15);
}

TEST(TTExchange, ClusterReceiverDepthFollowsTheTraffic) {
    TranspositionTable tt(1024);
    TTStorer linkStorer(tt);
    ClusterTTReceiver r(TT_DATA, 1, linkStorer);
    SentMessages sent;

    // 511 entries fill a message; the 512th is dropped and raises the depth once.
    EXPECT_EQ(feed(r, 511, 3), 0);
    // 4 + 16 * 511 = 8180.
    EXPECT_EQ(r.getUsedBytes(), 8180);
    EXPECT_EQ(feed(r, 1, 3), 1);
    // The depth rises once per message, not once per dropped entry or batch.
    EXPECT_EQ(feed(r, 50, 3), 1);
    EXPECT_EQ(r.getUsedBytes(), 8180);
    ASSERT_TRUE(r.sendBuffer(sent.sender()));
    EXPECT_EQ(sent.msgs.back().size(), 8180u);
    EXPECT_EQ(r.getMinDepth(), 1); // a full message lowers nothing

    // Entries below the depth are not taken.
    EXPECT_EQ(feed(r, 16, 0), 1);
    // The send switched to a fresh buffer, so only the header is counted.
    EXPECT_EQ(r.getUsedBytes(), 4);

    // 300 entries (4804 bytes) keep the depth, 100 (1604 bytes) lower it, not below 0.
    feed(r, 300, 1);
    ASSERT_TRUE(r.sendBuffer(sent.sender()));
    EXPECT_EQ(r.getMinDepth(), 1);
    feed(r, 100, 1);
    ASSERT_TRUE(r.sendBuffer(sent.sender()));
    EXPECT_EQ(r.getMinDepth(), 0);
    feed(r, 100, 1);
    ASSERT_TRUE(r.sendBuffer(sent.sender()));
    EXPECT_EQ(r.getMinDepth(), 0);

    // An overflow after a send raises the depth again; an empty buffer is not sent and costs
    // no credit, but still lowers the depth.
    feed(r, 512, 1);
    EXPECT_EQ(r.getMinDepth(), 1);
    // This is the fifth send of the test. None is acknowledged, which works only while the total
    // stays within the sixteen initial credits.
    ASSERT_TRUE(r.sendBuffer(sent.sender()));
    int credits = r.getSendCredits();
    size_t nSent = sent.msgs.size();
    EXPECT_FALSE(r.sendBuffer(sent.sender()));
    EXPECT_EQ(r.getMinDepth(), 0);
    EXPECT_EQ(r.getSendCredits(), credits);
    EXPECT_EQ(sent.msgs.size(), nSent);
}

TEST(TTExchange, ClusterReceiverCredits) {
    TranspositionTable tt(1024);
    TTStorer linkStorer(tt);
    ClusterTTReceiver r(TT_DATA, 1, linkStorer);
    SentMessages sent;
    for (int i = 0; i < 16; i++) {
        // An empty buffer is not sent, so each round needs an entry to use up a credit.
        feed(r, 1, 5);
        ASSERT_TRUE(r.sendBuffer(sent.sender()));
    }
    EXPECT_EQ(r.getSendCredits(), 0);
    feed(r, 3, 5);
    EXPECT_FALSE(r.sendBuffer(sent.sender()));
    // A send refused for lack of credit keeps the entries for a later one.
    EXPECT_EQ(r.getUsedBytes(), 4 + 3 * 16); // nothing switched
    r.ackReceived(3);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(r.sendBuffer(sent.sender()));
        // Feeding after the send leaves one entry waiting when the loop ends, so the refusal below
        // comes from the missing credit and not from an empty buffer. The first round sends the
        // three entries held back above.
        feed(r, 1, 5);
    }
    EXPECT_FALSE(r.sendBuffer(sent.sender()));
    EXPECT_EQ(sent.msgs.size(), 19u);
}

TEST(TTExchange, DisabledClusterReceiverWantsNothing) {
    TranspositionTable tt(1024);
    TTStorer linkStorer(tt);
    ClusterTTReceiver r(TT_DATA, 1, linkStorer);
    feed(r, 5, 5);
    r.setDisabled(true);
    // INT_MAX as the wanted depth makes storers skip this receiver. Entries taken earlier stay in
    // the buffer and are joined by new ones after enabling.
    EXPECT_EQ(feed(r, 5, 5), INT_MAX);
    EXPECT_EQ(r.getUsedBytes(), 4 + 5 * 16);
    r.setDisabled(false);
    EXPECT_EQ(feed(r, 5, 5), 0);
    EXPECT_EQ(r.getUsedBytes(), 4 + 10 * 16);
}

TEST(TTExchange, ReceivedMessagesGoToEveryReceiverOfTheLinkStorer) {
    TranspositionTable tt(1024);
    TTStorer linkStorer(tt);
    RecordingReceiver others;
    linkStorer.addReceiver(&others);
    ClusterTTReceiver r(TT_DATA, 1, linkStorer);

    // A full message, zero-filled, so the three header bytes after the type are already 0.
    std::vector<uint8_t> msg(8180);
    msg[0] = 10;
    for (int i = 0; i < 511; i++) {
        TTExchangeEntry e = entry(7000 + i, 4);
        for (int b = 0; b < 8; b++) {
            msg[4 + 16 * i + b] = uint8_t(e.key >> (8 * b));
            msg[4 + 16 * i + 8 + b] = uint8_t(e.data >> (8 * b));
        }
    }
    r.bufferReceived(msg.data(), int(msg.size()));
    EXPECT_EQ(others.entryCount(), 511u);
    // 511 = 31 * 16 + 15, so fifteen entries are left for the flush.
    EXPECT_EQ(others.batches.back().size(), 511u % 16); // the rest came with the flush
    EXPECT_EQ(others.batches.back().back().key, 7510u);

    size_t batches = others.batches.size();
    r.bufferReceived(msg.data(), 4);
    EXPECT_EQ(others.entryCount(), 511u);
    EXPECT_EQ(others.batches.size(), batches + 1); // only the flush's empty batch
}

// One process stores a mate score at ply 5; the entry travels through a message into the
// peer's table, which then holds the same value as the local one.
TEST(TTExchange, EntriesTravelFromTableToTableAndOnToOtherPeers) {
    JobSize job(3);
    TranspositionTable ttA(1024), ttB(1024);
    ttB.setWhiteContempt(-4); // each process salts its own table
    TTStorer searchStorerA(ttA), linkStorerA(ttA), linkStorerB(ttB);
    ClusterTTReceiver toB(TT_DATA, 1, linkStorerA);
    searchStorerA.addReceiver(&toB);

    LocalTTReceiver localB(ttB);
    TTStorer otherLinkStorerB(ttB);
    ClusterTTReceiver fromA(TT_DATA, 0, linkStorerB);    // B's link to A
    ClusterTTReceiver toC(TT_DATA, 2, otherLinkStorerB); // B's link to a third process
    linkStorerB.addReceiver(&localB);
    // fromA is deliberately not a receiver of linkStorerB. That is what keeps entries that came
    // from A from being sent back to it.
    linkStorerB.addReceiver(&toC);

    const uint64_t key = 0xfeedfacecafebeefULL;
    searchStorerA.insert(key, mv(12, 28, 31990), T_EXACT, 5, 9, 33);
    searchStorerA.flush();
    SentMessages sent;
    ASSERT_TRUE(toB.sendBuffer(sent.sender()));
    // Receiving ends with a flush of the link storer, so B's table can be probed right away.
    fromA.bufferReceived(sent.msgs[0].data(), int(sent.msgs[0].size()));

    TTEntry a, b;
    ttA.probe(key, a);
    ttB.probe(key, b);
    ASSERT_EQ(b.getType(), T_EXACT);
    EXPECT_EQ(b.getScore(0), 31995);
    EXPECT_EQ(b.getScore(0), a.getScore(0));
    // Reading at the ply of the store undoes the adjustment: 31995 - 5.
    EXPECT_EQ(b.getScore(5), 31990);
    EXPECT_EQ(b.getMove(), mv(12, 28));
    EXPECT_EQ(b.getDepth(), 9);
    EXPECT_EQ(b.getEvalScore(), 33);
    EXPECT_EQ(toC.getUsedBytes(), 4 + 16); // passed on to the third process
    EXPECT_EQ(fromA.getUsedBytes(), 4);    // and never back
}

} // namespace

// Search threads fill a link's receiver while the polling thread sends and acknowledges.
TEST(TTExchangeTSan, SearchThreadsAndPollingThreadShareAClusterReceiver) {
    JobSize job(2);
#if defined(ORVANE_SANITIZED) && ORVANE_SANITIZED
    const int stores = 100000;
#else
    const int stores = 200000;
#endif
    TranspositionTable tt(1 << 12);
    TTStorer linkStorer(tt);
    ClusterTTReceiver r(TT_DATA, 1, linkStorer);
    std::atomic<int> running{4};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop changes it. The other captures are references,
        // so the threads must be joined before this scope ends.
        threads.emplace_back([&, t] {
            TTStorer storer(tt);
            storer.addReceiver(&r);
            std::mt19937_64 rnd(t);
            for (int i = 0; i < stores; i++) {
                uint64_t key = rnd();
                // Move and depth are derived from the key: bits 0-5 and 6-11 give the squares, the
                // top six bits a depth of 0 to 63. The checker can thus detect an entry whose key
                // and data do not belong together.
                storer.insert(key, mv(int(key & 63), int((key >> 6) & 63)), T_EXACT, 0,
                              int(key >> 58), 0);
            }
            storer.flush();
            // Counted down after the flush, so at zero every thread has handed over its last
            // batch.
            running--;
        });
    }
    int bad = 0, received = 0;
    auto check = [&](const uint8_t* msg, int length, int) {
        // The shortest valid message is 20 bytes, a header and one entry, since empty buffers are
        // not sent.
        if (length < 20 || (length - 4) % 16 != 0 || msg[0] != 10) bad++;
        for (int i = 0; 4 + 16 * i < length; i++) {
            uint64_t key = le64(msg + 4 + 16 * i);
            TTEntry e;
            e.data = le64(msg + 4 + 16 * i + 8);
            if (e.getMove() != mv(int(key & 63), int((key >> 6) & 63)) ||
                e.getDepth() != int(key >> 58))
                bad++;
            received++;
        }
    };
    while (running > 0) {
        // Each send is acknowledged at once, so credits do not run out and sending stops only when
        // the buffer is empty.
        if (r.sendBuffer(check)) r.ackReceived(1);
        std::this_thread::yield();
    }
    for (auto& th : threads) th.join();
    while (r.sendBuffer(check)) r.ackReceived(1);
    EXPECT_EQ(bad, 0);
    // No exact count can be expected: entries are dropped when a buffer is full or their depth is
    // below the current limit, and both depend on thread timing.
    EXPECT_GT(received, 0);
}
