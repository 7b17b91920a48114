// The text console game: each turn it shows the last move, the static evaluation and the board,
// then asks the participant to move for a move or a command. Besides the commands of Game it
// offers "help", "testsuite" (a position file searched at a fixed time each, with a solved
// count) and "uci", which leaves the console for UCI mode for good.
#pragma once

#include <memory>
#include <string>

#include "game.hpp"
#include "player.hpp"

class TUIGame : public Game {
public:
    TUIGame(std::unique_ptr<Player> whitePlayer, std::unique_ptr<Player> blackPlayer);

    /** Runs the game loop until a participant answers "quit". */
    void play();

    /** Game's commands, then "testsuite <file> <ms>", "uci" and "help". "uci" does not return:
     *  UCI mode runs on standard input and output, then the process ends with exit code 0. */
    bool handleCommand(const std::string& cmd) override;

    static void showHelp();
    /** args: file name, a blank, maximum time per position in milliseconds. One line per
     *  position: line number, move, score, solved flag, running counts, expected moves and the
     *  principal variation. */
    void handleTestSuiteCmd(const std::string& args);
};
