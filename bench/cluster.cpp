// Cluster search speed, run as every process of an MPI job started by mpirun:
//   mpirun --allow-run-as-root --bind-to none -np N build/engine64-cluster/bench/cluster
//          threads-per-process [depth] [hash MB]            (defaults: depth 14, 64 MB)
// Every process takes part in the census as a machine of that many cores, so that the job's
// "Threads", N times as many, gives each process its share also when all share one machine.
// Rank 0 runs UCI mode on a script: "Threads" and "Hash", then for every
// benchmark position a new game searched to the depth. It prints per position the time to the
// depth and the nodes (every process's included), then the totals and the nodes per second;
// every process then prints the table entries it sent to and received from other processes,
// per second of search.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>

#include "benchPositions.hpp"
#include "cluster.hpp"
#include "computerPlayer.hpp"
#include "uciProtocol.hpp"
#include "util.hpp"

#if ORVANE_CLUSTER
#include <condition_variable>
#include <ext/stdio_filebuf.h>
#include <mpi.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

/** The engine's output, kept line by line; a waiter is woken by every "bestmove". */
class LineSink : public std::streambuf {
public:
    /** Waits for the next "bestmove" and returns the last "info ... nodes" line before it. */
    std::string waitBestMove() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return bestMoves > 0; });
        bestMoves--;
        return lastNodesLine;
    }

protected:
    int overflow(int c) override {
        if (c == EOF) return 0;
        std::lock_guard<std::mutex> lock(mutex);
        if (c != '\n') {
            line.push_back(char(c));
            return c;
        }
        if (line.rfind("info depth", 0) == 0 && line.find(" nodes ") != std::string::npos)
            lastNodesLine = line;
        if (line.rfind("bestmove", 0) == 0) {
            bestMoves++;
            cv.notify_all();
        }
        line.clear();
        return c;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    std::string line, lastNodesLine;
    int bestMoves = 0;
};

/** The number behind word in an "info" line, or -1. */
long long field(const std::string& line, const std::string& word) {
    size_t at = line.find(" " + word + " ");
    return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + word.size() + 2);
}

} // namespace

int main(int argc, char** argv) {
    Cluster& cluster = Cluster::instance();
    const int perProcess = argc > 1 ? std::atoi(argv[1]) : 0;
    cluster.setConcurrency({std::max(perProcess, 1), std::max(perProcess, 1)});
    cluster.init(&argc, &argv);
    const int threads = perProcess * cluster.numberOfNodes();
    const int depth = argc > 2 ? std::atoi(argv[2]) : 14;
    const int hashMB = argc > 3 ? std::atoi(argv[3]) : 64;
    if (threads < 1 || depth < 1 || hashMB < 1) {
        if (cluster.isMasterNode())
            std::fprintf(stderr, "usage: cluster threads-per-process [depth] [hash MB]\n");
        cluster.finalize();
        return 2;
    }
    ComputerPlayer::initEngine();

    int fds[2];
    if (pipe(fds) != 0) return 1;
    __gnu_cxx::stdio_filebuf<char> inBuf(fds[0], std::ios::in);
    std::istream in(&inBuf);
    LineSink sink;
    std::ostream out(&sink);
    double searchSeconds = 0;
    {
        UCIProtocol uci(in, out);
        std::thread reader([&uci] { uci.readLoop(false); });
        std::thread feeder;
        if (cluster.isMasterNode()) {
            feeder = std::thread([&] {
                auto send = [&](const std::string& s) {
                    std::string line = s + "\n";
                    (void)!write(fds[1], line.data(), line.size());
                };
                send("setoption name Threads value " + std::to_string(threads));
                send("setoption name Hash value " + std::to_string(hashMB));
                long long totalNodes = 0, totalMs = 0;
                for (const char* fen : benchPositions) {
                    send("ucinewgame");
                    send(std::string("position fen ") + fen);
                    send("go depth " + std::to_string(depth));
                    std::string last = sink.waitBestMove();
                    long long ms = field(last, "time"), nodes = field(last, "nodes");
                    totalNodes += nodes;
                    totalMs += ms;
                    std::printf("%-70s time %6lld ms nodes %11lld\n", fen, ms, nodes);
                }
                std::printf("np %d, %d threads, depth %d: %lld nodes in %lld ms, %lld nps\n",
                            cluster.numberOfNodes(), threads, depth, totalNodes, totalMs,
                            totalMs > 0 ? totalNodes * 1000 / totalMs : 0);
                std::fflush(stdout);
                searchSeconds = totalMs / 1000.0;
                send("quit");
            });
        }
        uci.getEngineThread().mainLoop();
        reader.join();
        if (feeder.joinable()) feeder.join();
    }
    close(fds[1]);

    // Every process's exchange, gathered at the root.
    MPI_Bcast(&searchSeconds, 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
    uint64_t sent = 0, received = 0;
    cluster.getExchangeStats(sent, received);
    unsigned long long mine[2] = {sent, received};
    std::vector<unsigned long long> all(2 * size_t(cluster.numberOfNodes()));
    MPI_Gather(mine, 2, MPI_UNSIGNED_LONG_LONG, all.data(), 2, MPI_UNSIGNED_LONG_LONG, 0,
               MPI_COMM_WORLD);
    if (cluster.isMasterNode() && searchSeconds > 0)
        for (int r = 0; r < cluster.numberOfNodes(); r++)
            std::printf("rank %d: table entries sent %llu (%.0f/s), received %llu (%.0f/s)\n", r,
                        all[2 * size_t(r)], all[2 * size_t(r)] / searchSeconds,
                        all[2 * size_t(r) + 1], all[2 * size_t(r) + 1] / searchSeconds);
    cluster.finalize();
    return 0;
}
#else
int main() {
    std::fprintf(stderr, "cluster: only engine64-cluster joins an MPI job\n");
    return 2;
}
#endif
