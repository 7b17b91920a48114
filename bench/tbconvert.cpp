// Tablebase conversions in play: the engine plays both sides through UCI from KBNvK and KRPvKR
// wins of nearly their longest distance to zeroing (found with the Syzygy probes), with the
// Syzygy tables, the Gaviota tables or the generated table as its source. Every move is checked
// against the Syzygy tables: the side to move never lets its value, as the 50-move clock
// stands, drop (a win never becomes a draw, a draw never a loss), a win must end in mate before
// the 50-move rule, and drawn KRPvKR starts must stay drawn; with Syzygy as the source any
// failure fails the run, the other sources are only measured. Prints per game the plies to its
// end, the nodes and the times.
// Usage: tbconvert [ms per move] [games per material and source] [gaviota directory]
//        (defaults 100, 2, Debian's gtb4; the engine of this build, the shared Syzygy tables)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "../test/engineProcess.hpp"
#include "moveGen.hpp"
#include "syzygy/rtb-core-impl.hpp"
#include "textio.hpp"

namespace {

const std::string syzygyDir = ORVANE_SHARED_DIR "/data/syzygy";

std::string selfDir() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    const std::string exe(buf, size_t(n > 0 ? n : 0));
    return exe.substr(0, exe.rfind('/'));
}

struct Rng {
    uint64_t s;
    int square() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return int(s >> 58);
    }
};

/** The distance to zeroing of a white-to-move Syzygy win, -1 for anything else. */
int winDtz(Position& pos) {
    if (MoveGen::canTakeKing(pos) || MoveGen::inCheck(pos)) return -1;
    int success = 0;
    if (Syzygy::probeWdl(pos, success) != 2 || success == 0) return -1;
    const int dtz = Syzygy::probeDtz(pos, success);
    return success ? dtz : -1;
}

/** White-to-move positions of the material (white men after the white king, black after the
 *  black king): draws when minDtz is 0, else wins whose distance to zeroing is at least
 *  minDtz, found by random placement and then climbing: one man at a time moves to the square
 *  that lengthens the distance most. */
std::vector<std::string> findStarts(const std::vector<int>& white, const std::vector<int>& black,
                                    int minDtz, size_t count, uint64_t seed) {
    std::vector<std::string> out;
    Rng rng{seed};
    int best = 0;
    for (int tries = 0; tries < 20000 && out.size() < count; tries++) {
        Position pos;
        std::vector<int> men{WHITE_KING, BLACK_KING};
        men.insert(men.end(), white.begin(), white.end());
        men.insert(men.end(), black.begin(), black.end());
        bool ok = true;
        for (int p : men) {
            const int sq = rng.square();
            if (pos.getPiece(sq) != EMPTY ||
                ((p == WHITE_PAWN || p == BLACK_PAWN) && (sq < 8 || sq >= 56))) {
                ok = false;
                break;
            }
            pos.setPiece(sq, p);
        }
        if (!ok || MoveGen::canTakeKing(pos) || MoveGen::inCheck(pos)) continue;
        int success = 0;
        const int wdl = Syzygy::probeWdl(pos, success);
        if (success == 0) continue;
        if (minDtz == 0) {
            if (wdl == 0) out.push_back(TextIO::toFEN(pos));
            continue;
        }
        int dtz = winDtz(pos);
        if (dtz < 0) continue;
        for (bool better = true; better;) {
            better = false;
            for (int from = 0; from < 64; from++) {
                const int p = pos.getPiece(from);
                if (p == EMPTY) continue;
                for (int to = 0; to < 64; to++) {
                    if (pos.getPiece(to) != EMPTY) continue;
                    if ((p == WHITE_PAWN || p == BLACK_PAWN) && (to < 8 || to >= 56)) continue;
                    Position q = pos;
                    q.clearPiece(from);
                    q.setPiece(to, p);
                    const int d = winDtz(q);
                    if (d > dtz) {
                        pos = q;
                        dtz = d;
                        better = true;
                        break; // the man has left from
                    }
                }
            }
        }
        best = std::max(best, dtz);
        const std::string fen = TextIO::toFEN(pos);
        if (dtz >= minDtz && std::find(out.begin(), out.end(), fen) == out.end())
            out.push_back(fen);
    }
    if (out.size() < count && minDtz > 0)
        std::printf("only %zu starts of distance %d or more; the longest found is %d\n", out.size(),
                    minDtz, best);
    return out;
}

/** The game value for the side to move under the 50-move rule as the clock stands: 1 win,
 *  0 draw, -1 loss; 99 when the tables do not hold the position. */
int gameValue(Position& pos) {
    int success = 0;
    const int wdl = Syzygy::probeWdl(pos, success);
    if (success == 0) return 99;
    if (wdl != 2 && wdl != -2) return 0;
    const int dtz = Syzygy::probeDtz(pos, success);
    if (success == 0) return 99;
    return std::abs(dtz) + pos.halfMoveClock > 100 ? 0 : wdl / 2;
}

struct GameResult {
    bool mate = false, sound = true;
    int plies = 0;
    int64_t nodes = 0, ms = 0;
    std::string end;
};

GameResult play(ChildProcess& e, const std::string& fen, int moveMs, int firstMoveMs,
                int maxPlies) {
    GameResult r;
    Position pos = TextIO::readFEN(fen);
    std::string moves;
    while (true) {
        MoveList legal;
        MoveGen::generateLegal(pos, legal);
        if (legal.size == 0) {
            r.mate = MoveGen::inCheck(pos);
            r.end = r.mate ? "mate" : "stalemate";
            return r;
        }
        if (pos.halfMoveClock >= 100) {
            r.end = "50-move rule";
            return r;
        }
        if (r.plies >= maxPlies) {
            r.end = "move limit";
            return r;
        }
        e.lines.clear();
        e.send("position fen " + fen + (moves.empty() ? "" : " moves" + moves));
        e.send("go movetime " + std::to_string(r.plies == 0 ? firstMoveMs : moveMs));
        std::string line;
        if (!e.waitFor("bestmove", line, 60000)) {
            r.end = "no bestmove";
            r.sound = false;
            return r;
        }
        // The last progress line of the move has its nodes and time.
        int64_t moveNodes = 0, moveTime = 0;
        for (const std::string& l : e.lines) {
            std::istringstream words(l);
            std::string w;
            while (words >> w) {
                if (w == "nodes") words >> moveNodes;
                if (w == "time") words >> moveTime;
            }
        }
        r.nodes += moveNodes;
        r.ms += moveTime;
        const std::string text = line.substr(9, line.find(' ', 9) - 9);
        const Move m = TextIO::uciStringToMove(text);
        bool found = false;
        for (int i = 0; i < legal.size; i++) found |= legal[i] == m;
        if (!found) {
            r.end = "illegal move " + text;
            r.sound = false;
            return r;
        }
        const int before = gameValue(pos);
        UndoRecord ui;
        pos.makeMove(m, ui);
        const int after = gameValue(pos);
        // The mover's value may not drop; tables missing (99) after a promotion are skipped.
        if (before != 99 && after != 99 && -after < before) {
            r.end = "value dropped at ply " + std::to_string(r.plies) + " by " + text;
            r.sound = false;
            return r;
        }
        moves += " " + text;
        r.plies++;
    }
}

} // namespace

int main(int argc, char** argv) {
    const int moveMs = argc > 1 ? std::atoi(argv[1]) : 100;
    const int games = argc > 2 ? std::atoi(argv[2]) : 2;
    const std::string gtb = argc > 3 ? argv[3] : "/usr/share/gaviotatb/gtb4";
    if (moveMs < 1 || games < 1) {
        std::fprintf(stderr, "usage: tbconvert [ms per move] [games] [gaviota directory]\n");
        return 1;
    }
    Syzygy::init(syzygyDir);
    struct Material {
        const char* name;
        std::vector<int> white, black;
        int minDtz;
    } materials[] = {
        {"KBNvK", {WHITE_BISHOP, WHITE_KNIGHT}, {}, 64},
        {"KRPvKR", {WHITE_ROOK, WHITE_PAWN}, {BLACK_ROOK}, 66},
        {"KRPvKR", {WHITE_ROOK, WHITE_PAWN}, {BLACK_ROOK}, 0}, // draws that must stay draws
    };
    struct Source {
        const char* name;
        std::vector<std::string> options;
        int firstMoveMs; // the generator needs a few seconds for its table
    } sources[] = {
        {"Syzygy", {"SyzygyPath value " + syzygyDir}, moveMs},
        {"Gaviota", {"GaviotaTbPath value " + gtb}, moveMs},
        {"generator", {}, std::max(moveMs, 4000)},
    };
    const std::string engine = selfDir() + "/../" + ORVANE_VARIANT_NAME;
    int failures = 0;
    for (const Material& mat : materials) {
        const std::vector<std::string> starts =
            findStarts(mat.white, mat.black, mat.minDtz, size_t(games), 0x5eed + mat.minDtz);
        for (const std::string& fen : starts) {
            Position pos = TextIO::readFEN(fen);
            int success = 0;
            const int dtz = mat.minDtz > 0 ? Syzygy::probeDtz(pos, success) : 0;
            for (const Source& src : sources) {
                // Only the Syzygy tables hold KRPvKR.
                if (mat.white.size() + mat.black.size() > 2 && std::string(src.name) != "Syzygy")
                    continue;
                ChildProcess e({engine});
                e.send("setoption name Hash value 64");
                for (const std::string& o : src.options) e.send("setoption name " + o);
                e.send("ucinewgame");
                const bool draw = mat.minDtz == 0;
                const int64_t t0 = nowMs();
                const GameResult r = play(e, fen, moveMs, src.firstMoveMs, draw ? 150 : 400);
                e.send("quit");
                const int64_t wall = nowMs() - t0;
                // The check is on the Syzygy tables, which hold these materials; the other
                // sources are measured only (Debian's Gaviota tables have three men).
                const bool ok = r.sound && r.mate != draw;
                if (std::string(src.name) == "Syzygy") failures += !ok;
                std::printf("%-6s %-9s dtz %3d: %-12s after %3d plies, %10lld nodes, searches "
                            "%6lld ms, game %6lld ms  %s\n",
                            mat.name, src.name, dtz, r.end.c_str(), r.plies, (long long)r.nodes,
                            (long long)r.ms, (long long)wall, fen.c_str());
                std::fflush(stdout);
            }
        }
    }
    std::printf("%s\n",
                failures == 0 ? "every win converted, every draw held" : "SOME RESULTS NOT KEPT");
    return failures == 0 ? 0 : 1;
}
