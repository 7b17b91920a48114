// A program run as a child process for the tests that talk to the engine from outside: lines
// go to its standard input, lines come back from its standard output, every wait is bounded.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "moveGen.hpp"
#include "textio.hpp"
#include "util.hpp"

/** Directory of the built engine: ctest says so through ORVANE_BUILD_DIR; the test program
 *  itself lives there too. */
inline std::string engineBuildDir() {
    if (const char* dir = std::getenv("ORVANE_BUILD_DIR")) return dir;
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return ".";
    std::string exe(buf, size_t(n));
    return exe.substr(0, exe.rfind('/'));
}

inline std::string enginePath() {
    return engineBuildDir() + "/" + ORVANE_VARIANT_NAME;
}

/** Sanitizer builds run several times slower; their timing checks get more room. */
constexpr bool slowBuild =
#if defined(ORVANE_SANITIZED) && ORVANE_SANITIZED
    true;
#else
    false;
#endif

inline int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

class ChildProcess {
public:
    /** Starts argv[0] with the given arguments; env entries ("NAME=value") are added to the
     *  environment. Standard error goes to /dev/null unless keepStderr. */
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {},
                          const std::string& workDir = "") {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int devNull = open("/dev/null", O_WRONLY);
            if (devNull >= 0) dup2(devNull, 2);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(127);
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toChild = in[1];
        fromChild = out[0];
        signal(SIGPIPE, SIG_IGN);
    }

    ~ChildProcess() {
        closeInput();
        if (fromChild >= 0) close(fromChild);
        if (pid > 0 && exitCode == -2) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    bool started() const { return pid > 0; }
    pid_t getPid() const { return pid; }

    void send(const std::string& line) { sendRaw(line + "\n"); }
    /** text exactly as given, without a line feed added. */
    void sendRaw(const std::string& text) {
        if (toChild >= 0) (void)!write(toChild, text.data(), text.size());
    }

    /** The end of input. */
    void closeInput() {
        if (toChild >= 0) close(toChild);
        toChild = -1;
    }
    /** Closes the pipe the child writes to, as an interface that goes away does. */
    void closeOutput() {
        if (fromChild >= 0) close(fromChild);
        fromChild = -1;
    }

    /** The next output line, or false when none arrives within timeoutMs or the output ends.
     *  With timeoutMs 0 only what the child has written already is read. */
    bool readLine(std::string& line, int timeoutMs) {
        const int64_t deadline = nowMs() + timeoutMs;
        while (true) {
            size_t nl = buffer.find('\n');
            if (nl != std::string::npos) {
                line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                lines.push_back(line);
                return true;
            }
            if (fromChild < 0) return false;
            const int64_t left = std::max<int64_t>(deadline - nowMs(), 0);
            pollfd p{fromChild, POLLIN, 0};
            int r = poll(&p, 1, int(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            char buf[4096];
            ssize_t n = read(fromChild, buf, sizeof(buf));
            if (n <= 0) return false;
            buffer.append(buf, size_t(n));
        }
    }

    /** Reads until a line starts with prefix; that line, or false after timeoutMs (with 0,
     *  when no line written already starts so). */
    bool waitFor(const std::string& prefix, std::string& line, int timeoutMs) {
        const int64_t deadline = nowMs() + timeoutMs;
        while (true) {
            const int64_t left = std::max<int64_t>(deadline - nowMs(), 0);
            if (!readLine(line, int(left))) return false;
            if (line.compare(0, prefix.size(), prefix) == 0) return true;
        }
    }
    bool waitFor(const std::string& prefix, int timeoutMs) {
        std::string line;
        return waitFor(prefix, line, timeoutMs);
    }

    /** Whether the child ends within timeoutMs; unlike waitExit, it is left running if not. */
    bool waitEnd(int timeoutMs) {
        const int64_t deadline = nowMs() + timeoutMs;
        while (exitCode == -2) {
            int status;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                endSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                break;
            }
            if (nowMs() >= deadline) return false;
            usleep(2000);
        }
        return true;
    }

    /** The exit code, or -1 when the child has not ended within timeoutMs (it is then killed)
     *  or ended by a signal. */
    int waitExit(int timeoutMs) {
        if (!waitEnd(timeoutMs)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            exitCode = -1;
        }
        return exitCode;
    }

    /** The signal that ended the child, 0 while it runs or when it exited. */
    int exitSignal() const { return endSignal; }

    /** Every line read so far, in order. */
    std::vector<std::string> lines;

private:
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
    int exitCode = -2; // -2: still running
    int endSignal = 0;
    std::string buffer;
};

/** The cluster build's first line, the census of cores and threads, which it prints in every
 *  mode: read and checked, then dropped from lines. Other builds print none. */
inline bool skipCensusLine(ChildProcess& e, int timeoutMs = 10000) {
#if ORVANE_CLUSTER
    std::string line;
    if (!e.readLine(line, timeoutMs) || line.rfind("info string cores:", 0) != 0) return false;
    e.lines.pop_back();
#else
    (void)e;
    (void)timeoutMs;
#endif
    return true;
}

/** The move of a "bestmove" line is legal in the position fen. */
inline bool legalBestMove(const std::string& line, const std::string& fen) {
    std::vector<std::string> words;
    splitString(line, words);
    if (words.size() < 2 || words[0] != "bestmove") return false;
    Position pos = TextIO::readFEN(fen);
    MoveList legal;
    MoveGen::generateLegal(pos, legal);
    const Move m = TextIO::uciStringToMove(words[1]);
    for (int i = 0; i < legal.size; i++)
        if (legal[i] == m) return true;
    return false;
}
