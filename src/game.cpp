/*
 * Runs one chess game for two players: text goes in, and the position, move lists and result state
 * change. Each input is tried as a command first and as a move second. Played moves, their undo
 * records and their draw offers sit in three parallel lists, and currMove says how many of them
 * are on the board; entries beyond it are moves that can be redone. The result is not stored as a
 * whole: it is worked out on demand from the legal moves, the material and the two stored states
 * for draws and resignations.
 */
#include "game.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "bitBoard.hpp"
#include "moveGen.hpp"
#include "textio.hpp"
#include "util.hpp"

namespace {

// Pseudo-legal moves are generated first and then filtered in place. Takes a non-const position,
// so const callers pass a copy.
void legalMoves(Position& pos, MoveList& moves) {
    MoveGen::generatePseudoLegal(pos, moves);
    MoveGen::removeIllegalMoves(pos, moves);
}

/** The same position for the repetition rule: clocks do not count. */
bool samePosition(const Position& a, const Position& b) {
    for (int sq = 0; sq < 64; sq++)
        if (a.getPiece(sq) != b.getPiece(sq)) return false;
    return a.whiteToMove == b.whiteToMove && a.castleRights == b.castleRights &&
           a.enPassantSquare == b.enPassantSquare;
}

/** The text after the first blank, or the whole text when there is none. */
std::string argument(const std::string& cmd) {
    // Only the first blank splits: "draw rep e4" gives "rep e4", from which claimMove later takes
    // "e4". A bare "book" comes back whole and is then rejected as an argument.
    const size_t blank = cmd.find(' ');
    return blank == std::string::npos ? cmd : cmd.substr(blank + 1);
}

bool startsWith(const std::string& s, const std::string& prefix) {
    // compare clips the range to the length of s, so a text shorter than the prefix simply does
    // not match.
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::string padRight(const std::string& s, size_t width) {
    // Longer text is returned uncut. The size check also keeps the unsigned subtraction from
    // wrapping round.
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

} // namespace

// Takes ownership of both players. Neither may be null, since "new" calls them at once.
Game::Game(std::unique_ptr<Player> white, std::unique_ptr<Player> black)
    : whitePlayer(std::move(white)), blackPlayer(std::move(black)) {
    Game::handleCommand("new");
}

// Returns false when the text is neither a handled command nor a move that can be played now.
// Commands still work after the game has ended, so a finished game can be undone or restarted;
// moves do not.
bool Game::processString(const std::string& str) {
    if (handleCommand(str)) return true;
    if (getGameState() != ALIVE) return false;
    const Move m = TextIO::stringToMove(pos, str);
    if (m.isEmpty()) return false;
    playMove(m);
    return true;
}

// Plays m without checking it or the game state; callers get the move from TextIO::stringToMove.
void Game::playMove(const Move& m) {
    UndoRecord ui;
    pos.makeMove(m, ui);
    TextIO::fixupEnPassantSquare(pos);
    // Cutting the lists to currMove drops the moves left over for redo, so the new entries land at
    // index currMove. With three moves played and one undone, currMove is 2: the third move is
    // discarded and m takes its place.
    moveList.resize(size_t(currMove));
    uiInfoList.resize(size_t(currMove));
    drawOfferList.resize(size_t(currMove));
    moveList.push_back(m);
    uiInfoList.push_back(ui);
    // An offer belongs to the move it is made with, so it is stored here and the pending flag is
    // cleared for the next move.
    drawOfferList.push_back(pendingDrawOffer);
    currMove++;
    pendingDrawOffer = false;
}

bool Game::handleCommand(const std::string& cmd) {
    if (cmd == "new") {
        moveList.clear();
        uiInfoList.clear();
        drawOfferList.clear();
        currMove = 0;
        pendingDrawOffer = false;
        drawState = ALIVE;
        resignState = ALIVE;
        pos = TextIO::readFEN(TextIO::startPositionFEN);
        whitePlayer->clearTT();
        blackPlayer->clearTT();
        activateHumanPlayer();
        return true;
    }
    if (cmd == "undo") {
        // The lists keep their entries, which is what makes redo possible. A finished draw or
        // resignation is lifted as well, and redo does not bring it back.
        if (currMove > 0) {
            currMove--;
            pos.undoMove(moveList[size_t(currMove)], uiInfoList[size_t(currMove)]);
            pendingDrawOffer = false;
            drawState = ALIVE;
            resignState = ALIVE;
            // Taking back one half-move changes the side to move, so the players change colours
            // too: whoever was to move is still to move.
            return handleCommand("swap");
        }
        std::cout << "Nothing to undo" << std::endl;
        return true;
    }
    if (cmd == "redo") {
        if (currMove < int(moveList.size())) {
            pos.makeMove(moveList[size_t(currMove)], uiInfoList[size_t(currMove)]);
            TextIO::fixupEnPassantSquare(pos);
            currMove++;
            pendingDrawOffer = false;
            return handleCommand("swap");
        }
        std::cout << "Nothing to redo" << std::endl;
        return true;
    }
    if (cmd == "swap" || cmd == "go") {
        std::swap(whitePlayer, blackPlayer);
        return true;
    }
    if (cmd == "list") {
        std::cout << getMoveListString(false) << std::flush;
        return true;
    }
    if (startsWith(cmd, "setpos ")) {
        const std::string fen = argument(cmd);
        Position newPos;
        // The text is parsed into a separate position, so an invalid FEN leaves the running game
        // untouched.
        try {
            newPos = TextIO::readFEN(fen);
        } catch (const ChessParseError& e) {
            std::cout << "Invalid FEN: " << fen << " (" << e.what() << ")" << std::endl;
            return true;
        }
        // "new" must come before the assignment because it sets up the start position itself. The
        // players are then arranged again, since the new position may have black to move.
        handleCommand("new");
        pos = newPos;
        activateHumanPlayer();
        return true;
    }
    if (cmd == "getpos") {
        std::cout << TextIO::toFEN(pos) << std::endl;
        return true;
    }
    if (startsWith(cmd, "draw ")) {
        if (getGameState() != ALIVE) return true;
        return handleDrawCmd(argument(cmd));
    }
    if (cmd == "resign") {
        // The side to move is the one that resigns. A game already over keeps its result.
        if (getGameState() == ALIVE) resignState = pos.whiteToMove ? RESIGN_WHITE : RESIGN_BLACK;
        return true;
    }
    if (startsWith(cmd, "book")) return handleBookCmd(argument(cmd));
    if (startsWith(cmd, "time")) {
        const std::string arg = argument(cmd);
        int t;
        if (!stringToInteger(arg, t)) {
            std::cout << "Can not parse number: " << arg << std::endl;
            return false;
        }
        // A negative time would be no limit at all and make every search endless.
        if (t < 0) {
            std::cout << "Time must not be negative: " << arg << std::endl;
            return true;
        }
        whitePlayer->timeLimit(t, t);
        blackPlayer->timeLimit(t, t);
        return true;
    }
    if (startsWith(cmd, "perft ")) {
        const std::string arg = argument(cmd);
        int depth;
        if (!stringToInteger(arg, depth)) {
            std::cout << "Can not parse number: " << arg << std::endl;
            return false;
        }
        const int64_t t0 = currentTimeMillis();
        // Runs on the game's own position, which perfT restores by undoing each move it makes.
        const uint64_t n = perfT(pos, depth);
        const int64_t t1 = currentTimeMillis();
        char secs[32];
        std::snprintf(secs, sizeof(secs), "%.3f", double(t1 - t0) * 0.001);
        std::cout << "perft(" << depth << ") = " << n << ", t=" << secs << "s" << std::endl;
        return true;
    }
    return false;
}

// Gets the move from a draw command: "rep e4" yields e4, while "rep" alone or with nothing after
// the blank yields the empty move, meaning the claim is about the current position.
Move Game::claimMove(const std::string& drawCmd) {
    const size_t blank = drawCmd.find(' ');
    if (blank == std::string::npos || blank + 1 >= drawCmd.size()) return Move();
    return TextIO::stringToMove(pos, drawCmd.substr(blank + 1));
}

// A claim that holds ends the game without playing the named move. One that fails turns into a
// draw offer, and the named move, if there is one, is played with it.
bool Game::handleDrawCmd(const std::string& drawCmd) {
    if (startsWith(drawCmd, "rep") || startsWith(drawCmd, "50")) {
        const bool rep = startsWith(drawCmd, "rep");
        const Move m = claimMove(drawCmd);
        bool valid;
        if (rep) {
            std::vector<Position> positions;
            Position tmp(pos);
            if (!m.isEmpty()) {
                UndoRecord ui;
                Position after(pos);
                after.makeMove(m, ui);
                // samePosition compares en passant squares, so the claimed position needs the same
                // fixup as the moves played on the board, or equal positions could count as
                // different.
                TextIO::fixupEnPassantSquare(after);
                positions.push_back(after);
            }
            positions.push_back(tmp);
            // Walks back to the start of the game on a copy. The position claimed is at index 0
            // and counts itself, so a count above 2 means it has occurred at least three times.
            for (int i = currMove - 1; i >= 0; i--) {
                tmp.undoMove(moveList[size_t(i)], uiInfoList[size_t(i)]);
                positions.push_back(tmp);
            }
            int count = 0;
            for (const Position& p : positions)
                if (samePosition(p, positions[0])) count++;
            valid = count > 2;
        } else {
            Position tmp(pos);
            if (!m.isEmpty()) {
                UndoRecord ui;
                tmp.makeMove(m, ui);
            }
            // The clock counts half-moves, so 100 is fifty moves by each side. At 99, a claim
            // naming a quiet move succeeds, as the clock is read after that move.
            valid = tmp.halfMoveClock >= 100;
        }
        if (valid) {
            drawState = rep ? DRAW_REP : DRAW_50;
            drawStateMoveStr = m.isEmpty() ? "" : TextIO::moveToString(pos, m, false);
        } else {
            pendingDrawOffer = true;
            if (!m.isEmpty()) playMove(m);
        }
        return true;
    }
    if (startsWith(drawCmd, "offer ")) {
        pendingDrawOffer = true;
        const Move m = claimMove(drawCmd);
        if (!m.isEmpty()) playMove(m);
        return true;
    }
    if (drawCmd == "accept") {
        // Without an offer on the last move, the command is consumed and changes nothing.
        if (haveDrawOffer()) drawState = DRAW_AGREE;
        return true;
    }
    return false;
}

bool Game::handleBookCmd(const std::string& bookCmd) {
    if (bookCmd != "on" && bookCmd != "off") return false;
    const bool on = bookCmd == "on";
    whitePlayer->useBook(on);
    blackPlayer->useBook(on);
    return true;
}

// True for bare kings, for a single minor piece, and for any number of bishops that all stand on
// one square colour, such as c1 and f8. Two knights do not count as insufficient.
bool Game::insufficientMaterial() const {
    const auto bb = [this](int piece) { return pos.pieceTypeBB(piece); };
    if (bb(WHITE_QUEEN) | bb(BLACK_QUEEN) | bb(WHITE_ROOK) | bb(BLACK_ROOK) | bb(WHITE_PAWN) |
        bb(BLACK_PAWN))
        return false;
    const uint64_t bishops = bb(WHITE_BISHOP) | bb(BLACK_BISHOP);
    const uint64_t knights = bb(WHITE_KNIGHT) | bb(BLACK_KNIGHT);
    if (BitBoard::bitCount(bishops | knights) <= 1) return true;
    if (knights != 0) return false;
    return (bishops & BitBoard::maskDarkSquares) == 0 ||
           (bishops & BitBoard::maskLightSquares) == 0;
}

// The board outranks the stored states: mate or stalemate comes first, then insufficient material,
// then a resignation, and last a claimed or agreed draw.
GameState Game::getGameState() const {
    Position p(pos);
    MoveList moves;
    legalMoves(p, moves);
    if (moves.size > 0) {
        if (insufficientMaterial()) return DRAW_NO_MATE;
        return resignState != ALIVE ? resignState : drawState;
    }
    // The names tell who mates but who is stalemated: white in check without a move is BLACK_MATE,
    // white not in check is WHITE_STALEMATE.
    if (MoveGen::inCheck(pos)) return pos.whiteToMove ? BLACK_MATE : WHITE_MATE;
    return pos.whiteToMove ? WHITE_STALEMATE : BLACK_STALEMATE;
}

std::string Game::getGameStateString() const {
    const GameState state = getGameState();
    // Only the two claimed draws show this text; it is empty when the claim named no move.
    std::string claim = drawStateMoveStr.empty() ? "" : " [" + drawStateMoveStr + "]";
    switch (state) {
    case WHITE_MATE:
        return "Game over, white mates!";
    case BLACK_MATE:
        return "Game over, black mates!";
    case WHITE_STALEMATE:
    case BLACK_STALEMATE:
        return "Game over, draw by stalemate!";
    case DRAW_REP:
        return "Game over, draw by repetition!" + claim;
    case DRAW_50:
        return "Game over, draw by 50 move rule!" + claim;
    case DRAW_NO_MATE:
        return "Game over, draw by impossibility of mate!";
    case DRAW_AGREE:
        return "Game over, draw by agreement!";
    case RESIGN_WHITE:
        return "Game over, white resigns!";
    case RESIGN_BLACK:
        return "Game over, black resigns!";
    case ALIVE:
        break;
    }
    return "";
}

std::string Game::getPGNResultString() const {
    switch (getGameState()) {
    case ALIVE:
        return "*";
    case WHITE_MATE:
    case RESIGN_BLACK:
        return "1-0";
    case BLACK_MATE:
    case RESIGN_WHITE:
        return "0-1";
    // Everything left is a draw, both stalemates included.
    default:
        return "1/2-1/2";
    }
}

bool Game::haveDrawOffer() const {
    // Looks at the last move played, so an offer lapses as soon as the other side answers with a
    // move that carries none.
    return currMove > 0 && drawOfferList[size_t(currMove - 1)];
}

// Gives the earlier positions that could still repeat, oldest first and without the current one.
// It stops at the position whose clock is 0, because nothing before an irreversible move can
// recur. With a clock of 3 and enough moves played, that is three positions, with clocks 0, 1 and
// 2.
void Game::getHistory(std::vector<Position>& history) const {
    history.clear();
    Position p(pos);
    if (currMove == 0 || p.halfMoveClock == 0) return;
    for (int i = currMove - 1; i >= 0; i--) {
        p.undoMove(moveList[size_t(i)], uiInfoList[size_t(i)]);
        history.push_back(p);
        if (p.halfMoveClock == 0) break;
    }
    std::reverse(history.begin(), history.end());
}

std::string Game::getMoveListString(bool compressed) const {
    Position p(pos);
    // Rewinds a copy to the first position, since each move must be written out from the position
    // it was played in. Moves waiting for redo are left out.
    for (int i = currMove - 1; i >= 0; i--) p.undoMove(moveList[size_t(i)], uiInfoList[size_t(i)]);

    std::string ret, whiteMove, blackMove;
    const auto emitPair = [&](int moveNr) {
        if (compressed) {
            ret += std::to_string(moveNr) + ". " + whiteMove + " " + blackMove + " ";
        } else {
            // Sixteen bytes hold even the longest int: 11 characters, three more from the format
            // and the terminator.
            char nr[16];
            std::snprintf(nr, sizeof(nr), "%3d.  ", moveNr);
            ret += nr + padRight(whiteMove, 10) + " " + padRight(blackMove, 10) + "\n";
        }
        whiteMove.clear();
        blackMove.clear();
    };
    for (int i = 0; i < currMove; i++) {
        const Move& m = moveList[size_t(i)];
        std::string s = TextIO::moveToString(p, m, false);
        if (drawOfferList[size_t(i)]) s += " (d)";
        if (p.whiteToMove) {
            whiteMove = s;
        } else {
            blackMove = s;
            // Happens when the game starts with black to move, as it can after "setpos".
            if (whiteMove.empty()) whiteMove = "...";
            // Must run before makeMove below, while p still has the number of the move pair being
            // written.
            emitPair(p.fullMoveNumber);
        }
        UndoRecord ui;
        p.makeMove(m, ui);
        TextIO::fixupEnPassantSquare(p);
    }
    // White moved last, so the line is written with an empty black column.
    if (!whiteMove.empty()) emitPair(p.fullMoveNumber);

    const std::string result = getPGNResultString();
    if (result != "*") {
        ret += result;
        if (!compressed) ret += "\n";
    }
    return ret;
}

// Puts a human on the side to move by exchanging colours when the player there is not human. If
// neither is human, they are exchanged all the same.
void Game::activateHumanPlayer() {
    Player& toMove = pos.whiteToMove ? *whitePlayer : *blackPlayer;
    if (!toMove.isHumanPlayer()) std::swap(whitePlayer, blackPlayer);
}

// Counts the legal move sequences of the given length; from the start position, depth 1 gives 20
// and depth 2 gives 400. The position is unchanged on return.
uint64_t Game::perfT(Position& pos, int depth) {
    // A negative depth is counted like depth 0: the position itself.
    if (depth <= 0) return 1;
    MoveList moves;
    legalMoves(pos, moves);
    // Each legal move is one leaf here, so the last level is counted without making the moves.
    if (depth == 1) return uint64_t(moves.size);
    uint64_t n = 0;
    for (int i = 0; i < moves.size; i++) {
        UndoRecord ui;
        pos.makeMove(moves[i], ui);
        n += perfT(pos, depth - 1);
        pos.undoMove(moves[i], ui);
    }
    return n;
}
