// Piece codes and square numbering shared by every unit.
// Squares run 0..63 as 8 * rank + file (a1 = 0, h1 = 7, a8 = 56); piece codes index tables of 13
// entries.
#pragma once

#include <cstdint>

enum PieceCode : int {
    EMPTY = 0,
    WHITE_KING = 1,
    WHITE_QUEEN = 2,
    WHITE_ROOK = 3,
    WHITE_BISHOP = 4,
    WHITE_KNIGHT = 5,
    WHITE_PAWN = 6,
    BLACK_KING = 7,
    BLACK_QUEEN = 8,
    BLACK_ROOK = 9,
    BLACK_BISHOP = 10,
    BLACK_KNIGHT = 11,
    BLACK_PAWN = 12,
    PIECE_CODES = 13,
};

enum CastleRight : int {
    WHITE_LONG_CASTLE = 1,
    WHITE_SHORT_CASTLE = 2,
    BLACK_LONG_CASTLE = 4,
    BLACK_SHORT_CASTLE = 8,
};

namespace Piece {
constexpr bool isWhite(int p) {
    return p >= WHITE_KING && p <= WHITE_PAWN;
}
constexpr bool isBlack(int p) {
    return p >= BLACK_KING;
}
/** White code of the same piece type; EMPTY stays EMPTY. */
constexpr int makeWhite(int p) {
    return p >= BLACK_KING ? p - 6 : p;
}
constexpr int makeBlack(int p) {
    return (p >= WHITE_KING && p <= WHITE_PAWN) ? p + 6 : p;
}
/** Code of a piece type (white code) for the given colour. */
constexpr int withColor(int whiteCode, bool white) {
    return white ? whiteCode : whiteCode + 6;
}
} // namespace Piece

namespace Square {
constexpr int getSquare(int file, int rank) {
    return rank * 8 + file;
}
constexpr int getX(int sq) {
    return sq & 7;
}
constexpr int getY(int sq) {
    return sq >> 3;
}
/** Square a dark square: a1 is dark, so file and rank of equal parity. */
constexpr bool darkSquare(int file, int rank) {
    return ((file ^ rank) & 1) == 0;
}
/** The same square seen from the other side (rank mirrored). */
constexpr int mirrorY(int sq) {
    return sq ^ 56;
}
constexpr int mirrorX(int sq) {
    return sq ^ 7;
}

enum : int {
    // clang-format off
    A1, B1, C1, D1, E1, F1, G1, H1,
    A2, B2, C2, D2, E2, F2, G2, H2,
    A3, B3, C3, D3, E3, F3, G3, H3,
    A4, B4, C4, D4, E4, F4, G4, H4,
    A5, B5, C5, D5, E5, F5, G5, H5,
    A6, B6, C6, D6, E6, F6, G6, H6,
    A7, B7, C7, D7, E7, F7, G7, H7,
    A8, B8, C8, D8, E8, F8, G8, H8,
    // clang-format on
};
} // namespace Square
