#include "book.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "moveGen.hpp"
#include "parameters.hpp"
#include "textio.hpp"

const char* const Book::bookLines[] = {
#include "bookLines.inc"
    nullptr,
};

std::map<uint64_t, std::vector<BookEntry>> Book::bookMap;
int32_t Book::numBookMoves = -1;
Random Book::rndGen;

const uint64_t PolyglotBook::random64[781] = {
#include "polyglotKeys.inc"
};

namespace {

constexpr int BAD_MOVE_BIT = 0x8000;
constexpr int maxFileEntriesPerPosition = 1000;

// Promotion fields: the compressed line codes number queen, rook, bishop, knight from 1, the
// Polyglot codes knight, bishop, rook, queen. ...Of: field by white piece code; ...Piece: the
// white piece of a field.
constexpr int lineCodeOf[7] = {0, 0, 1, 2, 3, 4, 0};
constexpr int lineCodePiece[5] = {EMPTY, WHITE_QUEEN, WHITE_ROOK, WHITE_BISHOP, WHITE_KNIGHT};
constexpr int pgCodeOf[7] = {0, 0, 4, 3, 2, 1, 0};
constexpr int pgCodePiece[5] = {EMPTY, WHITE_KNIGHT, WHITE_BISHOP, WHITE_ROOK, WHITE_QUEEN};

/** The promotion piece of a code for the side to move; codes out of range mean none. */
int promotionPiece(const int (&pieces)[5], int code, bool white) {
    if (code <= 0 || code > 4) return EMPTY;
    return Piece::withColor(pieces[code], white);
}

bool isLegalIn(const MoveList& legal, const Move& m) {
    for (int i = 0; i < legal.size; i++)
        if (legal[i] == m) return true;
    return false;
}

/** The entries of pos in a Polyglot file, in file order. The file is sorted by key, so a
 *  binary search finds the first one; it is read in place, never loaded. */
std::vector<BookEntry> readFileEntries(const std::string& fileName, const Position& pos) {
    std::vector<BookEntry> ret;
    // Only a regular file: a FIFO would block the open, a device may never end.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(fileName, ec)) return ret;
    std::ifstream f(fileName, std::ios::binary);
    if (!f) return ret;
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    if (size < 0) return ret;
    const int64_t n = int64_t(size) / 16; // trailing bytes of a partial entry are ignored

    auto readEntry = [&f](int64_t i, uint64_t& key, uint16_t& move, uint16_t& weight) {
        uint8_t buf[16];
        f.clear();
        f.seekg(std::streamoff(i * 16));
        f.read(reinterpret_cast<char*>(buf), sizeof(buf));
        if (f.gcount() != std::streamsize(sizeof(buf))) std::memset(buf, 0, sizeof(buf));
        PolyglotBook::deserialize(buf, key, move, weight);
    };

    const uint64_t key = PolyglotBook::getHashKey(pos);
    uint64_t k;
    uint16_t move, weight;
    int64_t lo = -1, hi = n;
    while (hi - lo > 1) {
        const int64_t mid = (lo + hi) / 2;
        readEntry(mid, k, move, weight);
        if (k < key)
            lo = mid;
        else
            hi = mid;
    }
    // A position has at most a few hundred moves; a longer run of one key is a broken file
    // and is cut, so that a lookup stays quick whatever the file holds.
    const int64_t end = std::min(n, hi + int64_t(maxFileEntriesPerPosition));
    if (hi < end) {
        f.clear();
        f.seekg(std::streamoff(hi * 16));
    }
    for (int64_t i = hi; i < end; i++) {
        uint8_t buf[16];
        f.read(reinterpret_cast<char*>(buf), sizeof(buf));
        if (f.gcount() != std::streamsize(sizeof(buf))) break;
        PolyglotBook::deserialize(buf, k, move, weight);
        if (k != key) break;
        ret.push_back(BookEntry{PolyglotBook::getMove(pos, move), weight});
    }
    return ret;
}

} // namespace

Book::Book(bool verbose0) : verbose(verbose0) {}

void Book::initBook() {
    if (numBookMoves >= 0) return;
    const double t0 = currentTimeSeconds();
    bookMap.clear();
    rndGen.setSeed(uint64_t(currentTimeMillis()));
    numBookMoves = 0;

    std::vector<uint8_t> buf;
    createBinBook(buf);

    const Position startPos = TextIO::readFEN(TextIO::startPositionFEN);
    Position pos = startPos;
    for (size_t i = 0; i + 1 < buf.size(); i += 2) {
        const int code = (buf[i] << 8) | buf[i + 1];
        if (code == 0) {
            pos = startPos;
            continue;
        }
        const Move m(code & 63, (code >> 6) & 63,
                     promotionPiece(lineCodePiece, (code >> 12) & 7, pos.whiteToMove));
        if (!(code & BAD_MOVE_BIT)) addToBook(pos, m);
        UndoRecord ui;
        pos.makeMove(m, ui);
    }

    if (verbose) {
        char elapsed[32];
        std::snprintf(elapsed, sizeof(elapsed), "%.3f", currentTimeSeconds() - t0);
        std::cout << "Book moves:" << numBookMoves << " (parse time:" << elapsed << ")"
                  << std::endl;
    }
}

void Book::createBinBook(std::vector<uint8_t>& out, const char* const* lines) {
    for (int i = 0; lines[i]; i++) {
        if (!compressBookLine(lines[i], out)) {
            // The lines are compiled in; a bad one would silently shrink the book, so it stops
            // the program in every build, not only where assertions are on.
            std::cout << "Book parse error, line:" << i << std::endl;
            std::abort();
        }
    }
}

bool Book::compressBookLine(const std::string& line, std::vector<uint8_t>& out) {
    Position pos = TextIO::readFEN(TextIO::startPositionFEN);
    std::vector<std::string> words;
    splitString(line, words);
    for (std::string word : words) {
        int badBit = 0;
        if (!word.empty() && word.back() == '?') {
            word.pop_back();
            badBit = BAD_MOVE_BIT;
        }
        const Move m = TextIO::stringToMove(pos, word);
        if (m.isEmpty()) return false;
        const int code =
            m.from | (m.to << 6) | (lineCodeOf[Piece::makeWhite(m.promotion)] << 12) | badBit;
        out.push_back(uint8_t(code >> 8));
        out.push_back(uint8_t(code & 0xff));
        UndoRecord ui;
        pos.makeMove(m, ui);
    }
    out.push_back(0);
    out.push_back(0);
    return true;
}

void Book::addToBook(const Position& pos, const Move& move) {
    std::vector<BookEntry>& entries = bookMap[pos.hashKey];
    for (BookEntry& e : entries) {
        if (e.move == move) {
            e.count++;
            return;
        }
    }
    entries.push_back(BookEntry{move, 1});
    numBookMoves++;
}

std::vector<BookEntry> Book::getBookEntries(const Position& pos) {
    const std::string bookFile = EngineOptions::bookFile->getString();
    if (!bookFile.empty()) return readFileEntries(bookFile, pos);
    auto it = bookMap.find(pos.hashKey);
    return it != bookMap.end() ? it->second : std::vector<BookEntry>();
}

int Book::getWeight(int count, bool fileBook) {
    if (fileBook) return count;
    // count^0.75, written with square roots so that every platform rounds alike.
    const double c = count;
    const double s = std::sqrt(c);
    return int(s * std::sqrt(s) * 100 + 1);
}

Move Book::getBookMove(const Position& pos, const MoveList* allowed) {
    initBook();
    std::vector<BookEntry> entries = getBookEntries(pos);
    if (entries.empty()) return Move();

    Position tmp(pos);
    MoveList legal;
    MoveGen::generateLegal(tmp, legal);
    // One illegal entry means the entries are not this position's (a key collision or a bad
    // file), so none of them is trusted.
    for (const BookEntry& e : entries)
        if (!isLegalIn(legal, e.move)) return Move();
    if (allowed) {
        entries.erase(
            std::remove_if(entries.begin(), entries.end(),
                           [allowed](const BookEntry& e) { return !isLegalIn(*allowed, e.move); }),
            entries.end());
    }

    const bool fileBook = !EngineOptions::bookFile->getString().empty();
    // Summed in 64 bits: a malformed file may repeat an entry often enough to overflow an int.
    int64_t total = 0;
    for (const BookEntry& e : entries) total += getWeight(e.count, fileBook);
    if (total <= 0 || total > INT_MAX) return Move();

    const int r = rndGen.nextInt(int(total));
    int64_t sum = 0;
    for (const BookEntry& e : entries) {
        sum += getWeight(e.count, fileBook);
        if (r < sum) return e.move;
    }
    return Move();
}

std::string Book::getAllBookMoves(const Position& pos) {
    initBook();
    Position tmp(pos);
    MoveList legal;
    MoveGen::generateLegal(tmp, legal);
    std::string ret;
    for (const BookEntry& e : getBookEntries(pos)) {
        // Algebraic text needs a legal move; a bad file's other entries are shown as coordinates.
        ret += isLegalIn(legal, e.move) ? TextIO::moveToString(pos, e.move, false)
                                        : TextIO::moveToUciString(e.move);
        ret += "(" + std::to_string(e.count) + ") ";
    }
    return ret;
}

// ---------------------------------------------------------------------------------------------
// Polyglot format

uint64_t PolyglotBook::getHashKey(const Position& pos) {
    // Polyglot kind of each piece code: 2 * (pawn, knight, bishop, rook, queen, king) + white.
    static const int kind[PIECE_CODES] = {-1, 11, 9, 7, 5, 3, 1, 10, 8, 6, 4, 2, 0};
    uint64_t key = 0;
    for (int sq = 0; sq < 64; sq++) {
        const int p = pos.getPiece(sq);
        if (p != EMPTY) key ^= random64[64 * kind[p] + sq];
    }
    if (pos.castleRights & WHITE_SHORT_CASTLE) key ^= random64[768];
    if (pos.castleRights & WHITE_LONG_CASTLE) key ^= random64[769];
    if (pos.castleRights & BLACK_SHORT_CASTLE) key ^= random64[770];
    if (pos.castleRights & BLACK_LONG_CASTLE) key ^= random64[771];
    // The position keeps an en-passant square only when a pawn stands ready to take, which is
    // when Polyglot hashes the file.
    if (pos.enPassantSquare >= 0) key ^= random64[772 + Square::getX(pos.enPassantSquare)];
    if (pos.whiteToMove) key ^= random64[780];
    return key;
}

Move PolyglotBook::getMove(const Position& pos, uint16_t pgMove) {
    const int from = (pgMove >> 6) & 63;
    int to = pgMove & 63;
    const int promotion = promotionPiece(pgCodePiece, (pgMove >> 12) & 7, pos.whiteToMove);

    using namespace Square;
    if (from == E1 && pos.getPiece(E1) == WHITE_KING) {
        if (to == H1)
            to = G1;
        else if (to == A1)
            to = C1;
    } else if (from == E8 && pos.getPiece(E8) == BLACK_KING) {
        if (to == H8)
            to = G8;
        else if (to == A8)
            to = C8;
    }
    return Move(from, to, promotion);
}

uint16_t PolyglotBook::getPGMove(const Position& pos, const Move& move) {
    using namespace Square;
    int to = move.to;
    if (move.from == E1 && pos.getPiece(E1) == WHITE_KING) {
        if (to == G1)
            to = H1;
        else if (to == C1)
            to = A1;
    } else if (move.from == E8 && pos.getPiece(E8) == BLACK_KING) {
        if (to == G8)
            to = H8;
        else if (to == C8)
            to = A8;
    }
    const int prom = pgCodeOf[Piece::makeWhite(move.promotion)];
    return uint16_t(to | (move.from << 6) | (prom << 12));
}

void PolyglotBook::serialize(uint64_t key, uint16_t move, uint16_t weight, uint8_t out[16]) {
    for (int i = 0; i < 8; i++) out[i] = uint8_t(key >> (56 - 8 * i));
    out[8] = uint8_t(move >> 8);
    out[9] = uint8_t(move);
    out[10] = uint8_t(weight >> 8);
    out[11] = uint8_t(weight);
    for (int i = 12; i < 16; i++) out[i] = 0;
}

void PolyglotBook::deserialize(const uint8_t in[16], uint64_t& key, uint16_t& move,
                               uint16_t& weight) {
    key = 0;
    for (int i = 0; i < 8; i++) key = (key << 8) | in[i];
    move = uint16_t((in[8] << 8) | in[9]);
    weight = uint16_t((in[10] << 8) | in[11]);
}
