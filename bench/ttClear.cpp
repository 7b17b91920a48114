// What a large "Hash" costs a game, for any UCI engine run as a child process, so that this
// engine and others are measured alike in one run. Per size and engine, a fresh engine gets
// "setoption name Hash" + "isready" (the resize), then three rounds of "ucinewgame" +
// "isready" and a search of "position startpos moves e2e4" for a fixed time. Each line gives
// the time until "readyok", the engine's resident memory then, and for each search its nodes
// and the engine's minor page faults while it ran: a table brought in page by page during the
// search shows there as faults and few nodes. The engines of one size run one after the other
// in the order given, so that they meet the machine alike.
// With --table instead of engine paths, this engine's table is sized and cleared in this
// process: new, after stores to one entry in 4096, and twice after stores to one entry in 16
// (every page written, as after long searches).
// Usage: ttClear [--movetime MS] engine-path ... [hash MB ...]   (default 1024 4096 8192 16384)
//        ttClear --table [hash MB ...]
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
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

/** Minor page faults of process pid so far (field 10 of its stat line), -1 when unknown. */
long minorFaults(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')'); // the command name may hold blanks
    if (end == std::string::npos) return -1;
    std::istringstream is(text.substr(end + 1));
    std::string field;
    for (int i = 3; i <= 10 && is >> field; i++)
        if (i == 10) return std::atol(field.c_str());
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

struct SearchCount {
    long long nodes = -1;
    long faults = -1;
};

/** A search of millis from the position; its last reported node count and the faults while
 *  it ran. */
SearchCount search(ChildProcess& e, const std::string& position, int millis) {
    SearchCount c;
    const long f0 = minorFaults(e.getPid());
    const size_t first = e.lines.size();
    e.send(position);
    e.send("go movetime " + std::to_string(millis));
    if (!e.waitFor("bestmove", 600000)) return c;
    c.faults = minorFaults(e.getPid()) - f0;
    for (size_t i = first; i < e.lines.size(); i++) {
        const size_t at = e.lines[i].find(" nodes ");
        if (e.lines[i].rfind("info ", 0) == 0 && at != std::string::npos)
            c.nodes = std::atoll(e.lines[i].c_str() + at + 7);
    }
    return c;
}

/** One engine at one size; false when it could not be run. */
bool measureEngine(const std::string& path, int mb, int millis) {
    ChildProcess e({path});
    if (!e.started()) {
        std::fprintf(stderr, "cannot start %s\n", path.c_str());
        return false;
    }
    e.send("uci");
    if (!e.waitFor("uciok", 30000) || timeUntilReady(e, {}).seconds < 0) {
        std::fprintf(stderr, "%s: no uciok or readyok\n", path.c_str());
        return false;
    }
    std::string name = path.substr(path.find_last_of('/') + 1);
    const Step resize = timeUntilReady(e, {"setoption name Hash value " + std::to_string(mb)});
    std::printf("%-16s %6d MB  setoption Hash + isready %7.3f s  %6ld MiB\n", name.c_str(), mb,
                resize.seconds, resize.rssMiB);
    for (int round = 1; round <= 3; round++) {
        const Step newGame = timeUntilReady(e, {"ucinewgame"});
        const SearchCount c = search(e, "position startpos moves e2e4", millis);
        std::printf("%-16s %6d MB  %s ucinewgame + isready %7.3f s  %6ld MiB   "
                    "search %9lld nodes %6ld faults\n",
                    name.c_str(), mb, round == 1 ? "first" : "later", newGame.seconds,
                    newGame.rssMiB, c.nodes, c.faults);
    }
    e.send("quit");
    e.waitExit(30000);
    std::fflush(stdout);
    return true;
}

void print(const char* what, const Step& s) {
    std::printf("  %-22s %8.3f s  %7ld MiB resident\n", what, s.seconds, s.rssMiB);
}

void sizeAndClearTables(const std::vector<int>& sizes) {
    for (int mb : sizes) {
        Step made;
        double t0 = nowSeconds();
        TranspositionTable tt(uint64_t(mb) << 16);
        made.seconds = nowSeconds() - t0;
        made.rssMiB = residentMiB(getpid());
        std::printf("Hash %d MB, table of %llu bytes:\n", mb, (unsigned long long)tt.byteSize());
        print("new table", made);
        auto timedClear = [&tt](const char* what) {
            Step s;
            const double t0 = nowSeconds();
            tt.clear();
            s.seconds = nowSeconds() - t0;
            s.rssMiB = residentMiB(getpid());
            print(what, s);
        };
        std::mt19937_64 rnd(1);
        auto store = [&tt, &rnd](uint64_t n) {
            for (uint64_t i = 0; i < n; i++)
                tt.insert(rnd(), Move(12, 28, EMPTY, 10), T_EXACT, 0, 5, 0);
        };
        const uint64_t entries = tt.byteSize() / 16;
        timedClear("clear new table");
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

bool isNumber(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> engines;
    std::vector<int> sizes;
    bool table = false;
    int millis = 1000;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--table")
            table = true;
        else if (a == "--movetime" && i + 1 < argc && isNumber(argv[i + 1]))
            millis = std::atoi(argv[++i]);
        else if (isNumber(a) && std::atoi(a.c_str()) >= 1)
            sizes.push_back(std::atoi(a.c_str()));
        else if (!a.empty() && a[0] != '-')
            engines.push_back(a);
        else {
            std::fprintf(stderr, "bad argument %s\n", a.c_str());
            return 1;
        }
    }
    if (table == !engines.empty()) {
        std::fprintf(stderr, "usage: ttClear [--movetime MS] engine-path ... [hash MB ...]\n"
                             "       ttClear --table [hash MB ...]\n");
        return 1;
    }
    if (sizes.empty()) sizes = {1024, 4096, 8192, 16384};
    if (table) {
        sizeAndClearTables(sizes);
        return 0;
    }
    for (int mb : sizes)
        for (const std::string& path : engines)
            if (!measureEngine(path, mb, millis)) return 1;
    return 0;
}
