/*
 * Turns board positions and moves into text and back. Reading a FEN fills a fresh Position field
 * by field, and the tests that need the whole board come last, so a rejected text ends in an
 * exception rather than a half-filled result. The SAN side rests on the legal move list in both
 * directions: the writer uses it to tell like pieces apart and to recognise mate, the reader to
 * find the single move that fits the fragments of the text. The UCI pair handles bare coordinates
 * and consults no position.
 */
#include "textio.hpp"

#include <cassert>

#include "moveGen.hpp"
#include "util.hpp"

const std::string TextIO::startPositionFEN =
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

namespace {

// Plain arrays rather than std::string so that they are usable during static initialisation.
/** FEN letters in piece-code order, from WHITE_KING (code 1) on. */
constexpr char fenLetters[] = "KQRBNPkqrbnp";
// No game reaches this move number; below it a position's counters also fit their 16-bit
// field in the serialised form.
constexpr int maxFullMoveNumber = 10000;
/** Promotion letters of UCI move text, queen to knight in piece-code order. */
constexpr char uciPromotionLetters[] = "qrbn";

/** Index of c among the first n letters, -1 when absent. */
int letterIndex(const char* letters, int n, char c) {
    // The caller's n leaves out the array's closing zero, so a zero character in the input counts
    // as absent.
    for (int i = 0; i < n; i++)
        if (letters[i] == c) return i;
    return -1;
}

/** Piece code for a FEN board letter, -1 for other characters. */
int fenPiece(char c) {
    int i = letterIndex(fenLetters, 12, c);
    // Index 0 is 'K', hence the offset: 'Q' has index 1 and gives code 2, 'k' has index 6 and
    // gives code 7.
    return i < 0 ? -1 : i + WHITE_KING;
}

/** Piece of the side to move named by a letter of the move parser; 'b' is a file, so only an
 *  upper-case 'B' names a bishop. -1 for other characters. */
int moveTextPiece(char c, bool white) {
    // fenPiece would take 'b' for the black bishop, and pawn text such as "b4" would turn into a
    // bishop move.
    if (c == 'b') return -1;
    int p = fenPiece(c);
    // The case of the letter does not choose the colour, the side to move does: with White to move
    // both 'n' and 'N' give the white knight.
    return p < 0 ? -1 : Piece::withColor(Piece::makeWhite(p), white);
}

void skipBlanks(const std::string& s, size_t& i) {
    while (i < s.size() && s[i] == ' ') i++;
}

/** The run of non-blank characters at i; i ends on the blank after it or at the end. */
std::string nextField(const std::string& s, size_t& i) {
    // At the end of the text the result is an empty string, which readFEN takes as a missing
    // field.
    skipBlanks(s, i);
    size_t b = i;
    while (i < s.size() && s[i] != ' ') i++;
    return s.substr(b, i - b);
}

/** Each promoted piece needs a pawn that is gone, so per side the pieces beyond the starting
 *  set can be at most 8 - pawns. Anything else cannot come from a game, and would break the
 *  uniqueness of the material signature and the move list capacity. */
bool possibleMaterial(const Position& pos, bool white) {
    auto count = [&](int whiteCode) {
        return BitBoard::bitCount(pos.pieceTypeBB(Piece::withColor(whiteCode, white)));
    };
    auto beyond = [](int n, int start) { return n > start ? n - start : 0; };
    int pawns = count(WHITE_PAWN);
    if (pawns > 8) return false;
    // Three queens, two rooks and one bishop make 2 + 0 + 0 + 0, so six pawns still pass and seven
    // do not. The lone bishop counts 0, not -1, so a lost piece does not make room for another
    // promotion.
    int promoted = beyond(count(WHITE_QUEEN), 1) + beyond(count(WHITE_ROOK), 2) +
                   beyond(count(WHITE_BISHOP), 2) + beyond(count(WHITE_KNIGHT), 2);
    return promoted <= 8 - pawns;
}

} // namespace

std::string TextIO::squareToString(int sq) {
    std::string s;
    s += char('a' + Square::getX(sq));
    s += char('1' + Square::getY(sq));
    return s;
}

int TextIO::getSquare(const std::string& text) {
    if (text.size() != 2) return -1;
    int x = text[0] - 'a';
    int y = text[1] - '1';
    // Characters below 'a' or '1' give negative numbers, so upper-case files fail here too: 'E' -
    // 'a' is -28.
    if (x < 0 || x > 7 || y < 0 || y > 7) return -1;
    return Square::getSquare(x, y);
}

// One running index walks through the fields in order. Board and side to move are required; a
// missing castling or en-passant field means none, and a missing counter keeps the value a new
// Position starts with.
Position TextIO::readFEN(const std::string& fen) {
    Position pos;
    const size_t n = fen.size();
    size_t i = 0;

    // FEN lists rank 8 first, so rows count down from 7 while columns count up.
    int row = 7, col = 0;
    for (; i < n && fen[i] != ' '; i++) {
        char c = fen[i];
        if (c == '/') {
            // A row may end early: squares the text does not reach keep what a new Position holds.
            if (--row < 0) throw ChessParseError("Too many rows");
            col = 0;
        } else if (c >= '1' && c <= '8') {
            col += c - '0';
            if (col > 8) // anything beyond the board is equally "too many"; keeps col bounded
                col = 8;
        } else {
            int p = fenPiece(c);
            if (p < 0) throw ChessParseError("Invalid piece");
            // After a full row col is 8, so a further piece, as in "44P", must be stopped before a
            // square is computed from a column off the board.
            if (col > 7) throw ChessParseError("Too many columns");
            if ((p == WHITE_PAWN || p == BLACK_PAWN) && (row == 0 || row == 7))
                throw ChessParseError("Pawn on first/last rank");
            pos.setPiece(Square::getSquare(col, row), p);
            col++;
        }
    }

    skipBlanks(fen, i);
    if (i >= n) throw ChessParseError("Invalid side");
    // Any character but 'w' means Black to move.
    pos.setWhiteToMove(fen[i] == 'w');
    i++;

    int castle = 0;
    for (char c : nextField(fen, i)) {
        switch (c) {
        case 'K':
            castle |= WHITE_SHORT_CASTLE;
            break;
        case 'Q':
            castle |= WHITE_LONG_CASTLE;
            break;
        case 'k':
            castle |= BLACK_SHORT_CASTLE;
            break;
        case 'q':
            castle |= BLACK_LONG_CASTLE;
            break;
        case '-':
            break;
        default:
            throw ChessParseError("Invalid castling flags");
        }
    }
    pos.setCastleRights(castle);

    skipBlanks(fen, i);
    if (i < n && fen[i] != '-') {
        if (n - i < 2) throw ChessParseError("Invalid en passant square");
        int sq = getSquare(fen.substr(i, 2));
        // An unreadable or implausible square is dropped without an exception, unlike a field of a
        // single character.
        if (sq >= 0) {
            // The square must be empty with the enemy pawn just beyond it: for White to move, e6
            // needs a black pawn on e5, which is sq - 8. The rank is tested first, so the
            // neighbouring square looked up is on the board.
            bool plausible = pos.whiteToMove ? Square::getY(sq) == 5 && pos.getPiece(sq) == EMPTY &&
                                                   pos.getPiece(sq - 8) == BLACK_PAWN
                                             : Square::getY(sq) == 2 && pos.getPiece(sq) == EMPTY &&
                                                   pos.getPiece(sq + 8) == WHITE_PAWN;
            if (plausible) pos.setEnPassantSquare(sq);
        }
    }
    // The index still stands at the start of the field here, so one call passes over '-', a square
    // or any longer text alike.
    nextField(fen, i); // the rest of the en-passant field

    int number;
    std::string field = nextField(fen, i);
    // Out-of-range numbers are clamped, not refused: 300 becomes 255 and -5 becomes 0. Text that
    // is no number is skipped and keeps the default.
    if (!field.empty() && stringToNumber(field, number)) {
        // The clock indexes key tables and is packed into 8 bits; no real game needs more.
        pos.halfMoveClock = number < 0 ? 0 : number > 255 ? 255 : number;
    }
    field = nextField(fen, i);
    if (!field.empty() && stringToNumber(field, number)) {
        // Kept far from overflow, however long the game goes on from here.
        pos.fullMoveNumber = number < 0                   ? 0
                             : number > maxFullMoveNumber ? maxFullMoveNumber
                                                          : number;
    }

    // The king counts are settled before canTakeKing runs, which therefore sees one king on each
    // side.
    if (BitBoard::bitCount(pos.pieceTypeBB(WHITE_KING)) != 1)
        throw ChessParseError("White must have exactly one king");
    if (BitBoard::bitCount(pos.pieceTypeBB(BLACK_KING)) != 1)
        throw ChessParseError("Black must have exactly one king");
    if (!possibleMaterial(pos, true) || !possibleMaterial(pos, false))
        throw ChessParseError("Impossible material");
    if (MoveGen::canTakeKing(pos)) throw ChessParseError("King capture possible");

    // The square stays when a pawn of the side to move stands beside the pawn that passed it,
    // as after the double step itself, even when a pin makes the capture illegal: the
    // position's keys, the Polyglot key included, must not depend on how it was reached.
    const int ep = pos.enPassantSquare;
    // After a white pawn's double step to e4 the square e3 stays if a black pawn stands on d4 or
    // f4, and is cleared otherwise.
    if (ep >= 0) {
        const int file = Square::getX(ep);
        const uint64_t beside =
            pos.whiteToMove ? BitBoard::epCaptureMaskRank5[file] & pos.pieceTypeBB(WHITE_PAWN)
                            : BitBoard::epCaptureMaskRank4[file] & pos.pieceTypeBB(BLACK_PAWN);
        if (!beside) pos.setEnPassantSquare(-1);
    }
    return pos;
}

std::string TextIO::toFEN(const Position& pos) {
    std::string ret;
    for (int r = 7; r >= 0; r--) {
        int empty = 0;
        for (int f = 0; f < 8; f++) {
            int p = pos.getPiece(Square::getSquare(f, r));
            if (p == EMPTY) {
                empty++;
                continue;
            }
            // Such a code would index outside fenLetters. A debug build stops here; with asserts
            // off the square is left out of the text.
            if (p <= EMPTY || p >= PIECE_CODES) {
                assert(false);
                continue;
            }
            // A run of empty squares is written only when a piece or the end of the row closes it,
            // so neighbouring gaps merge into one digit.
            if (empty > 0) {
                ret += char('0' + empty);
                empty = 0;
            }
            ret += fenLetters[p - WHITE_KING];
        }
        if (empty > 0) ret += char('0' + empty);
        if (r > 0) ret += '/';
    }
    ret += pos.whiteToMove ? " w " : " b ";

    const int c = pos.castleRights;
    const size_t castleStart = ret.size();
    if (c & WHITE_SHORT_CASTLE) ret += 'K';
    if (c & WHITE_LONG_CASTLE) ret += 'Q';
    if (c & BLACK_SHORT_CASTLE) ret += 'k';
    if (c & BLACK_LONG_CASTLE) ret += 'q';
    // An unchanged length means that no right was written, and the field must not be empty.
    if (ret.size() == castleStart) ret += '-';

    ret += ' ';
    ret += pos.enPassantSquare >= 0 ? squareToString(pos.enPassantSquare) : "-";
    ret += ' ' + std::to_string(pos.halfMoveClock) + ' ' + std::to_string(pos.fullMoveNumber);
    return ret;
}

// Stricter than the test at the end of readFEN, which keeps the square for a pinned pawn: here the
// capture has to be legal. The moves are generated while the square is still set, since otherwise
// the capture would not be among them.
void TextIO::fixupEnPassantSquare(Position& pos) {
    const int ep = pos.enPassantSquare;
    if (ep < 0) return;
    MoveList moves;
    MoveGen::generateLegal(pos, moves);
    const int pawn = pos.whiteToMove ? WHITE_PAWN : BLACK_PAWN;
    // A pawn move onto this square can only be the capture, because the pawn that passed it blocks
    // the push.
    for (int i = 0; i < moves.size; i++)
        if (moves[i].to == ep && pos.getPiece(moves[i].from) == pawn) return;
    pos.setEnPassantSquare(-1);
}

std::string TextIO::pieceLetter(int piece) {
    const int p = Piece::makeWhite(piece);
    // The codes run king, queen, rook, bishop, knight, pawn, so the upper limit shuts out pawns
    // and the lower one EMPTY.
    return p >= WHITE_KING && p <= WHITE_KNIGHT ? std::string(1, fenLetters[p - WHITE_KING]) : "";
}

std::string TextIO::moveToString(const Position& pos, const Move& move, bool longForm) {
    Position tmp(pos);
    MoveList moves;
    MoveGen::generateLegal(tmp, moves);

    const int p = pos.getPiece(move.from);
    std::string ret;
    bool castled = false;
    // An ordinary king step from the e-file reaches at most the d- or f-file, so g or c as target
    // means castling.
    if ((move.from == Square::E1 && p == WHITE_KING) ||
        (move.from == Square::E8 && p == BLACK_KING)) {
        const int rankBase = move.from - Square::E1; // 0 or 56
        if (move.to == Square::G1 + rankBase) {
            ret = "O-O";
            castled = true;
        } else if (move.to == Square::C1 + rankBase) {
            ret = "O-O-O";
            castled = true;
        }
    }

    if (!castled) {
        const bool ownPawn = p == (pos.whiteToMove ? WHITE_PAWN : BLACK_PAWN);
        // En passant lands on an empty square and needs its own test, limited to pawns: a knight
        // moving to that square captures nothing.
        const bool capture =
            pos.getPiece(move.to) != EMPTY || (ownPawn && move.to == pos.enPassantSquare);
        ret = pieceLetter(p);
        if (longForm) {
            ret += squareToString(move.from);
            ret += capture ? 'x' : '-';
        } else {
            if (ownPawn) {
                if (capture) ret += char('a' + Square::getX(move.from));
            } else {
                // The counts include the move itself, so 1 means no rival. Knights on b1 and f3
                // that both reach d2 give sameFile 1 and "Nbd2"; rooks on a1 and a5 that both
                // reach a3 give sameFile 2, sameRank 1 and "R1a3".
                int same = 0, sameFile = 0, sameRank = 0;
                for (int i = 0; i < moves.size; i++) {
                    const Move& m = moves[i];
                    if (m.to != move.to || pos.getPiece(m.from) != p) continue;
                    same++;
                    if (Square::getX(m.from) == Square::getX(move.from)) sameFile++;
                    if (Square::getY(m.from) == Square::getY(move.from)) sameRank++;
                }
                if (same > 1) {
                    if (sameFile == 1) {
                        ret += char('a' + Square::getX(move.from));
                    } else if (sameRank == 1) {
                        ret += char('1' + Square::getY(move.from));
                    } else {
                        // Needs at least three such pieces: one rival shares the file and another
                        // the rank, so neither alone is enough.
                        ret += squareToString(move.from);
                    }
                }
            }
            if (capture) ret += 'x';
        }
        ret += squareToString(move.to);
        // The letter follows the square directly, as in "e8Q"; stringToMove drops '=' and so reads
        // both spellings.
        ret += pieceLetter(move.promotion);
    }

    // Replies are counted only after a check, so a stalemating move gets no mark. The move need
    // not be undone, as tmp is a local copy.
    if (MoveGen::givesCheck(pos, move)) {
        UndoRecord ui;
        tmp.makeMove(move, ui);
        MoveList replies;
        MoveGen::generateLegal(tmp, replies);
        ret += replies.size == 0 ? '#' : '+';
    }
    return ret;
}

// Collects the files, ranks and piece letters the text contains, with -1 for what it does not say,
// and then looks for the legal move that agrees with all of them. Only the final search decides,
// so the parsing may be loose.
Move TextIO::stringToMove(Position& pos, const std::string& text) {
    std::string s;
    for (char c : text)
        if (c != '=' && c != '+' && c != '#') s += c;
    if (s == "--") return Move();

    MoveList moves;
    MoveGen::generateLegal(pos, moves);
    const bool white = pos.whiteToMove;

    // Castling is named by its text alone, but like every other move it must be legal.
    int castleTo = -1;
    if (s == "O-O" || s == "0-0" || s == "o-o")
        castleTo = white ? Square::G1 : Square::G8;
    else if (s == "O-O-O" || s == "0-0-0" || s == "o-o-o")
        castleTo = white ? Square::C1 : Square::C8;
    if (castleTo >= 0) {
        const Move castle(white ? Square::E1 : Square::E8, castleTo, EMPTY);
        const int king = white ? WHITE_KING : BLACK_KING;
        // A rook or queen on e1 can also go to g1 or c1 with an equal Move, so the piece on the
        // starting square must be the king.
        for (int i = 0; i < moves.size; i++)
            if (moves[i] == castle && pos.getPiece(castle.from) == king) return moves[i];
        return Move();
    }

    int fromFile = -1, fromRank = -1, toFile = -1, toRank = -1;
    int piece = -1, promotion = -1;
    bool separator = false, capture = false;
    for (size_t i = 0; i < s.size(); i++) {
        const char c = s[i];
        if (i == 0) {
            int pc = moveTextPiece(c, white);
            if (pc >= 0) {
                piece = pc;
                continue;
            }
        }
        // The first file and rank go to the starting square unless a separator came before them;
        // text that holds just the target is put right after the loop.
        if (c >= 'a' && c <= 'h') {
            if (fromFile >= 0 || separator)
                toFile = c - 'a';
            else
                fromFile = c - 'a';
        } else if (c >= '1' && c <= '8') {
            if (fromRank >= 0 || separator)
                toRank = c - '1';
            else
                fromRank = c - '1';
        } else if (c == 'x' || c == '-') {
            separator = true;
            if (c == 'x') capture = true;
        }
    }
    if (!s.empty()) promotion = moveTextPiece(s.back(), white);

    const int pawn = white ? WHITE_PAWN : BLACK_PAWN;
    // A single file or rank belongs to the target: "e4" is first read as from e and 4, then both
    // shift. In "Nbd2" the files are already b and d, and only the rank 2 shifts.
    if (fromFile >= 0 && toFile < 0) {
        toFile = fromFile;
        fromFile = -1;
    }
    // With at most one rank the text is short form, where a missing piece letter means a pawn. For
    // "g1f3" piece stays -1 and whatever stands on g1 is accepted.
    if (fromRank < 0) {
        if (piece < 0) piece = pawn;
    } else if (toRank < 0) {
        toRank = fromRank;
        fromRank = -1;
        if (piece < 0) piece = pawn;
    } else if (piece < 0 && fromFile < 0) {
        piece = pawn; // both ranks but not both files: "e2-4" style pawn text
    }
    // A pawn text such as "e8" without a promotion letter therefore matches no promotion.
    if (promotion < 0) promotion = EMPTY;

    Move found;
    int matches = 0, captureMatches = 0;
    Move captureFound;
    for (int i = 0; i < moves.size; i++) {
        const Move& m = moves[i];
        if ((toFile >= 0 && Square::getX(m.to) != toFile) ||
            (toRank >= 0 && Square::getY(m.to) != toRank) ||
            (fromFile >= 0 && Square::getX(m.from) != fromFile) ||
            (fromRank >= 0 && Square::getY(m.from) != fromRank) ||
            (piece >= 0 && pos.getPiece(m.from) != piece) || m.promotion != promotion)
            continue;
        matches++;
        found = m;
        if (pos.getPiece(m.to) != EMPTY) {
            captureMatches++;
            captureFound = m;
        }
    }
    if (matches == 1) return found;
    // "Rxd" fits each rook move to the d-file; if exactly one of them takes a piece, the 'x'
    // decides.
    if (matches > 1 && capture && captureMatches == 1) return captureFound;
    return Move();
}

std::string TextIO::moveToUciString(const Move& move) {
    std::string ret = squareToString(move.from) + squareToString(move.to);
    const int p = Piece::makeWhite(move.promotion);
    if (p >= WHITE_QUEEN && p <= WHITE_KNIGHT) ret += uciPromotionLetters[p - WHITE_QUEEN];
    return ret;
}

Move TextIO::uciStringToMove(const std::string& text) {
    if (text.size() != 4 && text.size() != 5) return Move();
    const int from = getSquare(text.substr(0, 2));
    const int to = getSquare(text.substr(2, 2));
    if (from < 0 || to < 0) return Move();
    int promotion = EMPTY;
    if (text.size() == 5) {
        // The target rank gives the colour of the new piece, since no position is at hand: rank 8
        // White, rank 1 Black. A fifth character on any other rank makes the text unreadable.
        bool white;
        if (Square::getY(to) == 7)
            white = true;
        else if (Square::getY(to) == 0)
            white = false;
        else
            return Move();
        // A trailing blank is accepted as no promotion.
        if (text[4] != ' ') {
            int i = letterIndex(uciPromotionLetters, 4, text[4]);
            if (i < 0) return Move();
            promotion = Piece::withColor(WHITE_QUEEN + i, white);
        }
    }
    return Move(from, to, promotion);
}

std::string TextIO::asciiBoard(const Position& pos) {
    const std::string frame = "    +----+----+----+----+----+----+----+----+\n";
    std::string ret = frame;
    for (int r = 7; r >= 0; r--) {
        ret += "    |";
        for (int f = 0; f < 8; f++) {
            // Each cell is four characters and a bar, to match the four dashes of the frame:
            // blank, colour mark, letter, blank.
            ret += ' ';
            int p = pos.getPiece(Square::getSquare(f, r));
            if (p <= EMPTY || p >= PIECE_CODES) {
                ret += Square::darkSquare(f, r) ? ".. |" : "   |";
            } else {
                ret += Piece::isWhite(p) ? ' ' : '*';
                ret += fenLetters[Piece::makeWhite(p) - WHITE_KING];
                ret += " |";
            }
        }
        ret += '\n';
        ret += frame;
    }
    return ret;
}
