// Decoding of stored values, the index of a position, and the probes with their capture search.
// Nothing here allocates or locks once a table is loaded.
#include <algorithm>
#include <cstring>

#include "moveGen.hpp"
#include "rtb-core-impl.hpp"

namespace Syzygy {

namespace {

// ---- Index tables ----

struct IndexTables {
    uint64_t binomial[7][64];  // C(n, k)
    uint64_t pawnIdx[6][24];   // S(k, a) by FLAP of a
    uint64_t pawnFactor[6][4]; // leading-pawn positions per file group
    int16_t triangle[64];      // T(s) for the ten triangle squares
    int16_t lower[64];         // L(s) below the a1-h8 diagonal
    int16_t kkIdx[64][64];     // king pairs, first king in the triangle
    int8_t flap[64];
    int8_t tw[64];

    IndexTables() {
        for (int k = 0; k < 7; k++)
            for (int n = 0; n < 64; n++) {
                uint64_t r = (k <= n) ? 1 : 0;
                // Each division is exact, since r is C(n, i + 1) after step i: for n = 5, k = 2 it
                // goes 1, 5, 10. For k > n the result stays 0, so a man with no free square below
                // it adds nothing to an index.
                for (int i = 0; i < k && r; i++) r = r * uint64_t(n - i) / uint64_t(i + 1);
                binomial[k][n] = r;
            }
        for (int s = 0; s < 64; s++) {
            int f = s & 7, r = s >> 3;
            int ff = std::min(f, 7 - f);
            // Files a and h share a group, and the numbers run up each file in turn: a2 is 0, a7
            // is 5, d7 is 23. Ranks 1 and 8 hold no pawns and get a filler 0. The tw value falls
            // as flap rises and splits mirror squares, so a2 is 47, h2 46 and e7 0.
            flap[s] = int8_t(r >= 1 && r <= 6 ? 6 * ff + r - 1 : 0);
            tw[s] = int8_t(r >= 1 && r <= 6 ? 47 - 2 * flap[s] - (f >= 4) : 0);
        }
        for (int k = 1; k <= 5; k++)
            for (int ff = 0; ff < 4; ff++) {
                // With the first of k pawns on a square, the others have C(tw, k - 1) placements
                // on squares of lower tw, so the running sum is the first index for the next rank.
                // It restarts per file group, which has its own sub-table. For k = 2 on file a it
                // runs 0, 47, 92 and ends at 252.
                uint64_t sum = 0;
                for (int r = 1; r <= 6; r++) {
                    pawnIdx[k][6 * ff + r - 1] = sum;
                    sum += binomial[k - 1][tw[8 * r + ff]];
                }
                pawnFactor[k][ff] = sum;
            }
        // The six squares off the diagonal must come first: encodePiece multiplies their numbers,
        // 0 to 5, by a block size. The diagonal squares a1, b2, c3 and d4 follow.
        static const int triOrder[10] = {1, 2, 3, 10, 11, 19, 0, 9, 18, 27};
        std::fill(std::begin(triangle), std::end(triangle), int16_t(0));
        for (int i = 0; i < 10; i++) triangle[triOrder[i]] = int16_t(i);
        int below = 0;
        for (int s = 0; s < 64; s++) lower[s] = int16_t((s & 7) > (s >> 3) ? below++ : 0);
        for (auto& row : kkIdx) std::fill(std::begin(row), std::end(row), int16_t(0));
        auto adjacent = [](int a, int b) {
            int df = (a & 7) - (b & 7), dr = (a >> 3) - (b >> 3);
            return df >= -1 && df <= 1 && dr >= -1 && dr <= 1;
        };
        auto onDiag = [](int s) { return (s & 7) == (s >> 3); };
        int idx = 0;
        // Adjacent kings get no number. With the first king on the diagonal, a second king above
        // it mirrors to one below, so only those below are counted here. Pairs with both kings on
        // the diagonal take the last numbers, in the next loop, for 462 in all.
        for (int s1 : triOrder)
            for (int s2 = 0; s2 < 64; s2++) {
                if (adjacent(s1, s2)) continue;
                if (onDiag(s1) && (s2 >> 3) >= (s2 & 7)) continue;
                kkIdx[s1][s2] = int16_t(idx++);
            }
        for (int s1 : {0, 9, 18, 27})
            for (int s2 = 0; s2 < 64; s2 += 9)
                if (!adjacent(s1, s2)) kkIdx[s1][s2] = int16_t(idx++);
    }
};

const IndexTables tables;

// The swap turns big-endian file data into a little-endian host's order, and memcpy allows any
// alignment. If fewer than 8 bytes remain before end, the missing low bytes read as zero.
inline uint64_t readBE64(const uint8_t* p, const uint8_t* end) {
    if (end - p >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return __builtin_bswap64(v);
    }
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | (p + i < end ? p[i] : 0);
    return v;
}

inline uint32_t readBE32(const uint8_t*& p, const uint8_t* end) {
    if (end - p >= 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        p += 4;
        return __builtin_bswap32(v);
    }
    // Past the end of the file only zero bits follow.
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = (v << 8) | (p + i < end ? p[i] : 0);
    p = end;
    return v;
}

inline uint16_t readLE16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

inline bool offDiag(int s) {
    return (s & 7) != (s >> 3);
}
inline bool aboveDiag(int s) {
    return (s >> 3) > (s & 7);
}
inline int diagReflect(int s) {
    return ((s & 7) << 3) | (s >> 3);
}

/** Sorts a few values in place by the order less. */
template <typename Less> inline void sortSmall(int* a, int n, Less less) {
    for (int i = 1; i < n; i++) {
        int v = a[i], j = i;
        for (; j > 0 && less(v, a[j - 1]); j--) a[j] = a[j - 1];
        a[j] = v;
    }
}
inline bool ascending(int a, int b) {
    return a < b;
}

/** Index contribution of the groups after the leading ones, starting at list position t. */
inline uint64_t encodeRest(const PairsData& d, const int* p, int g, int t, int n) {
    // Each group of k like men becomes one number: its sorted squares add C(e, m + 1), where e is
    // the square less the earlier men below it. With earlier men on 5, 12 and 30, a pair on 10 and
    // 20 has e = 9 and 18 and gives 9 + 153 = 162.
    uint64_t idx = 0;
    for (; t < n; g++) {
        const int k = d.groupSize[g];
        int q[TBPIECES];
        for (int i = 0; i < k; i++) q[i] = p[t + i];
        sortSmall(q, k, ascending);
        uint64_t s = 0;
        for (int m = 0; m < k; m++) {
            int e = q[m];
            for (int l = 0; l < t; l++) e -= p[l] < q[m];
            s += tables.binomial[m + 1][e];
        }
        idx += s * d.factor[g];
        t += k;
    }
    return idx;
}

} // namespace

// Mirrors the board until p[0] lies in the a1-d1-d4 triangle, numbers the leading men jointly and
// lets encodeRest add the other groups. The squares in p must follow the piece order of d, and
// they are changed in place.
uint64_t encodePiece(const PairsData& d, uint8_t encType, int* p) {
    int n = 0;
    for (int g = 0; g < d.numGroups; g++) n += d.groupSize[g];
    if (p[0] & 4)
        for (int i = 0; i < n; i++) p[i] ^= 7;
    if (p[0] & 32)
        for (int i = 0; i < n; i++) p[i] ^= 56;
    const int lead = encType == 0 ? 3 : 2;
    // The first man off the diagonal decides, because a reflection leaves those before it in
    // place. If it comes after the leading men, the board stays as it is, since only the leading
    // men are numbered with this symmetry.
    for (int i = 0; i < n; i++)
        if (offDiag(p[i])) {
            if (i < lead && aboveDiag(p[i]))
                for (int j = 0; j < n; j++) p[j] = diagReflect(p[j]);
            break;
        }

    uint64_t idx;
    if (encType == 0) {
        const int a = p[0], b = p[1], c = p[2];
        const int x = b > a;
        const int y = (c > a) + (c > b);
        // Four ranges follow each other, by the first man off the diagonal: 6 * 63 * 62 = 23436
        // placements, then 4 * 28 * 62 = 6944, 4 * 7 * 28 = 784 and 4 * 7 * 6 = 168. Here x and y
        // close the gaps left by men already placed: a = 1, b = 3, c = 20 gives 0 + 2 * 62 + 18 =
        // 142.
        if (offDiag(a))
            idx = uint64_t(tables.triangle[a] * 3906 + (b - x) * 62 + (c - y));
        else if (offDiag(b))
            idx = uint64_t(23436 + (a >> 3) * 1736 + tables.lower[b] * 62 + (c - y));
        else if (offDiag(c))
            idx = uint64_t(30380 + (a >> 3) * 196 + ((b >> 3) - x) * 28 + tables.lower[c]);
        else
            idx = uint64_t(31164 + (a >> 3) * 42 + ((b >> 3) - x) * 6 + ((c >> 3) - y));
    } else {
        idx = uint64_t(tables.kkIdx[p[0]][p[1]]);
    }
    return idx * d.factor[0] + encodeRest(d, p, 1, lead, n);
}

int pawnFile(int sq) {
    const int f = sq & 7;
    return std::min(f, 7 - f);
}

// Expects the leading pawn with the lowest flap in p[0] and the other leading pawns right behind
// it, as locate arranges them. Pawns have a direction, so the file mirror is the only symmetry
// used.
uint64_t encodePawn(const PairsData& d, const TableHeader& h, int* p) {
    const int n = h.num;
    const int k0 = h.pawns[0], k1 = h.pawns[1];
    if (p[0] & 4)
        for (int i = 0; i < n; i++) p[i] ^= 7;

    // Leading pawns: the first by its place on its file, the others by decreasing TW.
    int q[TBPIECES];
    for (int i = 1; i < k0; i++) q[i] = p[i];
    sortSmall(q + 1, k0 - 1, [](int a, int b) { return tables.tw[a] > tables.tw[b]; });
    // With a3 leading and a second pawn on b2, this is pawnIdx 47 plus C(35, 1) = 35, so 82 before
    // scaling.
    uint64_t idx = tables.pawnIdx[k0][tables.flap[p[0]]];
    for (int m = 1; m < k0; m++) idx += tables.binomial[k0 - m][tables.tw[q[m]]];
    idx *= d.factor[0];

    int g = 1, t = k0;
    if (k1) {
        for (int i = 0; i < k1; i++) q[i] = p[k0 + i];
        sortSmall(q, k1, ascending);
        uint64_t s = 0;
        for (int m = 0; m < k1; m++) {
            // The other side's pawns have 48 possible squares, so the first rank is taken off as
            // well as the leading pawns below: square 20 with a leading pawn on 8 gives 11.
            int e = q[m] - 8;
            for (int l = 0; l < k0; l++) e -= p[l] < q[m];
            s += tables.binomial[m + 1][e > 0 ? e : 0]; // pawns never stand on the first rank
        }
        idx += s * d.factor[1];
        g = 2;
        t += k1;
    }
    return idx + encodeRest(d, p, g, t, n);
}

// Returns the stored value at index, or -1 when the index or a block number is out of range. The
// sparse index gives a nearby block, sizeTable leads to the right one, and its symbols are decoded
// up to the one that covers the position.
int decompressPairs(const PairsData& d, uint64_t index) {
    if (d.singleValue) return d.constValue;
    const uint64_t mainIdx = index >> d.idxBits;
    if (mainIdx >= d.numIndices) return -1;
    // An index entry refers to the middle of its span, so half a span is subtracted. With idxBits
    // = 6, index 100 uses entry 1 and gets 36 - 32 = 4, to which the entry's 16-bit offset is
    // added.
    int64_t lit =
        int64_t(index & ((uint64_t(1) << d.idxBits) - 1)) - (int64_t(1) << (d.idxBits - 1));
    const uint8_t* e = d.indexTable + 6 * mainIdx;
    uint32_t block =
        uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16 | uint32_t(e[3]) << 24;
    lit += readLE16(e + 4);
    if (block >= d.totalBlocks) return -1;
    // sizeTable holds a block's position count less one, hence the + 1 in both directions. With
    // lit = 14 and a stored 9, the block has 10 positions and the next one is tried with lit = 4.
    if (lit < 0) {
        do {
            if (block == 0) return -1;
            block--;
            lit += readLE16(d.sizeTable + 2 * uint64_t(block)) + 1;
        } while (lit < 0);
    } else {
        while (lit > readLE16(d.sizeTable + 2 * uint64_t(block))) {
            lit -= readLE16(d.sizeTable + 2 * uint64_t(block)) + 1;
            if (++block >= d.totalBlocks) return -1;
        }
    }
    // The size table can cover more blocks than have data, so this bound is needed before reading
    // data.
    if (block >= d.realBlocks) return -1;

    const uint8_t* ptr = d.data + (uint64_t(block) << d.blockBits);
    const uint8_t* end = d.fileEnd;
    uint64_t code = readBE64(ptr, end);
    ptr += end - ptr >= 8 ? 8 : end - ptr;
    int bits = 0;
    const Symbol* syms = d.symbols.get();
    const uint8_t* symLen = d.symLen.get();
    int sym;
    for (;;) {
        // The top byte gives a starting length, which grows until code reaches base[l]. This needs
        // a start that is not too long and bases that fall as l grows. The distance from base[l]
        // then numbers the symbol among those of its length.
        int l = d.lengthByByte[code >> 56];
        while (code < d.base[l]) l++;
        sym = d.first[l] + int((code - d.base[l]) >> (64 - l));
        // A symbol covers symLen + 1 positions, so whole symbols are skipped without being
        // expanded.
        const int len = symLen[sym] + 1;
        if (lit < len) break;
        lit -= len;
        code <<= l;
        bits += l;
        // Refilling after 32 used bits leaves at least 33 for the next code. After 35 used bits,
        // bits drops to 3 and the new word goes in 3 places up, right behind the 29 unread bits.
        if (bits >= 32) {
            bits -= 32;
            code |= uint64_t(readBE32(ptr, end)) << bits;
        }
    }
    Symbol w = syms[sym];
    // The symbol unfolds as a binary tree: lit goes left if it falls in the left part, otherwise
    // that part's length is taken off and it goes right.
    while (!w.leaf()) {
        const int left = w.leftLength();
        if (lit < left) {
            w = syms[w.a()];
        } else {
            lit -= left;
            w = syms[w.b()];
        }
    }
    return w.a();
}

namespace {

/** Orientation of pos for a table: whether colours are exchanged (squares flipped), and the
 *  side to move in the file's terms. */
struct Orientation {
    bool flip;
    int half;
};

// A half of 0 means that the file's white is to move. A symmetric table serves both sides, so
// black to move is flipped into white to move. A key other than h.key means the colours are
// exchanged, which reverses the side as well.
inline Orientation orient(const Position& pos, const TableHeader& h, uint64_t key) {
    if (h.symmetric) return {!pos.whiteToMove, 0};
    if (key == h.key) return {false, pos.whiteToMove ? 0 : 1};
    return {true, pos.whiteToMove ? 1 : 0};
}

/** System piece code of a file code. */
inline int pieceOf(int code, bool flip) {
    // Kinds 1 to 6 become codes 6 down to 1 for one colour and 12 down to 7 for the other; flip
    // swaps the colours.
    const int kind = code & 7;
    return ((code >> 3) != 0) != flip ? 13 - kind : 7 - kind;
}

/** Squares of pos's men in the order of d's piece list. */
inline void collect(const Position& pos, const PairsData& d, const TableHeader& h, bool flip,
                    int* p, int from) {
    const int x = flip ? 56 : 0;
    int i = from;
    while (i < h.num) {
        // bb is a copy that is drained over the run, so like men must be adjacent in d.pieces; a
        // second run of the same code would read the same squares again.
        uint64_t bb = pos.pieceBitboards[pieceOf(d.pieces[i], flip)];
        const int k = d.pieces[i];
        while (i < h.num && d.pieces[i] == k && bb) {
            p[i++] = BitBoard::extractSquare(bb) ^ x;
        }
        if (i < h.num && d.pieces[i] == k) return; // material mismatch, cannot happen
    }
}

/** The sub-table of pos and the index of pos in it. */
const PairsData* locate(const Position& pos, const TableHeader& h, const TableData& td, int half,
                        bool flip, uint64_t& index) {
    int p[TBPIECES] = {};
    if (!h.hasPawns) {
        const PairsData& d = td.sub[0][half];
        collect(pos, d, h, flip, p, 0);
        index = encodePiece(d, h.encType, p);
        return &d;
    }
    // The leading pawn decides the file group; the lists of all groups start with the pawns.
    const int x = flip ? 56 : 0;
    uint64_t bb = pos.pieceBitboards[pieceOf(h.leadingCode, flip)];
    int best = -1, bestFlap = 99;
    int lp[TBPIECES];
    int k = 0;
    while (bb) {
        int s = BitBoard::extractSquare(bb) ^ x;
        lp[k++] = s;
        // On equal flap, as with a2 and h2, the first pawn stays. Either choice gives the same
        // index, because the mirror in encodePawn exchanges the two squares.
        if (tables.flap[s] < bestFlap) {
            bestFlap = tables.flap[s];
            best = k - 1;
        }
    }
    const int f = pawnFile(lp[best]);
    const PairsData& d = td.sub[f][half];
    p[0] = lp[best];
    for (int i = 0, j = 1; i < k; i++)
        if (i != best) p[j++] = lp[i];
    collect(pos, d, h, flip, p, h.pawns[0]);
    index = encodePawn(d, h, p);
    return &d;
}

/** Stored win/draw/loss value of pos from its table; false on failure. */
bool tableWdl(const Position& pos, int& value) {
    const uint64_t key = materialKey(pos.materialId);
    WdlEntry* e = wdlTable(key);
    if (!e) return false;
    const Orientation o = orient(pos, *e, key);
    uint64_t index;
    const PairsData* d = locate(pos, *e, *e->tables, o.half, o.flip, index);
    int v = decompressPairs(*d, index);
    if (v < 0) return false;
    // Stored 0 to 4 become -2 to 2 for the side to move; 1 and -1 are wins and losses that the
    // fifty-move rule turns into draws.
    value = v - 2;
    return true;
}

enum class DtzLookup { FAILED, WRONG_SIDE, OK };

/** Distance to zeroing of pos from its table, given the win/draw/loss value wdl. */
DtzLookup tableDtz(const Position& pos, int wdl, int& value) {
    const uint64_t key = materialKey(pos.materialId);
    DtzEntry* e = dtzTable(pos, key);
    if (!e) return DtzLookup::FAILED;
    const Orientation o = orient(pos, *e, key);
    // The file group decides the stored side for tables with pawns.
    uint64_t index;
    const PairsData* d = locate(pos, *e, e->tables, 0, o.flip, index);
    // Only one side to move is stored, named by the lowest flag bit. A symmetric table without
    // pawns fits both sides after orient and needs no check.
    const bool checkSide = !e->symmetric || e->hasPawns;
    if (checkSide && (d->flags & 1) != o.half) return DtzLookup::WRONG_SIDE;
    int u = decompressPairs(*d, index);
    if (u < 0) return DtzLookup::FAILED;
    // Here u is a place in a list of values kept per result, in the order win, loss, cursed win,
    // blessed loss. The entry for a draw is a filler, as probeDtz asks only when w is not 0.
    if (d->flags & 2) {
        static const int cls[5] = {1, 3, 0, 2, 0};
        const int c = cls[wdl + 2];
        if (uint32_t(u) >= d->mapCount[c]) return DtzLookup::FAILED;
        const uint32_t at = d->mapOffset[c] + uint32_t(u);
        u = d->map16 ? readLE16(d->map + 2 * uint64_t(at)) : d->map[at];
    }
    // Values count plies or full moves: a stored 3 means 4 plies, or 2 * 3 + 1 = 7 from moves. For
    // 1 and -1 another 100 is added, giving 107, which marks them as cursed.
    const bool plies = (wdl == 2 && (d->flags & 4)) || (wdl == -2 && (d->flags & 8));
    int m = plies ? u + 1 : 2 * u + 1;
    if (wdl == 1 || wdl == -1) m += 100;
    value = wdl > 0 ? m : -m;
    return DtzLookup::OK;
}

inline bool isCaptureOrPawn(const Position& pos, const Move& m) {
    return pos.squares[m.to] != EMPTY || Piece::makeWhite(pos.squares[m.from]) == WHITE_PAWN;
}

// The pawn that just made its double step blocks a push to this square, so a pawn arriving there
// must be capturing.
inline bool isEpCapture(const Position& pos, const Move& m) {
    return m.to == pos.enPassantSquare &&
           pos.squares[m.from] == (pos.whiteToMove ? WHITE_PAWN : BLACK_PAWN);
}

/** Moves to consider beyond captures: evasions in check, otherwise every pseudo-legal move. */
inline bool generateAll(const Position& pos, MoveList& ml) {
    ml.size = 0;
    const bool check = MoveGen::inCheck(pos);
    if (check)
        MoveGen::generateEvasions(pos, ml);
    else
        MoveGen::generatePseudoLegal(pos, ml);
    return check;
}

/** Best value over the legal en-passant captures of pos (-3 when there is none); also whether a
 *  legal move other than those exists. */
int epCaptures(Position& pos, int& success, bool& otherMove) {
    MoveList ml;
    const bool check = generateAll(pos, ml);
    int x = -3;
    otherMove = false;
    for (int i = 0; i < ml.size; i++) {
        const Move& m = ml[i];
        if (!isEpCapture(pos, m)) {
            if (!otherMove && MoveGen::isLegal(pos, m, check)) otherMove = true;
            continue;
        }
        if (!MoveGen::isLegal(pos, m, check)) continue;
        UndoRecord ui;
        // CaptureOnBoard would not do here: it takes the victim's weight from m.to, which is empty
        // in an en-passant capture.
        pos.makeMove(m, ui);
        int y = -probeAlphaBeta(pos, -2, 2, success);
        pos.undoMove(m, ui);
        if (success == 0) return 0;
        x = std::max(x, y);
    }
    return x;
}

/** Plays a capture for the capture search and takes it back when it goes out of scope. The search
 *  below reads only the board, the side to move and the material, so the keys, sums and clocks
 *  that Position::makeMove would keep are left alone; everything is as before afterwards. */
class CaptureOnBoard {
public:
    CaptureOnBoard(Position& p, const Move& m) : pos(p), move(m) {
        oldMaterial = pos.materialId;
        oldEp = pos.enPassantSquare;
        // Both squares must be read before the board changes. Unsigned sums make wrapping well
        // defined, and a promotion also trades the pawn's weight for the new piece's.
        const int mover = pos.squares[m.from];
        uint32_t id =
            uint32_t(pos.materialId) - uint32_t(MaterialId::pieceWeight[pos.squares[m.to]]);
        if (m.promotion != EMPTY)
            id += uint32_t(MaterialId::pieceWeight[m.promotion]) -
                  uint32_t(MaterialId::pieceWeight[mover]);
        pos.makeMoveBoardOnly(m, undo);
        pos.materialId = int32_t(id);
        pos.whiteToMove = !pos.whiteToMove;
        pos.enPassantSquare = -1;
    }
    ~CaptureOnBoard() {
        pos.whiteToMove = !pos.whiteToMove;
        pos.enPassantSquare = oldEp;
        pos.materialId = oldMaterial;
        pos.undoMoveBoardOnly(move, undo);
    }
    CaptureOnBoard(const CaptureOnBoard&) = delete;
    CaptureOnBoard& operator=(const CaptureOnBoard&) = delete;

private:
    Position& pos;
    // Refers to the caller's move, which must outlive this object.
    const Move& move;
    UndoRecord undo;
    int32_t oldMaterial;
    int32_t oldEp;
};

} // namespace

// Takes the better of the captures and the table value, because the table may hold too low a value
// where a capture is best. success becomes 0 on failure, 2 when a capture reaches beta or is a
// best winning move, and 1 otherwise. Each capture removes a man, which ends the recursion.
// En-passant captures are left to the callers.
int probeAlphaBeta(Position& pos, int alpha, int beta, int& success) {
    MoveList ml;
    const bool check = MoveGen::inCheck(pos);
    if (check) {
        MoveGen::generateEvasions(pos, ml);
    } else {
        MoveGen::generateCaptures(pos, ml);
        // The capture generator gives queen and knight promotions; a capture that promotes may
        // win only as a rook or bishop.
        const int n = ml.size;
        for (int i = 0; i < n; i++) {
            const Move m = ml[i];
            if (m.promotion != EMPTY && pos.squares[m.to] != EMPTY &&
                Piece::makeWhite(m.promotion) == WHITE_QUEEN) {
                ml.addMove(m.from, m.to, m.promotion + 1);
                ml.addMove(m.from, m.to, m.promotion + 2);
            }
        }
    }
    for (int i = 0; i < ml.size; i++) {
        const Move& m = ml[i];
        // The test for an empty target drops quiet evasions and en-passant captures alike.
        if (pos.squares[m.to] == EMPTY || !MoveGen::isLegal(pos, m, check)) continue;
        CaptureOnBoard capture(pos, m);
        int v = -probeAlphaBeta(pos, -beta, -alpha, success);
        if (success == 0) return 0;
        if (v > alpha) {
            if (v >= beta) {
                success = 2;
                return v;
            }
            alpha = v;
        }
    }
    int t = 0;
    if (pos.materialId != 0 && !tableWdl(pos, t)) {
        success = 0;
        return 0;
    }
    // On a tie the capture counts, which tells probeDtz that a zeroing move keeps the win.
    if (alpha >= t) {
        success = alpha > 0 ? 2 : 1;
        return alpha;
    }
    success = 1;
    return t;
}

int probeWdl(Position& pos, int& success) {
    success = 1;
    int v = probeAlphaBeta(pos, -2, 2, success);
    if (pos.enPassantSquare < 0) return v;
    if (success == 0) return 0;
    bool otherMove;
    int x = epCaptures(pos, success, otherMove);
    if (success == 0) return 0;
    if (x == -3) return v;
    if (x >= v) return x;
    // Here x is below v. A v of 0 may be a stalemate that only en passant lifts; the capture is
    // then forced and its value counts, for example -2.
    if (v != 0) return v;
    return otherMove ? 0 : x;
}

// Returns the plies to the next zeroing move with the result kept, positive when winning and
// beyond 100 for cursed results. A draw and a failure both give 0, so callers must look at
// success.
int probeDtz(Position& pos, int& success) {
    success = 1;
    int d = 0;
    const int w = probeAlphaBeta(pos, -2, 2, success);
    if (success != 0 && w != 0) {
        if (success == 2) {
            d = w == 2 ? 1 : 101;
        } else {
            MoveList ml;
            bool check = false;
            bool done = false;
            if (w > 0) {
                check = generateAll(pos, ml);
                const int pawn = pos.whiteToMove ? WHITE_PAWN : BLACK_PAWN;
                // A push that keeps the result zeroes the clock at once. Pawn captures are left
                // out because a winning one has already set success to 2. probeWdl is needed, as a
                // double step may allow en passant.
                for (int i = 0; i < ml.size && !done; i++) {
                    const Move& m = ml[i];
                    if (pos.squares[m.from] != pawn || ((m.from ^ m.to) & 7) != 0 ||
                        !MoveGen::isLegal(pos, m, check))
                        continue;
                    UndoRecord ui;
                    pos.makeMove(m, ui);
                    int v = -probeWdl(pos, success);
                    pos.undoMove(m, ui);
                    if (success == 0) return 0;
                    if (v == w) {
                        d = w == 2 ? 1 : 101;
                        done = true;
                    }
                }
            }
            if (!done) {
                switch (tableDtz(pos, w, d)) {
                case DtzLookup::FAILED:
                    success = 0;
                    return 0;
                case DtzLookup::OK:
                    break;
                case DtzLookup::WRONG_SIDE:
                    if (w > 0) {
                        // The children have the stored side to move.
                        int best = 65535;
                        for (int i = 0; i < ml.size; i++) {
                            const Move& m = ml[i];
                            // Zeroing moves that keep the win were found above, and en passant is
                            // dealt with at the end.
                            if (isCaptureOrPawn(pos, m) || !MoveGen::isLegal(pos, m, check))
                                continue;
                            UndoRecord ui;
                            pos.makeMove(m, ui);
                            int c = probeDtz(pos, success);
                            pos.undoMove(m, ui);
                            if (success == 0) return 0;
                            // A negative c means the opponent is losing, one ply further on: -4
                            // gives 5.
                            if (c < 0) best = std::min(best, 1 - c);
                        }
                        d = best;
                    } else {
                        check = generateAll(pos, ml);
                        d = -1;
                        for (int i = 0; i < ml.size; i++) {
                            const Move& m = ml[i];
                            if (!MoveGen::isLegal(pos, m, check)) continue;
                            UndoRecord ui;
                            pos.makeMove(m, ui);
                            int c;
                            // The clock is read after the move, so 0 marks a zeroing move, worth
                            // -1 in a plain loss. For w = -1 it counts -101, unless the opponent
                            // then wins outright; the 0 for that case leaves d unchanged.
                            if (pos.halfMoveClock != 0) {
                                c = -probeDtz(pos, success) - 1;
                            } else if (w == -2) {
                                c = -1;
                            } else {
                                c = probeAlphaBeta(pos, 1, 2, success) == 2 ? 0 : -101;
                            }
                            pos.undoMove(m, ui);
                            if (success == 0) return 0;
                            // The loser picks the longest defence: -6 and -10 give -10. Without a
                            // legal move the -1 stays.
                            d = std::min(d, c);
                        }
                    }
                    success = 1;
                    break;
                }
            }
        }
    }

    if (pos.enPassantSquare < 0) return d;
    if (success == 0) return 0;
    bool otherMove;
    const int x = epCaptures(pos, success, otherMove);
    if (success == 0) return 0;
    if (x == -3) return d;
    static const int toDtz[5] = {-1, -101, 0, 101, 1};
    const int e = toDtz[x + 2];
    // The capture replaces d only for a better result or a quicker win. With d = -20, e = -101 is
    // taken, because a blessed loss beats a plain one.
    if (d < -100) return e >= 0 ? e : d;
    if (d < 0) return (e >= 0 || e < -100) ? e : d;
    if (d > 100) return e > 0 ? e : d;
    if (d > 0) return e == 1 ? 1 : d;
    if (e >= 0) return e;
    return otherMove ? 0 : e;
}

} // namespace Syzygy
