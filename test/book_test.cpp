/*
 * Tests the opening book in three areas: the Polyglot coding of keys, moves and entries, lookups
 * in book files, and the built-in lines. Many expectations come from a second, plainer
 * computation, such as a scan of the whole file or a replay of the built-in lines. File tests
 * write small books into a temporary directory and select them through the bookFile option. That
 * option, the random generator and the built-in map are shared by the whole process, so the
 * fixture restores the option and the statistical tests seed the generator before they count
 * draws.
 */
#include "book.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "moveGen.hpp"
#include "parameters.hpp"
#include "textio.hpp"

namespace {

const std::string polyglotDir = std::string(ORVANE_SHARED_DIR) + "/data/polyglot/";
// Objects at namespace scope in one source file are initialised in the order of their definitions,
// so polyglotDir has to stay above this line.
const std::string perfBook = polyglotDir + "performance.bin";

/** The position reached from the start by moves in coordinate form. */
Position playUci(const std::string& moves) {
    Position pos = TextIO::readFEN(TextIO::startPositionFEN);
    std::vector<std::string> words;
    splitString(moves, words);
    for (const std::string& w : words) {
        const Move m = TextIO::stringToMove(pos, w);
        // EXPECT and not ASSERT, because the fatal macros return without a value and cannot be
        // used in a function that returns a Position.
        EXPECT_FALSE(m.isEmpty()) << moves << ": " << w;
        UndoRecord ui;
        pos.makeMove(m, ui);
    }
    return pos;
}

std::vector<Move> legalMoves(const Position& pos) {
    Position tmp(pos);
    MoveList ml;
    MoveGen::generateLegal(tmp, ml);
    return std::vector<Move>(ml.moves, ml.moves + ml.size);
}

// A book entry as the file codes it, with the move still in Polyglot bits; scanEntries turns it
// into a BookEntry. The tests fill it by position, so the order key, move, weight matters.
struct PgEntry {
    uint64_t key;
    uint16_t move;
    uint16_t weight;
};

/** Every complete entry of a book file, read front to back without any search. */
std::vector<PgEntry> readAllEntries(const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    std::vector<PgEntry> ret;
    uint8_t buf[16];
    // A short read fails the condition, so an incomplete tail is dropped: a file of 25 bytes gives
    // one entry, and its last 9 bytes are ignored.
    while (f.read(reinterpret_cast<char*>(buf), 16)) {
        PgEntry e;
        PolyglotBook::deserialize(buf, e.key, e.move, e.weight);
        ret.push_back(e);
    }
    return ret;
}

/** What a lookup must return: the entries with the position's key, in file order. */
std::vector<BookEntry> scanEntries(const std::vector<PgEntry>& all, const Position& pos) {
    const uint64_t key = PolyglotBook::getHashKey(pos);
    std::vector<BookEntry> ret;
    // Looks at every entry and so does not depend on the file being sorted, which makes it a fair
    // reference for the book's own lookup.
    for (const PgEntry& e : all)
        if (e.key == key) ret.push_back(BookEntry{PolyglotBook::getMove(pos, e.move), e.weight});
    return ret;
}

void expectSameEntries(const std::vector<BookEntry>& expected, const std::vector<BookEntry>& got,
                       const std::string& context) {
    // Guards the indexing below. In a helper a fatal failure returns from the helper only; the
    // calling test goes on.
    ASSERT_EQ(expected.size(), got.size()) << context;
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(expected[i].move, got[i].move) << context << " entry " << i;
        EXPECT_EQ(expected[i].count, got[i].count) << context << " entry " << i;
    }
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

/** A book file of the given entries in the given order; callers list them sorted by key. */
std::string bookBytes(const std::vector<PgEntry>& entries) {
    std::string ret;
    for (const PgEntry& e : entries) {
        uint8_t buf[16];
        PolyglotBook::serialize(e.key, e.move, e.weight, buf);
        // Appended with an explicit length, since an entry contains zero bytes that would end a C
        // string.
        ret.append(reinterpret_cast<const char*>(buf), 16);
    }
    return ret;
}

std::string fileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/** The built-in lines replayed independently of the book: the moves offered per position
 *  (by Position::hashKey) with their counts, in the order first met. */
std::map<uint64_t, std::vector<BookEntry>> replayBuiltInLines() {
    std::map<uint64_t, std::vector<BookEntry>> ret;
    for (int i = 0; Book::bookLines[i]; i++) {
        Position pos = TextIO::readFEN(TextIO::startPositionFEN);
        std::vector<std::string> words;
        splitString(Book::bookLines[i], words);
        for (std::string w : words) {
            // A trailing '?' marks a move that the line plays but the book must not offer. It is
            // still made below, so that the rest of the line reaches its positions.
            const bool offered = w.back() != '?';
            if (!offered) w.pop_back();
            const Move m = TextIO::stringToMove(pos, w);
            if (m.isEmpty()) break;
            if (offered) {
                // The key is taken before the move is made, because an entry belongs to the
                // position in which the move is chosen. If three lines offer e4 as their first
                // move, the start position gets one entry for e4 with count 3.
                std::vector<BookEntry>& entries = ret[pos.hashKey];
                auto it = std::find_if(entries.begin(), entries.end(),
                                       [&](const BookEntry& e) { return e.move == m; });
                if (it != entries.end())
                    it->count++;
                else
                    entries.push_back(BookEntry{m, 1});
            }
            UndoRecord ui;
            pos.makeMove(m, ui);
        }
    }
    return ret;
}

class BookTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedBookFile = EngineOptions::bookFile->getString();
        // mkdtemp writes the chosen name over the six X characters, so the template must be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/orvane_book_XXXXXX";
        dir = mkdtemp(tmpl);
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        // The option outlives the fixture; without this, later tests would look for a book in a
        // directory that has been removed.
        EngineOptions::bookFile->set(savedBookFile);
        // With an error code remove_all reports a file system failure through it instead of
        // throwing out of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void useBookFile(const std::string& path) { EngineOptions::bookFile->set(path); }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string savedBookFile;
    std::string dir;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The Polyglot format

TEST_F(BookTest, KeysAreThePublishedTable) {
    std::ifstream f(polyglotDir + "random64.txt");
    ASSERT_TRUE(f) << "missing published key table";
    std::vector<uint64_t> published;
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("0x", 0) == 0) published.push_back(std::stoull(line, nullptr, 16));
    // 12 kinds of piece on 64 squares give 768 keys; 4 for castling, 8 for en-passant files and 1
    // for the side to move make 781. The size is asserted first because the loop indexes up to
    // 780.
    ASSERT_EQ(781u, published.size());
    for (int i = 0; i < 781; i++) EXPECT_EQ(published[i], PolyglotBook::random64[i]) << "key " << i;
}

TEST_F(BookTest, PolyglotHashKeys) {
    struct {
        const char* moves;
        uint64_t key;
    } cases[] = {
        {"", 0x463b96181691fc9cULL},
        {"e2e4", 0x823c9b50fd114196ULL}, // no black pawn beside e4: no en-passant key
        {"e2e4 d7d5", 0x0756b94461c50fb0ULL},
        {"e2e4 d7d5 e4e5", 0x662fafb965db29d4ULL},
        {"e2e4 d7d5 e4e5 f7f5", 0x22a48b5a8e47ff78ULL}, // en passant on f6
        {"e2e4 d7d5 e4e5 f7f5 e1e2", 0x652a607ca3f242c1ULL},
        {"e2e4 d7d5 e4e5 f7f5 e1e2 e8f7", 0x00fdd303c946bdd9ULL},
        {"a2a4 b7b5 h2h4 b5b4 c2c4", 0x3c8123ea7b067637ULL},
        {"a2a4 b7b5 h2h4 b5b4 c2c4 b4c3 a1a3", 0x5c3f9b829b279560ULL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.key, PolyglotBook::getHashKey(playUci(c.moves))) << c.moves;

    // A pawn beside the one that made the double step gives the en-passant key even when a pin
    // makes the capture illegal, whether the position was read or reached by the step.
    const uint64_t* r = PolyglotBook::random64;
    using namespace Square;
    // Piece keys lie at 64 * kind + square: white king 11, white pawn 1, black pawn 0, black rook
    // 6, black king 10. Index 772 + 2 is the en-passant key of the c-file, and 780 is present
    // because White is to move.
    const uint64_t pinnedKey = r[64 * 11 + A5] ^ r[64 * 1 + B5] ^ r[64 * 0 + C5] ^ r[64 * 6 + H5] ^
                               r[64 * 10 + H1] ^ r[772 + 2] ^ r[780];
    // After c7c5, b5xc6 would take both pawns off the fifth rank and open the line from the rook
    // on h5 to the king on a5. The capture is illegal, yet the key must contain the en-passant
    // file.
    Position stepped = TextIO::readFEN("8/2p5/8/KP5r/8/8/8/7k b - - 0 1");
    UndoRecord ui;
    stepped.makeMove(TextIO::uciStringToMove("c7c5"), ui);
    EXPECT_EQ(pinnedKey, PolyglotBook::getHashKey(stepped));
    EXPECT_EQ(pinnedKey,
              PolyglotBook::getHashKey(TextIO::readFEN("8/8/8/KPp4r/8/8/8/7k w - c6 0 2")));
}

TEST_F(BookTest, PolyglotMoveCodes) {
    using namespace Square;
    const char* castleFen = "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1";
    const char* castleFenBlack = "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1";
    // Target square in bits 0 to 5, origin in bits 6 to 11, promotion from bit 12. White's short
    // castling, e1 to h1, is 7 + 4 * 64 = 263.
    auto code = [](int from, int to, int prom) {
        return uint16_t(to | (from << 6) | (prom << 12));
    };
    struct {
        const char* fen;
        uint16_t pgMove;
        Move expected;
    } cases[] = {
        {castleFen, code(E1, H1, 0), Move(E1, G1, EMPTY)},
        {castleFen, code(E1, A1, 0), Move(E1, C1, EMPTY)},
        {castleFenBlack, code(E8, H8, 0), Move(E8, G8, EMPTY)},
        {castleFenBlack, code(E8, A8, 0), Move(E8, C8, EMPTY)},
        {castleFen, code(A1, A8, 0), Move(A1, A8, EMPTY)},
        // Only a king on its home square castles: a rook from e1 to h1 stays a rook move.
        {"3k4/8/8/8/8/8/8/4R1K1 w - - 0 1", code(E1, H1, 0), Move(E1, H1, EMPTY)},
        {"4k3/P7/8/8/8/8/8/4K3 w - - 0 1", code(A7, A8, 4), Move(A7, A8, WHITE_QUEEN)},
        {"4k3/P7/8/8/8/8/8/4K3 w - - 0 1", code(A7, A8, 1), Move(A7, A8, WHITE_KNIGHT)},
        {"4k3/8/8/8/8/8/p7/4K3 b - - 0 1", code(A2, A1, 3), Move(A2, A1, BLACK_ROOK)},
        {"4k3/8/8/8/8/8/p7/4K3 b - - 0 1", code(A2, A1, 2), Move(A2, A1, BLACK_BISHOP)},
        {"4k3/P7/8/8/8/8/8/4K3 w - - 0 1", code(A7, A8, 5), Move(A7, A8, EMPTY)},
    };
    // Promotion codes 1 to 4 mean knight, bishop, rook and queen, in the colour of the side to
    // move; the unused code 5 must give a move without promotion.
    for (const auto& c : cases) {
        const Position pos = TextIO::readFEN(c.fen);
        EXPECT_EQ(c.expected, PolyglotBook::getMove(pos, c.pgMove)) << c.fen << " " << c.pgMove;
    }

    // Writing and reading back gives every legal move, castling coded as king takes rook.
    const char* fens[] = {
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R b KQkq - 0 1",
        "n1n5/PPPk4/8/8/8/8/4Kppp/5N1N b - - 0 1",
        "n1n5/PPPk4/8/8/8/8/4Kppp/5N1N w - - 0 1",
    };
    for (const char* fen : fens) {
        const Position pos = TextIO::readFEN(fen);
        for (const Move& m : legalMoves(pos)) {
            const uint16_t pg = PolyglotBook::getPGMove(pos, m);
            EXPECT_EQ(m, PolyglotBook::getMove(pos, pg))
                << fen << " " << TextIO::moveToUciString(m);
            // makeWhite folds both colours into one test; a king moves two squares only when
            // castling.
            const bool castle = Piece::makeWhite(pos.getPiece(m.from)) == WHITE_KING &&
                                std::abs(m.to - m.from) == 2;
            if (castle) {
                // The low six bits must name the rook's square: from e1 = 4 that is h1 = 7 for the
                // short side and a1 = 0 for the long side.
                EXPECT_EQ(m.to > m.from ? m.from + 3 : m.from - 4, pg & 63) << fen;
            }
        }
    }
}

TEST_F(BookTest, EntryBytesAreBigEndian) {
    uint8_t buf[16];
    PolyglotBook::serialize(0x0102030405060708ULL, 0x090a, 0x0b0c, buf);
    // The first twelve bytes all differ, so a swapped or shifted field shows at its index; the
    // last four must be written as zero.
    const uint8_t expected[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0};
    for (int i = 0; i < 16; i++) EXPECT_EQ(expected[i], buf[i]) << "byte " << i;

    for (int i = 12; i < 16; i++) buf[i] = 0xff; // the learn field is not read
    // Sets the top bit of the key, which would expose a sign extension or a shift in too narrow a
    // type.
    buf[0] = 0xfe;
    uint64_t key;
    uint16_t move, weight;
    PolyglotBook::deserialize(buf, key, move, weight);
    EXPECT_EQ(0xfe02030405060708ULL, key);
    EXPECT_EQ(0x090a, move);
    EXPECT_EQ(0x0b0c, weight);
}

// ---------------------------------------------------------------------------------------------
// The file book

TEST_F(BookTest, PerformanceBookLookupsMatchAFullScan) {
    const std::vector<PgEntry> all = readAllEntries(perfBook);
    ASSERT_GT(all.size(), 10000u);
    useBookFile(perfBook);

    // Every position reached by the book's own moves in the first ten plies.
    std::vector<Position> frontier{TextIO::readFEN(TextIO::startPositionFEN)};
    int positions = 0, withMoves = 0;
    // Walks the book breadth first. Transpositions are not merged, so a position reached by two
    // move orders is checked and counted twice; one without book moves is checked but adds nothing
    // to the next ply.
    for (int ply = 0; ply < 10; ply++) {
        std::vector<Position> next;
        for (const Position& pos : frontier) {
            const std::vector<BookEntry> expected = scanEntries(all, pos);
            expectSameEntries(expected, Book::getBookEntries(pos), TextIO::toFEN(pos));
            positions++;
            if (!expected.empty()) withMoves++;
            const std::vector<Move> legal = legalMoves(pos);
            for (const BookEntry& e : expected) {
                // A real book offers legal moves only; castling arrives remapped.
                ASSERT_NE(legal.end(), std::find(legal.begin(), legal.end(), e.move))
                    << TextIO::toFEN(pos) << " " << TextIO::moveToUciString(e.move);
                Position child(pos);
                UndoRecord ui;
                child.makeMove(e.move, ui);
                next.push_back(child);
            }
        }
        frontier.swap(next);
    }
    // Without these bounds the walk would also pass if scan and lookup both found next to nothing.
    EXPECT_GT(positions, 500);
    EXPECT_GT(withMoves, 500);

    const Position lacking =
        TextIO::readFEN("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1");
    EXPECT_TRUE(scanEntries(all, lacking).empty());
    EXPECT_TRUE(Book::getBookEntries(lacking).empty());
}

TEST_F(BookTest, BinarySearchFindsRunsAtEveryPlace) {
    const Position start = playUci("");
    const uint64_t key = PolyglotBook::getHashKey(start);
    const uint16_t e4 = 0x031c, d4 = 0x02db, c4 = 0x029a; // e2e4, d2d4, c2c4
    std::vector<PgEntry> below, above;
    for (uint64_t i = 1; i <= 9; i++) {
        // The distance shrinks as i grows, from key - 9000 to key - 1000, so the entries come out
        // in ascending order as the file format requires.
        below.push_back({key - (10 - i) * 1000, e4, 1});
        above.push_back({key + i * 1000, e4, 1});
    }
    // The three moves are sorted neither by code nor by rising weight, so a lookup that reorders a
    // run is noticed.
    const std::vector<PgEntry> run = {{key, d4, 5}, {key, e4, 4}, {key, c4, 3}};
    auto concat = [](std::vector<std::vector<PgEntry>> parts) {
        std::vector<PgEntry> ret;
        for (const auto& p : parts) ret.insert(ret.end(), p.begin(), p.end());
        return ret;
    };
    std::vector<PgEntry> longRun; // longer than half the file
    // The weights 0 to 19 make each entry distinct, so a missing or misplaced one is seen even
    // though only two moves alternate.
    for (int i = 0; i < 20; i++) longRun.push_back({key, i % 2 ? e4 : d4, uint16_t(i)});
    // Places the run alone, at the front, at the end and in the middle. Then the key is missing:
    // between two neighbours, above all entries and below all entries. A long run follows in two
    // places, and an empty file closes the list.
    const std::vector<std::vector<PgEntry>> files = {
        run,
        concat({run, above}),
        concat({below, run}),
        concat({below, run, above}),
        concat({below, above}),
        below,
        above,
        concat({below, longRun, above}),
        concat({longRun, above}),
        {},
    };
    int n = 0;
    for (const auto& entries : files) {
        const std::string name = path("run" + std::to_string(n++) + ".bin");
        ASSERT_TRUE(
            std::is_sorted(entries.begin(), entries.end(),
                           [](const PgEntry& a, const PgEntry& b) { return a.key < b.key; }));
        writeFile(name, bookBytes(entries));
        useBookFile(name);
        expectSameEntries(scanEntries(entries, start), Book::getBookEntries(start), name);
    }
}

TEST_F(BookTest, FileBookWeightedChoice) {
    Book book(false);
    // Builds the built-in map up front, so that the last check of this test has moves that a file
    // could wrongly fail to hide.
    book.initBook();
    const Position start = TextIO::readFEN(TextIO::startPositionFEN);
    const uint64_t key = PolyglotBook::getHashKey(start);
    const Move e4 = TextIO::uciStringToMove("e2e4"), d4 = TextIO::uciStringToMove("d2d4");
    const uint16_t pgE4 = PolyglotBook::getPGMove(start, e4),
                   pgD4 = PolyglotBook::getPGMove(start, d4);
    const uint16_t pgNf3 = PolyglotBook::getPGMove(start, TextIO::uciStringToMove("g1f3"));

    writeFile(path("w.bin"), bookBytes({{key, pgE4, 3}, {key, pgD4, 1}, {key, pgNf3, 0}}));
    useBookFile(path("w.bin"));
    Book::rndGen.setSeed(1);
    int e4Count = 0;
    const int draws = 4000;
    for (int i = 0; i < draws; i++) {
        const Move m = book.getBookMove(start);
        ASSERT_TRUE(m == e4 || m == d4) << TextIO::moveToUciString(m); // weight 0: never
        if (m == e4) e4Count++;
    }
    // Weights 3 and 1 give e4 three quarters of 4000 draws. The standard deviation is sqrt(4000 *
    // 0.75 * 0.25), about 27, so 150 leaves more than five of them.
    EXPECT_NEAR(3000, e4Count, 150);
    EXPECT_EQ("e4(3) d4(1) Nf3(0) ", book.getAllBookMoves(start));

    // Restricted to some moves, the choice is made among those alone.
    MoveList onlyD4, onlyA3;
    onlyD4.addMove(d4.from, d4.to, EMPTY);
    onlyA3.addMove(Square::A2, Square::A3, EMPTY);
    // d4 holds only a quarter of the weight, so 20 draws in a row would hardly all give it if the
    // restriction were ignored. The a3 list has no move in common with the book and gives none.
    for (int i = 0; i < 20; i++) EXPECT_EQ(d4, book.getBookMove(start, &onlyD4));
    EXPECT_TRUE(book.getBookMove(start, &onlyA3).isEmpty());

    // A run of one key longer than any position's moves is cut, so a lookup stays quick.
    std::vector<PgEntry> run(5000, PgEntry{key, pgE4, 1});
    writeFile(path("run.bin"), bookBytes(run));
    useBookFile(path("run.bin"));
    EXPECT_LE(Book::getBookEntries(start).size(), 1000u);
    EXPECT_EQ(e4, book.getBookMove(start));

    // All weights zero: no book move.
    writeFile(path("zero.bin"), bookBytes({{key, pgE4, 0}, {key, pgD4, 0}}));
    useBookFile(path("zero.bin"));
    EXPECT_TRUE(book.getBookMove(start).isEmpty());

    // One illegal entry spoils the position; the listing shows it in coordinates.
    const uint16_t pgIllegal = uint16_t(Square::E5 | (Square::E2 << 6));
    writeFile(path("bad.bin"), bookBytes({{key, pgE4, 10}, {key, pgIllegal, 1}}));
    useBookFile(path("bad.bin"));
    EXPECT_TRUE(book.getBookMove(start).isEmpty());
    EXPECT_EQ("e4(10) e2e5(1) ", book.getAllBookMoves(start));

    // A book's castling code is played as castling.
    const Position castle = TextIO::readFEN("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
    // King takes rook, e1 to h1, as the file codes short castling; the book has to return the
    // king's own move to g1.
    const uint16_t pgShort = uint16_t(Square::H1 | (Square::E1 << 6));
    writeFile(path("castle.bin"), bookBytes({{PolyglotBook::getHashKey(castle), pgShort, 1}}));
    useBookFile(path("castle.bin"));
    EXPECT_EQ(Move(Square::E1, Square::G1, EMPTY), book.getBookMove(castle));
    EXPECT_EQ("O-O(1) ", book.getAllBookMoves(castle));

    // The built-in map stays out of play while a file is set, even for an empty file.
    writeFile(path("empty.bin"), "");
    useBookFile(path("empty.bin"));
    EXPECT_TRUE(book.getBookMove(start).isEmpty());
    EXPECT_EQ("", book.getAllBookMoves(start));
    // Shows that the map did hold moves, so the empty answers above come from the file setting and
    // not from an unbuilt book.
    EXPECT_GT(Book::numBookMoves, 0);
}

TEST_F(BookTest, BadBookFilesNeverCrash) {
    const std::string perf = fileBytes(perfBook);
    ASSERT_GT(perf.size(), 16000u);
    Random rnd(7);
    std::string garbage;
    // A thousand whole entries and five bytes of a cut one, the same on each run because of the
    // fixed seed.
    for (int i = 0; i < 16 * 1000 + 5; i++) garbage += char(rnd.nextInt(256));
    std::string reversed; // sorted the wrong way round
    // Turns the order of the 16-byte blocks round but keeps the bytes within each. The decrement
    // sits in the condition because an unsigned index can never be below zero.
    for (size_t i = perf.size() / 16; i-- > 0;) reversed += perf.substr(i * 16, 16);

    // The sizes are chosen to leave incomplete tails: 15 bytes hold no entry at all, 16 + 9 hold
    // one, and half of a whole number of entries plus 7 cannot end on an entry border. The last
    // file has 64 equal keys and 3 spare bytes.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"short.bin", perf.substr(0, 15)},
        {"cut.bin", perf.substr(0, perf.size() / 2 + 7)},
        {"cutFirst.bin", perf.substr(0, 16 + 9)},
        {"garbage.bin", garbage},
        {"reversed.bin", reversed},
        {"ones.bin", std::string(16 * 64 + 3, '\xff')},
    };
    std::vector<Position> probes = {playUci(""), playUci("e2e4"), playUci("d2d4 g8f6"),
                                    playUci("e2e4 c7c5 g1f3 d7d6")};
    Book book(false);
    for (const auto& f : files) {
        writeFile(path(f.first), f.second);
        useBookFile(path(f.first));
        const std::vector<PgEntry> complete = readAllEntries(path(f.first));
        // Decides how much can be asked. A sorted file must give exactly what the scan finds; in
        // an unsorted one a lookup may miss entries, so only the legality of a chosen move is
        // checked.
        const bool sorted =
            std::is_sorted(complete.begin(), complete.end(),
                           [](const PgEntry& a, const PgEntry& b) { return a.key < b.key; });
        for (const Position& pos : probes) {
            const std::vector<BookEntry> got = Book::getBookEntries(pos);
            // In a file that is sorted but cut short the complete entries still count.
            if (sorted) expectSameEntries(scanEntries(complete, pos), got, f.first);
            const Move m = book.getBookMove(pos);
            if (!m.isEmpty()) {
                const std::vector<Move> legal = legalMoves(pos);
                EXPECT_NE(legal.end(), std::find(legal.begin(), legal.end(), m)) << f.first;
            }
            book.getAllBookMoves(pos);
        }
    }

    const Position start = playUci("");
    // A path that does not exist, a directory and an empty device must all act as a book without
    // entries.
    for (const std::string& name : {path("missing.bin"), dir, std::string("/dev/null")}) {
        useBookFile(name);
        EXPECT_TRUE(Book::getBookEntries(start).empty()) << name;
        EXPECT_TRUE(book.getBookMove(start).isEmpty()) << name;
    }
}

// ---------------------------------------------------------------------------------------------
// The built-in book

TEST_F(BookTest, BuiltInLinesAreCanonicalAndParse) {
    int lines = 0;
    for (int i = 0; Book::bookLines[i]; i++, lines++) {
        const std::string line = Book::bookLines[i];
        std::vector<std::string> words;
        splitString(line, words);
        EXPECT_GE(words.size(), 3u) << "line " << i;
        EXPECT_LE(words.size(), 36u) << "line " << i;
        EXPECT_EQ(line,
                  [&] {
                      std::string joined;
                      for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
                      return joined;
                  }())
            << "line " << i << ": single blanks only";

        // Every word is the move's own algebraic text, so no line depends on lenient reading.
        Position pos = TextIO::readFEN(TextIO::startPositionFEN);
        for (std::string w : words) {
            if (w.back() == '?') w.pop_back();
            const Move m = TextIO::stringToMove(pos, w);
            ASSERT_FALSE(m.isEmpty()) << "line " << i << ": " << w;
            // The mark has been cut off already, so this compares the bare move with the text the
            // program itself would write.
            EXPECT_EQ(w, TextIO::moveToString(pos, m, false)) << "line " << i;
            UndoRecord ui;
            pos.makeMove(m, ui);
        }
        std::vector<uint8_t> codes;
        EXPECT_TRUE(Book::compressBookLine(line, codes)) << "line " << i;
        // Two bytes for each move and two to end the line: three words give 8. A '?' must
        // therefore fit into the move's own two bytes.
        EXPECT_EQ(2 * words.size() + 2, codes.size()) << "line " << i;
    }
    // Pins the size of the built-in table; adding or removing a line means changing this number.
    EXPECT_EQ(306, lines);

    std::vector<uint8_t> codes;
    EXPECT_TRUE(Book::compressBookLine("", codes));
    EXPECT_EQ(std::vector<uint8_t>({0, 0}), codes);
    codes.clear();
    EXPECT_FALSE(Book::compressBookLine("e4 e5 Ke3", codes));
    EXPECT_EQ(4u, codes.size()); // the codes before the bad word stay
}

TEST_F(BookTest, BuiltInMapHoldsTheOfferedMovesOfEveryLine) {
    useBookFile("");
    Book book(false);
    book.initBook();
    const auto expected = replayBuiltInLines();
    int entries = 0;
    // Adds up the different moves per position, not their counts: a move that five lines share in
    // one position adds 1.
    for (const auto& kv : expected) entries += int(kv.second.size());
    EXPECT_EQ(entries, Book::numBookMoves);
    // Equal sizes, together with finding every expected key below, prove that the map has no
    // additional positions.
    ASSERT_EQ(expected.size(), Book::bookMap.size());
    for (const auto& kv : expected) {
        auto it = Book::bookMap.find(kv.first);
        ASSERT_NE(Book::bookMap.end(), it);
        expectSameEntries(kv.second, it->second, "key " + std::to_string(kv.first));
    }

    // From the start position: exactly the first moves that some line offers.
    const Position start = playUci("");
    std::set<std::string> offered, marked;
    for (int i = 0; Book::bookLines[i]; i++) {
        // For a line of a single word find returns npos, and substr then takes the whole line.
        std::string first =
            std::string(Book::bookLines[i]).substr(0, std::string(Book::bookLines[i]).find(' '));
        if (first.back() == '?')
            marked.insert(first.substr(0, first.size() - 1));
        else
            offered.insert(first);
    }
    std::set<std::string> got;
    for (const BookEntry& e : Book::getBookEntries(start))
        got.insert(TextIO::moveToString(start, e.move, false));
    EXPECT_EQ(offered, got);
    // A first move that every line marks is never offered, but the replies to it are known.
    for (const std::string& m : marked) {
        // One line may mark a first move that another offers; such a move is in the book and is
        // skipped here.
        if (offered.count(m)) continue;
        Position pos(start);
        const Move mv = TextIO::stringToMove(pos, m);
        UndoRecord ui;
        pos.makeMove(mv, ui);
        EXPECT_FALSE(Book::getBookEntries(pos).empty()) << m;
    }
    // Keeps the loop above from passing merely because no line marks its first move.
    ASSERT_FALSE(marked.empty());
}

TEST_F(BookTest, BuiltInWeightedChoice) {
    // The built-in weights fit 100 times the count to the power 3/4, rounded down, plus 1: 16
    // gives 8 and so 801, 81 gives 27 and so 2701, 2 gives 1.68 and so 169. A file's weight is
    // used unchanged, from 0 up to the 16-bit maximum.
    struct {
        int count;
        bool fileBook;
        int weight;
    } cases[] = {{1, false, 101}, {2, false, 169}, {16, false, 801},    {81, false, 2701},
                 {0, true, 0},    {7, true, 7},    {65535, true, 65535}};
    for (const auto& c : cases)
        EXPECT_EQ(c.weight, Book::getWeight(c.count, c.fileBook)) << c.count;

    useBookFile("");
    Book book(false);
    const Position start = playUci("");
    // No initBook call comes first, so the draw must find the map built or build it itself.
    EXPECT_FALSE(book.getBookMove(start).isEmpty());
    const std::vector<BookEntry> entries = Book::getBookEntries(start);
    ASSERT_GE(entries.size(), 3u);
    int total = 0;
    for (const BookEntry& e : entries) total += Book::getWeight(e.count, false);

    // Seeded after the draw above, so the counted sequence is the same whatever ran before.
    Book::rndGen.setSeed(2);
    const int draws = 20000;
    std::map<int, int> seen; // by compact move
    for (int i = 0; i < draws; i++) seen[book.getBookMove(start).getCompressedMove()]++;
    int sum = 0;
    for (const BookEntry& e : entries) {
        const double expected = double(draws) * Book::getWeight(e.count, false) / total;
        // The deviation of such a count is at most the square root of its expectation, so this
        // allows five deviations and one more: 2500 expected draws may be off by 251. A move never
        // drawn reads as 0, since operator[] creates its entry.
        EXPECT_NEAR(expected, seen[e.move.getCompressedMove()], 5 * std::sqrt(expected) + 1)
            << TextIO::moveToString(start, e.move, false);
        sum += seen[e.move.getCompressedMove()];
    }
    EXPECT_EQ(draws, sum); // nothing outside the entries

    // The listing must show the raw counts of the entries, not the weights derived from them for
    // the draw.
    std::string listing;
    for (const BookEntry& e : entries)
        listing +=
            TextIO::moveToString(start, e.move, false) + "(" + std::to_string(e.count) + ") ";
    EXPECT_EQ(listing, book.getAllBookMoves(start));
    const Position outOfBook = playUci("a2a3 h7h6 h2h3 a7a6");
    EXPECT_TRUE(book.getBookMove(outOfBook).isEmpty());
    EXPECT_EQ("", book.getAllBookMoves(outOfBook));
}

TEST_F(BookTest, VerboseBuildReportsTheMoveCount) {
    Book(false).initBook();
    const int32_t built = Book::numBookMoves;
    // Marks the map as not built, so the verbose call below builds it again and prints its report
    // even if an earlier test had built it.
    Book::numBookMoves = -1;
    testing::internal::CaptureStdout();
    Book(true).initBook();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(built, Book::numBookMoves);
    const std::string prefix = "Book moves:" + std::to_string(built) + " (parse time:";
    ASSERT_EQ(prefix, out.substr(0, prefix.size())) << out;
    const std::string rest = out.substr(prefix.size()); // e.g. "0.004)\n"
    // The shortest valid rest, such as the one above, has 7 characters, so the index size - 6 used
    // below stays in range; it is the place of the point before three decimals.
    ASSERT_GE(rest.size(), 7u) << out;
    EXPECT_EQ(")\n", rest.substr(rest.size() - 2)) << out;
    EXPECT_EQ('.', rest[rest.size() - 6]) << out;

    testing::internal::CaptureStdout();
    Book(true).initBook(); // built already: silent
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(BookDeathTest, UnparsableBuiltInLineStopsInEveryBuild) {
    // In this style the child process starts the test program anew and runs only this test, rather
    // than continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* const lines[] = {"e4 e5 Nf3", "d4 d5 Nf3 Nf6 Ke3", nullptr};
    // The expected text is matched against the child's standard error only, hence the redirection
    // inside the block. It happens in the child and leaves this process's streams as they are.
    EXPECT_DEATH(
        {
            std::cout.rdbuf(std::cerr.rdbuf()); // the report goes to standard output
            std::vector<uint8_t> out;
            Book::createBinBook(out, lines);
        },
        "Book parse error, line:1\n");
}
