// Compares the engine's Syzygy probes with Debian's fathom library (a black box) on the same
// table files: win/draw/loss and distance to zeroing of every position of the tables of up to
// four men (--exhaustive), or of random positions (--sample=N per table), with en-passant
// positions in tables where both sides have pawns.
//   syzygyCompare [--path=DIR] [--exhaustive] [--sample=N] [--seed=S] [--jobs=J] [--wdl-only]
//                 [--one-colour] [TABLE...]
// Exhaustive runs place the white king on files a-d (in the a1-d1-d4 triangle without pawns),
// since the other placements are mirror images that read the same table entries; --one-colour
// also leaves out the colour-exchanged positions, which read the same entries as well.
// Prints one line per table and a total; exit code 1 when any position differs. The one
// accepted difference: a won position whose distance-to-zeroing file stores the other side,
// where a mate in one counts 2 plies here and 1 in the peer.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fathomPeer.hpp"
#include "moveGen.hpp"
#include "syzygy/rtb-core-impl.hpp"
#include "textio.hpp"

namespace {

struct Result {
    uint64_t positions = 0;
    uint64_t epPositions = 0;
    uint64_t wdlDiffer = 0;
    uint64_t dtzDiffer = 0;
    uint64_t failures = 0;
    uint64_t dtzIncomplete = 0; // a table that the distance probe needs is missing
    uint64_t mateInOne = 0;
    double seconds = 0;
};

struct Options {
    std::string path = ORVANE_SHARED_DIR "/data/syzygy";
    bool exhaustive = false;
    uint64_t sample = 20000;
    uint64_t seed = 1;
    int jobs = 4;
    int verbose = 5; // mismatches printed per table
    bool wdlOnly = false;
    bool oneColour = false; // exhaustive: only the name's first side as white
};

bool isMate(Position& pos) {
    MoveList ml;
    MoveGen::generateLegal(pos, ml);
    return ml.size == 0 && MoveGen::inCheck(pos);
}

bool hasMateInOne(Position& pos) {
    MoveList ml;
    MoveGen::generateLegal(pos, ml);
    for (int i = 0; i < ml.size; i++) {
        UndoRecord ui;
        pos.makeMove(ml[i], ui);
        bool mate = isMate(pos);
        pos.undoMove(ml[i], ui);
        if (mate) return true;
    }
    return false;
}

class Comparer {
public:
    Comparer(const Options& o, Result& r) : oneColour(o.oneColour), opt(o), res(r) {}

    void compare(Position& pos) {
        res.positions++;
        if (pos.enPassantSquare >= 0) res.epPositions++;
        const FathomPeer::Boards b = FathomPeer::boards(pos);
        int success;
        int w = Syzygy::probeWdl(pos, success);
        int fw;
        if (success == 0 || !FathomPeer::wdl(b, fw)) {
            report(pos, "probe failed", success, w, 0);
            res.failures++;
            return;
        }
        if (w != fw) {
            res.wdlDiffer++;
            report(pos, "wdl", w, fw, 0);
        }
        if (opt.wdlOnly) return;
        // Among the sampled tables of five men, a distance probe may need a table of the
        // promoted material, which is not there; either side then fails.
        int d = Syzygy::probeDtz(pos, success);
        if (success == 0) {
            res.dtzIncomplete++;
            return;
        }
        int fd;
        if (!FathomPeer::dtz(b, fd)) {
            // The peer names mate and stalemate instead of a distance.
            MoveList ml;
            MoveGen::generateLegal(pos, ml);
            if (ml.size == 0) {
                int expect = MoveGen::inCheck(pos) ? -1 : 0;
                if (d != expect) {
                    res.dtzDiffer++;
                    report(pos, "dtz of a finished game", d, expect, 0);
                }
                return;
            }
            res.dtzIncomplete++;
            return;
        }
        if (d != fd) {
            if (d == 2 && fd == 1 && hasMateInOne(pos)) {
                res.mateInOne++;
                return;
            }
            res.dtzDiffer++;
            report(pos, "dtz", d, fd, 0);
        }
    }

    const bool oneColour;

private:
    void report(const Position& pos, const char* what, int ours, int theirs, int) {
        if (printed >= opt.verbose) return;
        printed++;
        std::ostringstream os;
        os << "  " << TextIO::toFEN(pos) << ": " << what << " ours " << ours << " peer " << theirs
           << "\n";
        std::string s = os.str();
        if (::write(2, s.data(), s.size()) < 0) return;
    }

    const Options& opt;
    Result& res;
    int printed = 0;
};

/** The men of a table name, first side as white when swap is false. */
std::vector<int> menOf(const std::string& name, bool swap) {
    std::vector<int> men;
    bool second = false;
    for (char c : name) {
        if (c == 'v') {
            second = true;
            continue;
        }
        const char* letters = "KQRBNP";
        const char* at = std::strchr(letters, c);
        if (!at) continue;
        int white = WHITE_KING + int(at - letters);
        men.push_back(Piece::withColor(white, second == swap));
    }
    return men;
}

bool legalPosition(Position& pos) {
    return !MoveGen::canTakeKing(pos);
}

/** Compares pos with either side to move, and each en-passant variant of it. */
void compareBothSides(Position& pos, Comparer& cmp) {
    for (int side = 0; side < 2; side++) {
        pos.setWhiteToMove(side == 0);
        if (!legalPosition(pos)) continue;
        cmp.compare(pos);
        // En passant: an enemy pawn that may just have made a double step beside an own pawn.
        const bool wtm = pos.whiteToMove;
        const int enemyPawn = wtm ? BLACK_PAWN : WHITE_PAWN;
        const int ownPawn = wtm ? WHITE_PAWN : BLACK_PAWN;
        uint64_t pawns = pos.pieceBitboards[enemyPawn] & BitBoard::rankMask[wtm ? 4 : 3];
        while (pawns) {
            int sq = BitBoard::extractSquare(pawns);
            int pass = wtm ? sq + 8 : sq - 8;
            int start = wtm ? sq + 16 : sq - 16;
            if (pos.squares[pass] != EMPTY || pos.squares[start] != EMPTY) continue;
            int f = sq & 7;
            bool beside = (f > 0 && pos.squares[sq - 1] == ownPawn) ||
                          (f < 7 && pos.squares[sq + 1] == ownPawn);
            if (!beside) continue;
            pos.setEnPassantSquare(pass);
            cmp.compare(pos);
            pos.setEnPassantSquare(-1);
        }
    }
}

void placeAll(Position& pos, const std::vector<int>& men, size_t i, int minSq, bool pawnless,
              Comparer& cmp) {
    if (i == men.size()) {
        compareBothSides(pos, cmp);
        return;
    }
    const int p = men[i];
    const bool pawn = Piece::makeWhite(p) == WHITE_PAWN;
    const bool sameAsPrev = i > 0 && men[i - 1] == p;
    for (int sq = sameAsPrev ? minSq : 0; sq < 64; sq++) {
        if (pos.squares[sq] != EMPTY) continue;
        if (pawn && (sq < 8 || sq >= 56)) continue;
        if (i == 0) {
            // The white king stands on files a-d, and in the a1-d1-d4 triangle without pawns:
            // the other placements are their mirror images.
            int f = sq & 7, r = sq >> 3;
            if (f > 3) continue;
            if (pawnless && (r > f)) continue;
        }
        pos.setPiece(sq, p);
        placeAll(pos, men, i + 1, sq + 1, pawnless, cmp);
        pos.clearPiece(sq);
    }
}

void exhaustive(const std::string& name, Comparer& cmp) {
    const bool symmetric = [&] {
        size_t v = name.find('v');
        return name.substr(0, v) == name.substr(v + 1);
    }();
    for (int swap = 0; swap < (symmetric || cmp.oneColour ? 1 : 2); swap++) {
        std::vector<int> men = menOf(name, swap != 0);
        // The white king first, so that the symmetry restriction applies to it.
        std::stable_sort(men.begin(), men.end(),
                         [](int a, int b) { return (a == WHITE_KING) > (b == WHITE_KING); });
        bool pawnless = std::none_of(men.begin(), men.end(),
                                     [](int p) { return Piece::makeWhite(p) == WHITE_PAWN; });
        Position pos;
        placeAll(pos, men, 0, 0, pawnless, cmp);
    }
}

void sample(const std::string& name, uint64_t n, uint64_t seed, Comparer& cmp) {
    std::mt19937_64 rng(seed ^ std::hash<std::string>()(name));
    const bool bothPawns = [&] {
        size_t v = name.find('v');
        return name.find('P') < v && name.find('P', v) != std::string::npos;
    }();
    uint64_t done = 0;
    for (uint64_t tries = 0; done < n && tries < 50 * n; tries++) {
        const bool swap = rng() & 1;
        std::vector<int> men = menOf(name, swap);
        Position pos;
        const bool wtm = rng() & 1;
        int ep = -1;
        if (bothPawns && (rng() & 3) == 0) {
            // An en-passant set-up: the enemy pawn after its double step, an own pawn beside it.
            const int f = int(rng() % 8);
            const int side = (f == 0) ? 1 : (f == 7) ? -1 : ((rng() & 1) ? 1 : -1);
            const int sq = wtm ? 32 + f : 24 + f;
            const int enemyPawn = wtm ? BLACK_PAWN : WHITE_PAWN;
            const int ownPawn = wtm ? WHITE_PAWN : BLACK_PAWN;
            auto take = [&](int p) {
                auto it = std::find(men.begin(), men.end(), p);
                if (it == men.end()) return false;
                men.erase(it);
                return true;
            };
            if (take(enemyPawn) && take(ownPawn)) {
                pos.setPiece(sq, enemyPawn);
                pos.setPiece(sq + side, ownPawn);
                ep = wtm ? sq + 8 : sq - 8;
            } else {
                continue;
            }
        }
        const int pass = ep, start = ep < 0 ? -1 : (wtm ? ep + 8 : ep - 8);
        bool ok = true;
        for (int p : men) {
            int sq, guard = 0;
            do {
                sq = int(rng() % 64);
                if (++guard > 1000) break;
            } while (pos.squares[sq] != EMPTY || sq == pass || sq == start ||
                     (Piece::makeWhite(p) == WHITE_PAWN && (sq < 8 || sq >= 56)));
            if (guard > 1000) {
                ok = false;
                break;
            }
            pos.setPiece(sq, p);
        }
        if (!ok) continue;
        pos.setWhiteToMove(wtm);
        if (!legalPosition(pos)) continue;
        pos.setEnPassantSquare(ep);
        done++;
        cmp.compare(pos);
    }
}

std::vector<std::string> tablesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string f = e->d_name;
            if (f.size() > 5 && f.substr(f.size() - 5) == ".rtbw")
                names.push_back(f.substr(0, f.size() - 5));
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
}

Result runTable(const Options& opt, const std::string& name) {
    Result res;
    // The count lines of both libraries are not wanted here.
    std::streambuf* saved = std::cout.rdbuf(nullptr);
    Syzygy::init(opt.path);
    std::cout.rdbuf(saved);
    int out = ::dup(1);
    if (std::freopen("/dev/null", "w", stdout)) {
        tb_init(opt.path.c_str());
        std::fflush(stdout);
        ::dup2(out, 1);
    }
    ::close(out);
    Comparer cmp(opt, res);
    auto t0 = std::chrono::steady_clock::now();
    const int men = int(name.size()) - 1;
    if (opt.exhaustive && men <= 4)
        exhaustive(name, cmp);
    else
        sample(name, opt.sample, opt.seed, cmp);
    res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return res;
}

void printLine(const std::string& name, const Result& r) {
    std::printf("%-8s %11llu positions (%llu en passant)  wdl differ %llu  dtz differ %llu  "
                "failed %llu  dtz incomplete %llu  mate-in-one 2/1 %llu  %.1f s\n",
                name.c_str(), (unsigned long long)r.positions, (unsigned long long)r.epPositions,
                (unsigned long long)r.wdlDiffer, (unsigned long long)r.dtzDiffer,
                (unsigned long long)r.failures, (unsigned long long)r.dtzIncomplete,
                (unsigned long long)r.mateInOne, r.seconds);
    std::fflush(stdout);
}

bool parseNumber(const char* s, uint64_t& v) {
    char* end;
    unsigned long long x = std::strtoull(s, &end, 10);
    if (*s == 0 || *end != 0) return false;
    v = x;
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    Options opt;
    std::vector<std::string> names;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        uint64_t v;
        if (a.rfind("--path=", 0) == 0)
            opt.path = a.substr(7);
        else if (a == "--wdl-only")
            opt.wdlOnly = true;
        else if (a == "--one-colour")
            opt.oneColour = true;
        else if (a == "--exhaustive")
            opt.exhaustive = true;
        else if (a.rfind("--sample=", 0) == 0 && parseNumber(a.c_str() + 9, v))
            opt.sample = v;
        else if (a.rfind("--seed=", 0) == 0 && parseNumber(a.c_str() + 7, v))
            opt.seed = v;
        else if (a.rfind("--jobs=", 0) == 0 && parseNumber(a.c_str() + 7, v) && v > 0 && v < 256)
            opt.jobs = int(v);
        else if (!a.empty() && a[0] != '-')
            names.push_back(a);
        else {
            std::fprintf(stderr, "usage: syzygyCompare [--path=DIR] [--exhaustive] [--sample=N] "
                                 "[--seed=S] [--jobs=J] [--wdl-only] [--one-colour] [TABLE...]\n");
            return 2;
        }
    }
    if (names.empty()) names = tablesIn(opt.path);
    if (names.empty()) {
        std::fprintf(stderr, "no tables in %s\n", opt.path.c_str());
        return 2;
    }

    // One child process per table: the peer's distance probe is not thread-safe.
    struct Running {
        pid_t pid;
        int fd;
        std::string name;
    };
    std::vector<Running> running;
    Result total;
    bool bad = false;
    auto reap = [&](size_t k) {
        Result r;
        bool got = ::read(running[k].fd, &r, sizeof(r)) == ssize_t(sizeof(r));
        int status = 0;
        ::waitpid(running[k].pid, &status, 0);
        ::close(running[k].fd);
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("%-8s crashed or failed\n", running[k].name.c_str());
            bad = true;
        } else {
            printLine(running[k].name, r);
            total.positions += r.positions;
            total.epPositions += r.epPositions;
            total.wdlDiffer += r.wdlDiffer;
            total.dtzDiffer += r.dtzDiffer;
            total.failures += r.failures;
            total.mateInOne += r.mateInOne;
            total.dtzIncomplete += r.dtzIncomplete;
            total.seconds += r.seconds;
        }
        running.erase(running.begin() + long(k));
    };
    for (const std::string& name : names) {
        while (int(running.size()) >= opt.jobs) reap(0);
        int fds[2];
        if (::pipe(fds) != 0) return 2;
        std::fflush(stdout);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            Result r = runTable(opt, name);
            ssize_t n = ::write(fds[1], &r, sizeof(r));
            ::_exit(n == ssize_t(sizeof(r)) ? 0 : 1);
        }
        ::close(fds[1]);
        running.push_back({pid, fds[0], name});
    }
    while (!running.empty()) reap(0);
    printLine("total", total);
    // Every table of up to four men has the smaller tables its distance probes need.
    return bad || total.wdlDiffer || total.dtzDiffer || total.failures ? 1 : 0;
}
