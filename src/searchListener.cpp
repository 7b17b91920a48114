/*
 * Turns search reports into UCI text. Each notify method builds its whole line in a local string,
 * with moves spelled by formatUciMove, and passes it to writeLine, which takes the lock only for
 * the output itself. A listener keeps no state but the stream reference, so the stream must
 * outlive it.
 */
#include "searchListener.hpp"

#include "piece.hpp"

std::string formatUciMove(const Move& m) {
    // No move goes from a1 to a1, so this pair can stand for the empty move.
    if (m.from == 0 && m.to == 0) return "0000";
    std::string ret;
    // Squares run along the ranks from a1 = 0: 12 gives file 12 % 8 = 4, 'e', and rank 12 / 8 = 1,
    // '2'.
    ret += char('a' + m.from % 8);
    ret += char('1' + m.from / 8);
    ret += char('a' + m.to % 8);
    ret += char('1' + m.to / 8);
    // Folding to white lets four cases serve both colours; without a promotion no letter follows.
    switch (Piece::makeWhite(m.promotion)) {
    case WHITE_QUEEN:
        ret += 'q';
        break;
    case WHITE_ROOK:
        ret += 'r';
        break;
    case WHITE_BISHOP:
        ret += 'b';
        break;
    case WHITE_KNIGHT:
        ret += 'n';
        break;
    default:
        break;
    }
    return ret;
}

std::mutex& UciOutput::mutex() {
    // Built on first use, which the language makes thread-safe.
    static std::mutex m;
    return m;
}

void UciOutput::writeLine(std::ostream& os, const std::string& line) {
    std::string text = line + '\n';
    std::lock_guard<std::mutex> lock(mutex());
    os.write(text.data(), std::streamsize(text.size()));
    os.flush();
}

void SearchListener::notifyDepth(int depth) {
    UciOutput::writeLine(os, "info depth " + std::to_string(depth));
}

void SearchListener::notifyCurrMove(const Move& move, int moveNr) {
    UciOutput::writeLine(os, "info currmove " + formatUciMove(move) + " currmovenumber " +
                                 std::to_string(moveNr));
}

void SearchListener::notifyPV(int depth, int score, int64_t time, int64_t nodes, int64_t nps,
                              bool isMate, bool upperBound, bool lowerBound,
                              const std::vector<Move>& pv, int multiPVIndex, int64_t tbHits) {
    std::string s = "info depth " + std::to_string(depth) + " score " + (isMate ? "mate " : "cp ") +
                    std::to_string(score);
    // If both flags are set, upperbound wins.
    if (upperBound)
        s += " upperbound";
    else if (lowerBound)
        s += " lowerbound";
    s += " time " + std::to_string(time) + " nodes " + std::to_string(nodes) + " nps " +
         std::to_string(nps);
    if (tbHits > 0) s += " tbhits " + std::to_string(tbHits);
    // The index counts from 0 but UCI from 1, so 0 prints "multipv 1"; a negative index omits the
    // field.
    if (multiPVIndex >= 0) s += " multipv " + std::to_string(multiPVIndex + 1);
    // The moves come last because their list runs to the end of the line.
    s += " pv";
    for (const Move& m : pv) s += " " + formatUciMove(m);
    UciOutput::writeLine(os, s);
}

void SearchListener::notifyStats(int64_t nodes, int64_t nps, int hashFull, int64_t tbHits,
                                 int64_t time) {
    std::string s = "info nodes " + std::to_string(nodes) + " nps " + std::to_string(nps) +
                    " hashfull " + std::to_string(hashFull);
    if (tbHits > 0) s += " tbhits " + std::to_string(tbHits);
    s += " time " + std::to_string(time);
    UciOutput::writeLine(os, s);
}

void SearchListener::notifyPlayedMove(const Move& bestMove, const Move& ponderMove) {
    // An empty best move still yields a line, "bestmove 0000".
    std::string s = "bestmove " + formatUciMove(bestMove);
    if (!ponderMove.isEmpty()) s += " ponder " + formatUciMove(ponderMove);
    UciOutput::writeLine(os, s);
}
