// The engine's side of the console game: a participant that answers each turn with a book move,
// a searched move or a draw claim, searching on the calling thread with a table, caches and book
// of its own. Also the console test suite's fixed-time search, and the engine's identity and
// start-up step, which every mode of the program runs before anything else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "book.hpp"
#include "evaluate.hpp"
#include "move.hpp"
#include "player.hpp"
#include "position.hpp"
#include "transpositionTable.hpp"

class Search;

class ComputerPlayer : public Player {
public:
    /** "Orvane", a blank and the version; the 32-bit deliverables add " 32-bit". Set before
     *  main runs, and the opening of the "UCI_EngineAbout" text. */
    static const std::string engineName;

    /** Builds the option registry, ties the tablebases and the evaluation's derived tables to
     *  their options (running both once now) and fills pieceValue. Runs on the main thread
     *  before any other thread exists; a second call attaches the listeners again. */
    static void initEngine();

    /** A table of 32768 entries, fresh caches, 10 s a move, the book on. Runs initEngine. */
    ComputerPlayer();
    ~ComputerPlayer() override;

    /** "swap" without a legal move; else a book move (after printing "Book moves: ..."), or the
     *  searched move in SAN, or a draw claim when the search sees no more than a draw. A single
     *  legal move is played without a search unless it can claim a draw. drawOffer is ignored:
     *  the computer never accepts a draw by itself. */
    std::string getCommand(const Position& pos, bool drawOffer,
                           const std::vector<Position>& history) override;
    bool isHumanPlayer() override { return false; }
    void useBook(bool bookOn) override { bookEnabled = bookOn; }
    void timeLimit(int minTimeLimit, int maxTimeLimit) override;
    void clearTT() override { tt.clear(); }

    /** The claim the game would accept before or after move in pos: "", "draw 50", "draw rep",
     *  or "draw 50 <SAN>" / "draw rep <SAN>". list[0..n-1] are the keys of the earlier game
     *  positions, oldest first; list[n] must exist and is overwritten. pos is unchanged on
     *  return. */
    static std::string canClaimDraw(Position& pos, std::vector<uint64_t>& posHashList,
                                    int posHashListSize, const Move& move);

    /** A search of maxTimeMillis on pos without game history: the best move, carrying its
     *  score, and "<SAN> <principal variation>". Without a legal move: the empty move with the
     *  score of the position (mated or 0) and an empty text. */
    std::pair<Move, std::string> searchPosition(Position& pos, int maxTimeMillis);

    TranspositionTable& getTT() { return tt; }

private:
    struct SearchSetup;

    int minTimeMillis = 10000;
    int maxTimeMillis = 10000;
    int maxDepth = 100;
    int maxNodes = -1;
    TranspositionTable tt;
    std::unique_ptr<EvalCaches> et;
    Book book{false};
    bool bookEnabled = true;
    Search* currentSearch = nullptr; // set while getCommand searches
};
