#include "largePageAlloc.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

uint64_t linuxLargePageSize() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        std::istringstream is(line);
        std::string name, unit;
        uint64_t value;
        if (is >> name >> value >> unit && name == "Hugepagesize:" && unit == "kB")
            return value * 1024;
    }
    std::ifstream thp("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
    uint64_t size;
    if (thp >> size) return size;
    return 0;
}

/** Reserved huge pages when the system has them, else anonymous memory aligned to pageSize
 *  that the kernel is asked to back with transparent huge pages. */
void* linuxMap(uint64_t numBytes, uint64_t pageSize) {
    if (numBytes == 0 || numBytes > SIZE_MAX - pageSize) return nullptr;
    size_t n = size_t(numBytes);
    void* p =
        mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
    if (p != MAP_FAILED) return p;

    size_t reserve = n + size_t(pageSize);
    p = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    uintptr_t start = uintptr_t(p);
    uintptr_t aligned = (start + pageSize - 1) / pageSize * pageSize;
    if (aligned > start) munmap(p, aligned - start);
    size_t tail = reserve - (aligned - start) - n;
    if (tail > 0) munmap((void*)(aligned + n), tail);
    madvise((void*)aligned, n, MADV_HUGEPAGE); // only a hint; ordinary pages also work
    return (void*)aligned;
}

void linuxUnmap(void* block, uint64_t numBytes) {
    munmap(block, size_t(numBytes));
}

uint64_t linuxPageSize() {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? uint64_t(size) : 0;
}

bool linuxInMemory(void* p, uint64_t numBytes, uint8_t* resident) {
    if (mincore(p, size_t(numBytes), resident) != 0) return false;
    const uint64_t page = linuxPageSize();
    for (uint64_t i = 0; page > 0 && i < numBytes / page; i++)
        resident[i] &= 1; // other bits reserved
    return true;
}

/** Anonymous private memory only, as the blocks of linuxMap are: there the kernel drops the
 *  pages and maps the zero page, or a new zero-filled one, on the next access. Refused for
 *  locked memory, and for reserved huge pages by older kernels. */
bool linuxDiscard(void* p, uint64_t numBytes) {
    return madvise(p, size_t(numBytes), MADV_DONTNEED) == 0;
}

/** Zeroes the n bytes at p, both multiples of 64, with stores that bypass the caches where
 *  the processor has them: memory being emptied is not read soon, and the C library's memset
 *  writes runs of a few large pages through the caches, at half the speed. */
void zeroRun(uint8_t* p, size_t n) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (size_t i = 0; i < n; i += 64) {
        __m128i* q = reinterpret_cast<__m128i*>(p + i);
        _mm_stream_si128(q, zero);
        _mm_stream_si128(q + 1, zero);
        _mm_stream_si128(q + 2, zero);
        _mm_stream_si128(q + 3, zero);
    }
    _mm_sfence(); // visible to the threads that use the memory next
#else
    std::memset(p, 0, n);
#endif
}

} // namespace

const LargePageAlloc::System LargePageAlloc::linuxSystem = {
    linuxLargePageSize, linuxMap, linuxUnmap, linuxPageSize, linuxInMemory, linuxDiscard};
LargePageAlloc::System LargePageAlloc::sys = LargePageAlloc::linuxSystem;
bool LargePageAlloc::sizeQueried = false;
uint64_t LargePageAlloc::largePageSize = 0;
uint64_t LargePageAlloc::smallPageSize = 0;

void LargePageAlloc::setSystem(const System& s) {
    sys = s;
    sizeQueried = false;
    largePageSize = 0;
    smallPageSize = 0;
}

std::shared_ptr<void> LargePageAlloc::allocBytes(uint64_t numBytes) {
#if ORVANE_LARGE_PAGES
    if (!sizeQueried) {
        sizeQueried = true;
        largePageSize = sys.largePageSize();
        if (largePageSize != 0) {
            smallPageSize = sys.pageSize();
            if (smallPageSize < 64 || (smallPageSize & (smallPageSize - 1)) != 0)
                smallPageSize = 0; // zeroBytes then writes every byte itself
        }
    }
    if (largePageSize == 0 || numBytes == 0 || numBytes % largePageSize != 0) return {};
    void* block = sys.map(numBytes, largePageSize);
    if (!block) return {};
    auto unmap = sys.unmap;
    try {
        return std::shared_ptr<void>(block, [unmap, numBytes](void* p) { unmap(p, numBytes); });
    } catch (const std::bad_alloc&) { // the block has been released by then
        return {};
    }
#else
    (void)numBytes;
    return {};
#endif
}

void LargePageAlloc::zeroBytes(void* p, uint64_t numBytes) {
    uint8_t* const begin = static_cast<uint8_t*>(p);
    uint8_t* const end = begin + numBytes;
    const uint64_t page = smallPageSize;
    uint8_t* const first =
        page == 0 ? end : reinterpret_cast<uint8_t*>((uintptr_t(begin) + page - 1) & ~(page - 1));
    uint8_t* const last =
        page == 0 ? end : reinterpret_cast<uint8_t*>(uintptr_t(end) & ~(page - 1));
    if (first >= last) {
        std::memset(begin, 0, size_t(numBytes));
        return;
    }
    std::memset(begin, 0, size_t(first - begin));
    std::memset(last, 0, size_t(end - last));

    // Decided per large page: one that is at least half in memory is written, bringing in the
    // rest of it; the others are handed back whole. Calls for the single small pages that a
    // search scatters would cost more than they save, as every call is costly to the system,
    // the more so while other threads make such calls too, and a page handed back while in
    // memory is brought in again by the next search. Each run of large pages alike is one
    // call.
    const uint64_t unit = largePageSize >= page && largePageSize % page == 0 ? largePageSize : page;
    uint8_t* runStart = first; // the large pages from here to u are written, or handed back
    bool runWritten = false;
    auto endRun = [&runStart, &runWritten](uint8_t* runEnd) {
        const size_t n = size_t(runEnd - runStart);
        if (n > 0 && (runWritten || !sys.discard(runStart, n))) zeroRun(runStart, n);
        runStart = runEnd;
    };
    constexpr uint64_t batch = 4096;
    uint8_t resident[batch];
    for (uint8_t* u = first; u < last;) {
        uint8_t* const unitEnd =
            std::min(last, reinterpret_cast<uint8_t*>((uintptr_t(u) / uintptr_t(unit) + 1) *
                                                      uintptr_t(unit)));
        const uint64_t pages = uint64_t(unitEnd - u) / page;
        uint64_t inMemory = 0;
        for (uint8_t* q = u; q < unitEnd;) {
            const uint64_t n = std::min<uint64_t>(batch, uint64_t(unitEnd - q) / page);
            if (!sys.inMemory(q, n * page, resident))
                inMemory += n;
            else
                for (uint64_t i = 0; i < n; i++) inMemory += resident[i] != 0;
            q += n * page;
        }
        const bool write = 2 * inMemory >= pages;
        if (u == runStart)
            runWritten = write;
        else if (write != runWritten) {
            endRun(u);
            runWritten = write;
        }
        u = unitEnd;
    }
    endRun(last);
}
