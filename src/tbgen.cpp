/*
 * Builds a distance-to-mate table for a small set of men without pawns by working backwards from
 * the mates, and turns its bytes into search scores. A position is packed into one number in which
 * board symmetry confines the white king to ten squares and a captured man shares the black king's
 * square. PositionIndex converts between that number and a board and lists the positions one move
 * later or earlier. TBGen first marks illegal positions, then counts the moves of the others, and
 * finally spreads wins and losses through the predecessor lists, so these passes must run in that
 * order. Probing is meaningful only after generate has returned true.
 */
#include "tbgen.hpp"

#include <algorithm>
#include <cassert>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "transpositionTable.hpp"
#include "util.hpp"

// kingTransform holds the transform that brings a white king's square into the a1-d1-d4 triangle,
// kingSquare the square of each of the ten classes, and kingIndex the class of any square.
int TBGenBase::kingTransform[64];
int TBGenBase::kingSquare[10];
int TBGenBase::kingIndex[64];

namespace {

/** sq after the transform t (bit 0 file mirror, bit 1 rank mirror, bit 2 diagonal swap). */
int transformSquare(int sq, int t) {
    if (t & 1) sq ^= 7;
    if (t & 2) sq ^= 56;
    if (t & 4) sq = ((sq & 7) << 3) | (sq >> 3);
    return sq;
}

} // namespace

// The mirrors bring the square into the lower left quarter, and the diagonal swap is then decided
// on the mirrored square. For h7 they give a2, where the file is below the rank, so the swap
// follows and yields b1 with t = 7.
void TBGenBase::initSymmetryTables() {
    for (int sq = 0; sq < 64; sq++) {
        int t = 0;
        if (Square::getX(sq) > 3) t |= 1;
        if (Square::getY(sq) > 3) t |= 2;
        const int m = transformSquare(sq, t);
        if (Square::getX(m) < Square::getY(m)) t |= 4;
        kingTransform[sq] = t;
    }

    for (int sq = 0; sq < 64; sq++) kingIndex[sq] = -1;
    int kIdx = 0;
    for (int sq = 0; sq < 64; sq++) {
        // Squares are visited in rising order, so the first of each class becomes its kingSquare,
        // and its eight images share the number.
        if (kingIndex[sq] >= 0) continue;
        assert(kIdx < 10);
        kingSquare[kIdx] = sq;
        for (int t = 0; t < 8; t++) kingIndex[transformSquare(sq, t)] = kIdx;
        kIdx++;
    }
}

namespace {
// Fills the tables during static initialisation, before main. Static objects in other units must
// not count on them, as the order between units is not fixed.
const bool symmetryTablesReady = (TBGenBase::initSymmetryTables(), true);
} // namespace

// ---------------------------------------------------------------------------------------------
// Packed index

PackedIndex::PackedIndex(int n, int bkIndex)
    : n(n), bkIndex(bkIndex), fileMirror(0), rankMirror(0) {
    // The masks cover the file or rank bits of all fields but the white king's, so that one XOR
    // mirrors the other men together.
    for (int i = 1; i < n; i++) {
        fileMirror |= 7u << fieldShift(i);
        rankMirror |= 56u << fieldShift(i);
    }
}

// ---------------------------------------------------------------------------------------------
// Position index

namespace {

uint64_t pieceAttacks(int piece, int sq, uint64_t occ) {
    switch (Piece::makeWhite(piece)) {
    case WHITE_KING:
        return BitBoard::kingAttacks[sq];
    case WHITE_QUEEN:
        return BitBoard::rookAttacks(sq, occ) | BitBoard::bishopAttacks(sq, occ);
    case WHITE_ROOK:
        return BitBoard::rookAttacks(sq, occ);
    case WHITE_BISHOP:
        return BitBoard::bishopAttacks(sq, occ);
    case WHITE_KNIGHT:
        return BitBoard::knightAttacks[sq];
    default:
        return 0;
    }
}

/** Sorts the list of a successor or predecessor enumeration and stores its count. */
void finishList(uint32_t out[257], int cnt) {
    assert(cnt <= 256);
    // Short lists: insertion sort beats the general sort.
    for (int i = 1; i < cnt; i++) {
        const uint32_t x = out[i];
        int j = i;
        for (; j > 0 && out[j - 1] > x; j--) out[j] = out[j - 1];
        out[j] = x;
    }
    // The count sits behind the last possible entry, and uniqueList reads it there and needs the
    // sorted order.
    out[256] = uint32_t(cnt);
}

} // namespace

// White men fill places 0 to bkIndex - 1 with the king first, and black men the rest, again king
// first. The move loops rely on these ranges, and like men are adjacent, which the test for
// identical needs.
PositionIndex::PositionIndex(const PieceCount& pc)
    : idx(pc.nPieces(), 1 + pc.nwn + pc.nwb + pc.nwr + pc.nwq) {
    assert(pc.nPieces() <= maxPieces);
    auto add = [this](int piece, int cnt) {
        for (int i = 0; i < cnt; i++) pieces[size_t(n++)] = piece;
    };
    add(WHITE_KING, 1);
    add(WHITE_KNIGHT, pc.nwn);
    add(WHITE_BISHOP, pc.nwb);
    add(WHITE_ROOK, pc.nwr);
    add(WHITE_QUEEN, pc.nwq);
    bkIndex = n;
    add(BLACK_KING, 1);
    add(BLACK_KNIGHT, pc.nbn);
    add(BLACK_BISHOP, pc.nbb);
    add(BLACK_ROOK, pc.nbr);
    add(BLACK_QUEEN, pc.nbq);
    // Two sides to move times ten king squares, then 64 squares for each other man: three men give
    // 20 * 64 * 64 = 81920.
    size = 20;
    for (int i = 1; i < n; i++) size *= 64;
    for (int i = 1; i < n; i++)
        if (pieces[size_t(i)] == pieces[size_t(i - 1)]) identical = true;
}

// Refuses a position with more men of a kind than the table has, which includes any pawn. Fewer
// are fine: the surplus places are put on the black king's square as captured.
bool PositionIndex::setPosition(const Position& pos) {
    if (pos.pieceTypeBB(WHITE_KING) == 0 || pos.pieceTypeBB(BLACK_KING) == 0) return false;
    int listCount[PIECE_CODES] = {};
    for (int i = 0; i < n; i++) listCount[pieces[size_t(i)]]++;
    for (int p = WHITE_KING; p < PIECE_CODES; p++)
        if (BitBoard::bitCount(pos.pieceTypeBB(p)) > listCount[p]) return false;

    idx.setValue(0);
    // All fields start at 0, the black king's field included, so they all move with it.
    idx.setSquare(bkIndex, pos.getKingSq(false));
    const int bkSq = pos.getKingSq(false);
    uint64_t remaining[PIECE_CODES];
    for (int p = 0; p < PIECE_CODES; p++) remaining[p] = pos.pieceTypeBB(p);
    for (int i = 1; i < n; i++) {
        if (i == bkIndex) continue;
        uint64_t& b = remaining[pieces[size_t(i)]];
        idx.setSquare(i, b ? BitBoard::extractSquare(b) : bkSq);
    }
    // The white king goes last because placing it can turn the whole board; squares taken from pos
    // would no longer match the turned frame.
    idx.setSquare(0, pos.getKingSq(true));
    idx.setWhiteToMove(pos.whiteToMove);
    idx.canonicalize(*this);
    return indexValid();
}

void PositionIndex::getPosition(Position& pos) const {
    pos = Position();
    const int bkSq = idx.getSquare(bkIndex);
    for (int i = 0; i < n; i++) {
        const int sq = idx.getSquare(i);
        if (i != bkIndex && sq == bkSq) continue;
        pos.setPiece(sq, pieces[size_t(i)]);
    }
    pos.setWhiteToMove(idx.whiteToMove());
}

// Captured men need no special case, since they only add the black king's square, which is
// occupied anyway.
uint64_t PositionIndex::occupied() const {
    uint64_t occ = 0;
    for (int i = 0; i < n; i++) occ |= BitBoard::bit(idx.getSquare(i));
    return occ;
}

// Beyond overlapping men this refuses numbers that canonicalize would change, so each set of
// equivalent positions is stored under one number.
bool PositionIndex::indexValid() const {
    const int bkSq = idx.getSquare(bkIndex);
    uint64_t occ = BitBoard::bit(idx.getSquare(0));
    if (idx.getSquare(0) == bkSq) return false;
    for (int i = 1; i < n; i++) {
        if (i == bkIndex) continue;
        const int sq = idx.getSquare(i);
        if (sq == bkSq) continue;
        const uint64_t b = BitBoard::bit(sq);
        if (occ & b) return false;
        occ |= b;
    }
    PackedIndex c(idx);
    c.canonicalize(*this);
    return c.getValue() == idx.getValue();
}

// True when the side that just moved left its king attacked, adjacent kings included. The position
// is then illegal.
bool PositionIndex::canTakeKing() const {
    const bool wtm = idx.whiteToMove();
    const uint64_t occ = occupied();
    const int bkSq = idx.getSquare(bkIndex);
    const int target = wtm ? bkSq : idx.getSquare(0);
    const int first = wtm ? 0 : bkIndex, last = wtm ? bkIndex : n;
    for (int i = first; i < last; i++) {
        const int sq = idx.getSquare(i);
        if (i != bkIndex && sq == bkSq) continue;
        if (pieceAttacks(pieces[size_t(i)], sq, occ) & BitBoard::bit(target)) return true;
    }
    return false;
}

void PositionIndex::successors(uint32_t out[257]) const {
    int sqs[maxPieces];
    for (int i = 0; i < n; i++) sqs[i] = idx.getSquare(i);
    uint64_t occ = 0;
    for (int i = 0; i < n; i++) occ |= BitBoard::bit(sqs[i]);
    const bool wtm = idx.whiteToMove();
    const int bkSq = sqs[bkIndex];
    const int first = wtm ? 0 : bkIndex, last = wtm ? bkIndex : n;
    const int oppFirst = wtm ? bkIndex + 1 : 1, oppLast = wtm ? n : bkIndex;
    int cnt = 0;
    for (int m = first; m < last; m++) {
        if (m != bkIndex && sqs[m] == bkSq) continue;
        uint64_t targets = pieceAttacks(pieces[size_t(m)], sqs[m], occ);
        while (targets) {
            const int b = BitBoard::extractSquare(targets);
            // The black king's square marks captured men, so moving there would be read as a
            // capture.
            if (b == bkSq) continue;
            PackedIndex p(idx);
            if (occ & BitBoard::bit(b)) {
                int cap = -1;
                for (int j = oppFirst; j < oppLast; j++) {
                    if (sqs[j] == b) {
                        cap = j;
                        break;
                    }
                }
                if (cap < 0) continue;
                // The victim must be parked before the mover is placed. If the black king
                // captures, the victim on its old square travels along with it; if the white king
                // moves, its new frame would no longer match b.
                p.setSquare(cap, bkSq);
            }
            p.setSquare(m, b);
            p.flipSide();
            p.canonicalize(*this);
            out[cnt++] = p.getValue();
        }
    }
    finishList(out, cnt);
}

void PositionIndex::predecessors(uint32_t out[257]) const {
    int sqs[maxPieces];
    for (int i = 0; i < n; i++) sqs[i] = idx.getSquare(i);
    uint64_t occ = 0;
    for (int i = 0; i < n; i++) occ |= BitBoard::bit(sqs[i]);
    const bool wtm = idx.whiteToMove();
    const int bkSq = sqs[bkIndex];

    // Captured pieces of the side to move: the last move may have taken any of them.
    int uncapturable[maxPieces];
    int nU = 0;
    const int sFirst = wtm ? 1 : bkIndex + 1, sLast = wtm ? bkIndex : n;
    for (int i = sFirst; i < sLast; i++)
        if (sqs[i] == bkSq) uncapturable[nU++] = i;

    const int first = wtm ? bkIndex : 0, last = wtm ? n : bkIndex;
    int cnt = 0;
    for (int m = first; m < last; m++) {
        const int t = sqs[m];
        if (m != bkIndex && t == bkSq) continue;
        // Takes moves back: a man reaches t only from an empty square that it attacks from t. Each
        // retreat is listed alone and once for each captured man that may have stood on t.
        uint64_t targets = pieceAttacks(pieces[size_t(m)], t, occ) & ~occ;
        while (targets) {
            const int v = BitBoard::extractSquare(targets);
            PackedIndex p(idx);
            p.setSquare(m, v);
            p.flipSide();
            p.canonicalize(*this);
            out[cnt++] = p.getValue();
            for (int k = 0; k < nU; k++) {
                PackedIndex q(idx);
                // The white king's move changes the frame, so the piece goes back to t before
                // it; the black king would take a piece standing on its square along, so the
                // piece goes back after it.
                if (m == 0) {
                    q.setSquare(uncapturable[k], t);
                    q.setSquare(m, v);
                } else {
                    q.setSquare(m, v);
                    q.setSquare(uncapturable[k], t);
                }
                q.flipSide();
                q.canonicalize(*this);
                out[cnt++] = q.getValue();
            }
        }
    }
    finishList(out, cnt);
}

// ---------------------------------------------------------------------------------------------
// Generator

template <typename S>
TBGen<S>::TBGen(const PieceCount& pieceCount, S& storage)
    : pieceCount(pieceCount), storage(storage) {
    assert(pieceCount.nwq >= 0);
    assert(pieceCount.nwr >= 0);
    assert(pieceCount.nwb >= 0);
    assert(pieceCount.nwn >= 0);
    assert(pieceCount.nbq >= 0);
    assert(pieceCount.nbr >= 0);
    assert(pieceCount.nbb >= 0);
    assert(pieceCount.nbn >= 0);
    assert(pieceCount.nPieces() <= 5);
    storage.resize(PositionIndex(pieceCount).tableSize());
}

namespace {

/** Drops repeated entries of a sorted list in place; returns the new count. */
int uniqueList(uint32_t list[257]) {
    // Only the return value has the new count; list[256] keeps the old one.
    return int(std::unique(list, list + list[256]) - list);
}

} // namespace

template <typename S>
bool TBGen<S>::generate(const std::atomic<int64_t>& maxTimeMillis, bool verbose) {
    const double t0 = currentTimeSeconds();
    PositionIndex pi(pieceCount);
    const uint32_t N = pi.tableSize();
    const uint32_t nBlocks = (N + 63) / 64;
    std::vector<uint8_t> current(nBlocks), next(nBlocks);

    // A budget of 0 is a stop request; the linear passes may use 30 % of any other budget.
    auto outOfTime = [&]() {
        // The limit is in milliseconds and the clock in seconds: 1000 allows 0.3 seconds. A
        // negative value sets no limit.
        const int64_t t = maxTimeMillis.load(std::memory_order_relaxed);
        return t == 0 || (t > 0 && currentTimeSeconds() - t0 > 0.0003 * double(t));
    };

    for (uint32_t i = 0; i < N; i++) {
        if ((i & 0xffff) == 0 && outOfTime()) return false;
        pi.setIndex(i);
        // Read as signed bytes, 255 is -1 for an unused number and 253 is -3 for an open position;
        // 64 marks an illegal one, where the king can be taken.
        storage.setByte(i, !pi.indexValid() ? 255 : pi.canTakeKing() ? 64 : 253);
    }

    uint32_t list[257];
    for (uint32_t i = 0; i < N; i++) {
        if ((i & 0xffff) == 0 && outOfTime()) return false;
        if (storage.getByte(i) != 253) continue;
        pi.setIndex(i);
        pi.successors(list);
        const int cnt = uniqueList(list);
        int k = 0;
        // Moves into positions marked 64 leave the own king attacked and do not count. An open
        // position then holds -3 - k, with k distinct legal successors still to be refuted; k = 2
        // is stored as 251.
        for (int j = 0; j < cnt; j++)
            if (storage.getByte(list[j]) != 64) k++;
        if (k > 0) {
            storage.setByte(i, uint8_t(253 - k));
        } else {
            // Without a legal move, the same board with the other side to move tells whether the
            // king is attacked: 63 is mate, 0 stalemate.
            PackedIndex other(pi.packed());
            other.flipSide();
            if (storage.getByte(other.getValue()) == 64) {
                storage.setByte(i, 63);
                next[i / 64] = 1;
            } else {
                storage.setByte(i, 0);
            }
        }
    }
    const double t1 = currentTimeSeconds();

    PositionIndex pp(pieceCount);
    uint32_t preds[257], preds2[257];
    for (int g = 1;; g++) {
        const double tIter = currentTimeSeconds();
        if (maxTimeMillis.load(std::memory_order_relaxed) == 0) return false;
        // Blocks of 64 positions flagged in the last round are the only ones that can hold the
        // value 64 - g, so the others are skipped.
        current.swap(next);
        std::fill(next.begin(), next.end(), 0);
        int64_t handled = 0, modified = 0;
        for (uint32_t block = 0; block < nBlocks; block++) {
            if (!current[block]) continue;
            const uint32_t end = std::min(N, (block + 1) * 64);
            for (uint32_t i = block * 64; i < end; i++) {
                if (storage.getByte(i) != 64 - g) continue;
                handled++;
                pi.setIndex(i);
                pi.predecessors(preds);
                const int nPreds = uniqueList(preds);
                for (int a = 0; a < nPreds; a++) {
                    const uint32_t p = preds[a];
                    // Skips positions that are decided, illegal or unused. As g rises, the first
                    // value written is the shortest win.
                    if (int8_t(storage.getByte(p)) >= -1) continue;
                    storage.setByte(p, uint8_t(64 + g));
                    modified++;
                    pp.setIndex(p);
                    pp.predecessors(preds2);
                    const int nPreds2 = uniqueList(preds2);
                    for (int b = 0; b < nPreds2; b++) {
                        const uint32_t q = preds2[b];
                        const int v = int8_t(storage.getByte(q));
                        // Each win found for the opponent refutes one move of q. From 251 or -5
                        // the first refutation gives -4, and the second would reach -3, so q is
                        // lost. The repeats dropped here match those dropped when counting,
                        // otherwise the count would run out too early.
                        if (v >= -3) continue;
                        if (v + 1 == -3) {
                            // Every move of q loses: q is mated in 2g plies.
                            if (g > maxLossMoves) return false;
                            storage.setByte(q, uint8_t(63 - g));
                            next[q / 64] = 1;
                        } else {
                            storage.setByte(q, uint8_t(v + 1));
                        }
                    }
                }
            }
        }
        if (verbose) {
            std::ostringstream os;
            os << "n: " << std::setw(2) << g << " handled: " << std::setw(8) << handled
               << " modified: " << std::setw(8) << modified
               << " t: " << currentTimeSeconds() - tIter;
            std::cout << os.str() << std::endl;
        }
        // New losses arise only from new wins, so a round without wins leaves nothing for the next
        // one.
        if (modified == 0) break;
    }

    // Positions with moves left unrefuted can be neither won nor lost by force and become draws.
    for (uint32_t i = 0; i < N; i++)
        if (int8_t(storage.getByte(i)) < -3) storage.setByte(i, 0);
    if (verbose) std::cout << "t:" << t1 - t0 << " t2:" << currentTimeSeconds() - t1 << std::endl;
    return true;
}

template <typename S> bool TBGen<S>::probeDTM(const Position& pos, int ply, int& score) const {
    // The index has no room for castling rights.
    if (pos.castleRights != 0) return false;
    PositionIndex pi(pieceCount);
    if (!pi.setPosition(pos)) return false;
    const int v = getValue(pi);
    if (v > 64) {
        // Both formulas measure from 31999: v = 65, a mate in 1 ply, gives 31998 - ply, and v =
        // 63, already mated, gives ply - 31999.
        score = 32128 - ply - 2 * v; // mates in 2(v - 64) - 1 plies
    } else if (v >= 1 && v <= 63) {
        score = ply - 2 * v - 31873; // mated in 2(63 - v) plies
    } else if (v == 0) {
        score = 0;
    } else {
        return false;
    }
    return true;
}

// The member templates are defined in a source file, so each storage type used elsewhere must be
// instantiated here.
template class TBGen<TTStorage>;
template class TBGen<VectorStorage>;
