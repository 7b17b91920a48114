#include "tbprobe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "gaviotaLibrary.hpp"
#include "moveGen.hpp"
#include "syzygy/rtb-core-impl.hpp"
#include "util.hpp"

int TBProbe::gaviotaMaxPieces = 0;
std::unordered_map<int, int> TBProbe::longestMate;
std::unordered_map<int, int> TBProbe::maxDTZ;
std::unordered_map<TBProbe::SubMateKey, int, TBProbe::SubMateHash> TBProbe::maxSubMateCache;
// The current* values record the settings last applied, so that initialize can leave a library
// alone when nothing that concerns it has changed.
std::string TBProbe::currentSyzygyPath;
std::string TBProbe::currentGaviotaPath;
int TBProbe::currentGaviotaCacheMB = 0;
int TBProbe::currentGaviotaWdlFraction = 0;
bool TBProbe::oneTimeTablesBuilt = false;

namespace {

/** Material id of a table name such as "KRPvKR", the first side being white. */
constexpr int materialIdOf(const char* name) {
    int id = 0;
    bool white = true;
    for (const char* c = name; *c; c++) {
        int w = 0;
        switch (*c) {
        case 'Q':
            w = MaterialId::WQ;
            break;
        case 'R':
            w = MaterialId::WR;
            break;
        case 'B':
            w = MaterialId::WB;
            break;
        case 'N':
            w = MaterialId::WN;
            break;
        case 'P':
            w = MaterialId::WP;
            break;
        case 'v':
            white = false;
            break;
        // The letter K lands here and adds nothing, since kings are not part of a material id.
        default:
            break;
        }
        // A black piece weighs the same as the white one, 16 bits higher: "KRPvKR" gives WR + WP +
        // (WR << 16).
        id += white ? w : w << 16;
    }
    return id;
}

struct MaterialRow {
    int32_t materialId;
    int32_t value;
};

constexpr MaterialRow longestMateTable[] = {
#include "longestMateTable.inc"
};
static_assert(sizeof(longestMateTable) / sizeof(longestMateTable[0]) == 143,
              "one row per material of 3 to 5 men with a possible win");

constexpr MaterialRow maxDTZTable[] = {
#include "maxDtzTable.inc"
};
static_assert(sizeof(maxDTZTable) / sizeof(maxDTZTable[0]) == 1512,
              "bare kings and every Syzygy material of 3 to 7 men");

// Each row is entered a second time under its colour-swapped id, so lookups need not care which
// side is the stronger one.
void insertBothColours(std::unordered_map<int, int>& map, const MaterialRow* rows, size_t n) {
    for (size_t i = 0; i < n; i++) {
        map[rows[i].materialId] = rows[i].value;
        map[MaterialId::mirror(rows[i].materialId)] = rows[i].value;
    }
}

// The library's piece codes by our piece code; 0 marks EMPTY.
constexpr unsigned char gaviotaPieceCode[PIECE_CODES] = {0, 6, 5, 4, 3, 2, 1, 6, 5, 4, 3, 2, 1};

constexpr int GAVIOTA_CP4 = 4;
// Serves both as the end mark of a square list and as the value for "no en-passant square"; real
// squares are 0 to 63.
constexpr unsigned GAVIOTA_NO_SQUARE = 64;

/** The names of the table files that the library looks for (scheme 4): every material of three
 *  to five men, the side with more pieces first, and of two sides alike in number the one
 *  whose piece comes first in the order q, r, b, n, p. */
const std::vector<std::string>& gaviotaTableNames() {
    static const std::vector<std::string> names = [] {
        const std::string letters = "qrbnp";
        std::vector<std::string> side[4]; // the pieces of one side, by number, in that order
        side[0].push_back("");
        for (int n = 1; n <= 3; n++)
            for (const std::string& s : side[n - 1])
                for (size_t i = s.empty() ? 0 : letters.find(s.back()); i < letters.size(); i++)
                    side[n].push_back(s + letters[i]);
        std::vector<std::string> v;
        const int splits[][2] = {{1, 0}, {2, 0}, {1, 1}, {3, 0}, {2, 1}};
        for (const auto& split : splits)
            for (const std::string& a : side[split[0]])
                for (const std::string& b : side[split[1]])
                    if (split[0] != split[1] || letters.find(a) <= letters.find(b))
                        v.push_back("k" + a + "k" + b + ".gtb.cp4");
        return v;
    }();
    return names;
}

/** The longest directory the library can take: room is left for "/", the longest table file
 *  name and the closing zero. */
size_t gaviotaMaxDirLength() {
    size_t longest = 0;
    for (const std::string& name : gaviotaTableNames()) longest = std::max(longest, name.size());
    return GaviotaLibrary::maxPathLength - 2 - longest;
}

uint32_t readLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool readAt(int fd, uint8_t* buf, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t r = ::pread(fd, buf, n, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        buf += r;
        n -= size_t(r);
        at += r;
    }
    return true;
}

// A block of a table holds 16384 positions; two sides of 64^5 placements make the longest
// offset list any table of five men can need, far below this.
constexpr uint32_t GAVIOTA_MAX_HEADER = 1 << 20;

/** Whether a table file's header fits the file. The first 40 bytes hold, in the 32-bit word
 *  at byte 32, the header's length h; from byte 40 up to h follow the 32-bit offsets of the
 *  compressed blocks and of their end: the first is h, they never fall, and the last, the
 *  length of the data, lies within the file. */
bool gaviotaHeaderFits(int fd, uint64_t size) {
    uint8_t head[40];
    if (size < sizeof(head) + 8 || !readAt(fd, head, sizeof(head), 0)) return false;
    const uint32_t h = readLE32(head + 32);
    if (h < sizeof(head) + 8 || h > size || h > GAVIOTA_MAX_HEADER || (h - sizeof(head)) % 4 != 0)
        return false;
    std::vector<uint8_t> offsets(h - sizeof(head));
    if (!readAt(fd, offsets.data(), offsets.size(), off_t(sizeof(head)))) return false;
    uint32_t last = h;
    for (size_t i = 0; i < offsets.size(); i += 4) {
        const uint32_t o = readLE32(&offsets[i]);
        if (i == 0 ? o != h : o < last) return false;
        last = o;
    }
    return last <= size;
}

enum class GaviotaFile { ABSENT, SOUND, UNUSABLE };

/** ABSENT when nothing of that name exists; SOUND for a regular file whose header fits it;
 *  UNUSABLE for anything else: a FIFO, a device, a folder, and, reported, a file that cannot
 *  be opened or a damaged table. */
GaviotaFile checkGaviotaFile(const std::string& file) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return GaviotaFile::ABSENT;
    const int fd = openRegularFile(file);
    if (fd < 0) {
        // Only a file that is still a regular one was refused for itself (no permission, no
        // descriptor left), not for having gone or been replaced meanwhile.
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            Syzygy::messageWriter("Gaviota table " + file + " cannot be read and is not used");
        return GaviotaFile::UNUSABLE;
    }
    const bool fits = ::fstat(fd, &st) == 0 && gaviotaHeaderFits(fd, uint64_t(st.st_size));
    ::close(fd);
    if (fits) return GaviotaFile::SOUND;
    Syzygy::messageWriter("Gaviota table " + file + " is damaged and not used");
    return GaviotaFile::UNUSABLE;
}

/** file with its directories resolved from the root; empty when that fails. */
std::string absoluteFile(const std::string& file) {
    char* p = ::realpath(file.c_str(), nullptr);
    if (!p) return "";
    std::string r = p;
    std::free(p);
    return r;
}

/** The directories of path, split at ";", to hand to the library. The library opens every
 *  table file it finds there itself, a FIFO too, and relies on their headers, also when it
 *  opens them again during probes. So when any of them is not a sound table file, the library
 *  gets instead a folder of links to the sound ones, the first of each name along the path;
 *  when no such folder can be made, the directories that hold such a file are left out. A
 *  directory too long for the library's file names is left out as well. */
std::vector<std::string> gaviotaDirectories(const std::string& path, TableLinkFolder& links) {
    const size_t maxDirLength = gaviotaMaxDirLength();
    std::vector<std::string> dirs;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find(';', start);
        if (end == std::string::npos) end = path.size();
        if (end - start > maxDirLength)
            Syzygy::messageWriter("Gaviota path left out: " + std::to_string(end - start) +
                                  " characters, at most " + std::to_string(maxDirLength) +
                                  " can be used");
        else if (end > start)
            dirs.push_back(path.substr(start, end - start));
        start = end + 1;
    }

    std::vector<bool> faulty(dirs.size(), false);
    std::vector<std::pair<std::string, std::string>> sound; // name, file
    for (const std::string& name : gaviotaTableNames()) {
        bool found = false;
        for (size_t i = 0; i < dirs.size(); i++) {
            const std::string file = dirs[i] + "/" + name;
            switch (checkGaviotaFile(file)) {
            case GaviotaFile::ABSENT:
                break;
            case GaviotaFile::SOUND:
                if (!found) sound.emplace_back(name, file);
                found = true;
                break;
            case GaviotaFile::UNUSABLE:
                faulty[i] = true;
                break;
            }
        }
    }
    if (std::find(faulty.begin(), faulty.end(), true) == faulty.end()) return dirs;
    // Without a sound table there is nothing to link to, and no folder is needed: the library
    // gets no directory, as it would get an empty folder.
    if (sound.empty()) return {};

    bool made = links.create() && links.path().size() <= maxDirLength;
    for (size_t i = 0; made && i < sound.size(); i++) {
        const std::string target = absoluteFile(sound[i].second);
        made = !target.empty() && links.addLink(sound[i].first, target);
    }
    if (made) return {links.path()};
    links = TableLinkFolder();
    std::vector<std::string> kept;
    for (size_t i = 0; i < dirs.size(); i++) {
        if (!faulty[i])
            kept.push_back(dirs[i]);
        else
            Syzygy::messageWriter("Gaviota path " + dirs[i] +
                                  " left out: no folder for links to its sound tables");
    }
    return kept;
}

bool realGeneratedDTM(const TranspositionTable& tt, const Position& pos, int ply, int& score) {
    return tt.probeDTM(pos, ply, score);
}

// The smaller of the id and its mirror, so that a material and its colour-swapped twin share one
// cache entry. This holds because maxDTZ has the same value for both.
int materialKeyOf(int id) {
    return std::min(id, MaterialId::mirror(id));
}

// The three ways of writing the 50-move marker, by how much a new value knows.
void setMarkerDistance(TranspositionTable::TTEntry& ent, int m) {
    // Zero stands for "no marker yet". Otherwise the value closer to the 50-move limit wins, so a
    // real distance such as 10 replaces the rough 1000, but never the other way round.
    const int old = ent.getEvalScore();
    if (old == 0 || std::abs(m) < std::abs(old)) ent.setEvalScore(m);
}
void setMarkerWDL(TranspositionTable::TTEntry& ent, int m) {
    if (ent.getEvalScore() == 0) ent.setEvalScore(m);
}
void setMarkerDTZ(TranspositionTable::TTEntry& ent, int m) {
    const int old = ent.getEvalScore();
    if (old == 0 || std::abs(old) > 1000) ent.setEvalScore(m);
}

void store(TranspositionTable::TTEntry& ent, int score, int type, int ply) {
    ent.setScore(score, ply);
    ent.setType(type);
}

/** A distance-to-mate score s found at ply with half-move clock h: exact when the mate comes
 *  within the 50-move limit, otherwise a bound of 0 with the plies beyond it as marker. True
 *  when the entry is final. */
bool applyDTM(int s, int ply, int h, TranspositionTable::TTEntry& ent) {
    // A draw does not depend on the clock, so it is final at once.
    if (s == 0) {
        store(ent, 0, T_EXACT, ply);
        return true;
    }
    const int a = std::abs(s);
    // For a mate d plies away |s| is 31999 - ply - d, so the test means d + h <= 100. With ply 3
    // and d 41, |s| is 31955: a clock of 59 gives 0 and the score stands, a clock of 60 gives -1
    // and the mate comes too late.
    if (ply + a - h - 31899 >= 0) {
        store(ent, s, T_EXACT, ply);
        return true;
    }
    store(ent, 0, s > 0 ? T_GE : T_LE, ply);
    // The number of plies by which the mate misses the limit, positive when the side to move is
    // the one winning. In the example with d 41 and a clock of 60 it is 31899 + 60 - 3 - 31955 =
    // 1.
    setMarkerDistance(ent, (s > 0 ? 1 : -1) * (31899 + h - ply - a));
    return false;
}

/** A win/draw/loss or distance-to-zeroing score as a bound. True when it decides the window. */
bool applyBound(int s, int ply, int alpha, int beta, TranspositionTable::TTEntry& ent) {
    if (s > 0) {
        store(ent, s, T_GE, ply);
        return s >= beta;
    }
    if (s < 0) {
        store(ent, s, T_LE, ply);
        return alpha >= s;
    }
    // A draw is stored as exact but still reported as undecided, because a marker in the entry may
    // call for a closer look; callers test for s == 0 themselves.
    store(ent, 0, T_EXACT, ply);
    return false;
}

} // namespace

const TBSources TBSources::real = {realGeneratedDTM, Syzygy::probeWdl, Syzygy::probeDtz};
// A changeable copy of the real sources. The generated and Syzygy probes are called through it,
// whereas Gaviota is reached through gaviotaLibrary.
TBSources TBProbe::sources = TBSources::real;

// ---------------------------------------------------------------------------------------------
// Initialisation

void TBProbe::initialize(const std::string& gtbPath, int cacheMB, const std::string& rtbPath) {
    if (rtbPath != currentSyzygyPath) {
        Syzygy::init(rtbPath);
        currentSyzygyPath = rtbPath;
    }

    // Decided before Gaviota is set up again, so it compares with the previous Gaviota limit.
    const int wdlFraction = Syzygy::largestPieceCount < gaviotaMaxPieces ? 96 : 8;
    // The cache fraction takes part in the comparison, so Gaviota is also set up again when
    // neither the path nor the cache size has changed but the fraction has.
    if (gtbPath != currentGaviotaPath || cacheMB != currentGaviotaCacheMB ||
        wdlFraction != currentGaviotaWdlFraction) {
        gaviotaInit(gtbPath, cacheMB, wdlFraction);
        currentGaviotaPath = gtbPath;
        currentGaviotaCacheMB = cacheMB;
        currentGaviotaWdlFraction = wdlFraction;
    }

    // initMaxDTZ has to come before the maxSubMateForMaterial calls: these read maxDTZ and cache
    // their sums for good, and with an empty map every step would count as 100.
    if (!oneTimeTablesBuilt) {
        initLongestMate();
        initMaxDTZ();
        // The six pawn-only materials of five pawns reach every material of at most five men
        // besides the kings with every possible count of pawn pushes.
        for (int w = 0; w <= 5; w++) {
            std::vector<int> counts(PIECE_CODES, 0);
            counts[WHITE_PAWN] = w;
            counts[BLACK_PAWN] = 5 - w;
            // Five pawns with five pushes each, from their starting rank to the rank before
            // promotion, make 25.
            maxSubMateForMaterial(counts, 25);
        }
        oneTimeTablesBuilt = true;
    }
    // Never below 4, because the generated tables cover up to four men without any table files.
    maxPieces = std::max({4, gaviotaMaxPieces, Syzygy::largestPieceCount});
}

bool TBProbe::tablesAvailable() {
    return Syzygy::largestPieceCount > 0 || gaviotaMaxPieces > 0;
}

void TBProbe::setMessageWriter(void (*message)(const std::string& text),
                               void (*countLine)(const std::string& line)) {
    Syzygy::messageWriter = message;
    Syzygy::countLineWriter = countLine;
}

void TBProbe::initMaxDTZ() {
    insertBothColours(maxDTZ, maxDTZTable, sizeof(maxDTZTable) / sizeof(maxDTZTable[0]));
}

int TBProbe::getMaxDTZ(int materialId) {
    auto it = maxDTZ.find(materialId);
    // An unknown material counts as the full 100 plies, which keeps the sums built on it an upper
    // limit. A negative entry counts as 0, and other values get two plies of slack up to the cap:
    // 60 becomes 62, 99 becomes 100.
    if (it == maxDTZ.end()) return 100;
    if (it->second < 0) return 0;
    return std::min(it->second + 2, 100);
}

// Looks up the sum for the material and the pushes its pawns have left before the promotion rank.
// A white pawn on rank 2 has 6 - 1 = 5, one on rank 7 has 0. Only materials with up to five men
// besides the kings are in the cache.
int TBProbe::maxSubMate(const Position& pos) {
    int pawnMoves = 0;
    for (uint64_t b = pos.pieceTypeBB(WHITE_PAWN); b;)
        pawnMoves += 6 - BitBoard::extractSquare(b) / 8;
    for (uint64_t b = pos.pieceTypeBB(BLACK_PAWN); b;)
        pawnMoves += BitBoard::extractSquare(b) / 8 - 1;
    auto it = maxSubMateCache.find({materialKeyOf(pos.materialId), pawnMoves});
    assert(it != maxSubMateCache.end());
    return it != maxSubMateCache.end() ? it->second : 0;
}

// Upper limit for the plies that follow the next pawn move or capture until mate. It takes the
// worst chain of pushes, captures and promotions and adds the longest distance to zeroing of the
// material reached by each step. Every step uses up a push, a man or a pawn, so the recursion
// ends. counts is changed in place and has its old contents again on return.
int TBProbe::maxSubMateForMaterial(std::vector<int>& counts, int pawnMoves) {
    assert(pawnMoves >= 0 && "pawnMoves >= 0");
    const int pawns = counts[WHITE_PAWN] + counts[BLACK_PAWN];
    // A pawn has at most five pushes, so this combination cannot occur: one pawn with 7 pushes
    // left adds nothing.
    if (pawnMoves > 5 * pawns) return 0;
    const int* weight = MaterialId::pieceWeight;
    int id = 0;
    for (int p = 0; p < PIECE_CODES; p++) id += counts[size_t(p)] * weight[p];
    const SubMateKey key{materialKeyOf(id), pawnMoves};
    auto it = maxSubMateCache.find(key);
    if (it != maxSubMateCache.end()) return it->second;

    // A pawn push ...
    int r = pawnMoves == 0 ? 0 : maxSubMateForMaterial(counts, pawnMoves - 1) + getMaxDTZ(id);
    // ... a capture, of a pawn with up to five pushes it had left ...
    for (int p = 0; p < PIECE_CODES; p++) {
        if (counts[size_t(p)] == 0) continue;
        counts[size_t(p)]--;
        const int maxJ = (p == WHITE_PAWN || p == BLACK_PAWN) ? 5 : 0;
        // The captured pawn takes its unused pushes with it, anywhere from none to five, so each
        // possible remainder is tried.
        for (int j = 0; j <= maxJ && pawnMoves - j >= 0; j++)
            r = std::max(r,
                         maxSubMateForMaterial(counts, pawnMoves - j) + getMaxDTZ(id - weight[p]));
        counts[size_t(p)]++;
    }
    // ... or a promotion.
    for (int white = 1; white >= 0; white--) {
        const int pawn = white ? WHITE_PAWN : BLACK_PAWN;
        if (counts[size_t(pawn)] == 0) continue;
        const int first = white ? WHITE_QUEEN : BLACK_QUEEN;
        for (int piece = first; piece < first + 4; piece++) {
            counts[size_t(pawn)]--;
            counts[size_t(piece)]++;
            // A promotion leaves pawnMoves unchanged, since the count covers only pushes up to the
            // rank before it.
            r = std::max(r, maxSubMateForMaterial(counts, pawnMoves) +
                                getMaxDTZ(id - weight[pawn] + weight[piece]));
            counts[size_t(piece)]--;
            counts[size_t(pawn)]++;
        }
    }
    maxSubMateCache[key] = r;
    return r;
}

// ---------------------------------------------------------------------------------------------
// Syzygy scores

bool TBProbe::syzygyProbeWDL(Position& pos, int ply, int& score, TranspositionTable::TTEntry& ent) {
    // Syzygy tables know no castling, so a position with castle rights has no answer here.
    if (pos.numPieces() > Syzygy::largestPieceCount || pos.castleRights != 0) return false;
    int success = 0;
    const int w = sources.syzygyWdl(pos, success);
    if (success == 0) return false;
    switch (w) {
    case 0:
        score = 0;
        break;
    case 2:
        // A cautious mate score: at most getMaxDTZ plies to the next zeroing move and at most
        // maxSubMate after it. With ply 4, 300 and 60 this gives 31634. The sum has at most 35
        // steps of at most 100 plies, so the result stays well inside the mate range.
        score = 31998 - ply - maxSubMate(pos) - getMaxDTZ(pos.materialId);
        break;
    case -2:
        score = ply + maxSubMate(pos) + getMaxDTZ(pos.materialId) - 31998;
        break;
    case 1:
    case -1:
        score = 0;
        // A win or loss that the 50-move rule turns into a draw. The distance is unknown here, so
        // the coarse 1000 is written only if no marker is present.
        setMarkerWDL(ent, w * 1000);
        break;
    default:
        return false;
    }
    return true;
}

bool TBProbe::syzygyProbeDTZ(Position& pos, int ply, int& score, TranspositionTable::TTEntry& ent) {
    if (pos.numPieces() > Syzygy::largestPieceCount || pos.castleRights != 0) return false;
    int success = 0;
    const int d = sources.syzygyDtz(pos, success);
    if (success == 0) return false;
    if (d == 0) {
        score = 0;
        ent.setEvalScore(0);
        return true;
    }
    const int sign = d > 0 ? 1 : -1;
    const int a = std::abs(d);
    const int h = pos.halfMoveClock;
    const int sum = a + h;
    if (h > 0 && sum == 100) {
        // A distance kept in two-ply steps may read one ply short; only a material whose
        // longest distance reaches the limit tells for sure that none is hidden here.
        auto it = maxDTZ.find(pos.materialId);
        // Reads the map directly, because getMaxDTZ adds two and caps at 100, which would make 98
        // and 99 look like 100.
        if (it == maxDTZ.end() || it->second != 100) return false;
    }
    // This close to zeroing a sum of 101 is left unanswered instead of being called a draw or a
    // win. A distance of 2 with the clock at 99 fails, and with the clock at 100 it is a draw with
    // marker 2.
    if (a <= 2) {
        if (sum > 101) {
            score = 0;
            setMarkerDistance(ent, sign * (sum - 100));
            return true;
        }
        // Returning false makes the caller fall back on what other tables have said.
        if (sum == 101) return false;
    } else if (sum > 100) {
        score = 0;
        if (a > 100)
            setMarkerDTZ(ent, sign * 1000);
        else
            setMarkerDistance(ent, sign * (sum - 100));
        return true;
    }
    // The actual distance a takes the place of the getMaxDTZ estimate in the win/draw/loss score,
    // so this bound is usually tighter. It is still a bound, because the part after zeroing
    // remains a worst case.
    score = sign * (31998 - ply - a - maxSubMate(pos));
    return true;
}

// ---------------------------------------------------------------------------------------------
// The in-tree probe

bool TBProbe::probe(Position& pos, int ply, int alpha, int beta, const TranspositionTable& tt,
                    TranspositionTable::TTEntry& ent, int n) {
    // On true, ent holds a usable score and type. Its evaluation field should be empty on entry,
    // since any value found there is taken for a 50-move marker.
    const int h = pos.halfMoveClock;
    bool gen = false;
    bool stored = false;
    int s = 0;

    if (n <= 4 && sources.generatedDTM(tt, pos, ply, s)) {
        if (applyDTM(s, ply, h, ent)) return true;
        // The mate is known but comes too late for the clock. ent already holds a bound of 0 with
        // a marker, so Gaviota need not be asked for the same distance later.
        gen = true;
    }

    // Win/draw/loss first: cheap, and often enough to decide the window.
    bool wdl = false, asBound = false;
    if (n <= Syzygy::largestPieceCount && syzygyProbeWDL(pos, ply, s, ent)) {
        wdl = true;
        // The win/draw/loss value assumes a clock at zero. With the clock running, a win may
        // already be out of reach, so its score cannot serve as a bound.
        asBound = s == 0 || h == 0;
    } else if (n <= gaviotaMaxPieces && gaviotaProbeWDL(pos, ply, s)) {
        wdl = true;
        // Gaviota takes no account of the 50-move rule, so a five-man win counts only as an
        // outcome, even with the clock at zero.
        asBound = s == 0 || (h == 0 && n <= 4);
    }
    bool mateFirst;
    if (wdl && asBound) {
        if (applyBound(s, ply, alpha, beta, ent)) return true;
        stored = true;
        if (s == 0) {
            const int m = ent.getEvalScore();
            // Without a marker the draw is final. With one it is good enough only if the window
            // does not reach far to the marker's side: for marker 1000, beta 20 ends here, while
            // beta 50 goes on to look for the distance.
            if (m == 0 || (m < 0 && alpha >= -35) || (m > 0 && beta <= 35)) return true;
            mateFirst = true;
        } else {
            mateFirst = alpha < -16000 || beta > 16000;
        }
    } else {
        if (wdl) {
            // With a clock running only the outcome is sure, not the score.
            if (s < 0 && alpha >= 0) {
                store(ent, 0, T_LE, ply);
                return true;
            }
            if (s > 0 && beta <= 0) {
                store(ent, 0, T_GE, ply);
                return true;
            }
        }
        // The window reaches into the mate scores, so an exact distance is worth asking for before
        // a Syzygy bound.
        mateFirst = alpha < -16000 || beta > 16000;
    }

    if (mateFirst) {
        if (!gen && n <= gaviotaMaxPieces && gaviotaProbeDTM(pos, ply, s)) {
            if (applyDTM(s, ply, h, ent)) return true;
            gen = true;
        }
        if (n > Syzygy::largestPieceCount) return gen || stored;
        if (!syzygyProbeDTZ(pos, ply, s, ent)) return gen || stored;
        // Replaces the earlier, weaker entry. The return value of applyBound is not needed,
        // because no other source is left to ask.
        applyBound(s, ply, alpha, beta, ent);
        return true;
    }

    bool result = stored;
    // Here the window lies outside the mate scores, so a distance-to-zeroing bound is likely to
    // settle it and is tried before Gaviota.
    if (n <= Syzygy::largestPieceCount && syzygyProbeDTZ(pos, ply, s, ent)) {
        if (applyBound(s, ply, alpha, beta, ent) || s == 0) return true;
        result = true;
    }
    if (gen) return true;
    if (n <= gaviotaMaxPieces && gaviotaProbeDTM(pos, ply, s)) {
        applyDTM(s, ply, h, ent);
        return true;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Root filter and mate lines

bool TBProbe::filterRootMoves(Position& pos, const MoveList& legalMoves,
                              std::vector<Move>& movesToSearch, const TranspositionTable& tt) {
    const int n = pos.numPieces();
    if (n > maxPieces) return false;
    TranspositionTable::TTEntry rootEnt;
    rootEnt.clear();
    // The full window keeps probe from stopping early at a bound that only satisfies a narrow
    // window.
    if (!probe(pos, 0, -32000, 32000, tt, rootEnt, n)) return false;
    const int v = rootEnt.getScore(0);
    // A lower bound is enough here, since it proves the win as well as an exact score does; an
    // upper bound does not.
    if (rootEnt.getType() == T_LE || v <= 16000) return false; // only a proven win is filtered

    bool proven = false;
    for (int i = 0; i < legalMoves.size; i++) {
        const Move& m = legalMoves[i];
        UndoRecord ui;
        pos.makeMove(m, ui);
        bool keep = true;
        const int nChild = pos.numPieces();
        TranspositionTable::TTEntry ent;
        ent.clear();
        if (nChild <= maxPieces && probe(pos, 1, -32000, 32000, tt, ent, nChild)) {
            const int t = -ent.getScore(1);
            // The child's score is from the opponent's view, so an upper bound there is a lower
            // bound for this move. A move that reaches v this way is known to keep the full value
            // of the root.
            if (t >= v && (ent.getType() == T_EXACT || ent.getType() == T_LE)) proven = true;
            // One point of slack: with v 31950 a move worth 31949 stays and one worth 31948 goes.
            // Moves without a table answer stay too.
            if (t < v - 1) keep = false;
        }
        if (keep) movesToSearch.push_back(m);
        pos.undoMove(m, ui);
    }
    // With such a move available the choice is not restricted. The list is emptied, so that the
    // caller does not take the moves collected so far for a filter.
    if (proven) {
        movesToSearch.clear();
        return false;
    }
    return !movesToSearch.empty();
}

// Exact mate distance without regard to the 50-move rule; callers compare it with the clock
// themselves.
bool TBProbe::probeDTMForPV(Position& pos, int ply, const TranspositionTable& tt, int& score) {
    const int n = pos.numPieces();
    if (n < 5 && sources.generatedDTM(tt, pos, ply, score)) return true;
    return n <= gaviotaMaxPieces && gaviotaProbeDTM(pos, ply, score);
}

void TBProbe::extendPV(const Position& rootPos, std::vector<Move>& pv,
                       const TranspositionTable& tt) {
    Position pos(rootPos);
    int s = 0;
    for (size_t i = 0; i < pv.size(); i++) {
        UndoRecord ui;
        pos.makeMove(pv[i], ui);
        // At ply 0 the mate is 31999 - |s| plies away and has to fit into what is left of the
        // clock: s = 31960 means 39 plies, which fits a clock of 61 but not 62. The line is cut
        // after the first move that reaches such a position, as the tables know the rest.
        if (probeDTMForPV(pos, 0, tt, s) && std::abs(s) > 16000 &&
            31999 - std::abs(s) <= 100 - pos.halfMoveClock) {
            pv.resize(i + 1);
            break;
        }
    }
    // Tested again because the loop may have run out without finding a mate, or pv may have been
    // empty, in which case this is the root position itself.
    if (!probeDTMForPV(pos, 0, tt, s) || std::abs(s) <= 16000 ||
        31999 - std::abs(s) > 100 - pos.halfMoveClock)
        return;

    // Follow the moves that keep the same mate, seen from white, until the mate.
    const int target = pos.whiteToMove ? s : -s;
    for (int k = 1;; k++) {
        MoveList moves;
        MoveGen::generateLegal(pos, moves);
        bool found = false;
        for (int i = 0; i < moves.size && !found; i++) {
            UndoRecord ui;
            pos.makeMove(moves[i], ui);
            int c = 0;
            // Passing k as the ply cancels the shrinking distance, so a best move keeps the score
            // constant: 39 plies at ply 0 and 38 plies at ply 1 both give 31960. The sign is
            // brought to white's view because the side to move alternates.
            if (probeDTMForPV(pos, k, tt, c) && (pos.whiteToMove ? c : -c) == target) {
                pv.push_back(moves[i]);
                found = true;
            } else {
                // Only a rejected move is taken back. The matching one stays on the board, and the
                // next round continues from there.
                pos.undoMove(moves[i], ui);
            }
        }
        // At the mate there are no legal moves left, so nothing is found and the line ends; a
        // failed probe ends it as well.
        if (!found) return;
    }
}

// ---------------------------------------------------------------------------------------------
// Gaviota adapter

void TBProbe::gaviotaInit(const std::string& path, int cacheMB, int wdlFraction) {
    assert(cacheMB >= 1 && cacheMB <= 2047);
    GaviotaLibrary& lib = *gaviotaLibrary;
    gaviotaMaxPieces = 0;

    TableLinkFolder links;
    const char** paths = lib.pathsInit();
    for (const std::string& dir : gaviotaDirectories(path, links))
        paths = lib.pathsAdd(paths, dir.c_str());

    // Below 2^31 since the size is at most 2047 MB.
    const size_t cacheBytes = size_t(uint32_t(cacheMB) * 1048576u);
    if (lib.initialized) {
        lib.restart(0, GAVIOTA_CP4, paths);
        lib.cacheRestart(cacheBytes, wdlFraction);
    } else {
        lib.init(0, GAVIOTA_CP4, paths);
        lib.cacheInit(cacheBytes, wdlFraction);
        lib.initialized = true;
    }
    // The old list and folder go only now: until the restart the library may still use them.
    if (lib.paths) lib.pathsDone(lib.paths);
    lib.paths = paths;
    lib.links = std::move(links);

    const unsigned mask = lib.availability();
    int n = 0;
    if (mask & 0x03) n = 3;
    if (mask & 0x0c) n = 4;
    if (mask & 0x30) n = 5;
    gaviotaMaxPieces = n;
}

void TBProbe::initLongestMate() {
    insertBothColours(longestMate, longestMateTable,
                      sizeof(longestMateTable) / sizeof(longestMateTable[0]));
}

void TBProbe::fillGaviotaArgs(const Position& pos, GaviotaProbeArgs& args) {
    args.side = pos.whiteToMove ? 0 : 1;
    args.epSquare = pos.enPassantSquare >= 0 ? pos.enPassantSquare : int(GAVIOTA_NO_SQUARE);
    const int cr = pos.castleRights;
    // The library has its own bit order for castling, so each right is translated separately.
    args.castling = ((cr & WHITE_LONG_CASTLE) ? 4 : 0) | ((cr & WHITE_SHORT_CASTLE) ? 8 : 0) |
                    ((cr & BLACK_LONG_CASTLE) ? 1 : 0) | ((cr & BLACK_SHORT_CASTLE) ? 2 : 0);

    auto fillSide = [&pos](uint64_t men, bool white, unsigned* squares, unsigned char* pieces) {
        int n = 0;
        // extractSquare also clears the bit in men, which moves the loop on. The arrays need room
        // for 16 men and the end mark.
        while (men && n < 16) {
            const int sq = BitBoard::extractSquare(men);
            const int p = pos.getPiece(sq);
            assert(white ? Piece::isWhite(p) : Piece::isBlack(p));
            (void)white;
            squares[n] = unsigned(sq);
            pieces[n] = gaviotaPieceCode[p];
            n++;
        }
        squares[n] = GAVIOTA_NO_SQUARE;
        pieces[n] = 0;
    };
    fillSide(pos.whitePieces, true, args.whiteSquares, args.whitePieces);
    fillSide(pos.blackPieces, false, args.blackSquares, args.blackPieces);
    args.materialId = pos.materialId;
}

bool TBProbe::gaviotaProbeDTM(Position& pos, int ply, int& score) {
    return gaviotaProbe<true>(pos, ply, score);
}

bool TBProbe::gaviotaProbeWDL(Position& pos, int ply, int& score) {
    return gaviotaProbe<false>(pos, ply, score);
}

void TBProbe::gaviotaDTMEnPassant(Position& pos, int ply, int& score, bool& ok) {
    gaviotaEnPassant<true>(pos, ply, score, ok);
}

void TBProbe::gaviotaWDLEnPassant(Position& pos, int ply, int& score, bool& ok) {
    gaviotaEnPassant<false>(pos, ply, score, ok);
}

// Concurrent probes into the library's cache return wrong distances while the cache fills, so
// the library is entered by one search thread at a time.
static std::mutex gaviotaProbeMutex;

// Asks the library for a distance (dtm) or only for the outcome, and returns false with score
// untouched when there is no usable answer from it. Only a draw with an en-passant square set
// needs the extra look at the captures.
template <bool dtm> bool TBProbe::gaviotaProbe(Position& pos, int ply, int& score) {
    if (pos.numPieces() > gaviotaMaxPieces) return false;
    GaviotaProbeArgs a;
    fillGaviotaArgs(pos, a);
    const GaviotaLibrary& lib = *gaviotaLibrary;
    unsigned info = 7;
    int s = 0;
    std::unique_lock<std::mutex> libLock(gaviotaProbeMutex);
    if (dtm) {
        unsigned plies = 0;
        if (!lib.probeDTM(unsigned(a.side), unsigned(a.epSquare), unsigned(a.castling),
                          a.whiteSquares, a.blackSquares, a.whitePieces, a.blackPieces, &info,
                          &plies))
            return false;
        // The library answers by colour: 0 draw, 1 white mates, 2 black mates. The score is first
        // built for white and turned to the side to move's view after the lock is released.
        if (info == 1 || info == 2) {
            // A distance that would not make a mate score is a damaged table, not an answer.
            if (plies > unsigned(15998 - ply)) return false;
            s = 31999 - int(plies) - ply;
        }
    } else {
        if (!lib.probeWDL(unsigned(a.side), unsigned(a.epSquare), unsigned(a.castling),
                          a.whiteSquares, a.blackSquares, a.whitePieces, a.blackPieces, &info))
            return false;
        if (info == 1 || info == 2) {
            auto it = longestMate.find(a.materialId);
            if (it == longestMate.end()) return false;
            // Without a distance, the score for the longest mate of this material stands in, so
            // the real mate is at least as good for the winner.
            s = it->second - ply;
        }
    }
    // Must be released before gaviotaEnPassant, which calls gaviotaProbe again; the mutex is not
    // recursive and the thread would block itself. The earlier returns release it through the
    // destructor.
    libLock.unlock();
    if (info == 2)
        s = -s;
    else if (info != 1 && info != 0)
        return false;
    if (!pos.whiteToMove) s = -s;
    score = s;
    if (s != 0 || pos.enPassantSquare < 0) return true;

    bool ok = true;
    gaviotaEnPassant<dtm>(pos, ply, score, ok);
    return ok;
}

// The library may answer "draw" for a position whose only legal moves are en-passant captures;
// such a position is worth its best capture.
template <bool dtm> void TBProbe::gaviotaEnPassant(Position& pos, int ply, int& score, bool& ok) {
    const bool inCheck = MoveGen::inCheck(pos);
    MoveList moves;
    if (inCheck)
        MoveGen::generateEvasions(pos, moves);
    else
        MoveGen::generatePseudoLegal(pos, moves);
    const int pawn = pos.whiteToMove ? WHITE_PAWN : BLACK_PAWN;
    bool found = false;
    int best = 0;
    for (int i = 0; i < moves.size; i++) {
        const Move m = moves[i];
        const bool epCapture = m.to == pos.enPassantSquare && pos.getPiece(m.from) == pawn;
        if (!MoveGen::isLegal(pos, m, inCheck)) continue;
        // One other legal move means the library's draw already counts a real alternative, so
        // score stays as it is.
        if (!epCapture) return;
        UndoRecord ui;
        pos.makeMove(m, ui);
        int childScore = 0;
        // An en-passant capture leaves no new en-passant square, so this call does not come back
        // here and the recursion is one level deep.
        const bool probed = gaviotaProbe<dtm>(pos, ply + 1, childScore);
        pos.undoMove(m, ui);
        if (!probed) {
            ok = false;
            return;
        }
        // The first capture sets best directly. Starting from max with 0 would hide a loss when
        // every capture loses.
        best = found ? std::max(best, -childScore) : -childScore;
        found = true;
    }
    // With no legal move at all the draw stands.
    if (found) score = best;
}
