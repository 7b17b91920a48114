// Fits the free entries of the evaluation's square tables (src/evalTables/) to game results:
// quiet positions from the self-play driver's games, labelled 1, 1/2 or 0 for white, and the
// static evaluation turned into an expected score by a logistic curve. Entries that share a
// parameter number move together (ties and symmetry), negated numbers move oppositely, fixed
// entries stay, and every value stays inside its table's range. Coordinate descent: each
// parameter in turn tries a step up and down and keeps a change that lowers the mean squared
// error. The result does not depend on the thread count; the same data, seed and settings give
// the same tables.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "computerPlayer.hpp"
#include "evaluate.hpp"
#include "moveGen.hpp"
#include "parameters.hpp"
#include "textio.hpp"
#include "util.hpp"

namespace {

const char* const usage =
    "usage: tune -data FILE [options]\n"
    "  -data FILE     positions written by selfPlay -positions (\"FEN;result;move\"), repeatable\n"
    "  -out DIR       where the table files are written (default: print the error only)\n"
    "  -seed N        seed of the sample drawn from the data (default 1)\n"
    "  -sample N      use at most N positions (default: all)\n"
    "  -passes N      descent passes per step size (default 2)\n"
    "  -steps LIST    step sizes, largest first (default 8,4,2,1)\n"
    "  -threads N     threads for the evaluations (default 1; the result does not depend on it)\n"
    "  -maxchange N   keep every value within N of where it started (default: no limit)\n"
    "  -tables LIST   names of the tables to fit (default: all square tables)\n"
    "Positions in check, and those where the game's move captured or promoted, are skipped.\n"
    "Entries tied to the given rows of the tables (one or more per table) are never changed.\n";

// The pointers lead to the tables the evaluation itself uses, so a value written through one is
// seen by the next staticEval, and copies of a Table still share the same data. mirror is null for
// a table without a flipped twin. piece selects the slot of Sample::occupied that tells which
// samples the table can affect.
struct Table {
    const char* name;
    const char* file;
    ParamTable<64>* table;
    ParamTableMirrored* mirror;
    int piece; // white piece code whose squares the table scores
};

std::vector<Table> allTables() {
    return {
        {"KingTableMG", "kingTableMG.inc", &KingTableMG, &KingTableMGMirror, WHITE_KING},
        {"KingTableEG", "kingTableEG.inc", &KingTableEG, &KingTableEGMirror, WHITE_KING},
        {"PawnTableMG", "pawnTableMG.inc", &PawnTableMG, &PawnTableMGMirror, WHITE_PAWN},
        {"PawnTableEG", "pawnTableEG.inc", &PawnTableEG, &PawnTableEGMirror, WHITE_PAWN},
        {"KnightTableMG", "knightTableMG.inc", &KnightTableMG, &KnightTableMGMirror, WHITE_KNIGHT},
        {"KnightTableEG", "knightTableEG.inc", &KnightTableEG, &KnightTableEGMirror, WHITE_KNIGHT},
        {"BishopTableMG", "bishopTableMG.inc", &BishopTableMG, &BishopTableMGMirror, WHITE_BISHOP},
        {"BishopTableEG", "bishopTableEG.inc", &BishopTableEG, &BishopTableEGMirror, WHITE_BISHOP},
        {"QueenTableMG", "queenTableMG.inc", &QueenTableMG, &QueenTableMGMirror, WHITE_QUEEN},
        {"QueenTableEG", "queenTableEG.inc", &QueenTableEG, &QueenTableEGMirror, WHITE_QUEEN},
        {"RookTable", "rookTable.inc", &RookTable, &RookTableMirror, WHITE_ROOK},
        {"KnightOutpostBonus", "knightOutpostBonus.inc", &KnightOutpostBonus, nullptr,
         WHITE_KNIGHT},
        {"ProtectedPawnBonus", "protectedPawnBonus.inc", &ProtectedPawnBonus, nullptr, WHITE_PAWN},
        {"AttackedPawnBonus", "attackedPawnBonus.inc", &AttackedPawnBonus, nullptr, WHITE_PAWN},
    };
}

/** Rows whose values the evaluation's design gives (rank 1 to 8), and with them every entry
 *  tied to them; they are never fitted. */
struct GivenRow {
    const char* table;
    int rank;
};
const GivenRow givenRows[] = {
    {"KingTableMG", 1},        {"KingTableEG", 8},        {"PawnTableMG", 7},
    {"PawnTableEG", 6},        {"KnightTableMG", 8},      {"KnightTableEG", 5},
    {"BishopTableMG", 1},      {"BishopTableEG", 8},      {"QueenTableMG", 1},
    {"QueenTableEG", 5},       {"RookTable", 7},          {"KnightOutpostBonus", 6},
    {"KnightOutpostBonus", 5}, {"KnightOutpostBonus", 4}, {"ProtectedPawnBonus", 7},
    {"AttackedPawnBonus", 3},
};
/** The centre value of BishopTableEG (d5, diagram index 27) is given too. */
const GivenRow givenCentre = {"BishopTableEG", 0};

// Table indices start at rank 8, so rank r is row 8 - r: rank 7 covers indices 8 to 15 and rank 1
// covers 56 to 63. The extra centre square is index 27, row 3 and column 3.
bool isGiven(const std::string& table, int index) {
    for (const GivenRow& g : givenRows)
        if (table == g.table && index / 8 == 8 - g.rank) return true;
    return table == givenCentre.table && index == 27;
}

/** One free parameter: a table and its parameter number. */
struct FreeParam {
    int table;
    int parNo;
    // Centre of the window that -maxchange allows; it stays the same while the table value moves.
    int start;        // value before fitting
    uint64_t squares; // table entries it sets, seen from either side
};

// Reversing the bytes swaps row r with row 7 - r and keeps the file, the same mapping as index ^
// 56: bit 12 becomes bit 52.
uint64_t flipRanks(uint64_t b) {
    return __builtin_bswap64(b);
}

// One labelled position in compact form. The occupancy masks are computed once at loading, so
// choosing the samples for a parameter needs one AND per sample and no unpacking of the board.
struct Sample {
    SerializedPosition pos;
    float result;         // for white
    uint64_t occupied[7]; // by white piece code: squares of that piece type of either colour,
                          // seen from either side
};

int pieceTypeIndex(int whiteCode) {
    return whiteCode; // WHITE_KING 1 .. WHITE_PAWN 6
}

// Reads lines of the form FEN;result;move and appends the usable ones to out, so several files can
// be gathered by repeated calls. Malformed lines are skipped silently; false means only that the
// file could not be opened, and a file without a usable line still gives true.
bool loadData(const std::string& file, std::vector<Sample>& out) {
    std::ifstream is(file);
    if (!is) return false;
    std::string line;
    while (std::getline(is, line)) {
        const size_t a = line.find(';');
        // When the first semicolon is missing, b takes npos from a, so the one test below catches
        // a line with too few separators.
        const size_t b = a == std::string::npos ? a : line.find(';', a + 1);
        if (b == std::string::npos) continue;
        const std::string res = line.substr(a + 1, b - a - 1);
        float r;
        if (res == "1-0")
            r = 1;
        else if (res == "0-1")
            r = 0;
        else if (res == "1/2-1/2")
            r = 0.5f;
        else
            continue;
        Position pos;
        try {
            pos = TextIO::readFEN(line.substr(0, a));
        } catch (const ChessParseError&) {
            continue;
        }
        if (MoveGen::inCheck(pos)) continue;
        const Move m = TextIO::uciStringToMove(line.substr(b + 1));
        // An occupied target square means a capture. Castling with the king's target square empty
        // passes this test and stays in the data.
        if (m.isEmpty() || m.promotion != EMPTY || pos.getPiece(m.to) != EMPTY) continue;
        const int mover = Piece::makeWhite(pos.getPiece(m.from));
        // En passant lands on an empty square, so the test above misses it; a pawn that changes
        // file without taking a piece on its target square gives it away.
        if (mover == WHITE_PAWN && (m.to & 7) != (m.from & 7)) continue; // en passant
        Sample s;
        pos.serialize(s.pos);
        s.result = r;
        for (int p = WHITE_KING; p <= WHITE_PAWN; p++) {
            const uint64_t bb = pos.pieceTypeBB(p) | pos.pieceTypeBB(Piece::makeBlack(p));
            // With both the mask and its flip set, one mask serves both colours, and it does not
            // matter from which end the ranks are numbered. The price is that some samples are
            // evaluated although the parameter does not touch them, which costs time but not
            // correctness.
            s.occupied[pieceTypeIndex(p)] = bb | flipRanks(bb);
        }
        out.push_back(s);
    }
    return true;
}

// Holds the samples, their current scores and the logistic scale. Call evaluateAll first, then
// fitScale, then tryStep as often as wanted: evals starts as zeros, and the later calls compare
// against it. The samples and tables are held by reference, so they must outlive the tuner, and
// the number of samples must not change because evals is sized once.
class Tuner {
public:
    Tuner(std::vector<Sample>& samples0, std::vector<Table>& tables0, int threads0)
        : samples(samples0), tables(tables0), threads(threads0), evals(samples0.size()) {}

    /** Expected score for white of a white-view evaluation. */
    double predict(int eval) const { return 1.0 / (1.0 + std::pow(10.0, -k * eval / 400.0)); }

    /** Evaluates, with fresh caches, the samples that can feel parameter p (all samples when p
     *  is null): their indices go to which, their white-view scores to out. */
    void evaluate(const FreeParam* p, std::vector<int>& out, std::vector<uint32_t>& which) {
        which.clear();
        for (uint32_t i = 0; i < samples.size(); i++)
            if (!p || (samples[i].occupied[tables[size_t(p->table)].piece] & p->squares))
                which.push_back(i);
        out.resize(which.size());
        // Threads claim blocks of 1024 by raising this counter. With 2500 selected samples, blocks
        // 0 and 1 are full, block 2 covers 2048 to 2499, and a thread that draws block 3 stops
        // because 3072 is past the end.
        std::atomic<size_t> nextChunk{0};
        const size_t chunk = 1024;
        auto work = [&]() {
            // Each thread has its own caches, made anew in each call, so threads share no cache
            // and no entry from before a table change can answer for the new values.
            auto caches = EvalCaches::create();
            Evaluate ev(*caches);
            ev.whiteContempt = 0;
            while (true) {
                const size_t c = nextChunk++;
                if (c * chunk >= which.size()) return;
                for (size_t j = c * chunk; j < std::min(which.size(), (c + 1) * chunk); j++) {
                    Position pos;
                    pos.deserialize(samples[which[j]].pos);
                    const int s = ev.staticEval(pos);
                    // staticEval scores from the side to move, while results are stored for white:
                    // 50 with black to move becomes -50. Each j is written by one thread only, so
                    // no lock is needed and the order of the results does not depend on
                    // scheduling.
                    out[j] = pos.whiteToMove ? s : -s;
                }
            }
        };
        std::vector<std::thread> ts;
        // The calling thread works too, so this starts threads - 1 helpers, and none for a single
        // thread.
        for (int t = 1; t < threads; t++) ts.emplace_back(work);
        work();
        for (std::thread& t : ts) t.join();
    }

    double error(const std::vector<int>& ev, const std::vector<uint32_t>& which) const {
        double sum = 0;
        for (size_t j = 0; j < which.size(); j++) {
            const double d = samples[which[j]].result - predict(ev[j]);
            sum += d * d;
        }
        return sum;
    }

    // Mean squared error from the stored scores, without evaluating a position. It needs at least
    // one sample, and it is current because tryStep updates evals whenever it keeps a change.
    double totalError() const {
        double sum = 0;
        for (size_t i = 0; i < samples.size(); i++) {
            const double d = samples[i].result - predict(evals[i]);
            sum += d * d;
        }
        return sum / double(samples.size());
    }

    void evaluateAll() {
        std::vector<int> out;
        std::vector<uint32_t> which;
        evaluate(nullptr, out, which);
        for (size_t j = 0; j < which.size(); j++) evals[which[j]] = out[j];
    }

    /** The logistic scale that fits the current evaluations best. */
    void fitScale() {
        double lo = 0.1, hi = 3.0;
        for (int it = 0; it < 60; it++) {
            const double m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
            k = m1;
            const double e1 = totalError();
            k = m2;
            const double e2 = totalError();
            if (e1 < e2)
                hi = m2;
            else
                lo = m1;
        }
        // The probes left k at the last m2 they tried, so it has to be set once more.
        k = (lo + hi) / 2;
    }

    static int getParam(const Table& t, int parNo) {
        for (int i = 0; i < 64; i++)
            if (t.table->parNo[i] == parNo) return t.table->table[i];
        return 0;
    }

    // Writes all entries tied to the parameter, so ties and symmetry hold after every change. For
    // parameter 3 and value 12, entries numbered 3 become 12 and those numbered -3 become -12.
    static void setParam(const Table& t, int parNo, int value) {
        for (int i = 0; i < 64; i++) {
            if (t.table->parNo[i] == parNo)
                t.table->table[i] = value;
            else if (t.table->parNo[i] == -parNo)
                t.table->table[i] = -value;
        }
        // The flipped copy must follow at once, or the two colours would be scored from different
        // values.
        if (t.mirror)
            for (int i = 0; i < 64; i++) t.mirror->table[i] = t.table->table[i ^ 56];
    }

    /** Tries value + delta for the parameter; keeps it and returns true when the error falls. */
    bool tryStep(const FreeParam& p, int delta) {
        const Table& t = tables[size_t(p.table)];
        const int old = getParam(t, p.parNo);
        // The step is cut to the table's range and then to the window around the start. With start
        // 10, maxchange 5 and a current value of 14, a step of 8 asks for 22 and gets 15, if the
        // range allows it.
        int v = std::min(t.table->maxValue, std::max(t.table->minValue, old + delta));
        if (maxChange >= 0) v = std::min(p.start + maxChange, std::max(p.start - maxChange, v));
        // The value already sits at a limit, so there is nothing to evaluate.
        if (v == old) return false;
        setParam(t, p.parNo, v);
        std::vector<int> out;
        std::vector<uint32_t> which;
        evaluate(&p, out, which);
        // Samples outside which cannot change their score, so comparing the two sums over this
        // subset decides the same as comparing the total error would, at less cost.
        double before = 0, after = 0;
        for (size_t j = 0; j < which.size(); j++) {
            const double r = samples[which[j]].result;
            const double d0 = r - predict(evals[which[j]]), d1 = r - predict(out[j]);
            before += d0 * d0;
            after += d1 * d1;
        }
        // The comparison is strict: a tie restores the old value. A parameter that no sample feels
        // gives 0 against 0 and therefore stays where it was.
        if (after < before) {
            // The new scores become the baseline for the next parameter; without this, later steps
            // would be compared with tables no longer in use.
            for (size_t j = 0; j < which.size(); j++) evals[which[j]] = out[j];
            return true;
        }
        setParam(t, p.parNo, old);
        return false;
    }

    double k = 1.0;
    // Counted from FreeParam::start and not from the last kept value, so repeated steps cannot add
    // up beyond it.
    int maxChange = -1; // no limit when negative

private:
    std::vector<Sample>& samples;
    std::vector<Table>& tables;
    int threads;
    // White-view score of each sample under the current tables, in the order of samples.
    std::vector<int> evals;
};

/** Rewrites the number rows of a table file, keeping its comment lines and layout. */
bool writeTable(const std::string& path, const int values[64]) {
    std::ifstream is(path);
    if (!is) return false;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(is, line)) lines.push_back(line);
    is.close();
    int row = 0;
    for (std::string& l : lines) {
        if (trim(l).compare(0, 2, "//") == 0 || trim(l).empty()) continue;
        if (row >= 8) return false;
        const size_t firstComma = l.find(',');
        const size_t comment = l.find("//");
        // A row starts with one space, so a first comma at column 5 means fields of width 4, and
        // writing them back puts the comma at column 5 again. A longer number widens its own row
        // only.
        size_t width = firstComma == std::string::npos ? 5 : firstComma - 1;
        for (int c = 0; c < 8; c++)
            width = std::max(width, std::to_string(values[8 * row + c]).size());
        std::ostringstream os;
        os << ' ';
        for (int c = 0; c < 8; c++) os << std::setw(int(width)) << values[8 * row + c] << ',';
        if (comment != std::string::npos) os << ' ' << l.substr(comment);
        l = os.str();
        row++;
    }
    if (row != 8) return false;
    std::ofstream os(path, std::ios::trunc);
    for (const std::string& l : lines) os << l << '\n';
    return bool(os);
}

} // namespace

// Returns 0 on success, 2 for bad arguments or unusable data, and 1 when a table file cannot be
// rewritten.
int main(int argc, char** argv) {
    std::vector<std::string> dataFiles;
    std::string outDir;
    uint64_t seed = 1;
    long long sampleSize = 0;
    int passes = 2, threads = 1, maxChange = -1;
    std::vector<int> steps{8, 4, 2, 1};
    std::vector<std::string> only;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Every option takes a value, so a lone last argument is an error whatever it is.
        if (i + 1 >= argc) {
            std::cerr << usage;
            return 2;
        }
        const std::string v = argv[++i];
        long long n = 0;
        bool ok = true;
        if (a == "-data")
            dataFiles.push_back(v);
        else if (a == "-out")
            outDir = v;
        else if (a == "-seed")
            ok = stringToNumber(v, n), seed = uint64_t(n);
        else if (a == "-sample")
            ok = stringToNumber(v, sampleSize) && sampleSize > 0;
        else if (a == "-passes")
            ok = stringToNumber(v, passes) && passes > 0;
        else if (a == "-threads")
            ok = stringToNumber(v, threads) && threads > 0;
        else if (a == "-maxchange")
            ok = stringToNumber(v, maxChange) && maxChange >= 0;
        else if (a == "-steps" || a == "-tables") {
            std::string list = v;
            // Turns 8,4,2,1 into words that splitString can separate; the list given replaces the
            // default one.
            std::replace(list.begin(), list.end(), ',', ' ');
            std::vector<std::string> words;
            splitString(list, words);
            if (a == "-tables") {
                only = words;
            } else {
                steps.clear();
                for (const std::string& w : words) {
                    int s;
                    ok = ok && stringToNumber(w, s) && s > 0;
                    steps.push_back(s);
                }
            }
        } else
            ok = false;
        if (!ok) {
            std::cerr << usage;
            return 2;
        }
    }
    if (dataFiles.empty()) {
        std::cerr << usage;
        return 2;
    }

    ComputerPlayer::initEngine();

    std::vector<Sample> samples;
    for (const std::string& f : dataFiles) {
        if (!loadData(f, samples)) {
            std::cerr << "cannot read " << f << std::endl;
            return 2;
        }
    }
    // A full shuffle from the end: element i - 1 is swapped with one of the first i. Cutting the
    // list afterwards leaves a random sample over all data files together, fixed by the seed and
    // the order of the files.
    Random rnd(seed);
    for (size_t i = samples.size(); i > 1; i--)
        std::swap(samples[i - 1], samples[size_t(rnd.nextU64() % i)]);
    if (sampleSize > 0 && size_t(sampleSize) < samples.size()) samples.resize(size_t(sampleSize));
    std::cout << "positions: " << samples.size() << std::endl;
    // An empty set would make the mean error divide by zero.
    if (samples.empty()) return 2;

    std::vector<Table> tables;
    for (const Table& t : allTables())
        if (only.empty() || std::find(only.begin(), only.end(), t.name) != only.end())
            tables.push_back(t);
    std::vector<FreeParam> params;
    for (size_t ti = 0; ti < tables.size(); ti++) {
        int maxNo = 0;
        for (int i = 0; i < 64; i++) maxNo = std::max(maxNo, std::abs(tables[ti].table->parNo[i]));
        // Numbering starts at 1, so entries with parameter number 0 never become free. One given
        // square is enough to hold back the whole parameter, since its tied entries could not move
        // without it. Unused numbers leave squares at 0 and are passed over.
        for (int k = 1; k <= maxNo; k++) {
            uint64_t squares = 0;
            bool given = false;
            for (int i = 0; i < 64; i++) {
                if (std::abs(tables[ti].table->parNo[i]) != k) continue;
                squares |= 1ULL << i;
                given = given || isGiven(tables[ti].name, i);
            }
            if (squares && !given)
                params.push_back(
                    {int(ti), k, Tuner::getParam(tables[ti], k), squares | flipRanks(squares)});
        }
    }
    std::cout << "parameters: " << params.size() << std::endl;

    Tuner tuner(samples, tables, threads);
    tuner.maxChange = maxChange;
    tuner.evaluateAll();
    // The scale is fitted once, to the starting tables, and then held, so the errors printed
    // during the descent are comparable with each other.
    tuner.fitScale();
    std::cout << std::setprecision(8) << "scale " << tuner.k << ", error " << tuner.totalError()
              << std::endl;
    // A parameter moves at most one step per pass, and the downward step is tried only when the
    // upward one failed. With the default steps and two passes a value can therefore move by at
    // most 2 * (8 + 4 + 2 + 1) = 30.
    for (int step : steps) {
        for (int pass = 0; pass < passes; pass++) {
            int changed = 0;
            for (const FreeParam& p : params)
                if (tuner.tryStep(p, step) || tuner.tryStep(p, -step)) changed++;
            std::cout << "step " << step << " pass " << pass + 1 << ": " << changed
                      << " changed, error " << tuner.totalError() << std::endl;
            // With nothing changed, another pass at this step size would repeat the same trials
            // with the same outcome.
            if (changed == 0) break;
        }
    }

    if (!outDir.empty()) {
        for (const Table& t : tables) {
            // A failure stops here, and tables written before it keep their new values on disk.
            if (!writeTable(outDir + "/" + t.file, t.table->table)) {
                std::cerr << "cannot rewrite " << outDir << "/" << t.file << std::endl;
                return 1;
            }
        }
        std::cout << "wrote " << tables.size() << " tables to " << outDir << std::endl;
    }
    return 0;
}
