// Soak of a UCI engine's search start and end, in three modes. Every mode checks that each
// "go" gets exactly one "bestmove" (with a legal move where the position is known), that
// "stop" and "quit" answer within a bound and that the process exits with code 0; a hang
// prints the engine's thread stacks when gdb is at hand.
//
//   uciSoak engine-path threads [cycles] [depth]   (defaults 50 and 12)
//     cycles of "go depth", "go infinite" + "stop", "go ponder" + "ponderhit", and "quit"
//     during a search (a new process each); measures the stop latency, from "stop" to
//     "bestmove", including whatever the engine does before it answers.
//   uciSoak replay engine-path file [runs] [maxDelayMs] [seed]   (defaults 10, 20, 1)
//     sends the file's lines as they stand, with pauses of 0 to maxDelayMs between them,
//     then "stop", "isready" and "quit".
//   uciSoak mix engine-path [sessions] [commands] [maxDelayMs] [seed]   (defaults 20, 300,
//     30, 1)
//     random sessions of searches with odd limits, pondering, repeated "ponderhit", option
//     changes ("Threads" 1 to 15, "Hash", "MaxNPS", "Strength", "Ponder") and "ucinewgame"
//     while a search runs, ended by "stop", by the next "go" or by "quit".
// The bound for "stop" and "quit" is ORVANE_SOAK_BOUND_MS (default 5000).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../test/engineProcess.hpp"
#include "moveGen.hpp"
#include "searchListener.hpp"
#include "textio.hpp"
#include "util.hpp"

namespace {

const char* const fens[] = {
    "r1bq1rk1/pp2bppp/2n1pn2/2pp4/3P4/2PBPN2/PP1N1PPP/R1BQ1RK1 w - - 0 8",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "4rrk1/pp1n3p/3q2pQ/2p1pb2/2PP4/2P3N1/P2B2PP/4RRK1 b - - 7 19",
};

int failures = 0;
int boundMs = 5000;

void fail(const std::string& what) {
    failures++;
    std::printf("FAIL: %s\n", what.c_str());
    std::fflush(stdout);
}

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/** The stacks of every thread of a hanging engine, when gdb is installed. */
void dumpStacks(const ChildProcess& e) {
    if (access("/usr/bin/gdb", X_OK) != 0) return;
    const std::string cmd =
        "/usr/bin/gdb -p " + std::to_string(e.getPid()) +
        " -batch -ex 'thread apply all bt 16' 2>/dev/null | grep '^#\\|^Thread'";
    std::fflush(stdout);
    if (std::system(cmd.c_str()) != 0) std::printf("(no stacks)\n");
}

struct Summary {
    std::vector<int64_t> v;
    void add(int64_t x) { v.push_back(x); }
    void print(const char* what) {
        if (v.empty()) return;
        std::sort(v.begin(), v.end());
        std::printf("%s: min %lld ms, median %lld ms, max %lld ms over %zu\n", what,
                    (long long)v.front(), (long long)v[v.size() / 2], (long long)v.back(),
                    v.size());
    }
};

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

int cycleMode(const std::string& engine, int threads, int cycles, int depth) {
    const std::string setThreads = "setoption name Threads value " + std::to_string(threads);
    Summary stopLatency, stopAckLatency, ponderhitLatency;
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
            if (s >= 0) stopLatency.add(s);
            if (ack >= 0) stopAckLatency.add(ack);
            const int64_t p =
                goCycle(e, fen, "go ponder wtime 2000 btime 2000", "ponderhit", "go ponder");
            if (p >= 0) ponderhitLatency.add(p);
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

    std::printf("%d threads, %d cycles: %d failures\n", threads, cycles, failures);
    stopLatency.print("stop to bestmove");
    stopAckLatency.print("stop to readyok (all helpers acknowledged)");
    ponderhitLatency.print("ponderhit to bestmove (2 s clock)");
    std::printf("quit during a search to exit: max %lld ms\n", (long long)quitMax);
    return failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Sessions of the replay and mix modes

/** One engine process and the bookkeeping of its "go" and "bestmove" lines. */
class Session {
public:
    Session(const std::string& engine, const std::string& name) : e({engine}), name(name) {}

    /** Sends line; fen is the position a "go" searches ("" when unknown). */
    void send(const std::string& line, const std::string& fen = "") {
        std::vector<std::string> words;
        splitString(line, words);
        if (!words.empty() && words[0] == "go") goFens.push_back(fen);
        if (!words.empty() && words[0] == "isready") readySent++;
        e.send(line);
        sent.push_back(line);
        if (sent.size() > 12) sent.erase(sent.begin());
    }
    /** Takes in what the engine has written, waiting up to timeoutMs for a line. */
    bool take(int timeoutMs) {
        std::string line;
        bool any = false;
        while (e.readLine(line, any ? 0 : timeoutMs)) {
            any = true;
            if (line.compare(0, 9, "bestmove ") == 0) {
                if (bestMoves >= int(goFens.size())) {
                    fail(name + ": bestmove without a go: " + line);
                } else {
                    const std::string& fen = goFens[size_t(bestMoves)];
                    if (!fen.empty() && !legalOrNone(line, fen))
                        fail(name + ": " + line + " in " + fen);
                }
                bestMoves++;
            } else if (line == "readyok") {
                readySeen++;
            }
            // Only the last lines are kept for a report.
            if (e.lines.size() > 64) e.lines.erase(e.lines.begin(), e.lines.begin() + 32);
        }
        return any;
    }
    /** Reads until done() holds or boundMs have passed; false on a hang, after a report. */
    template <typename Done>
    bool waitUntil(Done done, const std::string& what, int64_t* elapsed = nullptr) {
        const int64_t t0 = nowMs();
        while (!done()) {
            const int64_t left = t0 + boundMs - nowMs();
            if (left <= 0) {
                hang(what);
                return false;
            }
            take(int(std::min<int64_t>(left, 100)));
        }
        if (elapsed) *elapsed = nowMs() - t0;
        return true;
    }
    /** "stop" and "isready": afterwards every "go" must have had its "bestmove". */
    bool sync(Summary& stopLatency) {
        send("stop");
        int64_t ms = 0;
        if (!waitUntil([this] { return bestMoves >= int(goFens.size()); }, "bestmove after stop",
                       &ms))
            return false;
        stopLatency.add(ms);
        send("isready");
        if (!waitUntil([this] { return readySeen >= readySent; }, "readyok after stop"))
            return false;
        if (bestMoves != int(goFens.size())) {
            fail(name + ": " + std::to_string(bestMoves) + " bestmove lines for " +
                 std::to_string(goFens.size()) + " go commands");
            return false;
        }
        return true;
    }
    /** "quit" (unless sent already) and the exit; the last search's "bestmove" must come
     *  before it. */
    bool quit(Summary& quitLatency, bool sendQuit = true) {
        const int64_t t0 = nowMs();
        if (sendQuit) send("quit");
        if (!e.waitEnd(boundMs)) {
            hang("exit after quit");
            return false;
        }
        quitLatency.add(nowMs() - t0);
        const int code = e.waitExit(0);
        while (take(100)) {
        }
        if (code != 0) fail(name + ": exit code " + std::to_string(code));
        if (bestMoves != int(goFens.size()))
            fail(name + ": " + std::to_string(bestMoves) + " bestmove lines for " +
                 std::to_string(goFens.size()) + " go commands at quit");
        return code == 0;
    }

    int goCount() const { return int(goFens.size()); }

private:
    static bool legalOrNone(const std::string& line, const std::string& fen) {
        Position pos = TextIO::readFEN(fen);
        MoveList legal;
        MoveGen::generateLegal(pos, legal);
        if (legal.size == 0) return line.compare(0, 13, "bestmove 0000") == 0;
        return legalBestMove(line, fen);
    }
    void printSent() const {
        for (const std::string& l : sent) std::printf("  > %s\n", l.c_str());
    }
    void hang(const std::string& what) {
        fail(name + ": no " + what + " within " + std::to_string(boundMs) + " ms");
        printSent();
        for (size_t i = e.lines.size() > 16 ? e.lines.size() - 16 : 0; i < e.lines.size(); i++)
            std::printf("  < %s\n", e.lines[i].c_str());
        dumpStacks(e);
    }

    ChildProcess e;
    const std::string name;
    std::vector<std::string> goFens;
    int bestMoves = 0;
    int readySent = 0;
    int readySeen = 0;
    std::vector<std::string> sent; // the last lines sent, for a report
};

/** A pause before the next line: none for about a third of the lines, else up to maxMs. While
 *  it lasts the engine's output is read. */
void pause(Session& s, Random& rnd, int maxMs) {
    s.take(0);
    if (maxMs <= 0 || rnd.nextInt(3) == 0) return;
    const int64_t end = nowMs() + rnd.nextInt(maxMs + 1);
    for (int64_t left = end - nowMs(); left > 0; left = end - nowMs()) s.take(int(left));
}

int replayMode(const std::string& engine, const std::string& file, int runs, int maxDelay,
               uint64_t seed) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
    }
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    Random rnd(seed);
    Summary stopLatency, quitLatency;
    int gos = 0;
    for (int run = 0; run < runs; run++) {
        Session s(engine, "run " + std::to_string(run));
        bool quitSent = false;
        for (const std::string& l : lines) {
            s.send(l);
            pause(s, rnd, maxDelay);
            std::vector<std::string> words;
            splitString(l, words);
            if (!words.empty() && words[0] == "quit") {
                quitSent = true;
                break;
            }
        }
        if (quitSent)
            s.quit(quitLatency, false);
        else if (s.sync(stopLatency))
            s.quit(quitLatency);
        gos += s.goCount();
    }
    std::printf("%d runs of %zu lines, pauses up to %d ms: %d go commands, %d failures\n", runs,
                lines.size(), maxDelay, gos, failures);
    stopLatency.print("final stop to bestmove");
    quitLatency.print("quit to exit");
    return failures == 0 ? 0 : 1;
}

/** Random "go" commands, mostly with limits that are odd in one way or another. */
std::string goCommand(Random& rnd, bool& ponder) {
    static const char* const limits[] = {
        "winc -1000 movestogo 1 btime 2147483648",
        "wtime 0 btime 0",
        "wtime -1 btime -1 winc -1",
        "wtime 100 btime 100",
        "wtime 2000 btime 2000 movestogo 2147483648",
        "btime 1000",
        "movetime 1",
        "movetime -5",
        "movetime 2147483647",
        "movetime 30",
        "depth 0",
        "depth 3",
        "depth 2147483648",
        "nodes 1",
        "nodes 3000",
        "nodes 1000000000000000000000000000000",
        "mate 1",
        "mate 0",
        "binc -2147483648 movestogo 1",
        "infinite",
        "",
        "depth",
        "wtime 50 btime 50 depth 2 nodes 100",
    };
    std::string go = "go";
    ponder = rnd.nextInt(5) < 2;
    if (ponder && rnd.nextInt(2)) go += " ponder";
    const std::string l = limits[rnd.nextInt(int(sizeof(limits) / sizeof(limits[0])))];
    if (!l.empty()) go += " " + l;
    if (ponder && go.find("ponder") == std::string::npos) go += " ponder";
    return go;
}

/** A position command and the FEN it leaves: a few real ones, a mated and a stalemated side,
 *  a one-move position, a four-man ending whose table the engine generates, and random games
 *  from the start. */
std::string positionCommand(Random& rnd, std::string& fen) {
    static const char* const extra[] = {
        "6nr/7p/pp5b/PPpkn3/3p4/4R1rP/4KPN1/r1B3R1 w - - 3 40",
        "7k/6Q1/6K1/8/8/8/8/8 b - - 0 1",  // mated
        "k7/8/1QK5/8/8/8/8/8 b - - 0 1",   // stalemate
        "k7/2K5/8/8/8/8/7P/8 b - - 0 1",   // one legal move
        "8/8/r7/8/3k4/8/8/K1Q5 w - - 0 1", // generated table
    };
    const int n = int(sizeof(fens) / sizeof(fens[0]));
    const int m = int(sizeof(extra) / sizeof(extra[0]));
    const int k = rnd.nextInt(n + m + 3);
    if (k < n + m) {
        fen = k < n ? fens[k] : extra[k - n];
        return "position fen " + fen;
    }
    Position pos = TextIO::readFEN(TextIO::startPositionFEN);
    std::string cmd = "position startpos moves";
    for (int i = rnd.nextInt(12); i >= 0; i--) {
        MoveList legal;
        MoveGen::generateLegal(pos, legal);
        if (legal.size == 0) break;
        const Move mv = legal[rnd.nextInt(legal.size)];
        cmd += " " + formatUciMove(mv);
        UndoRecord ui;
        pos.makeMove(mv, ui);
    }
    fen = TextIO::toFEN(pos);
    return cmd;
}

/** A command sent while a search may run. */
std::string duringSearch(Random& rnd) {
    switch (rnd.nextInt(14)) {
    case 0:
    case 1:
        return "ponderhit";
    case 2:
    case 3:
        return "setoption name Threads value " + std::to_string(1 + rnd.nextInt(15));
    case 4: {
        static const char* const v[] = {"1", "2", "16", "64", "128", "0", "x", ""};
        return std::string("setoption name Hash value ") + v[rnd.nextInt(8)];
    }
    case 5: {
        static const char* const v[] = {"0", "0", "1", "9", "1000", "100000", "-1"};
        return std::string("setoption name MaxNPS value ") + v[rnd.nextInt(7)];
    }
    case 6: {
        static const char* const v[] = {"1000", "1000", "0", "500", "1001"};
        return std::string("setoption name Strength value ") + v[rnd.nextInt(5)];
    }
    case 7:
        return rnd.nextInt(2) ? "setoption name Ponder value true"
                              : "setoption name Ponder value false";
    case 8:
        return "ucinewgame";
    case 9:
        return "setoption name Clear Hash";
    case 10:
        return "isready";
    case 11:
        return rnd.nextInt(2) ? "setoption name MultiPV value 3" : "setoption name MultiPV value 1";
    case 12:
        return rnd.nextInt(2) ? "eval" : " ";
    default:
        return "setoption name Nonexistent value 1";
    }
}

int mixMode(const std::string& engine, int sessions, int commands, int maxDelay, uint64_t seed) {
    Random rnd(seed);
    Summary stopLatency, quitLatency;
    int gos = 0, quitsDuringSearch = 0;
    for (int si = 0; si < sessions; si++) {
        Session s(engine, "session " + std::to_string(si) + " (seed " + std::to_string(seed) + ")");
        s.send("uci");
        s.send("setoption name Threads value " + std::to_string(1 + rnd.nextInt(15)));
        std::string fen;
        s.send(positionCommand(rnd, fen));
        bool ok = true, quit = false;
        for (int sent = 0; ok && !quit && sent < commands;) {
            bool ponder = false;
            s.send(goCommand(rnd, ponder), fen);
            sent++;
            pause(s, rnd, maxDelay);
            for (int i = rnd.nextInt(6); i > 0; i--, sent++) {
                const std::string c = duringSearch(rnd);
                s.send(c);
                pause(s, rnd, maxDelay);
                // A repeated "ponderhit", at once or after a while.
                if (c == "ponderhit" && rnd.nextInt(2)) {
                    s.send(c);
                    pause(s, rnd, maxDelay);
                }
            }
            if (rnd.nextInt(3) == 0) s.send(positionCommand(rnd, fen));
            switch (rnd.nextInt(40)) {
            case 0:
                quit = true;
                quitsDuringSearch++;
                break;
            case 1:
            case 2:
            case 3:
            case 4:
            case 5:
            case 6:
                ok = s.sync(stopLatency);
                break;
            case 7:
            case 8:
                s.send("stop");
                pause(s, rnd, maxDelay);
                break;
            default:
                break; // the next "go" stops this search
            }
        }
        if (ok && !quit) ok = s.sync(stopLatency);
        if (ok) s.quit(quitLatency);
        gos += s.goCount();
    }
    std::printf("%d sessions, pauses up to %d ms: %d go commands, %d quits during a search, %d "
                "failures\n",
                sessions, maxDelay, gos, quitsDuringSearch, failures);
    stopLatency.print("stop to bestmove");
    quitLatency.print("quit to exit");
    return failures == 0 ? 0 : 1;
}

int intArg(int argc, char** argv, int i, int def) {
    return argc > i ? std::atoi(argv[i]) : def;
}

} // namespace

int main(int argc, char** argv) {
    if (const char* b = std::getenv("ORVANE_SOAK_BOUND_MS")) boundMs = std::max(1, std::atoi(b));
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "replay" && argc >= 4)
        return replayMode(argv[2], argv[3], intArg(argc, argv, 4, 10), intArg(argc, argv, 5, 20),
                          uint64_t(intArg(argc, argv, 6, 1)));
    if (mode == "mix" && argc >= 3)
        return mixMode(argv[2], intArg(argc, argv, 3, 20), intArg(argc, argv, 4, 300),
                       intArg(argc, argv, 5, 30), uint64_t(intArg(argc, argv, 6, 1)));
    if (mode != "replay" && mode != "mix" && argc >= 3)
        return cycleMode(argv[1], std::atoi(argv[2]), intArg(argc, argv, 3, 50),
                         intArg(argc, argv, 4, 12));
    std::fprintf(stderr, "usage: uciSoak engine-path threads [cycles] [depth]\n"
                         "       uciSoak replay engine-path file [runs] [maxDelayMs] [seed]\n"
                         "       uciSoak mix engine-path [sessions] [commands] [maxDelayMs] "
                         "[seed]\n");
    return 1;
}
