#include "engineControl.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

// Must stand before pcre2.h is included: it makes the unsuffixed pcre2_ names refer to the 8-bit
// library, which fits the bytes of std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "cluster.hpp"
#include "engineMainThread.hpp"
#include "moveGen.hpp"
#include "numa.hpp"
#include "parameters.hpp"
#include "searchListener.hpp"
#include "util.hpp"

namespace {

// Saturates instead of wrapping: 3000000000 becomes 2147483647, where a plain conversion would
// give a negative number and so read as "no limit".
int clampToInt(int64_t v) {
    return int(std::max<int64_t>(INT_MIN, std::min<int64_t>(INT_MAX, v)));
}

// No real contempt file or opponent name comes near these sizes; they bound the work that a
// hostile file or option value can cause.
constexpr size_t maxContemptFileBytes = 1 << 20;
constexpr size_t maxRuleLength = 1000;
constexpr size_t maxOpponentLength = 1000;
// Limits of one match: backtracking steps, nesting depth of backtracking and its memory (KiB).
constexpr uint32_t ruleMatchLimit = 1000000;
constexpr uint32_t ruleDepthLimit = 10000;
constexpr uint32_t ruleHeapLimitKiB = 20000;
// Pattern items tried by all matches of one reading of the file together, so that a file of
// many hostile rules ends in a fraction of a second instead of reaching the limit of one match
// once per rule. A whole 1 MB file of ordinary name rules tries fewer than two million; a rule
// at the limit of one match about 1.2 million, so a few of those leave the budget to the rules
// after them.
constexpr int64_t contemptFileStepBudget = 10000000;

// CANNOT_OPEN and NOT_REGULAR are kept apart only so that fileErrorMessage can word them
// differently; callers treat both as nothing to read.
enum class FileError { NONE, CANNOT_OPEN, NOT_REGULAR };

/** Reads at most maxBytes of path into content when it is a regular file; a FIFO without a
 *  writer or a device never holds the caller. */
FileError readRegularFile(const std::string& path, size_t maxBytes, std::string& content) {
    content.clear();
    const int fd = openRegularFile(path);
    if (fd < 0) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) ? FileError::NOT_REGULAR
                                                                    : FileError::CANNOT_OPEN;
    }
    char buf[65536];
    while (content.size() < maxBytes) {
        const ssize_t n = read(fd, buf, std::min(sizeof(buf), maxBytes - content.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buf, size_t(n));
    }
    close(fd);
    return FileError::NONE;
}

/** The "info string" line for a file option that names nothing usable; empty when it does. */
std::string fileErrorMessage(const std::string& what, const std::string& path, FileError err) {
    switch (err) {
    case FileError::NONE:
        break;
    case FileError::CANNOT_OPEN:
        return "info string cannot open " + what + " " + path;
    case FileError::NOT_REGULAR:
        return "info string " + what + " " + path + " is not a regular file";
    }
    return "";
}

// The two failures differ for updateContempt: INVALID makes it give up the whole file, while LIMIT
// only skips the one rule.
enum class RuleMatch { NO, YES, INVALID, LIMIT };

/** Matches texts against the rules of one contempt file: ECMAScript-style expressions that
 *  must match the whole text, without regard to case. Runaway expressions end at the
 *  library's limits instead of the stack's, and all matches share one budget of steps. */
class RuleMatcher {
public:
    RuleMatcher()
        : cc(pcre2_compile_context_create(nullptr)), mc(pcre2_match_context_create(nullptr)) {
        if (!cc || !mc) return;
        pcre2_set_parens_nest_limit(cc.get(), 100);
        pcre2_set_match_limit(mc.get(), ruleMatchLimit);
        pcre2_set_depth_limit(mc.get(), ruleDepthLimit);
        pcre2_set_heap_limit(mc.get(), ruleHeapLimitKiB);
        pcre2_set_callout(mc.get(), countStep, &stepsLeft);
    }
    RuleMatcher(const RuleMatcher&) = delete; // the match context points to stepsLeft
    RuleMatcher& operator=(const RuleMatcher&) = delete;

    /** Once the budget is spent, a valid rule is LIMIT without being matched. */
    RuleMatch match(const std::string& rule, const std::string& text) {
        if (rule.size() > maxRuleLength || !cc || !mc) return RuleMatch::LIMIT;
        // ECMAScript's readings of \u, \x, unset back references and a final "$"; a callout
        // before every item counts the steps.
        const uint32_t options = PCRE2_CASELESS | PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF |
                                 PCRE2_DOLLAR_ENDONLY | PCRE2_ANCHORED | PCRE2_ENDANCHORED |
                                 PCRE2_AUTO_CALLOUT;
        int error = 0;
        PCRE2_SIZE errorOffset = 0;
        std::unique_ptr<pcre2_code, Free> code(
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule.data()), rule.size(), options, &error,
                          &errorOffset, cc.get()));
        if (!code) {
            switch (error) {
            case PCRE2_ERROR_PARENTHESES_NEST_TOO_DEEP:
            case PCRE2_ERROR_PATTERN_TOO_LARGE:
            case PCRE2_ERROR_HEAP_FAILED:
            case PCRE2_ERROR_PATTERN_TOO_COMPLICATED:
            case PCRE2_ERROR_PATTERN_STRING_TOO_LONG:
                return RuleMatch::LIMIT;
            default:
                return RuleMatch::INVALID;
            }
        }
        if (stepsLeft <= 0) return RuleMatch::LIMIT;
        std::unique_ptr<pcre2_match_data, Free> md(
            pcre2_match_data_create_from_pattern(code.get(), nullptr));
        if (!md) return RuleMatch::LIMIT;
        const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()),
                                   text.size(), 0, 0, md.get(), mc.get());
        if (rc >= 0) return RuleMatch::YES;
        return rc == PCRE2_ERROR_NOMATCH ? RuleMatch::NO : RuleMatch::LIMIT;
    }

private:
    struct Free {
        void operator()(pcre2_compile_context* p) const { pcre2_compile_context_free(p); }
        void operator()(pcre2_code* p) const { pcre2_code_free(p); }
        void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
        void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
    };
    static int countStep(pcre2_callout_block*, void* stepsLeft) {
        return --*static_cast<int64_t*>(stepsLeft) < 0 ? PCRE2_ERROR_CALLOUT : 0;
    }

    int64_t stepsLeft = contemptFileStepBudget;
    std::unique_ptr<pcre2_compile_context, Free> cc;
    std::unique_ptr<pcre2_match_context, Free> mc;
};

} // namespace

EngineControl::EngineControl(std::ostream& os0, EngineMainThread& engineThread0,
                             SearchListener& listener0)
    : os(os0), engineThread(engineThread0), listener(listener0) {
    Numa::instance().bindThread(0);
    hashListenerId = EngineOptions::hash->addListener(
        [this] {
            const std::string msg = engineThread.setupTT();
            if (!msg.empty()) UciOutput::writeLine(os, msg);
        },
        true);
    clearHashListenerId = EngineOptions::clearHash->addListener(
        [this] {
            engineThread.getTT().clear();
            ht.init();
            engineThread.setClearHistory();
        },
        false);
    opponentListenerId =
        EngineOptions::uciOpponent->addListener([this] { contemptChanged = true; }, true);
    contemptFileListenerId = EngineOptions::contemptFile->addListener(
        [this] { contemptChanged = contemptFileChanged = true; }, false);
    bookFileListenerId = EngineOptions::bookFile->addListener(
        [this] {
            const std::string path = EngineOptions::bookFile->getString();
            if (path.empty()) return;
            std::string content;
            const std::string msg =
                fileErrorMessage("book file", path, readRegularFile(path, 0, content));
            if (!msg.empty()) UciOutput::writeLine(os, msg);
        },
        false);
    et = EvalCaches::create();
}

// The listeners capture this, and the options are not owned by this object, so each one has to be
// removed or a later option change would call into a destroyed object.
EngineControl::~EngineControl() {
    EngineOptions::hash->removeListener(hashListenerId);
    EngineOptions::clearHash->removeListener(clearHashListenerId);
    EngineOptions::uciOpponent->removeListener(opponentListenerId);
    EngineOptions::contemptFile->removeListener(contemptFileListenerId);
    EngineOptions::bookFile->removeListener(bookFileListenerId);
}

void EngineControl::prepareSearch(const Position& pos0, const std::vector<Move>& moves,
                                  const SearchParams& params) {
    stopSearch();
    updateContempt();
    setupPosition(pos0, moves);
    minTimeLimit = maxTimeLimit = earlyStopPercentage = maxDepth = -1;
    maxNodes = -1;
    if (!params.infinite) computeTimeLimit(params);
    searchMoves = params.searchMoves;
}

void EngineControl::startSearch(const Position& pos0, const std::vector<Move>& moves,
                                const SearchParams& params) {
    prepareSearch(pos0, moves, params);
    ponder = false;
    // Derived from the resulting limits rather than from params.infinite, so a request that names
    // no limit at all is treated as infinite too.
    infinite = maxTimeLimit < 0 && maxDepth < 0 && maxNodes < 0;
    startThread(minTimeLimit, maxTimeLimit, earlyStopPercentage, maxDepth, maxNodes);
}

void EngineControl::startPonder(const Position& pos0, const std::vector<Move>& moves,
                                const SearchParams& params) {
    // The limits the "go" asks for are stored for "ponderhit"; the ponder search has none.
    prepareSearch(pos0, moves, params);
    ponder = true;
    infinite = false;
    startThread(-1, -1, -1, -1, -1);
}

// Each key is stored before its move is made, so the list holds the earlier positions but not the
// current one. After e4 e5 Nf3 Nc6 it has two entries, the positions after e5 and after Nf3,
// because both pawn moves emptied it.
void EngineControl::setupPosition(Position p, const std::vector<Move>& moves) {
    posHashList.clear();
    for (const Move& m : moves) {
        posHashList.push_back(p.hashKey);
        UndoRecord ui;
        p.makeMove(m, ui);
        // A capture or pawn move resets the clock and cannot be undone, so no earlier position can
        // occur again.
        if (p.halfMoveClock == 0) posHashList.clear();
    }
    if (posHashList.size() > 100) posHashList.clear();
    // The count is taken before the list is padded with 200 zero entries, and is passed to Search
    // beside the list to tell real keys from spare room.
    posHashListSize = int(posHashList.size());
    posHashList.resize(posHashList.size() + 200, 0);
    pos = p;
}

void EngineControl::computeTimeLimit(const SearchParams& params) {
    if (params.depth > 0) maxDepth = params.depth;
    // Mate in n moves takes 2n - 1 plies: mate 3 gives depth 5. If a depth was also asked for, the
    // smaller one wins, so depth 4 with mate 3 stays at 4.
    if (params.mate > 0) {
        int m = clampToInt(2 * int64_t(params.mate) - 1);
        if (maxDepth == -1 || m < maxDepth) maxDepth = m;
    }
    if (params.nodes > 0) maxNodes = params.nodes;

    // A fixed time per move takes precedence over the clocks: both limits become equal and the
    // formulas below are not reached.
    if (params.moveTime > 0) {
        minTimeLimit = maxTimeLimit = params.moveTime;
        earlyStopPercentage = 10000;
        return;
    }
    if (!params.clock && params.wTime == 0 && params.bTime == 0) return;

    // The formulas are those of 32-bit arithmetic; 64 bits only keep huge clocks from
    // overflowing.
    const int64_t moves = params.movesToGo == 0 ? 35 : std::min(params.movesToGo, 35);
    const bool white = pos.whiteToMove;
    const int64_t t = white ? params.wTime : params.bTime;
    const int64_t inc = white ? params.wInc : params.bInc;
    const int64_t tOther = white ? params.bTime : params.wTime;
    const int64_t incOther = white ? params.bInc : params.wInc;

    // Bounded by nine tenths of the clock, so a short clock is not swallowed whole by the buffer:
    // with t = 500 the margin is at most 450, leaving 50 or more to spend.
    const int64_t margin = std::min<int64_t>(bufferTime, 9 * t / 10);
    // Spreads the clock and the coming increments evenly over the moves left. With t = 60000, inc
    // = 1000, 35 moves and a margin of 1000 this is 93000 / 35 = 2657.
    int64_t base = (t + (moves - 1) * inc - margin) / moves;
    // With pondering on, part of the opponent's expected thinking time is added. For base = 2600
    // and other = 3000, the smaller of 4000 and 3000 is taken, 35% of it is 1050, and base becomes
    // 3650.
    if (EngineOptions::ponder->getBool()) {
        const int64_t other = (tOther + (moves - 1) * incOther - margin) / moves;
        // 1 - 0.35 and 0.35 exactly as 35 * 0.01 comes out in double arithmetic.
        base += int64_t(std::min(double(base) / 0.6499999999999999, double(other)) *
                        0.35000000000000003);
    }
    const int64_t limit = t - margin;
    const int64_t minT = base <= 0 ? 1 : std::min(base, limit);
    // The maximum is two to four times the base: 2 for one move left, 3 for six, 4 from eight on.
    // The earlier example gives 4 * 2657 = 10628.
    const double factor = std::min(std::max(double(moves) * 0.5, 2.0), 4.0);
    const int64_t m = int64_t(factor * double(base));
    // Never more than the clock minus the margin. With one move left, t = 10000, no increment and
    // a margin of 1000, base is 9000 and doubled would be 18000, so minimum and maximum both end
    // at 9000.
    const int64_t maxT = m <= 0 ? 1 : std::min(m, limit);
    // A clock at or below zero still asks for a move: the smallest limits, never none.
    minTimeLimit = clampToInt(std::max<int64_t>(minT, 1));
    maxTimeLimit = clampToInt(std::max<int64_t>(maxT, 1));
}

void EngineControl::startThread(int minTime, int maxTime, int earlyStop, int maxDepth0,
                                int64_t maxNodes0) {
    Communicator& comm = engineThread.getComm();
    SearchTables st(comm.getTTStorer(), kt, ht, *et);
    // A new Search is made each time and shared with the engine thread, while sc keeps it
    // reachable for stopSearch and ponderHit.
    sc = std::make_shared<Search>(pos, posHashList, posHashListSize, st, comm, treeLog);
    sc->listener = &listener;
    sc->setStrength(EngineOptions::strength->getInt(), randomSeed, EngineOptions::maxNPS->getInt());

    auto moves = std::make_shared<MoveList>();
    MoveGen::generatePseudoLegal(pos, *moves);
    MoveGen::removeIllegalMoves(pos, *moves);
    if (!searchMoves.empty()) {
        moves->filter(searchMoves);
        // Search moves that are all illegal would leave a position with moves answering none;
        // they are ignored instead.
        if (moves->size == 0) {
            MoveGen::generatePseudoLegal(pos, *moves);
            MoveGen::removeIllegalMoves(pos, *moves);
            searchMoves.clear();
        }
    }

    onePossibleMove = false;
    // Fewer than two moves leaves nothing to choose; this includes mate and stalemate, where there
    // are none. While pondering only the flag is set, and ponderHit shortens the limits.
    if (moves->size < 2 && !infinite) {
        onePossibleMove = true;
        if (!ponder) {
            if (maxTime <= 0) {
                // Without a time limit the depth is capped at 2 instead; a smaller requested depth
                // is kept.
                if (maxDepth0 < 0 || maxDepth0 > 2) maxDepth0 = 2;
            } else {
                // One hundredth of the time, kept within 1 to 100: limits of 2657 and 10628 become
                // 26 and 100.
                maxTime = std::min(std::max(maxTime / 100, 1), 100);
                minTime = std::min(std::max(minTime / 100, 1), 100);
            }
        }
    }
    sc->timeLimit(minTime, maxTime, earlyStop);

    const bool ownBookOn = EngineOptions::ownBook->getBool();
    const bool analyse = EngineOptions::uciAnalyseMode->getBool();
    // Several lines are searched only for analysis; in a game the option is ignored, since just
    // one move is played.
    const int maxPV = (infinite || analyse) ? EngineOptions::multiPV->getInt() : 1;
    const int probeDepth = EngineOptions::minProbeDepth->getInt();

    const int contempt = getWhiteContempt(pos.whiteToMove);
    sc->setWhiteContempt(contempt);
    // A game search always starts a new table generation. In analysis this is left to the option,
    // so results from earlier positions can keep their standing while the user steps through a
    // game.
    if (analyse || infinite) {
        printEvalTrace(contempt);
        if (EngineOptions::analysisAgeHash->getBool()) engineThread.getTT().nextGeneration();
    } else {
        engineThread.getTT().nextGeneration();
    }

    engineThread.startSearch(this, sc, pos, moves, ownBookOn, analyse, maxDepth0, maxNodes0, maxPV,
                             probeDepth, ponder, infinite);
}

void EngineControl::printEvalTrace(int whiteContempt) {
    Evaluate eval(*et);
    eval.whiteContempt = whiteContempt;
    int score;
    {
        // The trace writes its own lines; no other line may come between them.
        std::lock_guard<std::mutex> lock(UciOutput::mutex());
        score = eval.staticEvalTrace(pos);
    }
    // The sign is turned when black is to move, so 35 is then printed as -0.35.
    if (!pos.whiteToMove) score = -score;
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.2f", score / 100.0);
    UciOutput::writeLine(os, std::string("info string eval total  :") + buf);
}

void EngineControl::stopSearch() {
    // sc is null until the first search is started. Lowering the limits of the running search
    // comes before waitStop, which would otherwise wait for the search to reach its own limits.
    if (sc) sc->timeLimit(0, 0, -1);
    infinite = false;
    ponder = false;
    engineThread.waitStop();
    // Options set during the search are held back until the thread is idle. They must be in effect
    // before the next search is prepared, because startThread reads strength, contempt and others.
    engineThread.waitOptionsApplied();
}

// Turns the ponder search into a normal one without restarting it, by giving the running Search
// the limits that prepareSearch stored.
void EngineControl::ponderHit() {
    if (sc) {
        if (onePossibleMove) {
            // The single reply needs no more thought, so existing time limits drop to 1. A limit
            // of -1 is left alone, so a search without a time limit stays without one.
            if (minTimeLimit > 1) minTimeLimit = 1;
            if (maxTimeLimit >= 2) maxTimeLimit = 1;
        }
        sc->timeLimit(minTimeLimit, maxTimeLimit, earlyStopPercentage);
        sc->depthNodeLimit(maxDepth, maxNodes);
    }
    // infinite first, so that the engine thread never sees both flags clear in between.
    infinite = maxTimeLimit < 0 && maxDepth < 0 && maxNodes < 0;
    ponder = false;
}

void EngineControl::setOption(const std::string& name, const std::string& value) {
    // A change the other processes of a cluster cannot be sent is not made here either, so
    // that every process keeps searching with the same options.
    if (Cluster::instance().numberOfNodes() > 1 && !MPICommunicator::fitsInMessage(name, value)) {
        UciOutput::writeLine(os, "info string option " + name +
                                     " not changed: the value is too long to reach the other "
                                     "processes");
        return;
    }
    engineThread.setOptionWhenIdle(name, value);
}

void EngineControl::newGame() {
    Random rnd;
    // Takes effect at the next startThread, which passes the seed to setStrength.
    randomSeed = rnd.nextU64();
    setOption("Clear Hash", "");
}

void EngineControl::waitReady() {
    if (engineThread.isSearching()) return;
    engineThread.waitOptionsApplied();
    updateContempt();
}

// Writes one UCI declaration per option, for example "option name X type spin default 16 min 1 max
// 100". The casts rely on each parameter's type tag agreeing with its class.
void EngineControl::printOptions(std::ostream& os) {
    Parameters& params = Parameters::instance();
    std::vector<std::string> names;
    params.getParamNames(names);
    for (const std::string& name : names) {
        auto par = params.getParam(name);
        std::string line = "option name " + par->name + " type ";
        switch (par->type) {
        case Parameters::CHECK: {
            auto& p = static_cast<const Parameters::CheckParam&>(*par);
            line += std::string("check default ") + (p.defaultValue ? "true" : "false");
            break;
        }
        case Parameters::SPIN: {
            auto& p = static_cast<const Parameters::SpinParam&>(*par);
            line += "spin default " + std::to_string(p.defaultValue) + " min " +
                    std::to_string(p.minValue) + " max " + std::to_string(p.maxValue);
            break;
        }
        case Parameters::BUTTON:
            line += "button";
            break;
        case Parameters::STRING: {
            auto& p = static_cast<const Parameters::StringParam&>(*par);
            line += "string default " + p.defaultValue;
            break;
        }
        case Parameters::COMBO:
            continue; // the registry has no option of this kind
        }
        UciOutput::writeLine(os, line);
    }
}

// Looks up the expected reply in the transposition table after playing bestMove on a copy of the
// position. An empty move means there is no suggestion.
Move EngineControl::getPonderMove(Position p, const Move& bestMove) {
    if (bestMove.isEmpty()) return Move();
    UndoRecord ui;
    p.makeMove(bestMove, ui);
    TranspositionTable::TTEntry ent;
    engineThread.getTT().probe(p.hashKeyWithClock(), ent);
    if (ent.getType() == T_EMPTY) return Move();
    const Move m = ent.getMove();
    MoveList legal;
    // A table entry can belong to another position whose key collides, so its move is returned
    // only if it is legal here.
    MoveGen::generateLegal(p, legal);
    for (int i = 0; i < legal.size; i++)
        if (legal[i] == m) return m;
    return Move();
}

// The analysis value is already from white's side and is used as it is. The game value belongs to
// the side to move, so 20 becomes -20 when black is to move.
int EngineControl::getWhiteContempt(bool whiteToMove) const {
    if (EngineOptions::uciAnalyseMode->getBool()) return EngineOptions::analyzeContempt->getInt();
    const int c = EngineOptions::autoContempt->getBool() ? contemptFromFile
                                                         : EngineOptions::contempt->getInt();
    return whiteToMove ? c : -c;
}

void EngineControl::updateContempt() {
    // Read here, once for all the changes since the last reading, and not by the listeners:
    // the engine thread takes queued options in one go or one by one, as they happen to come,
    // and what is said about the file must not depend on which.
    if (!contemptChanged) return;
    const bool reportFile = contemptFileChanged;
    contemptChanged = contemptFileChanged = false;
    contemptFromFile = 0;
    const std::string path = EngineOptions::contemptFile->getString();
    std::string content;
    const FileError err = readRegularFile(path, maxContemptFileBytes, content);
    if (err != FileError::NONE) {
        if (reportFile && !path.empty())
            UciOutput::writeLine(os, fileErrorMessage("contempt file", path, err));
        return;
    }
    const std::string opponent = EngineOptions::uciOpponent->getString();
    if (opponent.size() > maxOpponentLength) {
        UciOutput::writeLine(os, "info string UCI_Opponent too long to match the contempt file");
        return;
    }
    RuleMatcher matcher;
    bool tooComplexSaid = false;
    // A last line without a line feed is not used.
    for (size_t begin = 0, end; (end = content.find('\n', begin)) != std::string::npos;
         begin = end + 1) {
        const std::string line = content.substr(begin, end - begin);
        if (!line.empty() && line[0] == '#') continue;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        switch (matcher.match(line.substr(0, tab), opponent)) {
        case RuleMatch::INVALID:
            UciOutput::writeLine(os, "info string error parsing contempt file");
            contemptFromFile = 0;
            return;
        case RuleMatch::LIMIT:
            // Once per reading: a file of many such rules would otherwise flood the interface.
            if (!tooComplexSaid)
                UciOutput::writeLine(os, "info string contempt file expression too complex, "
                                         "taken as not matching");
            tooComplexSaid = true;
            continue;
        case RuleMatch::NO:
            continue;
        case RuleMatch::YES:
            break;
        }
        long long value;
        if (stringToNumber(trim(line.substr(tab + 1)), value)) {
            value = std::max<long long>(value, EngineOptions::contempt->minValue);
            value = std::min<long long>(value, EngineOptions::contempt->maxValue);
            contemptFromFile = int(value);
            return;
        }
    }
}
