#include "tbprobe.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "computerPlayer.hpp"
#include "endgameSolver.hpp"
#include "engineProcess.hpp"
#include "fifoRelease.hpp"
#include "gaviotaLibrary.hpp"
#include "moveGen.hpp"
#include "parameters.hpp"
#include "syzygy/rtb-core-impl.hpp"
#include "textio.hpp"

#if !defined(ORVANE_SANITIZED)
// A build that does not define this counts as unsanitised, which lets the exhaustive KQvK test
// run.
#define ORVANE_SANITIZED 0
#endif

namespace {

const std::string gtb4 = "/usr/share/gaviotatb/gtb4";
// Adjacent literals are joined by the compiler, so ORVANE_SHARED_DIR has to expand to a string
// literal.
const std::string syzygyDir = ORVANE_SHARED_DIR "/data/syzygy";

// Reduces a score to -1, 0 or 1. Doubled, it matches the Syzygy scale where a win is 2 and a loss
// is -2, as long as the 50-move rule spoils neither.
int sign(int v) {
    return (v > 0) - (v < 0);
}

/** The Syzygy tables' win/draw/loss value (-2 to 2) of pos, an independent source. */
int syzygyWdl(Position& pos) {
    // Loads the tables on first use. A count of 0 means none are loaded; tables that an earlier
    // set-up found are kept as they are.
    if (Syzygy::largestPieceCount == 0) Syzygy::init(syzygyDir);
    int success = 0;
    const int v = Syzygy::probeWdl(pos, success);
    // A failed probe also returns a value, so without this check a missing table could pass for a
    // draw.
    EXPECT_NE(0, success) << TextIO::toFEN(pos);
    return v;
}

/** The position's men as the library sees them, for keying the fake's answers. */
std::string menKey(int side, const unsigned* wSq, const unsigned* bSq, const unsigned char* wPc,
                   const unsigned char* bPc) {
    std::string k = side == 0 ? "w" : "b";
    // Both square lists end with 64, one past the last square. White Kd1-side example: queen d1
    // and king e1 against king e8, White to move, gives "w W3:5 W4:6 B60:6".
    for (int i = 0; wSq[i] != 64; i++)
        k += " W" + std::to_string(wSq[i]) + ":" + char('0' + wPc[i]);
    for (int i = 0; bSq[i] != 64; i++)
        k += " B" + std::to_string(bSq[i]) + ":" + char('0' + bPc[i]);
    return k;
}

/** The same key computed from a position, independently of the adapter. */
std::string menKey(const Position& pos) {
    // Indexed by the engine's piece code: the empty square first, then king to pawn for White and
    // again for Black. The digits run the other way, 6 for the king down to 1 for the pawn.
    static const char code[PIECE_CODES] = {0,   '6', '5', '4', '3', '2', '1',
                                           '6', '5', '4', '3', '2', '1'};
    std::string w, b;
    // Squares are visited in ascending order and keys are compared as strings, so the adapter must
    // list its men in ascending order too, or the fake finds no answer.
    for (int sq = 0; sq < 64; sq++) {
        const int p = pos.getPiece(sq);
        if (p == EMPTY) continue;
        (Piece::isWhite(p) ? w : b) +=
            std::string(Piece::isWhite(p) ? " W" : " B") + std::to_string(sq) + ":" + code[p];
    }
    // The two colours are gathered apart because the scan meets them mixed by square, while the
    // library's arrays keep White and Black separate.
    return (pos.whiteToMove ? "w" : "b") + w + b;
}

/** A stand-in for the library: records what the adapter asks and answers probes from a table
 *  keyed by the men and side to move. Path lists are heap arrays, so that the sanitizer sees
 *  a list used after its release or released twice. */
struct FakeGaviota {
    // An info of 0 is a draw, 1 a mate by White and 2 a mate by Black, whoever is to move; 3 and 7
    // serve as answers without a score. The plies count from the position itself.
    struct Answer {
        unsigned info, plies;
    };

    GaviotaLibrary lib{};
    GaviotaLibrary* saved;
    int savedSyzygyLargest;
    // Two bits stand for each table size: 0x03 for 3 men, 0x0c for 4 and 0x30 for 5.
    unsigned mask = 0;
    int inits = 0, restarts = 0, cacheInits = 0, cacheRestarts = 0, probes = 0;
    size_t cacheBytes = 0;
    int wdlFraction = 0;
    // Raised by pathsInit and lowered by pathsDone. pathsAdd trades one array for another and
    // leaves it alone, so after a set-up it should be 1 and after the final release 0.
    int liveLists = 0;
    std::vector<std::string> listAtInit; // the list handed to the last init or restart
    unsigned lastCastling = 0;
    std::map<std::string, Answer> answers;

    // The lambdas below capture nothing and reach the fake through this pointer, so only one
    // FakeGaviota may be alive at a time.
    static FakeGaviota* active;

    FakeGaviota() {
        active = this;
        lib.pathsInit = [] {
            active->liveLists++;
            const char** l = new const char*[1];
            l[0] = nullptr;
            return l;
        };
        lib.pathsAdd = [](const char** l, const char* path) {
            std::vector<std::string> pieces;
            // The loop handles the terminating zero like a separator before it stops, so a last
            // piece without a semicolon is still taken. Empty pieces are dropped: ";;a;b;" yields
            // "a" and "b".
            for (const char* c = path;; c++) {
                if (*c == ';' || *c == 0) {
                    if (c > path) pieces.emplace_back(path, c);
                    path = c + 1;
                }
                if (*c == 0) break;
            }
            size_t n = 0;
            while (l[n]) n++;
            // Room for the old entries, the new ones and the closing null that the other list
            // functions use to find the end.
            const char** m = new const char*[n + pieces.size() + 1];
            for (size_t i = 0; i < n; i++) m[i] = l[i];
            for (const std::string& piece : pieces) {
                char* copy = new char[piece.size() + 1];
                std::strcpy(copy, piece.c_str());
                m[n++] = copy;
            }
            m[n] = nullptr;
            // Just the old array is freed. Its strings now belong to the new one, and freeing them
            // here would leave dangling entries.
            delete[] l;
            return m;
        };
        lib.pathsDone = [](const char** l) -> const char** {
            // Accepts a list that was never created, which is what the destructor passes when a
            // test made no set-up. The null result lets a caller overwrite its pointer to the
            // released list.
            if (!l) return nullptr;
            for (size_t i = 0; l[i]; i++) delete[] l[i];
            delete[] l;
            active->liveLists--;
            return nullptr;
        };
        // A null result stands for a set-up without a message. The compression scheme has to be 4
        // here and in restart.
        lib.init = [](int, int scheme, const char** l) -> char* {
            EXPECT_EQ(4, scheme);
            active->inits++;
            active->remember(l);
            return nullptr;
        };
        lib.restart = [](int, int scheme, const char** l) -> char* {
            EXPECT_EQ(4, scheme);
            active->restarts++;
            active->remember(l);
            return nullptr;
        };
        lib.cacheInit = [](size_t bytes, int fraction) {
            active->cacheInits++;
            active->cacheBytes = bytes;
            active->wdlFraction = fraction;
            return 1;
        };
        lib.cacheRestart = [](size_t bytes, int fraction) {
            active->cacheRestarts++;
            active->cacheBytes = bytes;
            active->wdlFraction = fraction;
            return 1;
        };
        // Read at call time, so a test can change the mask between two set-ups.
        lib.availability = [] { return active->mask; };
        lib.probeDTM = [](unsigned side, unsigned ep, unsigned castling, const unsigned* wSq,
                          const unsigned* bSq, const unsigned char* wPc, const unsigned char* bPc,
                          unsigned* info, unsigned* plies) {
            return active->answer(side, ep, castling, wSq, bSq, wPc, bPc, info, plies);
        };
        lib.probeWDL = [](unsigned side, unsigned ep, unsigned castling, const unsigned* wSq,
                          const unsigned* bSq, const unsigned char* wPc, const unsigned char* bPc,
                          unsigned* info) {
            // The shared answer routine writes a distance as well; a win/draw/loss probe has
            // nowhere to return it, so it ends in this local.
            unsigned plies;
            return active->answer(side, ep, castling, wSq, bSq, wPc, bPc, info, &plies);
        };
        saved = gaviotaLibrary;
        // The fake must be in place before any set-up call, otherwise the real library would
        // receive it. The current path, cache size and share are then cleared so that the next
        // initialize sees a change and really sets up.
        gaviotaLibrary = &lib;
        TBProbe::initLongestMate();
        TBProbe::gaviotaMaxPieces = 0;
        TBProbe::currentGaviotaPath = "";
        TBProbe::currentGaviotaCacheMB = 0;
        TBProbe::currentGaviotaWdlFraction = 0;
        savedSyzygyLargest = Syzygy::largestPieceCount;
        // Hides Syzygy tables loaded by earlier tests. Their size feeds both the Gaviota cache
        // share and the piece limit, so the expected values would otherwise depend on test order.
        Syzygy::largestPieceCount = 0;
    }
    ~FakeGaviota() {
        // Releases the list that the last set-up left in the library record. This has to happen
        // while active is still set, because pathsDone lowers the live count through it.
        lib.pathsDone(lib.paths);
        EXPECT_EQ(0, liveLists) << "path lists leaked";
        gaviotaLibrary = saved;
        Syzygy::largestPieceCount = savedSyzygyLargest;
        // The tables counted so far existed in the fake alone; with the real library back, a limit
        // left above 0 would promise tables that were never opened.
        TBProbe::gaviotaMaxPieces = 0;
        active = nullptr;
    }

    void remember(const char** l) {
        // Copies the strings, since the list itself may be released before the test looks at it.
        listAtInit.clear();
        for (size_t i = 0; l[i]; i++) listAtInit.push_back(l[i]);
    }
    int answer(unsigned side, unsigned, unsigned castling, const unsigned* wSq, const unsigned* bSq,
               const unsigned char* wPc, const unsigned char* bPc, unsigned* info,
               unsigned* plies) {
        probes++;
        // Recorded before the refusal below, so a test can check the coding of castling rights
        // even though such a probe gets no answer.
        lastCastling = castling;
        if (castling != 0) return 0;
        auto it = answers.find(menKey(int(side), wSq, bSq, wPc, bPc));
        // On a miss, info and plies stay untouched, so a caller may read them only after a result
        // of 1.
        if (it == answers.end()) return 0;
        *info = it->second.info;
        *plies = it->second.plies;
        return 1;
    }
    void setAnswer(const std::string& fen, unsigned info, unsigned plies) {
        // The key holds the men and the side to move. Clock, castling rights and en-passant square
        // of the FEN are lost, so positions that differ just in these share one answer.
        answers[menKey(TextIO::readFEN(fen))] = {info, plies};
    }
};
FakeGaviota* FakeGaviota::active = nullptr;

// ---------------------------------------------------------------------------------------------
// Against Debian's library and its 3-men tables

TEST(TBProbeGaviotaTest, MateDistancesFromRealTables) {
    TBProbe::gaviotaInit(gtb4, 8, 96);
    TBProbe::initLongestMate();
    // The assertion stops the test when the 3-men files are absent, before the probes fail one by
    // one.
    ASSERT_EQ(3, TBProbe::gaviotaMaxPieces);
    // A distance score uses the actual mate, the win/draw/loss score the longest mate of the
    // material. For KQvK the latter is 20 plies, hence 31979 at ply 0 and 31975 at ply 4. Losses
    // mirror this: mated in 16 plies at ply 3 gives 16 + 3 - 31999 = -31980.
    struct {
        const char* fen;
        int ply, dtm, wdl;
    } cases[] = {
        {"4k3/8/8/8/8/8/8/3QK3 w - - 0 1", 0, 31999 - 15, 31979},
        {"4k3/8/8/8/8/8/8/3QK3 w - - 0 1", 4, 31999 - 15 - 4, 31979 - 4},
        {"3qk3/8/8/8/8/8/8/4K3 b - - 0 1", 0, 31999 - 15, 31979}, // colours swapped
        {"3qk3/8/8/8/8/8/8/4K3 w - - 0 1", 3, 16 + 3 - 31999, 3 - 31979},
        {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", 2, 0, 0},                 // stalemate
        {"7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", 5, 5 - 31999, 5 - 31979}, // checkmate
        {"8/8/8/8/8/8/4k3/4B1K1 w - - 0 1", 0, 0, 0},
        {"8/8/8/4k3/8/8/4P3/4K3 w - - 0 1", 0, 0, 0}, // opposition: draw
    };
    for (const auto& c : cases) {
        Position pos = TextIO::readFEN(c.fen);
        const Position before = pos;
        // Started at 1, which no case expects, so a probe that succeeds without writing its result
        // is caught even for draws.
        int dtm = 1, wdl = 1;
        EXPECT_TRUE(TBProbe::gaviotaProbeDTM(pos, c.ply, dtm)) << c.fen;
        EXPECT_TRUE(TBProbe::gaviotaProbeWDL(pos, c.ply, wdl)) << c.fen;
        EXPECT_EQ(c.dtm, dtm) << c.fen;
        EXPECT_EQ(c.wdl, wdl) << c.fen;
        EXPECT_EQ(2 * sign(wdl), syzygyWdl(pos)) << c.fen;
        // The probes take the position by non-const reference and may make moves on it, so they
        // have to hand it back unchanged.
        EXPECT_EQ(before, pos);
    }
}

/** gtb4 written with as many characters as asked for (at least its own), by "./" steps. */
std::string gtb4OfLength(size_t n) {
    const std::string tail = gtb4.substr(1);
    std::string s = "/";
    while (s.size() + 2 + tail.size() <= n) s += "./";
    if (s.size() + tail.size() < n) s += "/";
    return s + tail;
}

// Every set-up starts afresh: empty pieces of the list are skipped, missing directories and
// directories too long for the library's file names give no tables, and the tables answer
// again after any number of re-initialisations.
TEST(TBProbeGaviotaTest, PathListsAndReinitialisation) {
    TBProbe::initLongestMate();
    ASSERT_EQ(1009u, gtb4OfLength(1009).size());
    ASSERT_EQ(1010u, gtb4OfLength(1010).size());
    struct {
        std::string path;
        int cacheMB, maxPieces;
    } cases[] = {
        {std::string(4163, 'a'), 1, 0},
        {std::string(5000, 'a') + ";" + gtb4, 1, 3},
        {gtb4OfLength(1009), 1, 3},
        {gtb4OfLength(1010), 1, 0},
        {gtb4OfLength(1010) + ";" + gtb4OfLength(1009), 1, 3},
        {"", 1, 0},
        {";;" + gtb4 + ";", 4, 3},
        {"/nonexistent/gtb", 16, 0},
        {"/nonexistent/gtb;" + gtb4, 1, 3},
        {";", 32, 0},
        {gtb4 + "/", 2047, 3},
        {"no/such/relative/dir;;", 2, 0},
        {gtb4 + ";" + gtb4, 64, 3},
        {gtb4, 1, 3},
    };
    for (const auto& c : cases) {
        TBProbe::gaviotaInit(c.path, c.cacheMB, 96);
        EXPECT_EQ(c.maxPieces, TBProbe::gaviotaMaxPieces) << c.path;
        Position pos = TextIO::readFEN("4k3/8/8/8/8/8/8/3QK3 w - - 0 1");
        int dtm = 0;
        EXPECT_EQ(c.maxPieces == 3, TBProbe::gaviotaProbeDTM(pos, 0, dtm)) << c.path;
        EXPECT_EQ(c.maxPieces == 3 ? 31999 - 15 : 0, dtm) << c.path;
    }
}

/** A scratch copy of gtb4, removed with its files. */
struct Gtb4Copy {
    Gtb4Copy() {
        char tmpl[] = "/tmp/orvaneGtbXXXXXX";
        dir = mkdtemp(tmpl);
        for (const auto& f : std::filesystem::directory_iterator(gtb4))
            std::filesystem::copy_file(f.path(), dir + "/" + f.path().filename().string());
    }
    ~Gtb4Copy() {
        std::error_code ec; // a child's files that vanish meanwhile are no fault
        std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string& name) const { return dir + "/" + name; }
    std::string dir;
};

std::string readBytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What may take the place of kqk.gtb.cp4 and must never reach the library, which waits on a
// FIFO for ever and reads past a short header: the table then counts as missing, a damaged
// one with a message, and the other tables still answer. Cut and flipped data inside a
// sound header are left to the library, which fails on them cleanly.
TEST(TBProbeGaviotaTest, UnsoundTableFilesCountAsMissing) {
    TBProbe::initLongestMate();
    const std::string kqk = readBytes(gtb4 + "/kqk.gtb.cp4");
    ASSERT_EQ(9443u, kqk.size());
    auto flipped = [&](size_t at) {
        std::string b = kqk;
        b[at] = char(b[at] ^ 0x40);
        return b;
    };
    enum Kind { BYTES, FIFO, DEVICE, FOLDER };
    enum Answer { MISSING, RIGHT, ANY };
    const struct {
        const char* what;
        Kind kind;
        std::string bytes;
        bool reported;
        Answer kqkAnswer;
    } cases[] = {
        {"empty", BYTES, "", true, MISSING},
        {"1 byte", BYTES, kqk.substr(0, 1), true, MISSING},
        {"16 bytes", BYTES, kqk.substr(0, 16), true, MISSING},
        {"32 bytes", BYTES, kqk.substr(0, 32), true, MISSING},
        {"offsets cut", BYTES, kqk.substr(0, 59), true, MISSING},
        {"cut to 10 %", BYTES, kqk.substr(0, kqk.size() / 10), true, MISSING},
        {"one byte short", BYTES, kqk.substr(0, kqk.size() - 1), true, MISSING},
        {"one byte more", BYTES, kqk + '\0', false, RIGHT},
        {"header length flipped", BYTES, flipped(34), true, MISSING},
        {"offset flipped", BYTES, flipped(0x2e), true, MISSING},
        {"data flipped", BYTES, flipped(5000), false, ANY},
        {"FIFO", FIFO, "", false, MISSING},
        {"device", DEVICE, "", false, MISSING},
        {"folder", FOLDER, "", false, MISSING},
    };
    const std::string kqkFen = "4k3/8/8/8/8/8/8/3QK3 w - - 0 1";
    const std::string krkFen = "4k3/8/8/8/8/8/8/3RK3 w - - 0 1";
    TBProbe::gaviotaInit(gtb4, 4, 96);
    Position krk = TextIO::readFEN(krkFen);
    int krkDtm = 0, krkWdl = 0;
    ASSERT_TRUE(TBProbe::gaviotaProbeDTM(krk, 0, krkDtm));
    ASSERT_TRUE(TBProbe::gaviotaProbeWDL(krk, 0, krkWdl));

    for (const auto& c : cases) {
        Gtb4Copy copy;
        const std::string file = copy.file("kqk.gtb.cp4");
        std::vector<std::string> fifos;
        ASSERT_EQ(0, unlink(file.c_str()));
        switch (c.kind) {
        case BYTES:
            std::ofstream(file, std::ios::binary) << c.bytes;
            break;
        case FIFO:
            ASSERT_EQ(0, mkfifo(file.c_str(), 0600));
            fifos.push_back(file);
            break;
        case DEVICE:
            ASSERT_EQ(0, symlink("/dev/zero", file.c_str()));
            break;
        case FOLDER:
            ASSERT_EQ(0, mkdir(file.c_str(), 0700));
            break;
        }
        std::string out;
        ASSERT_TRUE(endsWithoutWaitingOnFifos(
            fifos,
            [&] {
                testing::internal::CaptureStdout();
                TBProbe::gaviotaInit(copy.dir, 4, 96);
                out = testing::internal::GetCapturedStdout();
            },
            10000))
            << c.what;
        EXPECT_EQ(c.reported ? "Gaviota table " + file + " is damaged and not used\n" : "", out)
            << c.what;
        EXPECT_EQ(3, TBProbe::gaviotaMaxPieces) << c.what;
        Position pos = TextIO::readFEN(kqkFen);
        int dtm = 0, wdl = 0;
        const bool dtmFound = TBProbe::gaviotaProbeDTM(pos, 0, dtm);
        const bool wdlFound = TBProbe::gaviotaProbeWDL(pos, 0, wdl);
        if (c.kqkAnswer == MISSING) {
            EXPECT_FALSE(dtmFound) << c.what;
            EXPECT_FALSE(wdlFound) << c.what;
        } else if (c.kqkAnswer == RIGHT) {
            EXPECT_TRUE(dtmFound && wdlFound) << c.what;
            EXPECT_EQ(31984, dtm) << c.what;
            EXPECT_EQ(31979, wdl) << c.what;
        }
        int d = 0, w = 0;
        EXPECT_TRUE(TBProbe::gaviotaProbeDTM(krk, 0, d)) << c.what;
        EXPECT_TRUE(TBProbe::gaviotaProbeWDL(krk, 0, w)) << c.what;
        EXPECT_EQ(krkDtm, d) << c.what;
        EXPECT_EQ(krkWdl, w) << c.what;
        TBProbe::gaviotaInit("", 4, 96); // before the copy goes
    }
}

// Along the path the first sound file of each name is used, through a folder of links that
// lasts until the next set-up; without room for that folder, a directory that holds an unsound
// file is left out.
TEST(TBProbeGaviotaTest, SoundFilesFurtherAlongThePath) {
    TBProbe::initLongestMate();
    Gtb4Copy copy;
    std::ofstream(copy.file("kqk.gtb.cp4"), std::ios::binary | std::ios::trunc) << "x";
    const std::string damaged =
        "Gaviota table " + copy.file("kqk.gtb.cp4") + " is damaged and not used\n";
    Position kqk = TextIO::readFEN("4k3/8/8/8/8/8/8/3QK3 w - - 0 1");
    int dtm = 0;

    testing::internal::CaptureStdout();
    TBProbe::gaviotaInit(copy.dir + ";" + gtb4, 4, 96);
    EXPECT_EQ(damaged, testing::internal::GetCapturedStdout());
    EXPECT_TRUE(TBProbe::gaviotaProbeDTM(kqk, 0, dtm));
    EXPECT_EQ(31984, dtm);
    const std::string folder = gaviotaLibrary->links.path();
    struct stat st;
    EXPECT_EQ(0, stat((folder + "/kqk.gtb.cp4").c_str(), &st));
    EXPECT_EQ(0, stat((folder + "/krk.gtb.cp4").c_str(), &st));
    TBProbe::gaviotaInit(gtb4, 4, 96);
    EXPECT_NE(0, stat(folder.c_str(), &st)) << "the folder of the previous set-up must go";
    EXPECT_EQ("", gaviotaLibrary->links.path());

    const std::string parentDir = TableLinkFolder::parentDir;
    TableLinkFolder::parentDir = "/nonexistent/tmp";
    testing::internal::CaptureStdout();
    TBProbe::gaviotaInit(copy.dir + ";" + gtb4, 4, 96);
    EXPECT_EQ(damaged + "Gaviota path " + copy.dir +
                  " left out: no folder for links to its sound tables\n",
              testing::internal::GetCapturedStdout());
    TableLinkFolder::parentDir = parentDir;
    EXPECT_EQ(3, TBProbe::gaviotaMaxPieces);
    dtm = 0;
    EXPECT_TRUE(TBProbe::gaviotaProbeDTM(kqk, 0, dtm));
    EXPECT_EQ(31984, dtm);
    TBProbe::gaviotaInit("", 4, 96);
}

/** The link folders under parent whose link to krk.gtb.cp4 leads into dir: those of the
 *  set-ups of dir, not of other processes. */
std::vector<std::string> linkFoldersInto(const std::string& parent, const std::string& dir) {
    const std::string target = std::filesystem::canonical(dir).string() + "/";
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(parent, ec)) {
        if (f.path().filename().string().rfind("orvaneGaviota", 0) != 0) continue;
        const auto link = std::filesystem::read_symlink(f.path() / "krk.gtb.cp4", ec);
        if (!ec && link.string().rfind(target, 0) == 0) found.push_back(f.path().string());
    }
    return found;
}

/** sig's disposition in this process, which a child started meanwhile keeps when it is to
 *  ignore the signal; the old one comes back at the end. */
class SignalDisposition {
public:
    SignalDisposition(int sig, void (*handler)(int)) : sig(sig) {
        struct sigaction act = {};
        act.sa_handler = handler;
        sigemptyset(&act.sa_mask);
        sigaction(sig, &act, &saved);
    }
    ~SignalDisposition() { sigaction(sig, &saved, nullptr); }

private:
    int sig;
    struct sigaction saved;
};

// The folder of links made for a damaged table goes also when a signal ends the engine, as
// some interfaces end it, and the engine still ends by that signal, during a search too; a
// signal the engine was started to ignore, as under nohup, is still ignored. The folder is
// made under TMPDIR when that names a folder from the root, else under /tmp.
TEST(TBProbeGaviotaTest, LinkFolderGoesWhenASignalEndsTheEngine) {
    Gtb4Copy copy;
    std::ofstream(copy.file("kqk.gtb.cp4"), std::ios::binary | std::ios::trunc) << "x";
    const std::string ownTmp = copy.file("tmp");
    ASSERT_EQ(0, mkdir(ownTmp.c_str(), 0700));
    const struct {
        int sig;
        std::string tmpDir; // the value of TMPDIR
        std::string parent; // where the folder must be
        bool searching;
        bool ignored = false;
    } cases[] = {
        {SIGTERM, ownTmp, ownTmp, false},       {SIGINT, ownTmp, ownTmp, true},
        {SIGHUP, ownTmp + "/", ownTmp, false},  {SIGTERM, "", "/tmp", false},
        {SIGINT, "relative/tmp", "/tmp", true}, {SIGHUP, ownTmp, ownTmp, true, true},
    };
    for (const auto& c : cases) {
        const std::string what =
            std::string(strsignal(c.sig)) + ", TMPDIR=" + c.tmpDir + (c.ignored ? ", ignored" : "");
        const SignalDisposition disposition(c.sig, c.ignored ? SIG_IGN : SIG_DFL);
        ChildProcess e({enginePath()}, {"TMPDIR=" + c.tmpDir});
        e.send("setoption name GaviotaTbPath value " + copy.dir);
        e.send("isready");
        ASSERT_TRUE(e.waitFor("readyok", 10000)) << what;
        const std::vector<std::string> folders = linkFoldersInto(c.parent, copy.dir);
        ASSERT_EQ(1u, folders.size()) << what;
        if (c.searching) {
            e.send("go infinite");
            ASSERT_TRUE(e.waitFor("info depth", 10000)) << what;
        }
        ASSERT_EQ(0, kill(e.getPid(), c.sig)) << what;
        if (c.ignored) {
            e.send("stop");
            EXPECT_TRUE(e.waitFor("bestmove", 10000)) << what;
            EXPECT_TRUE(std::filesystem::exists(folders[0])) << what;
            e.send("quit");
            EXPECT_EQ(0, e.waitExit(10000)) << what;
        } else {
            EXPECT_EQ(-1, e.waitExit(10000)) << what;
            EXPECT_EQ(c.sig, e.exitSignal()) << what;
        }
        EXPECT_FALSE(std::filesystem::exists(folders[0])) << what;
        std::filesystem::remove_all(folders[0]);
    }
}

/** Where a signal goes: to the process, or to one of its threads by SYS_tgkill. */
enum SignalTarget { PROCESS, MAIN_THREAD, OTHER_THREAD };

/** The threads of process pid that do not block sig. A sanitizer's runtime keeps a thread of
 *  its own that blocks every signal: one sent there waits for ever, whatever the engine does. */
std::vector<pid_t> threadsTaking(pid_t pid, int sig) {
    std::vector<pid_t> found;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream status(t.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("SigBlk:", 0) == 0) {
                if (!((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1))
                    found.push_back(pid_t(std::stol(t.path().filename().string())));
                break;
            }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Signals that come while set-ups make and remove folders leave none behind either: bursts of
// one to eight of the three, each to the process or to one of its threads, end the engine
// within 3 s by one of them. The thread sanitizer's runtime runs handlers late, at calls of
// its own, so this runs in that build too.
TEST(TBProbeGaviotaTSanTest, NoLinkFolderOutlivesSignalsDuringSetUps) {
    Gtb4Copy copy;
    std::ofstream(copy.file("kqk.gtb.cp4"), std::ios::binary | std::ios::trunc) << "x";
    const std::string ownTmp = copy.file("tmp");
    ASSERT_EQ(0, mkdir(ownTmp.c_str(), 0700));
    std::string setUps;
    for (int i = 0; i < 600; i++)
        setUps += "setoption name GaviotaTbPath value " + copy.dir + (i % 2 ? ";" : "") + "\n";
    const int endingSignals[] = {SIGTERM, SIGINT, SIGHUP};
    const SignalDisposition term(SIGTERM, SIG_DFL), interrupt(SIGINT, SIG_DFL),
        hangUp(SIGHUP, SIG_DFL);
    Random rnd(20260103);
    for (int run = 0; run < 80; run++) {
        ChildProcess e({enginePath()}, {"TMPDIR=" + ownTmp});
        e.send("isready");
        ASSERT_TRUE(e.waitFor("readyok", 10000)) << run;
        e.sendRaw(setUps);
        usleep(useconds_t(rnd.nextInt(20000)));
        std::vector<int> sent;
        for (int n = 1 + rnd.nextInt(8); n > 0; n--) {
            const int sig = endingSignals[rnd.nextInt(3)];
            const std::vector<pid_t> threads = threadsTaking(e.getPid(), sig);
            if (rnd.nextInt(3) == 0 || threads.empty())
                kill(e.getPid(), sig);
            else
                syscall(SYS_tgkill, e.getPid(), threads[size_t(rnd.nextInt(int(threads.size())))],
                        sig);
            sent.push_back(sig);
            if (rnd.nextInt(2)) usleep(useconds_t(rnd.nextInt(500)));
        }
        EXPECT_TRUE(e.waitEnd(3000)) << run << ": still running 3 s on";
        EXPECT_EQ(-1, e.waitExit(0)) << run;
        EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(), e.exitSignal()))
            << run << ": ended by " << e.exitSignal();
        // The folder may have been cut short: any of the name counts. The cluster build's
        // MPI keeps files of its own there too.
        std::vector<std::string> left = linkFoldersInto("/tmp", copy.dir);
        for (const auto& f : std::filesystem::directory_iterator(ownTmp))
            if (f.path().filename().string().rfind("orvaneGaviota", 0) == 0)
                left.push_back(f.path().string());
        EXPECT_EQ(std::vector<std::string>{}, left) << run;
        std::error_code ec;
        for (const auto& f : std::filesystem::directory_iterator(ownTmp, ec))
            std::filesystem::remove_all(f.path(), ec);
        for (const std::string& f : left) std::filesystem::remove_all(f, ec);
    }
}

/** The entries of dir whose names start with prefix, as full paths. */
std::vector<std::string> entriesOf(const std::string& dir, const std::string& prefix = "") {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(dir, ec))
        if (f.path().filename().string().rfind(prefix, 0) == 0) found.push_back(f.path().string());
    std::sort(found.begin(), found.end());
    return found;
}

// The first ending signal's handler removes every link and the folder before the process ends,
// whatever signals follow it and on whichever thread they are taken, also when both are sent
// to one thread: the folder holds a link under every table name, so that its removal, under a
// millisecond here, lasts long enough to be hit. The process ends by the signal whose handler
// ran first, or by the other one, which may be taken first once the folder is gone; two sent
// at once may be taken in either order. The thread sanitizer's runtime postpones handlers and
// runs them in its own order, so this runs in that build too.
TEST(TBProbeGaviotaTSanTest, LinkFolderGoesWhenMoreSignalsFollow) {
    Gtb4Copy copy;
    const std::string tables = copy.file("many");
    ASSERT_EQ(0, mkdir(tables.c_str(), 0700));
    const std::string letters = "qrbnp";
    std::vector<std::string> sides = {""};
    for (size_t from = 0, n = 1; n <= 3; n++) {
        const size_t to = sides.size();
        for (size_t i = from; i < to; i++)
            for (size_t k = sides[i].empty() ? 0 : letters.find(sides[i].back());
                 k < letters.size(); k++)
                sides.push_back(sides[i] + letters[k]);
        from = to;
    }
    for (const std::string& a : sides)
        for (const std::string& b : sides)
            if (!a.empty() && a.size() + b.size() <= 3) {
                const std::string link = tables + "/k" + a + "k" + b + ".gtb.cp4";
                ASSERT_EQ(0, symlink(copy.file("krk.gtb.cp4").c_str(), link.c_str()));
            }
    ASSERT_EQ(0, unlink((tables + "/kqk.gtb.cp4").c_str()));
    std::ofstream(tables + "/kqk.gtb.cp4", std::ios::binary) << "x";
    const std::string ownTmp = copy.file("tmp");
    ASSERT_EQ(0, mkdir(ownTmp.c_str(), 0700));

    const struct {
        int first, second;
        useconds_t gap; // from the first signal to the second
        bool searching;
        SignalTarget target = PROCESS; // of both signals
    } rows[] = {
        {SIGTERM, SIGHUP, 0, false},
        {SIGTERM, SIGHUP, 0, true},
        {SIGTERM, SIGHUP, 300, false},
        {SIGTERM, SIGHUP, 300, true},
        {SIGHUP, SIGHUP, 0, false},
        {SIGHUP, SIGHUP, 0, true},
        {SIGHUP, SIGHUP, 300, false},
        {SIGHUP, SIGHUP, 300, true},
        {SIGINT, SIGTERM, 0, false},
        {SIGINT, SIGTERM, 0, true},
        {SIGINT, SIGTERM, 300, false},
        {SIGINT, SIGTERM, 300, true},
        {SIGTERM, SIGHUP, 300, false, MAIN_THREAD},
        {SIGTERM, SIGHUP, 300, true, MAIN_THREAD},
        {SIGTERM, SIGINT, 300, false, OTHER_THREAD},
        {SIGTERM, SIGINT, 300, true, OTHER_THREAD},
    };
    for (const auto& row : rows) {
        const std::string what = std::string(strsignal(row.first)) + " then " +
                                 strsignal(row.second) + ", " + std::to_string(row.gap) +
                                 " us apart" + (row.searching ? ", searching" : "") +
                                 (row.target == MAIN_THREAD    ? ", at the main thread"
                                  : row.target == OTHER_THREAD ? ", at another thread"
                                                               : "");
        const SignalDisposition first(row.first, SIG_DFL), second(row.second, SIG_DFL);
        const int runs = 10;
        int left = 0;
        for (int run = 0; run < runs; run++) {
            ChildProcess e({enginePath()}, {"TMPDIR=" + ownTmp});
            e.send("setoption name GaviotaTbPath value " + tables);
            e.send("isready");
            ASSERT_TRUE(e.waitFor("readyok", 10000)) << what;
            const std::vector<std::string> folders = entriesOf(ownTmp, "orvaneGaviota");
            ASSERT_EQ(1u, folders.size()) << what;
            ASSERT_LT(100u, entriesOf(folders[0]).size()) << what;
            if (row.searching) {
                e.send("go infinite");
                ASSERT_TRUE(e.waitFor("info depth", 10000)) << what;
            }
            pid_t thread = e.getPid();
            if (row.target == OTHER_THREAD) {
                const std::vector<pid_t> threads = threadsTaking(e.getPid(), row.first);
                const auto other = std::find_if(threads.begin(), threads.end(),
                                                [&e](pid_t t) { return t != e.getPid(); });
                ASSERT_NE(threads.end(), other) << what << ": no other thread takes the signal";
                thread = *other;
            }
            auto send = [&](int sig) {
                return row.target == PROCESS ? kill(e.getPid(), sig)
                                             : int(syscall(SYS_tgkill, e.getPid(), thread, sig));
            };
            ASSERT_EQ(0, send(row.first)) << what;
            if (row.gap) usleep(row.gap);
            send(row.second);
            EXPECT_TRUE(e.waitEnd(3000)) << what << ": still running 3 s on";
            EXPECT_EQ(-1, e.waitExit(0)) << what;
            EXPECT_TRUE(e.exitSignal() == row.first || e.exitSignal() == row.second)
                << what << ": ended by " << e.exitSignal();
            if (!entriesOf(ownTmp, "orvaneGaviota").empty()) left++;
            std::error_code ec;
            for (const std::string& f : entriesOf(ownTmp, "orvaneGaviota"))
                std::filesystem::remove_all(f, ec);
        }
        EXPECT_EQ(0, left) << what << ": runs of " << runs << " that left a folder";
    }
}

// Whatever is put at the folder's path while the engine holds it, the engine removes only its
// own links, through the folder it made: a folder that a symbolic link there leads to, or a new
// folder there, keeps its files of the links' names, when the path changes, the engine quits
// or a signal ends it. The name is left to what now stands there.
TEST(TBProbeGaviotaTest, RemovalStaysInsideTheLinkFolder) {
    enum Replacement { LINK_TO_FOLDER, NEW_FOLDER };
    enum Ending { NEW_PATH, QUIT, SIGNAL };
    const struct {
        Replacement replacement;
        Ending ending;
    } rows[] = {{LINK_TO_FOLDER, NEW_PATH}, {LINK_TO_FOLDER, QUIT}, {LINK_TO_FOLDER, SIGNAL},
                {NEW_FOLDER, NEW_PATH},     {NEW_FOLDER, QUIT},     {NEW_FOLDER, SIGNAL}};
    for (const auto& row : rows) {
        const std::string what =
            std::string(row.replacement == LINK_TO_FOLDER ? "link" : "folder") + " in its place, " +
            (row.ending == NEW_PATH ? "new path"
             : row.ending == QUIT   ? "quit"
                                    : "SIGTERM");
        Gtb4Copy copy;
        std::ofstream(copy.file("kqk.gtb.cp4"), std::ios::binary | std::ios::trunc) << "x";
        const std::string ownTmp = copy.file("tmp");
        ASSERT_EQ(0, mkdir(ownTmp.c_str(), 0700));
        const SignalDisposition disposition(SIGTERM, SIG_DFL);
        ChildProcess e({enginePath()}, {"TMPDIR=" + ownTmp});
        e.send("setoption name GaviotaTbPath value " + copy.dir);
        e.send("isready");
        ASSERT_TRUE(e.waitFor("readyok", 10000)) << what;
        const std::vector<std::string> folders = entriesOf(ownTmp, "orvaneGaviota");
        ASSERT_EQ(1u, folders.size()) << what;
        const std::string folder = folders[0];
        std::vector<std::string> names;
        for (const std::string& l : entriesOf(folder)) names.push_back(l.substr(folder.size()));
        ASSERT_EQ(4u, names.size()) << what;

        const std::string moved = copy.file("moved");
        ASSERT_EQ(0, rename(folder.c_str(), moved.c_str())) << what;
        std::string other = folder;
        if (row.replacement == LINK_TO_FOLDER) {
            other = copy.file("other");
            ASSERT_EQ(0, mkdir(other.c_str(), 0700));
            ASSERT_EQ(0, symlink(other.c_str(), folder.c_str()));
        } else {
            ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        }
        for (const std::string& n : names) std::ofstream(other + n) << "keep";

        if (row.ending == NEW_PATH) {
            e.send("setoption name GaviotaTbPath value " + gtb4);
            e.send("isready");
            EXPECT_TRUE(e.waitFor("readyok", 10000)) << what;
        }
        if (row.ending == SIGNAL) {
            ASSERT_EQ(0, kill(e.getPid(), SIGTERM)) << what;
            EXPECT_EQ(-1, e.waitExit(10000)) << what;
            EXPECT_EQ(SIGTERM, e.exitSignal()) << what;
        } else {
            e.send("quit");
            EXPECT_EQ(0, e.waitExit(10000)) << what;
        }
        for (const std::string& n : names) EXPECT_EQ("keep", readBytes(other + n)) << what << n;
        struct stat st;
        EXPECT_EQ(0, lstat(folder.c_str(), &st)) << what;
        EXPECT_EQ(std::vector<std::string>{}, entriesOf(moved)) << what << ": its links stay";
    }
}

/** The descriptor limit under which process pid can open just spare more descriptors: new
 *  ones take the lowest numbers not in use, and the limit bounds their numbers. */
rlim_t limitLeaving(pid_t pid, rlim_t spare) {
    std::vector<int> open;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        open.push_back(std::stoi(it->path().filename().string()));
    rlim_t limit = 0;
    for (rlim_t left = spare; left > 0; limit++)
        if (std::find(open.begin(), open.end(), int(limit)) == open.end()) left--;
    return limit;
}

/** The "info string" lines that a new GaviotaTbPath gives, up to its "readyok". */
std::vector<std::string> gaviotaSetUpLines(ChildProcess& e, const std::string& path) {
    e.lines.clear();
    e.send("setoption name GaviotaTbPath value " + path);
    e.send("isready");
    EXPECT_TRUE(e.waitFor("readyok", 10000)) << path;
    std::vector<std::string> info;
    for (const std::string& l : e.lines)
        if (l.rfind("info string", 0) == 0) info.push_back(l);
    return info;
}

// Whichever step of a folder's set-up runs out of descriptors, nothing is left of the folder
// when the path is left out; otherwise the folder holds a link to every sound table. The limit
// leaves the engine a number of descriptors free at each set-up, so that every step is hit in
// every build.
TEST(TBProbeGaviotaTest, NoLinkFolderOutlivesASetUpThatFails) {
    if (ORVANE_SANITIZED)
        GTEST_SKIP() << "the undefined-behaviour sanitizer's checks need descriptors of their own";
    Gtb4Copy copy;
    std::ofstream(copy.file("kqk.gtb.cp4"), std::ios::binary | std::ios::trunc) << "x";
    const std::string ownTmp = copy.file("tmp");
    ASSERT_EQ(0, mkdir(ownTmp.c_str(), 0700));
    ChildProcess e({enginePath()}, {"TMPDIR=" + ownTmp});
    e.send("isready");
    ASSERT_TRUE(e.waitFor("readyok", 10000));
    rlimit saved;
    ASSERT_EQ(0, prlimit(e.getPid(), RLIMIT_NOFILE, nullptr, &saved));
    int leftOutRounds = 0;
    for (rlim_t spare = 0; spare <= 4; spare++) {
        const std::string what = std::to_string(spare) + " descriptors free";
        rlimit limit = saved;
        limit.rlim_cur = limitLeaving(e.getPid(), spare);
        ASSERT_EQ(0, prlimit(e.getPid(), RLIMIT_NOFILE, &limit, nullptr)) << what;
        const std::vector<std::string> info = gaviotaSetUpLines(e, copy.dir);
        ASSERT_EQ(0, prlimit(e.getPid(), RLIMIT_NOFILE, &saved, nullptr)) << what;
        const bool leftOut = std::any_of(info.begin(), info.end(), [](const std::string& l) {
            return l.find(" left out: no folder for links") != std::string::npos;
        });
        leftOutRounds += leftOut;
        const std::vector<std::string> folders = entriesOf(ownTmp, "orvaneGaviota");
        EXPECT_GE(leftOut ? 0u : 1u, folders.size()) << what;
        for (const std::string& f : folders) EXPECT_EQ(4u, entriesOf(f).size()) << what << f;
        EXPECT_EQ(std::vector<std::string>{}, gaviotaSetUpLines(e, "")) << what;
        EXPECT_EQ(std::vector<std::string>{}, entriesOf(ownTmp, "orvaneGaviota")) << what;
    }
    EXPECT_LT(0, leftOutRounds) << "no limit stopped a folder's set-up";
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

// Another user's engine makes its folder whatever its umask, also in a TMPDIR that it may write
// to and search but not read, and probes the tables through it; a umask that leaves the folder
// unwritable gives the message instead. No folder is left in either case.
TEST(TBProbeGaviotaTest, LinkFolderOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "starting the engine as user nobody needs root";
    if (ORVANE_CLUSTER)
        GTEST_SKIP()
            << "MPI's start-up makes folders of its own under TMPDIR, which these "
               "umasks leave unusable to it; the folder's code is that of the other builds";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    Gtb4Copy copy;
    std::ofstream(copy.file("kqk.gtb.cp4"), std::ios::binary | std::ios::trunc) << "x";
    // The build's folder may be closed to other users: the engine runs from the copy.
    const std::string engine = copy.file("engine");
    std::filesystem::copy_file(enginePath(), engine);
    ASSERT_EQ(0, chmod(copy.dir.c_str(), 0755));
    const std::string damaged =
        "info string Gaviota table " + copy.file("kqk.gtb.cp4") + " is damaged and not used";
    const std::string fen = "8/8/8/4k3/8/8/8/R3K3 w - - 0 1";
    const struct {
        std::string umask;
        mode_t tmpMode; // of TMPDIR, owned by nobody
        bool linked;
    } rows[] = {{"0477", 0700, true}, {"0022", 0333, true}, {"0777", 0700, false}};
    for (const auto& row : rows) {
        const std::string what =
            "umask " + row.umask + ", TMPDIR of mode " + std::to_string(row.tmpMode >> 6) +
            std::to_string((row.tmpMode >> 3) & 7) + std::to_string(row.tmpMode & 7);
        const std::string tmp = copy.file("tmp" + row.umask);
        ASSERT_EQ(0, mkdir(tmp.c_str(), 0700)) << what;
        ASSERT_EQ(0, chown(tmp.c_str(), nobody->pw_uid, nobody->pw_gid)) << what;
        ASSERT_EQ(0, chmod(tmp.c_str(), row.tmpMode)) << what;
        ChildProcess e({"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                        "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "/bin/sh",
                        "-c", "umask " + row.umask + " && exec \"$0\"", engine},
                       {"TMPDIR=" + tmp});
        std::vector<std::string> expected = {damaged};
        if (!row.linked)
            expected.push_back("info string Gaviota path " + copy.dir +
                               " left out: no folder for links to its sound tables");
        EXPECT_EQ(expected, gaviotaSetUpLines(e, copy.dir)) << what;
        EXPECT_EQ(row.linked ? 1u : 0u, entriesOf(tmp, "orvaneGaviota").size()) << what;
        e.send("position fen " + fen);
        e.send("go depth 6");
        std::string line;
        ASSERT_TRUE(e.waitFor("bestmove", line, 10000)) << what;
        EXPECT_TRUE(legalBestMove(line, fen)) << what << ": " << line;
        EXPECT_EQ(row.linked, std::any_of(e.lines.begin(), e.lines.end(),
                                          [](const std::string& l) {
                                              return l.find(" tbhits ") != std::string::npos;
                                          }))
            << what;
        e.send("quit");
        EXPECT_EQ(0, e.waitExit(10000)) << what;
        EXPECT_EQ(std::vector<std::string>{}, entriesOf(tmp, "orvaneGaviota")) << what;
    }
}

// A table file that is there but cannot be opened is named. Without read permission root still
// opens it, so here the engine has no descriptor left; a FIFO still counts as missing, without
// a word. Once descriptors are free again, the next set-up uses the tables.
TEST(TBProbeGaviotaTest, TablesThatCannotBeOpenedAreNamed) {
    if (ORVANE_SANITIZED)
        GTEST_SKIP() << "the undefined-behaviour sanitizer's checks need descriptors of their own";
    Gtb4Copy copy;
    ASSERT_EQ(0, mkfifo(copy.file("kqkq.gtb.cp4").c_str(), 0600));
    ChildProcess e({enginePath()});
    e.send("isready");
    ASSERT_TRUE(e.waitFor("readyok", 10000));
    rlimit saved;
    ASSERT_EQ(0, prlimit(e.getPid(), RLIMIT_NOFILE, nullptr, &saved));
    rlimit none = saved;
    none.rlim_cur = 3; // standard input, output and error are open, nothing more can be
    ASSERT_EQ(0, prlimit(e.getPid(), RLIMIT_NOFILE, &none, nullptr));

    std::vector<std::string> named;
    for (const char* t : {"kqk", "krk", "kbk", "knk", "kpk"})
        named.push_back("info string Gaviota table " + copy.file(std::string(t) + ".gtb.cp4") +
                        " cannot be read and is not used");
    EXPECT_EQ(named, gaviotaSetUpLines(e, copy.dir));
    e.send("position fen 4k3/8/8/8/8/8/8/3QK3 w - - 0 1");
    e.send("go depth 3");
    std::string line;
    ASSERT_TRUE(e.waitFor("bestmove", line, 10000));
    EXPECT_TRUE(legalBestMove(line, "4k3/8/8/8/8/8/8/3QK3 w - - 0 1")) << line;

    ASSERT_EQ(0, prlimit(e.getPid(), RLIMIT_NOFILE, &saved, nullptr));
    EXPECT_EQ(std::vector<std::string>{}, gaviotaSetUpLines(e, copy.dir + ";"));
    e.send("go depth 5");
    ASSERT_TRUE(e.waitFor("bestmove", 10000));
    EXPECT_TRUE(std::any_of(e.lines.begin(), e.lines.end(), [](const std::string& l) {
        return l.find(" tbhits ") != std::string::npos;
    }));
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

// Distance to mate against the exact solver, win/draw/loss against the Syzygy tables.
TEST(TBProbeGaviotaTest, KQvKEveryPositionAgreesWithTheSolver) {
    // The full walk covers 2 * 64 * 64 * 64 = 524288 placements with several probes for each legal
    // one, so it is limited to one variant without a sanitizer.
    if (std::string(ORVANE_VARIANT_NAME) != "engine64" || ORVANE_SANITIZED)
        GTEST_SKIP() << "bench/gaviota checks every 3-men ending; the plain build checks KQvK";
    TBProbe::gaviotaInit(gtb4, 16, 96);
    TBProbe::initLongestMate();
    EndgameSolver solver;
    int checked = 0;
    for (int side = 0; side < 2; side++)
        for (int wk = 0; wk < 64; wk++)
            for (int bk = 0; bk < 64; bk++)
                for (int sq = 0; sq < 64; sq++) {
                    const int v = solver.value(WHITE_QUEEN, side == 0, wk, bk, sq);
                    // Overlapping men and other impossible placements have no value and must be
                    // skipped before a position is built from them.
                    if (v == EndgameSolver::ILLEGAL) continue;
                    Position pos = EndgameSolver::makePosition(WHITE_QUEEN, side == 0, wk, bk, sq);
                    int dtm = 0, wdl = 0;
                    ASSERT_TRUE(TBProbe::gaviotaProbeDTM(pos, 0, dtm));
                    ASSERT_TRUE(TBProbe::gaviotaProbeWDL(pos, 0, wdl));
                    // The solver and the probe use the same scale, so the scores are compared
                    // directly rather than by sign. Both are taken at ply 0.
                    ASSERT_EQ(v, dtm) << TextIO::toFEN(pos);
                    ASSERT_EQ(2 * sign(v), 2 * sign(wdl)) << TextIO::toFEN(pos);
                    ASSERT_EQ(2 * sign(wdl), syzygyWdl(pos)) << TextIO::toFEN(pos);
                    checked++;
                }
    // Guards against a loop that passes because it skipped too much: of the 524288 placements this
    // many must have been compared.
    EXPECT_EQ(368452, checked);
}

// The options reach the library through the engine's listeners.
TEST(TBProbeGaviotaTest, OptionsReinitialise) {
    // Needed before the params.set calls, since the options act through listeners that the engine
    // start-up registers.
    ComputerPlayer::initEngine();
    Syzygy::init(""); // the Gaviota cache share depends on the Syzygy tables
    Parameters& params = Parameters::instance();
    params.set("GaviotaTbPath", gtb4);
    EXPECT_EQ(3, TBProbe::gaviotaMaxPieces);
    // The piece limit is 4 although the tables have 3 men: it does not fall below 4, even with no
    // tables at all.
    EXPECT_EQ(4, TBProbe::maxPieces);
    EXPECT_TRUE(TBProbe::tablesAvailable());
    // This second set-up is also what brings the share to 96. The share is chosen from the tables
    // already known, and before the path was set there were none; now Gaviota's 3 men exceed
    // Syzygy's 0.
    params.set("GaviotaTbCache", "8");
    EXPECT_EQ(8, TBProbe::currentGaviotaCacheMB);
    EXPECT_EQ(96, TBProbe::currentGaviotaWdlFraction);
    Position pos = TextIO::readFEN("4k3/8/8/8/8/8/8/3QK3 w - - 0 1");
    int dtm = 0;
    EXPECT_TRUE(TBProbe::gaviotaProbeDTM(pos, 0, dtm));
    EXPECT_EQ(31984, dtm);
    params.set("GaviotaTbPath", "");
    EXPECT_EQ(0, TBProbe::gaviotaMaxPieces);
    EXPECT_FALSE(TBProbe::tablesAvailable());
    EXPECT_FALSE(TBProbe::gaviotaProbeDTM(pos, 0, dtm));
}

// ---------------------------------------------------------------------------------------------
// Against the fake library

TEST(TBProbeGaviotaFakeTest, SetUpCallsAndAvailability) {
    FakeGaviota fake;
    struct {
        unsigned mask;
        // The largest size present decides, even when smaller ones are missing: 0x30 has the 5-men
        // bits alone and still gives 5.
        int maxPieces;
    } cases[] = {{0x3f, 5}, {0x0f, 4}, {0x03, 3}, {0x30, 5}, {0x0c, 4}, {0, 0}};
    int n = 0;
    for (const auto& c : cases) {
        fake.mask = c.mask;
        TBProbe::gaviotaInit(";;a;b;", 2047, 96);
        // Counts the set-ups so far. The first goes through init and cacheInit, later ones through
        // restart and cacheRestart, so after n rounds the restart counters stand at n - 1.
        n++;
        EXPECT_EQ(c.maxPieces, TBProbe::gaviotaMaxPieces) << c.mask;
        EXPECT_EQ(1, fake.inits);
        EXPECT_EQ(1, fake.cacheInits);
        EXPECT_EQ(n - 1, fake.restarts);
        EXPECT_EQ(n - 1, fake.cacheRestarts);
        EXPECT_EQ((std::vector<std::string>{"a", "b"}), fake.listAtInit);
        // 2047 * 1048576, one megabyte short of 2^31. The product has to reach the library as this
        // exact size, not cut or turned negative on the way.
        EXPECT_EQ(size_t(2146435072), fake.cacheBytes);
        EXPECT_EQ(96, fake.wdlFraction);
        EXPECT_EQ(1, fake.liveLists) << "the previous list must be released";
    }
    // An empty path still performs a full set-up, with an empty list, so the library forgets the
    // directories from before.
    TBProbe::gaviotaInit("", 1, 8);
    EXPECT_TRUE(fake.listAtInit.empty());
    EXPECT_EQ(size_t(1048576), fake.cacheBytes);
    EXPECT_EQ(8, fake.wdlFraction);
}

// Gaviota is set up again only when its path, cache size or cache share changed; the share
// follows the tables found by the previous set-up.
TEST(TBProbeGaviotaFakeTest, InitializeReinitialisesOnlyOnChange) {
    FakeGaviota fake;
    // Path "g" shows the delay of the share. Step 2 finds the 3-men tables but was set up with
    // share 8, chosen while no tables were known. Step 3 repeats the same arguments, now gets 96
    // because 3 exceeds 0, and so sets up again. Step 4 changes nothing. Clearing the path runs
    // the same way back in steps 7 and 8.
    struct {
        const char* path;
        int cacheMB;
        unsigned mask;
        int setUps, fraction, maxPieces;
    } steps[] = {
        {"", 16, 0, 1, 8, 4},       {"", 16, 0, 1, 8, 4},      {"g", 16, 0x03, 2, 8, 4},
        {"g", 16, 0x03, 3, 96, 4},  {"g", 16, 0x03, 3, 96, 4}, {"g", 32, 0x03, 4, 96, 4},
        {"g5", 32, 0x3f, 5, 96, 5}, {"", 32, 0, 6, 96, 4},     {"", 32, 0, 7, 8, 4},
    };
    int i = 0;
    for (const auto& s : steps) {
        fake.mask = s.mask;
        TBProbe::initialize(s.path, s.cacheMB, "");
        // The sum is used because the first set-up counts as an init and the later ones as
        // restarts. An unchanged total proves that the library was not called.
        EXPECT_EQ(s.setUps, fake.inits + fake.restarts) << "step " << i;
        EXPECT_EQ(s.fraction, fake.wdlFraction) << "step " << i;
        EXPECT_EQ(size_t(s.cacheMB) << 20, fake.cacheBytes) << "step " << i;
        // With 3-men tables or none the limit remains 4; the 5-men mask raises it to 5.
        EXPECT_EQ(s.maxPieces, TBProbe::maxPieces) << "step " << i;
        EXPECT_EQ(s.mask != 0, TBProbe::tablesAvailable()) << "step " << i;
        i++;
    }
}

TEST(TBProbeGaviotaFakeTest, ArgumentBlock) {
    // Side is 0 for White and 1 for Black, and 64 means no en-passant square, while e3 is 20.
    // Castling is a set of four bits: all rights give 15, White long with Black short gives 6.
    struct {
        const char* fen;
        int side, ep, castling;
        std::vector<unsigned> white, black;
        std::vector<int> whitePieces, blackPieces;
    } cases[] = {
        {"r3k2r/8/8/8/8/8/8/R3K2R w Qk - 0 1",
         0,
         64,
         6,
         {0, 4, 7},
         {56, 60, 63},
         {4, 6, 4},
         {4, 6, 4}},
        {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1",
         1,
         64,
         15,
         {0, 4, 7},
         {56, 60, 63},
         {4, 6, 4},
         {4, 6, 4}},
        {"4k3/8/8/8/3pP3/8/8/2BNKQ2 b - e3 0 1",
         1,
         20,
         0,
         {2, 3, 4, 5, 28},
         {27, 60},
         {3, 2, 6, 5, 1},
         {1, 6}},
    };
    for (const auto& c : cases) {
        const Position pos = TextIO::readFEN(c.fen);
        GaviotaProbeArgs a;
        TBProbe::fillGaviotaArgs(pos, a);
        EXPECT_EQ(c.side, a.side) << c.fen;
        EXPECT_EQ(c.ep, a.epSquare) << c.fen;
        EXPECT_EQ(c.castling, a.castling) << c.fen;
        EXPECT_EQ(pos.materialId, a.materialId) << c.fen;
        // Runs one step past the last man on purpose, to check the end mark: square 64 with piece
        // 0. The library relies on it to know where a list stops.
        for (size_t i = 0; i <= c.white.size(); i++) {
            EXPECT_EQ(i < c.white.size() ? c.white[i] : 64, a.whiteSquares[i]) << c.fen;
            EXPECT_EQ(i < c.white.size() ? c.whitePieces[i] : 0, a.whitePieces[i]) << c.fen;
        }
        for (size_t i = 0; i <= c.black.size(); i++) {
            EXPECT_EQ(i < c.black.size() ? c.black[i] : 64, a.blackSquares[i]) << c.fen;
            EXPECT_EQ(i < c.black.size() ? c.blackPieces[i] : 0, a.blackPieces[i]) << c.fen;
        }
    }
}

// The library's answers become scores for the side to move; positions beyond the largest
// tables, castle rights and unknown answers give no score.
TEST(TBProbeGaviotaFakeTest, ScoresFromAnswers) {
    FakeGaviota fake;
    fake.mask = 0x0f;
    TBProbe::gaviotaInit("g", 1, 8);
    // These are 31999 less the longest mate of the material: 70 plies for KQvKR and 20 for KQvK.
    const int lKQvKR = 31929, lKQvK = 31979;
    // The answer names the winning colour, so the sign depends on who is to move. With info 1, 7
    // plies and ply 4 the distance is 31999 - 7 - 4 = 31988, positive for White and negative for
    // Black. With info 2 and 0 plies White is already mated, giving 2 - 31999 at ply 2.
    struct {
        const char* fen;
        int ply;
        unsigned info, plies;
        bool ok;
        int dtm, wdl;
    } cases[] = {
        {"4k3/8/8/8/8/8/8/r2QK3 b - - 0 1", 4, 1, 7, true, -31988, -(lKQvKR - 4)},
        {"4k3/8/8/8/8/8/8/r2QK3 w - - 0 1", 4, 1, 7, true, 31988, lKQvKR - 4},
        {"4k3/8/8/8/8/8/8/r2QK3 b - - 0 1", 0, 2, 10, true, 31989, lKQvKR},
        {"4k3/8/8/8/8/8/8/r2QK3 w - - 0 1", 2, 2, 0, true, 2 - 31999, 2 - lKQvKR},
        {"4k3/8/8/8/8/8/8/r2QK3 w - - 0 1", 2, 0, 0, true, 0, 0},
        {"4k3/8/8/8/8/8/8/r2QK3 w - - 0 1", 2, 3, 0, false, 0, 0},
        {"4k3/8/8/8/8/8/8/r2QK3 w - - 0 1", 2, 7, 0, false, 0, 0},
        {"4k3/8/8/8/8/8/8/3QK3 b - - 0 1", 1, 1, 15, true, -(31999 - 16), -(lKQvK - 1)},
        {"4k2r/8/8/8/8/8/8/R3K3 w Qk - 0 1", 0, 0, 0, false, 0, 0}, // castle rights
        {"4k3/8/8/8/8/8/8/rr1QK3 w - - 0 1", 0, 1, 3, false, 0, 0}, // 5 men, 4-men tables
    };
    for (const auto& c : cases) {
        // Each row is answered from its own entry alone. Several rows share the same men, and an
        // old entry could otherwise answer a row that should stand by itself.
        fake.answers.clear();
        fake.setAnswer(c.fen, c.info, c.plies);
        Position pos = TextIO::readFEN(c.fen);
        const int probesBefore = fake.probes;
        // No row expects 12345, so an output that was never written cannot look like a correct
        // score.
        int dtm = 12345, wdl = 12345;
        EXPECT_EQ(c.ok, TBProbe::gaviotaProbeDTM(pos, c.ply, dtm)) << c.fen;
        EXPECT_EQ(c.ok, TBProbe::gaviotaProbeWDL(pos, c.ply, wdl)) << c.fen;
        if (c.ok) {
            EXPECT_EQ(c.dtm, dtm) << c.fen;
            EXPECT_EQ(c.wdl, wdl) << c.fen;
        }
        // With tables up to 4 men, the adapter has to turn a larger position away itself. The
        // entry for it exists in the fake, so asking would even have produced a score.
        if (pos.numPieces() > 4) {
            EXPECT_EQ(probesBefore, fake.probes) << "library asked";
        }
    }
    // The row with castling rights is the last one to reach the library, as the 5-men row after it
    // is refused earlier. The recorded value is therefore still that row's.
    EXPECT_EQ(6u, fake.lastCastling); // white long and black short, as the library codes them
}

// A draw answer for a position whose only legal move is an en-passant capture takes the value
// of that capture; with any other legal move the draw stands; a capture that cannot be probed
// leaves the position without answer.
TEST(TBProbeGaviotaFakeTest, EnPassantRepair) {
    FakeGaviota fake;
    fake.mask = 0x3f;
    TBProbe::gaviotaInit("g", 1, 8);
    const char* onlyEp = "7k/5Q2/8/8/3pP3/3K4/8/8 b - e3 0 1";
    const char* onlyEpChild = "7k/5Q2/8/8/8/3Kp3/8/8 w - - 0 2";
    const char* kingMove = "7k/4Q3/8/8/3pP3/3K4/8/8 b - e3 0 1";
    const char* kingMoveChild = "7k/4Q3/8/8/8/3Kp3/8/8 w - - 0 2";
    {
        // Confirms the premise of the test. The queen on f7 takes g8, g7 and h7 from the king, and
        // the white king on d3 blocks the pawn, which leaves d4e3 alone. With the queen on e7
        // instead, g8 is free.
        Position pos = TextIO::readFEN(onlyEp);
        MoveList legal;
        MoveGen::generateLegal(pos, legal);
        ASSERT_EQ(1, legal.size);
        ASSERT_EQ("d4e3", TextIO::moveToUciString(legal[0]));
    }
    // The longest mate for KQvKP is 57 plies: 31999 - 57.
    const int lKQvKP = 31942;
    // In the first row White mates 3 plies after the capture. The capture costs one ply more, so
    // Black's score is -(31999 - 3 - 1) = -31995, and the win/draw/loss bound likewise loses 1.
    struct {
        const char* fen;
        bool childAnswered;
        bool ok;
        int dtm, wdl;
    } cases[] = {
        {onlyEp, true, true, -(31999 - 3 - 1), -(lKQvKP - 1)},
        {kingMove, true, true, 0, 0},
        {onlyEp, false, false, 0, 0},
    };
    for (const auto& c : cases) {
        fake.answers.clear();
        fake.setAnswer(c.fen, 0, 0);
        if (c.childAnswered) {
            fake.setAnswer(onlyEpChild, 1, 3);
            // Answered as a loss for Black too, so a repair that ignored the free king move would
            // turn the expected 0 into a losing score.
            fake.setAnswer(kingMoveChild, 1, 3);
        }
        Position pos = TextIO::readFEN(c.fen);
        const Position before = pos;
        int dtm = 12345, wdl = 12345;
        EXPECT_EQ(c.ok, TBProbe::gaviotaProbeDTM(pos, 0, dtm)) << c.fen;
        EXPECT_EQ(c.ok, TBProbe::gaviotaProbeWDL(pos, 0, wdl)) << c.fen;
        // Looking at the capture means making it on the position, so it has to be taken back on
        // the failing path as well.
        EXPECT_EQ(before, pos);
        if (c.ok) {
            EXPECT_EQ(c.dtm, dtm) << c.fen;
            EXPECT_EQ(c.wdl, wdl) << c.fen;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The front: conversions and decision tree against fake sources

/** Puts fake Syzygy probes and a fake generated table in place of the real sources, with
 *  Syzygy tables of up to 7 men and no Gaviota tables; restores everything at the end. */
struct FakeSources {
    struct Answer {
        bool has = false;
        int value = 0;
    };
    // Static because the replacement functions capture nothing. A test assigns these before a
    // probe, and the values stay until they are assigned again.
    static Answer wdl, dtz, generated;

    FakeSources() {
        // Runs before the count is saved and raised, because a set-up may change the number of
        // Syzygy men and would undo the 7 below.
        TBProbe::initialize("", 1, "");
        wdl = dtz = generated = Answer();
        saved = TBProbe::sources;
        // Success and value are set independently, so a row can offer a value that must be
        // ignored.
        TBProbe::sources.syzygyWdl = [](Position&, int& success) {
            success = wdl.has ? 1 : 0;
            return wdl.value;
        };
        TBProbe::sources.syzygyDtz = [](Position&, int& success) {
            success = dtz.has ? 1 : 0;
            return dtz.value;
        };
        // Answers whatever table, position and ply it is given. The score is written even without
        // an answer, so the front has to look at the result first.
        TBProbe::sources.generatedDTM = [](const TranspositionTable&, const Position&, int,
                                           int& score) {
            score = generated.value;
            return generated.has;
        };
        savedLargest = Syzygy::largestPieceCount;
        Syzygy::largestPieceCount = 7;
    }
    // Restores the probe functions and the Syzygy size. The Gaviota set-up stays the empty one
    // made by the constructor.
    ~FakeSources() {
        TBProbe::sources = saved;
        Syzygy::largestPieceCount = savedLargest;
    }
    TBSources saved;
    int savedLargest;
};
FakeSources::Answer FakeSources::wdl, FakeSources::dtz, FakeSources::generated;

const FakeSources::Answer none{false, 0};
FakeSources::Answer is(int v) {
    return {true, v};
}

// Cuts after the last lone dash and appends the clock, so "... w - - 0 1" with 50 becomes "... w -
// - 50 1". The en-passant field must be a dash; otherwise the cut falls in the wrong place.
std::string withClock(const std::string& fen, int clock) {
    return fen.substr(0, fen.rfind(" - ") + 3) + std::to_string(clock) + " 1";
}

const std::string krpkr = "4k3/8/8/8/8/8/1P6/1K1R2r1 w - - 0 1"; // pawn on its second rank
const std::string kqnkrr = "4k3/8/8/8/8/8/8/rr2KQN1 w - - 0 1";  // longest distance 100

TEST(TBProbeTest, MaxDTZAndSubMateBounds) {
    TBProbe::initialize("", 1, "");
    // The value belongs to the material and not to the side that has it, so KQvK and KvKQ agree on
    // 22. Material without a row gets 100, the most cautious value.
    struct {
        const char* material;
        const char* fen;
        int maxDTZ;
    } cases[] = {
        {"KvK", "4k3/8/8/8/8/8/8/4K3 w - - 0 1", 0},
        {"KBvK", "4k3/8/8/8/8/8/8/2B1K3 w - - 0 1", 0},
        {"KNNvK", "4k3/8/8/8/8/8/8/1N1NK3 w - - 0 1", 3},
        {"KQvK", "4k3/8/8/8/8/8/8/3QK3 w - - 0 1", 22},
        {"KvKQ", "3qk3/8/8/8/8/8/8/4K3 w - - 0 1", 22},
        {"KRvK", "4k3/8/8/8/8/8/8/R3K3 w - - 0 1", 34},
        {"KBNvK", "4k3/8/8/8/8/8/8/1NB1K3 w - - 0 1", 67},
        {"KQvKR", "4k3/8/8/8/8/8/8/r2QK3 w - - 0 1", 64},
        {"KRPvKR", krpkr.c_str(), 72},
        {"KQNvKRR", kqnkrr.c_str(), 100},
        {"KQQQQvKRR", "4k3/8/8/8/8/8/8/rr1QKQQQ w - - 0 1", 100}, // no row: unknown
    };
    for (const auto& c : cases) {
        const Position pos = TextIO::readFEN(c.fen);
        EXPECT_EQ(c.maxDTZ, TBProbe::getMaxDTZ(pos.materialId)) << c.material;
    }
    // Once the queen is captured just the kings remain, so no mate can follow a zeroing move.
    EXPECT_EQ(0, TBProbe::maxSubMate(TextIO::readFEN("4k3/8/8/8/8/8/8/3QK3 w - - 0 1")));

    // Every material of at most five men besides the kings, with every number of pawn pushes
    // it can have left, is in the memo: the search never misses it.
    const int codes[] = {WHITE_QUEEN, WHITE_ROOK, WHITE_BISHOP, WHITE_KNIGHT, WHITE_PAWN,
                         BLACK_QUEEN, BLACK_ROOK, BLACK_BISHOP, BLACK_KNIGHT, BLACK_PAWN};
    std::vector<int> counts(PIECE_CODES, 0);
    int materials = 0;
    // Chooses a count for each of the ten kinds in turn while at most five men are left to place.
    // That gives C(15, 5) = 3003 combinations, which the total below confirms.
    std::function<void(int, int)> walk = [&](int k, int left) {
        if (k == 10) {
            int id = 0;
            for (int p = 0; p < PIECE_CODES; p++)
                id += counts[size_t(p)] * MaterialId::pieceWeight[p];
            // A material and its colour-swapped twin share one entry under the smaller of their
            // two ids.
            const int key = std::min(id, MaterialId::mirror(id));
            const int pawns = counts[WHITE_PAWN] + counts[BLACK_PAWN];
            // A pawn on its starting rank has five single steps before the promotion square, so n
            // pawns have between 0 and 5n pushes left. A failed assertion leaves just this call of
            // the lambda, and the walk goes on.
            for (int pm = 0; pm <= 5 * pawns; pm++)
                ASSERT_EQ(1u, TBProbe::maxSubMateCache.count({key, pm})) << id << " " << pm;
            materials++;
            return;
        }
        for (int c = 0; c <= left; c++) {
            counts[size_t(codes[k])] = c;
            walk(k + 1, left - c);
        }
        counts[size_t(codes[k])] = 0;
    };
    walk(0, 5);
    EXPECT_EQ(3003, materials);

    const Position pos = TextIO::readFEN(krpkr);
    const Position mirrored = TextIO::readFEN("1k1r2R1/1p6/8/8/8/8/8/4K3 b - - 0 1");
    const int m = TBProbe::maxSubMate(pos);
    // The pawn on b2 has all five pushes left. Looking up the plain id works because, of the two
    // colourings, this one has the smaller id.
    EXPECT_EQ(m, (TBProbe::maxSubMateCache.at({pos.materialId, 5})));
    EXPECT_EQ(m, TBProbe::maxSubMate(mirrored));
    // The mate that can follow a zeroing move may take longer than the 72 plies this ending needs
    // to reach one, so a score must allow for both.
    EXPECT_GT(m, 72);
}

TEST(TBProbeTest, SyzygyScoresAtTheFiftyMoveBoundaries) {
    FakeSources fake;
    const int ply = 2;
    const int m = TBProbe::maxSubMate(TextIO::readFEN(krpkr));
    // The win may take 72 plies to the next zeroing move and then up to m to the mate. The score
    // assumes the longest case and is therefore a lower bound for the winner.
    const int win = 31998 - ply - m - 72; // the win/draw/loss bound of KRPvKR
    // The marker tells how far a win misses the 50-move limit. With clock 71 and distance 30 the
    // sum is 101, so the score is 0 and the marker 1; clock 90 and -20 give -10. A win spoiled
    // even with a fresh clock gives 1000. A nonzero marker already in the entry stays when it is
    // nearer to 0, and a true draw clears it. At a sum of exactly 100 a running clock gets an
    // answer only for material whose longest distance is 100.
    struct {
        std::string fen;
        int clock;
        bool dtz; // which probe
        FakeSources::Answer answer;
        int markerBefore;
        bool ok;
        int score, marker;
    } cases[] = {
        {krpkr, 0, false, is(2), 0, true, win, 0},
        {krpkr, 0, false, is(-2), 0, true, -win, 0},
        {krpkr, 0, false, is(0), 0, true, 0, 0},
        {krpkr, 0, false, is(1), 0, true, 0, 1000},
        {krpkr, 0, false, is(-1), 0, true, 0, -1000},
        {krpkr, 0, false, is(1), 7, true, 0, 7},
        {krpkr, 0, false, is(3), 0, false, 0, 0},
        {krpkr, 0, false, none, 0, false, 0, 0},
        {krpkr, 0, true, is(30), 0, true, 31998 - ply - 30 - m, 0},
        {krpkr, 0, true, is(-30), 0, true, -(31998 - ply - 30 - m), 0},
        {krpkr, 50, true, is(2), 0, true, 31998 - ply - 2 - m, 0},
        {krpkr, 98, true, is(2), 0, false, 0, 0}, // sum 100 again
        {krpkr, 99, true, is(2), 0, false, 0, 0},
        {krpkr, 100, true, is(2), 0, true, 0, 2},
        {krpkr, 100, true, is(-2), 0, true, 0, -2},
        {krpkr, 70, true, is(30), 0, false, 0, 0}, // sum 100: KRPvKR never reaches 100
        {krpkr, 40, true, is(60), 0, false, 0, 0},
        {kqnkrr, 40, true, is(60), 0, true,
         31998 - ply - 60 - TBProbe::maxSubMate(TextIO::readFEN(kqnkrr)), 0},
        {krpkr, 71, true, is(30), 0, true, 0, 1},
        {krpkr, 90, true, is(-20), 5, true, 0, 5},
        {krpkr, 90, true, is(-20), 30, true, 0, -10},
        {krpkr, 0, true, is(150), 0, true, 0, 1000},
        {krpkr, 0, true, is(-150), 500, true, 0, 500},
        {krpkr, 0, true, is(0), 7, true, 0, 0},
        {krpkr, 0, true, none, 0, false, 0, 0},
        {"4k3/8/8/8/8/8/1P6/R3K2r w Q - 0 1", 0, true, is(30), 0, false, 0, 0},
        {"4k3/8/8/8/8/8/1P6/R3K2r w Q - 0 1", 0, false, is(2), 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        // The answer goes to the source the row probes, and the row calls that conversion alone,
        // so values left in the other source do no harm.
        Position pos = TextIO::readFEN(withClock(c.fen, c.clock));
        (c.dtz ? FakeSources::dtz : FakeSources::wdl) = c.answer;
        TranspositionTable::TTEntry ent;
        ent.clear();
        // The marker lives in the entry's evaluation field. It is preset to see whether a probe
        // keeps or replaces it.
        ent.setEvalScore(c.markerBefore);
        int score = 12345;
        const bool ok = c.dtz ? TBProbe::syzygyProbeDTZ(pos, ply, score, ent)
                              : TBProbe::syzygyProbeWDL(pos, ply, score, ent);
        const std::string what = c.fen + " clock " + std::to_string(c.clock) + " value " +
                                 std::to_string(c.answer.value);
        EXPECT_EQ(c.ok, ok) << what;
        // After a refusal the score and marker carry no meaning and are not compared.
        if (!ok) continue;
        EXPECT_EQ(c.score, score) << what;
        EXPECT_EQ(c.marker, ent.getEvalScore()) << what;
    }
}

TEST(TBProbeTest, DecisionTree) {
    FakeSources fake;
    const std::string kqkr = "4k3/8/8/8/8/8/8/r2QK3 w - - 0 1";
    const int ply = 3;
    const int m = TBProbe::maxSubMate(TextIO::readFEN(krpkr));
    const int win = 31998 - ply - m - 72;
    const int dtz10 = 31998 - ply - 10 - m, dtz30 = 31998 - ply - 30 - m;
    // For the first row, 31936 is a mate 63 plies from the root, so 60 from this node at ply 3.
    // With clock 40 that makes exactly 100 and the mate stands. With clock 41 it is 101: the score
    // becomes 0 with marker 1, a lower bound for the winner and an upper bound for the loser.
    struct {
        std::string fen;
        int clock, alpha, beta;
        FakeSources::Answer generated, wdl, dtz;
        bool ok;
        int score, type, marker;
    } cases[] = {
        // Distance to mate from the generated table: exact while the mate fits the clock.
        {kqkr, 40, -100, 100, is(31936), none, none, true, 31936, T_EXACT, 0},
        {kqkr, 41, -100, 100, is(31936), none, none, true, 0, T_GE, 1},
        {kqkr, 41, -100, 100, is(-31936), none, none, true, 0, T_LE, -1},
        {kqkr, 99, -100, 100, is(0), none, none, true, 0, T_EXACT, 0},
        // Win/draw/loss with a fresh clock decides a window it lies outside of ...
        {krpkr, 0, -100, 100, none, is(2), none, true, win, T_GE, 0},
        {krpkr, 0, -100, 100, none, is(-2), none, true, -win, T_LE, 0},
        {krpkr, 7, -100, 100, none, is(0), none, true, 0, T_EXACT, 0},
        // ... with a running clock only by its outcome ...
        {krpkr, 10, 0, 100, none, is(-2), none, true, 0, T_LE, 0},
        {krpkr, 10, -100, 0, none, is(2), none, true, 0, T_GE, 0},
        // ... and otherwise the distance to zeroing decides, or nothing does.
        {krpkr, 5, -100, 100, none, is(2), none, false, 0, T_EMPTY, 0},
        {krpkr, 5, -100, 100, none, is(2), is(10), true, dtz10, T_GE, 0},
        {krpkr, 5, -100, 100, none, none, is(0), true, 0, T_EXACT, 0},
        // A mate window wants distances: the bound from the distance to zeroing.
        {krpkr, 0, -32000, 32000, none, is(2), is(30), true, dtz30, T_GE, 0},
        {krpkr, 0, -32000, 32000, none, is(2), none, true, win, T_GE, 0},
        // A win spoiled by the 50-move rule: 0 with the marker, final for a low window.
        {krpkr, 0, -100, 30, none, is(1), none, true, 0, T_EXACT, 1000},
        {krpkr, 0, -30, 100, none, is(-1), none, true, 0, T_EXACT, -1000},
        {krpkr, 0, -100, 100, none, is(1), is(150), true, 0, T_EXACT, 1000},
        {krpkr, 0, -100, 100, none, is(1), is(120), true, 0, T_EXACT, 1000},
        {krpkr, 0, -100, 100, none, is(1), none, true, 0, T_EXACT, 1000},
        {krpkr, 0, -100, 100, none, none, none, false, 0, T_EMPTY, 0},
    };
    for (const auto& c : cases) {
        Position pos = TextIO::readFEN(withClock(c.fen, c.clock));
        const Position before = pos;
        // All three sources are set for each row, as they are static and would otherwise still
        // hold the previous row's answers.
        FakeSources::generated = c.generated;
        FakeSources::wdl = c.wdl;
        FakeSources::dtz = c.dtz;
        TranspositionTable tt(1024);
        TranspositionTable::TTEntry ent;
        ent.clear();
        const bool ok = TBProbe::probe(pos, ply, c.alpha, c.beta, tt, ent, pos.numPieces());
        const std::string what = c.fen + " clock " + std::to_string(c.clock) + " window " +
                                 std::to_string(c.alpha) + " " + std::to_string(c.beta);
        EXPECT_EQ(before, pos);
        EXPECT_EQ(c.ok, ok) << what;
        // Read back with the same ply, since the entry's score is converted relative to the node.
        // A refused probe must leave the cleared entry: score 0, T_EMPTY and no marker.
        EXPECT_EQ(c.score, ent.getScore(ply)) << what;
        EXPECT_EQ(c.type, ent.getType()) << what;
        EXPECT_EQ(c.marker, ent.getEvalScore()) << what;
        EXPECT_EQ(0, ent.getDepth()) << what;
    }
}

// ---------------------------------------------------------------------------------------------
// The front on real tables

/** Plays the moves of a line on pos; false when one of them is not legal. */
bool playLine(Position& pos, const std::vector<std::string>& moves) {
    // Legal moves are generated anew at each step, so a move must be legal where it is played and
    // not merely well formed. On failure the position stays at the point reached so far.
    for (const std::string& text : moves) {
        const Move m = TextIO::uciStringToMove(text);
        MoveList legal;
        MoveGen::generateLegal(pos, legal);
        bool found = false;
        for (int i = 0; i < legal.size; i++) found |= legal[i] == m;
        if (!found) return false;
        UndoRecord ui;
        pos.makeMove(m, ui);
    }
    return true;
}

bool isMate(Position& pos) {
    MoveList legal;
    MoveGen::generateLegal(pos, legal);
    // Having no legal move is not enough, since stalemate has none either; the king must also be
    // in check.
    return legal.size == 0 && MoveGen::inCheck(pos);
}

// The mate of KQvK is found through the Gaviota tables and shown up to the mate, unless the
// 50-move rule comes first; "tbhits" counts the probes.
TEST(TBProbeTest, MateThroughGaviotaInTheEngine) {
    ChildProcess e({enginePath()});
    e.send("setoption name GaviotaTbPath value " + gtb4);
    // The mate takes 15 plies. From clock 85 it arrives exactly at 100 and counts; from 86 it
    // would need 101, and no mate score may appear.
    struct {
        int clock;
        bool mate;
    } cases[] = {{0, true}, {85, true}, {86, false}};
    for (const auto& c : cases) {
        const std::string fen = "4k3/8/8/8/8/8/8/3QK3 w - - " + std::to_string(c.clock) + " 1";
        // Drops the output of earlier searches, so that the last line with a variation belongs to
        // this one.
        e.lines.clear();
        e.send("position fen " + fen);
        e.send("go depth 5");
        std::string line;
        ASSERT_TRUE(e.waitFor("bestmove", line, 30000)) << fen;
        std::string last;
        for (const std::string& l : e.lines)
            if (l.find(" pv ") != std::string::npos) last = l;
        ASSERT_FALSE(last.empty()) << fen;
        EXPECT_NE(std::string::npos, last.find(" tbhits ")) << last;
        // Fifteen plies are eight moves of the winner, (15 + 1) / 2. The blank after the 8 keeps a
        // longer number from matching.
        EXPECT_EQ(c.mate, last.find(" score mate 8 ") != std::string::npos) << last;
        EXPECT_EQ(c.mate, last.find(" score mate") != std::string::npos) << last;
        if (c.mate) {
            std::vector<std::string> pv;
            std::istringstream words(last.substr(last.find(" pv ") + 4));
            for (std::string w; words >> w;) pv.push_back(w);
            Position pos = TextIO::readFEN(fen);
            // A mate score alone could come with a short line. The variation must have all 15
            // plies, be playable and end in mate.
            EXPECT_EQ(15u, pv.size()) << last;
            ASSERT_TRUE(playLine(pos, pv)) << last;
            EXPECT_TRUE(isMate(pos)) << last;
        }
    }
    // Without tables no probe is counted.
    e.send("setoption name GaviotaTbPath value");
    e.lines.clear();
    e.send("position fen 4k3/8/8/8/8/8/8/3QK3 w - - 0 1");
    e.send("go depth 5");
    std::string line;
    ASSERT_TRUE(e.waitFor("bestmove", line, 30000));
    // An empty option value has removed the tables, so the word must be missing altogether and not
    // just show a count of 0.
    for (const std::string& l : e.lines) EXPECT_EQ(std::string::npos, l.find("tbhits")) << l;
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

TEST(TBProbeTest, ExtendPVUpToTheMate) {
    TBProbe::initialize(gtb4, 1, "");
    ASSERT_EQ(3, TBProbe::gaviotaMaxPieces);
    TranspositionTable tt(1024);
    const Position root = TextIO::readFEN("4k3/8/8/8/8/8/8/3QK3 w - - 0 1");

    // From nothing: the whole mating line, each move keeping the distance.
    std::vector<Move> pv;
    TBProbe::extendPV(root, pv, tt);
    ASSERT_EQ(15u, pv.size());
    Position pos = root;
    for (size_t i = 0; i < pv.size(); i++) {
        UndoRecord ui;
        pos.makeMove(pv[i], ui);
        int dtm = 0;
        // The last move gives mate and is checked after the loop. Before it, 14 - i plies remain
        // after move i, so the first move must leave 14 and a score of 31985 in size. The sign
        // alternates with the side to move, hence the absolute value.
        if (i + 1 < pv.size()) {
            ASSERT_TRUE(TBProbe::gaviotaProbeDTM(pos, 0, dtm));
            EXPECT_EQ(31999 - int(14 - i), std::abs(dtm)) << i;
        }
    }
    EXPECT_TRUE(isMate(pos));

    // A line is cut after the first move into a position whose mate fits, then extended:
    // a weaker second move gives way to the table's.
    Position afterFirst = root;
    UndoRecord ui;
    afterFirst.makeMove(pv[0], ui);
    MoveList replies;
    MoveGen::generateLegal(afterFirst, replies);
    ASSERT_GT(replies.size, 1);
    // Builds a legal line that shares the first move and then leaves the table's choice. The
    // assertion before it guarantees that a different reply exists.
    std::vector<Move> line{pv[0], replies[0] == pv[1] ? replies[1] : replies[0]};
    TBProbe::extendPV(root, line, tt);
    // The whole line has to come back, which shows both that the odd reply was cut and that the
    // extension picks the same moves again.
    EXPECT_EQ(pv, line);

    // A mate beyond the 50-move limit is not shown.
    const Position late = TextIO::readFEN("4k3/8/8/8/8/8/8/3QK3 w - - 90 1");
    std::vector<Move> none;
    TBProbe::extendPV(late, none, tt);
    EXPECT_TRUE(none.empty());
}

// Without tablebase files, a search without depth or node limit generates the table and finds
// the exact mate, as long as the exact solver's.
TEST(TBProbeTest, MateFromTheGeneratedTable) {
    EndgameSolver solver;
    ChildProcess e({enginePath()});
    e.send("setoption name Hash value 64");
    // The squares repeat the FEN in the solver's terms, counted from a1 = 0 to h8 = 63, so e1 is 4
    // and e8 is 60. Both have to be changed together.
    struct {
        const char* fen;
        int piece, wk, bk, sq;
    } cases[] = {
        {"4k3/8/8/8/8/8/8/3QK3 w - - 0 1", WHITE_QUEEN, 4, 60, 3},
        {"8/8/8/4k3/8/8/8/R3K3 w - - 0 1", WHITE_ROOK, 4, 36, 0},
        {"8/8/8/8/8/2k5/8/K6R b - - 0 1", WHITE_ROOK, 0, 18, 7},
    };
    for (const auto& c : cases) {
        const Position pos = TextIO::readFEN(c.fen);
        const int v = solver.value(c.piece, pos.whiteToMove, c.wk, c.bk, c.sq);
        // A draw would make the mate text below meaningless.
        ASSERT_NE(0, v) << c.fen;
        const int plies = 31999 - std::abs(v);
        // The winner moves first and last, so 15 plies are mate 8; the loser's distance is even,
        // and 16 plies would be mate -8. The blanks around the number force a full match.
        const std::string expected =
            " score mate " + std::to_string(v > 0 ? (plies + 1) / 2 : -(plies / 2)) + " ";
        e.lines.clear();
        e.send("position fen " + std::string(c.fen));
        // A time limit is used because a depth or node limit would keep the table from being
        // generated. Waiting 30 seconds leaves room beyond the 4 seconds of search.
        e.send("go movetime 4000");
        std::string line;
        ASSERT_TRUE(e.waitFor("bestmove", line, 30000)) << c.fen;
        std::string last;
        for (const std::string& l : e.lines)
            if (l.find(" pv ") != std::string::npos) last = l;
        EXPECT_NE(std::string::npos, last.find(expected)) << last << " wanted" << expected;
    }
    e.send("quit");
    EXPECT_EQ(0, e.waitExit(10000));
}

// Each kind is set up again only when its settings change; the piece limit follows the
// largest tables of either kind.
TEST(TBProbeTest, InitialisationFromBothPaths) {
    struct {
        std::string gtb, rtb;
        int maxPieces, gaviota, syzygy, fraction;
        bool available;
    } steps[] = {
        {"", "", 4, 0, 0, 8, false},
        {"", syzygyDir, 5, 0, 5, 8, true},
        {gtb4, syzygyDir, 5, 3, 5, 8, true}, // Syzygy holds more men: little room for WDL
        {gtb4, "", 4, 3, 0, 96, true},       // now Gaviota holds more men than Syzygy
        {gtb4, "", 4, 3, 0, 96, true},
        {"", "", 4, 0, 0, 96, false}, // decided with the tables found before
        {"", "", 4, 0, 0, 8, false},
    };
    // From whatever earlier tests left: twice, since the cache share follows the last set-up.
    TBProbe::initialize("", 1, "");
    TBProbe::initialize("", 1, "");
    int i = 0;
    for (const auto& st : steps) {
        TBProbe::initialize(st.gtb, 1, st.rtb);
        EXPECT_EQ(st.maxPieces, TBProbe::maxPieces) << "step " << i;
        EXPECT_EQ(st.gaviota, TBProbe::gaviotaMaxPieces) << "step " << i;
        EXPECT_EQ(st.syzygy, Syzygy::largestPieceCount) << "step " << i;
        EXPECT_EQ(st.fraction, TBProbe::currentGaviotaWdlFraction) << "step " << i;
        EXPECT_EQ(st.available, TBProbe::tablesAvailable()) << "step " << i;
        i++;
    }
}

// Only a proven win is narrowed, to moves that keep it or cannot be probed; a win that one
// move keeps exactly is left to the search.
TEST(TBProbeTest, RootFilterKeepsTheWinWithSyzygy) {
    TBProbe::initialize("", 1, syzygyDir);
    ASSERT_EQ(5, Syzygy::largestPieceCount);
    TranspositionTable tt(1024);
    struct {
        const char* fen;
        bool narrowed;
    } cases[] = {
        {"6K1/8/5k2/6p1/2Q5/8/8/8 w - - 0 1", true},
        {"k7/5K2/3Q4/8/8/2p5/8/8 w - - 0 1", true},
        {"7r/2k4P/8/7R/7K/8/8/8 w - - 0 1", true},
        {"8/P7/P7/2k5/2p5/2K5/8/8 w - - 0 1", true},
        {"8/1P6/8/8/5k2/3R4/6K1/2r5 w - - 0 1", true}, // promotions lead to tables not here
        {"4k3/8/8/8/8/8/8/3QK3 w - - 0 1", false},
        {"8/8/8/4k3/8/8/4P3/4K3 w - - 0 1", false}, // draw
        {"3qk3/8/8/8/8/8/8/4K3 w - - 0 1", false},  // loss
    };
    for (const auto& c : cases) {
        Position pos = TextIO::readFEN(c.fen);
        const Position before = pos;
        MoveList legal;
        MoveGen::generateLegal(pos, legal);
        std::vector<Move> kept;
        EXPECT_EQ(c.narrowed, TBProbe::filterRootMoves(pos, legal, kept, tt)) << c.fen;
        EXPECT_EQ(before, pos);
        if (!c.narrowed) {
            // When nothing is narrowed the list must stay empty, so a caller cannot mistake it for
            // a selection.
            EXPECT_TRUE(kept.empty()) << c.fen;
            continue;
        }
        bool keepsWin = false;
        for (int i = 0; i < legal.size; i++) {
            UndoRecord ui;
            pos.makeMove(legal[i], ui);
            int success = 0;
            // The probe runs after the move and thus sees the position from the opponent's side:
            // -2, a loss for them, means the move keeps the win.
            const int wdl = Syzygy::probeWdl(pos, success);
            // Taken back before anything else in the loop uses the position, as the next move must
            // start from the same root.
            pos.undoMove(legal[i], ui);
            const bool isKept = std::find(kept.begin(), kept.end(), legal[i]) != kept.end();
            const std::string move = TextIO::moveToUciString(legal[i]);
            // A move the tables call no win is dropped; a kept one wins or cannot be probed.
            EXPECT_EQ(isKept, isKept && (success == 0 || wdl == -2)) << c.fen << " " << move;
            keepsWin |= isKept && success != 0;
        }
        // Moves that cannot be probed would satisfy the check above by themselves. At least one
        // kept move must be a win that the tables confirm.
        EXPECT_TRUE(keepsWin) << c.fen;
    }
}

// Every search thread probes at once: the front only reads its state, the libraries guard
// their own caches and table loading.
TEST(TBProbeTSanTest, ConcurrentProbes) {
    TBProbe::initialize(gtb4, 4, syzygyDir);
    TranspositionTable tt(1024);
    std::vector<Position> positions;
    // A fixed seed gives the same positions on each run, so a failure can be repeated.
    uint64_t r = 0x1234567;
    const int sets[][3] = {{WHITE_QUEEN, EMPTY, EMPTY},
                           {WHITE_PAWN, EMPTY, EMPTY},
                           {WHITE_ROOK, WHITE_PAWN, BLACK_ROOK},
                           {WHITE_BISHOP, WHITE_KNIGHT, EMPTY}};
    while (positions.size() < 400) {
        Position pos;
        bool ok = true;
        // The set depends on the number accepted so far, so a rejected placement is tried again
        // with the same men, and each set ends up with 100 of the 400 positions.
        const int* set = sets[positions.size() % 4];
        const int men[5] = {WHITE_KING, BLACK_KING, set[0], set[1], set[2]};
        for (int p : men) {
            if (p == EMPTY) continue;
            r = r * 6364136223846793005ULL + 1442695040888963407ULL;
            // The top six bits of the 64-bit state give a square from 0 to 63; in such a generator
            // the high bits are better mixed than the low ones.
            const int sq = int(r >> 58);
            // A man may not land on another one, and a pawn may not stand on the first or last
            // rank. After a failure nothing more is placed and the attempt is thrown away.
            ok &= pos.getPiece(sq) == EMPTY &&
                  !((p == WHITE_PAWN || p == BLACK_PAWN) && (sq < 8 || sq >= 56));
            if (ok) pos.setPiece(sq, p);
        }
        // Positions where the side to move could capture the king cannot arise in play and are
        // left out.
        if (ok && !MoveGen::canTakeKing(pos)) positions.push_back(pos);
    }
    auto probeAll = [&](std::vector<uint64_t>& out) {
        // Each probe works on its own copy, because it may make moves on the position and the list
        // is shared by the threads.
        for (Position pos : positions) {
            TranspositionTable::TTEntry ent;
            ent.clear();
            const bool ok = TBProbe::probe(pos, 2, -32000, 32000, tt, ent, pos.numPieces());
            // The raw entry is kept, so the comparison covers score, bound, marker and depth
            // together. All bits set stands for no answer.
            out.push_back(ok ? ent.data : ~0ULL);
        }
    };
    std::vector<uint64_t> expected;
    probeAll(expected);
    // Makes sure that the comparison is about real answers; threads that all found nothing would
    // agree as well.
    EXPECT_GT(
        std::count_if(expected.begin(), expected.end(), [](uint64_t d) { return d != ~0ULL; }),
        300);
    // Fresh set-ups, so that the threads race on opening files and filling caches.
    TBProbe::gaviotaInit(gtb4, 1, 96);
    Syzygy::init(syzygyDir);
    // Sized before the threads start, since each keeps a reference to its own element and a
    // growing vector would move them.
    std::vector<std::vector<uint64_t>> results(4);
    std::vector<std::thread> threads;
    for (auto& res : results) threads.emplace_back([&probeAll, &res] { probeAll(res); });
    // The results may be read only after all threads have finished.
    for (auto& t : threads) t.join();
    for (const auto& res : results) EXPECT_EQ(expected, res);
}

} // namespace
