// For tests that put FIFOs where the code under test expects files: a run that waits in the
// open of such a FIFO for a writer is set free, so that the test fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

/** Runs fn in a thread of its own and tells whether it ended within timeoutMs. When it has not,
 *  the FIFOs are opened for writing and closed again until fn ends, which lets an open for
 *  reading that waits on one of them go on (it then reads the end of the file at once). */
inline bool endsWithoutWaitingOnFifos(const std::vector<std::string>& fifos,
                                      const std::function<void()>& fn, int timeoutMs) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done.store(true, std::memory_order_release);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool inTime = done.load(std::memory_order_acquire);
    while (!done.load(std::memory_order_acquire)) {
        for (const std::string& f : fifos) {
            // Succeeds only while a reader waits in its open.
            const int fd = open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    t.join();
    return inTime;
}
