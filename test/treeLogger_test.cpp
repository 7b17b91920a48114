// Search-tree logs: the record layout, the writer's blocks and limit, the browser's first and
// later openings, a whole browsing session with its exact text, and files that are not logs.
#include "treeLogger.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engineProcess.hpp"
#include "textio.hpp"

namespace {

using Entry = TreeLogger::Entry;
using Bytes = std::vector<uint8_t>;

std::string tempBase(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("orvane_treelog_" + std::to_string(getpid()) + "_" + name))
        .string();
}

Bytes readFile(const std::string& path) {
    std::ifstream is(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream os(path, std::ios::binary | std::ios::trunc);
    os.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Move uci(const char* text) {
    return TextIO::uciStringToMove(text);
}

const char* const fen1 = "7k/4P3/8/8/8/8/8/4K3 w - - 0 1";

/** A small search tree written by the writer. Records:
 *   0-2 start position
 *   3 e2e4 [ 4 e7e5 5 | 6 null [ 7 g1f3 8 ] 9 ] 10
 *   11 d2d4 12 (upper bound)   13 d2d4 14 (exact)   15 ---- 16
 *  17-19 fen1
 *  20 e7e8q [ 21 h8g7 ...      (the log ends inside both nodes)  */
std::string writeSample(const std::string& base) {
    TreeLoggerWriter w;
    w.open(base, 3);
    EXPECT_EQ(0u, w.writePosition(TextIO::readFEN(TextIO::startPositionFEN)));
    const uint64_t a = w.appendEntry(Entry::nodeStart(0, uci("e2e4"), -100, 100, 0, 2));
    const uint64_t b = w.appendEntry(Entry::nodeStart(a, uci("e7e5"), -100, 100, 1, 1));
    w.appendEntry(Entry::nodeEnd(b, -20, 1, -15, 0x1234));
    const uint64_t c = w.appendEntry(Entry::nodeStart(a, Move(), -100, -99, 1, 0));
    const uint64_t d = w.appendEntry(Entry::nodeStart(c, uci("g1f3"), 99, 100, 2, -1));
    w.appendEntry(Entry::nodeEnd(d, 120, 2, 110, 0x5678));
    w.appendEntry(Entry::nodeEnd(c, -120, 3, -110, 0x9abc));
    w.appendEntry(Entry::nodeEnd(a, 20, 1, 5, 0xdef0));
    const uint64_t f = w.appendEntry(Entry::nodeStart(0, uci("d2d4"), -100, 100, 0, 2));
    w.appendEntry(Entry::nodeEnd(f, -50, 3, 0, 1));
    const uint64_t g = w.appendEntry(Entry::nodeStart(0, uci("d2d4"), -100, 100, 0, 2));
    w.appendEntry(Entry::nodeEnd(g, 10, 1, 0, 2));
    const uint64_t h = w.appendEntry(Entry::nodeStart(0, Move(1, 1, EMPTY), -100, 100, 0, 2));
    w.appendEntry(Entry::nodeEnd(h, 0, 0, 0, 0xdef0));
    const uint64_t p = w.writePosition(TextIO::readFEN(fen1));
    EXPECT_EQ(17u, p);
    const uint64_t r =
        w.appendEntry(Entry::nodeStart(uint32_t(p), uci("e7e8q"), -30000, 30000, 0, 3));
    w.appendEntry(Entry::nodeStart(uint32_t(r), uci("h8g7"), -30000, 30000, 1, 2));
    EXPECT_EQ(22u, w.nextIndex);
    EXPECT_TRUE(w.close());
    return base + ".3";
}

/** Runs the browser on the file with the given input; its whole output. */
std::string browse(const std::string& file, const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    TreeLoggerReader::main(file, in, out);
    return out.str();
}

uint32_t u32At(const Bytes& f, uint64_t record, int offs) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= uint32_t(f[record * 18 + offs + i]) << (8 * i);
    return v;
}

TEST(TreeLoggerEntry, PackedLayout) {
    uint8_t buf[18];
    // A promotion to a white queen on e8 from e7, with clamped window, ply and depth.
    std::memset(buf, 0xAA, sizeof(buf));
    Entry s = Entry::nodeStart(0x01020304, Move(52, 60, WHITE_QUEEN), -40000, 40000, 300, -3);
    EXPECT_EQ(52 + 64 * 60 + 4096 * 2, s.move);
    EXPECT_EQ(0, s.depth); // a negative depth is stored as 0, not as 65535
    EXPECT_EQ(65535, Entry::nodeStart(0, Move(), 0, 0, 0, 70000).depth);
    s.pack(buf);
    const Bytes startBytes{4,    0xFF, 0xFF, 0xFF, 0xFF, 4,    3,    2, 1,
                           0x34, 0x2F, 0x00, 0x80, 0xFF, 0x7F, 0xFF, 0, 0};
    EXPECT_EQ(startBytes, Bytes(buf, buf + 18));

    std::memset(buf, 0xAA, sizeof(buf));
    Entry e = Entry::nodeEnd(7, -2, 3, 300, 0x0102030405060708ULL);
    e.pack(buf);
    const Bytes endBytes{5, 7, 0, 0, 0, 0xFE, 0xFF, 3, 0x2C, 1, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(endBytes, Bytes(buf, buf + 18));

    // Position records leave their unused bytes as they were.
    std::memset(buf, 0xAA, sizeof(buf));
    Entry p;
    p.type = TreeLogger::POSITION_PART0;
    p.nextIndex = 9;
    p.word0 = 0x1122334455667788ULL;
    p.pack(buf);
    const Bytes part0{1,    9,    0,    0,    0,    0x88, 0x77, 0x66, 0x55,
                      0x44, 0x33, 0x22, 0x11, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(part0, Bytes(buf, buf + 18));
    p.type = TreeLogger::POSITION_PART2;
    p.words[0] = 1;
    p.words[1] = 2;
    p.pack(buf);
    EXPECT_EQ(0xAA, buf[17]);

    // Unpacking gives back every field of the type.
    for (const Entry& in : {s, e, p}) {
        uint8_t b2[18] = {};
        in.pack(b2);
        Entry out;
        out.unpack(b2);
        uint8_t b3[18] = {};
        out.pack(b3);
        EXPECT_EQ(Bytes(b2, b2 + 18), Bytes(b3, b3 + 18));
    }
}

TEST(TreeLoggerWriter, BlocksPositionsAndLastIndex) {
    const std::string base = tempBase("writer");
    {
        TreeLoggerWriter w;
        w.open(base, 0);
        ASSERT_TRUE(w.isOpened());
        const Position pos = TextIO::readFEN(TextIO::startPositionFEN);
        EXPECT_EQ(0u, w.writePosition(pos));
        EXPECT_EQ(3u, w.writePosition(pos));
        for (int i = 6; i < 1023; i++)
            EXPECT_EQ(uint64_t(i), w.appendEntry(Entry::nodeStart(3, Move(), 0, 0, 0, 0)));
        EXPECT_EQ(0u, std::filesystem::file_size(base + ".0")); // nothing written before a block
        EXPECT_TRUE(w.close());
        const Bytes f = readFile(base + ".0");
        ASSERT_EQ(1023u * 18, f.size());
        EXPECT_EQ(TreeLogger::POSITION_INCOMPLETE, f[0]);
        EXPECT_EQ(TreeLogger::POSITION_PART1, f[18]);
        EXPECT_EQ(TreeLogger::POSITION_PART2, f[36]);
        EXPECT_EQ(TreeLogger::POSITION_PART0, f[54]);
        EXPECT_EQ(0xFFFFFFFFu, u32At(f, 3, 1));
    }
    {
        TreeLoggerWriter w;
        w.open(base, 1);
        for (int i = 0; i < 1024; i++) w.appendEntry(Entry::nodeEnd(0, 0, 0, 0, 0));
        EXPECT_EQ(1024u * 18, std::filesystem::file_size(base + ".1")); // the block is out
        w.close();
    }
    {
        // The writer stops at the last index it may give: nothing after it, not even the
        // parts of a position that no longer fit.
        TreeLoggerWriter w(7);
        w.open(base, 2);
        EXPECT_EQ(0u, w.writePosition(TextIO::readFEN(TextIO::startPositionFEN)));
        EXPECT_EQ(3u, w.writePosition(TextIO::readFEN(TextIO::startPositionFEN)));
        EXPECT_EQ(6u, w.appendEntry(Entry::nodeStart(3, Move(), 0, 0, 0, 0)));
        EXPECT_EQ(TreeLogger::NO_INDEX, w.writePosition(TextIO::readFEN(fen1)));
        EXPECT_EQ(TreeLogger::NO_INDEX, w.appendEntry(Entry::nodeEnd(6, 0, 0, 0, 0)));
        EXPECT_EQ(7u, w.nextIndex);
        w.close();
        EXPECT_EQ(7u * 18, std::filesystem::file_size(base + ".2"));
    }
    TreeLoggerWriterDummy dummy;
    dummy.open(base, 9);
    EXPECT_FALSE(dummy.isOpened());
    EXPECT_EQ(0u, dummy.writePosition(Position()));
    EXPECT_EQ(0u, dummy.appendEntry(Entry()));
    EXPECT_FALSE(std::filesystem::exists(base + ".9"));
    for (int i = 0; i < 3; i++) std::remove((base + "." + std::to_string(i)).c_str());
}

TEST(TreeLoggerReader, FirstOpeningFillsOnlyForwardIndices) {
    const std::string file = writeSample(tempBase("open"));
    const Bytes before = readFile(file);
    ASSERT_EQ(22u * 18, before.size());

    EXPECT_EQ("Computing forward pointers...\nComputing forward pointers... done\n"
              "      -1 entries:22\nCommand:",
              browse(file, ""));
    const Bytes after = readFile(file);
    ASSERT_EQ(before.size(), after.size());

    // Expected forward indices: record -> value; record 0 also changes its type.
    const std::vector<std::pair<int, uint32_t>> forward{{0, 17}, {3, 10},  {4, 5},   {6, 9},
                                                        {7, 8},  {11, 12}, {13, 14}, {15, 16}};
    Bytes expected = before;
    expected[0] = TreeLogger::POSITION_PART0;
    for (const auto& [rec, value] : forward)
        for (int i = 0; i < 4; i++) expected[rec * 18 + 1 + i] = uint8_t(value >> (8 * i));
    EXPECT_EQ(expected, after);
    EXPECT_EQ(0xFFFFFFFFu, u32At(after, 17, 1)); // the last position has no next one
    EXPECT_EQ(0xFFFFFFFFu, u32At(after, 20, 1)); // nodes that never ended
    EXPECT_EQ(0xFFFFFFFFu, u32At(after, 21, 1));

    // A second opening finds the log complete and changes nothing.
    EXPECT_EQ("      -1 entries:22\nCommand:", browse(file, ""));
    EXPECT_EQ(after, readFile(file));

    // A pass cut short before record 0 changed is made again, to the same result.
    Bytes half = after;
    half[0] = TreeLogger::POSITION_INCOMPLETE;
    writeFile(file, half);
    EXPECT_EQ(0u, browse(file, "").find("Computing forward pointers..."));
    EXPECT_EQ(after, readFile(file));

    if (geteuid() != 0) {
        // A complete log is only read, so it can be browsed without write permission; an
        // incomplete one then cannot be completed and is refused.
        chmod(file.c_str(), 0444);
        EXPECT_EQ("      -1 entries:22\nCommand:", browse(file, ""));
        writeFile(file, before); // as root this would not be refused
        chmod(file.c_str(), 0444);
        EXPECT_EQ("Error: cannot open " + file + " for writing: Permission denied\n",
                  browse(file, ""));
        EXPECT_EQ(before, readFile(file));
        chmod(file.c_str(), 0644);
    }
    std::remove(file.c_str());
}

std::string board(const std::string& fen) {
    const Position pos = TextIO::readFEN(fen);
    std::ostringstream key;
    key << std::hex << std::setw(16) << std::setfill('0') << pos.hashKeyWithClock();
    return TextIO::asciiBoard(pos) + fen + "\n" + key.str() + "\n";
}

TEST(TreeLoggerReader, BrowsingSession) {
    const std::string file = writeSample(tempBase("session"));
    browse(file, "");

    const std::string start = TextIO::startPositionFEN;
    const std::string afterE4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";
    const std::string afterE5 = "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2";
    // The null move is a pass: white moves again, the en-passant square is gone.
    const std::string afterNf3 = "rnbqkbnr/pppppppp/8/8/4P3/5N2/PPPP1PPP/RNBQKB1R b KQkq - 1 2";
    const std::string pos0 = "  0        0 " + start + "\n";
    const std::string pos1 = "  1       17 " + std::string(fen1) + "\n";
    const std::string e2e4 =
        "  0        3 e2e4 a:  -100 b:   100 p: 0 d: 2 s:=     20 e:     5 sub:3\n";
    const std::string e7e5 =
        "  0        4 e7e5 a:  -100 b:   100 p: 1 d: 1 s:=    -20 e:   -15 sub:0\n";
    const std::string null =
        "  1        6 null a:  -100 b:   -99 p: 1 d: 0 s:<=  -120 e:  -110 sub:1\n";
    const std::string g1f3 =
        "  0        7 g1f3 a:    99 b:   100 p: 2 d: 0 s:>=   120 e:   110 sub:0\n";
    const std::string d4up =
        "  1       11 d2d4 a:  -100 b:   100 p: 0 d: 2 s:<=   -50 e:     0 sub:0\n";
    const std::string d4ex =
        "  2       13 d2d4 a:  -100 b:   100 p: 0 d: 2 s:=     10 e:     0 sub:0\n";
    const std::string skip =
        "  3       15 ---- a:  -100 b:   100 p: 0 d: 2 s:       0 e:     0 sub:0\n";
    const std::string e8q = "  0       20 e7e8q a:-30000 b: 30000 p: 0 d: 3\n";
    const std::string h8g7 = "  0       21 h8g7 a:-30000 b: 30000 p: 1 d: 2\n";
    const std::string top = "      -1 entries:22\n";
    const std::string cmd = "Command:";
    const std::string help =
        "  p              - Print move sequence\n"
        "  n              - Print node info corresponding to move sequence\n"
        "  l [move]       - List child nodes, optionally only for one move\n"
        "  lb [move]      - List best child nodes, optionally only for one move\n"
        "  d [n1 [n2...]] - Go to child \"n\"\n"
        "  move           - Go to child \"move\", if unique\n"
        "  u [levels]     - Move up\n"
        "  h [key]        - Find nodes with current or given hash key\n"
        "  hp [key]       - Find nodes with current or given hash key before "
        "current node\n"
        "  num            - Go to node \"num\"\n"
        "  q              - Quit\n"
        "  ?              - Print this help\n";

    struct Step {
        std::string input;
        std::string output; // what follows the prompt before it
    };
    const std::vector<Step> steps{
        {"", top},
        {"l", pos0 + pos1},
        {"hp", ""}, // nothing before the top level
        {"0", pos0 + board(start)},
        {"d", pos0 + " e2e4\n" + e2e4 + board(afterE4) + e7e5 + null},
        {"", pos0 + " e2e4\n e7e5\n" + e7e5 + board(afterE5)}, // repeats "d"
        {"u", pos0 + " e2e4\n" + e2e4 + board(afterE4) + e7e5 + null},
        {"l", e7e5 + null},
        {"l null", null},
        {"lb", e7e5},
        {"n", pos0 + e2e4},
        {"p", " e2e4\n"},
        {"d 1 0", pos0 + " e2e4\n null\n g1f3\n" + g1f3 + board(afterNf3)},
        {"h", ""}, // no record has this key
        {"h 0x9abc", null},
        {"h 9ABC", null},
        {"hp def0", ""}, // the end of e2e4 lies after node 7
        {"h def0", e2e4 + skip},
        {"u 2", pos0 + " e2e4\n" + e2e4 + board(afterE4) + e7e5 + null},
        {"E7E5", pos0 + " e2e4\n e7e5\n" + e7e5 + board(afterE5)},
        {"u 9", top},
        {"e2e4", ""}, // moves select nothing at the top level
        {"0", pos0 + board(start)},
        {"l", e2e4 + d4up + d4ex + skip},
        {"lb", e2e4 + d4ex}, // the upper bound of d2d4 is refuted by the exact re-search
        {"lb d2d4", d4ex},   // e2e4 still sets the bar, its line hidden
        {"d2d4", "Ambiguous move\n" + d4up + d4ex},
        {"a1a2", "No such move\n"},
        {"?", help},
        {"22", pos0 + board(start)}, // out of range: unchanged
        {"10", pos0 + " e2e4\n" +
                   "  0       10 e2e4 a:  -100 b:   100 p: 0 d: 2 s:=     20 e:"
                   "     5 sub:3\n" +
                   board(afterE4) + e7e5 + null},
        {"18", "  1       18 " + std::string(fen1) + "\n" + board(fen1)},
        {"d", pos1 + " e7e8q\n" + e8q + board("4Q2k/8/8/8/8/8/8/4K3 b - - 0 1") + h8g7},
        {"lb", ""}, // no child has ended
        {"d 0 0 5", pos1 + " e7e8q\n h8g7\n" + h8g7 + board("4Q3/6k1/8/8/8/8/8/4K3 w - - 1 2")},
        {"n", pos1 + e8q + h8g7},
        {"-1", top},
    };
    std::string input;
    for (size_t i = 1; i < steps.size(); i++) input += steps[i].input + "\n";
    input += "quit\n0\n"; // any word beginning with "q" ends the browser
    const std::string got = browse(file, input);
    // Compare step by step so that a failure names the command.
    size_t pos = 0;
    for (size_t i = 0; i < steps.size(); i++) {
        const std::string want = steps[i].output + cmd;
        ASSERT_EQ(want, got.substr(pos, want.size())) << "after \"" << steps[i].input << "\"";
        pos += want.size();
    }
    EXPECT_EQ(got.size(), pos);

    // A last command without a line end is still run; the end of input then ends the browser.
    EXPECT_EQ(top + cmd + pos0 + pos1 + cmd, browse(file, "l"));
    std::remove(file.c_str());
}

/** A log as the writer leaves it: one position and a tree of nodes written as moves ("null" and
 *  "----" for the two special ones), each followed by its children in parentheses, e.g.
 *  "e2e4 ( e7e5 ) d2d4". */
Bytes treeLog(const std::string& fen, const std::string& tree) {
    std::istringstream is(tree);
    std::vector<std::string> tokens;
    for (std::string t; is >> t;) tokens.push_back(t);
    const std::string base = tempBase("tree");
    TreeLoggerWriter w;
    w.open(base, 0);
    const uint64_t p = w.writePosition(TextIO::readFEN(fen));
    size_t t = 0;
    std::function<void(uint64_t, int)> nodes = [&](uint64_t parent, int ply) {
        while (t < tokens.size() && tokens[t] != ")") {
            const std::string& m = tokens[t++];
            const Move move = m == "null"   ? Move()
                              : m == "----" ? Move(1, 1, EMPTY)
                                            : uci(m.c_str());
            const uint64_t s =
                w.appendEntry(Entry::nodeStart(uint32_t(parent), move, -10, 10, ply, 1));
            if (t < tokens.size() && tokens[t] == "(") {
                t++;
                nodes(s, ply + 1);
                t++;
            }
            w.appendEntry(Entry::nodeEnd(uint32_t(s), 0, 1, 0, 0));
        }
    };
    nodes(p, 0);
    w.close();
    Bytes f = readFile(base + ".0");
    std::remove((base + ".0").c_str());
    return f;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(TreeLoggerReader, PassesAndSkippedMovesAreFollowed) {
    // A pass is taken back before the next root move; "----" is not played, so its child
    // starts from the position again.
    const std::string file = tempBase("passes");
    writeFile(file, treeLog(TextIO::startPositionFEN,
                            "null ( e7e5 ) ---- ( e2e4 ( e7e5 ) ) d2d4 ( d7d5 ( null ) )"));
    const std::string out = browse(file, "d 0 1 0 0\n");
    EXPECT_EQ(0u, out.find("Computing forward pointers...\nComputing forward pointers... done\n"))
        << out;
    EXPECT_NE(std::string::npos,
              out.find("rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2\n"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("Error")) << out;
    std::remove(file.c_str());
}

/** Records of a complete, valid log: a position, a node and its end. */
Bytes validComplete() {
    const std::string base = tempBase("valid");
    TreeLoggerWriter w;
    w.open(base, 0);
    w.writePosition(TextIO::readFEN(TextIO::startPositionFEN));
    const uint64_t a = w.appendEntry(Entry::nodeStart(0, uci("e2e4"), 0, 1, 0, 1));
    const uint64_t b = w.appendEntry(Entry::nodeStart(uint32_t(a), uci("e7e5"), 0, 1, 1, 0));
    w.appendEntry(Entry::nodeEnd(uint32_t(b), 0, 1, 0, 0));
    w.appendEntry(Entry::nodeEnd(uint32_t(a), 0, 1, 0, 0));
    w.writePosition(TextIO::readFEN(fen1));
    w.close();
    browse(base + ".0", "");
    Bytes f = readFile(base + ".0");
    std::remove((base + ".0").c_str());
    return f;
}

TEST(TreeLoggerReader, MalformedFilesAreRefusedUntouched) {
    const Bytes good = validComplete();
    ASSERT_EQ(10u * 18, good.size());
    ASSERT_EQ(6u, good[3 * 18 + 1]); // e2e4 ends at record 6
    auto with = [&good](std::initializer_list<std::pair<size_t, uint8_t>> changes) {
        Bytes f = good;
        for (const auto& [offs, value] : changes) f.at(offs) = value;
        return f;
    };
    Bytes incomplete = with({{0, 0}});
    for (int i = 1; i < 5; i++) incomplete[i] = 0xFF;

    struct Case {
        const char* name;
        Bytes data;
        std::string error = ""; // the start of the text after "Error: "
    };
    const std::string start = TextIO::startPositionFEN;
    const char* const afterE4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";
    const std::string notPossible = "not a well-formed search-tree log: record ";
    const std::vector<Case> cases{
        {"empty", {}},
        {"all zero", Bytes(18 * 40, 0)},
        {"not a log",
         Bytes{'#',  'i',  'n',  'c',  'l',  'u',  'd',  'e',  ' ',  '<',  'c',  's', 't', 'd',
               'i',  'o',  '>',  '\n', 'i',  'n',  't',  ' ',  'm',  'a',  'i',  'n', '(', ')',
               ' ',  '{',  ' ',  'r',  'e',  't',  'u',  'r',  'n',  ' ',  '0',  ';', ' ', '}',
               '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n'}},
        {"self parent", with({{3 * 18 + 5, 3}})},
        {"parent after the node", with({{4 * 18 + 5, 8}})},
        {"bad nibble", with({{5, 0xDD}})},
        {"bad promotion code", with({{3 * 18 + 10, 0xDF}})},
        {"end index past the end", with({{3 * 18 + 1, 200}})},
        {"end index before the start", with({{4 * 18 + 1, 2}})},
        {"next position looping back", with({{1, 0}})},
        {"unknown record type", with({{5 * 18, 6}})},
        {"unmatched end", with({{5 * 18 + 1, 3}})},
        {"unfinished mark past record 0", with({{7 * 18, 0}})},
        {"truncated position", Bytes(good.begin(), good.end() - 18)},
        {"truncated complete log", Bytes(good.begin(), good.begin() + 5 * 18)},
        {"incomplete log with a wrong forward index",
         [&] {
             Bytes f = incomplete;
             f[3 * 18 + 1] = 5;
             return f;
         }()},
        // Moves the browser could not play, found before the forward indices are written.
        {"illegal move", treeLog(start, "e2e5"),
         notPossible + "3: move e2e5 is not possible in " + start},
        {"illegal reply", treeLog(start, "e2e4 ( e2e4 )"),
         notPossible + "4: move e2e4 is not possible in " + afterE4},
        {"move of the side that just moved, after a sibling's line",
         treeLog(start, "e2e4 ( e7e5 ( g1f3 ) ) e7e5"),
         notPossible + "9: move e7e5 is not possible in " + start},
        {"move after a pass by the side that passed", treeLog(start, "null ( e2e4 )"),
         notPossible + "4: move e2e4 is not possible in"},
        {"null move in check", treeLog("4k3/8/8/8/8/8/8/4R1K1 b - - 0 1", "e8d8 null"),
         notPossible + "5: move null is not possible in 4k3/"},
        {"partial record after a log as written", treeLog(start, "e2e4") + Bytes(5, 0),
         "not a well-formed search-tree log: it ends inside a record"},
        {"partial record after a complete log", good + Bytes(17, 0xAA),
         "not a well-formed search-tree log: it ends inside a record"},
    };
    const std::string file = tempBase("bad");
    for (const Case& c : cases) {
        writeFile(file, c.data);
        ChildProcess e({enginePath(), "tree", file});
        ASSERT_TRUE(e.started());
        e.send("l");
        e.send("0");
        e.send("d");
        e.closeInput();
        std::string line;
        EXPECT_TRUE(e.waitFor("Error: ", line, 10000)) << c.name;
        EXPECT_EQ(0u, line.find("Error: " + c.error)) << c.name << ": " << line;
        EXPECT_EQ(0, e.waitExit(10000)) << c.name;
        EXPECT_EQ(c.data, readFile(file)) << c.name;
        for (const std::string& l : e.lines)
            EXPECT_EQ(std::string::npos, l.find("Computing")) << c.name;
    }
    std::remove(file.c_str());

    // Files that cannot be opened are named, with the reason.
    const struct {
        std::string path;
        const char* reason;
    } unopenable[]{{file + ".missing", "No such file or directory"},
                   {std::filesystem::temp_directory_path().string(), "Is a directory"}};
    for (const auto& u : unopenable) {
        ChildProcess e({enginePath(), "tree", u.path});
        std::string line;
        EXPECT_TRUE(e.waitFor("Error: ", line, 10000)) << u.path;
        EXPECT_EQ("Error: cannot open " + u.path + ": " + u.reason, line);
        EXPECT_EQ(0, e.waitExit(10000)) << u.path;
    }
    EXPECT_FALSE(std::filesystem::exists(file + ".missing"));

    // The same valid log for contrast.
    writeFile(file, incomplete);
    {
        ChildProcess e({enginePath(), "tree", file});
        e.send("l");
        e.send("q");
        EXPECT_TRUE(e.waitFor("Computing forward pointers... done", 10000));
        EXPECT_TRUE(e.waitFor("  1        7 7k/4P3/8/8/8/8/8/4K3 w - - 0 1", 10000));
        EXPECT_EQ(0, e.waitExit(10000));
    }
    EXPECT_EQ(good, readFile(file));
    std::remove(file.c_str());
}

TEST(TreeLoggerReader, ForwardPassOverSeveralBatches) {
    if (slowBuild || std::string(ORVANE_VARIANT_NAME) != "engine64")
        GTEST_SKIP() << "a 40 MB log: plain engine64 build only";
    // More than a million ends, so the patches are applied in two batches; nested nodes make
    // targets of one batch fall behind windows of the other.
    const std::string base = tempBase("batches");
    const int leaves = 1100000;
    {
        TreeLoggerWriter w;
        w.open(base, 0);
        w.writePosition(TextIO::readFEN(TextIO::startPositionFEN));
        const uint64_t root = w.appendEntry(Entry::nodeStart(0, uci("g1f3"), 0, 1, 0, 9));
        for (int i = 0; i < leaves; i++) {
            const uint64_t s =
                w.appendEntry(Entry::nodeStart(uint32_t(root), uci("g8f6"), 0, 1, 1, 0));
            w.appendEntry(Entry::nodeEnd(uint32_t(s), i, 1, 0, uint64_t(i)));
        }
        w.appendEntry(Entry::nodeEnd(uint32_t(root), 0, 1, 0, 0));
        w.writePosition(TextIO::readFEN(fen1));
        w.close();
    }
    const std::string file = base + ".0";
    EXPECT_EQ(0u, browse(file, "q\n")
                      .find("Computing forward pointers...\n"
                            "Computing forward pointers... done\n"));
    const Bytes f = readFile(file);
    const uint64_t n = f.size() / 18;
    ASSERT_EQ(uint64_t(3 + 2 * leaves + 2 + 3), n);
    EXPECT_EQ(TreeLogger::POSITION_PART0, f[0]);
    EXPECT_EQ(uint32_t(n - 3), u32At(f, 0, 1));
    EXPECT_EQ(uint32_t(n - 4), u32At(f, 3, 1));
    int wrong = 0;
    for (uint64_t i = 4; i < n - 4; i += 2) wrong += u32At(f, i, 1) != i + 1;
    EXPECT_EQ(0, wrong);
    std::remove(file.c_str());
}

} // namespace
