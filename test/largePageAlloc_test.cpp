#include "largePageAlloc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// A system whose calls are counted; map hands out ordinary zeroed memory, aligned as asked.
int sizeCalls, mapCalls, unmapCalls;
uint64_t fakePageSize;
bool refuseMap;

uint64_t fakeLargePageSize() {
    sizeCalls++;
    return fakePageSize;
}
void* fakeMap(uint64_t numBytes, uint64_t pageSize) {
    mapCalls++;
    if (refuseMap) return nullptr;
    void* p = std::aligned_alloc(size_t(std::max<uint64_t>(4096, pageSize)), size_t(numBytes));
    if (p) std::memset(p, 0, size_t(numBytes));
    return p;
}
void fakeUnmap(void* p, uint64_t) {
    unmapCalls++;
    std::free(p);
}

void installFake(uint64_t pageSize, bool refuse) {
    sizeCalls = mapCalls = unmapCalls = 0;
    fakePageSize = pageSize;
    refuseMap = refuse;
    LargePageAlloc::setSystem({fakeLargePageSize, fakeMap, fakeUnmap});
}

/** Puts the real system back even when an assertion fails. */
struct RealSystemAfterwards {
    // The destructor also runs on the early return of a failed ASSERT, so the fake can't leak into
    // later tests.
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

    // Installing a system must also clear the remembered failure; otherwise this request would
    // stop before mapping and mapCalls would stay 0.
    installFake(4096, true);
    EXPECT_FALSE(LargePageAlloc::allocBytes(4096));
    EXPECT_EQ(mapCalls, 1);
}

TEST(LargePageAlloc, RealBlockIsZeroFilledAndAligned) {
    const uint64_t size = 4ULL << 20;
    std::shared_ptr<void> block = LargePageAlloc::allocBytes(size);
    if (!block) GTEST_SKIP() << "no large pages on this system";
    EXPECT_EQ(uintptr_t(block.get()) % (2 << 20), 0u);
    const uint8_t* p = static_cast<const uint8_t*>(block.get());
    // The step is just under 4096, so each 4 KiB stretch is read at least once, at a shifting
    // offset.
    for (uint64_t i = 0; i < size; i += 4093) ASSERT_EQ(p[i], 0) << i;
    std::memset(block.get(), 0xab, size_t(size)); // all of it is writable
}

#else

TEST(LargePageAlloc, BuildWithoutLargePagesMakesNoSystemCall) {
    RealSystemAfterwards restore;
    installFake(4096, false);
    EXPECT_FALSE(LargePageAlloc::allocBytes(4096));
    EXPECT_EQ(sizeCalls, 0);
    EXPECT_EQ(mapCalls, 0);
}

#endif

} // namespace
