// Time from "ucinewgame" to "readyok" at large "Hash" sizes, for any UCI engine run as a child
// process, so that this engine and others are measured alike. Each size gets a fresh engine:
// "setoption name Hash" + "isready" (the resize), a short search, the first "ucinewgame" +
// "isready" after it, three more without a search in between, and one after a second search.
// Beside each time, the engine's resident memory once "readyok" has arrived.
// With --table instead of an engine path, this engine's table is cleared in this process:
// untouched, after stores to one entry in 4096, and twice after stores to one entry in 16
// (every page written, as after long searches).
// Usage: ttClear engine-path [hash MB ...]   (default 1024 8192 16384)
//        ttClear --table [hash MB ...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../test/engineProcess.hpp"
#include "transpositionTable.hpp"

namespace {

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

/** Resident memory of process pid in MiB, -1 when unknown. */
long residentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            long kb = -1;
            status >> kb;
            return kb < 0 ? -1 : kb / 1024;
        }
    }
    return -1;
}

struct Step {
    double seconds = -1;
    long rssMiB = -1;
};

/** Sends the lines, then "isready"; the time until "readyok". */
Step timeUntilReady(ChildProcess& e, const std::vector<std::string>& lines) {
    Step s;
    const double t0 = nowSeconds();
    for (const std::string& l : lines) e.send(l);
    e.send("isready");
    if (!e.waitFor("readyok", 600000)) return s;
    s.seconds = nowSeconds() - t0;
    s.rssMiB = residentMiB(e.getPid());
    return s;
}

bool search(ChildProcess& e, const std::string& position, int millis) {
    e.send(position);
    e.send("go movetime " + std::to_string(millis));
    return e.waitFor("bestmove", 600000);
}

void print(const char* what, const Step& s) {
    std::printf("  %-22s %8.3f s  %7ld MiB resident\n", what, s.seconds, s.rssMiB);
}

long ownResidentMiB() {
    return residentMiB(getpid());
}

void clearTables(const std::vector<int>& sizes) {
    for (int mb : sizes) {
        TranspositionTable tt(uint64_t(mb) << 16);
        std::printf("Hash %d MB, table of %llu bytes:\n", mb, (unsigned long long)tt.byteSize());
        auto timedClear = [&tt](const char* what) {
            Step s;
            const double t0 = nowSeconds();
            tt.clear();
            s.seconds = nowSeconds() - t0;
            s.rssMiB = ownResidentMiB();
            print(what, s);
        };
        std::mt19937_64 rnd(1);
        auto store = [&tt, &rnd](uint64_t n) {
            for (uint64_t i = 0; i < n; i++)
                tt.insert(rnd(), Move(12, 28, EMPTY, 10), T_EXACT, 0, 5, 0);
        };
        const uint64_t entries = tt.byteSize() / 16;
        timedClear("clear untouched");
        store(entries / 4096);
        timedClear("clear, 1/4096 stored");
        store(entries / 16);
        timedClear("clear, 1/16 stored");
        store(entries / 16);
        timedClear("clear, 1/16 stored");
        timedClear("clear again");
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ttClear engine-path|--table [hash MB ...]\n");
        return 1;
    }
    std::vector<int> sizes;
    for (int i = 2; i < argc; i++) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1024, 8192, 16384};
    for (int mb : sizes) {
        if (mb < 1) {
            std::fprintf(stderr, "bad hash size %d\n", mb);
            return 1;
        }
    }
    if (std::string(argv[1]) == "--table") {
        clearTables(sizes);
        return 0;
    }

    for (int mb : sizes) {
        ChildProcess e({argv[1]});
        if (!e.started()) {
            std::fprintf(stderr, "cannot start %s\n", argv[1]);
            return 1;
        }
        e.send("uci");
        if (!e.waitFor("uciok", 30000)) {
            std::fprintf(stderr, "no uciok\n");
            return 1;
        }
        std::printf("Hash %d MB:\n", mb);
        print("setoption Hash",
              timeUntilReady(e, {"setoption name Hash value " + std::to_string(mb)}));
        if (!search(e, "position startpos", 500)) return 1;
        print("first ucinewgame", timeUntilReady(e, {"ucinewgame"}));
        for (int i = 0; i < 3; i++) print("later ucinewgame", timeUntilReady(e, {"ucinewgame"}));
        if (!search(e,
                    "position fen r1bq1rk1/pp2bppp/2n2n2/3p4/3P4/2NB1N2/PP3PPP/R1BQ1RK1 w - - 0 1",
                    2000))
            return 1;
        print("ucinewgame after 2 s", timeUntilReady(e, {"ucinewgame"}));
        e.send("quit");
        e.waitExit(30000);
        std::fflush(stdout);
    }
    return 0;
}
