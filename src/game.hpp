// The record of one console game: both participants, the current position, the moves played
// with their undo records (taken back ones stay for "redo"), draw offers and claims, and how the
// game ended. It also runs the console commands that every console front end shares. Used on
// the process main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "move.hpp"
#include "player.hpp"
#include "position.hpp"

enum GameState {
    ALIVE = 0,
    WHITE_MATE = 1,
    BLACK_MATE = 2,
    WHITE_STALEMATE = 3,
    BLACK_STALEMATE = 4,
    DRAW_REP = 5,
    DRAW_50 = 6,
    DRAW_NO_MATE = 7,
    DRAW_AGREE = 8,
    RESIGN_WHITE = 9,
    RESIGN_BLACK = 10,
};

class Game {
public:
    /** Takes both participants and starts a new game. */
    Game(std::unique_ptr<Player> whitePlayer, std::unique_ptr<Player> blackPlayer);
    virtual ~Game() = default;
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;

    /** Runs a console command; false when cmd is none (or its argument cannot be read, for
     *  "book", "time", "perft " and "draw "), so that the caller can try it as a move. Every use
     *  inside the game goes through this virtual call, so a derived front end's commands count
     *  everywhere. */
    virtual bool handleCommand(const std::string& cmd);
    /** A command, else a move to play; false when it is neither (or the game is over). */
    bool processString(const std::string& str);

    /** Mate and stalemate, impossible mate, else a resignation, else an accepted draw. */
    GameState getGameState() const;
    /** "" while alive, else "Game over, ..."; a claimed draw names the move it was claimed with. */
    std::string getGameStateString() const;
    /** "*", "1-0", "0-1" or "1/2-1/2". */
    std::string getPGNResultString() const;
    /** The last move played carried a draw offer. */
    bool haveDrawOffer() const;
    /** The positions before pos, oldest first, back at most to the one right after the last
     *  capture or pawn move. */
    void getHistory(std::vector<Position>& history) const;
    /** The played moves, one line per move pair ("%3d.  %-10s %-10s"), then the result when
     *  the game is over; compressed: all on one line in the PGN way. */
    std::string getMoveListString(bool compressed) const;
    /** Puts a human participant on the side to move. */
    void activateHumanPlayer();

    /** Leaf count of the legal move tree; depth 0 or below counts the position itself. */
    static uint64_t perfT(Position& pos, int depth);
    /** Neither side can ever mate: no queen, rook or pawn, and at most one minor piece or only
     *  bishops on squares of one colour. */
    bool insufficientMaterial() const;

protected:
    std::unique_ptr<Player> whitePlayer;
    std::unique_ptr<Player> blackPlayer;
    // Three parallel lists; entries from currMove on are the redo history.
    std::vector<Move> moveList;
    std::vector<UndoRecord> uiInfoList;
    std::vector<bool> drawOfferList; // the move was played with a draw offer
    int currMove = 0;                // entries played on pos
    Position pos;                    // the record's start position with currMove moves played
    std::string drawStateMoveStr;    // SAN of the move an accepted claim named, or empty
    GameState resignState = ALIVE;   // ALIVE, RESIGN_WHITE or RESIGN_BLACK
    bool pendingDrawOffer = false;   // carried by the next move played
    GameState drawState = ALIVE;     // ALIVE, DRAW_REP, DRAW_50 or DRAW_AGREE

private:
    /** Plays a legal move of pos and records it, cutting off the redo history. */
    void playMove(const Move& m);
    bool handleDrawCmd(const std::string& drawCmd);
    bool handleBookCmd(const std::string& bookCmd);
    /** The claim move of a draw claim, parsed from the text after its first blank. */
    Move claimMove(const std::string& drawCmd);
};
