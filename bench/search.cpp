// Search speed: a fixed set of positions, each searched from empty tables to a fixed depth on
// one or more threads. Prints per position the best move, score, nodes (helpers' included) and
// time to the depth, then the total nodes, the time and the nodes per second.
// The processor time of the process shows how many cores the threads really got: on a busy
// machine the wall time says little.
// Usage: search [depth] [hash entries as a power of two] [threads] [positions] [SyzygyPath]
//   (defaults 12, 20: 16 MB, 1, "all"); positions "endgames" picks the five- and six-men set;
//   with a Syzygy directory the search probes the tables from depth 1.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "moveGen.hpp"
#include "search.hpp"
#include "tbprobe.hpp"
#include "textio.hpp"
#include "util.hpp"
#include "workerThread.hpp"

#include "benchPositions.hpp"

namespace {

/** Processor time of all threads of the process, in milliseconds. */
int64_t processCpuMillis() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/** Keeps the score of the last exact line. */
struct ScoreListener : Search::Listener {
    int score = 0;
    bool isMate = false;
    void notifyDepth(int) override {}
    void notifyCurrMove(const Move&, int) override {}
    void notifyPV(int, int s, int64_t, int64_t, int64_t, bool mate, bool upper, bool lower,
                  const std::vector<Move>&, int, int64_t) override {
        if (!upper && !lower) {
            score = s;
            isMate = mate;
        }
    }
    void notifyStats(int64_t, int64_t, int, int64_t, int64_t) override {}
};

/** Takes in the stop and quit acknowledgements of the helper tree. */
struct RootHandler : Communicator::CommandHandler {
    explicit RootHandler(Communicator& c) : comm(c) {}
    void stopAck() override { comm.sendStopAck(true); }
    void quitAck() override { comm.sendQuitAck(); }
    Communicator& comm;
};

} // namespace

int main(int argc, char** argv) {
    const int depth = argc > 1 ? std::atoi(argv[1]) : 12;
    const int hashLog = argc > 2 ? std::atoi(argv[2]) : 20;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
    const std::string set = argc > 4 ? argv[4] : "all";
    const std::string syzygyPath = argc > 5 ? argv[5] : "";
    if (depth < 1 || hashLog < 2 || hashLog > 30 || threads < 1 || threads > 512 ||
        (set != "all" && set != "endgames")) {
        std::fprintf(stderr, "usage: search [depth] [log2 of hash entries] [threads] "
                             "[all|endgames] [SyzygyPath]\n");
        return 1;
    }
    TBProbe::initialize("", 1, syzygyPath);
    const int minProbeDepth = syzygyPath.empty() ? 100 : 1;
    std::vector<const char*> fens(std::begin(benchPositions), std::end(benchPositions));
    if (set == "endgames") fens.assign(std::begin(endgamePositions), std::end(endgamePositions));
    std::unique_ptr<EvalCaches> et = EvalCaches::create();
    TranspositionTable tt(uint64_t(1) << hashLog);
    Notifier notifier;
    ThreadCommunicator comm(nullptr, tt, notifier, false);
    RootHandler handler(comm);
    std::vector<std::shared_ptr<WorkerThread>> workers;
    WorkerThread::createWorkers(1, &comm, threads - 1, tt, workers);

    int64_t totalNodes = 0;
    int64_t totalMs = 0; // search time only, without setting up the tables
    int64_t totalCpuMs = 0;
    int64_t totalTbHits = 0;
    for (const char* fen : fens) {
        // Each position starts from empty tables, as after "ucinewgame".
        tt.clear();
        KillerTable kt;
        History ht;
        SearchTables tables(comm.getTTStorer(), kt, ht, *et);
        TreeLoggerWriterDummy treeLog;
        Position pos = TextIO::readFEN(fen);
        Search sc(pos, std::vector<uint64_t>(), 0, tables, comm, treeLog);
        ScoreListener listener;
        sc.listener = &listener;
        MoveList moves;
        MoveGen::generateLegal(pos, moves);
        const int64_t t = currentTimeMillis();
        const int64_t cpu = processCpuMillis();
        const Move best = sc.iterativeDeepening(moves, depth, -1, 1, false, minProbeDepth, true);
        const int64_t ms = currentTimeMillis() - t;
        totalCpuMs += processCpuMillis() - cpu;

        // The helpers report their last counts before they acknowledge the stop.
        comm.sendStopSearch();
        comm.sendStopAck(false);
        while (comm.getStopAckWaitSelf() || comm.getStopAckWaitChildren() > 0) {
            comm.poll(handler);
            if (comm.getStopAckWaitSelf() || comm.getStopAckWaitChildren() > 0) notifier.wait();
        }
        const int64_t nodes = sc.totalNodes + int64_t(comm.getNodesSearched());
        totalNodes += nodes;
        totalMs += ms;
        totalTbHits += sc.tbHits + int64_t(comm.getTbHits());
        std::printf("%-6s %s%-6d %10lld nodes %7lld ms  %s\n",
                    TextIO::moveToUciString(best).c_str(), listener.isMate ? "mate " : "cp ",
                    listener.score, (long long)nodes, (long long)ms, fen);
    }
    std::printf("depth %d, %d threads: total nodes %lld, time %lld ms, nodes/s %lld, "
                "processor time %lld ms (%.1f cores), nodes per processor second %lld, "
                "tbhits %lld\n",
                depth, threads, (long long)totalNodes, (long long)totalMs,
                (long long)(totalMs > 0 ? totalNodes * 1000 / totalMs : 0), (long long)totalCpuMs,
                totalMs > 0 ? double(totalCpuMs) / double(totalMs) : 0.0,
                (long long)(totalCpuMs > 0 ? totalNodes * 1000 / totalCpuMs : 0),
                (long long)totalTbHits);

    comm.sendQuit();
    while (comm.getQuitAckWaitChildren() > 0) {
        comm.poll(handler);
        if (comm.getQuitAckWaitChildren() > 0) notifier.wait();
    }
    return 0;
}
