#include "syzygy/rtb-core-impl.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "colorFlip.hpp"
#include "engineProcess.hpp"
#include "fifoRelease.hpp"
#include "moveGen.hpp"
#include "textio.hpp"

namespace {

const std::string tableDir = ORVANE_SHARED_DIR "/data/syzygy";

/** Runs Syzygy::init and returns what it printed. */
std::string initCaptured(const std::string& path) {
    testing::internal::CaptureStdout();
    Syzygy::init(path);
    return testing::internal::GetCapturedStdout();
}

std::string countLine(int n) {
    return "info string Found " + std::to_string(n) + " syzygy tablebases\n";
}

/** A scratch directory, removed with its files. */
struct ScratchDir {
    ScratchDir() {
        char tmpl[] = "/tmp/orvaneSyzygyXXXXXX";
        path = mkdtemp(tmpl);
    }
    ~ScratchDir() { (void)!std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

std::vector<char> readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& name, const std::vector<char>& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

void copyTable(const ScratchDir& dir, const std::string& name) {
    for (const char* suffix : {".rtbw", ".rtbz"})
        writeFile(dir.file(name + suffix), readFile(tableDir + "/" + name + suffix));
}

struct Probe {
    int wdl, wdlSuccess, dtz, dtzSuccess;
};

Probe probe(const std::string& fen) {
    Position pos = TextIO::readFEN(fen);
    const Position before = pos;
    Probe r;
    r.wdl = Syzygy::probeWdl(pos, r.wdlSuccess);
    r.dtz = Syzygy::probeDtz(pos, r.dtzSuccess);
    EXPECT_EQ(before, pos) << fen;
    return r;
}

TEST(SyzygyTest, CountsTablesAlongThePath) {
    EXPECT_EQ(countLine(41), initCaptured(tableDir));
    EXPECT_EQ(5, Syzygy::largestPieceCount);
    // Empty pieces of the list are skipped; a directory named twice counts its tables once.
    EXPECT_EQ(countLine(41), initCaptured(";;" + tableDir + ";;/nonexistent;" + tableDir + ";"));
    EXPECT_EQ(countLine(0), initCaptured(";;"));
    EXPECT_EQ(0, Syzygy::largestPieceCount);
    EXPECT_EQ(countLine(0), initCaptured("/nonexistent/syzygy"));
    EXPECT_EQ(0, Syzygy::largestPieceCount);

    EXPECT_EQ(countLine(41), initCaptured(tableDir));
    EXPECT_EQ("", initCaptured(""));
    EXPECT_EQ(0, Syzygy::largestPieceCount);
}

TEST(SyzygyTest, OneTableFoundThroughBothColours) {
    ScratchDir dir;
    copyTable(dir, "KRvK");
    EXPECT_EQ(countLine(1), initCaptured(dir.path));
    EXPECT_EQ(3, Syzygy::largestPieceCount);
    testing::internal::CaptureStdout();
    Probe white = probe("8/8/8/8/8/1k6/8/1K1R4 w - - 0 1");
    Probe black = probe("1k1r4/8/1K6/8/8/8/8/8 b - - 0 1"); // the same, colours exchanged
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(2, white.wdl);
    EXPECT_EQ(23, white.dtz);
    EXPECT_EQ(2, black.wdl);
    EXPECT_EQ(23, black.dtz);
    // Bare kings need no file.
    Probe kings = probe("8/8/8/4k3/8/8/8/4K3 w - - 0 1");
    EXPECT_NE(0, kings.wdlSuccess);
    EXPECT_EQ(0, kings.wdl);
    EXPECT_EQ(0, kings.dtz);
}

// Values from the format's worked examples and special cases checked with Debian's fathom, and the
// same positions with colours exchanged.
TEST(SyzygyTest, KnownValues) {
    initCaptured(tableDir);
    const struct {
        const char* fen;
        int wdl;
        int dtz;
    } cases[] = {
        // clang-format off
        {"8/8/8/8/8/8/2Rk4/1K6 b - - 0 1", -2, -32},
        {"8/8/8/8/8/1k6/8/1K1R4 w - - 0 1", 2, 23},
        {"8/8/8/4k3/8/8/1R1R4/4K3 w - - 0 1", 2, 7},
        {"8/8/2k5/8/3K4/8/6r1/1Q6 w - - 0 1", 2, 3},
        {"8/8/8/8/3k4/8/2P5/4K3 w - - 0 1", 0, 0},
        {"8/8/1k6/8/8/5P2/1P6/4K3 w - - 0 1", 2, 1},
        {"8/5k2/8/3p4/8/8/2P5/4K3 w - - 0 1", 0, 0},
        {"8/5k2/8/3p4/8/8/2P5/4K3 b - - 0 1", 0, 0},
        {"6k1/8/8/8/2K5/8/5P2/8 b - - 0 1", -2, -8},
        {"8/8/4k3/8/2p5/8/1PP5/4K3 w - - 0 1", 2, 7},
        // The only legal move is an en-passant capture: without the right the first is mate and
        // the second a draw in the table; with it both win at once.
        {"8/8/8/5KPk/6Pp/8/8/8 b - g3 0 1", 2, 1},
        {"8/K7/8/k7/1pP5/1P6/8/8 b - c3 0 1", 2, 1},
        // Capturing and promoting to a rook wins (a queen stalemates); the entry of the position
        // itself does not say so.
        {"8/8/8/8/8/2k5/Kp6/2N5 b - - 0 1", 2, 1},
        // clang-format on
    };
    for (const auto& c : cases) {
        Position pos = TextIO::readFEN(c.fen);
        for (int flip = 0; flip < 2; flip++) {
            Position p = flip ? colorFlipped(pos) : pos;
            const std::string fen = TextIO::toFEN(p);
            Probe r = probe(fen);
            EXPECT_NE(0, r.wdlSuccess) << fen;
            EXPECT_NE(0, r.dtzSuccess) << fen;
            EXPECT_EQ(c.wdl, r.wdl) << fen;
            EXPECT_EQ(c.dtz, r.dtz) << fen;
        }
    }
}

// A sample of every table against Debian's fathom, through the comparison program that links
// it (not built where the library is missing, as in 32-bit builds).
TEST(SyzygyTest, AgreesWithPeerOnSamples) {
    const std::string prog = engineBuildDir() + "/tools/syzygyCompare";
    if (access(prog.c_str(), X_OK) != 0) GTEST_SKIP() << "no comparison program in this build";
    const std::string cmd = prog + " --sample=" + (slowBuild ? "60" : "200") + " --jobs=4 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(std::string::npos, out.find("KRPvKR")) << out;
    EXPECT_NE(std::string::npos, out.find("total")) << out;
}

TEST(SyzygyTest, WrongMagicReportedOncePerKey) {
    ScratchDir dir;
    copyTable(dir, "KQvKR");
    std::vector<char> bytes = readFile(dir.file("KQvKR.rtbw"));
    bytes[0] ^= 1;
    writeFile(dir.file("KQvKR.rtbw"), bytes);
    initCaptured(dir.path);
    const std::string white = "8/8/2k5/8/3K4/8/6r1/1Q6 w - - 0 1";
    const std::string black = "8/8/2K5/8/3k4/8/6R1/1q6 b - - 0 1";
    testing::internal::CaptureStdout();
    Probe r = probe(white);
    EXPECT_EQ("Corrupted table\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(0, r.wdlSuccess);
    EXPECT_EQ(0, r.dtzSuccess);
    testing::internal::CaptureStdout();
    probe(white);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    // The colour-exchanged material reaches the table through its other key.
    testing::internal::CaptureStdout();
    probe(black);
    probe(black);
    EXPECT_EQ("Corrupted table\n", testing::internal::GetCapturedStdout());
    initCaptured(dir.path);
    testing::internal::CaptureStdout();
    probe(white);
    EXPECT_EQ("Corrupted table\n", testing::internal::GetCapturedStdout());
}

// A dictionary whose pairs refer to each other in a circle would make the symbol lengths
// endless: the second sub-table of KRvK.rtbw gets its leaf 7 turned into the pair (0, 0), and
// symbol 0 leads to it through symbol 1.
TEST(SyzygyTest, SymbolCycleIsCorrupted) {
    ScratchDir dir;
    copyTable(dir, "KRvK");
    std::vector<char> bytes = readFile(dir.file("KRvK.rtbw"));
    ASSERT_EQ(208u, bytes.size());
    ASSERT_EQ(std::string("\x01\x10\x00\x07\x70\x00", 6), std::string(&bytes[0x22], 6));
    ASSERT_EQ(std::string("\x00\xf0\xff", 3), std::string(&bytes[0x37], 3));
    bytes[0x38] = bytes[0x39] = 0;
    writeFile(dir.file("KRvK.rtbw"), bytes);
    initCaptured(dir.path);
    testing::internal::CaptureStdout();
    Probe r = probe("8/8/8/8/8/8/2Rk4/1K6 b - - 0 1");
    EXPECT_EQ("Corrupted table\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(0, r.wdlSuccess);
}

TEST(SyzygyTest, DamagedDtzFileFailsOnce) {
    ScratchDir dir;
    copyTable(dir, "KQvKR");
    std::vector<char> bytes = readFile(dir.file("KQvKR.rtbz"));
    bytes.resize(bytes.size() / 2);
    writeFile(dir.file("KQvKR.rtbz"), bytes);
    initCaptured(dir.path);
    const std::string fen = "8/8/2k5/8/3K4/8/6r1/1Q6 w - - 0 1";
    testing::internal::CaptureStdout();
    Probe r = probe(fen);
    EXPECT_EQ("Corrupted table\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(2, r.wdl);
    EXPECT_NE(0, r.wdlSuccess);
    EXPECT_EQ(0, r.dtzSuccess);
    testing::internal::CaptureStdout();
    r = probe(fen);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(0, r.dtzSuccess);
}

TEST(SyzygyTest, MissingOrEmptyFileAfterRegistration) {
    ScratchDir dir;
    copyTable(dir, "KRvK");
    copyTable(dir, "KQvK");
    initCaptured(dir.path);
    writeFile(dir.file("KRvK.rtbw"), {});
    unlink(dir.file("KQvK.rtbw").c_str());
    testing::internal::CaptureStdout();
    Probe r = probe("8/8/8/8/8/1k6/8/1K1R4 w - - 0 1");
    Probe q = probe("8/8/8/8/8/1k6/8/1K5Q w - - 0 1");
    EXPECT_EQ("CreateFileMapping() failed\nCould not find KRvK.rtbw\nCould not find KQvK.rtbw\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(0, r.wdlSuccess);
    EXPECT_EQ(0, q.wdlSuccess);
}

/** Random legal positions of a table's material (first side white), for damage tests. */
std::vector<std::string> randomFens(const std::string& men, int n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> out;
    const char* letters = "KQRBNP";
    while (int(out.size()) < n) {
        Position pos;
        bool second = false;
        for (char c : men) {
            if (c == 'v') {
                second = true;
                continue;
            }
            int white = WHITE_KING + int(std::strchr(letters, c) - letters);
            int p = Piece::withColor(white, !second);
            int sq;
            do sq = int(rng() % 64);
            while (pos.squares[sq] != EMPTY || (white == WHITE_PAWN && (sq < 8 || sq >= 56)));
            pos.setPiece(sq, p);
        }
        pos.setWhiteToMove(rng() & 1);
        if (MoveGen::canTakeKing(pos)) continue;
        out.push_back(TextIO::toFEN(pos));
    }
    return out;
}

// Truncated, bit-flipped and empty copies of real files: every probe either answers with a
// value of the right range or fails, after "Corrupted table" or a missing table.
TEST(SyzygyTest, DamagedFilesNeverCrash) {
    std::mt19937_64 rng(7);
    for (const char* name : {"KQvKR", "KPvKP", "KRPvKR"}) {
        ScratchDir dir;
        copyTable(dir, name);
        const std::vector<char> wdl = readFile(tableDir + "/" + name + ".rtbw");
        const std::vector<char> dtz = readFile(tableDir + "/" + name + ".rtbz");
        const std::vector<std::string> fens = randomFens(name, slowBuild ? 10 : 30, rng());
        const int variants = slowBuild ? 25 : 60;
        for (int v = 0; v < variants; v++) {
            std::vector<char> w = wdl, z = dtz;
            std::vector<char>& target = (v & 1) ? z : w;
            switch (v % 6 / 2) {
            case 0: // truncated: inside the header, or anywhere
                target.resize(v < 12 ? size_t(rng() % 64) : size_t(rng() % target.size()));
                break;
            case 1: // bytes flipped, mostly in the headers
                for (int k = 0; k < 4; k++) {
                    size_t at = (rng() & 1) ? rng() % std::min<size_t>(target.size(), 256)
                                            : rng() % target.size();
                    target[at] = char(target[at] ^ char(1 << (rng() % 8)));
                }
                break;
            default: // empty
                target.clear();
                break;
            }
            writeFile(dir.file(std::string(name) + ".rtbw"), w);
            writeFile(dir.file(std::string(name) + ".rtbz"), z);
            initCaptured(dir.path);
            testing::internal::CaptureStdout();
            for (const std::string& fen : fens) {
                Probe r = probe(fen);
                if (r.wdlSuccess) {
                    EXPECT_GE(r.wdl, -2);
                    EXPECT_LE(r.wdl, 2);
                }
            }
            std::string out = testing::internal::GetCapturedStdout();
            std::istringstream lines(out);
            for (std::string line; std::getline(lines, line);)
                EXPECT_TRUE(line == "Corrupted table" || line == "CreateFileMapping() failed" ||
                            line.rfind("Could not find ", 0) == 0)
                    << line;
        }
    }
    initCaptured("");
}

// A FIFO, a device or a folder under a table's name counts as a missing table, whether it is
// there at registration or takes the file's place afterwards: nothing waits on it for a writer
// and nothing maps it.
TEST(SyzygyTest, FifosAndDevicesCountAsMissing) {
    enum Kind { TABLE, FIFO, DEVICE, FOLDER };
    const char* kindName[] = {"table", "FIFO", "device", "folder"};
    const struct {
        Kind wdl, dtz;
        bool swapAfterInit; // the real files are registered, then the odd one takes their place
        const char* output; // printed by the probes
    } cases[] = {
        {FIFO, TABLE, false, ""},   {DEVICE, TABLE, false, ""},
        {FOLDER, TABLE, false, ""}, {TABLE, FIFO, false, ""},
        {TABLE, DEVICE, false, ""}, {FIFO, TABLE, true, "Could not find KQvKR.rtbw\n"},
        {TABLE, FIFO, true, ""},    {DEVICE, DEVICE, true, "Could not find KQvKR.rtbw\n"},
    };
    const std::string fen = "8/8/2k5/8/3K4/8/6r1/1Q6 w - - 0 1";
    for (const auto& c : cases) {
        const std::string what = std::string(kindName[c.wdl]) + " / " + kindName[c.dtz] +
                                 (c.swapAfterInit ? " after registration" : "");
        ScratchDir dir;
        copyTable(dir, "KQvKR");
        std::vector<std::string> fifos;
        auto place = [&](Kind k, const std::string& file) {
            if (k == TABLE) return;
            unlink(file.c_str());
            if (k == FIFO) {
                ASSERT_EQ(0, mkfifo(file.c_str(), 0600));
                fifos.push_back(file);
            } else if (k == DEVICE) {
                ASSERT_EQ(0, symlink("/dev/zero", file.c_str()));
            } else {
                ASSERT_EQ(0, mkdir(file.c_str(), 0700));
            }
        };
        auto placeBoth = [&] {
            place(c.wdl, dir.file("KQvKR.rtbw"));
            place(c.dtz, dir.file("KQvKR.rtbz"));
        };
        if (!c.swapAfterInit) placeBoth();
        std::string initOut;
        EXPECT_TRUE(endsWithoutWaitingOnFifos(
            fifos, [&] { initOut = initCaptured(dir.path); }, 10000))
            << what;
        const bool registered = c.swapAfterInit || c.wdl == TABLE;
        EXPECT_EQ(countLine(registered ? 1 : 0), initOut) << what;
        if (c.swapAfterInit) placeBoth();
        Probe r{};
        std::string out;
        EXPECT_TRUE(endsWithoutWaitingOnFifos(
            fifos,
            [&] {
                testing::internal::CaptureStdout();
                r = probe(fen);
                out = testing::internal::GetCapturedStdout();
            },
            10000))
            << what;
        EXPECT_EQ(c.output, out) << what;
        EXPECT_EQ(c.wdl == TABLE, r.wdlSuccess != 0) << what;
        EXPECT_EQ(c.wdl == TABLE && c.dtz == TABLE, r.dtzSuccess != 0) << what;
        if (r.wdlSuccess) {
            EXPECT_EQ(2, r.wdl) << what;
        }
    }
    initCaptured("");
}

// Seven-man distance files keep value maps of 16-bit entries. Widening the 8-bit maps of a real
// file (moving everything behind them) must give the same distances.
TEST(SyzygyTest, SixteenBitValueMaps) {
    const std::string name = "KQvKR";
    std::vector<char> src = readFile(tableDir + "/" + name + ".rtbz");
    auto u8 = [&](size_t at) { return uint8_t(src[at]); };
    // One sub-table without pawns: 4 men, its header after the piece list, at an even offset.
    size_t hdr = 5 + 1 + 4;
    hdr += hdr & 1;
    ASSERT_EQ(0x02, u8(hdr) & 0x92); // a map of bytes, not a single value
    const int minLen = u8(hdr + 9), maxLen = u8(hdr + 8);
    size_t symAt = hdr + 12 + 2 * size_t(maxLen - minLen + 1);
    size_t nsym = u8(symAt - 2) | u8(symAt - 1) << 8;
    size_t mapAt = symAt + 3 * nsym;
    mapAt += mapAt & 1;
    size_t mapEnd = mapAt;
    for (int c = 0; c < 4; c++) mapEnd += 1 + u8(mapEnd);
    size_t indexAt = mapEnd + (mapEnd & 1);
    const uint32_t realBlocks = uint32_t(u8(hdr + 4)) | uint32_t(u8(hdr + 5)) << 8 |
                                uint32_t(u8(hdr + 6)) << 16 | uint32_t(u8(hdr + 7)) << 24;
    const size_t blocks = realBlocks + u8(hdr + 3);
    const size_t dataAt = src.size() - 16 - (size_t(realBlocks) << u8(hdr + 1));
    // The index and the block lengths end before the data's 64-byte boundary.
    const size_t dataAligned = (dataAt + 63) & ~size_t(63);
    ASSERT_EQ(dataAt, dataAligned);

    std::vector<char> out(src.begin(), src.begin() + long(mapAt));
    out[hdr] = char(out[hdr] | 0x10);
    size_t at = mapAt;
    for (int c = 0; c < 4; c++) {
        const int k = u8(at);
        out.push_back(char(k));
        out.push_back(0);
        for (int j = 1; j <= k; j++) {
            out.push_back(src[at + size_t(j)]);
            out.push_back(0);
        }
        at += 1 + size_t(k);
    }
    if (out.size() & 1) out.push_back(0);
    const size_t indexBytes = 6 * ((31332 * 61 - 1) / (size_t(1) << u8(hdr + 2)) + 1);
    out.insert(out.end(), src.begin() + long(indexAt),
               src.begin() + long(indexAt + indexBytes + 2 * blocks));
    while (out.size() % 64) out.push_back(0);
    out.insert(out.end(), src.begin() + long(dataAt), src.end());

    ScratchDir narrow, wide;
    copyTable(narrow, name);
    copyTable(wide, name);
    writeFile(wide.file(name + ".rtbz"), out);
    const std::vector<std::string> fens = randomFens(name, 300, 11);
    std::vector<Probe> expected;
    initCaptured(narrow.path);
    for (const std::string& fen : fens) expected.push_back(probe(fen));
    initCaptured(wide.path);
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < fens.size(); i++) {
        Probe r = probe(fens[i]);
        EXPECT_EQ(expected[i].dtzSuccess != 0, r.dtzSuccess != 0) << fens[i];
        EXPECT_EQ(expected[i].dtz, r.dtz) << fens[i];
    }
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    initCaptured("");
}

// First probes from several threads at once load each table once and answer as one thread does.
TEST(SyzygyTSan, ConcurrentFirstProbes) {
    std::vector<std::string> fens;
    for (const char* name : {"KQvKR", "KPvKP", "KRPvKR", "KBNvK"}) {
        std::vector<std::string> f = randomFens(name, slowBuild ? 20 : 60, 3);
        fens.insert(fens.end(), f.begin(), f.end());
    }
    initCaptured(tableDir);
    std::vector<Probe> expected;
    for (const std::string& fen : fens) expected.push_back(probe(fen));
    initCaptured(tableDir);
    std::vector<std::vector<Probe>> got(4);
    std::vector<Position> positions;
    for (const std::string& fen : fens) positions.push_back(TextIO::readFEN(fen));
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < positions.size(); i++) {
                Position pos = positions[(i + size_t(t) * 7) % positions.size()];
                Probe r;
                r.wdl = Syzygy::probeWdl(pos, r.wdlSuccess);
                r.dtz = Syzygy::probeDtz(pos, r.dtzSuccess);
                got[size_t(t)].push_back(r);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    for (int t = 0; t < 4; t++)
        for (size_t i = 0; i < positions.size(); i++) {
            const Probe& e = expected[(i + size_t(t) * 7) % positions.size()];
            EXPECT_EQ(e.wdl, got[size_t(t)][i].wdl);
            EXPECT_EQ(e.dtz, got[size_t(t)][i].dtz);
            EXPECT_EQ(e.dtzSuccess != 0, got[size_t(t)][i].dtzSuccess != 0);
        }
    initCaptured("");
}

} // namespace
