// The per-process table of search results, shared by all search threads without locks:
// buckets of four 16-byte entries indexed by the position key XOR a salt derived from the
// search's contempt, so that results found under different contempt never mix.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "move.hpp"
#include "position.hpp"

class Numa;
class TranspositionTable;
template <typename S> class TBGen;

/** Storage of an endgame table generated in the last bytes of a transposition table's entry
 *  memory: byte i of the generated table is byte offset + i of the entries seen as bytes. */
class TTStorage {
public:
    explicit TTStorage(TranspositionTable& tt) : tt(tt) {}

    /** Places a table of size bytes so that it ends with the entry memory. */
    void resize(uint64_t size);
    inline uint8_t getByte(uint64_t i) const;
    inline void setByte(uint64_t i, uint8_t v);

private:
    TranspositionTable& tt;
    uint64_t offset = 0;
};

/** Bound type of a stored score: T_GE a lower bound (the true score is at least the stored
 *  one), T_LE an upper bound. */
enum TType : int { T_EMPTY = 0, T_EXACT = 1, T_GE = 2, T_LE = 3 };

class TranspositionTable {
public:
    /** One stored result as a plain value. In the table the key word holds the key XOR the
     *  data word, so that an entry mixed from two writes fails the key check. Data word, least
     *  significant bit first: compact move (16 bits), score (signed 16), depth (9), busy (1),
     *  generation (4), type (2), static evaluation (signed 16). All zero is empty. */
    struct TTEntry {
        uint64_t key = 0;
        uint64_t data = 0;

        void clear() { key = data = 0; }

        /** The stored move; its ordering score is 0. */
        Move getMove() const {
            Move m;
            m.setFromCompressed(int(data & 0xffff));
            return m;
        }
        void setMove(const Move& m) {
            data = (data & ~0xffffULL) | (uint64_t(m.getCompressedMove()) & 0xffff);
        }

        /** Mate scores are stored relative to the node, so that a mate found at one ply reads
         *  back correctly at any other ply where the position is reached. */
        int getScore(int ply) const {
            int s = int16_t(uint16_t(data >> 16));
            if (s > 16000)
                s -= ply;
            else if (s < -16000)
                s += ply;
            return s;
        }
        void setScore(int score, int ply) {
            if (score > 16000)
                score += ply;
            else if (score < -16000)
                score -= ply;
            data = (data & ~(0xffffULL << 16)) | (uint64_t(uint16_t(score)) << 16);
        }

        int getDepth() const { return int((data >> 32) & 0x1ff); }
        /** A negative depth is stored as 0. */
        void setDepth(int depth) {
            uint64_t d = depth > 0 ? uint64_t(depth) & 0x1ff : 0;
            data = (data & ~(0x1ffULL << 32)) | (d << 32);
        }

        bool getBusy() const { return (data >> 41) & 1; }
        void setBusy(bool busy) { data = (data & ~(1ULL << 41)) | (uint64_t(busy) << 41); }

        int getGeneration() const { return int((data >> 42) & 15); }
        void setGeneration(int g) { data = (data & ~(15ULL << 42)) | ((uint64_t(g) & 15) << 42); }

        int getType() const { return int((data >> 46) & 3); }
        void setType(int type) { data = (data & ~(3ULL << 46)) | ((uint64_t(type) & 3) << 46); }

        int getEvalScore() const { return int16_t(uint16_t(data >> 48)); }
        void setEvalScore(int e) {
            data = (data & ~(0xffffULL << 48)) | (uint64_t(uint16_t(e)) << 48);
        }
    };

    /** At least 4 entries. Memory comes in large pages when the system grants them, else from
     *  ordinary 64-byte aligned memory; lack of memory throws std::bad_alloc. */
    explicit TranspositionTable(uint64_t numEntries);
    ~TranspositionTable();
    TranspositionTable(const TranspositionTable&) = delete;
    TranspositionTable& operator=(const TranspositionTable&) = delete;

    /** New, empty memory of at least 4 entries; generation 0, salt kept. The new memory is
     *  obtained before the old is released: on std::bad_alloc the table is unchanged. It is
     *  brought in whole once the old is gone, written by threads bound as the search threads
     *  are, so that each part lies on the NUMA node of the threads that search most there. */
    void reSize(uint64_t numEntries);
    /** Empties every entry, over several threads for a large table; generation and salt are
     *  kept. */
    void clear();

    /** Salts the keys with the white contempt of the search about to start. */
    void setWhiteContempt(int whiteContempt);
    /** Called before each search; entries of older generations are replaced first. */
    void nextGeneration() { generation = (generation + 1) & 15; }

    /** Stores a result; the score is sm's score field, stored relative to ply when it is a
     *  mate score. A matching deeper entry of the same bound that already proves as much is
     *  kept unless busy is set. */
    void insert(uint64_t key, const Move& sm, int type, int ply, int depth, int evalScore,
                bool busy = false);

    /** result becomes the matching entry, with key in its key word, or an empty entry. A hit
     *  moves the entry to the current generation. */
    void probe(uint64_t key, TTEntry& result) {
        uint64_t k = key ^ hashSalt;
        Slot* b = &table[bucketIndex(k)];
        for (int i = 0; i < 4; i++) {
            uint64_t kw = b[i].key.load(std::memory_order_relaxed);
            uint64_t dw = b[i].data.load(std::memory_order_relaxed);
            if ((kw ^ dw) != k) continue;
            result.key = key;
            result.data = dw;
            if (result.getGeneration() != generation) {
                result.setGeneration(generation);
                b[i].key.store(k ^ result.data, std::memory_order_relaxed);
                b[i].data.store(result.data, std::memory_order_relaxed);
            }
            return;
        }
        result.clear();
    }

    /** Brings the bucket of key into the cache ahead of a probe or insert. */
    void prefetch(uint64_t key) const { __builtin_prefetch(&table[bucketIndex(key ^ hashSalt)]); }

    /** Stores ent again with the busy bit set: another thread is searching its node. */
    void setBusy(const TTEntry& ent, int ply);

    /** Per mille of the first 1000 entries in use by the current generation; 0 for tables
     *  below 1000 entries. */
    int getHashFull() const;

    /** Appends to pv the line that starts with mFirst, following the table's moves while they
     *  are legal and no position repeats. */
    void extractPVMoves(const Position& rootPos, const Move& mFirst, std::vector<Move>& pv);
    /** The principal variation from pos in short algebraic notation, "<" before a move from an
     *  upper-bound entry and ">" before one from a lower-bound entry. */
    std::string extractPV(const Position& pos);

    /** Diagnostic: fill and depth distribution on standard output. */
    void printStats(int rootDepth) const;

    /** Size of the entry memory in bytes. */
    uint64_t byteSize() const { return tableSize * 16; }

    /** Before a search without depth or node limit: makes sure that a table generated in the
     *  end of the entry memory covers pos (at most 4 men, no pawns), generating one when the
     *  search's maximum time (-1: none; set to 0 by a stop) allows. While such a table lives,
     *  the entries index only the memory before it. True when a table covers pos, or still
     *  lives for the smaller positions the search may reach. Runs before helper threads start. */
    bool updateTB(const Position& pos, const std::atomic<int64_t>& maxTimeMillis);
    /** Mate score of pos counted from the root at ply, or 0 for a draw, from the generated
     *  table; false when no generated table covers pos. Allocates nothing. */
    bool probeDTM(const Position& pos, int ply, int& score) const;

    /** The smallest search time for which a table is generated; doubled after a generation
     *  that ran out of time. Used by the searching thread only. */
    static int64_t tbGenMinTimeMillis;

private:
    friend struct TranspositionTableTest;
    friend class TTStorage;

    /** An entry in the shared memory; both words are read and written with relaxed atomics
     *  (a mixed pair fails the key check). */
    struct Slot {
        std::atomic<uint64_t> key;
        std::atomic<uint64_t> data;
    };
    static_assert(sizeof(Slot) == 16, "a bucket of four entries must fill one cache line");
    static_assert(std::atomic<uint64_t>::is_always_lock_free, "entries must be lock free");
    // Slots are not constructed but zeroed in bulk, in either kind of memory: zero bytes are
    // empty slots.
    static_assert(std::is_trivially_default_constructible<Slot>::value &&
                      std::is_trivially_destructible<Slot>::value,
                  "slots must live in raw zero-filled memory");

    template <typename T> struct AlignedAllocator {
        using value_type = T;
        AlignedAllocator() = default;
        template <typename U> AlignedAllocator(const AlignedAllocator<U>&) {}
        T* allocate(size_t n) {
            return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(64)));
        }
        void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t(64)); }
        /** Elements made without a value are left as the memory comes: zeroSpread writes
         *  them, on more than one thread. */
        template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
        template <typename U, typename... Args> void construct(U* p, Args&&... args) {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
        template <typename U> bool operator==(const AlignedAllocator<U>&) const { return true; }
        template <typename U> bool operator!=(const AlignedAllocator<U>&) const { return false; }
    };
    using SlotVector = std::vector<Slot, AlignedAllocator<Slot>>;

    /** First entry of the bucket of salted key k: the top 16 bits pick one of idxMul blocks by
     *  multiplication, the low bits the bucket inside the block. */
    size_t bucketIndex(uint64_t k) const {
        return size_t((((uint64_t(idxMul) * (k >> 48)) >> 16) << idxShift) | (k & idxMask));
    }
    void setUsedSize(uint64_t n);
    /** Zeroes the bytes at mem (64-byte aligned), bringing them into memory: in parts of whole
     *  large pages, part i by a thread that numa binds as search thread i, up to maxThreads
     *  threads; a small range on the calling thread alone. */
    static void zeroSpread(void* mem, uint64_t bytes, const Numa& numa, unsigned maxThreads);
    /** Forgets the generated table; the index covers the whole memory again. */
    void dropGenerator();
    TTEntry load(size_t idx) const;
    void store(size_t idx, uint64_t saltedKey, uint64_t data);

    // Everything below changes only while no search runs; the entries are shared.
    Slot* table = nullptr; // entry memory: the large-page block or tableVec's data
    uint64_t usedSize = 0; // entries the index addresses
    int idxMul = 0;
    int idxShift = 0;
    uint64_t idxMask = 0;
    uint8_t generation = 0; // 0 to 15
    uint64_t hashSalt = 0;
    uint64_t tableSize = 0; // entries in the memory
    SlotVector tableVec;
    std::shared_ptr<void> tableLP;
    TTStorage tbStorage{*this};
    std::unique_ptr<TBGen<TTStorage>> tbGen; // the generated table, or none
    int notUsedCnt = 0; // consecutive updates for material tbGen does not cover
};

inline uint8_t TTStorage::getByte(uint64_t i) const {
    return reinterpret_cast<const uint8_t*>(tt.table)[offset + i];
}

inline void TTStorage::setByte(uint64_t i, uint8_t v) {
    reinterpret_cast<uint8_t*>(tt.table)[offset + i] = v;
}
