// Syzygy endgame tables: the registry of table names found along a directory list, read-only
// file mapping, loading on first use, decoding of the pair-compressed sub-tables, and the
// win/draw/loss and distance-to-zeroing probes with en-passant handling.
// Values are from the side to move's point of view. Probes run in many threads at once and take
// no lock once a table is loaded; Syzygy::init runs only while no probe runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "position.hpp"

namespace Syzygy {

/** Largest number of men (kings included) of a registered table; 0 when none. Written only by
 *  init. */
extern int largestPieceCount;

/** Writes one message line of the tablebase code ("Corrupted table", ...; the text without a
 *  line end). Standard output, the text as it stands, unless the front end put its own writer
 *  here at start-up, before any table was set up; only read afterwards. */
extern void (*messageWriter)(const std::string& line);
/** Writes the count line of init, which is an information line as it stands in every mode
 *  ("info string Found 3 syzygy tablebases", without a line end). Standard output unless the
 *  front end put its own writer here, as for messageWriter. */
extern void (*countLineWriter)(const std::string& line);

/** Releases every table and registers the tables found in the ";"-separated directories of
 *  path; prints the count line unless path is empty. */
void init(const std::string& path);

/** Win/draw/loss value within (alpha, beta), captures searched; success as for probeWdl, and 2
 *  when a capture proves the value. */
int probeAlphaBeta(Position& pos, int alpha, int beta, int& success);
/** -2 loss, -1 loss saved by the 50-move rule, 0 draw, 1 win spoiled by it, 2 win.
 *  success: 0 failure (no table, table unusable), otherwise nonzero. pos is unchanged. */
int probeWdl(Position& pos, int& success);
/** Plies to the next zeroing move on the best line, signed as the value; magnitudes above 100
 *  mark the 50-move cases; 0 for a draw. success as for probeWdl. pos is unchanged. */
int probeDtz(Position& pos, int& success);

/** Hash of a material id (MaterialId); bare kings give 0. */
constexpr uint64_t materialKey(int m) {
    uint64_t k = uint64_t(int64_t(m)) * 0x842c2f50a7ac0ae1ULL;
    return (k ^ (k >> 32)) * 0xace7b66dbad28265ULL;
}

// ---- Internals, shared by the registry and the probes ----

constexpr int TBPIECES = 7;
constexpr int TBMAX_PIECE = 650;
constexpr int TBMAX_PAWN = 861;
constexpr int HSHMAX = 12;
constexpr int HASH_BUCKETS = 2048;

/** One read-only mapping of a whole file. */
struct FileMapping {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    void release();
};

/** One symbol of a sub-table's dictionary in 32 bits: a leaf (its value in a) or the pair (a, b),
 *  with the number of values of a, less 1, in the top byte so that a descent reads one word per
 *  step. */
struct Symbol {
    uint32_t bits;
    static constexpr uint32_t LEAF = 0xfff;
    int a() const { return int(bits & 0xfff); }
    int b() const { return int((bits >> 12) & 0xfff); }
    bool leaf() const { return b() == int(LEAF); }
    int leftLength() const { return int(bits >> 24) + 1; }
};

/** Decoder and index encoding of one sub-table (one side to move of one file group). Built when
 *  the table loads; every pointer lies inside the table's mapping and every offset was checked
 *  against the file length. */
struct PairsData {
    // Index encoding: the piece list in the file's codes and the groups' factors.
    uint8_t pieces[TBPIECES] = {};
    uint8_t groupSize[TBPIECES] = {}; // men per group, in list order
    uint64_t factor[TBPIECES] = {};
    int numGroups = 0;
    uint64_t tableSize = 0; // positions

    // Decoder.
    bool singleValue = false;
    uint8_t constValue = 0;
    uint8_t blockBits = 0;
    uint8_t idxBits = 0;
    uint8_t minLen = 0;
    uint8_t maxLen = 0;
    uint32_t realBlocks = 0;
    uint32_t totalBlocks = 0; // real and padding entries of the block-length table
    uint64_t numIndices = 0;  // main-index entries
    const uint8_t* indexTable = nullptr;
    const uint8_t* sizeTable = nullptr;
    const uint8_t* data = nullptr;
    const uint8_t* fileEnd = nullptr;
    std::unique_ptr<Symbol[]> symbols;
    // Values per symbol minus 1 (0 exactly for leaves); apart from the pairs, so that the
    // lengths that every decoded code looks up share a few cache lines.
    std::unique_ptr<uint8_t[]> symLen;
    int numSymbols = 0;
    uint16_t first[33] = {}; // number of the first symbol of each length
    uint64_t base[33] = {};  // left-aligned first code of each length
    // By the first 8 bits of the window: the code's length when it is at most 8, else where the
    // search for it starts.
    uint8_t lengthByByte[256] = {};

    // Distance-to-zeroing data: flags and the four value maps (wins, losses, cursed wins,
    // blessed losses).
    uint8_t flags = 0;
    const uint8_t* map = nullptr;
    bool map16 = false;
    uint32_t mapOffset[4] = {}; // first value of each list, in entries from map
    uint32_t mapCount[4] = {};
};

/** Decoding data of a loaded table: [file group][side to move]. */
struct TableData {
    PairsData sub[4][2];
};

/** What a table's name says, shared by its two files. */
struct TableHeader {
    char name[16] = {};
    uint64_t key = 0; // key of the material with the name's first side as white
    uint8_t num = 0;  // men, kings included
    bool symmetric = false;
    bool hasPawns = false;
    uint8_t encType = 0;     // tables without pawns
    uint8_t pawns[2] = {};   // pawns of the leading side, then of the other side
    uint8_t leadingCode = 0; // file code of the leading pawns (1 or 9)
    uint8_t count[16] = {};  // men per file code
};

/** A registered table: the header, and the ".rtbw" file once loaded. */
struct WdlEntry : TableHeader {
    std::atomic<bool> ready{false}; // release-stored after everything below is set
    FileMapping mapping;
    std::unique_ptr<TableData> tables;
};
struct PieceEntry : WdlEntry {};
struct PawnEntry : WdlEntry {};

/** A loaded ".rtbz" file. */
struct DtzEntry : TableHeader {
    FileMapping mapping;
    TableData tables;
};

struct KeySlot {
    std::atomic<uint64_t> key{0}; // 0 = free, or cleared after a failed load
    WdlEntry* entry = nullptr;
};
struct DtzSlot {
    uint64_t key = 0;
    uint64_t mirroredKey = 0;
    std::atomic<DtzEntry*> entry{nullptr}; // acquire/release; the failed marker after a bad load
};

/** Serialises the loading of tables; never held while a probe recurses. */
extern std::mutex tbMutex;

/** The value stored for index in one sub-table; -1 when the file's data are inconsistent. */
int decompressPairs(const PairsData& d, uint64_t index);
/** Index of a table without pawns from the squares of its men in list order (changed). */
uint64_t encodePiece(const PairsData& d, uint8_t encType, int* p);
/** Index of a table with pawns; the leading pawn stands at p[0] (squares changed). */
uint64_t encodePawn(const PairsData& d, const TableHeader& h, int* p);
/** File group (0..3) of the leading pawn at p[0]. */
int pawnFile(int sq);

/** The loaded win/draw/loss table of the material with that key, or none (messages printed). */
WdlEntry* wdlTable(uint64_t key);
/** The loaded distance-to-zeroing table of pos's material, or none. */
DtzEntry* dtzTable(const Position& pos, uint64_t key);

} // namespace Syzygy
