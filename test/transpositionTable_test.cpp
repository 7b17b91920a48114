#include "transpositionTable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

#include "numa.hpp"
#include "tbgen.hpp"
#include "textio.hpp"

using TTEntry = TranspositionTable::TTEntry;

/** Reaches the table's index parameters and raw entries, which no caller may touch. */
struct TranspositionTableTest : ::testing::Test {
    static int idxMul(const TranspositionTable& tt) { return tt.idxMul; }
    static int idxShift(const TranspositionTable& tt) { return tt.idxShift; }
    static uint64_t idxMask(const TranspositionTable& tt) { return tt.idxMask; }
    static uint64_t salt(const TranspositionTable& tt) { return tt.hashSalt; }
    static uint64_t entries(const TranspositionTable& tt) { return tt.tableSize; }
    static uint64_t used(const TranspositionTable& tt) { return tt.usedSize; }
    static size_t bucket(const TranspositionTable& tt, uint64_t key) {
        return tt.bucketIndex(key ^ tt.hashSalt);
    }
    static TTEntry raw(const TranspositionTable& tt, size_t i) { return tt.load(i); }
    static void writeRaw(TranspositionTable& tt, size_t i, uint64_t keyWord, uint64_t data) {
        tt.table[i].key.store(keyWord);
        tt.table[i].data.store(data);
    }
    static bool largePages(const TranspositionTable& tt) { return bool(tt.tableLP); }
    static void* memory(TranspositionTable& tt) { return tt.table; }
    static void zeroSpread(void* mem, uint64_t bytes, const Numa& numa, unsigned maxThreads) {
        TranspositionTable::zeroSpread(mem, bytes, numa, maxThreads);
    }
};

namespace {

Move mv(int from, int to, int score = 0) {
    return Move(from, to, EMPTY, score);
}

// A miss shows up as an entry of type T_EMPTY. The table is taken by non-const reference because a
// hit writes back: it moves the entry to the current generation.
TTEntry probe(TranspositionTable& tt, uint64_t key) {
    TTEntry e;
    tt.probe(key, e);
    return e;
}

// Shares probe's side effect: asking whether a key is present also refreshes its generation. A
// call added in the middle of a test can therefore change which entry is replaced later.
bool found(TranspositionTable& tt, uint64_t key) {
    return probe(tt, key).getType() != T_EMPTY;
}

TEST_F(TranspositionTableTest, SizeAndIndexParameters) {
    // Requests below 4 are raised to one bucket of four entries. From 512 entries up, mul << shift
    // gives the whole size: 250 << 2 = 1000 and 128 << 9 = 65536. In the latter row the steps are
    // 512 entries wide, and mask 508 = 512 - 4 leaves room for a multiple of 4 inside a step. With
    // 100 entries, 97 possible starts run from 0 to 96, and 96 + 4 = 100 still fits.
    struct {
        uint64_t request, entries;
        int mul, shift;
        uint64_t mask;
    } cases[] = {
        {0, 4, 1, 0, 0},
        {3, 4, 1, 0, 0},
        {1000, 1000, 250, 2, 0},
        {65536, 65536, 128, 9, 508},
        {512, 512, 128, 2, 0},
        // Below 512 entries the last three entries start no bucket.
        {100, 100, 97, 0, 0},
        {511, 511, 254, 1, 0},
    };
    for (const auto& c : cases) {
        TranspositionTable tt(c.request);
        EXPECT_EQ(entries(tt), c.entries) << c.request;
        EXPECT_EQ(tt.byteSize(), c.entries * 16) << c.request;
        EXPECT_EQ(idxMul(tt), c.mul) << c.request;
        EXPECT_EQ(idxShift(tt), c.shift) << c.request;
        EXPECT_EQ(idxMask(tt), c.mask) << c.request;
    }
}

TEST_F(TranspositionTableTest, EveryBucketLiesInsideTheTable) {
    std::mt19937_64 rnd(17);
    // The fixed keys set the top 16 bits, the lower 48 bits, both or neither, so the lowest and
    // highest index values are tried whatever the random keys happen to be.
    std::vector<uint64_t> keys = {0, ~0ULL, 0xffff000000000000ULL, 0x0000ffffffffffffULL};
    for (int i = 0; i < 200; i++) keys.push_back(rnd());
    // The range starts at the smallest table and crosses 512, where bucket starts become multiples
    // of 4, as well as the powers of two 1024 and 2048.
    for (uint64_t n = 4; n <= 2100; n++) {
        TranspositionTable tt(n);
        for (uint64_t k : keys) {
            size_t b = bucket(tt, k);
            ASSERT_LE(b + 4, n) << n << " " << k;
            if (n >= 512) {
                ASSERT_EQ(b % 4, 0u) << n;
            }
        }
    }
}

TEST_F(TranspositionTableTest, EntryFieldsAndMateScoreAdjustment) {
    // A mate score is kept relative to the node, not to the root. Score 31990 stored at ply 5
    // becomes 31990 + 5 = 31995, and reading it at ply 7 gives 31995 - 7 = 31988. Negative mates
    // mirror this. The adjustment starts just beyond 16000, so 16000 itself is returned unchanged
    // at any ply while 16001 stored at ply 3 becomes 16004.
    struct {
        int score, storePly, readPly, stored, read;
    } cases[] = {
        {31990, 5, 7, 31995, 31988}, // a mate stays the same distance from the node
        {-31990, 5, 7, -31995, -31988}, {16000, 5, 7, 16000, 16000}, // not a mate score
        {16001, 3, 0, 16004, 16004},    {-16001, 3, 0, -16004, -16004}, {-150, 9, 2, -150, -150},
    };
    for (const auto& c : cases) {
        TTEntry e;
        e.setScore(c.score, c.storePly);
        EXPECT_EQ(e.getScore(0), c.stored) << c.score;
        EXPECT_EQ(e.getScore(c.readPly), c.read) << c.score;

        TranspositionTable tt(1024);
        tt.insert(77, mv(12, 28, c.score), T_EXACT, c.storePly, 4, 0);
        EXPECT_EQ(probe(tt, 77).getScore(c.readPly), c.read) << c.score;
    }

    TTEntry e;
    e.setMove(Move(52, 60, WHITE_QUEEN));
    // A negative depth is clamped to 0 rather than wrapped into the field, as the check below
    // shows.
    e.setDepth(-3);
    e.setEvalScore(-32767);
    e.setType(T_LE);
    e.setGeneration(15);
    e.setBusy(true);
    e.setScore(-5, 0);
    EXPECT_EQ(e.getMove(), Move(52, 60, WHITE_QUEEN));
    EXPECT_EQ(e.getDepth(), 0);
    EXPECT_EQ(e.getEvalScore(), -32767);
    EXPECT_EQ(e.getType(), T_LE);
    EXPECT_EQ(e.getGeneration(), 15);
    EXPECT_TRUE(e.getBusy());
    EXPECT_EQ(e.getScore(0), -5);
    // 511 is 2^9 - 1, so nine bits are set at once. A setter that shifted or masked wrongly would
    // spill into the type or busy bits checked next.
    e.setDepth(511);
    EXPECT_EQ(e.getDepth(), 511);
    EXPECT_EQ(e.getType(), T_LE); // neighbours untouched
    EXPECT_TRUE(e.getBusy());
}

TEST_F(TranspositionTableTest, InsertIntoEmptyTableAndProbe) {
    TranspositionTable tt(1024);
    EXPECT_FALSE(found(tt, 1234));
    tt.insert(1234, mv(12, 28, 35), T_GE, 3, -3, -17, false);
    TTEntry e = probe(tt, 1234);
    EXPECT_EQ(e.key, 1234u);
    EXPECT_EQ(e.getMove(), mv(12, 28));
    EXPECT_EQ(e.getScore(3), 35);
    EXPECT_EQ(e.getDepth(), 0); // negative depth stored as 0
    EXPECT_EQ(e.getType(), T_GE);
    EXPECT_EQ(e.getEvalScore(), -17);
    EXPECT_FALSE(e.getBusy());
    EXPECT_FALSE(found(tt, 1235));
}

TEST_F(TranspositionTableTest, SecondInsertOfSameKey) {
    // The stored entry has depth 10 in each row. It survives when the new one is shallower, has
    // the same type, is not a busy mark and, for a bound, proves less: a lower bound of 40 adds
    // nothing to one of 50, but 60 does. For T_LE the direction is reversed, so 60 is dropped and
    // 40 goes in. If one of these conditions fails, the new entry replaces the old one.
    struct {
        int type1, score1, depth2, type2, score2;
        bool busy;
        bool kept;
    } cases[] = {
        {T_EXACT, 50, 5, T_EXACT, 70, false, true},
        {T_EXACT, 50, 5, T_EXACT, 70, true, false},   // busy marks always go in
        {T_EXACT, 50, 10, T_EXACT, 70, false, false}, // not shallower
        {T_EXACT, 50, 5, T_GE, 70, false, false},     // other bound
        {T_GE, 50, 5, T_GE, 40, false, true},         // proves less than the stored bound
        {T_GE, 50, 5, T_GE, 60, false, false},
        {T_LE, 50, 5, T_LE, 60, false, true},
        {T_LE, 50, 5, T_LE, 40, false, false},
    };
    for (const auto& c : cases) {
        TranspositionTable tt(1024);
        tt.insert(99, mv(1, 2, c.score1), c.type1, 0, 10, 0);
        tt.insert(99, mv(3, 4, c.score2), c.type2, 0, c.depth2, 0, c.busy);
        TTEntry e = probe(tt, 99);
        if (c.kept) {
            EXPECT_EQ(e.getDepth(), 10);
            EXPECT_EQ(e.getScore(0), c.score1);
            EXPECT_EQ(e.getMove(), mv(1, 2));
        } else {
            EXPECT_EQ(e.getDepth(), c.depth2);
            EXPECT_EQ(e.getScore(0), c.score2);
            EXPECT_EQ(e.getMove(), mv(3, 4));
            EXPECT_EQ(e.getBusy(), c.busy);
        }
    }
}

TEST_F(TranspositionTableTest, EmptyMoveKeepsTheStoredMoveOfTheSameKeyOnly) {
    TranspositionTable tt(4); // one bucket
    tt.insert(1, mv(12, 28), T_EXACT, 0, 3, 0);
    // From and to both 0 make an empty move. Score, bound and depth are taken from this store, but
    // the move 12-28 stays, so a result without a best move does not lose the one already known.
    tt.insert(1, Move(0, 0, EMPTY, 40), T_GE, 0, 5, 0);
    TTEntry e = probe(tt, 1);
    EXPECT_EQ(e.getMove(), mv(12, 28));
    EXPECT_EQ(e.getScore(0), 40);
    EXPECT_EQ(e.getDepth(), 5);

    for (uint64_t k = 2; k <= 4; k++) tt.insert(k, mv(1, 2), T_EXACT, 0, 20, 0);
    // Key 1 has depth 5 against 20 for keys 2 to 4, so its slot is reused. The move left in that
    // slot belongs to another position and must not be carried over to key 5.
    tt.insert(5, Move(), T_EXACT, 0, 30, 0); // replaces key 1 as the shallowest
    EXPECT_FALSE(found(tt, 1));
    EXPECT_TRUE(probe(tt, 5).getMove().isEmpty());
}

TEST_F(TranspositionTableTest, VictimIsTheOldestThenShallowestEntry) {
    // Entries of an older generation go first, whatever their depth; among equals the smallest
    // depth goes, with 3 added for T_EXACT. In the third row the values are 5, 3 + 3 = 6, 4 and 7,
    // so slot 2 is the victim although slot 1 has the smallest depth. In the last row slots 1 and
    // 2 are old, and 20 is less than 30, so slot 2 goes while the depth 1 entry stays.
    struct {
        int depth[4];
        int type[4];
        bool old[4]; // of the previous generation
        int victim;
    } cases[] = {
        {{5, 3, 7, 4}, {T_LE, T_LE, T_LE, T_LE}, {}, 1},
        {{5, 3, 3, 4}, {T_LE, T_LE, T_LE, T_LE}, {}, 1},    // the first one on a tie
        {{5, 3, 4, 7}, {T_GE, T_EXACT, T_GE, T_GE}, {}, 2}, // exact counts three more
        {{3, 1, 3, 2}, {T_LE, T_EXACT, T_LE, T_LE}, {}, 3},
        {{1, 2, 20, 3}, {T_LE, T_LE, T_LE, T_LE}, {false, false, true, false}, 2},
        {{1, 30, 20, 3}, {T_LE, T_LE, T_LE, T_LE}, {false, true, true, false}, 2},
    };
    for (const auto& c : cases) {
        TranspositionTable tt(4); // every key lands in the one bucket
        for (int i = 0; i < 4; i++) tt.insert(100 + i, mv(1, 2), c.type[i], 0, c.depth[i], 0);
        // All four entries become old here. The probes that follow bring back those not marked
        // old, so this step must come after the stores and before the probes.
        tt.nextGeneration();
        for (int i = 0; i < 4; i++)
            if (!c.old[i]) {
                ASSERT_TRUE(found(tt, 100 + i)); // a hit moves it to the current generation
            }
        tt.insert(200, mv(1, 2), T_LE, 0, 0, 0);
        EXPECT_TRUE(found(tt, 200));
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(found(tt, 100 + i), i != c.victim) << "case victim " << c.victim;
    }
}

TEST_F(TranspositionTableTest, GenerationWrapsAndProbeRefreshesIt) {
    TranspositionTable tt(1024);
    // The generation counts from 0 to 15 and then returns to 0. Fifteen steps reach the last
    // value, and the next one checks the wrap.
    for (int i = 0; i < 15; i++) tt.nextGeneration();
    tt.insert(5, mv(1, 2), T_EXACT, 0, 1, 0);
    EXPECT_EQ(probe(tt, 5).getGeneration(), 15);
    tt.nextGeneration();
    EXPECT_EQ(probe(tt, 5).getGeneration(), 0);
    size_t b = bucket(tt, 5);
    bool refreshed = false;
    for (int i = 0; i < 4; i++) {
        TTEntry e = raw(tt, b + i);
        // The generation is part of the data word, so refreshing it changes that word and the key
        // word has to be rewritten to match. If just one of them were updated, the XOR would no
        // longer give 5 and the entry would be lost.
        if ((e.key ^ e.data) == 5) // still matches with the new generation
            refreshed = e.getGeneration() == 0;
    }
    EXPECT_TRUE(refreshed);
}

TEST_F(TranspositionTableTest, BusyMarkKeepsTheEntryAndAFinalStoreClearsIt) {
    TranspositionTable tt(1024);
    tt.insert(42, mv(10, 20, 31990), T_GE, 5, 8, -12);
    TTEntry e = probe(tt, 42);
    // The same ply as in the insert is passed. The score was stored as 31990 + 5, so marking with
    // another ply would shift the mate distance.
    tt.setBusy(e, 5);
    TTEntry b = probe(tt, 42);
    EXPECT_TRUE(b.getBusy());
    EXPECT_EQ(b.getMove(), mv(10, 20));
    EXPECT_EQ(b.getScore(5), 31990);
    EXPECT_EQ(b.getDepth(), 8);
    EXPECT_EQ(b.getType(), T_GE);
    EXPECT_EQ(b.getEvalScore(), -12);
    tt.insert(42, mv(10, 20, 33), T_EXACT, 5, 9, -12);
    EXPECT_FALSE(probe(tt, 42).getBusy());
}

TEST_F(TranspositionTableTest, ContemptSaltSeparatesResults) {
    const uint64_t K = 0x9e3779b97de88147ULL;
    struct {
        // A negative contempt uses the complement of the salt of its absolute value: -25 gives
        // ~(25 * K). Contempt 0 leaves keys unsalted.
        int contempt;
        uint64_t salt;
    } cases[] = {{0, 0}, {1, K}, {3, 3 * K}, {-1, ~K}, {-25, ~(25 * K)}};
    TranspositionTable tt(1024);
    for (const auto& c : cases) {
        tt.setWhiteContempt(c.contempt);
        EXPECT_EQ(salt(tt), c.salt) << c.contempt;
    }

    tt.setWhiteContempt(0);
    tt.insert(1000, mv(1, 2), T_EXACT, 0, 3, 0);
    tt.setWhiteContempt(10);
    EXPECT_FALSE(found(tt, 1000));
    tt.insert(1000, mv(3, 4), T_EXACT, 0, 3, 0);
    // Opposite contempts must not share results either: 10 gives 10 * K and -10 gives ~(10 * K).
    // Entries made under another salt are hidden rather than erased, as the last two checks find
    // both again.
    tt.setWhiteContempt(-10);
    EXPECT_FALSE(found(tt, 1000));
    tt.setWhiteContempt(0);
    EXPECT_EQ(probe(tt, 1000).getMove(), mv(1, 2));
    tt.setWhiteContempt(10);
    EXPECT_EQ(probe(tt, 1000).getMove(), mv(3, 4));
}

TEST_F(TranspositionTableTest, TornEntryIsAMiss) {
    TranspositionTable tt(4);
    TTEntry a, b;
    a.setMove(mv(1, 2));
    a.setType(T_EXACT);
    b.setMove(mv(3, 4));
    b.setType(T_LE);
    writeRaw(tt, 0, 7 ^ a.data, b.data); // key word of one write, data word of another
    EXPECT_FALSE(found(tt, 7));
    writeRaw(tt, 0, 7 ^ b.data, b.data);
    EXPECT_TRUE(found(tt, 7));
}

TEST_F(TranspositionTableTest, HashFull) {
    // With fewer than 1000 entries the fill level is reported as 0, however many stores were made.
    TranspositionTable small(999);
    for (uint64_t k = 0; k < 5000; k++)
        small.insert(k * 0x9e3779b97f4a7c15ULL, mv(1, 2), T_EXACT, 0, 1, 0);
    EXPECT_EQ(small.getHashFull(), 0);

    TranspositionTable tt(1000);
    EXPECT_EQ(tt.getHashFull(), 0);
    tt.nextGeneration();
    // Multiplying by an odd constant is one-to-one modulo 2^64, so the keys stay distinct while
    // small values of k also reach the high bits. Far more stores than entries are made so that
    // each of the 1000 slots gets used.
    for (uint64_t k = 1; k < 100000; k++)
        tt.insert(k * 0x9e3779b97f4a7c15ULL, mv(1, 2), T_EXACT, 0, 1, 0);
    EXPECT_EQ(tt.getHashFull(), 1000);
    tt.nextGeneration();
    // Entries of earlier generations do not count as full, so a new generation brings the figure
    // to 0 with the entries still in place.
    EXPECT_EQ(tt.getHashFull(), 0);
    tt.insert(12345, mv(1, 2), T_EXACT, 0, 1, 0);
    EXPECT_EQ(tt.getHashFull(), 1);
    tt.clear();
    EXPECT_EQ(tt.getHashFull(), 0);
    EXPECT_FALSE(found(tt, 12345));
}

TEST_F(TranspositionTableTest, ResizeAndClear) {
    TranspositionTable tt(1024);
    tt.setWhiteContempt(7);
    tt.nextGeneration();
    tt.insert(3, mv(1, 2), T_EXACT, 0, 1, 0);

    tt.clear();
    EXPECT_FALSE(found(tt, 3));
    tt.insert(3, mv(1, 2), T_EXACT, 0, 1, 0);
    EXPECT_EQ(probe(tt, 3).getGeneration(), 1); // clear keeps the generation

    // Requests too large for any memory fail and leave the table as it was.
    EXPECT_THROW(tt.reSize(1ULL << 62), std::bad_alloc);
#if !defined(ORVANE_SANITIZED) || !ORVANE_SANITIZED
    // 2^58 entries of 16 bytes are 2^62 bytes, which still fits a 64-bit size, so the allocation
    // itself has to fail; 2^62 entries would overflow the size to 2^66. Sanitizer allocators may
    // abort on such a request instead of throwing, hence the condition.
    EXPECT_THROW(tt.reSize(1ULL << 58), std::bad_alloc);
#endif
    EXPECT_EQ(entries(tt), 1024u);
    EXPECT_TRUE(found(tt, 3));

    tt.reSize(2);
    EXPECT_EQ(entries(tt), 4u);
    // Resizing keeps the contempt salt but, unlike clear, sets the generation back to 0, which the
    // probe below confirms.
    EXPECT_EQ(salt(tt), 7 * 0x9e3779b97de88147ULL);
    EXPECT_FALSE(found(tt, 3));
    tt.insert(3, mv(1, 2), T_EXACT, 0, 1, 0);
    EXPECT_EQ(probe(tt, 3).getGeneration(), 0);

    tt.reSize(1 << 17); // 2 MiB: large pages when the system has them
    EXPECT_EQ(entries(tt), 1u << 17);
    // New memory must start out empty. The odd step of 97 visits each of the four positions within
    // a bucket.
    for (uint64_t i = 0; i < entries(tt); i += 97) ASSERT_EQ(raw(tt, size_t(i)).data, 0u);
    tt.insert(3, mv(1, 2), T_EXACT, 0, 1, 0);
    EXPECT_TRUE(found(tt, 3));

    // A table large enough to be cleared in parts, by several threads: every entry goes,
    // the first and the last ones included.
    tt.reSize(uint64_t(200) << 16); // 200 MiB
    const size_t n = size_t(entries(tt));
    // The words 1 and 2 are both nonzero, so a clear that missed either one is noticed. The last
    // index is written separately because the step of 4099 need not land on it.
    for (size_t i = 0; i < n; i += 4099) writeRaw(tt, i, 1, 2);
    writeRaw(tt, n - 1, 1, 2);
    tt.clear();
    for (size_t i = 0; i < n; i += 4099) ASSERT_EQ(raw(tt, i).key | raw(tt, i).data, 0u) << i;
    EXPECT_EQ(raw(tt, n - 1).key | raw(tt, n - 1).data, 0u);
}

/** Index of the first entry that is not all zero, or -1. */
int64_t firstNonEmpty(const TranspositionTable& tt) {
    for (uint64_t i = 0; i < TranspositionTableTest::entries(tt); i++) {
        TTEntry e = TranspositionTableTest::raw(tt, size_t(i));
        if ((e.key | e.data) != 0) return int64_t(i);
    }
    return -1;
}

const char* const kqk = "4k3/8/8/8/8/8/8/3QK3 w - - 0 1"; // mate in 15 plies

// Whatever memory the table has and however much of it was written, a clear leaves every
// entry empty, the generated endgame table's bytes included, and the table works on.
TEST_F(TranspositionTableTest, ClearEmptiesEveryEntryAndTheTableWorksOn) {
    struct {
        uint64_t entries;
        uint64_t stride; // every stride-th entry is written before the clear
    } cases[] = {
        // Ordinary memory; 2 MiB, in large pages when the system has them; 200 MiB, cleared
        // by several threads.
        {1000, 1},
        {1 << 17, 1},
        {1 << 17, 997},
        {uint64_t(200) << 16, 1},
        {uint64_t(200) << 16, 65537},
    };
    std::atomic<int64_t> noLimit{-1};
    for (const auto& c : cases) {
        TranspositionTable tt(c.entries);
        const size_t n = size_t(entries(tt));
        const bool lends = tt.byteSize() >= 0x700000;
        if (lends) {
            ASSERT_TRUE(tt.updateTB(TextIO::readFEN(kqk), noLimit));
        }
        for (size_t i = 0; i < n; i += c.stride) writeRaw(tt, i, i + 1, ~uint64_t(i));
        writeRaw(tt, 0, 1, 2);
        writeRaw(tt, n - 1, 1, 2);
        tt.clear();
        EXPECT_EQ(firstNonEmpty(tt), -1) << c.entries << " " << c.stride;

        tt.nextGeneration();
        std::mt19937_64 rnd(c.stride);
        std::vector<uint64_t> keys(300);
        for (uint64_t& k : keys) {
            k = rnd();
            tt.insert(k, mv(12, 28, 5), T_EXACT, 0, 3, 0);
        }
        int hits = 0;
        for (uint64_t k : keys) hits += probe(tt, k).getMove() == mv(12, 28);
        EXPECT_GE(hits, c.entries < 4096 ? 200 : 300) << c.entries << " " << c.stride;
        if (lends) {
            ASSERT_TRUE(tt.updateTB(TextIO::readFEN(kqk), noLimit));
            int score = 0;
            ASSERT_TRUE(tt.probeDTM(TextIO::readFEN(kqk), 0, score));
            EXPECT_EQ(31999 - 15, score);
        }
    }
}

/** How many of the pages of the bytes at p the system has in memory, and how many there are. */
std::pair<uint64_t, uint64_t> pagesInMemory(void* p, uint64_t bytes) {
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = uintptr_t(p) / page * page;
    const uint64_t pages = (uintptr_t(p) + bytes - begin + page - 1) / page;
    std::vector<unsigned char> resident(static_cast<size_t>(pages));
    EXPECT_EQ(0, mincore(reinterpret_cast<void*>(begin), size_t(pages * page), resident.data()));
    uint64_t n = 0;
    for (unsigned char r : resident) n += r & 1;
    return {n, pages};
}

// A new table is in memory as a whole before any search writes it, in either kind of memory
// (a size that is no multiple of the large-page size gets ordinary memory), and stays there
// through a clear; it reads as empty throughout.
TEST_F(TranspositionTableTest, ResizeBringsTheWholeTableIn) {
    const uint64_t sizes[] = {uint64_t(64) << 16, (uint64_t(64) << 16) + 4, uint64_t(40) << 16};
    TranspositionTable tt(4);
    for (uint64_t n : sizes) {
        tt.reSize(n);
        auto [in, pages] = pagesInMemory(memory(tt), tt.byteSize());
        EXPECT_EQ(in, pages) << n << (largePages(tt) ? " in large pages" : "");
        EXPECT_EQ(firstNonEmpty(tt), -1) << n;
        for (uint64_t i = 0; i < n; i += 997) writeRaw(tt, i, i + 1, ~i);
        tt.clear();
        std::tie(in, pages) = pagesInMemory(memory(tt), tt.byteSize());
        EXPECT_EQ(in, pages) << n;
        EXPECT_EQ(firstNonEmpty(tt), -1) << n;
    }
}

// The parts of a large range are written by threads bound as the search threads of the same
// numbers are, so that the memory lies on the nodes where it is searched most; a small range
// is written by the caller alone. Every byte of the range is zero afterwards, and nothing
// around it is touched.
TEST_F(TranspositionTableTest, ZeroSpreadBindsItsThreadsAsTheSearchThreads) {
    struct Topology : Numa::Topology {
        int nodes, cores, threads;
        std::mutex mutex;
        std::vector<int> bound;
        Topology(int n, int c, int t) : nodes(n), cores(c), threads(t) {}
        bool getCounts(int& n, int& c, int& t) override {
            n = nodes, c = cores, t = threads;
            return true;
        }
        bool bindCurrentThread(int node) override {
            std::lock_guard<std::mutex> lock(mutex);
            bound.push_back(node);
            return true;
        }
    };
    const uint64_t MB = 1 << 20;
    const struct {
        int nodes, cores, threads;
        uint64_t bytes;
        unsigned maxThreads;
        std::vector<int> bound; // sorted
    } cases[] = {
        {2, 4, 4, 64 * MB + 64, 4, {0, 0, 1, 1}},
        {2, 4, 8, 64 * MB, 8, {0, 0, 1, 1}}, // four parts of the least size
        {2, 2, 4, 64 * MB, 4, {0, 0, 1, 1}}, // hyperthreads cycle over the nodes
        {2, 4, 4, 48 * MB, 2, {0, 0}},
        {3, 3, 3, 40 * MB, 8, {0, 1}},
        {2, 4, 4, 31 * MB, 4, {}},
    };
    for (const auto& c : cases) {
        Topology topology(c.nodes, c.cores, c.threads);
        Numa numa(topology);
        // The range with a 64-byte guard on either side.
        std::unique_ptr<uint64_t[], void (*)(void*)> block(
            static_cast<uint64_t*>(std::aligned_alloc(64, size_t(c.bytes + 128))), std::free);
        ASSERT_TRUE(block);
        std::memset(block.get(), 0xff, size_t(c.bytes + 128));
        uint64_t* range = block.get() + 8;
        zeroSpread(range, c.bytes, numa, c.maxThreads);
        std::sort(topology.bound.begin(), topology.bound.end());
        EXPECT_EQ(c.bound, topology.bound) << c.bytes;
        EXPECT_EQ(~uint64_t(0), range[-1]) << c.bytes;
        EXPECT_EQ(~uint64_t(0), range[c.bytes / 8]) << c.bytes;
        uint64_t nonZero = 0;
        for (uint64_t i = 0; i < c.bytes / 8; i++) nonZero += range[i] != 0;
        EXPECT_EQ(0u, nonZero) << c.bytes;
    }
}

/** Stores the moves as a chain of table entries from pos. */
void storeLine(TranspositionTable& tt, Position pos, const std::vector<std::string>& moves,
               const std::vector<int>& types) {
    // The position is a copy, so the caller's stays at the root. Each move is stored under the
    // position before it is played, which is where the walk along the line looks it up.
    for (size_t i = 0; i < moves.size(); i++) {
        Move m = TextIO::stringToMove(pos, moves[i]);
        ASSERT_FALSE(m.isEmpty()) << moves[i];
        tt.insert(pos.hashKeyWithClock(), m, types[i], 0, 5, 0);
        UndoRecord ui;
        pos.makeMove(m, ui);
    }
}

std::vector<std::string> uciMoves(const std::vector<Move>& pv) {
    std::vector<std::string> s;
    for (const Move& m : pv) s.push_back(TextIO::moveToUciString(m));
    return s;
}

TEST_F(TranspositionTableTest, PrincipalVariation) {
    Position start = TextIO::readFEN(TextIO::startPositionFEN);
    TranspositionTable tt(1 << 12);
    EXPECT_EQ(tt.extractPV(start), "");

    storeLine(tt, start, {"e2e4", "e7e5", "g1f3"}, {T_EXACT, T_GE, T_LE});
    // The mark in front of a move shows the bound of its entry: none for T_EXACT, > for T_GE and <
    // for T_LE.
    EXPECT_EQ(tt.extractPV(start), "e4 >e5 <Nf3");
    std::vector<Move> pv;
    tt.extractPVMoves(start, TextIO::stringToMove(start, "e2e4"), pv);
    EXPECT_EQ(uciMoves(pv), (std::vector<std::string>{"e2e4", "e7e5", "g1f3"}));

    // A line that returns to the root: the move out of the first repeated position is not
    // part of it.
    tt.clear();
    storeLine(tt, start, {"g1f3", "g8f6", "f3g1", "f6g8"}, {T_EXACT, T_EXACT, T_EXACT, T_EXACT});
    // After four moves the root is back, and its stored Nf3 is listed once more before the walk
    // stops. Four entries thus give five moves, and the loop in the table does not run forever.
    EXPECT_EQ(tt.extractPV(start), "Nf3 Nf6 Ng1 Ng8 Nf3");
    pv.clear();
    tt.extractPVMoves(start, TextIO::stringToMove(start, "g1f3"), pv);
    EXPECT_EQ(uciMoves(pv), (std::vector<std::string>{"g1f3", "g8f6", "f3g1", "f6g8", "g1f3"}));

    // A stored move that is not legal ends the line.
    tt.clear();
    tt.insert(start.hashKeyWithClock(), mv(Square::E2, Square::E5), T_EXACT, 0, 5, 0);
    EXPECT_EQ(tt.extractPV(start), "");
}

TEST_F(TranspositionTableTest, PrintStats) {
    TranspositionTable tt(1000);
    tt.nextGeneration();
    // Two entries each have depth 1 and depth 12, and the depth lines count both generations: 2 of
    // 1000 is 0.20 %. Only the store after the second nextGeneration counts for thisGen.
    tt.insert(0x1111000000000000ULL, mv(1, 2), T_EXACT, 0, 1, 0);
    tt.insert(0x5555000000000000ULL, mv(1, 2), T_EXACT, 0, 12, 0);
    tt.insert(0xaaaa000000000000ULL, mv(1, 2), T_EXACT, 0, 12, 0);
    tt.nextGeneration();
    tt.insert(0xeeee000000000000ULL, mv(1, 2), T_EXACT, 0, 1, 0);
    testing::internal::CaptureStdout();
    tt.printStats(7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "hstat: d:7 size:1000 unused:996 (99.60%) thisGen:1 (0.10%)\n"
              "hstat:1        2   0.20\n"
              "hstat:12        2   0.20\n");
}

// Runs over the full table size, not the used size, so memory lent to the endgame generator is
// part of the snapshot too.
std::vector<TTEntry> allEntries(const TranspositionTable& tt) {
    std::vector<TTEntry> v;
    for (uint64_t i = 0; i < TranspositionTableTest::entries(tt); i++)
        v.push_back(TranspositionTableTest::raw(tt, size_t(i)));
    return v;
}

bool sameEntries(const std::vector<TTEntry>& a, const std::vector<TTEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].key != b[i].key || a[i].data != b[i].data) return false;
    return true;
}

/** Fills every bucket with entries of random keys. */
void fill(TranspositionTable& tt, uint64_t seed) {
    std::mt19937_64 rnd(seed);
    for (uint64_t i = 0; i < TranspositionTableTest::entries(tt); i++)
        tt.insert(rnd(), mv(int(i & 63), int((i >> 6) & 63), int(i & 1023)), T_EXACT, 0,
                  int(i & 63), 0);
}

// The generated table lives at the end of the entry memory: entries stop short of it, the
// search's probes read it, and it answers smaller materials too.
TEST_F(TranspositionTableTest, GeneratedEndgameTable) {
    TranspositionTable tt(1 << 19);
    std::atomic<int64_t> noLimit{-1};
    ASSERT_TRUE(tt.updateTB(TextIO::readFEN(kqk), noLimit));
    // The generator takes 0x50000 entries of 16 bytes, which is 5 MiB, leaving 524288 - 327680 =
    // 196608 for ordinary entries.
    EXPECT_EQ(entries(tt) - 0x50000, used(tt));
    int score = 0;
    ASSERT_TRUE(tt.probeDTM(TextIO::readFEN(kqk), 4, score));
    EXPECT_EQ(31999 - 15 - 4, score);

    // A full table of entries leaves the generated bytes alone.
    std::vector<TTEntry> before = allEntries(tt);
    fill(tt, 1);
    std::vector<TTEntry> after = allEntries(tt);
    // Only the part behind the used entries is compared, since the stores are expected to change
    // the part in front of it.
    before.erase(before.begin(), before.begin() + ptrdiff_t(used(tt)));
    after.erase(after.begin(), after.begin() + ptrdiff_t(used(tt)));
    EXPECT_TRUE(sameEntries(before, after));
    ASSERT_TRUE(tt.probeDTM(TextIO::readFEN(kqk), 0, score));
    EXPECT_EQ(31999 - 15, score);

    // Bare kings are KQvK with the queen captured: no new generation.
    const Position kk = TextIO::readFEN("4k3/8/8/8/8/8/8/4K3 w - - 0 1");
    EXPECT_TRUE(tt.updateTB(kk, noLimit));
    ASSERT_TRUE(tt.probeDTM(kk, 0, score));
    EXPECT_EQ(0, score);

    // Four updates for material the table does not cover keep it; the fifth drops it.
    const Position big = TextIO::readFEN("4k3/8/8/8/8/8/4P3/3QK3 w - - 0 1");
    // updateTB returns true as long as a generated table is still held, even when it does not
    // cover the given material. Keeping it for a few calls avoids a new generation when the
    // material soon returns.
    for (int i = 0; i < 4; i++) EXPECT_TRUE(tt.updateTB(big, noLimit)) << i;
    EXPECT_FALSE(tt.updateTB(big, noLimit));
    EXPECT_EQ(entries(tt), used(tt));
    EXPECT_FALSE(tt.probeDTM(TextIO::readFEN(kqk), 0, score));
    EXPECT_FALSE(tt.updateTB(big, noLimit));

    // Clearing and resizing drop it too.
    for (int way = 0; way < 2; way++) {
        ASSERT_TRUE(tt.updateTB(TextIO::readFEN(kqk), noLimit));
        if (way == 0)
            tt.clear();
        else
            tt.reSize(1 << 19);
        EXPECT_EQ(entries(tt), used(tt));
        EXPECT_FALSE(tt.probeDTM(TextIO::readFEN(kqk), 0, score));
    }
}

// A table too small to lend memory, a time limit below the minimum, or a zero budget given to
// the generator itself change nothing.
TEST_F(TranspositionTableTest, GenerationRefusedLeavesTableWhole) {
    // The first row is one entry below 7 MiB, the smallest size that can lend memory. The other
    // two have enough memory and fail on time alone; -1 stands for no limit, while 0 is a real
    // limit.
    struct {
        uint64_t entries;
        int64_t maxTime;
    } cases[] = {{(0x700000 / 16) - 1, -1}, {1 << 19, 2999}, {1 << 19, 0}};
    for (const auto& c : cases) {
        TranspositionTable tt(c.entries);
        fill(tt, 2);
        const std::vector<TTEntry> before = allEntries(tt);
        std::atomic<int64_t> maxTime{c.maxTime};
        EXPECT_FALSE(tt.updateTB(TextIO::readFEN(kqk), maxTime)) << c.entries;
        EXPECT_EQ(entries(tt), used(tt));
        EXPECT_TRUE(sameEntries(before, allEntries(tt))) << c.entries;
    }

    TranspositionTable tt(1 << 19);
    fill(tt, 3);
    const std::vector<TTEntry> before = allEntries(tt);
    // Calling the generator directly skips the checks in updateTB. It has to notice the spent
    // budget itself before it writes its first byte into the entries.
    TTStorage storage(tt);
    PieceCount kqkr;
    kqkr.nwq = kqkr.nbr = 1;
    TBGen<TTStorage> gen(kqkr, storage);
    std::atomic<int64_t> zero{0};
    EXPECT_FALSE(gen.generate(zero, false));
    EXPECT_TRUE(sameEntries(before, allEntries(tt)));
}

// A generation that runs out of time leaves no generator behind whose half-written bytes a
// probe could read, drops the previous one, and raises the minimum time.
TEST_F(TranspositionTableTest, FailedGenerationDropsTheGenerator) {
    TranspositionTable tt(1 << 19);
    std::atomic<int64_t> maxTime{-1};
    ASSERT_TRUE(tt.updateTB(TextIO::readFEN(kqk), maxTime));
    // The minimum is a static member shared by all tables, so it is put back below; otherwise the
    // raised value would carry over into other tests.
    const int64_t savedMin = TranspositionTable::tbGenMinTimeMillis;
    TranspositionTable::tbGenMinTimeMillis = 1;
    maxTime = 1; // 30 % of 1 ms is gone long before a four-man table's first pass ends
    EXPECT_FALSE(tt.updateTB(TextIO::readFEN("4k3/8/8/8/8/8/8/r2QK3 w - - 0 1"), maxTime));
    EXPECT_EQ(2, TranspositionTable::tbGenMinTimeMillis);
    TranspositionTable::tbGenMinTimeMillis = savedMin;
    EXPECT_EQ(entries(tt), used(tt));
    int score = 0;
    EXPECT_FALSE(tt.probeDTM(TextIO::readFEN(kqk), 0, score));
    EXPECT_FALSE(tt.probeDTM(TextIO::readFEN("4k3/8/8/8/8/8/8/r2QK3 w - - 0 1"), 0, score));
}

} // namespace

// Many threads store and probe overlapping keys in a small table. Every entry's fields are a
// function of its key, so a hit whose fields do not fit the key is a torn entry that passed
// the key check.
TEST(TranspositionTableTSan, ConcurrentStoresNeverYieldTornEntries) {
#if defined(ORVANE_SANITIZED) && ORVANE_SANITIZED
    const int iterations = 200000;
#else
    const int iterations = 300000;
#endif
    const int nThreads = 8;
    TranspositionTable tt(1024);
    // Score lies between -8000 and 8383, outside the mate range, so the ply does not alter it.
    // Type is 1 to 3. Because all stores of one key carry the same values, it does not matter
    // whose store a probe sees or whether insert kept the older entry.
    auto fields = [](uint64_t key, Move& m, int& depth, int& eval, int& type) {
        m = Move(int(key & 63), int((key >> 6) & 63), EMPTY, int((key >> 12) & 0x3fff) - 8000);
        depth = int((key >> 26) & 63);
        eval = int((key >> 32) & 0x7fff) - 16000;
        type = 1 + int((key >> 47) % 3);
    };
    std::atomic<int> torn{0}, hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; t++) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rnd(t + 1);
            // 3000 keys compete for 1024 entries, so slots are overwritten all the time by stores
            // of different keys, which is what could mix the words of two entries.
            std::vector<uint64_t> keys(3000);
            std::mt19937_64 keyRnd(99); // the same key pool in every thread
            for (uint64_t& k : keys) k = keyRnd();
            for (int i = 0; i < iterations; i++) {
                uint64_t key = keys[rnd() % keys.size()];
                Move m;
                int depth, eval, type;
                fields(key, m, depth, eval, type);
                if (rnd() & 1) {
                    tt.insert(key, m, type, 0, depth, eval, false);
                } else {
                    TTEntry e;
                    tt.probe(key, e);
                    if (e.getType() == T_EMPTY) continue;
                    hits++;
                    // Mismatches are counted in an atomic and checked after the join, which keeps
                    // the test macros out of the worker threads.
                    if (e.getMove() != m || e.getScore(0) != m.score || e.getDepth() != depth ||
                        e.getEvalScore() != eval || e.getType() != type)
                        torn++;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(torn.load(), 0);
    // Without this check the test would also pass if each probe missed and nothing was ever
    // compared.
    EXPECT_GT(hits.load(), 0);
}
