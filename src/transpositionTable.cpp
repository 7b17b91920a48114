#include "transpositionTable.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "largePageAlloc.hpp"
#include "moveGen.hpp"
#include "numa.hpp"
#include "tbgen.hpp"
#include "textio.hpp"

// Smallest time budget in milliseconds that starts a generation; updateTB raises it after a
// timed-out attempt.
int64_t TranspositionTable::tbGenMinTimeMillis = 3000;

namespace {

/** Zeroes the n bytes at p, 64-byte aligned, with stores that bypass the caches where the
 *  processor has them: memory being emptied is not read soon. */
void zeroRun(uint8_t* p, uint64_t n) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const uint64_t whole = n & ~uint64_t(63);
    for (uint64_t i = 0; i < whole; i += 64) {
        __m128i* q = reinterpret_cast<__m128i*>(p + i);
        _mm_stream_si128(q, zero);
        _mm_stream_si128(q + 1, zero);
        _mm_stream_si128(q + 2, zero);
        _mm_stream_si128(q + 3, zero);
    }
    _mm_sfence(); // visible to the threads that use the memory next
    std::memset(p + whole, 0, size_t(n - whole));
#else
    std::memset(p, 0, size_t(n));
#endif
}

} // namespace

void TTStorage::resize(uint64_t size) {
    // The generated table sits at the very end of the entry memory, which is the part setUsedSize
    // leaves out. A size beyond the memory would wrap the subtraction.
    assert(tt.byteSize() > size);
    offset = tt.byteSize() - size;
}

TranspositionTable::TranspositionTable(uint64_t numEntries) {
    reSize(numEntries);
}

TranspositionTable::~TranspositionTable() = default;

void TranspositionTable::reSize(uint64_t numEntries) {
    uint64_t n = std::max<uint64_t>(numEntries, 4);
    SlotVector newVec;
    if (n > newVec.max_size()) throw std::bad_alloc();
    std::shared_ptr<void> newLP = LargePageAlloc::allocBytes(n * 16);
    Slot* mem;
    if (newLP) {
        mem = static_cast<Slot*>(newLP.get());
    } else {
        SlotVector v(static_cast<size_t>(n)); // left unwritten: zeroed below
        newVec.swap(v);
        mem = newVec.data();
    }
    tbGen.reset();
    notUsedCnt = 0;
    tableLP.swap(newLP);
    tableVec.swap(newVec);
    // The old memory goes before the new comes in, so that the two never fill the machine
    // together.
    newLP.reset();
    SlotVector().swap(newVec);
    table = mem;
    tableSize = n;
    generation = 0;
    setUsedSize(n);
    // The memory is brought in now, while the interface waits for "readyok", and not page by
    // page inside the first search, on its clock.
    zeroSpread(mem, n * 16, Numa::instance(), std::thread::hardware_concurrency());
}

void TranspositionTable::setUsedSize(uint64_t n) {
    usedSize = n;
    // From 512 entries on, every bucket starts at a multiple of 4 and ends below n. Smaller
    // tables index only the first n - 3 entries as bucket starts, so that no bucket runs past
    // the end.
    if (n < 512) n -= 3;
    // The smallest table, of 4 entries, arrives here as n = 1: a single bucket start.
    if (n < 256) {
        idxMul = int(n);
        idxShift = 0;
        idxMask = 0;
    } else {
        // The size is reduced to a multiplier of at most 255 and a shift. For n = 1027 the loop
        // ends at e = 3 with multiplier 128, which covers 128 * 8 = 1024 entries and leaves the
        // last three unused.
        int e = 0;
        while ((n >> e) > 255) e++;
        idxShift = e;
        idxMul = int(n >> e);
        // Dropping the two low bits keeps offsets inside a block at multiples of 4; for e = 3 the
        // mask is 4.
        idxMask = ((1ULL << e) - 1) & ~3ULL;
    }
}

// The tail returns to the entries without being wiped.
void TranspositionTable::dropGenerator() {
    tbGen.reset();
    notUsedCnt = 0;
    setUsedSize(tableSize);
}

void TranspositionTable::clear() {
    dropGenerator();
    zeroSpread(table, tableSize * 16, Numa::instance(), std::thread::hardware_concurrency());
}

void TranspositionTable::zeroSpread(void* mem, uint64_t bytes, const Numa& numa,
                                    unsigned maxThreads) {
    // Parts of whole large pages, so that no large page is split between two nodes. Below a
    // few large pages a part, a thread costs more than it saves.
    constexpr uint64_t grain = uint64_t(2) << 20;
    constexpr uint64_t minPartBytes = uint64_t(16) << 20;
    const uint64_t nParts =
        std::max<uint64_t>(1, std::min<uint64_t>(maxThreads, bytes / minPartBytes));
    uint8_t* const p = static_cast<uint8_t*>(mem);
    std::vector<std::thread> threads;
    try {
        if (nParts > 1) threads.reserve(size_t(nParts));
    } catch (const std::bad_alloc&) {
    }
    if (threads.capacity() < nParts) { // one part, or not even room to keep threads
        zeroRun(p, bytes);
        return;
    }
    const uint64_t partBytes = (bytes / nParts + grain - 1) / grain * grain;
    uint64_t done = 0;
    for (int i = 0; done < bytes; i++) {
        const uint64_t n = std::min(partBytes, bytes - done);
        try {
            threads.emplace_back([&numa, i, q = p + done, n] {
                numa.bindThread(i);
                zeroRun(q, n);
            });
        } catch (const std::system_error&) {
            break; // no thread to be had: this one does the rest
        }
        done += n;
    }
    zeroRun(p + done, bytes - done);
    for (std::thread& t : threads) t.join();
}

// Mixes the contempt into each key, so that entries stored under one value do not match under
// another. Opposite values give complementary salts, and zero leaves keys unchanged.
void TranspositionTable::setWhiteContempt(int whiteContempt) {
    const uint64_t K = 0x9e3779b97de88147ULL;
    if (whiteContempt > 0)
        hashSalt = uint64_t(whiteContempt) * K;
    else if (whiteContempt == 0)
        hashSalt = 0;
    else
        hashSalt = ~((0 - uint64_t(int64_t(whiteContempt))) * K);
}

TranspositionTable::TTEntry TranspositionTable::load(size_t idx) const {
    TTEntry e;
    // The two halves are read separately and may come from different writes. The key is returned
    // as stored, still XORed with the data, and the caller must compare the XOR of both.
    e.key = table[idx].key.load(std::memory_order_relaxed);
    e.data = table[idx].data.load(std::memory_order_relaxed);
    return e;
}

void TranspositionTable::store(size_t idx, uint64_t saltedKey, uint64_t data) {
    table[idx].key.store(saltedKey ^ data, std::memory_order_relaxed);
    table[idx].data.store(data, std::memory_order_relaxed);
}

void TranspositionTable::insert(uint64_t key, const Move& sm, int type, int ply, int depth,
                                int evalScore, bool busy) {
    uint64_t k = key ^ hashSalt;
    size_t b = bucketIndex(k);
    TTEntry ent[4];
    for (int i = 0; i < 4; i++) ent[i] = load(b + i);

    int idx = -1;
    for (int i = 0; i < 4; i++) {
        if ((ent[i].key ^ ent[i].data) == k) {
            idx = i;
            break;
        }
    }

    bool keepMove = false;
    if (idx >= 0) {
        const TTEntry& e = ent[idx];
        // A deeper entry of the same type survives if the new result adds nothing. With a lower
        // bound of 50 stored at depth 10, a bound of 40 at depth 8 is dropped, while 60 replaces
        // it. A busy mark is written regardless.
        if (!busy && e.getDepth() > std::max(depth, 0) && e.getType() == type) {
            if (type == T_EXACT) return;
            if (type == T_GE && sm.score <= e.getScore(ply)) return;
            if (type == T_LE && sm.score >= e.getScore(ply)) return;
        }
        // Equal squares mean that no best move is known; the one already stored for this position
        // is kept for move ordering.
        keepMove = sm.from == sm.to;
    } else {
        auto current = [this](const TTEntry& e) { return e.getGeneration() == generation; };
        auto value = [](const TTEntry& e) {
            return e.getDepth() + (e.getType() == T_EXACT ? 3 : 0);
        };
        // Picks the victim: a slot from an earlier generation goes before a current one, then the
        // lowest value goes. An exact entry of depth 5 counts 8 and so outlives a bound of depth
        // 7.
        idx = 0;
        for (int i = 1; i < 4; i++) {
            const TTEntry& v = ent[idx];
            const TTEntry& e = ent[i];
            if (current(v) != current(e)) {
                if (current(v)) idx = i;
            } else if (value(e) < value(v)) {
                idx = i;
            }
        }
    }

    TTEntry w;
    w.setMove(keepMove ? ent[idx].getMove() : sm);
    w.setScore(sm.score, ply);
    w.setDepth(depth);
    w.setBusy(busy);
    w.setGeneration(generation);
    w.setType(type);
    w.setEvalScore(evalScore);
    store(b + idx, k, w.data);
}

void TranspositionTable::setBusy(const TTEntry& ent, int ply) {
    Move m = ent.getMove();
    m.score = ent.getScore(ply);
    // insert applies the salt itself, so ent.key must be the plain position key and not the stored
    // form that load returns.
    insert(ent.key, m, ent.getType(), ply, ent.getDepth(), ent.getEvalScore(), true);
}

int TranspositionTable::getHashFull() const {
    // The first 1000 slots serve as a sample, so the count is directly in thousandths; smaller
    // tables report 0.
    if (tableSize < 1000) return 0;
    int cnt = 0;
    for (size_t i = 0; i < 1000; i++) {
        TTEntry e = load(i);
        if (e.getType() != T_EMPTY && e.getGeneration() == generation) cnt++;
    }
    return cnt;
}

namespace {

/** The legal move of pos equal to m (from, to, promotion), or the empty move. */
Move findLegal(Position& pos, const Move& m) {
    // A stored move may stem from another position with the same key, so it has to be found among
    // the legal moves before it is played.
    MoveList moves;
    MoveGen::generatePseudoLegal(pos, moves);
    MoveGen::removeIllegalMoves(pos, moves);
    for (int i = 0; i < moves.size; i++)
        if (moves[i] == m) return moves[i];
    return Move();
}

} // namespace

// mFirst is played unchecked and must be legal in rootPos; later moves pass through findLegal.
void TranspositionTable::extractPVMoves(const Position& rootPos, const Move& mFirst,
                                        std::vector<Move>& pv) {
    Position pos(rootPos);
    Move m(mFirst);
    std::vector<uint64_t> visited;
    while (true) {
        pv.push_back(m);
        UndoRecord ui;
        pos.makeMove(m, ui);
        // Compares keys without the clock, which could differ on each round of a cycle. The move
        // that closes the cycle stays in pv.
        if (std::find(visited.begin(), visited.end(), pos.hashKey) != visited.end()) break;
        visited.push_back(pos.hashKey);
        TTEntry ent;
        probe(pos.hashKeyWithClock(), ent);
        if (ent.getType() == T_EMPTY) break;
        m = findLegal(pos, ent.getMove());
        if (m.isEmpty()) break;
    }
}

std::string TranspositionTable::extractPV(const Position& rootPos) {
    std::string ret;
    Position pos(rootPos);
    std::vector<uint64_t> visited;
    bool first = true;
    while (true) {
        TTEntry ent;
        probe(pos.hashKeyWithClock(), ent);
        if (ent.getType() == T_EMPTY) break;
        Move m = findLegal(pos, ent.getMove());
        if (m.isEmpty()) break;
        if (!first) {
            // The root itself does not count as reached: a line may return to it once.
            if (std::find(visited.begin(), visited.end(), pos.hashKey) != visited.end()) break;
            visited.push_back(pos.hashKey);
            ret += ' ';
        }
        // '<' marks a move whose score is an upper bound, '>' a lower bound; exact scores get no
        // mark.
        if (ent.getType() == T_LE)
            ret += '<';
        else if (ent.getType() == T_GE)
            ret += '>';
        ret += TextIO::moveToString(pos, m, false);
        UndoRecord ui;
        pos.makeMove(m, ui);
        first = false;
    }
    return ret;
}

void TranspositionTable::printStats(int rootDepth) const {
    uint64_t unused = 0, thisGen = 0;
    // Indexed by depth, so it relies on getDepth staying below 512.
    std::vector<uint64_t> depthHist(512);
    for (uint64_t i = 0; i < tableSize; i++) {
        TTEntry e = load(size_t(i));
        if (e.getType() == T_EMPTY) {
            unused++;
        } else {
            if (e.getGeneration() == generation) thisGen++;
            depthHist[e.getDepth()]++;
        }
    }
    auto pct = [this](uint64_t cnt) {
        std::ostringstream os;
        os << std::fixed << std::setprecision(2) << double(cnt) * 100.0 / double(tableSize);
        return os.str();
    };
    std::ostringstream os;
    os << "hstat: d:" << rootDepth << " size:" << tableSize << " unused:" << unused << " ("
       << pct(unused) << "%)"
       << " thisGen:" << thisGen << " (" << pct(thisGen) << "%)" << '\n';
    for (size_t d = 0; d < depthHist.size(); d++) {
        if (depthHist[d] == 0) continue;
        os << "hstat:" << d << ' ' << std::setw(8) << depthHist[d] << ' ' << std::setw(6)
           << pct(depthHist[d]) << '\n';
    }
    std::cout << os.str() << std::flush;
}

// Returns whether a generated table is at hand, building one for up to four men without pawns if
// the time and the memory allow.
bool TranspositionTable::updateTB(const Position& pos, const std::atomic<int64_t>& maxTimeMillis) {
    const uint64_t pawns = pos.pieceTypeBB(WHITE_PAWN) | pos.pieceTypeBB(BLACK_PAWN);
    if (pos.numPieces() > 4 || pawns != 0) {
        if (!tbGen) return false;
        // The table stays for the smaller positions the search may reach, but not for ever.
        if (notUsedCnt++ >= 4) {
            dropGenerator();
            return false;
        }
        return true;
    }

    int score;
    // A table that answers for this position already covers its material and is reused.
    if (tbGen && tbGen->probeDTM(pos, 0, score)) {
        notUsedCnt = 0;
        return true;
    }
    const int64_t budget = maxTimeMillis.load(std::memory_order_relaxed);
    // A negative budget is exempt from the minimum.
    if (budget >= 0 && budget < tbGenMinTimeMillis) return false;
    // The largest table, of four men, must leave room for entries.
    if (byteSize() < 0x700000) return false;

    PieceCount pc;
    pc.nwq = BitBoard::bitCount(pos.pieceTypeBB(WHITE_QUEEN));
    pc.nwr = BitBoard::bitCount(pos.pieceTypeBB(WHITE_ROOK));
    pc.nwb = BitBoard::bitCount(pos.pieceTypeBB(WHITE_BISHOP));
    pc.nwn = BitBoard::bitCount(pos.pieceTypeBB(WHITE_KNIGHT));
    pc.nbq = BitBoard::bitCount(pos.pieceTypeBB(BLACK_QUEEN));
    pc.nbr = BitBoard::bitCount(pos.pieceTypeBB(BLACK_ROOK));
    pc.nbb = BitBoard::bitCount(pos.pieceTypeBB(BLACK_BISHOP));
    pc.nbn = BitBoard::bitCount(pos.pieceTypeBB(BLACK_KNIGHT));
    // The old table must go before the new one is written, as both use the same tail through
    // tbStorage.
    dropGenerator();
    auto gen = std::make_unique<TBGen<TTStorage>>(pc, tbStorage);
    if (!gen->generate(maxTimeMillis, false)) {
        // The half-written bytes are entry memory again; the key check rejects them as
        // entries, and without a generator nothing reads them as distances to mate.
        const int64_t t = maxTimeMillis.load(std::memory_order_relaxed);
        // The limit is read again because it can change meanwhile; 0 leaves the minimum alone.
        // After a failure with a limit of 5000 and a minimum of 3000, the next attempt needs
        // 10000.
        if (t != 0) tbGenMinTimeMillis = std::max(tbGenMinTimeMillis, t) * 2;
        return false;
    }
    tbGen = std::move(gen);
    // Room for the largest, four-man table, whatever the size of this one.
    setUsedSize(tableSize - 0x50000);
    notUsedCnt = 0;
    return true;
}

bool TranspositionTable::probeDTM(const Position& pos, int ply, int& score) const {
    return tbGen && tbGen->probeDTM(pos, ply, score);
}
