// Match driver: plays two UCI engines against each other from openings drawn from a Polyglot
// book, each opening twice with colours swapped, several games at a time, judging every game
// by the rules itself; prints the score with the Elo difference and its 95 % error bar, and can
// write the positions of the games with their results for the tuner.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "matchRules.hpp"

// Turns the command line into settings, draws one opening for each pair of games and lets worker
// threads play the games. Every game spawns two fresh engine processes, feeds them the full move
// list each turn and lets match::Game decide legality and the result, so an engine's own claims
// about the outcome never count. Workers take game numbers from an atomic counter and share the
// score, the outcomes and the output streams under one mutex. The openings are complete before the
// first thread starts and are only read afterwards, and the totals are printed once all threads
// have joined.
extern char** environ;

namespace {

// The defaults quoted here are plain text; the values in force are the initialisers in Settings,
// so a change has to be made in both places.
const char* const usage =
    "usage: selfPlay [options]\n"
    "  -e1 CMD         first engine (a path; default: the engine64 beside this tool)\n"
    "  -e2 CMD         second engine (default: the same as the first)\n"
    "  -o1 NAME=VALUE  UCI option for the first engine (repeatable); -o2 for the second\n"
    "  -games N        number of games (default 100; rounded up to an even number)\n"
    "  -concurrency N  games played at the same time (default 1)\n"
    "  -tc MS+INC      clock per game and increment in milliseconds (default 2000+20)\n"
    "  -nodes N        search N nodes a move instead of using the clock (makes games\n"
    "                  reproducible for a single-threaded engine)\n"
    "  -book FILE      Polyglot opening book (default ../shared/data/polyglot/performance.bin)\n"
    "  -plies N        opening plies drawn from the book (default 8)\n"
    "  -uniform        draw book moves all alike instead of by weight\n"
    "  -random N       then N random legal moves (default 0)\n"
    "  -seed N         seed of the opening draw (default 1)\n"
    "  -margin MS      time a move may overrun the clock before it loses (default 100)\n"
    "  -positions FILE write \"FEN;result;move\" for every position after the opening\n"
    "  -quiet          no line per game\n";

using Clock = std::chrono::steady_clock;

// Milliseconds on a monotonic clock with an arbitrary origin: only differences mean anything, and
// a change of the system time during a game cannot cost an engine its clock.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

/** A UCI engine run as a child process; every read is bounded. */
class Engine {
public:
    // A failure leaves pid at -1, which running() reports; nothing is thrown. posix_spawn gets the
    // path as it stands, without a PATH search and with no further arguments.
    explicit Engine(const std::string& path) {
        int in[2], out[2];
        // Close-on-exec matters because other workers may spawn engines at the same moment. An
        // engine that inherited a foreign pipe end would keep that pipe open, and the death of its
        // owner would no longer show up as end of file. The dup2 copies on descriptors 0 and 1 do
        // not carry the flag, so the intended child keeps those.
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The child's ends must be closed here too: while the parent held out[1] itself, read()
        // would never report end of file after the engine exits.
        close(in[0]);
        close(out[1]);
        toChild = in[1];
        fromChild = out[0];
    }
    // Asks the engine to quit, closes its input so that it also sees end of file, then polls for
    // up to two seconds before killing it. Each path ends in a successful waitpid, so no zombie is
    // left behind over a long match.
    ~Engine() {
        if (toChild >= 0) {
            send("quit");
            close(toChild);
        }
        if (pid > 0) {
            const int64_t deadline = nowMs() + 2000;
            int status;
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (nowMs() > deadline) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    break;
                }
                usleep(1000);
            }
        }
        if (fromChild >= 0) close(fromChild);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    bool running() const { return pid > 0; }

    // A failed write is not reported here. When the engine has died, the caller learns of it from
    // the next waitFor, which meets end of file and returns false.
    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (toChild >= 0) (void)!write(toChild, text.data(), text.size());
    }

    /** Reads until a line begins with prefix; false when none comes before the deadline. */
    bool waitFor(const std::string& prefix, std::string& line, int64_t deadline) {
        while (true) {
            // Complete lines already buffered are examined before the deadline is checked, so an
            // answer that has arrived still counts. Lines without the prefix, such as search info,
            // are dropped for good; text after the matching line stays in the buffer for the next
            // call.
            const size_t nl = buffer.find('\n');
            if (nl != std::string::npos) {
                line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                if (line.compare(0, prefix.size(), prefix) == 0) return true;
                continue;
            }
            const int64_t left = deadline - nowMs();
            // The remaining time is recomputed on each pass, so a steady stream of other output
            // cannot extend the wait.
            if (left <= 0 || fromChild < 0) return false;
            pollfd p{fromChild, POLLIN, 0};
            const int r = poll(&p, 1, int(left));
            if (r < 0 && errno == EINTR) continue;
            // Zero means the poll timed out, a negative value a real error; an interrupted poll
            // was retried above.
            if (r <= 0) return false;
            char buf[4096];
            const ssize_t n = read(fromChild, buf, sizeof(buf));
            if (n <= 0) return false;
            buffer.append(buf, size_t(n));
        }
    }

private:
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
    // Bytes received but not yet returned as lines; the tail may be an incomplete line that a
    // later read finishes.
    std::string buffer;
};

// One side of the match, whichever colour it has in a given game.
struct Player {
    std::string path;
    std::vector<std::string> options; // NAME=VALUE
};

struct Settings {
    Player players[2];
    int games = 100;
    int concurrency = 1;
    int64_t baseMs = 2000, incMs = 20;
    // Zero selects clock play; a positive value replaces the clock, and then no time forfeit is
    // possible.
    int64_t nodes = 0;
    std::string book = std::string(ORVANE_SHARED_DIR) + "/data/polyglot/performance.bin";
    int plies = 8;
    bool uniform = false;
    int randomPlies = 0;
    uint64_t seed = 1;
    int64_t marginMs = 100;
    std::string positions;
    bool quiet = false;
};

// Runs the UCI handshake in its required order: options go out only after uciok, and the final
// isready makes the engine confirm that it has worked through them. Each of the two waits is
// limited to ten seconds.
bool startEngine(Engine& e, const Player& p) {
    if (!e.running()) return false;
    std::string line;
    e.send("uci");
    if (!e.waitFor("uciok", line, nowMs() + 10000)) return false;
    for (const std::string& o : p.options) {
        // Only the first '=' splits, so a value may itself contain one: "Hash=64" becomes
        // "setoption name Hash value 64". Without '=' just the name is sent, the form UCI uses for
        // button options.
        const size_t eq = o.find('=');
        e.send("setoption name " + o.substr(0, eq) +
               (eq == std::string::npos ? "" : " value " + o.substr(eq + 1)));
    }
    e.send("ucinewgame");
    e.send("isready");
    return e.waitFor("readyok", line, nowMs() + 10000);
}

// The result is absolute, by colour; the worker converts it to the first engine's view.
struct GameOutcome {
    match::Result result = match::Result::NONE;
    std::string reason;
    match::Game game;
};

/** Plays one game; white is players[whitePlayer]. */
GameOutcome playGame(const Settings& s, int whitePlayer, const std::vector<std::string>& opening) {
    GameOutcome out;
    Engine white(s.players[whitePlayer].path), black(s.players[1 - whitePlayer].path);
    // From here on index 0 is white and 1 is black, unlike s.players, which is indexed by engine.
    Engine* engines[2] = {&white, &black};
    for (int c = 0; c < 2; c++) {
        if (!startEngine(*engines[c], s.players[c == 0 ? whitePlayer : 1 - whitePlayer])) {
            // White is started first, so if neither engine works the game is scored as a loss for
            // white.
            out.result = c == 0 ? match::Result::BLACK_WINS : match::Result::WHITE_WINS;
            out.reason = "engine did not start";
            return out;
        }
    }
    for (const std::string& m : opening) out.game.play(m);
    int64_t clock[2] = {s.baseMs, s.baseMs};
    while (true) {
        // Judged before each move, so an opening that already ends the game returns without asking
        // an engine.
        out.result = out.game.adjudicate(out.reason);
        if (out.result != match::Result::NONE) return out;
        const int side = out.game.position().whiteToMove ? 0 : 1;
        const match::Result loss =
            side == 0 ? match::Result::BLACK_WINS : match::Result::WHITE_WINS;
        std::string posCmd = "position startpos";
        if (!out.game.moves().empty()) {
            posCmd += " moves";
            for (const std::string& m : out.game.moves()) posCmd += " " + m;
        }
        Engine& e = *engines[side];
        e.send(posCmd);
        if (s.nodes > 0) {
            e.send("go nodes " + std::to_string(s.nodes));
        } else {
            e.send("go wtime " + std::to_string(clock[0]) + " btime " + std::to_string(clock[1]) +
                   " winc " + std::to_string(s.incMs) + " binc " + std::to_string(s.incMs));
        }
        const int64_t t0 = nowMs();
        // The wait runs five seconds past the point of forfeit, so a late answer is recorded as
        // "time forfeit" and only silence or a dead engine as "no move". With a node limit there
        // is no clock, and a flat minute applies.
        const int64_t limit = s.nodes > 0 ? 60000 : clock[side] + s.marginMs + 5000;
        std::string line;
        if (!e.waitFor("bestmove", line, t0 + limit)) {
            out.result = loss;
            out.reason = "no move";
            return out;
        }
        const int64_t used = nowMs() - t0;
        if (s.nodes <= 0) {
            clock[side] -= used;
            // With 50 ms left, a margin of 100 and 120 ms used, the clock stands at -70 and the
            // game goes on. It is then raised to 0 before the increment, so the engine has 20 ms
            // next at the default, and the overrun is not carried over.
            if (clock[side] < -s.marginMs) {
                out.result = loss;
                out.reason = "time forfeit";
                return out;
            }
            clock[side] = std::max<int64_t>(clock[side], 0) + s.incMs;
        }
        std::vector<std::string> words;
        splitString(line, words);
        // The move is the second word, as in "bestmove e2e4 ponder e7e5". play() changes nothing
        // when it refuses a move, so the recorded game ends with the last legal one.
        if (words.size() < 2 || !out.game.play(words[1])) {
            out.result = loss;
            out.reason = "illegal move " + (words.size() < 2 ? std::string() : words[1]);
            return out;
        }
    }
}

bool parseArgs(int argc, char** argv, Settings& s) {
    char self[4096];
    // readlink adds no terminator, hence the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/'));
    s.players[0].path = dir + "/../" + ORVANE_VARIANT_NAME;
    bool second = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto next = [&](std::string& v) {
            if (i + 1 >= argc) return false;
            v = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-quiet" || a == "-uniform") {
            (a == "-quiet" ? s.quiet : s.uniform) = true;
            continue;
        }
        // Every option past this point takes a value, so a missing one is an error whatever the
        // name.
        if (!next(v)) return false;
        if (a == "-e1")
            s.players[0].path = v;
        else if (a == "-e2")
            s.players[1].path = v, second = true;
        else if (a == "-o1")
            s.players[0].options.push_back(v);
        else if (a == "-o2")
            s.players[1].options.push_back(v);
        else if (a == "-games" && stringToNumber(v, s.games) && s.games > 0) {
        } else if (a == "-concurrency" && stringToNumber(v, s.concurrency) && s.concurrency > 0) {
        } else if (a == "-tc") {
            // "5000+50" gives 5000 ms and 50 ms. A plain "5000" means no increment at all, not the
            // default of 20.
            const size_t plus = v.find('+');
            long long base = 0, inc = 0;
            if (!stringToNumber(v.substr(0, plus), base) || base <= 0) return false;
            if (plus != std::string::npos && !stringToNumber(v.substr(plus + 1), inc)) return false;
            s.baseMs = base;
            s.incMs = inc;
        } else if (a == "-nodes") {
            long long nodes;
            if (!stringToNumber(v, nodes) || nodes <= 0) return false;
            s.nodes = nodes;
        } else if (a == "-book")
            s.book = v;
        else if (a == "-plies" && stringToNumber(v, s.plies) && s.plies >= 0) {
        } else if (a == "-random" && stringToNumber(v, s.randomPlies) && s.randomPlies >= 0) {
        } else if (a == "-seed") {
            long long seed;
            if (!stringToNumber(v, seed)) return false;
            s.seed = uint64_t(seed);
        } else if (a == "-margin") {
            long long m;
            if (!stringToNumber(v, m) || m < 0) return false;
            s.marginMs = m;
        } else if (a == "-positions")
            s.positions = v;
        else
            return false;
    }
    // Done after the loop so that the second engine follows -e1 wherever it stands on the line.
    // Only the path is copied; options given with -o1 stay with the first engine.
    if (!second) s.players[1].path = s.players[0].path;
    // An odd count gains one game, 101 becoming 102, because each opening is played with both
    // colours.
    s.games += s.games % 2;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Settings s;
    if (!parseArgs(argc, argv, s)) {
        std::cerr << usage;
        return 2;
    }
    // Without this, writing to an engine that has crashed would end the whole match by signal; now
    // the write fails and only that game is lost.
    signal(SIGPIPE, SIG_IGN);
    match::OpeningBook book;
    // With -plies 0 the book is never opened, and randomLine returns an empty line.
    if (s.plies > 0 && !book.load(s.book)) {
        std::cerr << "cannot read the book " << s.book << std::endl;
        return 2;
    }
    std::ofstream posOut;
    if (!s.positions.empty()) {
        posOut.open(s.positions, std::ios::trunc);
        if (!posOut) {
            std::cerr << "cannot write " << s.positions << std::endl;
            return 2;
        }
    }

    // Openings are drawn in order by one generator, so a seed names the same openings whatever
    // the concurrency.
    Random rnd(s.seed);
    std::vector<std::vector<std::string>> openings(size_t(s.games / 2));
    for (auto& o : openings) {
        o = book.randomLine(rnd, s.plies, s.uniform);
        match::Game g;
        for (const std::string& m : o) g.play(m);
        for (int i = 0; i < s.randomPlies; i++) {
            std::string reason;
            // Stops before a finished position, which also guarantees that the legal move list
            // drawn from below is not empty.
            if (g.adjudicate(reason) != match::Result::NONE) break;
            Position pos = g.position();
            MoveList legal;
            MoveGen::generateLegal(pos, legal);
            const std::string m = TextIO::moveToUciString(legal[rnd.nextInt(legal.size)]);
            g.play(m);
            o.push_back(m);
        }
    }

    // Results are kept per game and written in game order, so output files do not depend on
    // which game finished first.
    std::vector<GameOutcome> outcomes(size_t(s.games));
    std::vector<bool> done(size_t(s.games), false);
    size_t written = 0;
    match::Score score;
    // Guards score, outcomes, done, written and both output streams. The games themselves are
    // played outside it, otherwise they would run one after another.
    std::mutex mutex;
    std::atomic<int> nextGame{0};
    auto worker = [&]() {
        while (true) {
            // The atomic increment hands each number to exactly one worker. Games 0 and 1 share
            // opening 0, games 2 and 3 opening 1.
            const int g = nextGame++;
            if (g >= s.games) return;
            const int whitePlayer = g % 2; // first engine has white in even games
            GameOutcome o = playGame(s, whitePlayer, openings[size_t(g / 2)]);
            std::lock_guard<std::mutex> lock(mutex);
            const bool firstWhite = whitePlayer == 0;
            // Counts from the first engine's side: in game 1 it has black, so BLACK_WINS is a win
            // for it.
            if (o.result == match::Result::DRAW)
                score.draws++;
            else if ((o.result == match::Result::WHITE_WINS) == firstWhite)
                score.wins++;
            else
                score.losses++;
            if (!s.quiet) {
                std::cout << "game " << g + 1 << ": " << (firstWhite ? "e1-e2 " : "e2-e1 ")
                          << match::resultText(o.result) << " (" << o.reason << ", "
                          << o.game.moves().size() << " plies)  score " << score.wins << "-"
                          << score.losses << "-" << score.draws << std::endl;
            }
            outcomes[size_t(g)] = std::move(o);
            done[size_t(g)] = true;
            // If game 1 finishes before game 0, it waits here; the worker that delivers game 0
            // then writes both.
            while (written < done.size() && done[written]) {
                GameOutcome& w = outcomes[written];
                if (posOut.is_open()) {
                    match::Game replay(w.game.startPosition());
                    // The opening's real length is used, since a line may be shorter than -plies
                    // or longer through random moves.
                    const size_t book = openings[written / 2].size();
                    for (size_t i = 0; i < w.game.moves().size(); i++) {
                        if (i >= book)
                            posOut << TextIO::toFEN(replay.position()) << ";"
                                   << match::resultText(w.result) << ";" << w.game.moves()[i]
                                   << "\n";
                        // Played after the line is written, so each FEN is the position in which
                        // the move was chosen, paired with the final result of the game.
                        replay.play(w.game.moves()[i]);
                    }
                }
                w = GameOutcome(); // the record is no longer needed
                written++;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < s.concurrency; i++) threads.emplace_back(worker);
    for (std::thread& t : threads) t.join();

    std::printf("Score of %s vs %s: %d - %d - %d  [%.3f] %d\n", s.players[0].path.c_str(),
                s.players[1].path.c_str(), score.wins, score.losses, score.draws, score.fraction(),
                score.games());
    // For 10 wins, 5 losses and 5 draws the fraction is 0.625 and the difference about +88.7.
    std::printf("Elo difference: %.1f +/- %.1f (95%%)\n", score.eloDiff(), score.eloError());
    return 0;
}
