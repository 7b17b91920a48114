// Search speed of any UCI engine over the positions of the search benchmark: each position
// after "ucinewgame", searched with "go depth" on the given number of threads. Prints per
// position the time from "go" to "bestmove" and the nodes of the last "info" line with a node
// count, then the totals and the nodes per second. The engine is run as a child process, so
// this engine and others are measured alike; the engine's processor time over the whole run
// (start-up included) shows how many cores it really got.
// Usage: uciSearch engine-path depth threads [hash MB]   (hash default 16)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "../test/engineProcess.hpp"
#include "benchPositions.hpp"
#include "util.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: uciSearch engine-path depth threads [hash MB]\n");
        return 1;
    }
    const std::string engine = argv[1];
    const int depth = std::atoi(argv[2]);
    const int threads = std::atoi(argv[3]);
    const int hashMB = argc > 4 ? std::atoi(argv[4]) : 16;
    if (depth < 1 || threads < 1 || hashMB < 1) {
        std::fprintf(stderr, "usage: uciSearch engine-path depth threads [hash MB]\n");
        return 1;
    }

    ChildProcess e({engine});
    if (!e.started()) {
        std::fprintf(stderr, "cannot start %s\n", engine.c_str());
        return 1;
    }
    e.send("uci");
    e.send("setoption name Threads value " + std::to_string(threads));
    e.send("setoption name Hash value " + std::to_string(hashMB));
    e.send("isready");
    if (!e.waitFor("readyok", 30000)) {
        std::fprintf(stderr, "no readyok\n");
        return 1;
    }

    int64_t totalNodes = 0;
    int64_t totalMs = 0;
    for (const char* fen : benchPositions) {
        e.send("ucinewgame");
        e.send("position fen " + std::string(fen));
        e.send("isready");
        if (!e.waitFor("readyok", 30000)) return 1;
        const int64_t t0 = nowMs();
        e.send("go depth " + std::to_string(depth));
        int64_t nodes = 0;
        std::string line, best;
        while (e.readLine(line, 600000)) {
            std::vector<std::string> words;
            splitString(line, words);
            if (!words.empty() && words[0] == "bestmove") {
                best = words.size() > 1 ? words[1] : "";
                break;
            }
            for (size_t i = 0; i + 1 < words.size(); i++)
                if (words[i] == "nodes") nodes = std::atoll(words[i + 1].c_str());
        }
        const int64_t ms = nowMs() - t0;
        if (best.empty()) {
            std::fprintf(stderr, "no bestmove for %s\n", fen);
            return 1;
        }
        totalNodes += nodes;
        totalMs += ms;
        std::printf("%-6s %10lld nodes %7lld ms  %s\n", best.c_str(), (long long)nodes,
                    (long long)ms, fen);
    }
    std::printf("depth %d, %d threads: total nodes %lld, time %lld ms, nodes/s %lld\n", depth,
                threads, (long long)totalNodes, (long long)totalMs,
                (long long)(totalMs > 0 ? totalNodes * 1000 / totalMs : 0));
    e.send("quit");
    const int code = e.waitExit(30000);
    rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    const int64_t cpuMs = int64_t(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 +
                          (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
    std::printf("engine processor time %lld ms (%.1f cores over the searches)\n", (long long)cpuMs,
                totalMs > 0 ? double(cpuMs) / double(totalMs) : 0.0);
    return code == 0 ? 0 : 1;
}
