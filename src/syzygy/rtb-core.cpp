// Registry, file mapping and table loading. Every offset and size read from a file is checked
// against the file's length before it is used: a damaged file is reported and never read
// outside its mapping.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

#include "rtb-core-impl.hpp"
#include "util.hpp"

namespace Syzygy {

namespace {
// Default target of both message pointers. std::endl flushes, so a line is visible at once even
// when the output is a pipe.
void writeToStandardOutput(const std::string& line) {
    std::cout << line << std::endl;
}
} // namespace

int largestPieceCount = 0;
std::mutex tbMutex;
void (*messageWriter)(const std::string& line) = writeToStandardOutput;
void (*countLineWriter)(const std::string& line) = writeToStandardOutput;

namespace {

constexpr uint32_t WDL_MAGIC = 0x5d23e871;
constexpr uint32_t DTZ_MAGIC = 0xa50c66d7;

// initTable hands these entries out in order, and they are reused after releaseAll. The key slots
// point into the arrays, so the entries must stay at fixed addresses.
PieceEntry pieceEntries[TBMAX_PIECE];
PawnEntry pawnEntries[TBMAX_PAWN];
int TBnum_piece = 0;
int TBnum_pawn = 0;
// A material with two different keys is entered here under both, so either colouring finds the
// table. dtzHash holds one slot per table, in the bucket of its own key, with the mirrored key
// beside it.
KeySlot keyHash[HASH_BUCKETS][HSHMAX];
DtzSlot dtzHash[HASH_BUCKETS][HSHMAX];
std::vector<std::string> directories;

/** Marks a distance-to-zeroing slot whose file failed to load: it is not tried again. */
DtzEntry failedDtz;

int bucketOf(uint64_t key) {
    // The top 11 bits of the key choose one of 2^11 = 2048 buckets, so HASH_BUCKETS and this shift
    // must change together.
    return int(key >> 53);
}

uint32_t read32(const uint8_t* p) {
    // Assembling the value byte by byte reads little-endian data on any host and at any alignment.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t read16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// ---- Files ----

/** The first regular file of that name along the directory list; anything else of the name
 *  (a FIFO, a device, a folder) counts as missing. */
int openTable(const char* name, const char* suffix) {
    for (const std::string& dir : directories) {
        // Directory order decides: a file in an earlier directory hides one of the same name
        // further along the list.
        int fd = openRegularFile(dir + "/" + name + suffix);
        if (fd >= 0) return fd;
    }
    return -1;
}

/** Maps the first file of the directory list with that name read-only; none (null) when no
 *  such file opens or it cannot be mapped. */
const uint8_t* mapFile(const char* name, const char* suffix, FileMapping& mapping) {
    int fd = openTable(name, suffix);
    if (fd < 0) return nullptr;
    struct stat st;
    // A mapping of an empty file, or of one larger than the address space, is refused.
    if (::fstat(fd, &st) != 0 || st.st_size <= 0 || uint64_t(st.st_size) > SIZE_MAX) {
        messageWriter("CreateFileMapping() failed");
        ::close(fd);
        return nullptr;
    }
    void* addr = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        // errno is saved first, because building the message, writing it or closing the descriptor
        // may overwrite it.
        int err = errno;
        messageWriter(std::string("MapViewOfFile() failed, name = ") + name + suffix +
                      ", error = " + std::to_string(err));
        ::close(fd);
        return nullptr;
    }
    ::close(fd);
    // The mapping stays valid after its descriptor is closed. The fields are set only on success,
    // so a failed call leaves the caller's mapping as it was.
    mapping.data = static_cast<const uint8_t*>(addr);
    mapping.size = uint64_t(st.st_size);
    return mapping.data;
}

// ---- Header parsing ----

/** Reads a file's header parts with a bound on every access. */
class Reader {
public:
    Reader(const FileMapping& fm) : base(fm.data), size(fm.size) {}
    // Asks whether n bytes remain from pos. Comparing with size - pos, after checking pos <= size,
    // avoids the wrap that pos + n could suffer with a large n taken from the file.
    bool has(uint64_t n) const { return pos <= size && n <= size - pos; }
    // Takes an absolute offset and checks nothing, so the caller must have covered it with has()
    // first.
    uint8_t u8(uint64_t at) const { return base[at]; }
    // Moves an odd position up by one: 7 becomes 8, and 8 stays. The result may lie one past the
    // end, which has() then answers with false.
    void align2() { pos += pos & 1; }

    const uint8_t* base;
    uint64_t size;
    uint64_t pos = 0;
};

uint64_t binomial(int n, int k) {
    if (k < 0 || n < k) return 0;
    uint64_t r = 1;
    // Multiplying before dividing keeps each division exact, since r is a binomial coefficient
    // after every step. For n = 5, k = 2 it runs 1, 5, 10.
    for (int i = 0; i < k; i++) r = r * uint64_t(n - i) / uint64_t(i + 1);
    return r;
}

/** Number of positions of the leading pawns of k0 pawns in file group f. */
uint64_t pawnFactor(int k0, int f) {
    uint64_t sum = 0;
    for (int r = 1; r <= 6; r++) {
        int flap = 6 * f + r - 1;
        // Each rank of the leading pawn contributes the placings of the remaining k0 - 1 pawns. A
        // single pawn gives 6 in every file group; two pawns in group 0 give 47 + 45 + 43 + 41 +
        // 39 + 37 = 252.
        sum += binomial(47 - 2 * flap, k0 - 1);
    }
    return sum;
}

/** Checks one sub-table's piece list against the table's material and computes the groups'
 *  factors from the significance order. */
bool calcFactors(PairsData& d, const TableHeader& h, int fileGroup, int order, int order2) {
    const int n = h.num;
    // Counting the codes proves that the list is a permutation of the table's men. The codes are
    // masked to four bits by setupTable, so they fit the 16 entries.
    uint8_t seen[16] = {};
    for (int i = 0; i < n; i++) {
        int c = d.pieces[i];
        if (h.count[c] == 0) return false;
        seen[c]++;
    }
    for (int c = 0; c < 16; c++)
        if (seen[c] != h.count[c]) return false;

    // Leading group and second pawn group.
    uint64_t values[TBPIECES];
    // g counts the groups formed so far and t the men they hold. Each group records its size and
    // the number of ways to place it, which becomes its radix in the index.
    int g = 0, t = 0;
    if (h.hasPawns) {
        for (int i = 0; i < h.pawns[0]; i++)
            if (d.pieces[i] != h.leadingCode) return false;
        d.groupSize[g] = h.pawns[0];
        values[g++] = pawnFactor(h.pawns[0], fileGroup);
        t = h.pawns[0];
        if (h.pawns[1]) {
            // The other side's pawns must follow the leading ones directly. Flipping bit 3 of a
            // code changes the side, so 1 becomes 9 and 9 becomes 1.
            for (int i = t; i < t + h.pawns[1]; i++)
                if (d.pieces[i] != (h.leadingCode ^ 8)) return false;
            d.groupSize[g] = h.pawns[1];
            // Pawns have 48 squares, less those taken by the leading pawns. One leading pawn
            // against two gives C(47, 2) = 1081.
            values[g++] = binomial(48 - h.pawns[0], h.pawns[1]);
            t += h.pawns[1];
        }
    } else if (h.encType == 0) {
        // This encoding places three different men as one group, so each of the first three codes
        // must be distinct and must occur once in the whole table.
        if (d.pieces[0] == d.pieces[1] || d.pieces[0] == d.pieces[2] || d.pieces[1] == d.pieces[2])
            return false;
        for (int i = 0; i < 3; i++)
            if (h.count[d.pieces[i]] != 1) return false;
        d.groupSize[g] = 3;
        values[g++] = 31332;
        t = 3;
    } else {
        // Here the leading group is the two kings, in either order.
        if (!((d.pieces[0] == 6 && d.pieces[1] == 14) || (d.pieces[0] == 14 && d.pieces[1] == 6)))
            return false;
        d.groupSize[g] = 2;
        values[g++] = 462;
        t = 2;
    }
    const int lead = g; // groups before this one have fixed places in the order
    while (t < n) {
        int k = 1;
        while (t + k < n && d.pieces[t + k] == d.pieces[t]) k++;
        // Men of one code form one run.
        for (int i = t + k; i < n; i++)
            if (d.pieces[i] == d.pieces[t]) return false;
        d.groupSize[g] = uint8_t(k);
        // The t men already placed leave 64 - t squares for this run of k equal men. Two rooks
        // after both kings give C(62, 2) = 1891.
        values[g++] = binomial(64 - t, k);
        t += k;
    }
    d.numGroups = g;

    const bool second = h.hasPawns && h.pawns[1];
    // The order values are raw four-bit numbers from the file, up to 15. They must name existing
    // places, and the two pawn groups cannot share one.
    if (order >= g || (second && (order2 >= g || order2 == order))) return false;
    // The index is a mixed-radix number: each group's factor is the product of the sizes at
    // earlier places. With sizes 462 and 1891, order 0 gives factors 1 and 462; order 1 gives the
    // second group factor 1 and the leading group 1891. Either way the table has 873642 positions.
    uint64_t f = 1;
    int next = lead;
    for (int place = 0; place < g; place++) {
        int grp;
        if (place == order)
            grp = 0;
        else if (second && place == order2)
            grp = 1;
        else
            grp = next++;
        if (grp >= g) return false;
        d.factor[grp] = f;
        f *= values[grp];
    }
    d.tableSize = f;
    return true;
}

/** Reads one compression header at the reader's position. */
bool setupPairs(Reader& r, PairsData& d, bool dtz) {
    if (!r.has(1)) return false;
    // All header offsets below are relative to this start; r.pos moves only once the parts it
    // passes have been checked.
    const uint64_t at = r.pos;
    d.flags = r.u8(at);
    // This bit marks a sub-table with one value for all positions. It has no symbols, indexes or
    // blocks, so setupTable skips it in the later sections. The header is one byte in a distance
    // file and two in a win/draw/loss file, where the second byte holds a value from 0 to 4.
    if (d.flags & 0x80) {
        d.singleValue = true;
        if (dtz) {
            d.constValue = 0;
            r.pos += 1;
        } else {
            if (!r.has(2)) return false;
            d.constValue = r.u8(at + 1);
            if (d.constValue > 4) return false;
            r.pos += 2;
        }
        return true;
    }
    if (!r.has(12)) return false;
    d.blockBits = r.u8(at + 1);
    d.idxBits = r.u8(at + 2);
    const int padBlocks = r.u8(at + 3);
    d.realBlocks = read32(r.base + at + 4);
    d.maxLen = r.u8(at + 8);
    d.minLen = r.u8(at + 9);
    // These ranges protect later arithmetic: lengths of 1 to 32 stay inside first[33] and base[33]
    // and keep the shift by 64 - l below 64, and blockBits up to 24 keeps realBlocks << blockBits
    // within 64 bits.
    if (d.blockBits > 24 || d.idxBits < 1 || d.idxBits > 48 || d.minLen < 1 ||
        d.maxLen < d.minLen || d.maxLen > 32)
        return false;
    const int lens = d.maxLen - d.minLen + 1;
    if (!r.has(12 + 2 * uint64_t(lens))) return false;
    for (int l = d.minLen; l <= d.maxLen; l++)
        d.first[l] = read16(r.base + at + 10 + 2 * (l - d.minLen));
    // The symbols follow ten fixed bytes, the two-byte entries per length and the two-byte symbol
    // count. With lengths 3 to 7 there are five entries, the count lies at at + 20 and the symbols
    // start at at + 22.
    const uint64_t symAt = at + 12 + 2 * uint64_t(lens);
    d.numSymbols = read16(r.base + symAt - 2);
    // Symbol numbers have 12 bits and 0xfff in the second half marks a leaf, so at most 4095
    // symbols keep every real number below the marker.
    if (d.numSymbols < 1 || d.numSymbols > 4095) return false;
    if (!r.has(12 + 2 * uint64_t(lens) + 3 * uint64_t(d.numSymbols))) return false;
    r.pos = symAt + 3 * uint64_t(d.numSymbols);
    d.totalBlocks = d.realBlocks + uint32_t(padBlocks);
    // The sum is unsigned, so a total below realBlocks means that it wrapped.
    if (d.totalBlocks < d.realBlocks || d.realBlocks == 0) return false;

    // Canonical code: base[l] from the longest length down; every step must be exact, the
    // counts of codes per length non-negative, and every decoded symbol number below nsym.
    int64_t base[33];
    base[d.maxLen] = 0;
    if (d.first[d.maxLen] != 0) return false;
    for (int l = d.maxLen - 1; l >= d.minLen; l--) {
        if (d.first[l] < d.first[l + 1]) return false;
        // Codes one bit longer end where the codes of length l begin, at twice the value. If
        // first[3] = 0, first[2] = 4 and the longest length is 3, then base[2] = (0 + 4 - 0) / 2 =
        // 2: symbols 0 to 3 have codes 000 to 011, and length 2 starts at code 10.
        int64_t s = base[l + 1] + d.first[l] - d.first[l + 1];
        if (s & 1) return false;
        base[l] = s / 2;
    }
    for (int l = d.minLen; l <= d.maxLen; l++) {
        if (base[l] < 0 || uint64_t(base[l]) >= (uint64_t(1) << l)) return false;
        // Left alignment lets a 64-bit window be compared with the base directly. The check above
        // guarantees that the shift loses no bits: base[2] = 2 becomes a word with only its top
        // bit set.
        d.base[l] = uint64_t(base[l]) << (64 - l);
    }
    // The highest symbol number belongs to the all-ones code of the shortest length. With first[2]
    // = 4 and base[2] = 2, symbols 4 and 5 follow, so at least 6 must exist.
    if (d.first[d.minLen] + (int64_t(1) << d.minLen) - base[d.minLen] > d.numSymbols) return false;
    for (int t = 0; t < 256; t++) {
        int l = d.minLen;
        while (l <= 8 && l <= d.maxLen && (t >> (8 - l)) < base[l]) l++;
        // With base[2] = 2 and base[3] = 0, byte 0x80 gives 2 because 0x80 >> 6 is 2, while 0x7f
        // falls through to 3. The entry is 9 when the code needs more than eight bits.
        d.lengthByByte[t] = uint8_t(l);
    }

    // Dictionary: every pair names existing symbols, the references form no cycle, and a symbol
    // stands for at most 256 values.
    const int ns = d.numSymbols;
    d.symbols.reset(new Symbol[size_t(ns)]);
    for (int s = 0; s < ns; s++) {
        const uint8_t* e = r.base + symAt + 3 * uint64_t(s);
        uint32_t v = uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16;
        Symbol& sym = d.symbols[size_t(s)];
        // The 24 file bits hold the two 12-bit halves. The top byte stays 0 until the lengths are
        // known and is filled in at the end for pairs.
        sym.bits = v;
        if (sym.leaf()) {
            // In a win/draw/loss table a leaf is the stored value itself, so it must be 0 to 4.
            // Distance leaves may be larger.
            if (!dtz && sym.a() > 4) return false;
        } else if (sym.a() >= ns || sym.b() >= ns) {
            return false;
        }
    }
    // Lengths by a memoised walk; 0 = not known yet, IN_PROGRESS marks the symbols on the
    // current path. Loads run one at a time under tbMutex, so one buffer serves them all.
    constexpr uint16_t IN_PROGRESS = 0xffff;
    static uint16_t length[4096];
    std::fill(length, length + ns, uint16_t(0));
    bool cycle = false;
    // The lambda receives itself as an argument in order to recurse. A symbol is expanded once, so
    // the shared sub-trees of the dictionary cost no repeated work.
    auto calcSymLen = [&](auto& self, int s) -> uint16_t {
        if (length[s] != 0) {
            // Meeting a symbol of the current path means that it contains itself, and expanding it
            // would never end.
            if (length[s] == IN_PROGRESS) cycle = true;
            return length[s];
        }
        const Symbol& sym = d.symbols[size_t(s)];
        if (sym.leaf()) return length[s] = 1;
        length[s] = IN_PROGRESS;
        uint32_t len = uint32_t(self(self, sym.a()));
        if (!cycle) len += self(self, sym.b());
        if (cycle || len > 256) {
            // The flag also stands for an oversized symbol: either case refuses the table and
            // stops the walk. The limit of 256 lets the length less 1 fit the byte in symLen.
            cycle = true;
            return length[s] = IN_PROGRESS;
        }
        return length[s] = uint16_t(len);
    };
    for (int s = 0; s < ns && !cycle; s++) calcSymLen(calcSymLen, s);
    if (cycle) return false;
    d.symLen.reset(new uint8_t[size_t(ns)]);
    for (int s = 0; s < ns; s++) {
        d.symLen[size_t(s)] = uint8_t(length[size_t(s)] - 1);
        Symbol& sym = d.symbols[size_t(s)];
        // Packs the value count of the left half, less 1, where leftLength() reads it. This needs
        // all lengths, hence the second pass. A leaf keeps its top byte at 0.
        if (!sym.leaf()) sym.bits = (sym.bits & 0xffffff) | uint32_t(length[sym.a()] - 1) << 24;
    }
    return true;
}

/** Reads the value maps of one distance-to-zeroing sub-table. */
bool setupMap(Reader& r, PairsData& d) {
    if (d.flags & 0x10) {
        d.map16 = true;
        // The 16-bit lists start on an even offset, so map must be taken after the alignment;
        // mapOffset then counts two-byte entries, not bytes.
        r.align2();
        d.map = r.base + r.pos;
        uint32_t entry = 0;
        for (int c = 0; c < 4; c++) {
            if (!r.has(2)) return false;
            uint32_t k = read16(r.base + r.pos);
            d.mapOffset[c] = entry + 1;
            d.mapCount[c] = k;
            if (!r.has(2 + 2 * uint64_t(k))) return false;
            r.pos += 2 + 2 * uint64_t(k);
            entry += 1 + k;
        }
    } else {
        d.map = r.base + r.pos;
        // Each list is a count followed by its values, and the offset points past the count.
        // Counts 3, 0, 2 and 1 give offsets 1, 5, 6 and 9. The 16-bit form counts the same way.
        uint32_t entry = 0;
        for (int c = 0; c < 4; c++) {
            if (!r.has(1)) return false;
            uint32_t k = r.u8(r.pos);
            d.mapOffset[c] = entry + 1;
            d.mapCount[c] = k;
            if (!r.has(1 + uint64_t(k))) return false;
            r.pos += 1 + k;
            entry += 1 + k;
        }
    }
    return true;
}

/** Sets up the decoding data of a mapped file; false when the file does not match its name or
 *  its layout does not fit its length. */
bool setupTable(const FileMapping& fm, const TableHeader& h, bool dtz, TableData& td) {
    // The file is read in one forward pass: piece lists, compression headers, value maps, indexes,
    // block lengths, data. Each section covers all sub-tables before the next one starts, so the
    // loops cannot be merged.
    Reader r(fm);
    if (!r.has(6)) return false;
    const uint8_t hb = r.u8(4);
    // The header byte has the number of men in its high half, bit 1 for pawns and bit 0 for an
    // asymmetric material; bits 2 and 3 must be clear. King and queen against king gives 0x31.
    if ((hb >> 4) != h.num || ((hb >> 1) & 1) != h.hasPawns || (hb & 1) != !h.symmetric ||
        (hb & 0x0c))
        return false;
    const int groups = h.hasPawns ? 4 : 1;
    // Distance files store one side to move. In a symmetric material, swapping the colours turns
    // one side's positions into the other's, so one sub-table is enough there too.
    const int sides = dtz || h.symmetric ? 1 : 2;
    const int orderBytes = h.hasPawns && h.pawns[1] ? 2 : 1;
    r.pos = 5;
    for (int f = 0; f < groups; f++) {
        if (!r.has(uint64_t(orderBytes) + h.num)) return false;
        const uint8_t o1 = r.u8(r.pos);
        const uint8_t o2 = orderBytes == 2 ? r.u8(r.pos + 1) : 0;
        for (int s = 0; s < sides; s++) {
            PairsData& d = td.sub[f][s];
            // One byte serves both sides to move, the low half for side 0 and the high half for
            // side 1. A piece byte of 0xe6 means code 6 for side 0 and 14 for side 1.
            const int shift = s ? 4 : 0;
            for (int i = 0; i < h.num; i++)
                d.pieces[i] =
                    uint8_t((r.u8(r.pos + uint64_t(orderBytes) + uint64_t(i)) >> shift) & 15);
            if (!calcFactors(d, h, f, (o1 >> shift) & 15, (o2 >> shift) & 15)) return false;
        }
        r.pos += uint64_t(orderBytes) + h.num;
    }
    r.align2();
    for (int f = 0; f < groups; f++)
        for (int s = 0; s < sides; s++) {
            if (!setupPairs(r, td.sub[f][s], dtz)) return false;
            r.align2();
        }
    if (dtz) {
        for (int f = 0; f < groups; f++) {
            PairsData& d = td.sub[f][0];
            // A single-value sub-table has no map in the file even when the flag is set; reading
            // one would shift everything after it.
            if ((d.flags & 0x02) && !d.singleValue && !setupMap(r, d)) return false;
        }
        r.align2();
    }
    // Main indexes, block-length tables and data, in sub-table order.
    for (int f = 0; f < groups; f++)
        for (int s = 0; s < sides; s++) {
            PairsData& d = td.sub[f][s];
            if (d.singleValue) continue;
            // One six-byte entry covers 2^idxBits positions, rounded up. For 873642 positions and
            // idxBits 15 this is (873641 >> 15) + 1 = 27.
            d.numIndices = ((d.tableSize - 1) >> d.idxBits) + 1;
            // The bound is tested first so that 6 * numIndices cannot overflow.
            if (d.numIndices > (uint64_t(1) << 40) || !r.has(6 * d.numIndices)) return false;
            d.indexTable = r.base + r.pos;
            r.pos += 6 * d.numIndices;
        }
    for (int f = 0; f < groups; f++)
        for (int s = 0; s < sides; s++) {
            PairsData& d = td.sub[f][s];
            if (d.singleValue) continue;
            // Padding blocks have entries in this table but no data, so totalBlocks counts here
            // and realBlocks in the data section.
            if (!r.has(2 * uint64_t(d.totalBlocks))) return false;
            d.sizeTable = r.base + r.pos;
            r.pos += 2 * uint64_t(d.totalBlocks);
        }
    for (int f = 0; f < groups; f++)
        for (int s = 0; s < sides; s++) {
            PairsData& d = td.sub[f][s];
            if (d.singleValue) continue;
            // Each data area starts at a multiple of 64 bytes from the start of the file: position
            // 130 moves to 192.
            r.pos = (r.pos + 63) & ~uint64_t(63);
            const uint64_t bytes = uint64_t(d.realBlocks) << d.blockBits;
            if (!r.has(bytes)) return false;
            d.data = r.base + r.pos;
            d.fileEnd = r.base + r.size;
            r.pos += bytes;
        }
    r.pos = (r.pos + 63) & ~uint64_t(63);
    // The checksum ends the file.
    return r.pos <= r.size && r.size - r.pos == 16;
}

// ---- Registry ----

constexpr char pieceLetters[] = " QRBNP";
// File code of each letter, first side.
constexpr uint8_t letterCode[] = {0, 5, 4, 3, 2, 1};
// MaterialId weight of each letter, first side.
constexpr int letterWeight[] = {
    0, MaterialId::WQ, MaterialId::WR, MaterialId::WB, MaterialId::WN, MaterialId::WP};

void addKey(uint64_t key, WdlEntry* e) {
    // Registration takes the first free slot of the bucket. Relaxed stores are enough because no
    // probe runs during init.
    KeySlot* b = keyHash[bucketOf(key)];
    int i = 0;
    while (i < HSHMAX && b[i].key.load(std::memory_order_relaxed) != 0) i++;
    assert(i < HSHMAX);
    if (i == HSHMAX) return;
    b[i].entry = e;
    b[i].key.store(key, std::memory_order_relaxed);
}

void initTable(const char* name) {
    // The win/draw/loss file decides whether a table is registered. It is opened only to see that
    // it exists; mapping and checking wait for the first probe in wdlTable.
    int fd = openTable(name, ".rtbw");
    if (fd < 0) return;
    ::close(fd);

    int counts[2][6] = {};
    int side = 0;
    for (const char* c = name; *c; c++) {
        if (*c == 'v') {
            side = 1;
            continue;
        }
        for (int k = 1; k <= 5; k++)
            if (*c == pieceLetters[k]) counts[side][k]++;
    }
    int m = 0;
    // The second side's weights sit 16 bits higher in the material id. The letter K matches no
    // entry in the loop above, so the kings add nothing to the id and are counted separately
    // below.
    for (int s = 0; s < 2; s++)
        for (int k = 1; k <= 5; k++) m += counts[s][k] * (letterWeight[k] << (16 * s));
    const uint64_t key = materialKey(m);
    const uint64_t mirrored = materialKey(MaterialId::mirror(m));
    const bool hasPawns = counts[0][5] + counts[1][5] > 0;

    WdlEntry* e;
    if (hasPawns) {
        assert(TBnum_pawn < TBMAX_PAWN);
        if (TBnum_pawn >= TBMAX_PAWN) return;
        e = &pawnEntries[TBnum_pawn++];
    } else {
        assert(TBnum_piece < TBMAX_PIECE);
        if (TBnum_piece >= TBMAX_PIECE) return;
        e = &pieceEntries[TBnum_piece++];
    }
    TableHeader& h = *e;
    // The entry may have served another table before the last releaseAll, so the whole header is
    // reset before it is filled.
    h = TableHeader();
    std::strncpy(h.name, name, sizeof(h.name) - 1);
    h.key = key;
    h.symmetric = key == mirrored;
    h.hasPawns = hasPawns;
    int num = 2;
    h.count[6] = h.count[14] = 1;
    for (int s = 0; s < 2; s++)
        for (int k = 1; k <= 5; k++) {
            num += counts[s][k];
            // The second side's codes are 8 higher: queen against rook sets count[5] and count[12]
            // to 1.
            h.count[letterCode[k] + 8 * s] = uint8_t(counts[s][k]);
        }
    h.num = uint8_t(num);
    if (hasPawns) {
        const int p0 = counts[0][5], p1 = counts[1][5];
        // The side with fewer pawns leads, provided it has any, and the first side wins a tie. Two
        // pawns against one gives leadingCode 9 and pawns {1, 2}.
        const bool firstLeads = p1 == 0 || (p0 > 0 && p0 <= p1);
        h.leadingCode = firstLeads ? 1 : 9;
        h.pawns[0] = uint8_t(firstLeads ? p0 : p1);
        h.pawns[1] = uint8_t(firstLeads ? p1 : p0);
    } else {
        int singles = 0, smallest = 16;
        for (int c = 0; c < 16; c++) {
            if (h.count[c] == 1) singles++;
            if (h.count[c] > 1 && h.count[c] < smallest) smallest = h.count[c];
        }
        // The encoding depends on how many men are the only one of their code, kings included.
        // King and queen against king has three and gets 0; king and two rooks against king has
        // two and gets 2.
        h.encType = uint8_t(singles >= 3 ? 0 : singles == 2 ? 2 : 1 + smallest);
    }
    e->ready.store(false, std::memory_order_relaxed);
    largestPieceCount = std::max(largestPieceCount, num);

    addKey(key, e);
    // A symmetric material has equal keys and must not take two slots.
    if (mirrored != key) addKey(mirrored, e);

    fd = openTable(name, ".rtbz");
    if (fd >= 0) {
        ::close(fd);
        // Only a distance file that exists gets a slot, so dtzTable answers for the others without
        // touching the disk.
        DtzSlot* b = dtzHash[bucketOf(key)];
        int i = 0;
        while (i < HSHMAX && b[i].key != 0) i++;
        assert(i < HSHMAX);
        if (i == HSHMAX) return;
        b[i].key = key;
        b[i].mirroredKey = mirrored;
        b[i].entry.store(nullptr, std::memory_order_relaxed);
    }
}

/** Offers every table name of at most maxMen men, pattern by pattern. */
void registerNames(int maxMen) {
    char name[16];
    auto letter = [](int i) { return pieceLetters[i]; };
    for (int i = 1; i <= 5; i++) {
        std::snprintf(name, sizeof(name), "K%cvK", letter(i));
        initTable(name);
    }
    for (int i = 1; i <= 5; i++)
        for (int j = i; j <= 5; j++) {
            std::snprintf(name, sizeof(name), "K%cvK%c", letter(i), letter(j));
            initTable(name);
        }
    for (int i = 1; i <= 5; i++)
        for (int j = i; j <= 5; j++) {
            std::snprintf(name, sizeof(name), "K%c%cvK", letter(i), letter(j));
            initTable(name);
        }
    for (int i = 1; i <= 5; i++)
        for (int j = i; j <= 5; j++)
            for (int k = 1; k <= 5; k++) {
                std::snprintf(name, sizeof(name), "K%c%cvK%c", letter(i), letter(j), letter(k));
                initTable(name);
            }
    for (int i = 1; i <= 5; i++)
        for (int j = i; j <= 5; j++)
            for (int k = j; k <= 5; k++) {
                std::snprintf(name, sizeof(name), "K%c%c%cvK", letter(i), letter(j), letter(k));
                initTable(name);
            }
    if (maxMen < 6) return;
    // Both sides have two men besides the king, so each material could be spelt two ways. When the
    // first letters match, l starts at j: KQQvKQR is offered, but KQRvKQQ is not. The mirrored key
    // covers the other colouring.
    for (int i = 1; i <= 5; i++)
        for (int j = i; j <= 5; j++)
            for (int k = i; k <= 5; k++)
                for (int l = (i == k) ? j : k; l <= 5; l++) {
                    std::snprintf(name, sizeof(name), "K%c%cvK%c%c", letter(i), letter(j),
                                  letter(k), letter(l));
                    initTable(name);
                }
    for (int i = 1; i <= 5; i++)
        for (int j = i; j <= 5; j++)
            for (int k = j; k <= 5; k++)
                for (int l = 1; l <= 5; l++) {
                    std::snprintf(name, sizeof(name), "K%c%c%cvK%c", letter(i), letter(j),
                                  letter(k), letter(l));
                    initTable(name);
                }
    for (int i = 1; i <= 5; i++)
        for (int j = i; j <= 5; j++)
            for (int k = j; k <= 5; k++)
                for (int l = k; l <= 5; l++) {
                    std::snprintf(name, sizeof(name), "K%c%c%c%cvK", letter(i), letter(j),
                                  letter(k), letter(l));
                    initTable(name);
                }
    if (maxMen < 7) return;
    for (int i = 1; i <= 5; i++)
        for (int j = i; j <= 5; j++)
            for (int k = j; k <= 5; k++)
                for (int l = k; l <= 5; l++)
                    for (int m = l; m <= 5; m++) {
                        std::snprintf(name, sizeof(name), "K%c%c%c%c%cvK", letter(i), letter(j),
                                      letter(k), letter(l), letter(m));
                        initTable(name);
                    }
    for (int i = 1; i <= 5; i++)
        for (int j = i; j <= 5; j++)
            for (int k = j; k <= 5; k++)
                for (int l = k; l <= 5; l++)
                    for (int m = 1; m <= 5; m++) {
                        std::snprintf(name, sizeof(name), "K%c%c%c%cvK%c", letter(i), letter(j),
                                      letter(k), letter(l), letter(m));
                        initTable(name);
                    }
    for (int i = 1; i <= 5; i++)
        for (int j = i; j <= 5; j++)
            for (int k = j; k <= 5; k++)
                for (int l = 1; l <= 5; l++)
                    for (int m = l; m <= 5; m++) {
                        std::snprintf(name, sizeof(name), "K%c%c%cvK%c%c", letter(i), letter(j),
                                      letter(k), letter(l), letter(m));
                        initTable(name);
                    }
}

void releaseAll() {
    directories.clear();
    // One loop walks both arrays, the pawn entries after the others. It depends on the two
    // counters, so they are reset only afterwards.
    for (int i = 0; i < TBnum_piece + TBnum_pawn; i++) {
        WdlEntry* e = i < TBnum_piece ? static_cast<WdlEntry*>(&pieceEntries[i])
                                      : static_cast<WdlEntry*>(&pawnEntries[i - TBnum_piece]);
        e->mapping.release();
        e->tables.reset();
        e->ready.store(false, std::memory_order_relaxed);
    }
    for (auto& bucket : dtzHash)
        for (DtzSlot& s : bucket) {
            DtzEntry* d = s.entry.load(std::memory_order_relaxed);
            // The slots own their entries, except that the failure marker is a static object
            // shared by many slots and must not be deleted.
            if (d && d != &failedDtz) {
                d->mapping.release();
                delete d;
            }
            s.entry.store(nullptr, std::memory_order_relaxed);
        }
    largestPieceCount = 0;
    TBnum_piece = 0;
    TBnum_pawn = 0;
}

WdlEntry* findKey(uint64_t key, KeySlot*& slot) {
    KeySlot* b = keyHash[bucketOf(key)];
    for (int i = 0; i < HSHMAX; i++)
        if (b[i].key.load(std::memory_order_relaxed) == key) {
            // The slot is returned so that wdlTable can clear its key after a failed load. On a
            // miss it is left unset, so callers must test the entry first.
            slot = &b[i];
            return b[i].entry;
        }
    return nullptr;
}

DtzEntry* loadDtzTable(const char* name, uint64_t key) {
    KeySlot* slot;
    WdlEntry* w = findKey(key, slot);
    if (!w) return nullptr;
    std::unique_ptr<DtzEntry> d(new DtzEntry());
    // The header comes from the registered win/draw/loss entry, so a distance table cannot load
    // once that entry's key has been cleared. The caller holds tbMutex, which the shared buffer in
    // setupPairs requires.
    static_cast<TableHeader&>(*d) = static_cast<const TableHeader&>(*w);
    if (!mapFile(name, ".rtbz", d->mapping)) return nullptr;
    if (d->mapping.size >= 4 && read32(d->mapping.data) == DTZ_MAGIC &&
        setupTable(d->mapping, *d, true, d->tables))
        return d.release();
    messageWriter("Corrupted table");
    // FileMapping has no destructor, so the mapping must be released by hand before the unique_ptr
    // frees the entry.
    d->mapping.release();
    return nullptr;
}

} // namespace

void FileMapping::release() {
    if (data) ::munmap(const_cast<uint8_t*>(data), size_t(size));
    // Clearing the fields makes a second release do nothing and shows wdlTable that the file is no
    // longer mapped.
    data = nullptr;
    size = 0;
}

void init(const std::string& path) {
    releaseAll();
    if (path.empty()) return;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(';', start);
        if (end == std::string::npos) end = path.size();
        // Empty parts are skipped, so "a;;b" gives two directories.
        if (end > start) directories.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    for (auto& bucket : keyHash)
        for (KeySlot& s : bucket) {
            s.key.store(0, std::memory_order_relaxed);
            s.entry = nullptr;
        }
    for (auto& bucket : dtzHash)
        for (DtzSlot& s : bucket) {
            s.key = s.mirroredKey = 0;
            s.entry.store(nullptr, std::memory_order_relaxed);
        }
    // The directories must be known and both hash tables empty by now, because initTable searches
    // the former and fills free slots in the latter.
    registerNames(sizeof(void*) >= 8 ? 7 : 5);
    countLineWriter("info string Found " + std::to_string(TBnum_piece + TBnum_pawn) +
                    " syzygy tablebases");
}

WdlEntry* wdlTable(uint64_t key) {
    KeySlot* slot = nullptr;
    WdlEntry* e = findKey(key, slot);
    if (!e) return nullptr;
    // The acquire load pairs with the release store below: a thread that sees true also sees the
    // finished tables and needs no lock.
    if (e->ready.load(std::memory_order_acquire)) return e;

    std::lock_guard<std::mutex> lock(tbMutex);
    // Another thread may have loaded the table, or failed and cleared this key, meanwhile.
    if (e->ready.load(std::memory_order_acquire)) return e;
    if (slot->key.load(std::memory_order_relaxed) != key) return nullptr;
    const uint8_t* addr = e->mapping.data ? e->mapping.data : mapFile(e->name, ".rtbw", e->mapping);
    if (addr) {
        std::unique_ptr<TableData> td(new TableData());
        if (e->mapping.size >= 4 && read32(addr) == WDL_MAGIC &&
            setupTable(e->mapping, *e, false, *td)) {
            // The tables must be in place before ready is set, since other threads read them
            // without the lock from then on.
            e->tables = std::move(td);
            e->ready.store(true, std::memory_order_release);
            return e;
        }
        messageWriter("Corrupted table");
        e->mapping.release();
    } else {
        messageWriter(std::string("Could not find ") + e->name + ".rtbw");
    }
    // Later probes with this key miss in findKey and neither open the file nor repeat the message.
    // The mirrored key has its own slot and gets its own attempt.
    slot->key.store(0, std::memory_order_relaxed);
    return nullptr;
}

DtzEntry* dtzTable(const Position& pos, uint64_t key) {
    DtzSlot* slot = nullptr;
    for (DtzSlot& s : dtzHash[bucketOf(key)])
        if (s.key == key) {
            slot = &s;
            break;
        }
    if (!slot) {
        // The slot lies in the bucket of the table's own key. If pos has the colours the other way
        // round, that key is the mirror of pos's key, so the search moves to that bucket and
        // compares mirroredKey.
        const uint64_t mk = materialKey(MaterialId::mirror(pos.materialId));
        for (DtzSlot& s : dtzHash[bucketOf(mk)])
            if (s.key != 0 && s.mirroredKey == key) {
                slot = &s;
                break;
            }
    }
    if (!slot) return nullptr;
    DtzEntry* d = slot->entry.load(std::memory_order_acquire);
    if (!d) {
        std::lock_guard<std::mutex> lock(tbMutex);
        // Another thread may have loaded the table or marked it as failed while this one waited
        // for the lock.
        d = slot->entry.load(std::memory_order_acquire);
        if (!d) {
            KeySlot* ks;
            WdlEntry* w = findKey(key, ks);
            if (!w) return nullptr;
            // Loading uses the table's own name and key, whichever colouring was asked for.
            d = loadDtzTable(w->name, w->key);
            // A file that failed to load is not mapped and reported again.
            slot->entry.store(d ? d : &failedDtz, std::memory_order_release);
        }
    }
    // The failure marker stays internal; callers see a failed table as a missing one.
    return d == &failedDtz ? nullptr : d;
}

} // namespace Syzygy
