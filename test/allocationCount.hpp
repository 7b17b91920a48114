// Counts heap allocations made while countAllocations is set, so that a test can prove that a
// hot path does not touch the heap. The test program's replaced operator new, which does the
// counting, is in evaluate_test.cpp.
#pragma once

#include <atomic>

extern std::atomic<bool> countAllocations;
extern std::atomic<long> allocationCount;
