/*
 * Keeps a chess board in redundant forms (square array, bitboards per piece and per colour) along
 * with hash keys, a material signature, material totals and piece-square sums, all updated by
 * difference. setPiece is the general step for those updates, and moveNonPawnPiece is a shorter
 * one for moves that leave material alone. makeMove saves in an UndoRecord what undoMove needs, so
 * the two must be paired in last-in, first-out order with the same move. The board-only pair
 * leaves keys, sums, rights and side to move describing the position before the move. deserialize
 * rebuilds the derived data through the same setters.
 */
#include "position.hpp"

#include <cstring>

// Indexed by piece code: EMPTY, then White's king, queen, rook, bishop, knight and pawn, then
// Black's. setPiece reads the table both when adding and when removing, so a value changed while a
// position holds that piece leaves its totals off by the difference.
int pieceValue[PIECE_CODES] = {0, 9900, 1254, 607, 398, 398, 100, 9900, 1254, 607, 398, 398, 100};

namespace {
// setPiece looks up a table for EMPTY as well, so that entry must point at real storage too.
const int zeroTable[64] = {};
}

// The sums move by differences, so a position set up before a table is replaced mixes old and new
// values and has to be built again.
const int* pieceSquareTableMG[PIECE_CODES] = {zeroTable, zeroTable, zeroTable, zeroTable, zeroTable,
                                              zeroTable, zeroTable, zeroTable, zeroTable, zeroTable,
                                              zeroTable, zeroTable, zeroTable};
const int* pieceSquareTableEG[PIECE_CODES] = {zeroTable, zeroTable, zeroTable, zeroTable, zeroTable,
                                              zeroTable, zeroTable, zeroTable, zeroTable, zeroTable,
                                              zeroTable, zeroTable, zeroTable};

int TBProbeLimits::maxPieces = 4;

#include "positionKeys.inc"

// The EMPTY row is all zeros, which lets setPiece and computeHashKey xor it in without testing for
// an empty square.
const uint64_t Position::pieceHashKeys[PIECE_CODES][64] = {
    {},
    {ZOBRIST_PIECE_1},
    {ZOBRIST_PIECE_2},
    {ZOBRIST_PIECE_3},
    {ZOBRIST_PIECE_4},
    {ZOBRIST_PIECE_5},
    {ZOBRIST_PIECE_6},
    {ZOBRIST_PIECE_7},
    {ZOBRIST_PIECE_8},
    {ZOBRIST_PIECE_9},
    {ZOBRIST_PIECE_10},
    {ZOBRIST_PIECE_11},
    {ZOBRIST_PIECE_12},
};
const uint64_t Position::whiteToMoveHashKey = {ZOBRIST_WHITE_TO_MOVE};
// One key per combination of the four rights, so a change xors out the old mask's key and xors in
// the new one's.
const uint64_t Position::castleHashKeys[16] = {ZOBRIST_CASTLE};
const uint64_t Position::enPassantHashKeys[9] = {ZOBRIST_EN_PASSANT};
// hashKeyWithClock reads entries 4 to 7 for clocks 40 to 79 in steps of ten, and the exact entry
// from 80 on or when few pieces are left.
const uint64_t Position::halfMoveClockHashKeys[101] = {ZOBRIST_HALF_MOVE_CLOCK};
const uint64_t Position::initialHashKey = {ZOBRIST_INITIAL};

// Filled constantly so that positions made during static initialisation see the right mask;
// initCastleKeepMask builds the same values.
uint8_t Position::castleKeepMask[64] = {
    14, 15, 15, 15, 12, 15, 15, 13, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 11, 15, 15, 15, 3,  15, 15, 7};

// An entry holds the rights that survive a move from or to its square. A1 clears bit 0, H1 bit 1,
// A8 bit 2, H8 bit 3, and a king square both bits of its side. A rook going from h1 to h8 leaves
// 13 & 7 = 5.
void Position::initCastleKeepMask() {
    for (int sq = 0; sq < 64; sq++) castleKeepMask[sq] = 15;
    castleKeepMask[Square::A1] = 14;
    castleKeepMask[Square::E1] = 12;
    castleKeepMask[Square::H1] = 13;
    castleKeepMask[Square::A8] = 11;
    castleKeepMask[Square::E8] = 3;
    castleKeepMask[Square::H8] = 7;
}

namespace {
// Entry 0 stands for no square, 1 to 8 for the files: e3 is 20, 20 & 7 = 4, entry 5. The rank
// needs no key because the side to move fixes it.
inline uint64_t epKey(int sq) {
    return Position::enPassantHashKeys[sq < 0 ? 0 : 1 + (sq & 7)];
}
inline bool isPawn(int p) {
    return p == WHITE_PAWN || p == BLACK_PAWN;
}
} // namespace

Position::Position() {
    // Placing a king through setPiece adds its value, so starting at minus that value makes a lone
    // king count as 0.
    whiteMaterial = blackMaterial = -pieceValue[WHITE_KING];
    whitePawnMaterial = blackPawnMaterial = 0;
    for (int& s : squares) s = EMPTY;
    for (int p = 0; p < PIECE_CODES; p++) {
        pieceSquareMG[p] = pieceSquareEG[p] = 0;
        pieceBitboards[p] = 0;
    }
    whitePieces = blackPieces = 0;
    whiteToMove = true;
    halfMoveClock = 0;
    fullMoveNumber = 1;
    castleRights = 0;
    enPassantSquare = -1;
    // These are the terms computeHashKey folds in for an empty board with White to move.
    hashKey = initialHashKey ^ whiteToMoveHashKey ^ castleHashKeys[0] ^ enPassantHashKeys[0];
    pawnHashKey = initialHashKey;
    materialId = 0;
}

// Takes the old piece out of each key and sum, then adds the new one; either may be EMPTY.
// Captures therefore need no separate removal. Side to move, rights and en-passant square are not
// touched.
void Position::setPiece(int sq, int p) {
    int old = squares[sq];
    uint64_t bit = 1ULL << sq;
    squares[sq] = p;
    hashKey ^= pieceHashKeys[p][sq] ^ pieceHashKeys[old][sq];
    // Unsigned: the black half lives in the top bits, where a legal material can reach bit 31.
    materialId = int32_t(uint32_t(materialId) + uint32_t(MaterialId::pieceWeight[p]) -
                         uint32_t(MaterialId::pieceWeight[old]));

    // Clearing comes before setting so that the bit survives when old and p are the same piece.
    pieceBitboards[old] &= ~bit;
    pieceBitboards[p] |= bit;

    if (old != EMPTY) {
        int v = pieceValue[old];
        if (Piece::isWhite(old)) {
            whiteMaterial -= v;
            whitePieces &= ~bit;
            if (old == WHITE_PAWN) {
                whitePawnMaterial -= v;
                // The pawn key uses the same square keys as hashKey but for pawns alone, so piece
                // moves leave it unchanged.
                pawnHashKey ^= pieceHashKeys[old][sq];
            }
        } else {
            blackMaterial -= v;
            blackPieces &= ~bit;
            if (old == BLACK_PAWN) {
                blackPawnMaterial -= v;
                pawnHashKey ^= pieceHashKeys[old][sq];
            }
        }
    }
    if (p != EMPTY) {
        int v = pieceValue[p];
        if (Piece::isWhite(p)) {
            whiteMaterial += v;
            whitePieces |= bit;
            if (p == WHITE_PAWN) {
                whitePawnMaterial += v;
                pawnHashKey ^= pieceHashKeys[p][sq];
            }
        } else {
            blackMaterial += v;
            blackPieces |= bit;
            if (p == BLACK_PAWN) {
                blackPawnMaterial += v;
                pawnHashKey ^= pieceHashKeys[p][sq];
            }
        }
    }

    // Wrapping is harmless here: modulo 2^16 the opposite difference brings back the earlier
    // value.
    pieceSquareMG[old] = int16_t(pieceSquareMG[old] - pieceSquareTableMG[old][sq]);
    pieceSquareEG[old] = int16_t(pieceSquareEG[old] - pieceSquareTableEG[old][sq]);
    pieceSquareMG[p] = int16_t(pieceSquareMG[p] + pieceSquareTableMG[p][sq]);
    pieceSquareEG[p] = int16_t(pieceSquareEG[p] + pieceSquareTableEG[p][sq]);
}

// Material totals, materialId and pawnHashKey are skipped, so a pawn moved this way would leave
// the pawn key stale. The target must be empty: the xor would not remove a captured piece from its
// bitboards.
void Position::moveNonPawnPiece(int from, int to) {
    int p = squares[from];
    hashKey ^= pieceHashKeys[p][from] ^ pieceHashKeys[p][to];
    squares[from] = EMPTY;
    squares[to] = p;
    uint64_t sqMask = (1ULL << from) | (1ULL << to);
    pieceBitboards[p] ^= sqMask;
    if (Piece::isWhite(p))
        whitePieces ^= sqMask;
    else
        blackPieces ^= sqMask;
    pieceSquareMG[p] =
        int16_t(pieceSquareMG[p] + pieceSquareTableMG[p][to] - pieceSquareTableMG[p][from]);
    pieceSquareEG[p] =
        int16_t(pieceSquareEG[p] + pieceSquareTableEG[p][to] - pieceSquareTableEG[p][from]);
}

// The side's key is a toggle, so xoring it without an actual change would put hashKey out of step.
void Position::setWhiteToMove(bool white) {
    if (white != whiteToMove) {
        hashKey ^= whiteToMoveHashKey;
        whiteToMove = white;
    }
}

void Position::setCastleRights(int rights) {
    if (rights != castleRights) {
        hashKey ^= castleHashKeys[castleRights] ^ castleHashKeys[rights];
        castleRights = rights;
    }
}

void Position::setEnPassantSquare(int sq) {
    if (sq != enPassantSquare) {
        hashKey ^= epKey(enPassantSquare) ^ epKey(sq);
        enPassantSquare = sq;
    }
}

// Does not test whether the mover's king is left in check; the search asks MoveGen::isLegal first.
// The record is filled before the board changes, while the old values can still be read.
void Position::makeMove(const Move& m, UndoRecord& out) {
    const int p = squares[m.from];
    const int captured = squares[m.to];
    out.capturedPiece = captured;
    out.castleRights = castleRights;
    out.enPassantSquare = enPassantSquare;
    out.halfMoveClock = halfMoveClock;
    // Kept because the field is cleared below, before the en-passant capture test needs it.
    const int prevEp = enPassantSquare;

    hashKey ^= whiteToMoveHashKey;
    // The right to capture en passant lasts one move, so it leaves the key here and returns only
    // after a double pawn step.
    if (enPassantSquare != -1) {
        hashKey ^= epKey(enPassantSquare) ^ enPassantHashKeys[0];
        enPassantSquare = -1;
    }

    if (captured != EMPTY || isPawn(p)) {
        halfMoveClock = 0;
        if (p == WHITE_PAWN) {
            if (m.to - m.from == 16) {
                // The square is set only if the mask finds a black pawn that could capture.
                // Otherwise a position that differs in nothing playable would get another key and
                // repetitions would be missed. For e2-e4 (12 to 28) the square is 20.
                if (BitBoard::epCaptureMaskRank4[m.to & 7] & pieceBitboards[BLACK_PAWN])
                    setEnPassantSquare(m.from + 8);
            } else if (m.to == prevEp) {
                // The victim stands behind the target: a white pawn landing on e6 (44) removes the
                // one on e5 (36). Without a square prevEp is -1, which no target equals.
                clearPiece(m.to - 8);
            }
        } else if (p == BLACK_PAWN) {
            if (m.to - m.from == -16) {
                if (BitBoard::epCaptureMaskRank5[m.to & 7] & pieceBitboards[WHITE_PAWN])
                    setEnPassantSquare(m.from - 8);
            } else if (m.to == prevEp) {
                clearPiece(m.to + 8);
            }
        }
        clearPiece(m.from);
        setPiece(m.to, m.promotion != EMPTY ? m.promotion : p);
    } else {
        halfMoveClock++;
        if (p == WHITE_KING || p == BLACK_KING) {
            // A king step of two is castling. From e1 (4) to g1 (6) the rook goes from 7 to 5, to
            // c1 (2) from 0 to 3.
            if (m.to == m.from + 2)
                moveNonPawnPiece(m.from + 3, m.from + 1);
            else if (m.to == m.from - 2)
                moveNonPawnPiece(m.from - 4, m.from - 1);
        }
        moveNonPawnPiece(m.from, m.to);
    }

    // Using both squares covers king moves, rook moves and a rook captured in its corner with one
    // expression.
    int newRights = castleKeepMask[m.from] & castleKeepMask[m.to] & castleRights;
    if (newRights != castleRights) {
        hashKey ^= castleHashKeys[castleRights] ^ castleHashKeys[newRights];
        castleRights = newRights;
    }

    // Tested before the side flips, since the number goes up after Black's move. The side's key
    // was already changed at the top.
    if (!whiteToMove) fullMoveNumber++;
    whiteToMove = !whiteToMove;
}

// Expects the exact state makeMove left, with later moves already taken back. Keys and sums return
// through the same differences, not from a saved copy.
void Position::undoMove(const Move& m, const UndoRecord& u) {
    whiteToMove = !whiteToMove;
    hashKey ^= whiteToMoveHashKey;
    int p = squares[m.to];
    setPiece(m.from, p);
    setPiece(m.to, u.capturedPiece);
    setCastleRights(u.castleRights);
    setEnPassantSquare(u.enPassantSquare);
    halfMoveClock = u.halfMoveClock;
    // The side was flipped back at the top, so this is the side that made the move.
    const bool wtm = whiteToMove;
    // The promoted piece was put on the start square above; replacing it by the pawn also corrects
    // material, signature and pawn key.
    if (m.promotion != EMPTY) {
        p = wtm ? WHITE_PAWN : BLACK_PAWN;
        setPiece(m.from, p);
    }
    if (!wtm) fullMoveNumber--;

    if (p == (wtm ? WHITE_KING : BLACK_KING)) {
        if (m.to == m.from + 2)
            moveNonPawnPiece(m.from + 1, m.from + 3);
        else if (m.to == m.from - 2)
            moveNonPawnPiece(m.from - 1, m.from - 4);
    }
    // The square from before the move has just been restored, which makes this test valid. The
    // record's captured piece is EMPTY in this case because the victim was not on the target.
    if (m.to == enPassantSquare) {
        if (p == WHITE_PAWN)
            setPiece(m.to - 8, BLACK_PAWN);
        else if (p == BLACK_PAWN)
            setPiece(m.to + 8, WHITE_PAWN);
    }
}

// colorPieces must be the bitboard of the moving piece's own colour.
void Position::shiftBoardOnly(int from, int to, uint64_t& colorPieces) {
    const int p = squares[from];
    const uint64_t mask = (1ULL << from) | (1ULL << to);
    squares[from] = EMPTY;
    squares[to] = p;
    pieceBitboards[p] ^= mask;
    colorPieces ^= mask;
}

// enPassantSquare stays as it was, and undoMoveBoardOnly relies on that to recognise the same
// captures. The record's en-passant square and clock are not written.
void Position::makeMoveBoardOnly(const Move& m, UndoRecord& out) {
    const int p = squares[m.from];
    const int captured = squares[m.to];
    out.capturedPiece = captured;
    out.castleRights = castleRights;

    const uint64_t fromBit = 1ULL << m.from;
    const uint64_t toBit = 1ULL << m.to;
    const bool white = Piece::isWhite(p);
    uint64_t& own = white ? whitePieces : blackPieces;
    uint64_t& other = white ? blackPieces : whitePieces;

    if (captured == EMPTY && !isPawn(p)) {
        // Quiet piece move, castling included.
        if ((p == WHITE_KING || p == BLACK_KING) && (m.to == m.from + 2 || m.to == m.from - 2)) {
            const bool kingSide = m.to > m.from;
            shiftBoardOnly(kingSide ? m.from + 3 : m.from - 4, kingSide ? m.from + 1 : m.from - 1,
                           own);
        }
        shiftBoardOnly(m.from, m.to, own);
        return;
    }

    if (isPawn(p) && m.to == enPassantSquare) {
        int victimSq = white ? m.to - 8 : m.to + 8;
        int victim = white ? BLACK_PAWN : WHITE_PAWN;
        uint64_t vBit = 1ULL << victimSq;
        squares[victimSq] = EMPTY;
        pieceBitboards[victim] &= ~vBit;
        other &= ~vBit;
    }
    const int newPiece = m.promotion != EMPTY ? m.promotion : p;
    squares[m.from] = EMPTY;
    squares[m.to] = newPiece;
    // On a promotion p and newPiece differ, so the bit leaves one bitboard and enters another; a
    // xor of both squares on one bitboard would not do.
    pieceBitboards[p] &= ~fromBit;
    own &= ~fromBit;
    if (captured != EMPTY) {
        pieceBitboards[captured] &= ~toBit;
        other &= ~toBit;
    }
    pieceBitboards[newPiece] |= toBit;
    own |= toBit;
}

void Position::undoMoveBoardOnly(const Move& m, const UndoRecord& u) {
    const int newPiece = squares[m.to];
    const bool white = Piece::isWhite(newPiece);
    const int p = m.promotion != EMPTY ? (white ? WHITE_PAWN : BLACK_PAWN) : newPiece;
    const uint64_t fromBit = 1ULL << m.from;
    const uint64_t toBit = 1ULL << m.to;
    uint64_t& own = white ? whitePieces : blackPieces;
    uint64_t& other = white ? blackPieces : whitePieces;

    // The same test as when the move was made, with the record standing in for the target square,
    // so both directions take the same branch.
    if (u.capturedPiece == EMPTY && !isPawn(p)) {
        if ((p == WHITE_KING || p == BLACK_KING) && (m.to == m.from + 2 || m.to == m.from - 2)) {
            const bool kingSide = m.to > m.from;
            shiftBoardOnly(kingSide ? m.from + 1 : m.from - 1, kingSide ? m.from + 3 : m.from - 4,
                           own);
        }
        shiftBoardOnly(m.to, m.from, own);
        return;
    }

    squares[m.from] = p;
    squares[m.to] = u.capturedPiece;
    pieceBitboards[newPiece] &= ~toBit;
    own &= ~toBit;
    pieceBitboards[p] |= fromBit;
    own |= fromBit;
    if (u.capturedPiece != EMPTY) {
        pieceBitboards[u.capturedPiece] |= toBit;
        other |= toBit;
    }
    if (isPawn(p) && m.to == enPassantSquare) {
        int victimSq = white ? m.to - 8 : m.to + 8;
        int victim = white ? BLACK_PAWN : WHITE_PAWN;
        uint64_t vBit = 1ULL << victimSq;
        squares[victimSq] = victim;
        pieceBitboards[victim] |= vBit;
        other |= vBit;
    }
}

void Position::serialize(SerializedPosition& out) const {
    for (int w = 0; w < 4; w++) {
        uint64_t word = 0;
        // Square 0 fills the top four bits of its word and square 15 the lowest; square 16 opens
        // the next word.
        for (int k = 0; k < 16; k++) word |= uint64_t(squares[16 * w + k] & 15) << (60 - 4 * k);
        out.v[w] = word;
    }
    uint64_t ep = enPassantSquare < 0 ? 255 : uint64_t(enPassantSquare);
    // From the low end: 16 bits of move number, 8 of clock, 8 of en-passant square (255 for none),
    // 4 of rights, 1 for the side. Larger values are cut, so move 65536 is stored as 0.
    out.v[4] = (uint64_t(fullMoveNumber) & 0xFFFF) | ((uint64_t(halfMoveClock) & 0xFF) << 16) |
               ((ep & 0xFF) << 24) | (uint64_t(castleRights & 15) << 32) |
               (uint64_t(whiteToMove ? 1 : 0) << 36);
}

bool Position::deserialize(const SerializedPosition& in) {
    int board[64];
    int kings[2] = {0, 0};
    for (int w = 0; w < 4; w++) {
        for (int k = 0; k < 16; k++) {
            int p = int((in.v[w] >> (60 - 4 * k)) & 15);
            int sq = 16 * w + k;
            if (p >= PIECE_CODES) return false;
            if ((p == WHITE_PAWN || p == BLACK_PAWN) && (sq < 8 || sq >= 56)) return false;
            if (p == WHITE_KING) kings[0]++;
            if (p == BLACK_KING) kings[1]++;
            board[sq] = p;
        }
    }
    if (kings[0] != 1 || kings[1] != 1) return false;
    const uint64_t w4 = in.v[4];
    const bool wtm = (w4 >> 36) & 1;
    int ep = int((w4 >> 24) & 0xFF);
    // With White to move the square must lie on rank 6 (index 5), with Black to move on rank 3
    // (index 2).
    if (ep == 255)
        ep = -1;
    else if (ep >= 64 || Square::getY(ep) != (wtm ? 5 : 2))
        return false;

    // Built in a local object through the setters, so keys and sums arise the same way as in play.
    Position pos;
    for (int sq = 0; sq < 64; sq++)
        if (board[sq] != EMPTY) pos.setPiece(sq, board[sq]);
    pos.pieceBitboards[EMPTY] = ~pos.occupiedBB();
    pos.fullMoveNumber = int(w4 & 0xFFFF);
    pos.halfMoveClock = int((w4 >> 16) & 0xFF);
    pos.setWhiteToMove(wtm);
    pos.setCastleRights(int((w4 >> 32) & 15));
    pos.setEnPassantSquare(ep);
    *this = pos;
    return true;
}

uint64_t Position::computeHashKey() const {
    uint64_t h = initialHashKey;
    for (int sq = 0; sq < 64; sq++) h ^= pieceHashKeys[squares[sq]][sq];
    if (whiteToMove) h ^= whiteToMoveHashKey;
    h ^= castleHashKeys[castleRights];
    h ^= epKey(enPassantSquare);
    return h;
}

uint64_t Position::computePawnHashKey() const {
    uint64_t h = initialHashKey;
    for (int sq = 0; sq < 64; sq++)
        if (isPawn(squares[sq])) h ^= pieceHashKeys[squares[sq]][sq];
    return h;
}

// Weights add up, so two white rooks and a white pawn give 9 + 9 + 1 = 19. The unsigned sum lets
// the black half reach bit 31 without signed overflow.
int Position::computeMaterialId() const {
    uint32_t id = 0;
    for (int sq = 0; sq < 64; sq++) id += uint32_t(MaterialId::pieceWeight[squares[sq]]);
    return int32_t(id);
}

bool Position::operator==(const Position& o) const {
    if (std::memcmp(squares, o.squares, sizeof(squares)) != 0) return false;
    // Starts at 1 because the EMPTY entries can differ between two routes to the same board.
    for (int p = 1; p < PIECE_CODES; p++)
        if (pieceBitboards[p] != o.pieceBitboards[p] || pieceSquareMG[p] != o.pieceSquareMG[p] ||
            pieceSquareEG[p] != o.pieceSquareEG[p])
            return false;
    return whiteMaterial == o.whiteMaterial && blackMaterial == o.blackMaterial &&
           whitePawnMaterial == o.whitePawnMaterial && blackPawnMaterial == o.blackPawnMaterial &&
           whitePieces == o.whitePieces && blackPieces == o.blackPieces &&
           whiteToMove == o.whiteToMove && halfMoveClock == o.halfMoveClock &&
           fullMoveNumber == o.fullMoveNumber && castleRights == o.castleRights &&
           enPassantSquare == o.enPassantSquare && hashKey == o.hashKey &&
           pawnHashKey == o.pawnHashKey && materialId == o.materialId;
}
