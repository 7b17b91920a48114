// The registry of named options that a user or an interface can change, the UCI option objects
// the rest of the engine reads, and the named tunable tables and scalars of the evaluation and
// search. Options change only between searches; search threads read them without locks.
#pragma once

#include <cassert>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Parameters {
public:
    /** Callbacks run after every change of the object they are attached to, in the order they
     *  were added, on the thread that made the change. */
    class Listener {
    public:
        using Func = std::function<void()>;

        /** Returns the id of the new callback (ids start at 1 and are never reused); with
         *  callNow the callback also runs once, after it was stored. */
        int addListener(Func func, bool callNow);
        /** An unknown id does nothing. */
        void removeListener(int id);

    protected:
        void notify();

    private:
        int nextId = 0;
        std::map<int, Func> listeners;
    };

    enum ParamType { CHECK = 0, SPIN = 1, COMBO = 2, BUTTON = 3, STRING = 4 };

    /** One option. Objects live in shared pointers of their concrete class for the whole run;
     *  asking for a kind of value the option does not hold is a programming error. */
    class ParamBase : public Listener {
    public:
        const std::string name; // as registered, capitals kept
        const ParamType type;

        virtual bool getBool() const;
        virtual int getInt() const;
        virtual std::string getString() const;
        /** Applies a value given as text; listeners run after every accepted change. */
        virtual void set(const std::string& text);

    protected:
        ParamBase(const std::string& n, ParamType t) : name(n), type(t) {}
        // Never destroyed through the base: the shared pointers know the concrete class.
        ~ParamBase() = default;
    };

    class CheckParam final : public ParamBase {
    public:
        bool value;
        const bool defaultValue;

        CheckParam(const std::string& name, bool def)
            : ParamBase(name, CHECK), value(def), defaultValue(def) {}
        bool getBool() const override { return value; }
        /** "true" or "false" in any case; other text keeps the value. Listeners run always. */
        void set(const std::string& text) override;
    };

    class SpinParam final : public ParamBase {
    public:
        const int minValue;
        const int maxValue;
        int value;
        const int defaultValue;

        SpinParam(const std::string& name, int minV, int maxV, int def)
            : ParamBase(name, SPIN), minValue(minV), maxValue(maxV), value(def), defaultValue(def) {
        }
        int getInt() const override { return value; }
        /** A leading decimal integer within the bounds ("32MB" reads as 32); a number that
         *  goes on as a fraction or an exponent ("2.5", "1e3") and anything else is ignored
         *  without calling the listeners. */
        void set(const std::string& text) override;
    };

    class StringParam final : public ParamBase {
    public:
        std::string value;
        const std::string defaultValue;

        StringParam(const std::string& name, const std::string& def)
            : ParamBase(name, STRING), value(def), defaultValue(def) {}
        std::string getString() const override { return value; }
        void set(const std::string& text) override;
    };

    class ButtonParam final : public ParamBase {
    public:
        explicit ButtonParam(const std::string& name) : ParamBase(name, BUTTON) {}
        /** The text is ignored; pressing the button runs the listeners. */
        void set(const std::string& text) override;
    };

    /** The process-wide registry, built by the first call. */
    static Parameters& instance();

    /** Registers p under its lower-cased name; a name is registered at most once. */
    void addParam(const std::shared_ptr<ParamBase>& p);
    /** Looked up without regard to case; empty when unknown. */
    std::shared_ptr<ParamBase> getParam(const std::string& name) const;
    /** Lower-cased names in registration order, which is the UCI listing order. */
    void getParamNames(std::vector<std::string>& names) const;
    /** Unknown names are ignored. */
    void set(const std::string& name, const std::string& value);

private:
    Parameters();
    Parameters(const Parameters&) = delete;
    Parameters& operator=(const Parameters&) = delete;

    std::map<std::string, std::shared_ptr<ParamBase>> params;
    std::vector<std::string> paramNames;
};

/** Upper bound of "Threads": a cluster spreads one search over many processes. */
constexpr int maxThreads = ORVANE_CLUSTER ? 67108864 : 512;

/** Engine name and version that open the "UCI_EngineAbout" text. The player unit, which owns
 *  the name, points this at it during static initialisation; the registry reads it when it is
 *  built. Constant-initialised, so it is valid before any dynamic initialiser runs. */
extern const char* aboutEngineName;

/** The UCI options the engine reads directly, created with their defaults before main runs,
 *  in listing order. Changed only through Parameters::set, between searches. */
namespace EngineOptions {
extern const std::shared_ptr<Parameters::SpinParam> hash;
extern const std::shared_ptr<Parameters::CheckParam> ownBook;
extern const std::shared_ptr<Parameters::StringParam> bookFile;
extern const std::shared_ptr<Parameters::CheckParam> ponder;
extern const std::shared_ptr<Parameters::CheckParam> uciAnalyseMode;
extern const std::shared_ptr<Parameters::SpinParam> strength;
extern const std::shared_ptr<Parameters::SpinParam> maxNPS;
extern const std::shared_ptr<Parameters::SpinParam> threads;
extern const std::shared_ptr<Parameters::SpinParam> multiPV;
extern const std::shared_ptr<Parameters::CheckParam> useNullMove;
extern const std::shared_ptr<Parameters::SpinParam> contempt;
extern const std::shared_ptr<Parameters::SpinParam> analyzeContempt;
extern const std::shared_ptr<Parameters::CheckParam> autoContempt;
extern const std::shared_ptr<Parameters::StringParam> contemptFile;
extern const std::shared_ptr<Parameters::StringParam> uciOpponent;
extern const std::shared_ptr<Parameters::StringParam> gaviotaTbPath;
extern const std::shared_ptr<Parameters::SpinParam> gaviotaTbCache;
extern const std::shared_ptr<Parameters::StringParam> syzygyPath;
extern const std::shared_ptr<Parameters::SpinParam> minProbeDepth;
extern const std::shared_ptr<Parameters::SpinParam> minProbeDepth6;
extern const std::shared_ptr<Parameters::SpinParam> minProbeDepth7;
extern const std::shared_ptr<Parameters::CheckParam> analysisAgeHash;
extern const std::shared_ptr<Parameters::ButtonParam> clearHash;
} // namespace EngineOptions

// ---------------------------------------------------------------------------------------------
// Tunable tables and scalars. Each carries a range and could offer itself through the registry
// as spin options; only "BufferTime" does, everything else keeps its value for the whole run.

/** The untyped part of a table. Entries are tied through parameter numbers: 0 for a fixed
 *  entry, k when the entry equals parameter k, -k when it equals minus parameter k. */
class ParamTableBase : public Parameters::Listener {
public:
    const bool uci;
    const int minValue;
    const int maxValue;
    /** Indexed by parameter number; empty unless the table is offered. */
    std::vector<std::shared_ptr<Parameters::SpinParam>> params;

protected:
    ParamTableBase(bool uci0, int minV, int maxV) : uci(uci0), minValue(minV), maxValue(maxV) {}

    /** Checks that tied entries agree; an offered table also creates and registers its
     *  options ("<name><k>") and takes their values. */
    void registerParamsN(const std::string& name, Parameters& pars, int* table, const int* parNo,
                         int N);
    /** Copies option values into the entries, then notifies the table's listeners. */
    void reloadTable(int* table, const int* parNo, int N);
};

template <int N> class ParamTable : public ParamTableBase {
public:
    int table[N];
    int parNo[N];

    /** Both lists must have exactly N entries, checked when the table is defined. */
    template <std::size_t M, std::size_t P>
    ParamTable(int minV, int maxV, bool uci0, const int (&table0)[M], const int (&parNo0)[P])
        : ParamTableBase(uci0, minV, maxV) {
        static_assert(M == N, "table0.size() == N");
        static_assert(P == N, "parNo0.size() == N");
        for (int i = 0; i < N; i++) {
            table[i] = table0[i];
            parNo[i] = parNo0[i];
        }
    }

    int operator[](int i) const { return table[i]; }

    void registerParams(const std::string& name, Parameters& pars) {
        registerParamsN(name, pars, table, parNo, N);
    }
};

/** The rank-mirrored companion of a 64-entry table: entry i is entry i ^ 56 of the original.
 *  It follows the original through a listener. */
class ParamTableMirrored {
public:
    int table[64];

    explicit ParamTableMirrored(ParamTable<64>& orig0);
    int operator[](int i) const { return table[i]; }

private:
    ParamTable<64>& orig;
};

/** A named scalar. One that is not offered holds nothing and reads as its default, a
 *  compile-time constant. */
template <int defaultValue, int minValue, int maxValue, bool uci = false> class Param {
public:
    constexpr operator int() const { return defaultValue; }
    void registerParam(const std::string&, Parameters&) const {}
};

/** An offered scalar: reads as 0 until registered, then follows its spin option. */
template <int defaultValue, int minValue, int maxValue>
class Param<defaultValue, minValue, maxValue, true> {
public:
    int value = 0;
    std::shared_ptr<Parameters::SpinParam> par;

    operator int() const { return value; }
    void registerParam(const std::string& name, Parameters& pars) {
        par = std::make_shared<Parameters::SpinParam>(name, minValue, maxValue, defaultValue);
        pars.addParam(par);
        par->addListener([this]() { value = par->getInt(); }, true);
    }
};

// Scalars, in registration order. Piece values (centipawns); pieceValue is filled from these.
inline constexpr Param<100, 1, 200> pawnValue;
inline constexpr Param<398, 100, 800> knightValue;
inline constexpr Param<398, 100, 800> bishopValue;
inline constexpr Param<607, 300, 1200> rookValue;
inline constexpr Param<1254, 600, 2500> queenValue;
inline constexpr Param<9900, 9900, 9900> kingValue;

// Pawn structure and passed pawns.
inline constexpr Param<7, 0, 50> pawnIslandPenalty;
inline constexpr Param<13, 0, 50> pawnBackwardPenalty;
inline constexpr Param<11, -50, 50> pawnSemiBackwardPenalty1;
inline constexpr Param<2, -50, 50> pawnSemiBackwardPenalty2;
inline constexpr Param<167, 0, 1000> pawnRaceBonus;
inline constexpr Param<62, 1, 128> passedPawnEGFactor;
inline constexpr Param<12, 0, 100> rookBehindPassedPawn1;
inline constexpr Param<26, 0, 100> rookBehindPassedPawn2;
inline constexpr Param<6, 0, 50> activePawnPenalty;

// Material imbalances and endgame corrections. Bonus1 applies when the queen's side has no
// rook left, Bonus2 when it has one.
inline constexpr Param<43, -200, 200> queenVsRookMinorBonus1;
inline constexpr Param<-23, -200, 200> queenVsRookMinorBonus2;
inline constexpr Param<125, 0, 1000> knightVsQueenBonus1;
inline constexpr Param<251, 0, 1000> knightVsQueenBonus2;
inline constexpr Param<453, 0, 1000> knightVsQueenBonus3;
inline constexpr Param<107, 0, 300> rookVsPawnBonus;
inline constexpr Param<131, 0, 300> rookPawnVsBishopBonus;
inline constexpr Param<69, 0, 128> rookPawnVsBishopPenalty;
inline constexpr Param<149, 0, 300> rookPawnVsKnightBonus;
inline constexpr Param<-30, -200, 200> rookVsBishopPawnBonus;
inline constexpr Param<50, 0, 100> pawnTradePenalty;
inline constexpr Param<358, 100, 1000> pawnTradeThreshold;

// Piece terms. ThreatBonus1 divides the threat sum, ThreatBonus2 its square.
inline constexpr Param<66, 1, 500> threatBonus1;
inline constexpr Param<1196, 1, 10000> threatBonus2;
inline constexpr Param<17, 0, 100> latentAttackBonus;
inline constexpr Param<16, 0, 100> rookHalfOpenBonus;
inline constexpr Param<26, 0, 100> rookOpenBonus;
inline constexpr Param<88, 0, 200> rookDouble7thRowBonus;
// Penalty2 applies when a pawn also stands on the trapped rook's corner file.
inline constexpr Param<48, 0, 200> trappedRookPenalty1;
inline constexpr Param<78, 0, 200> trappedRookPenalty2;
inline constexpr Param<5, 0, 20> bishopPairPawnPenalty;
inline constexpr Param<141, 0, 300> trappedBishopPenalty;
inline constexpr Param<81, 0, 128> oppositeBishopPenalty;

// King safety. HalfOpen: a file next to the king without own pawns (1) or without enemy pawns
// (2), on the d or e file (BCDEFG) or elsewhere (AH). Weight1 to 3: own pawns one rank ahead,
// enemy pawns one or two ranks ahead, own pawns two ranks ahead; Weight4 caps their sum.
// Threshold: the non-pawn material above which king safety is computed.
inline constexpr Param<18, 0, 100> kingSafetyHalfOpenBCDEFG1;
inline constexpr Param<10, 0, 100> kingSafetyHalfOpenBCDEFG2;
inline constexpr Param<12, 0, 100> kingSafetyHalfOpenAH1;
inline constexpr Param<2, 0, 100> kingSafetyHalfOpenAH2;
inline constexpr Param<28, 0, 100> kingSafetyWeight1;
inline constexpr Param<46, 0, 100> kingSafetyWeight2;
inline constexpr Param<4, 0, 100> kingSafetyWeight3;
inline constexpr Param<44, 0, 200> kingSafetyWeight4;
inline constexpr Param<2010, 0, 8000> kingSafetyThreshold;
inline constexpr Param<12, 0, 50> pawnStormBonus; // per rank of a storming pawn
// Side to move, blended by the king-safety factor.
inline constexpr Param<8, 0, 100> tempoBonusMG;
inline constexpr Param<3, 0, 100> tempoBonusEG;

// Material bounds of the interpolation factors (0 at or below Lo, 1024 at or above Hi).
inline constexpr Param<1007, 0, 10000> pawnLoMtrl;
inline constexpr Param<6415, 0, 10000> pawnHiMtrl;
inline constexpr Param<2228, 0, 10000> minorLoMtrl;
inline constexpr Param<7492, 0, 10000> minorHiMtrl;
inline constexpr Param<713, 0, 10000> castleLoMtrl;
inline constexpr Param<7884, 0, 10000> castleHiMtrl;
inline constexpr Param<4593, 0, 10000> queenLoMtrl;
inline constexpr Param<6596, 0, 10000> queenHiMtrl;
inline constexpr Param<776, 0, 10000> passedPawnLoMtrl;
inline constexpr Param<2512, 0, 10000> passedPawnHiMtrl;
inline constexpr Param<917, 0, 10000> kingSafetyLoMtrl;
inline constexpr Param<3564, 0, 10000> kingSafetyHiMtrl;
inline constexpr Param<753, 0, 10000> oppositeBishopLoMtrl;
inline constexpr Param<3387, 0, 10000> oppositeBishopHiMtrl;
inline constexpr Param<296, 0, 10000> knightOutpostLoMtrl;
inline constexpr Param<1082, 0, 10000> knightOutpostHiMtrl;

// Search.
inline constexpr Param<15, 1, 100> aspirationWindow;
inline constexpr Param<2, 0, 100> rootLMRMoveCount;
inline constexpr Param<86, 1, 500> razorMargin1;
inline constexpr Param<353, 1, 1000> razorMargin2;
inline constexpr Param<102, 1, 1000> reverseFutilityMargin1;
inline constexpr Param<210, 1, 1000> reverseFutilityMargin2;
inline constexpr Param<267, 1, 1000> reverseFutilityMargin3;
inline constexpr Param<394, 1, 1000> reverseFutilityMargin4;
inline constexpr Param<61, 1, 500> futilityMargin1;
inline constexpr Param<144, 1, 500> futilityMargin2;
inline constexpr Param<268, 1, 1000> futilityMargin3;
inline constexpr Param<334, 1, 1000> futilityMargin4;
inline constexpr Param<3, 1, 256> lmpMoveCountLimit1;
inline constexpr Param<6, 1, 256> lmpMoveCountLimit2;
inline constexpr Param<12, 1, 256> lmpMoveCountLimit3;
inline constexpr Param<24, 1, 256> lmpMoveCountLimit4;
inline constexpr Param<3, 1, 256> lmrMoveCountLimit1;
inline constexpr Param<12, 1, 256> lmrMoveCountLimit2;
inline constexpr Param<8, 0, 256> quiesceMaxSortMoves;
inline constexpr Param<152, 0, 1000> deltaPruningMargin;

// Time allocation.
inline constexpr Param<35, 2, 200> timeMaxRemainingMoves;
/** Safety margin in milliseconds, the one scalar offered as an option. */
extern Param<1000, 1, 10000, true> bufferTime;
// Names only: the time allocation keeps its own constants, the bounds of the time factor (in
// percent) and the share of the opponent's time counted when pondering (percent).
inline constexpr Param<200, 100, 1000> minTimeUsage;
inline constexpr Param<400, 100, 1000> maxTimeUsage;
inline constexpr Param<35, 0, 100> timePonderHitRate;

// Tables, in registration order. 64-entry tables are in board-diagram order seen from the
// owner's side: index 0 is a8, 63 is h1, so square s (a1 = 0) of white is index s ^ 56. Black
// pieces read a piece-square table at their own square, white pieces read its mirror.
extern ParamTable<64> KingTableMG;
extern ParamTable<64> KingTableEG;
extern ParamTable<64> PawnTableMG;
extern ParamTable<64> PawnTableEG;
extern ParamTable<64> KnightTableMG;
extern ParamTable<64> KnightTableEG;
extern ParamTable<64> BishopTableMG;
extern ParamTable<64> BishopTableEG;
extern ParamTable<64> QueenTableMG;
extern ParamTable<64> QueenTableEG;
extern ParamTable<64> RookTable; // middle game and endgame alike
extern ParamTableMirrored KingTableMGMirror;
extern ParamTableMirrored KingTableEGMirror;
extern ParamTableMirrored PawnTableMGMirror;
extern ParamTableMirrored PawnTableEGMirror;
extern ParamTableMirrored KnightTableMGMirror;
extern ParamTableMirrored KnightTableEGMirror;
extern ParamTableMirrored BishopTableMGMirror;
extern ParamTableMirrored BishopTableEGMirror;
extern ParamTableMirrored QueenTableMGMirror;
extern ParamTableMirrored QueenTableEGMirror;
extern ParamTableMirrored RookTableMirror;
// Bonus tables indexed by their users, not mirrored.
extern ParamTable<64> KnightOutpostBonus;
extern ParamTable<64> ProtectedPawnBonus;
extern ParamTable<64> AttackedPawnBonus;

extern ParamTable<4> ProtectBonus;
extern ParamTable<15> RookMobility;
extern ParamTable<14> BishopMobility;
/** Five rows back to back, for knights with at most 2, 3, 4, 6 and 8 moves, each indexed by
 *  the number of moves 0..max. */
extern ParamTable<28> KnightMobility;
extern ParamTable<28> QueenMobility;
/** By 4 * min(white rooks and queens, 3) + min(black rooks and queens, 3). */
extern ParamTable<16> MajorPieceRedundancy;
extern ParamTable<36> ConnectedPPBonus;
extern ParamTable<8> PassedPawnBonusX;
extern ParamTable<8> PassedPawnBonusY;
extern ParamTable<10> PassedPawnBlockerBonus;
extern ParamTable<8> CandidatePassedPawnBonus;
extern ParamTable<5> QueenVs2RookBonus;
extern ParamTable<7> RookVsMinorBonus;
extern ParamTable<7> RookVs2MinorBonus;
extern ParamTable<4> BishopPairValue;
extern ParamTable<7> RookEndGameDrawFactor;
extern ParamTable<7> RookVsBishopPawnDrawFactor;
extern ParamTable<4> CastleFactor;
extern ParamTable<9> PawnShelterTable;
extern ParamTable<9> PawnStormTable;
extern ParamTable<4> PawnStormMissingPenalty;
extern ParamTable<14> KingAttackWeight;
extern ParamTable<5> QueenContactCheckBonus;
extern ParamTable<7> PieceKingAttackBonus;
extern ParamTable<5> KingPassedPawnSupportK;
extern ParamTable<8> KingPassedPawnSupportP;
extern ParamTable<8> PawnDoubledPenalty;
extern ParamTable<8> PawnIsolatedPenalty;
extern ParamTable<10> HalfMoveFactor;
extern ParamTable<9> StalePawnFactor;
