/*
 * Hands out zero-filled blocks meant for large pages, as shared pointers that unmap them when the
 * last owner goes. An allocation takes the page size from the installed call table, refuses sizes
 * that are not whole pages, then maps through that table. The page size is asked for once and kept
 * until another table is installed. Built without ORVANE_LARGE_PAGES, every request yields an
 * empty pointer.
 */
#include "largePageAlloc.hpp"

#include <cstdint>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

uint64_t linuxLargePageSize() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        std::istringstream is(line);
        std::string name, unit;
        uint64_t value;
        // Count lines without a unit fail the third extraction and are skipped; 2048 kB gives
        // 2097152.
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
    // The second test keeps the sum for reserve below from wrapping.
    if (numBytes == 0 || numBytes > SIZE_MAX - pageSize) return nullptr;
    size_t n = size_t(numBytes);
    void* p =
        mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
    if (p != MAP_FAILED) return p;

    // One extra page leaves room to align: with 2 MiB pages and start 0x300000, aligned is
    // 0x400000, so 1 MiB is trimmed in front and 1 MiB behind.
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

} // namespace

const LargePageAlloc::System LargePageAlloc::linuxSystem = {linuxLargePageSize, linuxMap,
                                                            linuxUnmap};
LargePageAlloc::System LargePageAlloc::sys = LargePageAlloc::linuxSystem;
bool LargePageAlloc::sizeQueried = false;
uint64_t LargePageAlloc::largePageSize = 0;

void LargePageAlloc::setSystem(const System& s) {
    sys = s;
    sizeQueried = false;
    largePageSize = 0;
}

std::shared_ptr<void> LargePageAlloc::allocBytes(uint64_t numBytes) {
#if ORVANE_LARGE_PAGES
    // A size of 0 is remembered too, so later calls fail without asking again.
    if (!sizeQueried) {
        sizeQueried = true;
        largePageSize = sys.largePageSize();
    }
    if (largePageSize == 0 || numBytes == 0 || numBytes % largePageSize != 0) return {};
    void* block = sys.map(numBytes, largePageSize);
    if (!block) return {};
    // Copied so that a block is released by the table that mapped it, even after setSystem.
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
