// GCC 12 warns falsely about the standard regex compiler's internals when sanitizers are on;
// the warning points into the library headers, so it can only be silenced for the whole file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "engineControl.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <regex>

#include "engineMainThread.hpp"
#include "moveGen.hpp"
#include "numa.hpp"
#include "parameters.hpp"
#include "searchListener.hpp"
#include "util.hpp"

namespace {

int clampToInt(int64_t v) {
    return int(std::max<int64_t>(INT_MIN, std::min<int64_t>(INT_MAX, v)));
}

} // namespace

EngineControl::EngineControl(std::ostream& os0, EngineMainThread& engineThread0,
                             SearchListener& listener0)
    : os(os0), engineThread(engineThread0), listener(listener0) {
    Numa::instance().bindThread(0);
    hashListenerId = EngineOptions::hash->addListener([this] { engineThread.setupTT(); }, true);
    clearHashListenerId = EngineOptions::clearHash->addListener(
        [this] {
            engineThread.getTT().clear();
            ht.init();
            engineThread.setClearHistory();
        },
        false);
    opponentListenerId =
        EngineOptions::uciOpponent->addListener([this] { updateContempt(); }, true);
    contemptFileListenerId =
        EngineOptions::contemptFile->addListener([this] { updateContempt(); }, false);
    et = EvalCaches::create();
}

EngineControl::~EngineControl() {
    EngineOptions::hash->removeListener(hashListenerId);
    EngineOptions::clearHash->removeListener(clearHashListenerId);
    EngineOptions::uciOpponent->removeListener(opponentListenerId);
    EngineOptions::contemptFile->removeListener(contemptFileListenerId);
}

void EngineControl::prepareSearch(const Position& pos0, const std::vector<Move>& moves,
                                  const SearchParams& params) {
    stopSearch();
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

void EngineControl::setupPosition(Position p, const std::vector<Move>& moves) {
    posHashList.clear();
    for (const Move& m : moves) {
        posHashList.push_back(p.hashKey);
        UndoRecord ui;
        p.makeMove(m, ui);
        if (p.halfMoveClock == 0) posHashList.clear();
    }
    if (posHashList.size() > 100) posHashList.clear();
    posHashListSize = int(posHashList.size());
    posHashList.resize(posHashList.size() + 200, 0);
    pos = p;
}

void EngineControl::computeTimeLimit(const SearchParams& params) {
    if (params.depth > 0) maxDepth = params.depth;
    if (params.mate > 0) {
        int m = clampToInt(2 * int64_t(params.mate) - 1);
        if (maxDepth == -1 || m < maxDepth) maxDepth = m;
    }
    if (params.nodes > 0) maxNodes = params.nodes;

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

    const int64_t margin = std::min<int64_t>(bufferTime, 9 * t / 10);
    int64_t base = (t + (moves - 1) * inc - margin) / moves;
    if (EngineOptions::ponder->getBool()) {
        const int64_t other = (tOther + (moves - 1) * incOther - margin) / moves;
        // 1 - 0.35 and 0.35 exactly as 35 * 0.01 comes out in double arithmetic.
        base += int64_t(std::min(double(base) / 0.6499999999999999, double(other)) *
                        0.35000000000000003);
    }
    const int64_t limit = t - margin;
    const int64_t minT = base <= 0 ? 1 : std::min(base, limit);
    const double factor = std::min(std::max(double(moves) * 0.5, 2.0), 4.0);
    const int64_t m = int64_t(factor * double(base));
    const int64_t maxT = m <= 0 ? 1 : std::min(m, limit);
    // A clock at or below zero still asks for a move: the smallest limits, never none.
    minTimeLimit = clampToInt(std::max<int64_t>(minT, 1));
    maxTimeLimit = clampToInt(std::max<int64_t>(maxT, 1));
}

void EngineControl::startThread(int minTime, int maxTime, int earlyStop, int maxDepth0,
                                int64_t maxNodes0) {
    Communicator& comm = engineThread.getComm();
    SearchTables st(comm.getTTStorer(), kt, ht, *et);
    sc = std::make_shared<Search>(pos, posHashList, posHashListSize, st, comm, treeLog);
    sc->listener = &listener;
    sc->setStrength(EngineOptions::strength->getInt(), randomSeed, EngineOptions::maxNPS->getInt());

    auto moves = std::make_shared<MoveList>();
    MoveGen::generatePseudoLegal(pos, *moves);
    MoveGen::removeIllegalMoves(pos, *moves);
    if (!searchMoves.empty()) moves->filter(searchMoves);

    onePossibleMove = false;
    if (moves->size < 2 && !infinite) {
        onePossibleMove = true;
        if (!ponder) {
            if (maxTime <= 0) {
                if (maxDepth0 < 0 || maxDepth0 > 2) maxDepth0 = 2;
            } else {
                maxTime = std::min(std::max(maxTime / 100, 1), 100);
                minTime = std::min(std::max(minTime / 100, 1), 100);
            }
        }
    }
    sc->timeLimit(minTime, maxTime, earlyStop);

    const bool ownBookOn = EngineOptions::ownBook->getBool();
    const bool analyse = EngineOptions::uciAnalyseMode->getBool();
    const int maxPV = (infinite || analyse) ? EngineOptions::multiPV->getInt() : 1;
    const int probeDepth = EngineOptions::minProbeDepth->getInt();

    const int contempt = getWhiteContempt(pos.whiteToMove);
    sc->setWhiteContempt(contempt);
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
    if (!pos.whiteToMove) score = -score;
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.2f", score / 100.0);
    UciOutput::writeLine(os, std::string("info string eval total  :") + buf);
}

void EngineControl::stopSearch() {
    if (sc) sc->timeLimit(0, 0, -1);
    infinite = false;
    ponder = false;
    engineThread.waitStop();
    engineThread.waitOptionsApplied();
}

void EngineControl::ponderHit() {
    if (sc) {
        if (onePossibleMove) {
            if (minTimeLimit > 1) minTimeLimit = 1;
            if (maxTimeLimit >= 2) maxTimeLimit = 1;
        }
        sc->timeLimit(minTimeLimit, maxTimeLimit, earlyStopPercentage);
    }
    // infinite first, so that the engine thread never sees both flags clear in between.
    infinite = maxTimeLimit < 0 && maxDepth < 0 && maxNodes < 0;
    ponder = false;
}

void EngineControl::setOption(const std::string& name, const std::string& value) {
    engineThread.setOptionWhenIdle(name, value);
}

void EngineControl::newGame() {
    Random rnd;
    randomSeed = rnd.nextU64();
    setOption("Clear Hash", "");
}

void EngineControl::waitReady() {
    if (engineThread.isSearching()) return;
    engineThread.waitOptionsApplied();
}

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

Move EngineControl::getPonderMove(Position p, const Move& bestMove) {
    if (bestMove.isEmpty()) return Move();
    UndoRecord ui;
    p.makeMove(bestMove, ui);
    TranspositionTable::TTEntry ent;
    engineThread.getTT().probe(p.hashKeyWithClock(), ent);
    if (ent.getType() == T_EMPTY) return Move();
    const Move m = ent.getMove();
    MoveList legal;
    MoveGen::generateLegal(p, legal);
    for (int i = 0; i < legal.size; i++)
        if (legal[i] == m) return m;
    return Move();
}

int EngineControl::getWhiteContempt(bool whiteToMove) const {
    if (EngineOptions::uciAnalyseMode->getBool()) return EngineOptions::analyzeContempt->getInt();
    const int c = EngineOptions::autoContempt->getBool() ? contemptFromFile
                                                         : EngineOptions::contempt->getInt();
    return whiteToMove ? c : -c;
}

void EngineControl::updateContempt() {
    contemptFromFile = 0;
    std::ifstream f(EngineOptions::contemptFile->getString());
    if (!f) return;
    const std::string opponent = EngineOptions::uciOpponent->getString();
    std::string line;
    while (true) {
        std::getline(f, line);
        if (!f.good()) break; // also a last line without a line feed is not used
        if (!line.empty() && line[0] == '#') continue;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        bool match;
        try {
            const std::regex re(line.substr(0, tab), std::regex::ECMAScript | std::regex::icase);
            match = std::regex_match(opponent, re);
        } catch (const std::regex_error&) {
            // An expression too complex to match is as unusable as one that does not compile.
            UciOutput::writeLine(os, "info string error parsing contempt file");
            contemptFromFile = 0;
            return;
        }
        if (!match) continue;
        long long value;
        if (stringToNumber(trim(line.substr(tab + 1)), value)) {
            value = std::max<long long>(value, EngineOptions::contempt->minValue);
            value = std::min<long long>(value, EngineOptions::contempt->maxValue);
            contemptFromFile = int(value);
            return;
        }
    }
}
