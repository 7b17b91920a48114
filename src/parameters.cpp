/*
 * Holds the engine's adjustable values: named options that are set from text, and evaluation
 * tables whose entries can be tied to numbered options. The option objects and tables are built in
 * written order at program start, and the registry enters them under case-insensitive names when
 * it is first used. A set then travels from the registry to the option, which interprets the text
 * and runs its listeners. For a table made adjustable, that listener rewrites the tied entries and
 * then notifies the table's own listeners, which is how the mirrored copies follow.
 */
#include "parameters.hpp"

#include "position.hpp"
#include "util.hpp"

// ---------------------------------------------------------------------------------------------
// Listeners and option objects

int Parameters::Listener::addListener(Func func, bool callNow) {
    // Ids grow with each call, so a new listener sorts behind the existing ones. One added from
    // inside a running notify is therefore still reached in that same pass.
    int id = ++nextId;
    auto it = listeners.emplace(id, std::move(func)).first;
    // The call goes through the stored copy because func has been moved from by now. Asking for
    // the immediate call lets a listener pick up the current state without waiting for the next
    // change.
    if (callNow) it->second();
    return id;
}

void Parameters::Listener::removeListener(int id) {
    // Erasing by key does nothing for an id that is unknown or already removed.
    listeners.erase(id);
}

void Parameters::Listener::notify() {
    // A listener may add or remove listeners of this object; walk by id so that the iteration
    // survives that.
    for (auto it = listeners.begin(); it != listeners.end();) {
        // The id is copied before the call because the listener may change the map. With ids 1, 2
        // and 4, if listener 2 removes 4, the search for the first id above 2 finds the end and
        // the loop stops.
        int id = it->first;
        it->second();
        it = listeners.upper_bound(id);
    }
}

// The base versions of the getters and of set stand for an access that does not fit the option's
// type. A debug build stops at the assertion; with assertions compiled out the getters return
// false, 0 or an empty string, and set changes nothing.
bool Parameters::ParamBase::getBool() const {
    assert(false);
    return false;
}

int Parameters::ParamBase::getInt() const {
    assert(false);
    return 0;
}

std::string Parameters::ParamBase::getString() const {
    assert(false);
    return "";
}

void Parameters::ParamBase::set(const std::string&) {
    assert(false);
}

void Parameters::CheckParam::set(const std::string& text) {
    // Case is ignored, so "True" and "TRUE" both switch the option on. Any other text keeps the
    // old value, and the listeners run in every case, even when nothing changed.
    std::string s = toLowerCase(text);
    if (s == "true")
        value = true;
    else if (s == "false")
        value = false;
    notify();
}

void Parameters::SpinParam::set(const std::string& text) {
    int val;
    // A bad number is dropped whole, not clamped: for Hash, with limits 1 and 1048576, the text
    // "0" keeps the old size and no listener runs. The order of the tests matters, since val has
    // no value until the conversion has succeeded.
    if (!stringToInteger(text, val) || val < minValue || val > maxValue) return;
    // Stored before notifying, because listeners read the new number back through getInt, as
    // reloadTable does.
    value = val;
    notify();
}

void Parameters::StringParam::set(const std::string& text) {
    // Every text is accepted, the empty one included, and listeners run even if it equals the old
    // text.
    value = text;
    notify();
}

void Parameters::ButtonParam::set(const std::string&) {
    // A button has no value to store. The text is ignored, and setting the option amounts to
    // running its listeners.
    notify();
}

// ---------------------------------------------------------------------------------------------
// Engine options, created in listing order

const char* aboutEngineName = "Orvane";

namespace EngineOptions {
using P = Parameters;
// The numbers are minimum, maximum and default, so Hash accepts 1 to 1048576 and starts at 16.
// These pointers are filled during start-up, and the registry's constructor copies them, so the
// first call of Parameters::instance() has to come after that.
const std::shared_ptr<P::SpinParam> hash = std::make_shared<P::SpinParam>("Hash", 1, 1048576, 16);
const std::shared_ptr<P::CheckParam> ownBook = std::make_shared<P::CheckParam>("OwnBook", false);
const std::shared_ptr<P::StringParam> bookFile = std::make_shared<P::StringParam>("BookFile", "");
const std::shared_ptr<P::CheckParam> ponder = std::make_shared<P::CheckParam>("Ponder", false);
const std::shared_ptr<P::CheckParam> uciAnalyseMode =
    std::make_shared<P::CheckParam>("UCI_AnalyseMode", false);
const std::shared_ptr<P::SpinParam> strength =
    std::make_shared<P::SpinParam>("Strength", 0, 1000, 1000);
const std::shared_ptr<P::SpinParam> maxNPS =
    std::make_shared<P::SpinParam>("MaxNPS", 0, 10000000, 0);
const std::shared_ptr<P::SpinParam> threads =
    std::make_shared<P::SpinParam>("Threads", 1, maxThreads, 1);
const std::shared_ptr<P::SpinParam> multiPV = std::make_shared<P::SpinParam>("MultiPV", 1, 256, 1);
const std::shared_ptr<P::CheckParam> useNullMove =
    std::make_shared<P::CheckParam>("UseNullMove", true);
const std::shared_ptr<P::SpinParam> contempt =
    std::make_shared<P::SpinParam>("Contempt", -2000, 2000, 0);
const std::shared_ptr<P::SpinParam> analyzeContempt =
    std::make_shared<P::SpinParam>("AnalyzeContempt", -2000, 2000, 0);
const std::shared_ptr<P::CheckParam> autoContempt =
    std::make_shared<P::CheckParam>("AutoContempt", false);
const std::shared_ptr<P::StringParam> contemptFile =
    std::make_shared<P::StringParam>("ContemptFile", "");
const std::shared_ptr<P::StringParam> uciOpponent =
    std::make_shared<P::StringParam>("UCI_Opponent", "");
const std::shared_ptr<P::StringParam> gaviotaTbPath =
    std::make_shared<P::StringParam>("GaviotaTbPath", "");
const std::shared_ptr<P::SpinParam> gaviotaTbCache =
    std::make_shared<P::SpinParam>("GaviotaTbCache", 1, 2047, 1);
const std::shared_ptr<P::StringParam> syzygyPath =
    std::make_shared<P::StringParam>("SyzygyPath", "");
const std::shared_ptr<P::SpinParam> minProbeDepth =
    std::make_shared<P::SpinParam>("MinProbeDepth", 0, 100, 1);
const std::shared_ptr<P::SpinParam> minProbeDepth6 =
    std::make_shared<P::SpinParam>("MinProbeDepth6", 0, 100, 1);
const std::shared_ptr<P::SpinParam> minProbeDepth7 =
    std::make_shared<P::SpinParam>("MinProbeDepth7", 0, 100, 10);
const std::shared_ptr<P::CheckParam> analysisAgeHash =
    std::make_shared<P::CheckParam>("AnalysisAgeHash", true);
// The space is part of the name: lookups have to use "clear hash", in any case, with exactly one
// space.
const std::shared_ptr<P::ButtonParam> clearHash = std::make_shared<P::ButtonParam>("Clear Hash");
} // namespace EngineOptions

Param<1000, 1, 10000, true> bufferTime;

// ---------------------------------------------------------------------------------------------
// Tunable tables

void ParamTableBase::registerParamsN(const std::string& name, Parameters& pars, int* table,
                                     const int* parNo, int N) {
    // Entries that share a parameter number are tied and yield one option. A number of 0 marks a
    // fixed entry, and a negative number -k means the entry is the negated value of parameter k.
    std::map<int, int> parValues; // parameter number -> value
    int maxIdx = 0;
    for (int i = 0; i < N; i++) {
        if (parNo[i] == 0) continue;
        // Tied entries are brought to the sign of their parameter before they are compared. In
        // QueenContactCheckBonus, -512 with number -2 and 512 with number 2 both give 512 for
        // parameter 2, so they agree.
        int k = parNo[i] > 0 ? parNo[i] : -parNo[i];
        int sign = parNo[i] > 0 ? 1 : -1;
        auto it = parValues.find(k);
        if (it == parValues.end())
            parValues.emplace(k, sign * table[i]);
        else
            assert(it->second == sign * table[i]);
        if (k > maxIdx) maxIdx = k;
    }
    // Without the flag the table keeps its initial values and gets neither options nor listeners.
    // The tie check above has run by then, so in a debug build it covers these tables as well.
    if (!uci) return;

    // The vector is indexed directly by parameter number, hence one more element than the highest
    // number. Slot 0 stays null, as does any number the table skips; reloadTable looks up only
    // numbers that occur in parNo, so it does not touch them.
    params.resize(maxIdx + 1);
    for (const auto& kv : parValues) {
        // The number is appended to the table's name, so parameter 3 of RookMobility would be
        // called RookMobility3. The initial value is the one collected from the table.
        auto par = std::make_shared<Parameters::SpinParam>(name + std::to_string(kv.first),
                                                           minValue, maxValue, kv.second);
        params[kv.first] = par;
        pars.addParam(par);
        // The listener must not run at once: the options with higher numbers do not exist yet, and
        // reloadTable would follow null pointers. It also keeps the raw table and parNo pointers
        // and this object, so all of them have to live as long as the option can change.
        par->addListener([this, table, parNo, N]() { reloadTable(table, parNo, N); }, false);
    }
    // Runs once all options exist. When the ties agree it writes back the values already there, so
    // its visible effect is to notify the table's listeners.
    reloadTable(table, parNo, N);
}

// Every non-zero number in parNo needs its option in params before this is called. A change of one
// option rewrites all tied entries, which keeps this independent of which option changed; entries
// numbered 0 are left alone.
void ParamTableBase::reloadTable(int* table, const int* parNo, int N) {
    for (int i = 0; i < N; i++) {
        if (parNo[i] > 0)
            table[i] = params[parNo[i]]->getInt();
        else if (parNo[i] < 0)
            table[i] = -params[-parNo[i]]->getInt();
    }
    // Notifying only after the loop means that a listener copying the table, such as a mirror,
    // does not see a mixture of old and new entries.
    notify();
}

ParamTableMirrored::ParamTableMirrored(ParamTable<64>& orig0) : orig(orig0) {
    // The callback is registered with an immediate call, which gives the mirror its first
    // contents. It captures this mirror's address, so the mirror must stay where it was built for
    // as long as the original can notify.
    orig.addListener(
        [this]() {
            // The exclusive or with 56 flips the three row bits and leaves the column bits,
            // turning row r into 7 - r. Entry 0 comes from 56 and entry 63 from 7.
            for (int i = 0; i < 64; i++) table[i] = orig.table[i ^ 56];
        },
        true);
}

namespace {

/** Parameter numbers of a 64-entry table in board-diagram order. classOf(row, col) gives each
 *  entry's tie class, or -1 for a fixed entry; classes are numbered 1, 2, ... in order of first
 *  appearance, row by row from a8. */
struct SquareParNo {
    // Zero-initialised entries count as fixed, matching the meaning of 0 in registerParamsN.
    int v[64];
};

// A class must be negative or lie in 0 to 63, because it indexes classNo. The results below are
// constexpr, so a class outside that range fails to compile.
template <typename ClassOf> constexpr SquareParNo numberByClass(ClassOf classOf) {
    SquareParNo p{};
    int classNo[64] = {};
    int next = 0;
    for (int i = 0; i < 64; i++) {
        int c = classOf(i / 8, i % 8);
        // A fixed square uses up no number, which keeps the numbers free of gaps. With pawnRanks
        // the top row is skipped, so a7 gets 1 and h2, the last one used, gets 48.
        if (c < 0) continue;
        // A 0 in classNo means the class has not been met yet. Incrementing before the assignment
        // makes the first number 1 and keeps 0 free for fixed entries.
        if (classNo[c] == 0) classNo[c] = ++next;
        p.v[i] = classNo[c];
    }
    return p;
}

constexpr int foldFile(int col) {
    // Mirrors the right half onto the left: columns 0 and 7 give 0, columns 3 and 4 give 3. It
    // works for any index from 0 to 7, and eightFold uses it for rows too.
    return col < 4 ? col : 7 - col;
}

// Each square is its own class, so entry i simply gets number i + 1, up to 64.
constexpr SquareParNo everySquare = numberByClass([](int r, int c) { return 8 * r + c; });
// Ties each square to its mirror image on the other wing, leaving 32 parameters. a8 and h8 share
// 1, d8 and e8 share 4, and a7 starts the next row with 5.
constexpr SquareParNo filesTied = numberByClass([](int r, int c) { return 4 * r + foldFile(c); });
// The endgame king table is measured from a1 and h1.
constexpr SquareParNo filesTiedCornersFixed = numberByClass(
    [](int r, int c) { return (r == 7 && foldFile(c) == 0) ? -1 : 4 * r + foldFile(c); });
// The first and last rows are fixed because a pawn never stands there.
constexpr SquareParNo pawnRanks =
    numberByClass([](int r, int c) { return (r == 0 || r == 7) ? -1 : 8 * r + c; });
// The six usable rows with four folded files each leave 24 parameters.
constexpr SquareParNo pawnRanksFilesTied =
    numberByClass([](int r, int c) { return (r == 0 || r == 7) ? -1 : 4 * r + foldFile(c); });
// Ranks 7 to 3 (rows 1 to 5).
constexpr SquareParNo pawnContactRanks =
    numberByClass([](int r, int c) { return (r < 1 || r > 5) ? -1 : 4 * r + foldFile(c); });
// b6-g6, b5-g5 and c4-f4.
constexpr SquareParNo outpostSquares = numberByClass([](int r, int c) {
    int f = foldFile(c);
    // Only one wing takes new numbers: b6 to d6 get 1 to 3, b5 to d5 get 4 to 6, and c4 and d4 get
    // 7 and 8. The squares on the other wing reuse them.
    bool used = ((r == 2 || r == 3) && f >= 1) || (r == 4 && f >= 2);
    return used ? 4 * r + f : -1;
});

/** The eight symmetries of the board: the upper left quarter numbered so, the rest folded
 *  onto it. */
constexpr SquareParNo eightFold() {
    // The numbers are symmetric about the diagonal, which adds the swap of row and column to the
    // two foldings. If one entry is changed, its partner across the diagonal has to change with
    // it, or the symmetry is lost. The corner carries the highest number, 10.
    constexpr int quarter[4][4] = {{10, 1, 2, 3}, {1, 4, 5, 6}, {2, 5, 7, 8}, {3, 6, 8, 9}};
    SquareParNo p{};
    for (int i = 0; i < 64; i++) {
        int r = i / 8, c = i % 8;
        // For example, b8 is row 0, column 1 and reads quarter[0][1], while h7 is row 1, column 7,
        // folds to quarter[1][0], and gets the same number 1.
        p.v[i] = quarter[foldFile(r)][foldFile(c)];
    }
    return p;
}
constexpr SquareParNo symmetric = eightFold();

} // namespace

// clang-format off
ParamTable<64> KingTableMG{-200, 200, false, {
#include "evalTables/kingTableMG.inc"
}, everySquare.v};
// A mirror has to be defined after its table in this unit, because its constructor reads the table
// at once and objects here are initialised in order of definition. The same goes for the mirrors
// that follow.
ParamTableMirrored KingTableMGMirror{KingTableMG};

// 31 parameters: four for each of the upper seven rows and three for the bottom one, whose two
// corner squares keep their initial values.
ParamTable<64> KingTableEG{-200, 200, false, {
#include "evalTables/kingTableEG.inc"
}, filesTiedCornersFixed.v};
ParamTableMirrored KingTableEGMirror{KingTableEG};

ParamTable<64> PawnTableMG{-200, 300, false, {
#include "evalTables/pawnTableMG.inc"
}, pawnRanks.v};
ParamTableMirrored PawnTableMGMirror{PawnTableMG};

ParamTable<64> PawnTableEG{-200, 200, false, {
#include "evalTables/pawnTableEG.inc"
}, pawnRanksFilesTied.v};
ParamTableMirrored PawnTableEGMirror{PawnTableEG};

ParamTable<64> KnightTableMG{-300, 200, false, {
#include "evalTables/knightTableMG.inc"
}, everySquare.v};
ParamTableMirrored KnightTableMGMirror{KnightTableMG};

ParamTable<64> KnightTableEG{-200, 200, false, {
#include "evalTables/knightTableEG.inc"
}, filesTied.v};
ParamTableMirrored KnightTableEGMirror{KnightTableEG};

ParamTable<64> BishopTableMG{-200, 200, false, {
#include "evalTables/bishopTableMG.inc"
}, everySquare.v};
ParamTableMirrored BishopTableMGMirror{BishopTableMG};

// With the eight-fold numbering the 64 entries come down to 10 parameters, so entries for
// symmetric squares in the included values must be equal.
ParamTable<64> BishopTableEG{-200, 200, false, {
#include "evalTables/bishopTableEG.inc"
}, symmetric.v};
ParamTableMirrored BishopTableEGMirror{BishopTableEG};

ParamTable<64> QueenTableMG{-200, 200, false, {
#include "evalTables/queenTableMG.inc"
}, everySquare.v};
ParamTableMirrored QueenTableMGMirror{QueenTableMG};

ParamTable<64> QueenTableEG{-200, 200, false, {
#include "evalTables/queenTableEG.inc"
}, symmetric.v};
ParamTableMirrored QueenTableEGMirror{QueenTableEG};

ParamTable<64> RookTable{-200, 200, false, {
#include "evalTables/rookTable.inc"
}, everySquare.v};
ParamTableMirrored RookTableMirror{RookTable};

ParamTable<64> KnightOutpostBonus{0, 150, false, {
#include "evalTables/knightOutpostBonus.inc"
}, outpostSquares.v};

ParamTable<64> ProtectedPawnBonus{-50, 150, false, {
#include "evalTables/protectedPawnBonus.inc"
}, pawnContactRanks.v};

ParamTable<64> AttackedPawnBonus{-150, 100, false, {
#include "evalTables/attackedPawnBonus.inc"
}, pawnContactRanks.v};

// Smaller tables: values, then parameter numbers.
ParamTable<4> ProtectBonus{-50, 50, false,
    {0, 11, 10, 1},
    {1, 2, 3, 4}};
// Fifteen entries match the 0 to 14 squares a rook can reach. In the same way the bishop table has
// 14 entries for at most 13 squares, and the queen table 28 for at most 27.
ParamTable<15> RookMobility{-50, 50, false,
    {-23, -12, -8, -1, -1, 5, 9, 12, 16, 20, 24, 26, 26, 23, 28},
    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
ParamTable<14> BishopMobility{-50, 50, false,
    {-18, -11, -1, 6, 13, 19, 24, 28, 31, 35, 36, 39, 41, 39},
    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}};
// The rows have 3, 4, 5, 7 and 9 entries, which fits knights with at most 2, 3, 4, 6 and 8 target
// squares, counting from 0. The first two entries of each of the last two rows are tied, so 28
// entries have 26 parameters.
ParamTable<28> KnightMobility{-200, 200, false,
    {-31, -48, 25,
     -40, -14, -2, 5,
     -56, -24, -4, 9, 15,
     -26, -26, -19, -11, -2, 4, 6,
     -24, -24, -18, -12, -4, 1, 5, 9, 6},
    {1, 2, 3,
     4, 5, 6, 7,
     8, 9, 10, 11, 12,
     13, 13, 14, 15, 16, 17, 18,
     19, 19, 20, 21, 22, 23, 24, 25, 26}};
ParamTable<28> QueenMobility{-100, 100, false,
    {7, 3, -2, -3, -1, 1, 3, 5, 8, 10, 13, 16, 20, 23, 26, 31, 35, 38, 42, 46, 49, 48, 50, 48,
     47, 40, 54, 37},
    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
     25, 26, 27, 28}};
// Read as four rows of four, the table is antisymmetric: entry 1 is -88 and entry 4, with row and
// column swapped, is 88. The negative numbers keep it so, with two parameters of 88 and 96 behind
// the four non-zero entries.
ParamTable<16> MajorPieceRedundancy{-200, 200, false,
    {0, -88, 0, 0, 88, 0, 0, 0, 0, 0, 0, 96, 0, 0, -96, 0},
    {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, -2, 0}};
// A six by six table that is symmetric about its diagonal. The numbering runs along each row only
// up to the diagonal and is repeated across it, giving 21 parameters; a value edited on one side
// must be edited on the other too.
ParamTable<36> ConnectedPPBonus{-200, 400, false,
    { -2,  -6,  3,  7,   9,  -5,
      -6,  -4, -1,  9,  14,   8,
       3,  -1, 16,  9,  23,  21,
       7,   9,  9, 37,   0,  46,
       9,  14, 23,  0, 113, -27,
      -5,   8, 21, 46, -27, 362},
    {  1,  2,  4,  7, 11, 16,
       2,  3,  5,  8, 12, 17,
       4,  5,  6,  9, 13, 18,
       7,  8,  9, 10, 14, 19,
      11, 12, 13, 14, 15, 20,
      16, 17, 18, 19, 20, 21}};
// The first and last entries are fixed at 0, and the rest are tied in mirrored pairs, leaving
// three parameters.
ParamTable<8> PassedPawnBonusX{-200, 200, false,
    {0, 4, -2, -5, -5, -2, 4, 0},
    {0, 1, 2, 3, 3, 2, 1, 0}};
ParamTable<8> PassedPawnBonusY{-200, 200, false,
    {0, 3, 4, 14, 35, 64, 103, 0},
    {0, 1, 2, 3, 4, 5, 6, 0}};
ParamTable<10> PassedPawnBlockerBonus{-50, 50, false,
    {25, 29, 13, -9, 50, 1, 4, 3, -1, 9},
    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
ParamTable<8> CandidatePassedPawnBonus{-200, 200, false,
    {-1, 0, 5, 14, 42, 30, -1, -1},
    {0, 1, 2, 3, 4, 5, 0, 0}};
ParamTable<5> QueenVs2RookBonus{-200, 200, false,
    {-21, -3, 23, 32, 38},
    {1, 2, 3, 4, 5}};
ParamTable<7> RookVsMinorBonus{-200, 200, false,
    {27, 47, 57, 52, 45, -12, -64},
    {1, 2, 3, 4, 5, 6, 7}};
// The first two entries share parameter 1, so both have to stay at the same value, here -73.
ParamTable<7> RookVs2MinorBonus{-200, 200, false,
    {-73, -73, -4, 19, 19, 33, 52},
    {1, 1, 2, 3, 4, 5, 6}};
ParamTable<4> BishopPairValue{0, 200, false,
    {71, 70, 60, 54},
    {1, 2, 3, 4}};
ParamTable<7> RookEndGameDrawFactor{0, 255, false,
    {71, 75, 110, 139, 136, 154, 158},
    {1, 2, 3, 4, 5, 6, 7}};
// The first entry, 128, has number 0 and stays fixed, so parameter 1 belongs to the second entry.
ParamTable<7> RookVsBishopPawnDrawFactor{0, 255, false,
    {128, 90, 93, 133, 118, 229, 189},
    {0, 1, 2, 3, 4, 5, 6}};
ParamTable<4> CastleFactor{0, 128, false,
    {64, 43, 27, 11},
    {1, 2, 3, 4}};
ParamTable<9> PawnShelterTable{-100, 100, false,
    {17, 31, -16, 3, 19, 4, -1, 14, 10},
    {1, 2, 3, 4, 5, 6, 7, 8, 9}};
ParamTable<9> PawnStormTable{-400, 100, false,
    {-105, -47, -262, 43, 55, 9, 13, -15, -13},
    {1, 2, 3, 4, 5, 6, 7, 8, 9}};
ParamTable<4> PawnStormMissingPenalty{-400, 100, false,
    {0, 20, 70, 90},
    {0, 1, 2, 3}};
ParamTable<14> KingAttackWeight{0, 400, false,
    {0, 3, 0, 6, 6, 13, 25, 47, 62, 97, 104, 147, 207, 321},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}};
ParamTable<5> QueenContactCheckBonus{-1000, 1000, false,
    {-512, -188, 0, 188, 512},
    {-2, -1, 0, 1, 2}};
// Three parameters, 10, 26 and 51, describe the seven entries. The negative numbers give the left
// half as the negated mirror image of the right, and the middle entry stays 0.
ParamTable<7> PieceKingAttackBonus{-1000, 1000, false,
    {-51, -26, -10, 0, 10, 26, 51},
    {-3, -2, -1, 0, 1, 2, 3}};
ParamTable<5> KingPassedPawnSupportK{0, 200, false,
    {41, 71, 66, 60, 97},
    {1, 2, 3, 4, 5}};
// The entries 0, 32 and 0 with number 0 are fixed. The limits 1 to 64 apply to options made from
// parameters 1 to 5, so a fixed 0 may lie below them.
ParamTable<8> KingPassedPawnSupportP{1, 64, false,
    {0, 3, 4, 9, 15, 21, 32, 0},
    {0, 1, 2, 3, 4, 5, 0, 0}};
ParamTable<8> PawnDoubledPenalty{0, 50, false,
    {41, 22, 20, 15, 15, 20, 22, 41},
    {1, 2, 3, 4, 4, 3, 2, 1}};
ParamTable<8> PawnIsolatedPenalty{0, 50, false,
    {1, 11, 6, 11, 11, 6, 11, 1},
    {1, 2, 3, 4, 4, 3, 2, 1}};
// The first four entries are fixed at 128, and only the six from 31 down to 3 have parameters.
ParamTable<10> HalfMoveFactor{0, 192, false,
    {128, 128, 128, 128, 31, 19, 12, 9, 5, 3},
    {0, 0, 0, 0, 1, 2, 3, 4, 5, 6}};
ParamTable<9> StalePawnFactor{0, 192, false,
    {114, 124, 129, 129, 132, 126, 106, 73, 41},
    {1, 2, 3, 4, 5, 6, 7, 8, 9}};
// clang-format on

namespace {
// pieceValue belongs to the board, which must not depend on this unit; fill it from the
// scalars as soon as they exist.
const bool pieceValuesFilled = [] {
    // The order has to match the piece codes, which the loop takes as running king, queen, rook,
    // bishop, knight, pawn for each colour. With i = 5, WHITE_KING + 5 and BLACK_KING + 5 both
    // receive pawnValue.
    const int values[6] = {kingValue, queenValue, rookValue, bishopValue, knightValue, pawnValue};
    pieceValue[EMPTY] = 0;
    for (int i = 0; i < 6; i++) {
        pieceValue[WHITE_KING + i] = values[i];
        pieceValue[BLACK_KING + i] = values[i];
    }
    // The result only gives the constant an initialiser, and that initialiser is what makes the
    // loop run during start-up.
    return true;
}();
} // namespace

// ---------------------------------------------------------------------------------------------
// The registry

Parameters& Parameters::instance() {
    // Built on the first call, and only once even if several threads make that call together.
    static Parameters inst;
    return inst;
}

Parameters::Parameters() {
    std::string about =
        std::string(aboutEngineName) + " by Dalmerk, see https://dalmerk.example.net/orvane";
    addParam(std::make_shared<StringParam>("UCI_EngineAbout", about));

    using namespace EngineOptions;
    // The order of this array is the order in which the options are listed, since addParam appends
    // each name as it comes. Every pointer must already be set, because addParam reads the name
    // through it.
    const std::shared_ptr<ParamBase> options[] = {
        hash,           ownBook,         bookFile,     ponder,        uciAnalyseMode,
        strength,       maxNPS,          threads,      multiPV,       useNullMove,
        contempt,       analyzeContempt, autoContempt, contemptFile,  uciOpponent,
        gaviotaTbPath,  gaviotaTbCache,  syzygyPath,   minProbeDepth, minProbeDepth6,
        minProbeDepth7, analysisAgeHash, clearHash};
    for (const auto& p : options) addParam(p);

    Parameters& p = *this;
    // The text is the public name, separate from the variable's own, so renaming a variable here
    // does not change what set and getParam accept.
    pawnValue.registerParam("PawnValue", p);
    knightValue.registerParam("KnightValue", p);
    bishopValue.registerParam("BishopValue", p);
    rookValue.registerParam("RookValue", p);
    queenValue.registerParam("QueenValue", p);
    kingValue.registerParam("KingValue", p);
    pawnIslandPenalty.registerParam("PawnIslandPenalty", p);
    pawnBackwardPenalty.registerParam("PawnBackwardPenalty", p);
    pawnSemiBackwardPenalty1.registerParam("PawnSemiBackwardPenalty1", p);
    pawnSemiBackwardPenalty2.registerParam("PawnSemiBackwardPenalty2", p);
    pawnRaceBonus.registerParam("PawnRaceBonus", p);
    passedPawnEGFactor.registerParam("PassedPawnEGFactor", p);
    rookBehindPassedPawn1.registerParam("RookBehindPassedPawn1", p);
    rookBehindPassedPawn2.registerParam("RookBehindPassedPawn2", p);
    activePawnPenalty.registerParam("ActivePawnPenalty", p);
    queenVsRookMinorBonus1.registerParam("QueenVsRookMinorBonus1", p);
    queenVsRookMinorBonus2.registerParam("QueenVsRookMinorBonus2", p);
    knightVsQueenBonus1.registerParam("KnightVsQueenBonus1", p);
    knightVsQueenBonus2.registerParam("KnightVsQueenBonus2", p);
    knightVsQueenBonus3.registerParam("KnightVsQueenBonus3", p);
    rookVsPawnBonus.registerParam("RookVsPawnBonus", p);
    rookPawnVsBishopBonus.registerParam("RookPawnVsBishopBonus", p);
    rookPawnVsBishopPenalty.registerParam("RookPawnVsBishopPenalty", p);
    rookPawnVsKnightBonus.registerParam("RookPawnVsKnightBonus", p);
    rookVsBishopPawnBonus.registerParam("RookVsBishopPawnBonus", p);
    pawnTradePenalty.registerParam("PawnTradePenalty", p);
    pawnTradeThreshold.registerParam("PawnTradeThreshold", p);
    threatBonus1.registerParam("ThreatBonus1", p);
    threatBonus2.registerParam("ThreatBonus2", p);
    latentAttackBonus.registerParam("LatentAttackBonus", p);
    rookHalfOpenBonus.registerParam("RookHalfOpenBonus", p);
    rookOpenBonus.registerParam("RookOpenBonus", p);
    rookDouble7thRowBonus.registerParam("RookDouble7thRowBonus", p);
    trappedRookPenalty1.registerParam("TrappedRookPenalty1", p);
    trappedRookPenalty2.registerParam("TrappedRookPenalty2", p);
    bishopPairPawnPenalty.registerParam("BishopPairPawnPenalty", p);
    trappedBishopPenalty.registerParam("TrappedBishopPenalty", p);
    oppositeBishopPenalty.registerParam("OppositeBishopPenalty", p);
    kingSafetyHalfOpenBCDEFG1.registerParam("KingSafetyHalfOpenBCDEFG1", p);
    kingSafetyHalfOpenBCDEFG2.registerParam("KingSafetyHalfOpenBCDEFG2", p);
    kingSafetyHalfOpenAH1.registerParam("KingSafetyHalfOpenAH1", p);
    kingSafetyHalfOpenAH2.registerParam("KingSafetyHalfOpenAH2", p);
    kingSafetyWeight1.registerParam("KingSafetyWeight1", p);
    kingSafetyWeight2.registerParam("KingSafetyWeight2", p);
    kingSafetyWeight3.registerParam("KingSafetyWeight3", p);
    kingSafetyWeight4.registerParam("KingSafetyWeight4", p);
    kingSafetyThreshold.registerParam("KingSafetyThreshold", p);
    pawnStormBonus.registerParam("PawnStormBonus", p);
    tempoBonusMG.registerParam("TempoBonusMG", p);
    tempoBonusEG.registerParam("TempoBonusEG", p);
    pawnLoMtrl.registerParam("PawnLoMtrl", p);
    pawnHiMtrl.registerParam("PawnHiMtrl", p);
    minorLoMtrl.registerParam("MinorLoMtrl", p);
    minorHiMtrl.registerParam("MinorHiMtrl", p);
    castleLoMtrl.registerParam("CastleLoMtrl", p);
    castleHiMtrl.registerParam("CastleHiMtrl", p);
    queenLoMtrl.registerParam("QueenLoMtrl", p);
    queenHiMtrl.registerParam("QueenHiMtrl", p);
    passedPawnLoMtrl.registerParam("PassedPawnLoMtrl", p);
    passedPawnHiMtrl.registerParam("PassedPawnHiMtrl", p);
    kingSafetyLoMtrl.registerParam("KingSafetyLoMtrl", p);
    kingSafetyHiMtrl.registerParam("KingSafetyHiMtrl", p);
    oppositeBishopLoMtrl.registerParam("OppositeBishopLoMtrl", p);
    oppositeBishopHiMtrl.registerParam("OppositeBishopHiMtrl", p);
    knightOutpostLoMtrl.registerParam("KnightOutpostLoMtrl", p);
    knightOutpostHiMtrl.registerParam("KnightOutpostHiMtrl", p);

    // For tables the text is a prefix to which registerParamsN adds the parameter number. The
    // prefix must be chosen so that no resulting name matches another option when case is ignored.
    KingTableMG.registerParams("KingTableMG", p);
    KingTableEG.registerParams("KingTableEG", p);
    PawnTableMG.registerParams("PawnTableMG", p);
    PawnTableEG.registerParams("PawnTableEG", p);
    KnightTableMG.registerParams("KnightTableMG", p);
    KnightTableEG.registerParams("KnightTableEG", p);
    BishopTableMG.registerParams("BishopTableMG", p);
    BishopTableEG.registerParams("BishopTableEG", p);
    QueenTableMG.registerParams("QueenTableMG", p);
    QueenTableEG.registerParams("QueenTableEG", p);
    RookTable.registerParams("RookTable", p);
    KnightOutpostBonus.registerParams("KnightOutpostBonus", p);
    ProtectedPawnBonus.registerParams("ProtectedPawnBonus", p);
    AttackedPawnBonus.registerParams("AttackedPawnBonus", p);
    ProtectBonus.registerParams("ProtectBonus", p);
    RookMobility.registerParams("RookMobility", p);
    BishopMobility.registerParams("BishopMobility", p);
    KnightMobility.registerParams("KnightMobility", p);
    QueenMobility.registerParams("QueenMobility", p);
    MajorPieceRedundancy.registerParams("MajorPieceRedundancy", p);
    ConnectedPPBonus.registerParams("ConnectedPPBonus", p);
    PassedPawnBonusX.registerParams("PassedPawnBonusX", p);
    PassedPawnBonusY.registerParams("PassedPawnBonusY", p);
    PassedPawnBlockerBonus.registerParams("PassedPawnBlockerBonus", p);
    CandidatePassedPawnBonus.registerParams("CandidatePassedPawnBonus", p);
    QueenVs2RookBonus.registerParams("QueenVs2RookBonus", p);
    RookVsMinorBonus.registerParams("RookVsMinorBonus", p);
    RookVs2MinorBonus.registerParams("RookVs2MinorBonus", p);
    BishopPairValue.registerParams("BishopPairValue", p);
    RookEndGameDrawFactor.registerParams("RookEndGameDrawFactor", p);
    RookVsBishopPawnDrawFactor.registerParams("RookVsBishopPawnDrawFactor", p);
    CastleFactor.registerParams("CastleFactor", p);
    PawnShelterTable.registerParams("PawnShelterTable", p);
    PawnStormTable.registerParams("PawnStormTable", p);
    PawnStormMissingPenalty.registerParams("PawnStormMissingPenalty", p);
    KingAttackWeight.registerParams("KingAttackWeight", p);
    QueenContactCheckBonus.registerParams("QueenContactCheckBonus", p);
    PieceKingAttackBonus.registerParams("PieceKingAttackBonus", p);
    KingPassedPawnSupportK.registerParams("KingPassedPawnSupportK", p);
    KingPassedPawnSupportP.registerParams("KingPassedPawnSupportP", p);
    PawnDoubledPenalty.registerParams("PawnDoubledPenalty", p);
    PawnIsolatedPenalty.registerParams("PawnIsolatedPenalty", p);
    HalfMoveFactor.registerParams("HalfMoveFactor", p);
    StalePawnFactor.registerParams("StalePawnFactor", p);

    aspirationWindow.registerParam("AspirationWindow", p);
    rootLMRMoveCount.registerParam("RootLMRMoveCount", p);
    razorMargin1.registerParam("RazorMargin1", p);
    razorMargin2.registerParam("RazorMargin2", p);
    reverseFutilityMargin1.registerParam("ReverseFutilityMargin1", p);
    reverseFutilityMargin2.registerParam("ReverseFutilityMargin2", p);
    reverseFutilityMargin3.registerParam("ReverseFutilityMargin3", p);
    reverseFutilityMargin4.registerParam("ReverseFutilityMargin4", p);
    futilityMargin1.registerParam("FutilityMargin1", p);
    futilityMargin2.registerParam("FutilityMargin2", p);
    futilityMargin3.registerParam("FutilityMargin3", p);
    futilityMargin4.registerParam("FutilityMargin4", p);
    lmpMoveCountLimit1.registerParam("LMPMoveCountLimit1", p);
    lmpMoveCountLimit2.registerParam("LMPMoveCountLimit2", p);
    lmpMoveCountLimit3.registerParam("LMPMoveCountLimit3", p);
    lmpMoveCountLimit4.registerParam("LMPMoveCountLimit4", p);
    lmrMoveCountLimit1.registerParam("LMRMoveCountLimit1", p);
    lmrMoveCountLimit2.registerParam("LMRMoveCountLimit2", p);
    quiesceMaxSortMoves.registerParam("QuiesceMaxSortMoves", p);
    deltaPruningMargin.registerParam("DeltaPruningMargin", p);
    timeMaxRemainingMoves.registerParam("TimeMaxRemainingMoves", p);
    bufferTime.registerParam("BufferTime", p);
    minTimeUsage.registerParam("MinTimeUsage", p);
    maxTimeUsage.registerParam("MaxTimeUsage", p);
    timePonderHitRate.registerParam("TimePonderHitRate", p);
}

void Parameters::addParam(const std::shared_ptr<ParamBase>& p) {
    // Only the key is lower-cased; the option object keeps its own spelling in name. "multipv" and
    // "MultiPV" therefore reach the same option.
    std::string name = toLowerCase(p->name);
    assert(params.find(name) == params.end());
    // With assertions compiled out, a second option of the same name is dropped and the first one
    // stays. Returning here also keeps paramNames free of duplicates, with one name per entry in
    // params.
    if (params.find(name) != params.end()) return;
    params[name] = p;
    // This list records the order of registration, which the map does not provide. It holds the
    // lower-case keys, so the original spelling has to be read from the option itself.
    paramNames.push_back(name);
}

std::shared_ptr<Parameters::ParamBase> Parameters::getParam(const std::string& name) const {
    auto it = params.find(toLowerCase(name));
    // An unknown name gives a null pointer, which callers have to check before using the result.
    if (it == params.end()) return nullptr;
    return it->second;
}

void Parameters::getParamNames(std::vector<std::string>& names) const {
    // Replaces whatever the caller's vector held instead of appending to it.
    names = paramNames;
}

void Parameters::set(const std::string& name, const std::string& value) {
    auto it = params.find(toLowerCase(name));
    // An unknown name is ignored, and a value the option refuses is ignored inside its own set.
    // Nothing is returned in either case, so a caller who needs to know must look the option up
    // with getParam. Listeners run before this call returns.
    if (it != params.end()) it->second->set(value);
}
