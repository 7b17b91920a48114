#include "parameters.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "position.hpp"

namespace {

/** Restores a registry option to its default when the test is done with it. */
struct OptionRestorer {
    std::vector<std::string> names;
    // Runs on scope exit, so the defaults come back even when an ASSERT leaves the test early.
    // Going through set also tells the listeners about the reset.
    ~OptionRestorer() {
        Parameters& pars = Parameters::instance();
        for (const auto& n : names) {
            // An unknown name gives a null pointer, which each dynamic_cast turns into null again,
            // so the name is skipped. A button fits none of the three branches and has no value to
            // put back.
            auto p = pars.getParam(n);
            if (auto* sp = dynamic_cast<Parameters::SpinParam*>(p.get()))
                sp->set(std::to_string(sp->defaultValue));
            else if (auto* cp = dynamic_cast<Parameters::CheckParam*>(p.get()))
                cp->set(cp->defaultValue ? "true" : "false");
            else if (auto* st = dynamic_cast<Parameters::StringParam*>(p.get()))
                st->set(st->defaultValue);
        }
    }
};

} // namespace

// The row order is part of the check: row i must match the i-th name from getParamNames, so a new
// option needs its row at the same place.
TEST(ParametersTest, optionListOrderKindsAndDefaults) {
    struct Expected {
        const char* name;
        Parameters::ParamType type;
        // May be null for a string, whose default is then not compared, and for a button. Spin and
        // check rows need real text, since atoi and std::string read through the pointer.
        const char* def; // default as text
        // Read for spin rows only; the other kinds carry 0, 0.
        int minV, maxV;
    };
    const Expected expected[] = {
        {"UCI_EngineAbout", Parameters::STRING, nullptr, 0, 0},
        {"Hash", Parameters::SPIN, "16", 1, 1048576},
        {"OwnBook", Parameters::CHECK, "false", 0, 0},
        {"BookFile", Parameters::STRING, "", 0, 0},
        {"Ponder", Parameters::CHECK, "false", 0, 0},
        {"UCI_AnalyseMode", Parameters::CHECK, "false", 0, 0},
        {"Strength", Parameters::SPIN, "1000", 0, 1000},
        {"MaxNPS", Parameters::SPIN, "0", 0, 10000000},
        {"Threads", Parameters::SPIN, "1", 1, ORVANE_CLUSTER ? 67108864 : 512},
        {"MultiPV", Parameters::SPIN, "1", 1, 256},
        {"UseNullMove", Parameters::CHECK, "true", 0, 0},
        {"Contempt", Parameters::SPIN, "0", -2000, 2000},
        {"AnalyzeContempt", Parameters::SPIN, "0", -2000, 2000},
        {"AutoContempt", Parameters::CHECK, "false", 0, 0},
        {"ContemptFile", Parameters::STRING, "", 0, 0},
        {"UCI_Opponent", Parameters::STRING, "", 0, 0},
        {"GaviotaTbPath", Parameters::STRING, "", 0, 0},
        {"GaviotaTbCache", Parameters::SPIN, "1", 1, 2047},
        {"SyzygyPath", Parameters::STRING, "", 0, 0},
        {"MinProbeDepth", Parameters::SPIN, "1", 0, 100},
        {"MinProbeDepth6", Parameters::SPIN, "1", 0, 100},
        {"MinProbeDepth7", Parameters::SPIN, "10", 0, 100},
        {"AnalysisAgeHash", Parameters::CHECK, "true", 0, 0},
        {"Clear Hash", Parameters::BUTTON, nullptr, 0, 0},
        {"BufferTime", Parameters::SPIN, "1000", 1, 10000},
    };

    Parameters& pars = Parameters::instance();
    // The old entry must be gone after the call; if getParamNames appended, there would be 26
    // names for 25 rows.
    std::vector<std::string> names{"left over"};
    pars.getParamNames(names);
    // Stops here on a mismatch, because the loop below indexes expected by the number of names.
    ASSERT_EQ(std::size(expected), names.size());
    for (size_t i = 0; i < names.size(); i++) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.name);
        std::string lower = e.name;
        // tolower needs a value that fits unsigned char, so a char that may be negative is cast
        // first. The list holds lower-case names such as "clear hash", while p->name keeps "Clear
        // Hash".
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(lower, names[i]);
        auto p = pars.getParam(names[i]);
        ASSERT_TRUE(p);
        EXPECT_EQ(e.name, p->name);
        EXPECT_EQ(e.type, p->type);
        if (auto* sp = dynamic_cast<Parameters::SpinParam*>(p.get())) {
            EXPECT_EQ(std::atoi(e.def), sp->defaultValue);
            // Holds only if no earlier test has left a changed value behind in the shared
            // registry.
            EXPECT_EQ(sp->defaultValue, sp->getInt());
            EXPECT_EQ(e.minV, sp->minValue);
            EXPECT_EQ(e.maxV, sp->maxValue);
        } else if (auto* cp = dynamic_cast<Parameters::CheckParam*>(p.get())) {
            EXPECT_EQ(std::string(e.def) == "true", cp->defaultValue);
        } else if (auto* st = dynamic_cast<Parameters::StringParam*>(p.get())) {
            if (e.def) {
                EXPECT_EQ(e.def, st->defaultValue);
            }
        }
    }

    // The globals are the registered objects.
    EXPECT_EQ(EngineOptions::hash, pars.getParam("Hash"));
    // Pointers are compared, not values: a second object with equal contents would fail.
    EXPECT_EQ(EngineOptions::clearHash, pars.getParam("clear hash"));
    EXPECT_EQ(EngineOptions::threads, pars.getParam("THREADS"));
    EXPECT_EQ(bufferTime.par, pars.getParam("BufferTime"));
}

TEST(ParametersTest, namesIgnoreCaseAndUnknownNamesChangeNothing) {
    Parameters& pars = Parameters::instance();
    auto p = pars.getParam("Hash");
    ASSERT_TRUE(p);
    EXPECT_EQ(p, pars.getParam("HASH"));
    EXPECT_EQ(p, pars.getParam("hash"));
    EXPECT_EQ("Hash", p->name);
    EXPECT_FALSE(pars.getParam("NoSuchOption"));
    EXPECT_FALSE(pars.getParam("KnightMobility1")); // tables are not offered

    std::vector<std::string> before, after;
    pars.getParamNames(before);
    std::map<std::string, std::string> values;
    // Turns each option's current value into text, keyed by the names in before, so before must be
    // filled first. Buttons hold no value and are left out.
    auto snapshot = [&] {
        std::map<std::string, std::string> v;
        for (const auto& n : before) {
            auto q = pars.getParam(n);
            if (q->type == Parameters::SPIN)
                v[n] = std::to_string(q->getInt());
            else if (q->type == Parameters::CHECK)
                v[n] = q->getBool() ? "true" : "false";
            else if (q->type == Parameters::STRING)
                v[n] = q->getString();
        }
        return v;
    };
    values = snapshot();
    int calls = 0;
    // With false the listener is not called on registration, so calls stays 0 unless a set gets
    // through to Hash.
    int id = EngineOptions::hash->addListener([&] { calls++; }, false);
    pars.set("NoSuchOption", "64");
    // The trailing space makes this another name: names ignore case but are not trimmed.
    pars.set("Hash ", "64");
    // The lambda refers to the local calls, so it must be off the global option before the test
    // returns.
    EngineOptions::hash->removeListener(id);
    pars.getParamNames(after);
    EXPECT_EQ(before, after);
    EXPECT_EQ(values, snapshot());
    EXPECT_EQ(0, calls);
}

TEST(ParametersTest, spinTextAndBounds) {
    struct Case {
        const char* text;
        int expected;
        bool accepted; // listeners called
    };
    const Case cases[] = {
        {"0", 16, false},
        {"1048577", 16, false},
        {"abc", 16, false},
        {"", 16, false},
        {"99999999999", 16, false},
        {"-5", 16, false},
        {" 64", 64, true},
        {"1", 1, true},
        {"1048576", 1048576, true},
        {"16", 16, true},
        {" 64 \t", 64, true},
        {"+64", 64, true},
        // A unit or other text after the digits is passed over...
        {"64kb", 64, true},
        {"32MB", 32, true},
        {"6 4", 6, true},
        // ...but a number that goes on as a fraction or an exponent is no integer.
        {"2.5", 16, false},
        {"64.0", 16, false},
        {"64,5", 16, false},
        {"1e3", 16, false},
        {"2E+1", 16, false},
        {".5", 16, false},
        {"- 64", 16, false},
    };
    Parameters::SpinParam sp("TestSpin", 1, 1048576, 16);
    int calls = 0;
    sp.addListener([&] { calls++; }, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sp.value = 16;
        calls = 0;
        sp.set(c.text);
        EXPECT_EQ(c.expected, sp.getInt());
        EXPECT_EQ(c.accepted ? 1 : 0, calls);
        EXPECT_EQ(16, sp.defaultValue);
    }
    // An unchanged value still notifies.
    sp.value = 64;
    calls = 0;
    sp.set("64");
    EXPECT_EQ(1, calls);
}

TEST(ParametersTest, checkStringAndButton) {
    struct Case {
        const char* text;
        // Only the words true and false count, in any mix of case; other text keeps the start
        // value. "yes" starts from true to show that it is not read as false, and "true " starts
        // from false to show that the blank spoils the word.
        bool start, expected;
    };
    const Case cases[] = {
        {"TRUE", false, true}, {"False", true, false}, {"tRuE", false, true},
        {"yes", true, true},   {"", false, false},     {"true ", false, false},
    };
    Parameters::CheckParam cp("TestCheck", false);
    int calls = 0;
    cp.addListener([&] { calls++; }, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        cp.value = c.start;
        calls = 0;
        cp.set(c.text);
        EXPECT_EQ(c.expected, cp.getBool());
        EXPECT_EQ(1, calls); // listeners run even when the text is not understood
    }

    Parameters::StringParam st("TestString", "default");
    int stringCalls = 0;
    st.addListener([&] { stringCalls++; }, false);
    st.set("Some Path");
    EXPECT_EQ("Some Path", st.getString());
    // Empty text is stored as a value of its own and does not bring back the default.
    st.set("");
    EXPECT_EQ("", st.getString());
    EXPECT_EQ("default", st.defaultValue);
    EXPECT_EQ(2, stringCalls);

    Parameters::ButtonParam bp("TestButton");
    int presses = 0;
    bp.addListener([&] { presses++; }, false);
    // The text does not matter to a button; each set is one press.
    bp.set("");
    bp.set("anything");
    EXPECT_EQ(2, presses);
}

// Ids count up from 1 and a freed one is not given out again: after 1 is removed, the next
// listener still gets 3. Listeners run in the order they were added.
TEST(ParametersTest, listenerIdsOrderAndRemoval) {
    Parameters::ButtonParam bp("TestButton");
    std::vector<int> order;
    EXPECT_EQ(1, bp.addListener([&] { order.push_back(1); }, false));
    EXPECT_TRUE(order.empty());
    // With true the new listener is called at once; listener 1 stays quiet, so order holds just
    // the 2.
    EXPECT_EQ(2, bp.addListener([&] { order.push_back(2); }, true));
    EXPECT_EQ(std::vector<int>{2}, order);
    bp.removeListener(1);
    // An id that was not given out is ignored.
    bp.removeListener(99);
    // Declared before the lambda, which captures it by reference, and filled when addListener
    // returns. The false below matters: an immediate call would still read 0.
    int self = 0;
    // A listener that removes itself while the listeners run.
    self = bp.addListener(
        [&] {
            // Recorded before the removal, so the body uses none of its captures once the listener
            // is off the list.
            order.push_back(3);
            bp.removeListener(self);
        },
        false);
    EXPECT_EQ(3, self);
    // Added behind the listener that removes itself, to show that the removal does not make the
    // running loop skip its successor.
    EXPECT_EQ(4, bp.addListener([&] { order.push_back(4); }, false));
    order.clear();
    bp.set("");
    EXPECT_EQ((std::vector<int>{2, 3, 4}), order);
    order.clear();
    bp.set("");
    EXPECT_EQ((std::vector<int>{2, 4}), order);
}

// Many rows sit on a limit or one step past it, such as 2000 and 2001 for Contempt. The Threads
// limit depends on the build: 513 and 67108864 pass only when ORVANE_CLUSTER is not 0.
TEST(ParametersTest, engineOptionBounds) {
    struct Case {
        const char* name;
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"Threads", "512", true},
        {"Threads", "513", ORVANE_CLUSTER != 0},
        {"Threads", "67108864", ORVANE_CLUSTER != 0},
        {"Threads", "67108865", false},
        {"Threads", "0", false},
        {"Hash", "0", false},
        {"Hash", "1048576", true},
        {"GaviotaTbCache", "2047", true},
        {"GaviotaTbCache", "2048", false},
        {"Contempt", "-2000", true},
        {"Contempt", "2000", true},
        {"Contempt", "-2001", false},
        {"Contempt", "2001", false},
        {"AnalyzeContempt", "-2000", true},
        {"AnalyzeContempt", "2001", false},
        {"MinProbeDepth", "0", true},
        {"MinProbeDepth6", "0", true},
        {"MinProbeDepth7", "0", true},
        {"MinProbeDepth7", "101", false},
        {"MultiPV", "257", false},
        {"Strength", "-1", false},
        {"MaxNPS", "10000000", true},
        {"BufferTime", "0", false},
        {"BufferTime", "10000", true},
    };
    Parameters& pars = Parameters::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.text);
        // Made inside the loop, so the option is back at its default before the next row reads it.
        OptionRestorer restore{{c.name}};
        auto p = pars.getParam(c.name);
        ASSERT_TRUE(p);
        // A refused text must leave this value: for Contempt and 2001 that is the default, 0.
        int before = p->getInt();
        pars.set(c.name, c.text);
        EXPECT_EQ(c.accepted ? std::atoi(c.text) : before, p->getInt());
    }
    // The loop last set Hash to 1048576 and BufferTime to 10000, so these two lines show that
    // OptionRestorer did its work.
    EXPECT_EQ(16, EngineOptions::hash->getInt());
    EXPECT_EQ(1000, int(bufferTime));
}

TEST(ParametersTest, everySpinOptionRefusesTextThatIsNoInteger) {
    Parameters& pars = Parameters::instance();
    std::vector<std::string> names;
    pars.getParamNames(names);
    for (const std::string& name : names) {
        auto* sp = dynamic_cast<Parameters::SpinParam*>(pars.getParam(name).get());
        if (!sp) continue;
        SCOPED_TRACE(name);
        OptionRestorer restore{{name}};
        // A value the option would take as an integer, with a fraction or an exponent added.
        const int v = sp->defaultValue < sp->maxValue ? sp->defaultValue + 1 : sp->minValue;
        int calls = 0;
        const int id = sp->addListener([&] { calls++; }, false);
        for (const std::string suffix : {".5", ".0", "e1"}) {
            pars.set(name, std::to_string(v) + suffix);
            EXPECT_EQ(sp->defaultValue, sp->getInt()) << suffix;
        }
        EXPECT_EQ(0, calls);
        pars.set(name, " " + std::to_string(v) + " ");
        EXPECT_EQ(v, sp->getInt());
        EXPECT_EQ(1, calls);
        sp->removeListener(id);
    }
}

TEST(ParametersTest, optionsSetThroughTheRegistry) {
    Parameters& pars = Parameters::instance();
    // Declared before the first set, so a failed ASSERT further down still resets all four.
    OptionRestorer restore{{"BufferTime", "OwnBook", "SyzygyPath", "UCI_EngineAbout"}};

    pars.set("buffertime", "250");
    EXPECT_EQ(250, int(bufferTime));
    // Refused text keeps the last good value, 250, and does not fall back to the default of 1000.
    pars.set("BufferTime", "abc");
    EXPECT_EQ(250, int(bufferTime));

    pars.set("OWNBOOK", "True");
    EXPECT_TRUE(EngineOptions::ownBook->getBool());

    pars.set("SyzygyPath", "/tb/a;/tb/b");
    EXPECT_EQ("/tb/a;/tb/b", EngineOptions::syzygyPath->getString());

    int presses = 0;
    int id = EngineOptions::clearHash->addListener([&] { presses++; }, false);
    pars.set("Clear Hash", "");
    pars.set("clear hash", "whatever");
    EngineOptions::clearHash->removeListener(id);
    EXPECT_EQ(2, presses);

    // The listing prints defaults, so the about text survives a set.
    auto about =
        std::dynamic_pointer_cast<Parameters::StringParam>(pars.getParam("UCI_EngineAbout"));
    // Null when the option is missing or is not a string option; the lines below would then read
    // through it.
    ASSERT_TRUE(about);
    const std::string expectedStart = std::string(aboutEngineName) + " by Dalmerk, see ";
    // Compares just the leading part, so the text after "see " is free to change; the next line
    // asks that some text does follow.
    EXPECT_EQ(expectedStart, about->defaultValue.substr(0, expectedStart.size()));
    EXPECT_GT(about->defaultValue.size(), expectedStart.size());
    pars.set("UCI_EngineAbout", "changed");
    EXPECT_EQ("changed", about->getString());
    EXPECT_EQ(expectedStart, about->defaultValue.substr(0, expectedStart.size()));
}

// The index is the piece code: 0 is the empty square, 1 to 6 are the white king, queen, rook,
// bishop, knight and pawn, and 7 to 12 the black ones with the same positive values.
TEST(ParametersTest, pieceValuesAndScalars) {
    const int expected[PIECE_CODES] = {0,    9900, 1254, 607, 398, 398, 100,
                                       9900, 1254, 607,  398, 398, 100};
    for (int p = 0; p < PIECE_CODES; p++) EXPECT_EQ(expected[p], pieceValue[p]) << p;
    EXPECT_EQ(128, HalfMoveFactor[3]);
    EXPECT_EQ(31, HalfMoveFactor[4]);
}

// ---------------------------------------------------------------------------------------------
// Tunable tables

namespace {

// A view of one ParamTable without its size in the type, so tables of different length fit one
// vector. It owns nothing; the table must outlive it.
struct TableInfo {
    const char* name;
    int* table;
    // One number per entry: 0 marks a fixed entry, k ties it to parameter k, and -k means that the
    // entry holds the negated value of k.
    const int* parNo;
    int n;
    int minValue, maxValue;
    int numParams; // distinct parameter numbers
};

// N is deduced from the table, so the length cannot disagree with it; only the parameter count is
// given by hand.
template <int N> TableInfo info(const char* name, ParamTable<N>& t, int numParams) {
    return {name, t.table, t.parNo, N, t.minValue, t.maxValue, numParams};
}

// The counts follow from the ties. PawnTableMG has 48, six ranks of eight files, and PawnTableEG,
// with its files mirrored, half of that. BishopTableEG has 10, one triangle of squares under eight
// symmetries, 4+3+2+1. KnightOutpostBonus has 8, the mirrored pairs on ranks 6, 5 and 4, 3+3+2. A
// table must be listed here to get the range and tie checks.
std::vector<TableInfo> allTables() {
    return {
        info("KingTableMG", KingTableMG, 64),
        info("KingTableEG", KingTableEG, 31),
        info("PawnTableMG", PawnTableMG, 48),
        info("PawnTableEG", PawnTableEG, 24),
        info("KnightTableMG", KnightTableMG, 64),
        info("KnightTableEG", KnightTableEG, 32),
        info("BishopTableMG", BishopTableMG, 64),
        info("BishopTableEG", BishopTableEG, 10),
        info("QueenTableMG", QueenTableMG, 64),
        info("QueenTableEG", QueenTableEG, 10),
        info("RookTable", RookTable, 64),
        info("KnightOutpostBonus", KnightOutpostBonus, 8),
        info("ProtectedPawnBonus", ProtectedPawnBonus, 20),
        info("AttackedPawnBonus", AttackedPawnBonus, 20),
        info("ProtectBonus", ProtectBonus, 4),
        info("RookMobility", RookMobility, 15),
        info("BishopMobility", BishopMobility, 14),
        info("KnightMobility", KnightMobility, 26),
        info("QueenMobility", QueenMobility, 28),
        info("MajorPieceRedundancy", MajorPieceRedundancy, 2),
        info("ConnectedPPBonus", ConnectedPPBonus, 21),
        info("PassedPawnBonusX", PassedPawnBonusX, 3),
        info("PassedPawnBonusY", PassedPawnBonusY, 6),
        info("PassedPawnBlockerBonus", PassedPawnBlockerBonus, 10),
        info("CandidatePassedPawnBonus", CandidatePassedPawnBonus, 5),
        info("QueenVs2RookBonus", QueenVs2RookBonus, 5),
        info("RookVsMinorBonus", RookVsMinorBonus, 7),
        info("RookVs2MinorBonus", RookVs2MinorBonus, 6),
        info("BishopPairValue", BishopPairValue, 4),
        info("RookEndGameDrawFactor", RookEndGameDrawFactor, 7),
        info("RookVsBishopPawnDrawFactor", RookVsBishopPawnDrawFactor, 6),
        info("CastleFactor", CastleFactor, 4),
        info("PawnShelterTable", PawnShelterTable, 9),
        info("PawnStormTable", PawnStormTable, 9),
        info("PawnStormMissingPenalty", PawnStormMissingPenalty, 3),
        info("KingAttackWeight", KingAttackWeight, 13),
        info("QueenContactCheckBonus", QueenContactCheckBonus, 2),
        info("PieceKingAttackBonus", PieceKingAttackBonus, 3),
        info("KingPassedPawnSupportK", KingPassedPawnSupportK, 5),
        info("KingPassedPawnSupportP", KingPassedPawnSupportP, 5),
        info("PawnDoubledPenalty", PawnDoubledPenalty, 4),
        info("PawnIsolatedPenalty", PawnIsolatedPenalty, 4),
        info("HalfMoveFactor", HalfMoveFactor, 6),
        info("StalePawnFactor", StalePawnFactor, 9),
    };
}

/** Board-diagram index of a square given as file 0..7 and rank 1..8. */
int idx(int file, int rank) {
    // Row 0 is rank 8, so a8 gives 0 and h1 gives 63; b6 is (8 - 6) * 8 + 1 = 17. Square constants
    // count from a1 instead, so Square::A8 is 56, the diagram index of a1.
    return (8 - rank) * 8 + file;
}

} // namespace

TEST(ParamTableTest, tiesRangesAndParameterCounts) {
    for (const TableInfo& t : allTables()) {
        SCOPED_TRACE(t.name);
        std::map<int, int> value; // parameter number -> value
        for (int i = 0; i < t.n; i++) {
            int k = t.parNo[i];
            // Fixed entries belong to no parameter and are left out of the count and the range
            // check alike.
            if (k == 0) continue;
            // Undoes the sign before comparing: an entry of -7 with number -5 says that parameter
            // 5 is 7.
            int v = k > 0 ? t.table[i] : -t.table[i];
            // emplace keeps the first value seen for a number and returns its position either way,
            // so each later entry is compared with the first.
            auto it = value.emplace(k > 0 ? k : -k, v).first;
            EXPECT_EQ(it->second, v) << "entry " << i;
            // The limits apply to the entry as stored, sign included, not to v.
            EXPECT_GE(t.table[i], t.minValue) << "entry " << i;
            EXPECT_LE(t.table[i], t.maxValue) << "entry " << i;
        }
        // Numbers run 1..count without gaps.
        EXPECT_EQ(t.numParams, int(value.size()));
        // The map is sorted, so rbegin is the largest number. With keys of 1 or more, a size and a
        // largest key that both equal the count leave no room for a gap. An empty map has no
        // rbegin to read.
        if (!value.empty()) {
            EXPECT_EQ(t.numParams, value.rbegin()->first);
        }
    }
}

TEST(ParamTableTest, fixedEntriesAndSymmetries) {
    for (int f = 0; f < 8; f++) {
        SCOPED_TRACE(f);
        for (int r : {1, 8}) {
            EXPECT_EQ(0, PawnTableMG[idx(f, r)]);
            EXPECT_EQ(0, PawnTableEG[idx(f, r)]);
            EXPECT_EQ(0, PawnTableMG.parNo[idx(f, r)]);
        }
        // Rank 2 joins in here, which leaves five ranks of four mirrored pairs, the 20 parameters
        // given in allTables.
        for (int r : {1, 2, 8}) {
            EXPECT_EQ(0, ProtectedPawnBonus[idx(f, r)]);
            EXPECT_EQ(0, AttackedPawnBonus[idx(f, r)]);
        }
    }
    EXPECT_EQ(0, KingTableEG[idx(0, 1)]);
    EXPECT_EQ(0, KingTableEG[idx(7, 1)]);
    EXPECT_EQ(0, KingTableEG.parNo[idx(0, 1)]);

    // Outposts only on b6-g6, b5-g5 and c4-f4.
    for (int i = 0; i < 64; i++) {
        // The reverse of idx: i = 17 gives f = 1 and r = 8 - 2 = 6, which is b6.
        int f = i % 8, r = 8 - i / 8;
        bool allowed = ((r == 6 || r == 5) && f >= 1 && f <= 6) || (r == 4 && f >= 2 && f <= 5);
        // Looks at the number and not the value, since a tuned bonus on an allowed square could be
        // 0.
        EXPECT_EQ(allowed, KnightOutpostBonus.parNo[i] != 0) << i;
        if (!allowed) {
            EXPECT_EQ(0, KnightOutpostBonus[i]) << i;
        }
    }

    // The endgame bishop and queen tables look alike under all eight symmetries of the board.
    for (const ParamTable<64>* t : {&BishopTableEG, &QueenTableEG}) {
        for (int i = 0; i < 64; i++) {
            int r = i / 8, c = i % 8;
            // The first four images are the square itself and its flips left-right, top-bottom and
            // both; the last four do the same with row and column swapped. For i = 1 they are 1,
            // 6, 57, 62, 8, 15, 48 and 55.
            const int images[8] = {
                r * 8 + c, r * 8 + (7 - c), (7 - r) * 8 + c, (7 - r) * 8 + 7 - c,
                c * 8 + r, c * 8 + (7 - r), (7 - c) * 8 + r, (7 - c) * 8 + (7 - r)};
            for (int j : images) {
                EXPECT_EQ((*t)[i], (*t)[j]) << i << " " << j;
                // Equal numbers keep the symmetry when a parameter changes; equal values alone
                // would hold just for the current settings.
                EXPECT_EQ(t->parNo[i], t->parNo[j]) << i << " " << j;
            }
        }
    }
}

TEST(ParamTableTest, tellingRows) {
    struct Row {
        const char* name;
        const ParamTable<64>& table;
        // Chess rank 1 to 8, not the diagram row; the values then run from the a-file to the
        // h-file.
        int rank;
        int values[8];
    };
    const Row rows[] = {
        {"KingTableMG", KingTableMG, 1, {-11, 39, 22, -19, 14, -15, 33, 10}},
        {"KingTableEG", KingTableEG, 8, {-8, 64, 90, 93, 93, 90, 64, -8}},
        {"PawnTableMG", PawnTableMG, 7, {150, 126, 111, 92, 86, 57, -37, 125}},
        {"PawnTableEG", PawnTableEG, 6, {41, 40, 26, 8, 8, 26, 40, 41}},
        {"KnightTableMG", KnightTableMG, 8, {-240, -110, -79, 1, 9, -92, -75, -254}},
        {"KnightTableEG", KnightTableEG, 5, {13, 41, 54, 58, 58, 54, 41, 13}},
        {"BishopTableMG", BishopTableMG, 1, {-31, -1, -23, -31, -21, -23, -33, -33}},
        {"BishopTableEG", BishopTableEG, 8, {23, 23, 24, 28, 28, 24, 23, 23}},
        {"QueenTableMG", QueenTableMG, 1, {-23, -18, -9, -5, -16, -48, -78, -61}},
        {"QueenTableEG", QueenTableEG, 5, {-15, -8, 1, 12, 12, 1, -8, -15}},
        {"RookTable", RookTable, 7, {39, 36, 51, 54, 45, 59, 61, 49}},
        {"KnightOutpostBonus", KnightOutpostBonus, 6, {0, 26, 41, 43, 43, 41, 26, 0}},
        {"KnightOutpostBonus", KnightOutpostBonus, 5, {0, 23, 39, 37, 37, 39, 23, 0}},
        {"KnightOutpostBonus", KnightOutpostBonus, 4, {0, 0, 29, 34, 34, 29, 0, 0}},
        {"ProtectedPawnBonus", ProtectedPawnBonus, 7, {127, 123, 95, 124, 124, 95, 123, 127}},
        {"AttackedPawnBonus", AttackedPawnBonus, 3, {-83, -29, -63, -49, -49, -63, -29, -83}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " rank " + std::to_string(row.rank));
        for (int f = 0; f < 8; f++)
            EXPECT_EQ(row.values[f], row.table[idx(f, row.rank)]) << "file " << f;
    }
    // d4 and e5 have indexes 35 and 28, so this also checks both sides of the centre.
    EXPECT_EQ(53, BishopTableEG[idx(3, 4)]);
    EXPECT_EQ(53, BishopTableEG[idx(4, 5)]);

    // The castling bonus compares the rook on f1 with the rook on h1 and must see a gain.
    EXPECT_GT(RookTable[idx(5, 1)], RookTable[idx(7, 1)]);
    // A castled king on g1, 33, must score above one still on e1, 14.
    EXPECT_GT(KingTableMG[idx(6, 1)], KingTableMG[idx(4, 1)]);
}

TEST(ParamTableTest, mirrorsFollowTheirTables) {
    const std::pair<const ParamTable<64>*, const ParamTableMirrored*> pairs[] = {
        {&KingTableMG, &KingTableMGMirror},     {&KingTableEG, &KingTableEGMirror},
        {&PawnTableMG, &PawnTableMGMirror},     {&PawnTableEG, &PawnTableEGMirror},
        {&KnightTableMG, &KnightTableMGMirror}, {&KnightTableEG, &KnightTableEGMirror},
        {&BishopTableMG, &BishopTableMGMirror}, {&BishopTableEG, &BishopTableEGMirror},
        {&QueenTableMG, &QueenTableMGMirror},   {&QueenTableEG, &QueenTableEGMirror},
        {&RookTable, &RookTableMirror},
    };
    // i ^ 56 flips the three rank bits and keeps the file, so 0 becomes 56 and 63 becomes 7.
    for (const auto& [t, m] : pairs)
        for (int i = 0; i < 64; i++) EXPECT_EQ((*t)[i ^ 56], (*m)[i]) << i;
    // A white king on a1 and a black king on a8 read the same diagram entry.
    EXPECT_EQ(-11, KingTableMGMirror[Square::A1]);
    EXPECT_EQ(-11, KingTableMG[Square::A8]);

    // A mirror follows later changes of its table.
    struct Reloadable : ParamTable<64> {
        using ParamTable<64>::ParamTable;
        // Lets the test call reloadTable after writing to table directly. The mirror is read only
        // after this call, so nothing is promised about reads between the write and the reload.
        void changed() { reloadTable(table, parNo, 64); }
    };
    // Serves as start values and as parameter numbers. All numbers are 0, so every entry is fixed,
    // and the 7 written below must survive the reload.
    int zeros[64] = {};
    Reloadable t(-10, 10, false, zeros, zeros);
    ParamTableMirrored m(t);
    t.table[Square::A8] = 7; // diagram a1
    t.changed();
    EXPECT_EQ(7, m[Square::A1]);
}
