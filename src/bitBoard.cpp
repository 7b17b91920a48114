/*
 * Builds the lookup tables for piece attacks, passed pawn masks and the squares between two
 * squares on a line. initTables fills them and must finish before the first lookup; later calls
 * return at once. For rooks and bishops it derives a blocker mask per square, allocates one shared
 * storage, then walks the rays for every subset of the mask and stores the result in the square's
 * block. A block is indexed by the subset's number under ORVANE_PEXT, otherwise by a magic
 * multiplication.
 */
#include "bitBoard.hpp"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <new>

uint64_t BitBoard::kingAttacks[64];
uint64_t BitBoard::knightAttacks[64];
uint64_t BitBoard::whitePawnAttacks[64];
uint64_t BitBoard::blackPawnAttacks[64];
uint64_t BitBoard::whitePassedPawnMask[64];
uint64_t BitBoard::blackPassedPawnMask[64];
uint64_t BitBoard::squaresBetween[64][64];
uint64_t BitBoard::rookMask[64];
uint64_t BitBoard::bishopMask[64];
uint64_t BitBoard::epCaptureMaskRank4[8];
uint64_t BitBoard::epCaptureMaskRank5[8];
uint64_t BitBoard::rookMagic[64];
uint64_t BitBoard::bishopMagic[64];
int BitBoard::rookShift[64];
int BitBoard::bishopShift[64];
uint64_t* BitBoard::rookAttackTable[64];
uint64_t* BitBoard::bishopAttackTable[64];
uint64_t* BitBoard::sliderAttackStorage = nullptr;

namespace {

struct MagicRow {
    uint64_t rookMagic;
    int rookShift;
    uint64_t bishopMagic;
    int bishopShift;
};

const MagicRow magicRows[64] = {
#include "bitBoardMagics.inc"
};

constexpr int rookDirs[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
constexpr int bishopDirs[4][2] = {{1, 1}, {-1, 1}, {1, -1}, {-1, -1}};

// Steps are tested as file and rank, since a square number hides a crossed edge: h1 is 7, and one
// step right would give 8, which is a2.
bool onBoard(int x, int y) {
    return x >= 0 && x < 8 && y >= 0 && y < 8;
}

/** Rays from sq, each up to and including the first square of occ or to the edge. */
uint64_t walkRays(int sq, uint64_t occ, const int (*dirs)[2]) {
    uint64_t atk = 0;
    for (int d = 0; d < 4; d++) {
        int x = sq & 7, y = sq >> 3;
        while (true) {
            x += dirs[d][0];
            y += dirs[d][1];
            if (!onBoard(x, y)) break;
            uint64_t b = 1ULL << (y * 8 + x);
            atk |= b;
            if (occ & b) break;
        }
    }
    return atk;
}

/** The rays without their last (edge) square. */
uint64_t relevantOccupancy(int sq, const int (*dirs)[2]) {
    uint64_t mask = 0;
    for (int d = 0; d < 4; d++) {
        int x = (sq & 7) + dirs[d][0], y = (sq >> 3) + dirs[d][1];
        // A square is kept only if the ray goes on after it: the last one is attacked whether
        // occupied or not, so leaving it out halves the number of subsets. A rook on a1 keeps b1
        // to g1 and a2 to a7, 12 bits.
        while (onBoard(x, y) && onBoard(x + dirs[d][0], y + dirs[d][1])) {
            mask |= 1ULL << (y * 8 + x);
            x += dirs[d][0];
            y += dirs[d][1];
        }
    }
    return mask;
}

// Spreads the low bits of i over the set bits of mask, lowest first. With mask 10110 and i 101 the
// first and third set bits are taken, giving 10010. PEXT with the same mask turns the subset back
// into i.
uint64_t subsetOfMask(uint64_t mask, uint64_t i) {
    uint64_t subset = 0;
    for (int j = 0; mask; j++, mask &= mask - 1)
        if (i & (1ULL << j)) subset |= mask & (~mask + 1);
    return subset;
}

// PEXT yields maskBits bits, the magic product keeps 64 - shift, so a shift of 52 means 4096
// entries. Counting, filling and advancing in initTables must all use this size.
size_t blockSize(int maskBits, int shift) {
#if ORVANE_PEXT
    (void)shift;
    return size_t(1) << maskBits;
#else
    (void)maskBits;
    return size_t(1) << (64 - shift);
#endif
}

/** Fills one square's block; with magics every subset must land on an entry holding its own
 *  attack set. */
void fillBlock(int sq, uint64_t mask, uint64_t magic, int shift, const int (*dirs)[2],
               uint64_t* table) {
    int n = BitBoard::bitCount(mask);
    // All ones marks an unused entry; it cannot be an attack set, because a slider never attacks
    // its own square.
    for (size_t e = 0; e < blockSize(n, shift); e++) table[e] = ~0ULL;
    for (uint64_t i = 0; i < (1ULL << n); i++) {
        uint64_t subset = subsetOfMask(mask, i);
        uint64_t atks = walkRays(sq, subset, dirs);
#if ORVANE_PEXT
        (void)magic;
        table[i] = atks;
#else
        size_t entry = size_t((subset * magic) >> shift);
        // Subsets may share an entry when their attacks are equal, as with blockers hidden behind
        // a nearer one. Different attacks would corrupt lookups, so such a magic stops the
        // program.
        if (table[entry] == ~0ULL)
            table[entry] = atks;
        else if (table[entry] != atks) {
            std::fprintf(stderr, "Assertion failed: table[entry] == atks (src/bitBoard)\n");
            std::abort();
        }
#endif
    }
}

uint64_t shiftedIfOnBoard(int sq, int dx, int dy) {
    int x = (sq & 7) + dx, y = (sq >> 3) + dy;
    return onBoard(x, y) ? 1ULL << (y * 8 + x) : 0;
}

} // namespace

const int8_t BitBoard::directionTable[239] = {
    // clang-format off
     -9,   0,   0,   0,   0,   0,   0,  -8,   0,   0,   0,   0,   0,   0,  -7,   0,
      0,  -9,   0,   0,   0,   0,   0,  -8,   0,   0,   0,   0,   0,  -7,   0,   0,
      0,   0,  -9,   0,   0,   0,   0,  -8,   0,   0,   0,   0,  -7,   0,   0,   0,
      0,   0,   0,  -9,   0,   0,   0,  -8,   0,   0,   0,  -7,   0,   0,   0,   0,
      0,   0,   0,   0,  -9,   0,   0,  -8,   0,   0,  -7,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,  -9, -17,  -8, -15,  -7,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0, -10,  -9,  -8,  -7,  -6,   0,   0,   0,   0,   0,   0,
     -1,  -1,  -1,  -1,  -1,  -1,  -1,   0,   1,   1,   1,   1,   1,   1,   1,   0,
      0,   0,   0,   0,   0,   6,   7,   8,   9,  10,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   7,  15,   8,  17,   9,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   7,   0,   0,   8,   0,   0,   9,   0,   0,   0,   0,   0,
      0,   0,   0,   7,   0,   0,   0,   8,   0,   0,   0,   9,   0,   0,   0,   0,
      0,   0,   7,   0,   0,   0,   0,   8,   0,   0,   0,   0,   9,   0,   0,   0,
      0,   7,   0,   0,   0,   0,   0,   8,   0,   0,   0,   0,   0,   9,   0,   0,
      7,   0,   0,   0,   0,   0,   0,   8,   0,   0,   0,   0,   0,   0,   9,
    // clang-format on
};

const int BitBoard::deBruijnIndex[64] = {
    // clang-format off
    63,  0, 58,  1, 59, 47, 53,  2, 60, 39, 48, 27, 54, 33, 42,  3,
    61, 51, 37, 40, 49, 18, 28, 20, 55, 30, 34, 11, 43, 14, 22,  4,
    62, 57, 46, 52, 38, 26, 32, 41, 50, 36, 17, 19, 29, 10, 13, 21,
    56, 45, 25, 31, 35, 16,  9, 12, 44, 24, 15,  8, 23,  7,  6,  5,
    // clang-format on
};

void BitBoard::initTables() {
    if (sliderAttackStorage) return;
    for (int f = 0; f < 8; f++) {
        uint64_t m4 = 0, m5 = 0;
        // The file tests stop a neighbour from wrapping: for f = 0 the left one would be bit 23,
        // h3. For f = 3 the rank 4 mask has bits 26 and 28.
        if (f > 0) {
            m4 |= 1ULL << (24 + f - 1);
            m5 |= 1ULL << (32 + f - 1);
        }
        if (f < 7) {
            m4 |= 1ULL << (24 + f + 1);
            m5 |= 1ULL << (32 + f + 1);
        }
        epCaptureMaskRank4[f] = m4;
        epCaptureMaskRank5[f] = m5;
    }

    for (int sq = 0; sq < 64; sq++) {
        uint64_t k = 0, n = 0;
        for (int dx = -1; dx <= 1; dx++)
            for (int dy = -1; dy <= 1; dy++)
                if (dx || dy) k |= shiftedIfOnBoard(sq, dx, dy);
        static const int jumps[8][2] = {{1, 2},   {2, 1},   {2, -1}, {1, -2},
                                        {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
        for (auto& j : jumps) n |= shiftedIfOnBoard(sq, j[0], j[1]);
        kingAttacks[sq] = k;
        knightAttacks[sq] = n;

        uint64_t v = 1ULL << sq;
        // A shift can wrap round the board edge, so the file it would land on is cleared: from h2
        // (15), 15 + 9 = 24 is a4 and is dropped, 15 + 7 = 22 is g3 and stays.
        whitePawnAttacks[sq] = ((v << 9) & ~maskFileA) | ((v << 7) & ~maskFileH);
        blackPawnAttacks[sq] = ((v >> 7) & ~maskFileA) | ((v >> 9) & ~maskFileH);

        int x = sq & 7, y = sq >> 3;
        uint64_t files =
            fileMask[x] | (x > 0 ? fileMask[x - 1] : 0) | (x < 7 ? fileMask[x + 1] : 0);
        // Shifting a 64-bit value by 64 is undefined, so ranks 8 and 1 get 0 by hand. For e4,
        // above holds ranks 5 to 8, which with three files makes 12 squares.
        uint64_t above = y < 7 ? ~0ULL << (8 * (y + 1)) : 0;
        uint64_t below = y > 0 ? ~0ULL >> (8 * (8 - y)) : 0;
        whitePassedPawnMask[sq] = files & above;
        blackPassedPawnMask[sq] = files & below;
    }

    size_t total = 0;
    for (int sq = 0; sq < 64; sq++) {
        rookMagic[sq] = magicRows[sq].rookMagic;
        rookShift[sq] = magicRows[sq].rookShift;
        bishopMagic[sq] = magicRows[sq].bishopMagic;
        bishopShift[sq] = magicRows[sq].bishopShift;
        rookMask[sq] = relevantOccupancy(sq, rookDirs);
        bishopMask[sq] = relevantOccupancy(sq, bishopDirs);
        total += blockSize(bitCount(rookMask[sq]), rookShift[sq]);
        total += blockSize(bitCount(bishopMask[sq]), bishopShift[sq]);
    }
    sliderAttackStorage = static_cast<uint64_t*>(
        ::operator new(total * sizeof(uint64_t), std::align_val_t(64), std::nothrow));
    if (!sliderAttackStorage) {
        std::fprintf(stderr, "Out of memory building the slider tables\n");
        std::abort();
    }
    uint64_t* next = sliderAttackStorage;
    for (int sq = 0; sq < 64; sq++) {
        rookAttackTable[sq] = next;
        fillBlock(sq, rookMask[sq], rookMagic[sq], rookShift[sq], rookDirs, next);
        // Advances by the same size that was counted into total, so that blocks neither overlap
        // nor run past the storage.
        next += blockSize(bitCount(rookMask[sq]), rookShift[sq]);
    }
    for (int sq = 0; sq < 64; sq++) {
        bishopAttackTable[sq] = next;
        fillBlock(sq, bishopMask[sq], bishopMagic[sq], bishopShift[sq], bishopDirs, next);
        next += blockSize(bitCount(bishopMask[sq]), bishopShift[sq]);
    }

    for (int a = 0; a < 64; a++)
        for (int b = 0; b < 64; b++) squaresBetween[a][b] = 0;
    for (int a = 0; a < 64; a++) {
        for (int dx = -1; dx <= 1; dx++) {
            for (int dy = -1; dy <= 1; dy++) {
                if (!dx && !dy) continue;
                uint64_t passed = 0;
                int x = (a & 7) + dx, y = (a >> 3) + dy;
                while (onBoard(x, y)) {
                    int b = y * 8 + x;
                    // Stored before b is added, so both ends stay out and neighbours get 0. From
                    // a1 to a4 the value is a2 and a3, 0x10100. Pairs on no common line keep the 0
                    // set above.
                    squaresBetween[a][b] = passed;
                    passed |= 1ULL << b;
                    x += dx;
                    y += dy;
                }
            }
        }
    }
}

namespace {
struct StorageRelease {
    // The alignment has to match the one given to operator new; deleting null does nothing if
    // initTables never ran. The per-square pointers dangle afterwards, so no static object
    // destroyed later may look up slider attacks.
    ~StorageRelease() {
        ::operator delete(BitBoard::sliderAttackStorage, std::align_val_t(64));
        BitBoard::sliderAttackStorage = nullptr;
    }
} storageRelease;
} // namespace
