// The opening book: the built-in opening lines, expanded on first use into a map from position
// to the moves played there, or a Polyglot book file named by "BookFile", which then replaces
// them. A book move is drawn at random, weighted by how often the lines play it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "move.hpp"
#include "position.hpp"
#include "util.hpp"

/** One book move of a position. count: for the built-in book, how often the lines play the move
 *  there; for a book file, the entry's weight. */
struct BookEntry {
    Move move;
    int32_t count = 0;
};

class Book {
public:
    explicit Book(bool verbose);

    /** A weighted random book move of pos, or the empty move; with allowed, only one of those
     *  moves. Builds the built-in map on the first call, also when a book file is set. */
    Move getBookMove(const Position& pos, const MoveList* allowed = nullptr);
    /** "<move>(<count>) " for every book move of pos, in book order; empty when there is none. */
    std::string getAllBookMoves(const Position& pos);
    /** The book moves of pos: from the file named by "BookFile" when it is set, else from the
     *  built-in map. */
    static std::vector<BookEntry> getBookEntries(const Position& pos);

    /** Builds the built-in map unless it is built. */
    void initBook();

    // The steps of building and weighting.

    /** Compresses the null-terminated list of lines (the built-in ones by default) into 16-bit
     *  move codes, high byte first: from square in bits 0-5, to square in bits 6-11, promotion
     *  in bits 12-14 (1 queen, 2 rook, 3 bishop, 4 knight), bit 15 for a move that is played but
     *  not offered; code 0 ends a line. A line that does not parse ends the program. */
    static void createBinBook(std::vector<uint8_t>& out, const char* const* lines = bookLines);
    /** Appends the codes of one line from the start position and the end code. At a word that
     *  is no legal move, returns false; the codes before it stay appended. */
    static bool compressBookLine(const std::string& line, std::vector<uint8_t>& out);
    static void addToBook(const Position& pos, const Move& move);
    /** The weight of an entry in the random choice. */
    static int getWeight(int count, bool fileBook);

    /** The built-in lines: moves in algebraic notation from the start position, separated by
     *  blanks; a move directly followed by "?" is played but not offered. Null-terminated. */
    static const char* const bookLines[];

    // Built on the first lookup by whichever thread uses the book (one thread at a time, the
    // engine thread in UCI mode), read-only afterwards; rndGen advances with every choice.
    static std::map<uint64_t, std::vector<BookEntry>> bookMap; // by Position::hashKey
    static int32_t numBookMoves;                               // entries in bookMap; -1 unbuilt
    static Random rndGen;

private:
    bool verbose;
};

/** Conversions of the Polyglot book format: its own position key, move code and 16-byte entry
 *  (key, move, weight and a learn field, all big-endian). */
class PolyglotBook {
public:
    /** The published key table: 64 * kind + square for pieces (kinds: black pawn 0, white pawn
     *  1, ... white king 11), 768-771 castling, 772-779 en-passant file, 780 white to move. */
    static const uint64_t random64[781];

    static uint64_t getHashKey(const Position& pos);
    /** The move a Polyglot code names in pos: castling coded as the king taking its own rook
     *  becomes the king's two-square move. Not checked for legality. */
    static Move getMove(const Position& pos, uint16_t pgMove);
    static uint16_t getPGMove(const Position& pos, const Move& move);

    static void serialize(uint64_t key, uint16_t move, uint16_t weight, uint8_t out[16]);
    static void deserialize(const uint8_t in[16], uint64_t& key, uint16_t& move, uint16_t& weight);
};
