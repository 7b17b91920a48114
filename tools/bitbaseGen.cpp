// Builds the three endgame bit tables of the evaluation by retrograde analysis and writes them
// as the data units src/kpkBitBaseData.cpp, src/krkpBitBaseData.cpp and src/krpkrTableData.cpp:
//   bitbaseGen --write src      regenerate the three files in directory src
//   bitbaseGen --check src      exit 1 when a committed file differs from the generated one
//
// Every table is seen from the side that tries to win, which is white here. The analysis only
// asks "does white win?", so each position is either won for white or not (draws and black wins
// are not told apart); that is all the bit tables need.
//
// Exactness. Every material of at most four men is solved exactly, with every promotion and
// under-promotion followed into the material it creates: KPK (through KQK, KRK, KBK, KNK), KRKP
// (through KRKQ, KRKR, KRKB, KRKN), KRPK, KPKR (through KQKR, KRKR, KBKR, KNKR) and the others
// they lead to. The only approximation is the five-man pawnless material that a KRPKR
// promotion creates, which is not solved: right after the promotion, with black to move, the
// position counts as won when black has a legal move, black cannot capture its way into a
// four-man position that is not won (those are looked up exactly), and white keeps a queen or
// two rooks (KQRKR, KRRKR); a minor-piece promotion (KBRKR, KNRKR) counts as won only when it
// mates at once. Black checkmated is a win, black stalemated is not.
//
// Aggregation over the rook squares that the KRKP and KRPKR indexes leave out. A KRKP bit is
// set when the rook side wins for more than half of the rook squares that give a legal
// position with that placement of kings and pawn. A KRPKR mask bit is set when white wins for
// more than half of the ordered pairs (white rook square, black rook square) that give a legal
// position. A placement with no legal rook squares is not won. A majority keeps the rare rook
// squares that lose the rook at once, or win it, from deciding the class either way.
//
// Run time: about 20 s on 15 cores, 40 s on 4, 2 1/4 minutes on one; memory about 0.9 GB.
// The output does not depend on the number of threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bitBoard.hpp"

namespace {

enum ManType { KING, QUEEN, ROOK, BISHOP, KNIGHT, PAWN };
const char typeLetter[] = "KQRBNP";
constexpr int MAX_MEN = 5;
constexpr int NO_MAN = -1;

struct Man {
    int type;
    bool white;
};

uint64_t bit(int sq) {
    return 1ULL << sq;
}
int fileOf(int sq) {
    return sq & 7;
}
int rankOf(int sq) {
    return sq >> 3;
}

inline uint64_t attacksFrom(int type, bool white, int sq, uint64_t occ) {
    switch (type) {
    case KING:
        return BitBoard::kingAttacks[sq];
    case QUEEN:
        return BitBoard::rookAttacks(sq, occ) | BitBoard::bishopAttacks(sq, occ);
    case ROOK:
        return BitBoard::rookAttacks(sq, occ);
    case BISHOP:
        return BitBoard::bishopAttacks(sq, occ);
    case KNIGHT:
        return BitBoard::knightAttacks[sq];
    default:
        return white ? BitBoard::whitePawnAttacks[sq] : BitBoard::blackPawnAttacks[sq];
    }
}

/** A move of one man; cap is the index of the captured man, promo the new type. */
struct GenMove {
    int8_t man, to, cap, promo;
};

class Material;
struct Unit;

/** Where a capture or promotion leads: the material and, for each of its men, the index of the
 *  man of the old material that becomes it. */
struct Transition {
    Material* target = nullptr;
    int from[MAX_MEN];
};

Material* getMaterial(const std::string& name);

/** One material: its men, how its positions are indexed, and the solved result. Men are kept
 *  in a fixed order: white king, black king, white pieces by type, black pieces by type. */
class Material {
public:
    enum Kind { EXACT, ONE_PLY, NO_WIN };

    std::string name;
    int n = 0;
    Man men[MAX_MEN];
    int pawn = NO_MAN; // the single pawn, if any
    Kind kind = EXACT;
    bool assumeWin = false; // ONE_PLY: value of a quiet black reply
    /** Index digits: order[0] is the frame man (the pawn, or without one the white king),
     *  order[1] the black king, so that king steps touch nearby entries. */
    int order[MAX_MEN];
    int nFrames = 0; // frame squares: pawn on files a-d ranks 2-7, or white king on a1-d4
    /** Bit set: won for white. [0] white to move, [1] black to move. */
    std::vector<uint64_t> won[2];
    Transition trans[MAX_MEN + 1][6]; // [captured man + 1][promotion type or KING for none]

    explicit Material(const std::string& name);
    void prepare();
    void solve();

    uint64_t unitSize() const { return 1ULL << (6 * (n - 1)); }

    /** Mirror that brings a position into the frame: the pawn on files a-d, or the white king
     *  on a1-d4. Pawnless positions use the four mirrors that keep no square in place, so no
     *  position is its own mirror image and move counts stay exact. */
    int frameMirror(const int* sq) const {
        if (pawn != NO_MAN) return fileOf(sq[pawn]) >= 4 ? 7 : 0;
        return (fileOf(sq[0]) >= 4 ? 7 : 0) | (rankOf(sq[0]) >= 4 ? 56 : 0);
    }
    int frameIndex(int sq) const {
        return pawn != NO_MAN ? (rankOf(sq) - 1) * 4 + fileOf(sq) : rankOf(sq) * 4 + fileOf(sq);
    }
    int frameSquare(int f) const {
        return pawn != NO_MAN ? 8 + (f / 4) * 8 + f % 4 : (f / 4) * 8 + f % 4;
    }

    uint64_t index(const int* sq) const {
        int t = frameMirror(sq);
        uint64_t idx = frameIndex(sq[order[0]] ^ t);
        for (int j = n - 1; j >= 1; j--) idx = (idx << 6) | uint64_t(sq[order[j]] ^ t);
        return idx;
    }
    void decode(uint64_t idx, int* sq) const {
        for (int j = 1; j < n; j++) sq[order[j]] = int((idx >> (6 * (j - 1))) & 63);
        sq[order[0]] = frameSquare(int(idx >> (6 * (n - 1))));
    }

    bool probe(const int* sq, bool whiteToMove) const;
    bool onePlyWin(const int* sq) const;

    bool attacked(const int* sq, uint64_t occ, int target, bool byWhite, int skip) const;
    bool legal(const int* sq, bool whiteToMove) const;
    int generate(const int* sq, bool white, bool exitsOnly, GenMove* out) const;
    bool resultAfter(const int* sq, const GenMove& m) const;

private:
    void initEntry(Unit& u, uint64_t i) const;
    void expand(std::vector<Unit>& units, uint64_t e, std::vector<uint64_t>& out) const;
    void solveUnits(std::vector<Unit>& units);
};

std::map<std::string, std::unique_ptr<Material>> materials;

/** Runs f(i) for i in [0, n) on all cores, in chunks. */
template <class F> void parallelFor(uint64_t n, uint64_t chunk, F f) {
    unsigned nThreads = n < 4 * chunk ? 1 : std::max(1u, std::thread::hardware_concurrency());
    std::atomic<uint64_t> next{0};
    auto work = [&]() {
        for (;;) {
            uint64_t b = next.fetch_add(chunk, std::memory_order_relaxed);
            if (b >= n) break;
            uint64_t e = std::min(n, b + chunk);
            for (uint64_t i = b; i < e; i++) f(i);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < nThreads; t++) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
}

/** Runs f(i, out) for i in [0, n) on all cores and returns what the calls appended to out. */
template <class F> std::vector<uint64_t> parallelCollect(uint64_t n, uint64_t chunk, F f) {
    unsigned nThreads = n < 4 * chunk ? 1 : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::vector<uint64_t>> outs(nThreads);
    std::atomic<uint64_t> next{0};
    auto work = [&](unsigned t) {
        for (;;) {
            uint64_t b = next.fetch_add(chunk, std::memory_order_relaxed);
            if (b >= n) break;
            uint64_t e = std::min(n, b + chunk);
            for (uint64_t i = b; i < e; i++) f(i, outs[t]);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < nThreads; t++) threads.emplace_back(work, t);
    work(0);
    for (auto& t : threads) t.join();
    for (unsigned t = 1; t < nThreads; t++)
        outs[0].insert(outs[0].end(), outs[t].begin(), outs[t].end());
    return std::move(outs[0]);
}

int typeOfLetter(char c) {
    return int(std::string(typeLetter).find(c));
}

Material::Material(const std::string& nm) : name(nm) {
    // "KRPvKR": the white men, 'v', the black men.
    bool white = true;
    std::vector<Man> w, b;
    for (char c : nm) {
        if (c == 'v') {
            white = false;
            continue;
        }
        (white ? w : b).push_back(Man{typeOfLetter(c), white});
    }
    auto byType = [](const Man& x, const Man& y) { return x.type < y.type; };
    std::stable_sort(w.begin(), w.end(), byType);
    std::stable_sort(b.begin(), b.end(), byType);
    men[n++] = w[0];
    men[n++] = b[0];
    for (size_t i = 1; i < w.size(); i++) men[n++] = w[i];
    for (size_t i = 1; i < b.size(); i++) men[n++] = b[i];
    int nPawns = 0;
    for (int i = 0; i < n; i++)
        if (men[i].type == PAWN) {
            pawn = i;
            nPawns++;
        }
    if (nPawns > 1 || n > MAX_MEN) {
        std::cerr << "unsupported material " << nm << "\n";
        std::exit(2);
    }
    order[0] = pawn != NO_MAN ? pawn : 0;
    order[1] = 1;
    int k = 2;
    for (int i = 0; i < n; i++)
        if (i != order[0] && i != 1) order[k++] = i;
    nFrames = pawn != NO_MAN ? 24 : 16;

    if (w.size() == 1)
        kind = NO_WIN; // a bare king never mates
    else if (n == 5 && pawn == NO_MAN) {
        kind = ONE_PLY;
        int q = 0, r = 0;
        for (const Man& m : w) {
            q += m.type == QUEEN;
            r += m.type == ROOK;
        }
        assumeWin = q > 0 || r >= 2;
    }
}

std::string materialName(std::vector<Man> ms) {
    std::stable_sort(ms.begin(), ms.end(),
                     [](const Man& x, const Man& y) { return x.type < y.type; });
    std::string w, b;
    for (const Man& m : ms) (m.white ? w : b) += typeLetter[m.type];
    return w + "v" + b;
}

/** Creates the materials that captures and promotions lead to, solving them first. */
void Material::prepare() {
    if (kind != EXACT && kind != ONE_PLY) return;
    for (int cap = NO_MAN; cap < n; cap++) {
        if (cap == 0 || cap == 1) continue; // kings are never captured
        for (int promo = KING; promo <= KNIGHT; promo++) {
            if (promo != KING && pawn == NO_MAN) continue;
            if (cap == NO_MAN && promo == KING) continue; // no change of material
            if (cap == pawn && promo != KING) continue;
            if (kind == ONE_PLY && promo != KING) continue;
            std::vector<std::pair<int, Man>> rest;
            for (int i = 0; i < n; i++) {
                if (i == cap) continue;
                Man m = men[i];
                if (i == pawn && promo != KING) m.type = promo;
                rest.push_back({i, m});
            }
            std::vector<Man> restMen;
            for (auto& r : rest) restMen.push_back(r.second);
            Material* target = getMaterial(materialName(restMen));
            Transition& t = trans[cap + 1][promo];
            t.target = target;
            // Match men by colour and type, in order; equal men are interchangeable.
            bool used[MAX_MEN] = {};
            for (int k = 0; k < target->n; k++) {
                for (size_t r = 0; r < rest.size(); r++) {
                    if (!used[r] && rest[r].second.type == target->men[k].type &&
                        rest[r].second.white == target->men[k].white) {
                        used[r] = true;
                        t.from[k] = rest[r].first;
                        break;
                    }
                }
            }
        }
    }
}

Material* getMaterial(const std::string& name) {
    auto it = materials.find(name);
    if (it != materials.end()) return it->second.get();
    auto m = std::make_unique<Material>(name);
    Material* p = m.get();
    materials[name] = std::move(m);
    p->prepare();
    p->solve();
    return p;
}

/** Whether a man of the given colour attacks target; man skip (captured) is ignored. */
bool Material::attacked(const int* sq, uint64_t occ, int target, bool byWhite, int skip) const {
    for (int i = 0; i < n; i++) {
        if (i == skip || men[i].white != byWhite) continue;
        if (attacksFrom(men[i].type, byWhite, sq[i], occ) & bit(target)) return true;
    }
    return false;
}

/** Distinct squares, no pawn on rank 1 or 8, and the side not to move not in check. */
bool Material::legal(const int* sq, bool whiteToMove) const {
    uint64_t occ = 0;
    for (int i = 0; i < n; i++) {
        if (occ & bit(sq[i])) return false;
        occ |= bit(sq[i]);
    }
    if (pawn != NO_MAN && (rankOf(sq[pawn]) == 0 || rankOf(sq[pawn]) == 7)) return false;
    int k = whiteToMove ? 1 : 0;
    return !attacked(sq, occ, sq[k], whiteToMove, NO_MAN);
}

/** Legal moves of one side; with exitsOnly just captures and pawn moves, the moves that leave
 *  the solved unit. Returns the number of moves. */
int Material::generate(const int* sq, bool white, bool exitsOnly, GenMove* out) const {
    uint64_t own = 0, opp = 0;
    int at[64];
    for (int i = 0; i < n; i++) {
        (men[i].white == white ? own : opp) |= bit(sq[i]);
        at[sq[i]] = i;
    }
    uint64_t occ = own | opp;
    int king = white ? 0 : 1;
    int kingSq = sq[king];
    // Squares the opponent attacks with the king lifted off the board: where the king may not
    // go. A man that shields the king from no slider moves freely unless the king is in check.
    uint64_t danger = 0;
    for (int j = 0; j < n; j++)
        if (men[j].white != white)
            danger |= attacksFrom(men[j].type, !white, sq[j], occ & ~bit(kingSq));
    bool inCheck = danger & bit(kingSq);
    int cnt = 0;
    for (int i = 0; i < n; i++) {
        if (men[i].white != white) continue;
        uint64_t targets;
        if (men[i].type == PAWN) {
            int step = white ? 8 : -8;
            int f = sq[i];
            targets = attacksFrom(PAWN, white, f, occ) & opp;
            if (!(occ & bit(f + step))) {
                targets |= bit(f + step);
                int startRank = white ? 1 : 6;
                if (rankOf(f) == startRank && !(occ & bit(f + 2 * step)))
                    targets |= bit(f + 2 * step);
            }
        } else {
            targets = attacksFrom(men[i].type, white, sq[i], occ) & ~own;
            if (exitsOnly) targets &= opp;
        }
        bool free = i == king;
        if (free)
            targets &= ~danger;
        else
            free = !inCheck && !attacked(sq, occ & ~bit(sq[i]), kingSq, !white, NO_MAN);
        while (targets) {
            int to = BitBoard::extractSquare(targets);
            int cap = (opp & bit(to)) ? at[to] : NO_MAN;
            if (cap == 0 || cap == 1)
                continue; // the opponent king is never captured in a legal position
            if (!free) {
                int tmp[MAX_MEN];
                std::copy(sq, sq + MAX_MEN, tmp);
                tmp[i] = to;
                uint64_t occ2 = (occ & ~bit(sq[i])) | bit(to);
                if (attacked(tmp, occ2, kingSq, !white, cap)) continue;
            }
            bool promotes = men[i].type == PAWN && (rankOf(to) == 0 || rankOf(to) == 7);
            if (promotes) {
                for (int p = QUEEN; p <= KNIGHT; p++)
                    out[cnt++] = GenMove{int8_t(i), int8_t(to), int8_t(cap), int8_t(p)};
            } else {
                out[cnt++] = GenMove{int8_t(i), int8_t(to), int8_t(cap), int8_t(KING)};
            }
        }
    }
    return cnt;
}

/** Whether white wins after a move that leaves the unit (capture or pawn move). */
bool Material::resultAfter(const int* sq, const GenMove& m) const {
    int tmp[MAX_MEN];
    std::copy(sq, sq + MAX_MEN, tmp);
    tmp[m.man] = m.to;
    bool whiteToMove = !men[m.man].white;
    if (m.cap == NO_MAN && m.promo == KING) return probe(tmp, whiteToMove);
    const Transition& t = trans[m.cap + 1][m.promo];
    int sub[MAX_MEN];
    for (int k = 0; k < t.target->n; k++) sub[k] = tmp[t.from[k]];
    return t.target->probe(sub, whiteToMove);
}

bool Material::probe(const int* sq, bool whiteToMove) const {
    switch (kind) {
    case NO_WIN:
        return false;
    case ONE_PLY:
        return !whiteToMove && onePlyWin(sq);
    default: {
        uint64_t idx = index(sq);
        return (won[whiteToMove ? 0 : 1][idx >> 6] >> (idx & 63)) & 1;
    }
    }
}

/** The approximation of a five-man pawnless position with black to move (see the top). */
bool Material::onePlyWin(const int* sq) const {
    GenMove moves[256];
    int cnt = generate(sq, false, false, moves);
    if (cnt == 0) {
        uint64_t occ = 0;
        for (int i = 0; i < n; i++) occ |= bit(sq[i]);
        return attacked(sq, occ, sq[1], true, NO_MAN); // mate, or stalemate
    }
    for (int k = 0; k < cnt; k++) {
        bool win = moves[k].cap != NO_MAN ? resultAfter(sq, moves[k]) : assumeWin;
        if (!win) return false;
    }
    return true;
}

// Entry states while a unit is solved.
constexpr uint8_t ILLEGAL = 255;
constexpr uint8_t ESCAPED = 254; // black to move: a move into a position white does not win
constexpr uint8_t UNKNOWN = 0;   // white to move: no win found yet
constexpr uint8_t WIN = 1;       // white to move: won
constexpr uint8_t LOST = 0;      // black to move: every move loses; above 0 the moves left

/** The entries of one unit: positions that only reach each other by moves that are not
 *  captures or pawn moves. Updated from several threads at once. */
struct Unit {
    uint64_t base, size;
    std::unique_ptr<std::atomic<uint8_t>[]> ws, bs; // white to move, black to move

    Unit(uint64_t b, uint64_t s)
        : base(b), size(s), ws(new std::atomic<uint8_t>[s]), bs(new std::atomic<uint8_t>[s]) {}
};

void Material::initEntry(Unit& u, uint64_t i) const {
    int sq[MAX_MEN] = {};
    decode(u.base + i, sq);
    GenMove moves[256];
    uint8_t v = ILLEGAL;
    if (legal(sq, true)) {
        int cnt = generate(sq, true, true, moves);
        v = UNKNOWN;
        for (int k = 0; k < cnt && v == UNKNOWN; k++)
            if (resultAfter(sq, moves[k])) v = WIN;
    }
    u.ws[i].store(v, std::memory_order_relaxed);
    v = ILLEGAL;
    if (legal(sq, false)) {
        int cnt = generate(sq, false, false, moves);
        int inUnit = 0;
        bool escape = false;
        for (int k = 0; k < cnt && !escape; k++) {
            if (moves[k].cap != NO_MAN || moves[k].man == pawn)
                escape = !resultAfter(sq, moves[k]);
            else
                inUnit++;
        }
        if (cnt == 0) {
            uint64_t occ = 0;
            for (int j = 0; j < n; j++) occ |= bit(sq[j]);
            escape = !attacked(sq, occ, sq[1], true, NO_MAN); // stalemate
        }
        v = escape ? ESCAPED : uint8_t(inUnit);
    }
    u.bs[i].store(v, std::memory_order_relaxed);
}

/** Frontier entries: unit number << 33 | black to move << 32 | entry. */
constexpr uint64_t BLACK_BIT = 1ULL << 32;

/** The positions that move into a position of final value: a white-to-move predecessor of a
 *  lost position is won; a black-to-move predecessor of a won position has one escape less. */
void Material::expand(std::vector<Unit>& units, uint64_t e, std::vector<uint64_t>& out) const {
    Unit& u = units[e >> 33];
    bool blackToMove = e & BLACK_BIT;
    uint64_t i = e & 0xFFFFFFFFu;
    int sq[MAX_MEN] = {};
    decode(u.base + i, sq);
    uint64_t occ = 0;
    for (int j = 0; j < n; j++) occ |= bit(sq[j]);
    bool moverWhite = blackToMove; // the side that made the last move
    // Predecessor entries first, so that their cache misses overlap.
    uint32_t pred[64];
    int np = 0;
    for (int j = 0; j < n; j++) {
        if (men[j].white != moverWhite || men[j].type == PAWN) continue;
        uint64_t from = attacksFrom(men[j].type, moverWhite, sq[j], occ) & ~occ;
        while (from) {
            int tmp[MAX_MEN];
            std::copy(sq, sq + MAX_MEN, tmp);
            tmp[j] = BitBoard::extractSquare(from);
            uint32_t p = uint32_t(index(tmp) - u.base);
            __builtin_prefetch(moverWhite ? &u.ws[p] : &u.bs[p]);
            pred[np++] = p;
        }
    }
    uint64_t unitBits = e & ~(BLACK_BIT | 0xFFFFFFFFu);
    for (int k = 0; k < np; k++) {
        uint32_t p = pred[k];
        if (moverWhite) {
            uint8_t expected = UNKNOWN;
            if (u.ws[p].load(std::memory_order_relaxed) == UNKNOWN &&
                u.ws[p].compare_exchange_strong(expected, WIN, std::memory_order_relaxed))
                out.push_back(unitBits | p);
        } else {
            uint8_t v = u.bs[p].load(std::memory_order_relaxed);
            if (v == ILLEGAL || v == ESCAPED) continue;
            // Every legal move is counted once, so a count never drops below zero.
            if (u.bs[p].fetch_sub(1, std::memory_order_relaxed) == 1)
                out.push_back(unitBits | BLACK_BIT | p);
        }
    }
}

/** Solves units that do not depend on each other: every entry gets its moves out of the units
 *  looked up, then values spread backwards, one ply per round, until nothing changes. */
void Material::solveUnits(std::vector<Unit>& units) {
    for (Unit& u : units) parallelFor(u.size, 4096, [&](uint64_t i) { initEntry(u, i); });
    std::vector<uint64_t> frontier;
    for (size_t k = 0; k < units.size(); k++) {
        Unit& u = units[k];
        std::vector<uint64_t> f = parallelCollect(u.size, 1 << 16, [&](uint64_t i, auto& out) {
            if (u.ws[i].load(std::memory_order_relaxed) == WIN)
                out.push_back(uint64_t(k) << 33 | i);
            if (u.bs[i].load(std::memory_order_relaxed) == LOST)
                out.push_back(uint64_t(k) << 33 | BLACK_BIT | i);
        });
        frontier.insert(frontier.end(), f.begin(), f.end());
    }
    while (!frontier.empty())
        frontier = parallelCollect(frontier.size(), 256,
                                   [&](uint64_t i, auto& out) { expand(units, frontier[i], out); });
    for (Unit& u : units)
        parallelFor(u.size / 64, 64, [&](uint64_t w) {
            uint64_t ww = 0, bw = 0;
            for (int b = 0; b < 64; b++) {
                ww |= uint64_t(u.ws[w * 64 + b].load(std::memory_order_relaxed) == WIN) << b;
                bw |= uint64_t(u.bs[w * 64 + b].load(std::memory_order_relaxed) == LOST) << b;
            }
            won[0][u.base / 64 + w] = ww;
            won[1][u.base / 64 + w] = bw;
        });
}

void Material::solve() {
    if (kind != EXACT) return;
    uint64_t size = unitSize();
    uint64_t total = uint64_t(nFrames) * size;
    won[0].assign(total / 64, 0);
    won[1].assign(total / 64, 0);
    if (pawn == NO_MAN) {
        std::vector<Unit> units;
        units.emplace_back(0, total);
        solveUnits(units);
    } else {
        // The pawn never moves inside a unit; its moves lead to units solved before, the ones
        // nearer promotion. The units of one pawn rank are independent.
        bool white = men[pawn].white;
        for (int step = 0; step < 6; step++) {
            int rank = white ? 6 - step : 1 + step;
            std::vector<Unit> units;
            for (int file = 0; file < 4; file++)
                units.emplace_back(uint64_t(frameIndex(rank * 8 + file)) * size, size);
            solveUnits(units);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The bit tables.

const char* fileNames = "abcdefgh";
std::string squareName(int sq) {
    return std::string(1, fileNames[fileOf(sq)]) + char('1' + rankOf(sq));
}

/** kpkBitBase: bit (((d * 8 + rank(K)) * 4 + file(K)) * 64 + k) * 48 + (P - 8). */
std::vector<uint8_t> buildKpk() {
    Material* m = getMaterial("KPvK");
    std::vector<uint8_t> bytes(24576, 0);
    for (int d = 0; d < 2; d++)
        for (int kr = 0; kr < 8; kr++)
            for (int kf = 0; kf < 4; kf++)
                for (int k = 0; k < 64; k++)
                    for (int p = 8; p < 56; p++) {
                        int sq[MAX_MEN] = {};
                        sq[0] = kr * 8 + kf; // men: white king, black king, white pawn
                        sq[1] = k;
                        sq[2] = p;
                        if (!m->probe(sq, d == 0)) continue;
                        int i = (((d * 8 + kr) * 4 + kf) * 64 + k) * 48 + (p - 8);
                        bytes[i >> 3] |= uint8_t(1 << (i & 7));
                    }
    return bytes;
}

/** krkpBitBase: bit ((((p * 8 + rank(k)) * 4 + file(k)) * 48 + (P - 8)) * 8 + rank(K)) * 8 +
 *  file(K), set when the rook side wins for most rook squares. */
std::vector<uint8_t> buildKrkp() {
    Material* m = getMaterial("KRvKP"); // men: white king, black king, white rook, black pawn
    std::vector<uint8_t> bytes(24576, 0);
    parallelFor(2 * 32 * 48, 1, [&](uint64_t c) {
        int p = int(c / (32 * 48)), kIdx = int(c / 48 % 32), pawnSq = 8 + int(c % 48);
        int k = (kIdx / 4) * 8 + kIdx % 4;
        for (int K = 0; K < 64; K++) {
            int legalCnt = 0, wonCnt = 0;
            for (int r = 0; r < 64; r++) {
                int sq[MAX_MEN] = {K, k, r, pawnSq};
                if (!m->legal(sq, p == 0)) continue;
                legalCnt++;
                wonCnt += m->probe(sq, p == 0);
            }
            if (2 * wonCnt > legalCnt) {
                int i = int(c * 64) + K;
                bytes[i >> 3] |= uint8_t(1 << (i & 7)); // one thread owns each byte
            }
        }
    });
    return bytes;
}

/** krpkrTable: entry ((b * 6 + rank(P) - 1) * 4 + file(P)) * 64 + K, the black-king squares for
 *  which white wins with most placements of the two rooks. */
std::vector<uint64_t> buildKrpkr() {
    Material* m = getMaterial("KRPvKR"); // men: white king, black king, white rook, white pawn,
                                         // black rook
    std::vector<uint64_t> masks(3072, 0);
    parallelFor(3072, 1, [&](uint64_t entry) {
        int K = int(entry % 64), f = int(entry / 64 % 4), r = int(entry / 256 % 6) + 1;
        int b = int(entry / 1536);
        int pawnSq = r * 8 + f;
        for (int bk = 0; bk < 64; bk++) {
            int legalCnt = 0, wonCnt = 0;
            for (int wr = 0; wr < 64; wr++)
                for (int br = 0; br < 64; br++) {
                    int sq[MAX_MEN] = {K, bk, wr, pawnSq, br};
                    if (!m->legal(sq, b == 0)) continue;
                    legalCnt++;
                    wonCnt += m->probe(sq, b == 0);
                }
            if (2 * wonCnt > legalCnt) masks[entry] |= 1ULL << bk;
        }
    });
    return masks;
}

std::string header(const std::string& table) {
    return "// Generated by tools/bitbaseGen (bitbaseGen --write src); do not edit. Check that it\n"
           "// matches with bitbaseGen --check src.\n// " +
           table + "\n// clang-format off\n";
}

std::string hexByte(uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "0x%02x", b);
    return buf;
}

std::string kpkFile(const std::vector<uint8_t>& bytes) {
    std::ostringstream os;
    os << header("King and pawn against king, pawn side as white: bit set = won for the pawn "
                 "side.\n"
                 "// One line per defending king square k; its six bytes are the pawn on ranks "
                 "2..7,\n"
                 "// bit n of a byte the pawn on file n. Blocks by side to move and strong "
                 "king.");
    os << "#include <cstdint>\n\n#include \"endGameEval.hpp\"\n\n";
    os << "extern const uint8_t kpkBitBase[24576] = {\n";
    size_t pos = 0;
    for (int d = 0; d < 2; d++)
        for (int kr = 0; kr < 8; kr++)
            for (int kf = 0; kf < 4; kf++) {
                os << "    // " << (d ? "defending side" : "pawn side") << " to move, strong king "
                   << squareName(kr * 8 + kf) << "\n";
                for (int k = 0; k < 64; k++) {
                    os << "    ";
                    for (int j = 0; j < 6; j++) os << hexByte(bytes[pos++]) << ",";
                    os << " // " << squareName(k) << "\n";
                }
            }
    os << "};\n";
    return os.str();
}

std::string krkpFile(const std::vector<uint8_t>& bytes) {
    std::ostringstream os;
    os << header("King and rook against king and pawn, rook side as white: bit set = the rook "
                 "side\n"
                 "// wins for most rook squares. One line per black pawn square; its eight bytes "
                 "are\n"
                 "// the rook side's king on ranks 1..8, bit n the king on file n. Blocks by side "
                 "to\n"
                 "// move and pawn side's king.");
    os << "#include <cstdint>\n\n#include \"endGameEval.hpp\"\n\n";
    os << "extern const uint8_t krkpBitBase[24576] = {\n";
    size_t pos = 0;
    for (int p = 0; p < 2; p++)
        for (int kr = 0; kr < 8; kr++)
            for (int kf = 0; kf < 4; kf++) {
                os << "    // " << (p ? "pawn side" : "rook side") << " to move, pawn side's king "
                   << squareName(kr * 8 + kf) << "\n";
                for (int P = 8; P < 56; P++) {
                    os << "    ";
                    for (int j = 0; j < 8; j++) os << hexByte(bytes[pos++]) << ",";
                    os << " // pawn " << squareName(P) << "\n";
                }
            }
    os << "};\n";
    return os.str();
}

std::string krpkrFile(const std::vector<uint64_t>& masks) {
    std::ostringstream os;
    os << header(
        "King, rook and pawn against king and rook, pawn side as white: per pawn "
        "square\n"
        "// (files a-d) and white king square, the black-king squares that lose for "
        "most\n"
        "// placements of the rooks. Bit n of a mask is the black king on square n (a1 = 0);\n"
        "// two lines per white king rank, files a..h.");
    os << "#include <cstdint>\n\n#include \"endGameEval.hpp\"\n\n";
    os << "extern const uint64_t krpkrTable[3072] = {\n";
    size_t pos = 0;
    for (int b = 0; b < 2; b++)
        for (int r = 1; r < 7; r++)
            for (int f = 0; f < 4; f++) {
                os << "    // " << (b ? "black" : "white") << " to move, pawn "
                   << squareName(r * 8 + f) << "\n";
                for (int kr = 0; kr < 8; kr++) {
                    os << "    // king on rank " << kr + 1 << "\n";
                    for (int half = 0; half < 2; half++) {
                        os << "   ";
                        for (int kf = 0; kf < 4; kf++) {
                            char buf[32];
                            std::snprintf(buf, sizeof(buf), " 0x%016llxULL,",
                                          (unsigned long long)masks[pos++]);
                            os << buf;
                        }
                        os << "\n";
                    }
                }
            }
    os << "};\n";
    return os.str();
}

bool checkOrWrite(const std::string& path, const std::string& text, bool check) {
    if (check) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        if (!f || ss.str() != text) {
            std::cerr << path << " does not match the generator's output\n";
            return false;
        }
        return true;
    }
    std::ofstream f(path, std::ios::binary);
    f << text;
    if (!f) {
        std::cerr << "cannot write " << path << "\n";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 3 || (std::string(argv[1]) != "--write" && std::string(argv[1]) != "--check")) {
        std::cerr << "usage: bitbaseGen --write DIR | --check DIR\n";
        return 2;
    }
    bool check = std::string(argv[1]) == "--check";
    std::string dir = argv[2];
    auto t0 = std::chrono::steady_clock::now();
    std::string kpk = kpkFile(buildKpk());
    std::string krkp = krkpFile(buildKrkp());
    std::string krpkr = krpkrFile(buildKrpkr());
    bool ok = checkOrWrite(dir + "/kpkBitBaseData.cpp", kpk, check);
    ok = checkOrWrite(dir + "/krkpBitBaseData.cpp", krkp, check) && ok;
    ok = checkOrWrite(dir + "/krpkrTableData.cpp", krpkr, check) && ok;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cerr << "bitbaseGen: " << secs << " s\n";
    return ok ? 0 : 1;
}
