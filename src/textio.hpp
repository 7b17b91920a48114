// Text forms of positions and moves: FEN both ways, SAN and long algebraic output, a lenient
// move parser over the legal moves, UCI coordinates both ways and the console board picture.
// Stateless; every function works on its own arguments only.
#pragma once

#include <exception>
#include <string>

#include "move.hpp"
#include "position.hpp"

/** Raised by TextIO::readFEN for text that is not a usable position. */
class ChessParseError : public std::exception {
public:
    explicit ChessParseError(const std::string& msg) : message(msg) {}
    const char* what() const noexcept override { return message.c_str(); }

    std::string message;
};

class TextIO {
public:
    static const std::string startPositionFEN;

    /** Throws ChessParseError naming the first fault found. */
    static Position readFEN(const std::string& fen);
    static std::string toFEN(const Position& pos);

    /** "K", "Q", "R", "B" or "N" for either colour; empty for pawns and EMPTY. */
    static std::string pieceLetter(int piece);

    /** SAN, or the long algebraic form ("Ng1-f3", "e4xd5") when longForm is set.
     *  The move must be legal in pos. */
    static std::string moveToString(const Position& pos, const Move& move, bool longForm);
    /** The legal move of pos that the text names (SAN, long form or UCI coordinates), or the
     *  empty move when there is none or it is ambiguous. pos is used for trial moves and is
     *  unchanged on return. */
    static Move stringToMove(Position& pos, const std::string& text);

    static std::string moveToUciString(const Move& move);
    /** Coordinates only, no legality check; the empty move for unreadable text. */
    static Move uciStringToMove(const std::string& text);

    /** Framed picture of the board, rank 8 first, black pieces marked with '*'. */
    static std::string asciiBoard(const Position& pos);

    /** Clears the en-passant square unless a legal en-passant capture onto it exists. */
    static void fixupEnPassantSquare(Position& pos);

    /** "a1" .. "h8". */
    static std::string squareToString(int sq);
    /** Square number of a two-character square text, -1 when it is not one. */
    static int getSquare(const std::string& text);
};
