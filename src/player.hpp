// The participants of a console game behind one interface: each turn the game asks the one
// whose colour is to move for a command text, and the console commands reach both through the
// other operations (opening book, thinking time, table clearing). HumanPlayer is the person at
// the terminal; the engine's side is ComputerPlayer.
#pragma once

#include <string>
#include <vector>

#include "position.hpp"

class Player {
public:
    virtual ~Player() = default;

    /** The next command for the position pos: a move in any notation TextIO::stringToMove reads,
     *  a console command, or "quit", which ends the game loop. drawOffer: the move that led to
     *  pos carried a draw offer. history: the game positions before pos, oldest first, back at
     *  most to the one right after the last capture or pawn move. */
    virtual std::string getCommand(const Position& pos, bool drawOffer,
                                   const std::vector<Position>& history) = 0;
    virtual bool isHumanPlayer() = 0;
    virtual void useBook(bool bookOn) = 0;
    /** Thinking time per move, milliseconds. */
    virtual void timeLimit(int minTimeLimit, int maxTimeLimit) = 0;
    virtual void clearTT() = 0;
};

/** Reads the person's commands from standard input after a prompt on standard output. */
class HumanPlayer : public Player {
public:
    /** Prompts "Enter move (white):" or "(black):" without a line end and reads one line; an
     *  empty line repeats the last non-empty one. The end of input or a read error gives
     *  "quit", also for a last line without a line feed. A CR before the line feed is dropped. */
    std::string getCommand(const Position& pos, bool drawOffer,
                           const std::vector<Position>& history) override;
    bool isHumanPlayer() override { return true; }
    void useBook(bool) override {}
    void timeLimit(int, int) override {}
    void clearTT() override {}

private:
    std::string lastCmd; // the last non-empty line entered
};
