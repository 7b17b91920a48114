// Memory for the transposition table in large pages, which saves address-translation misses on
// the table's random accesses. Gives nothing when the system offers no large pages; the caller
// then uses ordinary memory.
#pragma once

#include <cstdint>
#include <memory>

class LargePageAlloc {
public:
    /** A zero-filled block of numBytes, released when its last owner goes, or an empty pointer
     *  when large pages are unavailable, numBytes is not a multiple of the large-page size or
     *  the system refuses. Prints nothing. Called only while no search runs, from one thread
     *  at a time. */
    static std::shared_ptr<void> allocBytes(uint64_t numBytes);

    /** The large-page size of the blocks allocBytes hands out; 0 before the first request or
     *  when there are none. */
    static uint64_t pageBytes() { return largePageSize; }

    /** Zeroes the numBytes at p, a range inside a block from allocBytes. Large pages that the
     *  system has at least half in memory are written; the others are handed back to it, to be
     *  mapped afresh as zero pages on their next touch, so that no time goes into bringing
     *  pages in only to fill them with zeros. Where the system refuses, the bytes are written.
     *  A range that starts and ends on large-page boundaries is zeroed in whole large pages.
     *  Called while no one else uses the range; disjoint ranges may be zeroed by several
     *  threads at once. */
    static void zeroBytes(void* p, uint64_t numBytes);

    /** The operating-system calls behind allocBytes; tests replace them to count and refuse. */
    struct System {
        /** Large-page size in bytes, 0 when the system has none. */
        uint64_t (*largePageSize)();
        /** A zero-filled block of numBytes aligned to pageSize, or nullptr. */
        void* (*map)(uint64_t numBytes, uint64_t pageSize);
        void (*unmap)(void* block, uint64_t numBytes);
        /** Size of the pages that inMemory tells about, a power of two of at least 64. */
        uint64_t (*pageSize)();
        /** resident[i] = 1 when page i of the numBytes at p (page aligned, a whole number of
         *  pages) is in memory, else 0; false when the system cannot tell. */
        bool (*inMemory)(void* p, uint64_t numBytes, uint8_t* resident);
        /** Hands the pages of the numBytes at p (page aligned, a whole number of pages) back
         *  to the system: they read as zero from then on. False when the system refuses; the
         *  bytes are then unknown. */
        bool (*discard)(void* p, uint64_t numBytes);
    };
    static const System linuxSystem;

    /** Installs sys and forgets the page sizes, so that the next allocation asks for them
     *  again. */
    static void setSystem(const System& sys);

private:
    // Process-wide, no lock: see allocBytes.
    static System sys;
    static bool sizeQueried;
    static uint64_t largePageSize;
    static uint64_t smallPageSize; // of sys.inMemory, 0 until asked for
};
