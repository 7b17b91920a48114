#include "largePageAlloc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// A system whose calls are counted; map hands out ordinary zeroed memory, aligned as asked,
// whose small pages are in memory as fakeResident says (all when it is short).
constexpr uint64_t smallPage = 4096;
int sizeCalls, mapCalls, unmapCalls;
uint64_t fakePageSize;
bool refuseMap;
const uint8_t* fakeBase;
std::vector<uint8_t> fakeResident;
bool knowResidence, refuseDiscard;
std::vector<std::pair<uint64_t, uint64_t>> discarded; // first page, page count

uint64_t fakeLargePageSize() {
    sizeCalls++;
    return fakePageSize;
}
void* fakeMap(uint64_t numBytes, uint64_t pageSize) {
    mapCalls++;
    if (refuseMap) return nullptr;
    void* p = std::aligned_alloc(size_t(std::max(smallPage, pageSize)), size_t(numBytes));
    if (p) std::memset(p, 0, size_t(numBytes));
    fakeBase = static_cast<const uint8_t*>(p);
    return p;
}
void fakeUnmap(void* p, uint64_t) {
    unmapCalls++;
    std::free(p);
}
uint64_t fakeSmallPageSize() {
    return smallPage;
}
uint64_t pageOf(const void* p) {
    return uint64_t(static_cast<const uint8_t*>(p) - fakeBase) / smallPage;
}
bool fakeInMemory(void* p, uint64_t numBytes, uint8_t* resident) {
    EXPECT_EQ(uint64_t(static_cast<const uint8_t*>(p) - fakeBase) % smallPage, 0u);
    EXPECT_EQ(numBytes % smallPage, 0u);
    for (uint64_t i = 0; i < numBytes / smallPage; i++) {
        uint64_t page = pageOf(p) + i;
        resident[i] = page < fakeResident.size() ? fakeResident[page] : 1;
    }
    return knowResidence;
}
bool fakeDiscard(void* p, uint64_t numBytes) {
    EXPECT_EQ(uint64_t(static_cast<const uint8_t*>(p) - fakeBase) % smallPage, 0u);
    EXPECT_EQ(numBytes % smallPage, 0u);
    // Refused, the bytes are unknown: they must be written after all.
    std::memset(p, refuseDiscard ? 0xee : 0, size_t(numBytes));
    discarded.push_back({pageOf(p), numBytes / smallPage});
    return !refuseDiscard;
}

void installFake(uint64_t pageSize, bool refuse) {
    sizeCalls = mapCalls = unmapCalls = 0;
    fakePageSize = pageSize;
    refuseMap = refuse;
    fakeResident.clear();
    knowResidence = true;
    refuseDiscard = false;
    discarded.clear();
    LargePageAlloc::setSystem(
        {fakeLargePageSize, fakeMap, fakeUnmap, fakeSmallPageSize, fakeInMemory, fakeDiscard});
}

/** The numbers of the pages of smallPage bytes from p on that hold a byte other than 0. */
std::vector<uint64_t> nonZeroPages(const uint8_t* p, uint64_t numBytes) {
    std::vector<uint64_t> pages;
    for (uint64_t i = 0; i < numBytes; i++)
        if (p[i] != 0 && (pages.empty() || pages.back() != i / smallPage))
            pages.push_back(i / smallPage);
    return pages;
}

/** Puts the real system back even when an assertion fails. */
struct RealSystemAfterwards {
    ~RealSystemAfterwards() { LargePageAlloc::setSystem(LargePageAlloc::linuxSystem); }
};

#if ORVANE_LARGE_PAGES

TEST(LargePageAlloc, OnlyMultiplesOfThePageSizeAreRequested) {
    RealSystemAfterwards restore;
    installFake(4096, false);
    EXPECT_FALSE(LargePageAlloc::allocBytes(4096 + 16));
    EXPECT_FALSE(LargePageAlloc::allocBytes(0));
    EXPECT_EQ(mapCalls, 0);
    {
        std::shared_ptr<void> block = LargePageAlloc::allocBytes(3 * 4096);
        ASSERT_TRUE(block);
        EXPECT_EQ(mapCalls, 1);
        EXPECT_EQ(unmapCalls, 0);
    }
    EXPECT_EQ(unmapCalls, 1); // released with its last owner
    EXPECT_EQ(sizeCalls, 1);  // the page size is asked for once
}

TEST(LargePageAlloc, FailedSetUpIsNotRepeated) {
    RealSystemAfterwards restore;
    installFake(0, false);
    EXPECT_FALSE(LargePageAlloc::allocBytes(1 << 21));
    EXPECT_FALSE(LargePageAlloc::allocBytes(1 << 21));
    EXPECT_EQ(sizeCalls, 1);
    EXPECT_EQ(mapCalls, 0);

    installFake(4096, true);
    EXPECT_FALSE(LargePageAlloc::allocBytes(4096));
    EXPECT_EQ(mapCalls, 1);
}

// Large pages of four small ones: those at least half in memory are written, runs of the
// others handed back with one call each; whatever the system answers, the whole range reads
// as zero and nothing outside it changes.
TEST(LargePageAlloc, ZeroBytesWritesPagesInMemoryAndHandsBackTheOthers) {
    RealSystemAfterwards restore;
    using Runs = std::vector<std::pair<uint64_t, uint64_t>>;
    const std::vector<uint8_t> none(16, 0), all(16, 1);
    // Half, a quarter, none and three quarters of the four large pages in memory.
    const std::vector<uint8_t> mixed = {1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 1, 0};
    const uint64_t whole = 16 * smallPage;
    struct {
        const char* what;
        std::vector<uint8_t> resident;
        bool known, refused;
        uint64_t from, to; // byte range zeroed in a block of four large pages
        Runs handedBack;
    } cases[] = {
        {"none in memory", none, true, false, 0, whole, {{0, 16}}},
        {"all in memory", all, true, false, 0, whole, {}},
        {"mixed", mixed, true, false, 0, whole, {{4, 8}}},
        {"refused", mixed, true, true, 0, whole, {{4, 8}}},
        {"residence unknown", none, false, false, 0, whole, {}},
        // Parts of small pages at the ends are written, whole ones inside may be handed back.
        {"unaligned", none, true, false, 100, 5 * smallPage + 7, {{1, 4}}},
        {"partly in memory", mixed, true, false, 3 * smallPage, 13 * smallPage, {{4, 8}}},
        {"inside one page", none, true, false, 10, 4000, {}},
    };
    for (const auto& c : cases) {
        installFake(4 * smallPage, false);
        std::shared_ptr<void> block = LargePageAlloc::allocBytes(whole);
        ASSERT_TRUE(block) << c.what;
        uint8_t* p = static_cast<uint8_t*>(block.get());
        fakeResident = c.resident;
        knowResidence = c.known;
        refuseDiscard = c.refused;
        std::memset(p, 0xab, size_t(whole));
        LargePageAlloc::zeroBytes(p + c.from, c.to - c.from);
        EXPECT_EQ(discarded, c.handedBack) << c.what;
        for (uint64_t i = 0; i < whole; i++)
            ASSERT_EQ(p[i], i >= c.from && i < c.to ? 0 : 0xab) << c.what << " byte " << i;
    }
}

// The system is asked about a few thousand small pages at a time; a large page of more is
// judged by all of its pages.
TEST(LargePageAlloc, ZeroBytesCountsAllPagesOfALargePage) {
    RealSystemAfterwards restore;
    const uint64_t large = 8192; // small pages
    installFake(large * smallPage, false);
    std::shared_ptr<void> block = LargePageAlloc::allocBytes(3 * large * smallPage);
    ASSERT_TRUE(block);
    uint8_t* p = static_cast<uint8_t*>(block.get());
    // The first large page has one small page in memory, the second exactly half of them
    // across the first batch's end, the third one page fewer.
    fakeResident.assign(3 * large, 0);
    fakeResident[5] = 1;
    for (uint64_t i = large + 100; i < large + 100 + large / 2; i++) fakeResident[i] = 1;
    for (uint64_t i = 2 * large + 100; i < 2 * large + 99 + large / 2; i++) fakeResident[i] = 1;
    for (uint64_t i = 0; i < 3 * large; i += 999) p[i * smallPage + 17] = 1;
    LargePageAlloc::zeroBytes(p, 3 * large * smallPage);
    using Runs = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(discarded, (Runs{{0, large}, {2 * large, large}}));
    EXPECT_EQ(nonZeroPages(p, 3 * large * smallPage), std::vector<uint64_t>{});
}

TEST(LargePageAlloc, RealBlockIsZeroFilledAndAligned) {
    const uint64_t size = 4ULL << 20;
    std::shared_ptr<void> block = LargePageAlloc::allocBytes(size);
    if (!block) GTEST_SKIP() << "no large pages on this system";
    EXPECT_EQ(uintptr_t(block.get()) % (2 << 20), 0u);
    const uint8_t* p = static_cast<const uint8_t*>(block.get());
    for (uint64_t i = 0; i < size; i += 4093) ASSERT_EQ(p[i], 0) << i;
    std::memset(block.get(), 0xab, size_t(size)); // all of it is writable
}

// Zeroing a real block writes the pages in memory and leaves the others out of it: after
// writes to two pages of 64 MiB, almost all of the block stays out of memory, it reads as
// zero, and it can be written again.
TEST(LargePageAlloc, RealBlockZeroedWithoutBringingItIn) {
    const uint64_t size = 64ULL << 20;
    std::shared_ptr<void> block = LargePageAlloc::allocBytes(size);
    if (!block) GTEST_SKIP() << "no large pages on this system";
    uint8_t* p = static_cast<uint8_t*>(block.get());
    const LargePageAlloc::System& sys = LargePageAlloc::linuxSystem;
    const uint64_t page = sys.pageSize();
    const uint64_t pages = size / page;
    std::vector<uint8_t> resident(static_cast<size_t>(pages));
    auto inMemory = [&] {
        EXPECT_TRUE(sys.inMemory(p, size, resident.data()));
        uint64_t n = 0;
        for (uint8_t r : resident) n += r;
        return n;
    };
    p[12345] = 1;
    p[size - 1] = 2;
    EXPECT_GE(inMemory(), 2u);
    LargePageAlloc::zeroBytes(p, size);
    // Two large pages at most, with room for the system's own merging into large pages.
    EXPECT_LT(inMemory(), pages / 4);
    EXPECT_EQ(p[12345] | p[size - 1], 0);
    for (uint64_t i = 0; i < size; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        ASSERT_EQ(w, 0u) << i;
    }
    std::memset(p, 0xcd, size_t(size));
    EXPECT_GT(inMemory(), pages / 2);
    LargePageAlloc::zeroBytes(p, size);
    EXPECT_EQ(nonZeroPages(p, size), std::vector<uint64_t>{});
}

#else

TEST(LargePageAlloc, BuildWithoutLargePagesMakesNoSystemCall) {
    RealSystemAfterwards restore;
    installFake(4096, false);
    EXPECT_FALSE(LargePageAlloc::allocBytes(4096));
    EXPECT_EQ(sizeCalls, 0);
    EXPECT_EQ(mapCalls, 0);
    std::vector<uint8_t> bytes(3 * smallPage, 0xab);
    LargePageAlloc::zeroBytes(bytes.data() + 1, bytes.size() - 2);
    EXPECT_EQ(bytes.front(), 0xab);
    EXPECT_EQ(bytes.back(), 0xab);
    EXPECT_EQ(nonZeroPages(bytes.data() + 1, bytes.size() - 2), std::vector<uint64_t>{});
    EXPECT_TRUE(discarded.empty());
}

#endif

} // namespace
