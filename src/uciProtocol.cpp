/*
 * Speaks the UCI protocol over a pair of streams, using two threads. A reader thread takes one
 * line at a time and carries it out in handleCommand, while the thread that called main stays in
 * the engine thread's loop until the reader tells it to quit. "position" only stores a root
 * position and a move list, and a later "go" hands both to the engine with freshly parsed limits.
 * The engine object is created by the first command that needs it. Words that are not recognised
 * are skipped without a reply.
 */
#include "uciProtocol.hpp"

#include <cctype>
#include <iostream>
#include <thread>

#include "cluster.hpp"
#include "computerPlayer.hpp"
#include "moveGen.hpp"
#include "parameters.hpp"
#include "tbprobe.hpp"
#include "textio.hpp"
#include "util.hpp"

void UCIProtocol::main(bool autoStart) {
    // The tablebase code's messages reach the interface as information lines, through the
    // lock of every other line.
    TBProbe::setMessageWriter(
        [](const std::string& text) { UciOutput::writeLine(std::cout, "info string " + text); },
        [](const std::string& line) { UciOutput::writeLine(std::cout, line); });
    UCIProtocol uci(std::cin, std::cout);
    // The lambda refers to the local uci object, so the thread must be joined before main returns.
    std::thread reader([&uci, autoStart] { uci.readLoop(autoStart); });
    uci.engineThread.mainLoop();
    reader.join();
}

// Starting from the initial position lets a "go" with no earlier "position" search a valid board.
UCIProtocol::UCIProtocol(std::istream& is0, std::ostream& os0)
    : is(is0), os(os0), pos(TextIO::readFEN(TextIO::startPositionFEN)), listener(os0) {}

void UCIProtocol::readLoop(bool autoStart) {
    // Only the master node reads commands; any other node goes straight to the quit call below.
    if (Cluster::instance().isMasterNode()) {
        if (autoStart) handleCommand("uci", os);
        std::string line;
        while (true) {
            std::getline(is, line);
            if (!is.good()) {
                // End of input is handled like "quit", so that a search does not run on after the
                // interface has gone.
                if (engine) engine->stopSearch();
                break;
            }
            handleCommand(line, os);
            if (quit) break;
        }
    }
    // Reached on every normal way out of the loop; main waits in mainLoop and gets to its join
    // only after this.
    engineThread.quit();
}

// Splits at runs of white space: " go  depth 5 " gives "go", "depth", "5". Trimming first prevents
// an empty last token. A blank line yields one empty token, which matches no command.
void UCIProtocol::tokenize(const std::string& cmdLine, std::vector<std::string>& tokens) {
    tokens.clear();
    const std::string line = trim(cmdLine);
    size_t i = 0;
    while (true) {
        size_t end = i;
        while (end < line.size() && !std::isspace((unsigned char)line[end])) end++;
        tokens.push_back(line.substr(i, end - i));
        if (end >= line.size()) break;
        i = end;
        while (i < line.size() && std::isspace((unsigned char)line[i])) i++;
    }
}

// Called for "isready", "setoption" and "go". Until one of them arrives engine is null, which is
// why the other commands test it. The stream of the first call is the one the engine is built
// with.
void UCIProtocol::ensureEngine(std::ostream& os0) {
    if (!engine) engine = std::make_unique<EngineControl>(os0, engineThread, listener);
}

void UCIProtocol::handleCommand(const std::string& cmdLine, std::ostream& os0) {
    std::vector<std::string> tokens;
    tokenize(cmdLine, tokens);
    if (tokens.empty()) return;
    const std::string& cmd = tokens[0];
    try {
        if (cmd == "uci") {
            UciOutput::writeLine(os0, "id name " + ComputerPlayer::engineName);
            UciOutput::writeLine(os0, "id author Dalmerk");
            EngineControl::printOptions(os0);
            UciOutput::writeLine(os0, "uciok");
        } else if (cmd == "isready") {
            ensureEngine(os0);
            // The wait must come before the reply, since "readyok" tells the interface that
            // earlier work is done.
            engine->waitReady();
            UciOutput::writeLine(os0, "readyok");
        } else if (cmd == "setoption") {
            ensureEngine(os0);
            std::string name, value;
            if (readSetOption(cmdLine, tokens, name, value)) engine->setOption(name, value);
        } else if (cmd == "ucinewgame") {
            if (engine) engine->newGame();
        } else if (cmd == "position") {
            readPosition(tokens);
        } else if (cmd == "go") {
            ensureEngine(os0);
            // A new object for each "go", so limits from an earlier search do not carry over.
            SearchParams params;
            bool ponder = false;
            readSearchParams(tokens, params, ponder);
            // The moves go along with the root position instead of being played on it, so the
            // engine receives the course of the game and not just its final board.
            if (ponder)
                engine->startPonder(pos, moves, params);
            else
                engine->startSearch(pos, moves, params);
        } else if (cmd == "stop") {
            if (engine) engine->stopSearch();
        } else if (cmd == "ponderhit") {
            if (engine) engine->ponderHit();
        } else if (cmd == "quit") {
            if (engine) engine->stopSearch();
            // readLoop looks at this flag after each command and leaves.
            quit = true;
        }
    } catch (const ChessParseError&) {
        // The command ends here; what it changed before stays.
    }
}

void UCIProtocol::readPosition(const std::vector<std::string>& tokens) {
    const size_t n = tokens.size();
    if (n < 2) return;
    std::string fen;
    size_t idx = 2;
    if (tokens[1] == "startpos") {
        fen = TextIO::startPositionFEN;
    } else if (tokens[1] == "fen") {
        while (idx < n && tokens[idx] != "moves") fen += tokens[idx++] + " ";
        fen = trim(fen);
    }
    // Reached with neither "startpos" nor "fen", or with "fen" and no text; the earlier position
    // and moves are kept.
    if (fen.empty()) return;
    // A FEN that throws leaves here before either member has changed.
    Position newPos = TextIO::readFEN(fen);
    pos = newPos;
    moves.clear();
    if (idx >= n || tokens[idx] != "moves") return;

    // The list ends at the first word that is not a legal move where it is played.
    Position cur = pos;
    // Legality depends on the moves before, so cur advances while pos remains the root. With "e2e4
    // e7e5 e2e4" the third move is illegal and the list keeps the first two.
    for (size_t i = idx + 1; i < n; i++) {
        const Move m = TextIO::uciStringToMove(tokens[i]);
        if (m.isEmpty()) break;
        MoveList legal;
        MoveGen::generateLegal(cur, legal);
        bool found = false;
        for (int j = 0; j < legal.size && !found; j++) found = legal[j] == m;
        if (!found) break;
        moves.push_back(m);
        UndoRecord ui;
        cur.makeMove(m, ui);
    }
}

// Reads keywords in whatever order they come. A keyword with its value missing at the end of the
// line stops the parsing, and its field keeps the default.
void UCIProtocol::readSearchParams(const std::vector<std::string>& tokens, SearchParams& params,
                                   bool& ponder) {
    ponder = false;
    const size_t n = tokens.size();
    size_t i = 1;
    while (i < n) {
        const std::string& w = tokens[i++];
        if (w == "searchmoves") {
            while (i < n) {
                const Move m = TextIO::uciStringToMove(tokens[i]);
                // The word that is not a move is left for the outer loop: "searchmoves e2e4 d2d4
                // depth 5" gives two moves and then a depth of 5.
                if (m.isEmpty()) break;
                params.searchMoves.push_back(m);
                i++;
            }
        } else if (w == "ponder") {
            ponder = true;
        } else if (w == "infinite") {
            params.infinite = true;
        } else if (w == "nodes") {
            if (i >= n) break;
            long long v;
            // Node counts can exceed 32 bits, hence a branch apart from the int32_t fields. Text
            // that is no number counts as 0 but is still consumed.
            params.nodes = stringToNumber(tokens[i++], v) ? v : 0;
        } else {
            int32_t* field = nullptr;
            if (w == "wtime")
                field = &params.wTime;
            else if (w == "btime")
                field = &params.bTime;
            else if (w == "winc")
                field = &params.wInc;
            else if (w == "binc")
                field = &params.bInc;
            else if (w == "movestogo")
                field = &params.movesToGo;
            else if (w == "depth")
                field = &params.depth;
            else if (w == "mate")
                field = &params.mate;
            else if (w == "movetime")
                field = &params.moveTime;
            // An unknown word consumes nothing more, so the next word is tried as a keyword.
            if (!field) continue;
            if (i >= n) break;
            int v;
            *field = stringToNumber(tokens[i++], v) ? v : 0;
            // Records that a clock was given at all, which tells "wtime 0" from no wtime.
            if (w == "wtime" || w == "btime") params.clock = true;
        }
    }
}

// Returns false only when the word "name" is not in its place. An unknown option still returns
// true and is left to setOption. Names may have several words, which are joined by single blanks
// in lower case.
bool UCIProtocol::readSetOption(const std::string& cmdLine, const std::vector<std::string>& tokens,
                                std::string& name, std::string& value) {
    const size_t n = tokens.size();
    if (n < 2 || tokens[1] != "name") return false;
    size_t idx = 2;
    name.clear();
    while (idx < n && tokens[idx] != "value") name += toLowerCase(tokens[idx++]) + " ";
    name = trim(name);
    value.clear();
    // Without the word "value" idx equals n and value stays empty.
    if (idx < n) {
        // The value is the text after the word "value" as written, inner white space kept (a
        // path may hold two blanks in a row).
        const std::string line = trim(cmdLine);
        size_t pos = 0;
        // Skips words 0 to idx, "value" included. For "setoption name Hash value 64" idx is 3, so
        // four words are passed and " 64" remains to be trimmed. Words must be delimited here as
        // in tokenize, or idx would point elsewhere. The local pos is a text offset and hides the
        // member.
        for (size_t w = 0; w <= idx; w++) {
            while (pos < line.size() && std::isspace((unsigned char)line[pos])) pos++;
            while (pos < line.size() && !std::isspace((unsigned char)line[pos])) pos++;
        }
        value = trim(line.substr(pos));
    }
    // Names are looked up without regard to case, and so are check values; a string may be a
    // path, whose case matters.
    auto par = Parameters::instance().getParam(name);
    if (!par || par->type != Parameters::STRING) value = toLowerCase(value);
    return true;
}
