// Soak of a UCI engine's search start and end on a given number of threads: cycles of
// "go depth", "go infinite" + "stop", "go ponder" + "ponderhit", and "quit" during a search
// (a new process each). Checks that every "go" gets exactly one "bestmove" with a legal move,
// that nothing hangs and that the process exits with code 0; measures the stop latency, from
// "stop" to "bestmove", including whatever the engine does before it answers.
// Usage: uciSoak engine-path threads [cycles] [depth]   (defaults 50 and 12)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../test/engineProcess.hpp"
#include "moveGen.hpp"
#include "textio.hpp"
#include "util.hpp"

namespace {

const char* const fens[] = {
    "r1bq1rk1/pp2bppp/2n1pn2/2pp4/3P4/2PBPN2/PP1N1PPP/R1BQ1RK1 w - - 0 8",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "4rrk1/pp1n3p/3q2pQ/2p1pb2/2PP4/2P3N1/P2B2PP/4RRK1 b - - 7 19",
};

int failures = 0;

void fail(const std::string& what) {
    failures++;
    std::printf("FAIL: %s\n", what.c_str());
}

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/** Sends go, then (after a pause) release, and checks the one "bestmove". Returns the time
 *  from release to "bestmove", or -1; with ack, "isready" follows release at once and ackMs
 *  gets the time to "readyok": "stop" returns only once every helper has acknowledged. */
int64_t goCycle(ChildProcess& e, const std::string& fen, const std::string& go,
                const std::string& release, const char* kind, int64_t* ackMs = nullptr) {
    e.send("position fen " + fen);
    e.send(go);
    std::string line;
    if (!release.empty()) {
        sleepMs(200);
        if (e.waitFor("bestmove", line, 0))
            fail(std::string(kind) + ": bestmove before " + release);
        e.send(release);
        if (ackMs) e.send("isready");
    }
    const int64_t t0 = nowMs();
    // Some engines answer "isready" before the "bestmove" of the search it interrupts.
    int64_t latency = -1;
    while ((latency < 0 || (ackMs && *ackMs < 0)) && e.readLine(line, 600000)) {
        if (line.compare(0, 9, "bestmove ") == 0) {
            latency = nowMs() - t0;
            if (!legalBestMove(line, fen)) fail(std::string(kind) + ": illegal " + line);
        } else if (ackMs && line == "readyok") {
            *ackMs = nowMs() - t0;
        }
    }
    if (latency < 0 || (ackMs && *ackMs < 0)) fail(std::string(kind) + ": no reply (hang)");
    return latency;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: uciSoak engine-path threads [cycles] [depth]\n");
        return 1;
    }
    const std::string engine = argv[1];
    const int threads = std::atoi(argv[2]);
    const int cycles = argc > 3 ? std::atoi(argv[3]) : 50;
    const int depth = argc > 4 ? std::atoi(argv[4]) : 12;
    const std::string setThreads = "setoption name Threads value " + std::to_string(threads);

    std::vector<int64_t> stopLatency, stopAckLatency, ponderhitLatency;
    int gos = 0;
    {
        ChildProcess e({engine});
        e.send("uci");
        e.send(setThreads);
        e.send("isready");
        if (!e.waitFor("readyok", 30000)) {
            std::fprintf(stderr, "no readyok from %s\n", engine.c_str());
            return 1;
        }
        for (int i = 0; i < cycles; i++) {
            const std::string fen = fens[i % 3];
            goCycle(e, fen, "go depth " + std::to_string(depth), "", "go depth");
            int64_t ack = -1;
            const int64_t s = goCycle(e, fen, "go infinite", "stop", "go infinite", &ack);
            if (s >= 0) stopLatency.push_back(s);
            if (ack >= 0) stopAckLatency.push_back(ack);
            const int64_t p =
                goCycle(e, fen, "go ponder wtime 2000 btime 2000", "ponderhit", "go ponder");
            if (p >= 0) ponderhitLatency.push_back(p);
            gos += 3;
        }
        e.send("isready");
        if (!e.waitFor("readyok", 30000)) fail("no readyok after the cycles");
        int bestMoves = 0;
        for (const std::string& l : e.lines) bestMoves += l.compare(0, 9, "bestmove ") == 0;
        if (bestMoves != gos)
            fail(std::to_string(bestMoves) + " bestmove lines for " + std::to_string(gos) +
                 " go commands");
        e.send("quit");
        if (e.waitExit(30000) != 0) fail("exit code after the cycles");
    }

    int64_t quitMax = 0;
    for (int i = 0; i < cycles; i++) {
        ChildProcess e({engine});
        e.send(setThreads);
        e.send("position fen " + std::string(fens[i % 3]));
        e.send("go infinite");
        sleepMs(100);
        const int64_t t0 = nowMs();
        e.send("quit");
        const int code = e.waitExit(30000);
        quitMax = std::max(quitMax, nowMs() - t0);
        if (code != 0) fail("quit during a search: exit code " + std::to_string(code));
    }

    auto summary = [](std::vector<int64_t> v, const char* what) {
        if (v.empty()) return;
        std::sort(v.begin(), v.end());
        std::printf("%s: min %lld ms, median %lld ms, max %lld ms over %zu\n", what,
                    (long long)v.front(), (long long)v[v.size() / 2], (long long)v.back(),
                    v.size());
    };
    std::printf("%d threads, %d cycles: %d failures\n", threads, cycles, failures);
    summary(stopLatency, "stop to bestmove");
    summary(stopAckLatency, "stop to readyok (all helpers acknowledged)");
    summary(ponderhitLatency, "ponderhit to bestmove (2 s clock)");
    std::printf("quit during a search to exit: max %lld ms\n", (long long)quitMax);
    return failures == 0 ? 0 : 1;
}
