/*
 * Builds move lists from bitboards and decides which moves are legal. The public generators pick
 * the colour once and run a template in which the Side constants make one body serve white and
 * black; the bodies compute target sets and unpack them into a MoveList. What they append is
 * pseudo-legal: a move may leave the own king attacked, and removeIllegalMoves or isLegal must
 * drop it afterwards. givesCheck judges a move before it is made. Generation only reads the
 * position, whereas the legality tests may make and undo a move on it.
 */
#include "moveGen.hpp"

namespace {

/** Per-colour constants of the generators. */
template <bool white> struct Side {
    static constexpr int KING = white ? WHITE_KING : BLACK_KING;
    static constexpr int QUEEN = white ? WHITE_QUEEN : BLACK_QUEEN;
    static constexpr int ROOK = white ? WHITE_ROOK : BLACK_ROOK;
    static constexpr int BISHOP = white ? WHITE_BISHOP : BLACK_BISHOP;
    static constexpr int KNIGHT = white ? WHITE_KNIGHT : BLACK_KNIGHT;
    static constexpr int PAWN = white ? WHITE_PAWN : BLACK_PAWN;
    static constexpr int O_KING = white ? BLACK_KING : WHITE_KING;
    static constexpr int O_QUEEN = white ? BLACK_QUEEN : WHITE_QUEEN;
    static constexpr int O_ROOK = white ? BLACK_ROOK : WHITE_ROOK;
    static constexpr int O_BISHOP = white ? BLACK_BISHOP : WHITE_BISHOP;
    static constexpr int O_KNIGHT = white ? BLACK_KNIGHT : WHITE_KNIGHT;
    static constexpr int O_PAWN = white ? BLACK_PAWN : WHITE_PAWN;
    // Squares rise by 1 toward the h-file and by 8 per rank, so a pawn on d5 (35) captures to c6
    // (42) as white, +7, and to c4 (26) as black, -9.
    static constexpr int FORWARD = white ? 8 : -8;
    static constexpr int A_SIDE = white ? 7 : -9; // capture toward the a-file
    static constexpr int H_SIDE = white ? 9 : -7; // capture toward the h-file
    static constexpr uint64_t LAST_RANK = white ? BitBoard::rankMask[7] : BitBoard::rankMask[0];
    static constexpr uint64_t SEVENTH_RANK = white ? BitBoard::rankMask[6] : BitBoard::rankMask[1];
    static constexpr uint64_t DOUBLE_RANK = white ? BitBoard::rankMask[3] : BitBoard::rankMask[4];
    static constexpr int KING_START = white ? Square::E1 : Square::E8;
    static constexpr int SHORT_RIGHT = white ? WHITE_SHORT_CASTLE : BLACK_SHORT_CASTLE;
    static constexpr int LONG_RIGHT = white ? WHITE_LONG_CASTLE : BLACK_LONG_CASTLE;

    static uint64_t own(const Position& pos) { return white ? pos.whitePieces : pos.blackPieces; }
    static uint64_t enemy(const Position& pos) { return white ? pos.blackPieces : pos.whitePieces; }
    static uint64_t forward(uint64_t b) { return white ? b << 8 : b >> 8; }
    // The mask drops a-file pawns first; without it a white pawn on a4 (24) would shift to 31,
    // which is h4.
    static uint64_t aSide(uint64_t pawns) {
        return white ? (pawns & ~BitBoard::maskFileA) << 7 : (pawns & ~BitBoard::maskFileA) >> 9;
    }
    static uint64_t hSide(uint64_t pawns) {
        return white ? (pawns & ~BitBoard::maskFileH) << 9 : (pawns & ~BitBoard::maskFileH) >> 7;
    }
    /** Squares from which an own pawn attacks sq. */
    static uint64_t pawnAttackersOf(int sq) {
        // Pawn attacks mirror each other: white pawns attack e5 from d4 and f4, the squares a
        // black pawn on e5 attacks.
        return white ? BitBoard::blackPawnAttacks[sq] : BitBoard::whitePawnAttacks[sq];
    }
};

inline void addTargets(MoveList& ml, int from, uint64_t targets) {
    while (targets) {
        int to = BitBoard::extractSquare(targets);
        ml.addMove(from, to, EMPTY);
    }
}

// Here attacks(sq) gives the reach from a square and mask the permitted targets. One of the two
// must leave out own pieces, since nothing in the loop checks for them.
template <int piece, typename Attacks>
inline void pieceMoves(const Position& pos, MoveList& ml, uint64_t mask, Attacks attacks) {
    uint64_t pieces = pos.pieceBitboards[piece];
    while (pieces) {
        int sq = BitBoard::extractSquare(pieces);
        addTargets(ml, sq, attacks(sq) & mask);
    }
}

/** Pawn moves of one set; promotions yield queen, knight (and rook, bishop when allPromotions). */
template <bool white, bool allPromotions>
inline void addPawnMoves(MoveList& ml, uint64_t targets, int delta) {
    while (targets) {
        int to = BitBoard::extractSquare(targets);
        // Targets carry no origin, so it is recovered from the step: e8 (60) with delta 8 came
        // from e7 (52). One call can therefore take targets of a single kind of step only.
        int from = to - delta;
        if (Side<white>::LAST_RANK & (1ULL << to)) {
            ml.addMove(from, to, Side<white>::QUEEN);
            ml.addMove(from, to, Side<white>::KNIGHT);
            if (allPromotions) {
                ml.addMove(from, to, Side<white>::ROOK);
                ml.addMove(from, to, Side<white>::BISHOP);
            }
        } else {
            ml.addMove(from, to, EMPTY);
        }
    }
}

/** Captures of one side, promotions first, then the other captures. */
template <bool white, bool allPromotions>
inline void addPawnCaptures(MoveList& ml, uint64_t targets, int delta) {
    addPawnMoves<white, allPromotions>(ml, targets & Side<white>::LAST_RANK, delta);
    addPawnMoves<white, allPromotions>(ml, targets & ~Side<white>::LAST_RANK, delta);
}

inline uint64_t queenAttacks(int sq, uint64_t occ) {
    return BitBoard::rookAttacks(sq, occ) | BitBoard::bishopAttacks(sq, occ);
}

inline bool isLineStep(int d) {
    int a = d < 0 ? -d : d;
    return a == 1 || a == 7 || a == 8 || a == 9;
}
inline bool isDiagonalStep(int d) {
    return d == 7 || d == -7 || d == 9 || d == -9;
}
inline bool isKnightStep(int d) {
    int a = d < 0 ? -d : d;
    return a == 6 || a == 10 || a == 15 || a == 17;
}

/** Reads s, s + d, ... toward ek along a line through ek; true when the first piece met is ek. */
inline bool walkReachesKing(const Position& pos, int s, int d, int ek) {
    while (pos.squares[s] == EMPTY) s += d;
    // The loop above has no edge test: it ends because the caller guarantees that ek, which is not
    // empty, lies ahead on the line.
    return s == ek;
}

/** First non-empty square from s + d onward in step d, or -1 at the board edge. */
inline int firstPieceFrom(const Position& pos, int s, int d) {
    while (true) {
        int next = s + d;
        if (next < 0 || next > 63) return -1;
        // Crossing the board's side changes the file by more than 1: from h4 (31) step 1 gives a5
        // (32), file 7 to 0, so the walk stops.
        int dx = (next & 7) - (s & 7);
        if (dx > 1 || dx < -1) return -1;
        s = next;
        if (pos.squares[s] != EMPTY) return s;
    }
}

} // namespace

// Compacts in place: used never passes i, so no unread move is overwritten. The break keeps a
// duplicate in allowed from copying a move twice. An empty allowed list empties this one.
void MoveList::filter(const std::vector<Move>& allowed) {
    int used = 0;
    for (int i = 0; i < size; i++) {
        for (const Move& a : allowed) {
            if (a == moves[i]) {
                moves[used++] = moves[i];
                break;
            }
        }
    }
    size = used;
}

// Demands the right, empty squares between king and rook, the rook at home, and no attack on the
// king's square or the one it crosses. The landing square is not tested here; removeIllegalMoves
// does that through isLegal, as for an ordinary king move.
template <bool wtm>
void MoveGen::addCastling(const Position& pos, MoveList& ml, int k, uint64_t occ) {
    using S = Side<wtm>;
    if (k != S::KING_START) return;
    const int ks = S::KING_START;
    if ((pos.castleRights & S::SHORT_RIGHT) && !(occ & ((1ULL << (ks + 1)) | (1ULL << (ks + 2)))) &&
        pos.squares[ks + 3] == S::ROOK && !squareAttacked<wtm>(pos, ks, occ) &&
        !squareAttacked<wtm>(pos, ks + 1, occ))
        ml.addMove(ks, ks + 2, EMPTY);
    if ((pos.castleRights & S::LONG_RIGHT) &&
        !(occ & ((1ULL << (ks - 1)) | (1ULL << (ks - 2)) | (1ULL << (ks - 3)))) &&
        pos.squares[ks - 4] == S::ROOK && !squareAttacked<wtm>(pos, ks, occ) &&
        !squareAttacked<wtm>(pos, ks - 1, occ))
        ml.addMove(ks, ks - 2, EMPTY);
}

template <bool wtm> void MoveGen::pseudoLegal(const Position& pos, MoveList& ml) {
    using S = Side<wtm>;
    const uint64_t occ = pos.occupiedBB();
    const uint64_t notOwn = ~S::own(pos);

    pieceMoves<S::QUEEN>(pos, ml, notOwn, [occ](int sq) { return queenAttacks(sq, occ); });
    pieceMoves<S::ROOK>(pos, ml, notOwn, [occ](int sq) { return BitBoard::rookAttacks(sq, occ); });
    pieceMoves<S::BISHOP>(pos, ml, notOwn,
                          [occ](int sq) { return BitBoard::bishopAttacks(sq, occ); });

    const int k = pos.getKingSq(wtm);
    addTargets(ml, k, BitBoard::kingAttacks[k] & notOwn);
    addCastling<wtm>(pos, ml, k, occ);

    pieceMoves<S::KNIGHT>(pos, ml, notOwn, [](int sq) { return BitBoard::knightAttacks[sq]; });

    const uint64_t pawns = pos.pieceBitboards[S::PAWN];
    const uint64_t pushes = S::forward(pawns) & ~occ;
    addPawnMoves<wtm, true>(ml, pushes & S::LAST_RANK, S::FORWARD);
    addPawnMoves<wtm, true>(ml, pushes & ~S::LAST_RANK, S::FORWARD);
    // Both squares must be empty: pushes already lost the pawns blocked on the first, and the
    // second is tested here. DOUBLE_RANK keeps out other pawns, such as one going from e3 to e5.
    addPawnMoves<wtm, true>(ml, S::forward(pushes) & ~occ & S::DOUBLE_RANK, 2 * S::FORWARD);
    uint64_t capTargets = S::enemy(pos);
    if (pos.enPassantSquare >= 0) capTargets |= 1ULL << pos.enPassantSquare;
    addPawnCaptures<wtm, true>(ml, S::aSide(pawns) & capTargets, S::A_SIDE);
    addPawnCaptures<wtm, true>(ml, S::hSide(pawns) & capTargets, S::H_SIDE);
}

// Expects the side to move to be in check. Against one checker, other pieces may only capture it
// or step in between; against two, only the king can help. King moves are not limited to valid and
// still need the legality test.
template <bool wtm> void MoveGen::evasions(const Position& pos, MoveList& ml) {
    using S = Side<wtm>;
    const uint64_t occ = pos.occupiedBB();
    const uint64_t notOwn = ~S::own(pos);
    const int k = pos.getKingSq(wtm);

    const uint64_t rookers = pos.pieceBitboards[S::O_ROOK] | pos.pieceBitboards[S::O_QUEEN];
    const uint64_t bishopers = pos.pieceBitboards[S::O_BISHOP] | pos.pieceBitboards[S::O_QUEEN];
    const uint64_t checkers =
        (BitBoard::knightAttacks[k] & pos.pieceBitboards[S::O_KNIGHT]) |
        (BitBoard::rookAttacks(k, occ) & rookers) | (BitBoard::bishopAttacks(k, occ) & bishopers) |
        ((wtm ? BitBoard::whitePawnAttacks[k] : BitBoard::blackPawnAttacks[k]) &
         pos.pieceBitboards[S::O_PAWN]);
    uint64_t valid = 0;
    // Clearing the lowest bit leaves zero exactly when there is one checker. With a rook on e8
    // checking a king on e1, valid becomes e2 to e8.
    if (checkers && !(checkers & (checkers - 1))) {
        int c = BitBoard::firstSquare(checkers);
        valid = checkers | BitBoard::squaresBetween[k][c];
    }
    // Keeps captures of the enemy king in the list, which exist when the last move left it
    // attacked.
    valid |= pos.pieceBitboards[S::O_KING];
    const uint64_t mask = notOwn & valid;

    pieceMoves<S::QUEEN>(pos, ml, mask, [occ](int sq) { return queenAttacks(sq, occ); });
    pieceMoves<S::ROOK>(pos, ml, mask, [occ](int sq) { return BitBoard::rookAttacks(sq, occ); });
    pieceMoves<S::BISHOP>(pos, ml, mask,
                          [occ](int sq) { return BitBoard::bishopAttacks(sq, occ); });
    addTargets(ml, k, BitBoard::kingAttacks[k] & notOwn);
    pieceMoves<S::KNIGHT>(pos, ml, mask, [](int sq) { return BitBoard::knightAttacks[sq]; });

    const uint64_t pawns = pos.pieceBitboards[S::PAWN];
    const uint64_t pushes = S::forward(pawns) & ~occ;
    addPawnMoves<wtm, true>(ml, pushes & S::LAST_RANK & valid, S::FORWARD);
    addPawnMoves<wtm, true>(ml, pushes & ~S::LAST_RANK & valid, S::FORWARD);
    addPawnMoves<wtm, true>(ml, S::forward(pushes) & ~occ & S::DOUBLE_RANK & valid, 2 * S::FORWARD);
    uint64_t capTargets = S::enemy(pos) & valid;
    // Added even outside valid, because the checker may be the pawn taken en passant, which does
    // not stand on the target square. The legality test drops captures that do not help.
    if (pos.enPassantSquare >= 0) capTargets |= 1ULL << pos.enPassantSquare;
    addPawnCaptures<wtm, true>(ml, S::aSide(pawns) & capTargets, S::A_SIDE);
    addPawnCaptures<wtm, true>(ml, S::hSide(pawns) & capTargets, S::H_SIDE);
}

template <bool wtm> void MoveGen::captures(const Position& pos, MoveList& ml) {
    using S = Side<wtm>;
    const uint64_t occ = pos.occupiedBB();
    const uint64_t enemy = S::enemy(pos);

    pieceMoves<S::QUEEN>(pos, ml, enemy, [occ](int sq) { return queenAttacks(sq, occ); });
    pieceMoves<S::ROOK>(pos, ml, enemy, [occ](int sq) { return BitBoard::rookAttacks(sq, occ); });
    pieceMoves<S::BISHOP>(pos, ml, enemy,
                          [occ](int sq) { return BitBoard::bishopAttacks(sq, occ); });
    pieceMoves<S::KNIGHT>(pos, ml, enemy, [](int sq) { return BitBoard::knightAttacks[sq]; });
    const int k = pos.getKingSq(wtm);
    addTargets(ml, k, BitBoard::kingAttacks[k] & enemy);

    const uint64_t pawns = pos.pieceBitboards[S::PAWN];
    // Push promotions count as captures here. With allPromotions false, a promotion yields queen
    // and knight but no rook or bishop.
    addPawnMoves<wtm, false>(ml, S::forward(pawns) & ~occ & S::LAST_RANK, S::FORWARD);
    uint64_t capTargets = enemy;
    if (pos.enPassantSquare >= 0) capTargets |= 1ULL << pos.enPassantSquare;
    addPawnCaptures<wtm, false>(ml, S::aSide(pawns) & capTargets, S::A_SIDE);
    addPawnCaptures<wtm, false>(ml, S::hSide(pawns) & capTargets, S::H_SIDE);
}

// Lists captures, queen and knight promotions, and quiet moves that may give check. Castling and
// moves of pieces that might uncover a line are added without proof, so the list can also hold
// quiet moves that give no check.
template <bool wtm> void MoveGen::capturesAndChecks(const Position& pos, MoveList& ml) {
    using S = Side<wtm>;
    const uint64_t occ = pos.occupiedBB();
    const uint64_t own = S::own(pos);
    const uint64_t enemy = S::enemy(pos);
    const int ek = pos.getKingSq(!wtm);

    const uint64_t rookLines = BitBoard::rookAttacks(ek, occ);
    const uint64_t bishopLines = BitBoard::bishopAttacks(ek, occ);
    uint64_t candidates = 0;
    // Lifting the first piece on each line from the king shows what stands behind it. With ek on
    // e8, an own knight on e4 and an own rook on e1, the rook is seen. All of rookLines then
    // become candidates, even the lines with no slider behind them.
    if (BitBoard::rookAttacks(ek, occ & ~rookLines) &
        (pos.pieceBitboards[S::ROOK] | pos.pieceBitboards[S::QUEEN]))
        candidates |= rookLines;
    if (BitBoard::bishopAttacks(ek, occ & ~bishopLines) &
        (pos.pieceBitboards[S::BISHOP] | pos.pieceBitboards[S::QUEEN]))
        candidates |= bishopLines;

    auto restricted = [candidates, own](int sq, uint64_t targets, uint64_t allowed) {
        // A candidate may go anywhere, since leaving its line can uncover a check; other pieces
        // need a capture or a square from which they attack ek.
        targets &= ~own;
        return (candidates & (1ULL << sq)) ? targets : targets & allowed;
    };
    pieceMoves<S::QUEEN>(pos, ml, ~0ULL, [&](int sq) {
        return restricted(sq, queenAttacks(sq, occ), enemy | rookLines | bishopLines);
    });
    pieceMoves<S::ROOK>(pos, ml, ~0ULL, [&](int sq) {
        return restricted(sq, BitBoard::rookAttacks(sq, occ), enemy | rookLines);
    });
    pieceMoves<S::BISHOP>(pos, ml, ~0ULL, [&](int sq) {
        return restricted(sq, BitBoard::bishopAttacks(sq, occ), enemy | bishopLines);
    });

    const int k = pos.getKingSq(wtm);
    addTargets(ml, k, BitBoard::kingAttacks[k] & ((candidates & (1ULL << k)) ? ~own : enemy));
    addCastling<wtm>(pos, ml, k, occ);

    pieceMoves<S::KNIGHT>(pos, ml, ~0ULL, [&](int sq) {
        return restricted(sq, BitBoard::knightAttacks[sq], enemy | BitBoard::knightAttacks[ek]);
    });

    const uint64_t pawns = pos.pieceBitboards[S::PAWN];
    uint64_t capTargets = enemy;
    if (pos.enPassantSquare >= 0) capTargets |= 1ULL << pos.enPassantSquare;
    addPawnCaptures<wtm, false>(ml, S::aSide(pawns) & capTargets, S::A_SIDE);
    addPawnCaptures<wtm, false>(ml, S::hSide(pawns) & capTargets, S::H_SIDE);

    const uint64_t freePawns = pawns & (candidates | S::SEVENTH_RANK);
    uint64_t pushes = S::forward(freePawns) & ~occ;
    addPawnMoves<wtm, false>(ml, pushes & S::LAST_RANK, S::FORWARD);
    addPawnMoves<wtm, false>(ml, pushes & ~S::LAST_RANK, S::FORWARD);
    addPawnMoves<wtm, false>(ml, S::forward(pushes) & ~occ & S::DOUBLE_RANK, 2 * S::FORWARD);

    const uint64_t checkSquares = S::pawnAttackersOf(ek) & ~S::LAST_RANK;
    pushes = S::forward(pawns & ~freePawns) & ~occ;
    // Only the landing square is held to checkSquares, so e2-e4 against a king on d5 is found
    // although e3 gives no check.
    addPawnMoves<wtm, false>(ml, pushes & checkSquares, S::FORWARD);
    addPawnMoves<wtm, false>(ml, S::forward(pushes) & ~occ & S::DOUBLE_RANK & checkSquares,
                             2 * S::FORWARD);
}

// Tells whether the opponent of colour wtm attacks sq. Passing occ separately lets a caller see
// through a piece, as isLegal does with the king; the attackers still come from pos. An enemy
// piece on sq does not attack its own square, so a capture there can be tested before it is made.
template <bool wtm> bool MoveGen::squareAttacked(const Position& pos, int sq, uint64_t occ) {
    using S = Side<wtm>;
    if (BitBoard::knightAttacks[sq] & pos.pieceBitboards[S::O_KNIGHT]) return true;
    if (BitBoard::kingAttacks[sq] & pos.pieceBitboards[S::O_KING]) return true;
    // An enemy pawn attacks sq when it stands where an own pawn on sq would attack.
    if ((wtm ? BitBoard::whitePawnAttacks[sq] : BitBoard::blackPawnAttacks[sq]) &
        pos.pieceBitboards[S::O_PAWN])
        return true;
    const uint64_t queens = pos.pieceBitboards[S::O_QUEEN];
    if (BitBoard::bishopAttacks(sq, occ) & (pos.pieceBitboards[S::O_BISHOP] | queens)) return true;
    if (BitBoard::rookAttacks(sq, occ) & (pos.pieceBitboards[S::O_ROOK] | queens)) return true;
    return false;
}

void MoveGen::generatePseudoLegal(const Position& pos, MoveList& ml) {
    if (pos.whiteToMove)
        pseudoLegal<true>(pos, ml);
    else
        pseudoLegal<false>(pos, ml);
}

void MoveGen::generateEvasions(const Position& pos, MoveList& ml) {
    if (pos.whiteToMove)
        evasions<true>(pos, ml);
    else
        evasions<false>(pos, ml);
}

void MoveGen::generateCaptures(const Position& pos, MoveList& ml) {
    if (pos.whiteToMove)
        captures<true>(pos, ml);
    else
        captures<false>(pos, ml);
}

void MoveGen::generateCapturesAndChecks(const Position& pos, MoveList& ml) {
    if (pos.whiteToMove)
        capturesAndChecks<true>(pos, ml);
    else
        capturesAndChecks<false>(pos, ml);
}

bool MoveGen::isSquareAttacked(const Position& pos, int square) {
    return pos.whiteToMove ? squareAttacked<true>(pos, square, pos.occupiedBB())
                           : squareAttacked<false>(pos, square, pos.occupiedBB());
}

// Flips the turn so that inCheck looks at the side not to move, then flips it back to hand pos
// over as it came. True after a make means the move left its own king attacked.
bool MoveGen::canTakeKing(Position& pos) {
    pos.setWhiteToMove(!pos.whiteToMove);
    bool ret = inCheck(pos);
    pos.setWhiteToMove(!pos.whiteToMove);
    return ret;
}

// Filters ml in place and keeps the order. The king's lines and the pinned set are computed once
// per position, which spares many moves the costlier test in isLegal.
void MoveGen::removeIllegalMoves(Position& pos, MoveList& ml) {
    const bool wtm = pos.whiteToMove;
    const int k = pos.getKingSq(wtm);
    const uint64_t occ = pos.occupiedBB();
    const uint64_t own = wtm ? pos.whitePieces : pos.blackPieces;
    const uint64_t rookLines = BitBoard::rookAttacks(k, occ);
    const uint64_t bishopLines = BitBoard::bishopAttacks(k, occ);
    const uint64_t rays = rookLines | bishopLines;
    const bool check = inCheck(pos);
    const uint64_t enemyKnights = pos.pieceBitboards[wtm ? BLACK_KNIGHT : WHITE_KNIGHT];
    const uint64_t epMask = pos.enPassantSquare >= 0 ? 1ULL << pos.enPassantSquare : 0;

    // Own pieces pinned to the king; a tested move of any other non-king piece is legal when
    // not in check. This answers exactly what a make followed by canTakeKing would.
    uint64_t pinned = 0;
    if (!check) {
        const int oq = wtm ? BLACK_QUEEN : WHITE_QUEEN;
        const uint64_t rq =
            pos.pieceBitboards[wtm ? BLACK_ROOK : WHITE_ROOK] | pos.pieceBitboards[oq];
        const uint64_t bq =
            pos.pieceBitboards[wtm ? BLACK_BISHOP : WHITE_BISHOP] | pos.pieceBitboards[oq];
        // Own first blockers are lifted from the king's lines, so a slider that comes into view
        // has one own piece before it. King e1, own knight e4, enemy rook e8: the rook appears,
        // and e2 to e7 & own gives e4. An enemy blocker is not lifted and still ends the line.
        uint64_t pinners = (BitBoard::rookAttacks(k, occ & ~(rookLines & own)) & rq) |
                           (BitBoard::bishopAttacks(k, occ & ~(bishopLines & own)) & bq);
        while (pinners) {
            int sq = BitBoard::extractSquare(pinners);
            pinned |= BitBoard::squaresBetween[k][sq] & own;
        }
    }

    int used = 0;
    for (int i = 0; i < ml.size; i++) {
        const Move& m = ml.moves[i];
        const uint64_t toBit = 1ULL << m.to;
        bool keep;
        if (check) {
            // A check can end only by a king move or by a move to one of the king's lines, an
            // enemy knight or the en passant square; other moves are dropped without a call.
            bool test = m.from == k || (toBit & (rays | enemyKnights | epMask));
            keep = test && isLegal(pos, m, true);
        } else if (m.from == k || (toBit & epMask)) {
            // En passant empties two squares at once, which the pinned set does not cover, so it
            // gets the full test.
            keep = isLegal(pos, m, false);
        } else if (pinned & (1ULL << m.from)) {
            // A pinned piece may move along its line, up to capturing the pinner; a change of
            // direction would expose the king.
            keep = BitBoard::direction(k, m.from) == BitBoard::direction(k, m.to);
        } else {
            keep = true;
        }
        if (keep) ml.moves[used++] = m;
    }
    ml.size = used;
}

// Expects a pseudo-legal m and an inCheck that is true to pos. Cheap tests answer first; the rest
// make the move on the board, look at the king and undo it before returning.
bool MoveGen::isLegal(Position& pos, const Move& m, bool inCheck) {
    const bool wtm = pos.whiteToMove;
    const int k = pos.getKingSq(wtm);
    const uint64_t occ = pos.occupiedBB();
    auto boardOnlyTest = [&pos, &m, wtm]() {
        UndoRecord ui;
        pos.makeMoveBoardOnly(m, ui);
        int kNew = pos.getKingSq(wtm);
        bool attacked = wtm ? squareAttacked<true>(pos, kNew, pos.occupiedBB())
                            : squareAttacked<false>(pos, kNew, pos.occupiedBB());
        pos.undoMoveBoardOnly(m, ui);
        return !attacked;
    };
    if (inCheck) {
        if (m.from != k && m.to != pos.enPassantSquare) {
            uint64_t toBit = 1ULL << m.to;
            uint64_t lines = BitBoard::rookAttacks(k, occ) | BitBoard::bishopAttacks(k, occ);
            uint64_t knights =
                BitBoard::knightAttacks[k] & pos.pieceBitboards[wtm ? BLACK_KNIGHT : WHITE_KNIGHT];
            // Passing this is necessary but not enough: after a block or capture a second checker
            // may remain, so the board test follows.
            if (!(toBit & (lines | knights))) return false;
        }
        return boardOnlyTest();
    }
    if (m.from == k) {
        // The king's old square counts as empty, as it will be after the move. For castling this
        // is where the landing square gets tested.
        uint64_t occNoKing = occ & ~(1ULL << k);
        return wtm ? !squareAttacked<true>(pos, m.to, occNoKing)
                   : !squareAttacked<false>(pos, m.to, occNoKing);
    }
    if (m.to == pos.enPassantSquare) return boardOnlyTest();
    const uint64_t fromBit = 1ULL << m.from;
    // A piece on no line from the king cannot be pinned. One on a line may still be free, as no
    // slider need stand behind it; if it changes direction, the board test settles that.
    if (!((BitBoard::rookAttacks(k, occ) | BitBoard::bishopAttacks(k, occ)) & fromBit)) return true;
    if (BitBoard::direction(k, m.from) == BitBoard::direction(k, m.to)) return true;
    return boardOnlyTest();
}

// Works on the board before the move: g is the step from the target to ek and c the step from the
// origin. The mover still stands on m.from in pos, so the walks below must start where it cannot
// stop them.
bool MoveGen::givesCheck(const Position& pos, const Move& m) {
    const bool wtm = pos.whiteToMove;
    const int ek = pos.getKingSq(!wtm);
    const int mover = pos.squares[m.from];
    const int p = m.promotion != EMPTY ? m.promotion : mover;
    const int t = Piece::makeWhite(p);
    const int g = BitBoard::direction(m.to, ek);
    const int c = BitBoard::direction(m.from, ek);
    const int ownQueen = wtm ? WHITE_QUEEN : BLACK_QUEEN;
    const int ownRook = wtm ? WHITE_ROOK : BLACK_ROOK;
    const int ownBishop = wtm ? WHITE_BISHOP : BLACK_BISHOP;
    auto lineSlider = [&](int sq, int d) {
        if (sq < 0) return false;
        // A queen fits any line, while a rook or bishop must match the kind of step: a rook behind
        // on a diagonal uncovers nothing.
        int q = pos.squares[sq];
        if (q == ownQueen) return true;
        return isDiagonalStep(d) ? q == ownBishop : q == ownRook;
    };

    // Direct check from the to-square.
    switch (t) {
    case WHITE_KNIGHT:
        if (isKnightStep(g)) return true;
        break;
    case WHITE_PAWN:
        // The step g may also point to a king farther along the diagonal, so m.to + g == ek
        // demands that it be adjacent.
        if ((wtm ? (g == 7 || g == 9) : (g == -7 || g == -9)) && m.to + g == ek) return true;
        break;
    case WHITE_BISHOP:
        if (isDiagonalStep(g) && walkReachesKing(pos, m.to + g, g, ek)) return true;
        break;
    case WHITE_ROOK:
        if (g && isLineStep(g) && !isDiagonalStep(g) && walkReachesKing(pos, m.to + g, g, ek))
            return true;
        break;
    case WHITE_QUEEN:
        if (g && isLineStep(g) && walkReachesKing(pos, m.to + g, g, ek)) return true;
        break;
    default:
        break;
    }

    // Discovered check: the piece leaves a line between an own slider and the king.
    if (c != 0 && g != c && isLineStep(c) && walkReachesKing(pos, m.from + c, c, ek) &&
        lineSlider(firstPieceFrom(pos, m.from, -c), c))
        return true;

    // A promoted slider checks back through the square the pawn left.
    if (m.promotion != EMPTY && g == c && c != 0 && isLineStep(c)) {
        bool diag = isDiagonalStep(c);
        bool moves = t == WHITE_QUEEN || (diag ? t == WHITE_BISHOP : t == WHITE_ROOK);
        // Walking from m.to would stop at the pawn still on m.from, so the walk starts beyond it:
        // for e7-e8 with ek on e3 it passes e6, e5 and e4.
        if (moves && walkReachesKing(pos, m.from + c, c, ek)) return true;
    }

    if (t == WHITE_KING) {
        const int ks = wtm ? Square::E1 : Square::E8;
        const int toward = wtm ? 8 : -8;
        if (m.from == ks && m.to == ks + 2) {
            // The rook ends on ks + 1. It attacks along the rank through the square the king left,
            // hence the walk from ks, and along its file: after white castles to g1, a king on f8
            // is met if f2 to f7 are empty.
            if (firstPieceFrom(pos, ks, -1) == ek || firstPieceFrom(pos, ks + 1, toward) == ek)
                return true;
        } else if (m.from == ks && m.to == ks - 2) {
            if (firstPieceFrom(pos, ks, 1) == ek || firstPieceFrom(pos, ks - 1, toward) == ek)
                return true;
        }
    }

    // En passant: the captured pawn leaves its square too.
    if (t == WHITE_PAWN && ((m.to - m.from) & 7) != 0 && pos.squares[m.to] == EMPTY) {
        const int v = Square::getSquare(Square::getX(m.to), Square::getY(m.from));
        const int d = BitBoard::direction(v, ek);
        // Diagonals and the rank need a test. On the file, the capturing pawn lands next to v and
        // blocks the line again.
        if (isDiagonalStep(d)) {
            if (walkReachesKing(pos, v + d, d, ek) && lineSlider(firstPieceFrom(pos, v, -d), d))
                return true;
        } else if (d == 1 || d == -1) {
            // Both pawns leave the rank, so they count as one gap: the walk to ek starts past the
            // nearer pawn and the search for a slider past the farther. For e5xd6 with ek on h5
            // and a rook on a5, nearSq is e5 and farSq is d5.
            const int nearSq = d > 0 ? (v > m.from ? v : m.from) : (v < m.from ? v : m.from);
            const int farSq = nearSq == v ? m.from : v;
            if (walkReachesKing(pos, nearSq + d, d, ek) &&
                lineSlider(firstPieceFrom(pos, farSq, -d), d))
                return true;
        }
    }
    return false;
}
