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
     *  the system refuses. The block is only reserved: its pages come into memory as they are
     *  first written, on the NUMA node of the thread that writes them. Prints nothing. Called
     *  only while no search runs, from one thread at a time. */
    static std::shared_ptr<void> allocBytes(uint64_t numBytes);

    /** The operating-system calls behind allocBytes; tests replace them to count and refuse. */
    struct System {
        /** Large-page size in bytes, 0 when the system has none. */
        uint64_t (*largePageSize)();
        /** A zero-filled block of numBytes aligned to pageSize, or nullptr. */
        void* (*map)(uint64_t numBytes, uint64_t pageSize);
        void (*unmap)(void* block, uint64_t numBytes);
    };
    static const System linuxSystem;

    /** Installs sys and forgets the large-page size, so that the next allocation asks for it
     *  again. */
    static void setSystem(const System& sys);

private:
    // Process-wide, no lock: see allocBytes.
    static System sys;
    static bool sizeQueried;
    static uint64_t largePageSize;
};
