// UCI output of a search: the search's progress reports as "info" lines and the final
// "bestmove" line, the coordinate form of a move, and the one lock that keeps the lines of the
// reader thread and the engine thread whole on the shared output.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "move.hpp"
#include "search.hpp"

/** The UCI coordinate form ("e2e4", "e7e8q"); "0000" for the empty move. */
std::string formatUciMove(const Move& m);

/** Standard output is written by the reader thread and by the engine thread. Every line goes
 *  out whole, under one process-wide lock, and is flushed at once. */
class UciOutput {
public:
    /** Writes line and a line feed, then flushes. A closed stream is not an error. */
    static void writeLine(std::ostream& os, const std::string& line);
    /** The lock itself, for output that others write line by line, such as the evaluation
     *  trace. Not to be held while calling writeLine. */
    static std::mutex& mutex();
};

class SearchListener : public Search::Listener {
public:
    explicit SearchListener(std::ostream& os0) : os(os0) {}

    void notifyDepth(int depth) override;
    void notifyCurrMove(const Move& move, int moveNr) override;
    void notifyPV(int depth, int score, int64_t time, int64_t nodes, int64_t nps, bool isMate,
                  bool upperBound, bool lowerBound, const std::vector<Move>& pv, int multiPVIndex,
                  int64_t tbHits) override;
    void notifyStats(int64_t nodes, int64_t nps, int hashFull, int64_t tbHits,
                     int64_t time) override;

    /** The "bestmove" line; no ponder part when ponderMove is empty. */
    void notifyPlayedMove(const Move& bestMove, const Move& ponderMove);

private:
    std::ostream& os;
};
