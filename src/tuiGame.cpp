/*
 * Runs a chess game on the console. Each turn, play() prints the state kept by Game, asks the side
 * to move for a line of text and passes it to processString until the answer is "quit".
 * handleCommand lets Game try a command first and then adds its own. The test suite borrows a
 * computer player from the game and searches positions read from a file, leaving the game's own
 * position alone.
 */
#include "tuiGame.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "computerPlayer.hpp"
#include "evaluate.hpp"
#include "textio.hpp"
#include "uciProtocol.hpp"
#include "util.hpp"

TUIGame::TUIGame(std::unique_ptr<Player> white, std::unique_ptr<Player> black)
    : Game(std::move(white), std::move(black)) {}

void TUIGame::play() {
    handleCommand("new");
    std::vector<Position> history;
    while (true) {
        // currMove counts the half-moves played, so the last one is at currMove - 1. At 0 there is
        // none, and the index would wrap round to a huge size_t.
        if (currMove > 0) {
            // The number and text of a move belong to the position it was played from, so a copy
            // is stepped back and pos stays as it is. White's first move prints after "1. ",
            // Black's reply after "1... ".
            Position before(pos);
            before.undoMove(moveList[size_t(currMove - 1)], uiInfoList[size_t(currMove - 1)]);
            std::cout << "Last move: " << before.fullMoveNumber
                      << (before.whiteToMove ? "." : "...") << " "
                      << TextIO::moveToString(before, moveList[size_t(currMove - 1)], false)
                      << (haveDrawOffer() ? " (offer draw)" : "") << std::endl;
        }
        {
            // Built anew each turn and released at the end of this block, before the player is
            // asked for a command.
            auto caches = EvalCaches::create();
            Evaluate eval(*caches);
            int score = eval.staticEval(pos);
            // Turns the mover's score into White's: 35 with Black to move is shown as -0.35.
            if (!pos.whiteToMove) score = -score;
            char buf[32];
            std::snprintf(buf, sizeof(buf), "%.2f", score / 100.0);
            std::cout << "Eval: " << buf << std::endl;
        }
        std::cout << TextIO::asciiBoard(pos);
        const std::string state = getGameStateString();
        if (!state.empty()) std::cout << state << std::endl;
        // A finished game does not end the loop, so commands can still be entered. This call comes
        // before toMove is bound, so the reference is taken from the players as they stand
        // afterwards.
        if (getGameState() != ALIVE) activateHumanPlayer();

        Player& toMove = pos.whiteToMove ? *whitePlayer : *blackPlayer;
        getHistory(history);
        const std::string cmd = toMove.getCommand(pos, haveDrawOffer(), history);
        // Tested before processString, so "quit" is not reported as an invalid move.
        if (cmd == "quit") break;
        if (!processString(cmd)) std::cout << "Invalid move: " << cmd << std::endl;
    }
}

bool TUIGame::handleCommand(const std::string& cmd) {
    if (Game::handleCommand(cmd)) return true;
    // The ten characters include the blank: a bare "testsuite" does not match and the method
    // returns false.
    if (cmd.compare(0, 10, "testsuite ") == 0) {
        handleTestSuiteCmd(cmd.substr(cmd.find(' ') + 1));
        return true;
    }
    if (cmd == "uci") {
        // std::exit does not unwind the stack, so the players are destroyed explicitly first. From
        // here on this branch must not return, because play() may still hold a reference to one of
        // them.
        whitePlayer.reset();
        blackPlayer.reset();
        // The word "uci" was consumed here, so true makes the protocol answer it as if it had just
        // been read.
        UCIProtocol::main(true);
        std::cout << std::flush;
        std::exit(0);
    }
    if (cmd == "help") {
        showHelp();
        return true;
    }
    return false;
}

// The list is fixed text, not derived from the handlers: a new command needs its line added by
// hand.
void TUIGame::showHelp() {
    std::cout << "Enter a move, or one of the following special commands:\n"
                 "  new             - Start a new game\n"
                 "  undo            - Undo last half-move\n"
                 "  redo            - Redo next half-move\n"
                 "  swap            - Swap sides\n"
                 "  go              - Same as swap\n"
                 "  list            - List all moves in current game\n"
                 "  setpos FEN      - Set a position using a FEN string\n"
                 "  getpos          - Print current position in FEN notation\n"
                 "  draw rep [move] - Claim draw by repetition\n"
                 "  draw 50 [move]  - Claim draw by 50-move rule\n"
                 "  draw offer move - Play move and offer draw\n"
                 "  draw accept     - Accept a draw offer\n"
                 "  resign          - Resign the current game\n"
                 "  testsuite filename maxtime\n"
                 "  book on|off     - Turn opening book on/off\n"
                 "  time t          - Set computer thinking time, ms\n"
                 "  perft d         - Run perft test to depth d\n"
                 "  uci             - Switch to uci protocol.\n"
                 "  help            - Show this help\n"
                 "  quit            - Terminate program"
              << std::endl;
}

void TUIGame::handleTestSuiteCmd(const std::string& args) {
    // The first blank ends the file name, which therefore cannot contain one; everything after it
    // must be the number.
    const size_t blank = args.find(' ');
    if (blank == std::string::npos) return;
    const std::string fileName = args.substr(0, blank);
    const std::string timeText = args.substr(blank + 1);
    int maxTime;
    // A negative time would be no limit: every search would run for ever.
    if (!stringToInteger(timeText, maxTime) || maxTime < 0) {
        std::cout << "Error parsing number: " << timeText << std::endl;
        return;
    }

    std::ifstream is(fileName);
    if (!is.is_open()) {
        std::cout << "IO error: " << fileName << ": " << std::strerror(errno) << std::endl;
        return;
    }
    ComputerPlayer* cp = nullptr;
    for (Player* p : {whitePlayer.get(), blackPlayer.get()}) {
        // White's player is preferred. The cast gives null for a player of another class, and the
        // loop then tries Black's. The game keeps ownership.
        if (!cp && !p->isHumanPlayer()) cp = dynamic_cast<ComputerPlayer*>(p);
    }
    if (!cp) {
        std::cout << "No computer player available" << std::endl;
        return;
    }

    // lineNo also counts blank lines and comments, so messages match the file; nTotal counts
    // searched positions only.
    int lineNo = 0, nSolved = 0, nTotal = 0;
    try {
        // Only a real read error throws. End of file sets other bits and just ends the loop.
        is.exceptions(std::ios::badbit);
        std::string line;
        while (std::getline(is, line)) {
            lineNo++;
            // Files written on another system end their lines in CR LF.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line[0] == '#') continue;
            const size_t bmIdx = line.find(" bm ");
            // Passing npos on lets one test below catch both a missing " bm " and a missing
            // semicolon. For "FEN bm Nf3 e4; id 7" the expected moves are "Nf3 e4", and the text
            // from the semicolon on is ignored.
            const size_t semiIdx = bmIdx == std::string::npos ? bmIdx : line.find(';', bmIdx);
            if (semiIdx == std::string::npos) {
                std::cout << "Parse error, line:" << lineNo << std::endl;
                return;
            }
            const std::string fen = line.substr(0, bmIdx);
            const std::string bm = line.substr(bmIdx + 4, semiIdx - (bmIdx + 4));

            Position testPos = TextIO::readFEN(fen);
            // Entries left by one position must not help the search of the next, or results would
            // depend on the order of the file.
            cp->clearTT();
            const auto result = cp->searchPosition(testPos, maxTime);
            const Move& m = result.first;

            std::vector<std::string> words;
            splitString(bm, words);
            bool solved = false;
            // One match is enough: with "Nf3 e4" either move solves the position.
            for (const std::string& w : words) {
                const Move expected = TextIO::stringToMove(testPos, w);
                if (expected.isEmpty()) throw ChessParseError("Invalid move " + w);
                if (expected == m) {
                    solved = true;
                    break;
                }
            }
            if (solved) nSolved++;
            nTotal++;
            const std::string moveText =
                m.isEmpty() ? "--" : TextIO::moveToString(testPos, m, false);
            char buf[64];
            // Only the short columns go through the fixed buffer; the expected moves and the
            // variation can have any length and are streamed directly.
            std::snprintf(buf, sizeof(buf), "%3d %6s %6d %d %3d/%3d ", lineNo, moveText.c_str(),
                          m.score, solved ? 1 : 0, nSolved, nTotal);
            std::cout << buf << bm << " : " << result.second << std::endl;
        }
    } catch (const ChessParseError& e) {
        // A bad FEN or expected move ends the whole suite, not just its line. The last result line
        // printed holds the totals so far.
        std::cout << "Parse error, line " << lineNo << ": " << e.what() << std::endl;
    } catch (const std::ios_base::failure& e) {
        std::cout << "IO error: " << e.what() << std::endl;
    }
}
