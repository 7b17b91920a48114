/*
 * Checks that Position keeps its hash keys, material and serialized form right while moves are
 * made and undone. The tests set up a board, usually from a FEN, act on it and compare the result
 * with known constants, with a full recount or with rebuilt, which makes the same board through
 * the setters. An UndoRecord links makeMove to undoMove, and both must get the same move. The
 * serialization tests pack positions into 64-bit words and back, and also feed in words that must
 * be refused.
 */
#include "position.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "moveGen.hpp"
#include "textio.hpp"

using namespace Square;

namespace {

// EMPTY as the promotion means a move that does not promote.
Move mv(int from, int to, int promotion = EMPTY) {
    return Move(from, to, promotion);
}

/** The same position built square by square from scratch, so every kept value is fresh. */
Position rebuilt(const Position& pos) {
    Position fresh;
    for (int sq = 0; sq < 64; sq++)
        if (pos.squares[sq] != EMPTY) fresh.setPiece(sq, pos.squares[sq]);
    // Side to move, castling rights and en-passant square go through setters because they are part
    // of the hash key; the two counters below are plain fields that hashKey leaves out.
    fresh.setWhiteToMove(pos.whiteToMove);
    fresh.setCastleRights(pos.castleRights);
    fresh.setEnPassantSquare(pos.enPassantSquare);
    fresh.halfMoveClock = pos.halfMoveClock;
    fresh.fullMoveNumber = pos.fullMoveNumber;
    return fresh;
}

} // namespace

TEST(PositionTest, emptyBoard) {
    Position pos;
    // A new board has white to move, no castling rights and no en-passant square; index 0 of the
    // last two tables stands for "none".
    EXPECT_EQ(Position::initialHashKey ^ Position::whiteToMoveHashKey ^
                  Position::castleHashKeys[0] ^ Position::enPassantHashKeys[0],
              pos.hashKey);
    EXPECT_EQ(Position::initialHashKey, pos.pawnHashKey);
    // The king's 9900 is left out of the material sum, so a side without a king stands at -9900
    // and a lone king at 0.
    EXPECT_EQ(-9900, pos.whiteMaterial);
    EXPECT_EQ(-9900, pos.blackMaterial);
    EXPECT_EQ(0, pos.materialId);
    EXPECT_EQ(-1, pos.enPassantSquare);
    EXPECT_EQ(1, pos.fullMoveNumber);
    // Zero keys let the key of an empty square be XORed in without changing the hash.
    for (int sq = 0; sq < 64; sq++) EXPECT_EQ(0ULL, Position::pieceHashKeys[EMPTY][sq]);
}

// Keys are stored in tables, sent between processes and written to logs, so they must be the
// same in every build; these values were recorded once and must never change.
TEST(PositionTest, goldenHashKeys) {
    struct Case {
        const char* fen;
        uint64_t hash, pawnHash;
    } cases[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 0xB59730A86A76BA9CULL,
         0x7D381AF89DB0C958ULL},
        {"rnbqkbnr/pppp1ppp/8/4p3/3P4/8/PPP1PPPP/RNBQKBNR w KQkq e6 0 2", 0xFCBCEFB0C74DD89FULL,
         0x3413C5E0308BAB5BULL},
        {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
         0x8DB5C03A82884BBFULL, 0xC5C7B8F4D35F0882ULL},
        {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 0xC10B9B2E77246EC2ULL, 0xD7C17C70A01D9313ULL},
        {"rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3", 0x2774C0D723AA9853ULL,
         0xF6A15042CB38F14DULL},
        {"4k3/8/8/8/8/8/8/4K3 b - - 0 1", 0xBF692BDB816381F3ULL, 0xD3F20AD6F758B58DULL},
    };
    for (const Case& c : cases) {
        Position pos = TextIO::readFEN(c.fen);
        EXPECT_EQ(c.hash, pos.hashKey) << c.fen << std::hex << " 0x" << pos.hashKey;
        EXPECT_EQ(c.pawnHash, pos.pawnHashKey) << c.fen << std::hex << " 0x" << pos.pawnHashKey;
    }
}

TEST(PositionTest, startPositionSignatureAndSerializedForm) {
    Position pos = TextIO::readFEN(TextIO::startPositionFEN);
    // Both 16-bit halves are 0x1DDD, one per side, so mirroring gives the same id.
    EXPECT_EQ(0x1DDD1DDD, pos.materialId);
    EXPECT_EQ(MaterialId::mirror(pos.materialId), pos.materialId);
    EXPECT_EQ(8 * 100 + 2 * 398 + 2 * 398 + 2 * 607 + 1254, pos.whiteMaterial);
    SerializedPosition sp;
    pos.serialize(sp);
    // One hex digit per square, a1 first: 3, 5, 4, 2, 1, 4, 5, 3 are rook, knight, bishop, queen,
    // king, bishop, knight, rook, and the eight 6s are the pawns of rank 2.
    EXPECT_EQ(0x3542145366666666ULL, sp.v[0]);
    // From the low end: 16 bits of move number (1), 8 bits of clock (0), the byte 0xFF for no
    // en-passant square, then five set bits for white to move and the four castling rights.
    EXPECT_EQ(0x0000001FFF000001ULL, sp.v[4]);
}

TEST(PositionTest, enPassantSquareOnlyWhenUsable) {
    Position pos = TextIO::readFEN(TextIO::startPositionFEN);
    UndoRecord ui;
    pos.makeMove(mv(E2, E4), ui);
    // No black pawn can take on e3, so no square is kept; with one, the key would differ from that
    // of the same position read from the FEN below.
    EXPECT_EQ(-1, pos.enPassantSquare);
    Position same = TextIO::readFEN("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
    EXPECT_EQ(same.hashKey, pos.hashKey);

    Position withPawn = TextIO::readFEN("4k3/8/8/8/3p4/8/4P3/4K3 w - - 0 1");
    withPawn.makeMove(mv(E2, E4), ui);
    // Here the black pawn on d4 can take on e3, so the square counts.
    EXPECT_EQ(E3, withPawn.enPassantSquare);
    EXPECT_EQ(withPawn.computeHashKey(), withPawn.hashKey);
}

TEST(PositionTest, castleRightsAndClock) {
    struct Case {
        const char* fen;
        Move m;
        // Rights left after the move. A right goes when its king or rook leaves home and also when
        // the rook is captured there: h1 takes h8 costs both sides the short one.
        int rights;
        // Every case starts at 5: a quiet move, castling included, gives 6, a capture or pawn move
        // 0.
        int clock;
    } cases[] = {
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 5 1", mv(E1, F1), BLACK_LONG_CASTLE | BLACK_SHORT_CASTLE,
         6},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 5 1", mv(H1, H8), WHITE_LONG_CASTLE | BLACK_LONG_CASTLE,
         0},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 5 1", mv(A1, A8),
         WHITE_SHORT_CASTLE | BLACK_SHORT_CASTLE, 0},
        {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 5 1", mv(E8, C8), WHITE_LONG_CASTLE | WHITE_SHORT_CASTLE,
         6},
        {"r3k2r/6B1/8/8/8/8/8/R3K2R w KQkq - 5 1", mv(G7, H8), 7, 0},
        {"r3k2r/8/8/8/8/8/4P3/R3K2R w KQkq - 5 1", mv(E2, E3), 15, 0},
    };
    for (const Case& c : cases) {
        Position pos = TextIO::readFEN(c.fen);
        UndoRecord ui;
        pos.makeMove(c.m, ui);
        EXPECT_EQ(c.rights, pos.castleRights) << c.fen;
        EXPECT_EQ(c.clock, pos.halfMoveClock) << c.fen;
        // rebuilt copies the rights and the clock from pos, so it cannot catch a wrong one; the
        // two lines above do that, and this one checks the values derived along the way.
        EXPECT_EQ(rebuilt(pos), pos) << c.fen;
    }
}

TEST(PositionTest, makeUndoRestoresEverything) {
    struct Case {
        const char* fen;
        Move m;
    } cases[] = {
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", mv(E1, G1)},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", mv(E1, C1)},
        {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", mv(E8, G8)},
        {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", mv(E8, C8)},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", mv(A1, A8)},
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2", mv(E5, D6)},
        {"4k3/8/8/8/3pP3/8/8/4K3 b - e3 0 2", mv(D4, E3)},
        {"1n2k3/P7/8/8/8/8/8/4K3 w - - 0 1", mv(A7, A8, WHITE_QUEEN)},
        {"1n2k3/P7/8/8/8/8/8/4K3 w - - 0 1", mv(A7, B8, WHITE_KNIGHT)},
        {"4k3/8/8/8/8/8/p7/1N2K3 b - - 0 1", mv(A2, B1, BLACK_ROOK)},
        {"4k3/8/8/8/8/8/4P3/4K3 w - - 0 1", mv(E2, E4)},
        {"4k3/8/8/3q4/8/8/4N3/4K3 w - - 7 30", mv(E2, D4)},
    };
    for (const Case& c : cases) {
        Position pos = TextIO::readFEN(c.fen);
        const Position before = pos;
        UndoRecord ui;
        pos.makeMove(c.m, ui);
        // Checked before the undo: an error made by makeMove and reversed by undoMove would not
        // show in the last comparison.
        EXPECT_EQ(rebuilt(pos), pos) << c.fen;
        pos.undoMove(c.m, ui);
        EXPECT_EQ(before, pos) << c.fen;
    }
}

TEST(PositionTest, hashKeyWithClock) {
    Position full = TextIO::readFEN(TextIO::startPositionFEN);
    // Takes the position by value, so the caller's clock stays as it is.
    auto keyAt = [](Position pos, int clock) {
        pos.halfMoveClock = clock;
        return pos.hashKeyWithClock();
    };
    // With many pieces the clock counts in steps: below 40 not at all, from 40 to 79 by tens (79
    // uses key 7), from 80 on exactly, and past 100 as 100.
    for (int c = 0; c < 40; c++) EXPECT_EQ(full.hashKey, keyAt(full, c));
    for (int c = 40; c < 50; c++)
        EXPECT_EQ(full.hashKey ^ Position::halfMoveClockHashKeys[4], keyAt(full, c));
    EXPECT_EQ(full.hashKey ^ Position::halfMoveClockHashKeys[7], keyAt(full, 79));
    EXPECT_EQ(full.hashKey ^ Position::halfMoveClockHashKeys[80], keyAt(full, 80));
    for (int c : {100, 101, 255})
        EXPECT_EQ(full.hashKey ^ Position::halfMoveClockHashKeys[100], keyAt(full, c));

    Position few = TextIO::readFEN("4k3/8/8/8/8/8/4P3/4K3 w - - 0 1");
    // At or below this piece count each clock value gets a key of its own, so the 101 keys below
    // must all differ.
    ASSERT_LE(few.numPieces(), TBProbeLimits::maxPieces);
    std::vector<uint64_t> seen;
    for (int c = 0; c <= 100; c++) {
        uint64_t k = keyAt(few, c);
        EXPECT_EQ(few.hashKey ^ Position::halfMoveClockHashKeys[c], k);
        EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), k));
        seen.push_back(k);
    }
}

TEST(PositionTest, serializeRoundTrip) {
    const char* fens[] = {
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
        "rnbqkbnr/pppp1ppp/8/4p3/3P4/8/PPP1PPPP/RNBQKBNR w KQkq e6 0 2",
        "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3",
        "4k3/8/8/8/3pP3/8/8/4K3 b - e3 17 45",
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R b Kq - 3 9",
    };
    for (const char* fen : fens) {
        Position pos = TextIO::readFEN(fen);
        SerializedPosition sp;
        pos.serialize(sp);
        Position back;
        ASSERT_TRUE(back.deserialize(sp)) << fen;
        EXPECT_EQ(rebuilt(pos), back) << fen;
        EXPECT_EQ(pos.hashKey, back.hashKey) << fen;
    }

    Position big = TextIO::readFEN(TextIO::startPositionFEN);
    // Both are too big for their fields: the clock keeps 8 bits, 300 - 256 = 44, and the move
    // number 16 bits, 70000 - 65536 = 4464. Deserializing still succeeds.
    big.halfMoveClock = 300;
    big.fullMoveNumber = 70000;
    SerializedPosition sp;
    big.serialize(sp);
    Position back;
    ASSERT_TRUE(back.deserialize(sp));
    EXPECT_EQ(300 & 0xFF, back.halfMoveClock);
    EXPECT_EQ(70000 & 0xFFFF, back.fullMoveNumber);
}

TEST(PositionTest, deserializeRefusesWordsThatAreNoPosition) {
    Position start = TextIO::readFEN(TextIO::startPositionFEN);
    SerializedPosition good;
    start.serialize(good);
    // Each row swaps one word of the start position for a bad one. Squares fill words 0 to 3 from
    // a1, so the last digit of word 3 is h8, where 6 puts a white pawn; byte 0x1C in word 4 is 28,
    // e4.
    struct Case {
        int word;
        uint64_t value;
        const char* what;
    } cases[] = {
        {0, 0x3542D45366666666ULL, "nibble 13 is no piece code"},
        {0, 0x3542045366666666ULL, "no white king"},
        {1, 0x0000000010000000ULL, "second white king"},
        {3, 0xCCCCCCCC9BA87AB6ULL, "pawn on rank 8"},
        {0, 0x6542145366666666ULL, "pawn on rank 1"},
        {4, 0x0000001F1C000001ULL, "en-passant square on rank 4"},
        {4, 0x0000001F50000001ULL, "en-passant byte beyond the board"},
    };
    for (const Case& c : cases) {
        SerializedPosition bad = good;
        bad.v[c.word] = c.value;
        // Starts as a valid position, so the last check can show that refused input leaves the
        // target untouched.
        Position pos = start;
        EXPECT_FALSE(pos.deserialize(bad)) << c.what;
        EXPECT_EQ(start, pos) << c.what;
    }
}

TEST(PositionTest, materialIdOfManyPromotedPieces) {
    // Eight black queens put the sum past bit 31; the id must still be exact and mirror.
    Position black = TextIO::readFEN("qqqqkqqq/q7/8/8/8/8/8/4K3 w - - 0 1");
    Position white = TextIO::readFEN("4k3/8/8/8/8/8/Q7/QQQQKQQQ b - - 0 1");
    EXPECT_EQ(black.computeMaterialId(), black.materialId);
    EXPECT_EQ(8 * MaterialId::WQ, white.materialId);
    EXPECT_EQ(MaterialId::mirror(white.materialId), black.materialId);
    UndoRecord ui;
    // The king step changes no material, so the id kept by makeMove must still equal a full count.
    black.makeMove(Move(E1, D1, EMPTY), ui);
    EXPECT_EQ(black.computeMaterialId(), black.materialId);
}
