#include "textio.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "moveGen.hpp"
#include "util.hpp"

namespace {

const char* const kiwipete = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1";

/** The readFEN message for fen, or "" when it reads without error. */
std::string fenError(const std::string& fen) {
    try {
        TextIO::readFEN(fen);
    } catch (const ChessParseError& e) {
        EXPECT_EQ(std::string(e.what()), e.message);
        return e.message;
    }
    return "";
}

Move uci(const char* text) {
    return TextIO::uciStringToMove(text);
}

void expectConsistent(const Position& pos, const std::string& context) {
    EXPECT_EQ(pos.hashKey, pos.computeHashKey()) << context;
    EXPECT_EQ(pos.pawnHashKey, pos.computePawnHashKey()) << context;
    EXPECT_EQ(pos.materialId, pos.computeMaterialId()) << context;
}

} // namespace

TEST(TextIOTest, ReadFenErrorMessages) {
    struct {
        const char* fen;
        const char* message;
    } cases[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNX w KQkq - 0 1", "Invalid piece"},
        {"rnbqkbnr/pppppppp/8/8/8/0/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "Invalid piece"},
        {"rnbqkbnr/pppppppp/8/8/8/9/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "Invalid piece"},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR/ w KQkq - 0 1", "Too many rows"},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR/8 w KQkq - 0 1", "Too many rows"},
        {"rnbqkbnrr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "Too many columns"},
        {"4k3/8/8/8/8/8/8/4K3N w - - 0 1", "Too many columns"},
        {"4k3/8/8/8/8/8/8/88888888K w - - 0 1", "Too many columns"},
        {"4k2p/8/8/8/8/8/8/4K3 w - - 0 1", "Pawn on first/last rank"},
        {"4k3/8/8/8/8/8/8/P3K3 w - - 0 1", "Pawn on first/last rank"},
        {"4k3/8/8/8/8/8/8/4K3", "Invalid side"},
        {"4k3/8/8/8/8/8/8/4K3   ", "Invalid side"},
        {"", "Invalid side"},
        {"4k3/8/8/8/8/8/8/4K3 w KQxk - 0 1", "Invalid castling flags"},
        {"4k3/8/8/8/8/8/8/4K3 w\tKQkq - 0 1", "Invalid castling flags"}, // only blanks separate
        {"4k3/8/8/8/8/8/8/4K3 wx - 0 1", "Invalid castling flags"},
        {"4k3/8/8/8/8/8/8/4K3 w - e", "Invalid en passant square"},
        {"8/8/8/8/8/8/8/8 w - - 0 1", "White must have exactly one king"},
        {"4k3/8/8/8/8/8/8/3KK3 w - - 0 1", "White must have exactly one king"},
        {"8/8/8/8/8/8/8/4K3 w - - 0 1", "Black must have exactly one king"},
        {"3kk3/8/8/8/8/8/8/4K3 w - - 0 1", "Black must have exactly one king"},
        {"4k3/8/8/8/8/8/8/4R1K1 w - - 0 1", "King capture possible"},
        {"4k3/8/8/8/8/8/8/4R1K1 b - - 0 1", ""},
        {"4k3/4r3/8/8/8/8/8/4K3 b - - 0 1", "King capture possible"},
    };
    for (const auto& c : cases) EXPECT_EQ(fenError(c.fen), c.message) << c.fen;
}

TEST(TextIOTest, ReadFenRejectsMaterialNoGameCanReach) {
    struct {
        const char* fen;
        bool possible;
    } cases[] = {
        {"4k3/8/8/8/8/P7/PPPPPPPP/4K3 w - - 0 1", false},   // nine white pawns
        {"4k3/pppppppp/p7/8/8/8/8/4K3 w - - 0 1", false},   // nine black pawns
        {"3qk3/8/8/8/8/8/PPPPPPPP/QQ2K3 w - - 0 1", false}, // 8 pawns and a second queen
        {"3qk3/8/8/8/8/8/1PPPPPPP/QQ2K3 w - - 0 1", true},  // a missing pawn pays for it
        {"4k3/pppppppp/8/8/8/8/8/nnn1K3 w - - 0 1", false}, // black: third knight, 8 pawns
        {"4k3/ppppppp1/8/8/8/8/8/nnn1K3 w - - 0 1", true},
        {"4k3/8/8/8/8/PPPPPPP1/RRRBBB2/4K3 w - - 0 1", false}, // two promoted, one pawn gone
        {"QQQQQQQQ/Q7/8/8/8/8/8/k6K b - - 0 1", true},         // nine queens: eight promoted
        {"QQQQQQQQ/QQ6/8/8/8/8/8/k6K b - - 0 1", false},       // ten queens
        {"4k3/8/8/8/8/8/2BBBB2/4K3 w - - 0 1", true},          // bishop colours are not examined
        {"rrrrk3/8/8/8/8/8/8/4K3 w - - 0 1", true},            // 4 rooks, no pawns
        {"rrrrk3/pppppp2/8/8/8/8/8/4K3 w - - 0 1", true},
        {"rrrrk3/ppppppp1/8/8/8/8/8/4K3 w - - 0 1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fenError(c.fen), c.possible ? "" : "Impossible material") << c.fen;

    // The king counts come first; the material test comes before the king-capture test.
    EXPECT_EQ(fenError("8/8/8/8/8/P7/PPPPPPPP/4K3 w - - 0 1"), "Black must have exactly one king");
    EXPECT_EQ(fenError("4k2Q/8/8/8/8/P7/PPPPPPPP/4K3 w - - 0 1"), "Impossible material");
    EXPECT_EQ(fenError("4k2Q/8/8/8/8/8/PPPPPPPP/4K3 w - - 0 1"), "King capture possible");
}

TEST(TextIOTest, ReadFenFieldDefaultsAndClock) {
    Position start = TextIO::readFEN(TextIO::startPositionFEN);
    EXPECT_EQ(TextIO::toFEN(start), TextIO::startPositionFEN);
    EXPECT_TRUE(start.whiteToMove);
    EXPECT_EQ(start.castleRights, 15);
    EXPECT_EQ(start.numPieces(), 32);
    expectConsistent(start, "start");

    struct {
        const char* fen;
        const char* written;
    } cases[] = {
        // Missing fields keep the empty position's values.
        {"4k3/8/8/8/8/8/8/4K3 w", "4k3/8/8/8/8/8/8/4K3 w - - 0 1"},
        {"4k3/8/8/8/8/8/8/4K3 b KQ", "4k3/8/8/8/8/8/8/4K3 b KQ - 0 1"},
        // Any side letter but 'w' means black; blanks may repeat.
        {"4k3/8/8/8/8/8/8/4K3   x   -   -   7   9", "4k3/8/8/8/8/8/8/4K3 b - - 7 9"},
        // Rights are not checked against the pieces.
        {"4k3/8/8/8/8/8/8/4K3 w qkQK - 0 1", "4k3/8/8/8/8/8/8/4K3 w KQkq - 0 1"},
        {"4k3/8/8/8/8/8/8/4K3 w -K- - 0 1", "4k3/8/8/8/8/8/8/4K3 w K - 0 1"},
        // Short rows leave the rest of the rank empty; an empty board field is possible too.
        {"4k/8/8/8/8/8/8/4K w - - 0 1", "4k3/8/8/8/8/8/8/4K3 w - - 0 1"},
        {"k///////K w - - 0 1", "k7/8/8/8/8/8/8/K7 w - - 0 1"},
        // Unreadable numbers keep their defaults; a trailing text after a number is ignored.
        {"4k3/8/8/8/8/8/8/4K3 w - - x y", "4k3/8/8/8/8/8/8/4K3 w - - 0 1"},
        {"4k3/8/8/8/8/8/8/4K3 w - - 12abc 30 trailing words", "4k3/8/8/8/8/8/8/4K3 w - - 12 30"},
        // The half-move clock is clamped to what counters and key tables can take.
        {"4k3/8/8/8/8/8/8/4K3 w - - -3 1", "4k3/8/8/8/8/8/8/4K3 w - - 0 1"},
        {"4k3/8/8/8/8/8/8/4K3 w - - 255 1", "4k3/8/8/8/8/8/8/4K3 w - - 255 1"},
        {"4k3/8/8/8/8/8/8/4K3 w - - 256 1", "4k3/8/8/8/8/8/8/4K3 w - - 255 1"},
        {"4k3/8/8/8/8/8/8/4K3 w - - 2147483647 1", "4k3/8/8/8/8/8/8/4K3 w - - 255 1"},
        {"4k3/8/8/8/8/8/8/4K3 w - - -2147483648 1", "4k3/8/8/8/8/8/8/4K3 w - - 0 1"},
        {"4k3/8/8/8/8/8/8/4K3 w - - 99999999999 5", "4k3/8/8/8/8/8/8/4K3 w - - 0 5"},
        // So is the move number, far enough from overflow for any game played on from it.
        {"4k3/8/8/8/8/8/8/4K3 b - - 0 2147483647", "4k3/8/8/8/8/8/8/4K3 b - - 0 10000"},
        {"4k3/8/8/8/8/8/8/4K3 b - - 0 -2147483648", "4k3/8/8/8/8/8/8/4K3 b - - 0 0"},
        {"4k3/8/8/8/8/8/8/4K3 b - - 0 10000", "4k3/8/8/8/8/8/8/4K3 b - - 0 10000"},
        // En passant: kept when a pawn of the side to move stands ready to take.
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2", "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2"},
        {"4k3/8/8/8/3pP3/8/8/4K3 b - e3 0 1", "4k3/8/8/8/3pP3/8/8/4K3 b - e3 0 1"},
        {"4k3/8/8/3p4/8/8/8/4K3 w - d6 0 2", "4k3/8/8/3p4/8/8/8/4K3 w - - 0 2"},   // no capturer
        {"4k3/8/8/4P3/8/8/8/4K3 w - d6 0 2", "4k3/8/8/4P3/8/8/8/4K3 w - - 0 2"},   // no pawn passed
        {"4k3/8/8/3pP3/8/8/8/4K3 b - d6 0 2", "4k3/8/8/3pP3/8/8/8/4K3 b - - 0 2"}, // wrong side
        {"4k3/8/3p4/3pP3/8/8/8/4K3 w - d6 0 2", "4k3/8/3p4/3pP3/8/8/8/4K3 w - - 0 2"}, // occupied
        {"4k3/8/8/3pP3/8/8/8/4K3 w - z9 0 2", "4k3/8/8/3pP3/8/8/8/4K3 w - - 0 2"},
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6extra 3 4", "4k3/8/8/3pP3/8/8/8/4K3 w - d6 3 4"},
        {"4k3/8/8/3pP3/8/8/8/4K3 w - e 3 4", "4k3/8/8/3pP3/8/8/8/4K3 w - - 3 4"},
        // Also when the capture would expose the king along the rank (both pawns leave it):
        // the double step itself keeps the square then, and the keys must not depend on
        // whether the position was reached by it or read.
        {"4k3/8/8/K2pP2r/8/8/8/8 w - d6 0 2", "4k3/8/8/K2pP2r/8/8/8/8 w - d6 0 2"},
    };
    for (const auto& c : cases) {
        Position pos = TextIO::readFEN(c.fen);
        EXPECT_EQ(TextIO::toFEN(pos), c.written) << c.fen;
        expectConsistent(pos, c.fen);
    }
}

TEST(TextIOTest, SquareTextAndPieceLetters) {
    EXPECT_EQ(TextIO::squareToString(0), "a1");
    EXPECT_EQ(TextIO::squareToString(63), "h8");
    EXPECT_EQ(TextIO::squareToString(Square::E4), "e4");
    for (int sq = 0; sq < 64; sq++) EXPECT_EQ(TextIO::getSquare(TextIO::squareToString(sq)), sq);
    for (const char* bad : {"", "a", "a0", "a9", "i1", "A1", "a10", " a1", "11"})
        EXPECT_EQ(TextIO::getSquare(bad), -1) << bad;

    const char* letters[PIECE_CODES] = {"",  "K", "Q", "R", "B", "N", "",
                                        "K", "Q", "R", "B", "N", ""};
    for (int p = 0; p < PIECE_CODES; p++) EXPECT_EQ(TextIO::pieceLetter(p), letters[p]) << p;
}

TEST(TextIOTest, MoveToStringForms) {
    struct {
        const char* fen;
        const char* move;
        const char* san;
        const char* longForm;
    } cases[] = {
        {TextIO::startPositionFEN.c_str(), "g1f3", "Nf3", "Ng1-f3"},
        {TextIO::startPositionFEN.c_str(), "e2e4", "e4", "e2-e4"},
        // Disambiguation: file first, then rank, then the full square.
        {"4k3/8/8/8/8/8/8/R4RK1 w - - 0 1", "a1d1", "Rad1", "Ra1-d1"},
        {"4k3/8/8/8/8/8/8/R4RK1 w - - 0 1", "f1d1", "Rfd1", "Rf1-d1"},
        {"4k3/8/8/R7/8/8/8/R3K3 w - - 0 1", "a1a3", "R1a3", "Ra1-a3"},
        {"4k3/8/8/R7/8/8/8/R3K3 w - - 0 1", "a5a3", "R5a3", "Ra5-a3"},
        {"8/8/7k/8/Q7/8/8/Q2Q3K w - - 0 1", "a1d4", "Qa1d4", "Qa1-d4"},
        {"8/8/7k/8/Q7/8/8/Q2Q3K w - - 0 1", "a4d4", "Q4d4", "Qa4-d4"},
        {"8/8/7k/8/Q7/8/8/Q2Q3K w - - 0 1", "d1d4", "Qdd4", "Qd1-d4"},
        {"1n2k3/8/5n2/8/8/8/8/4K3 b - - 0 1", "b8d7", "Nbd7", "Nb8-d7"},
        // A piece of the same kind that cannot legally reach the square does not count.
        {"7k/4r3/8/8/8/8/4N3/4K2N w - - 0 1", "h1g3", "Ng3", "Nh1-g3"},
        // Captures, en passant, promotions and check marks after the promotion letter.
        {"4k3/8/8/3p4/2P1P3/8/8/4K3 w - - 0 1", "e4d5", "exd5", "e4xd5"},
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2", "e5d6", "exd6", "e5xd6"},
        {"7k/4P3/8/8/8/8/8/4K3 w - - 0 1", "e7e8q", "e8Q+", "e7-e8Q+"},
        {"7k/4P3/8/8/8/8/8/4K3 w - - 0 1", "e7e8n", "e8N", "e7-e8N"},
        {"3r3k/4P3/8/8/8/8/8/4K3 w - - 0 1", "e7d8n", "exd8N", "e7xd8N"},
        {"3r3k/4P3/8/8/8/8/8/4K3 w - - 0 1", "e7d8r", "exd8R+", "e7xd8R+"},
        {"4k3/8/8/8/8/8/3r4/4K3 w - - 0 1", "e1d2", "Kxd2", "Ke1xd2"},
        {"7k/8/8/6Q1/8/8/8/K7 w - - 0 1", "g5g7", "Qg7+", "Qg5-g7+"},
        {"7k/8/8/6Q1/8/8/8/K7 w - - 0 1", "g5g6", "Qg6", "Qg5-g6"}, // stalemate: no mark
        {"6k1/5ppp/8/8/8/8/8/R3K3 w - - 0 1", "a1a8", "Ra8#", "Ra1-a8#"},
        // Castling reads the same in both forms, marks included.
        {"4k3/8/8/8/8/8/8/4K2R w K - 0 1", "e1g1", "O-O", "O-O"},
        {"r3k3/8/8/8/8/8/8/4K3 b q - 0 1", "e8c8", "O-O-O", "O-O-O"},
        {"2rkr3/2p1p3/8/8/8/8/8/R3K3 w Q - 0 1", "e1c1", "O-O-O#", "O-O-O#"},
        {"5k2/8/8/8/8/8/8/4K2R w K - 0 1", "e1g1", "O-O+", "O-O+"},
    };
    for (const auto& c : cases) {
        Position pos = TextIO::readFEN(c.fen);
        const Position before = pos;
        Move m = uci(c.move);
        EXPECT_EQ(TextIO::moveToString(pos, m, false), c.san) << c.fen << " " << c.move;
        EXPECT_EQ(TextIO::moveToString(pos, m, true), c.longForm) << c.fen << " " << c.move;
        EXPECT_EQ(TextIO::stringToMove(pos, c.san), m) << c.fen << " " << c.san;
        EXPECT_EQ(TextIO::stringToMove(pos, c.longForm), m) << c.fen << " " << c.longForm;
        EXPECT_TRUE(pos == before) << c.fen;
    }
}

TEST(TextIOTest, StringToMoveForms) {
    const std::string start = TextIO::startPositionFEN;
    const char* const promo = "7k/4P3/8/8/8/8/8/4K3 w - - 0 1";
    const char* const twoKnights = "1n2k3/8/5n2/8/8/8/8/4K3 b - - 0 1";
    struct {
        std::string fen;
        const char* text;
        const char* expected; // UCI text, "" for the empty move
    } cases[] = {
        {start, "Nf3", "g1f3"},
        {start, "Ng1f3", "g1f3"},
        {start, "Ng1-f3", "g1f3"},
        {start, "g1f3", "g1f3"},
        {start, "Nf3+", "g1f3"},
        {start, "nf3", "g1f3"},
        {start, "e4", "e2e4"},
        {start, "e2e4", "e2e4"},
        {start, "e2-e4", "e2e4"},
        {start, "e2-4", "e2e4"},
        {start, "--", ""},
        {start, "", ""},    // read as a pawn move: sixteen match
        {start, "e", ""},   // e3 and e4
        {start, "Nd2", ""}, // occupied
        {start, "e5", ""},
        {start, "Ke2", ""},
        {start, "O-O", ""},
        {start, "zz", ""},
        {start, "hello", ""},
        {"4k3/8/8/8/8/P7/8/4K3 w - - 0 1", "", "a3a4"}, // the only pawn move
        // SAN for a bishop needs the upper-case letter; 'b' is a file.
        {"4k3/8/8/8/8/8/8/2B1K3 w - - 0 1", "Bd2", "c1d2"},
        {"4k3/8/8/8/8/8/8/2B1K3 w - - 0 1", "bd2", ""},
        // Ambiguity and the capture rule.
        {twoKnights, "Nd7", ""},
        {twoKnights, "Nbd7", "b8d7"},
        {twoKnights, "N8d7", "b8d7"},
        {twoKnights, "Nfd7", "f6d7"},
        {"4k3/8/8/3p4/2P1P3/8/8/4K3 w - - 0 1", "exd5", "e4d5"},
        {"4k3/8/8/3p4/2P1P3/8/8/4K3 w - - 0 1", "cxd5", "c4d5"},
        {"4k3/8/8/3p4/2P1P3/8/8/4K3 w - - 0 1", "xd5", ""}, // two captures
        {"4k3/8/8/3p4/2P1P3/8/8/4K3 w - - 0 1", "d5", ""},
        {"4k3/8/8/3pP3/3p4/4P3/8/4K3 w - d6 0 1", "exd", "e3d4"}, // ep capture lands on empty
        {"4k3/8/8/3pP3/3p4/4P3/8/4K3 w - d6 0 1", "exd6", "e5d6"},
        {"4k3/8/8/3pP3/3p4/4P3/8/4K3 w - d6 0 1", "ed", ""}, // no 'x', no tie-break
        // Promotions: the last letter, with or without '='; none given matches none.
        {promo, "e8=Q+", "e7e8q"},
        {promo, "e8Q", "e7e8q"},
        {promo, "e7e8q", "e7e8q"},
        {promo, "e7-e8R", "e7e8r"},
        {promo, "e8=N", "e7e8n"},
        {promo, "e8B", "e7e8b"},
        {promo, "e7e8b", ""}, // 'b' is a file: to b8, which no move reaches
        {promo, "e8", ""},
        {promo, "e8=K", ""},
        {promo, "e8P", ""},
        // Castling in all three spellings, and only when legal.
        {"4k3/8/8/8/8/8/8/4K2R w K - 0 1", "O-O", "e1g1"},
        {"4k3/8/8/8/8/8/8/4K2R w K - 0 1", "0-0", "e1g1"},
        {"4k3/8/8/8/8/8/8/4K2R w K - 0 1", "o-o+", "e1g1"},
        {"4k3/8/8/8/8/8/8/4K2R w K - 0 1", "O-O-O", ""},
        {"r3k3/8/8/8/8/8/8/4K3 b q - 0 1", "O-O-O", "e8c8"},
        {"r3k3/8/8/8/8/8/8/4K3 b q - 0 1", "0-0-0", "e8c8"},
        {"r3k3/8/8/8/8/8/8/4K3 b q - 0 1", "o-o-o", "e8c8"},
        {"r3k3/8/8/8/8/8/8/4K3 b q - 0 1", "O-O", ""},
        {"4k3/8/8/8/8/8/8/4K3 w K - 0 1", "O-O", ""},    // right without the rook
        {"4k3/8/8/8/8/8/8/4K2R w - - 0 1", "O-O", ""},   // rook without the right
        {"4k3/4r3/8/8/8/8/8/4K2R w K - 0 1", "O-O", ""}, // in check
        {"4k3/5r2/8/8/8/8/8/4K2R w K - 0 1", "O-O", ""}, // transit square attacked
        {"4k3/6r1/8/8/8/8/8/4K2R w K - 0 1", "O-O", ""}, // destination attacked
        {"4k3/6r1/8/8/8/8/8/4K2R w K - 0 1", "e1g1", ""},
        {"k7/8/8/8/8/8/7K/4R3 w K - 0 1", "O-O", ""}, // e1-g1 here is a rook move
        {"k7/8/8/8/8/8/7K/4R3 w K - 0 1", "Rg1", "e1g1"},
    };
    for (const auto& c : cases) {
        Position pos = TextIO::readFEN(c.fen);
        const Position before = pos;
        Move expected = c.expected[0] ? uci(c.expected) : Move();
        ASSERT_TRUE(!c.expected[0] || !expected.isEmpty()) << c.expected;
        EXPECT_EQ(TextIO::stringToMove(pos, c.text), expected) << c.fen << " '" << c.text << "'";
        EXPECT_TRUE(pos == before) << c.fen << " " << c.text;
    }
}

TEST(TextIOTest, UciMoveText) {
    struct {
        const char* text;
        Move expected;
    } cases[] = {
        {"e2e4", Move(Square::E2, Square::E4, EMPTY)},
        {"e7e8q", Move(Square::E7, Square::E8, WHITE_QUEEN)},
        {"a7b8r", Move(Square::A7, Square::B8, WHITE_ROOK)},
        {"h7h8b", Move(Square::H7, Square::H8, WHITE_BISHOP)},
        {"a2a1n", Move(Square::A2, Square::A1, BLACK_KNIGHT)},
        {"b2c1q", Move(Square::B2, Square::C1, BLACK_QUEEN)},
        {"e7e8 ", Move(Square::E7, Square::E8, EMPTY)},
        {"a1h8", Move(Square::A1, Square::H8, EMPTY)}, // no legality check
        {"e7e8Q", Move()},
        {"e7e8k", Move()},
        {"e7e8p", Move()},
        {"e2e4 ", Move()}, // five characters, destination not on rank 1 or 8
        {"e2e4q", Move()},
        {"e2e9", Move()},
        {"i2e4", Move()},
        {"0000", Move()},
        {"e2e", Move()},
        {"e7e8qq", Move()},
        {"", Move()},
    };
    for (const auto& c : cases) {
        Move m = TextIO::uciStringToMove(c.text);
        EXPECT_EQ(m, c.expected) << '"' << c.text << '"';
        EXPECT_EQ(m.score, 0);
    }

    EXPECT_EQ(TextIO::moveToUciString(Move()), "a1a1");
    EXPECT_EQ(TextIO::moveToUciString(Move(Square::G1, Square::F3, EMPTY)), "g1f3");
    struct {
        int promotion;
        const char* text;
    } promos[] = {{WHITE_QUEEN, "e7e8q"},  {WHITE_ROOK, "e7e8r"},  {WHITE_BISHOP, "e7e8b"},
                  {WHITE_KNIGHT, "e7e8n"}, {BLACK_QUEEN, "e7e8q"}, {BLACK_ROOK, "e7e8r"},
                  {BLACK_BISHOP, "e7e8b"}, {BLACK_KNIGHT, "e7e8n"}};
    for (const auto& p : promos)
        EXPECT_EQ(TextIO::moveToUciString(Move(Square::E7, Square::E8, p.promotion)), p.text);
}

TEST(TextIOTest, AsciiBoardOfStartPosition) {
    const std::string frame = "    +----+----+----+----+----+----+----+----+\n";
    const char* rows[8] = {
        "    | *R | *N | *B | *Q | *K | *B | *N | *R |\n",
        "    | *P | *P | *P | *P | *P | *P | *P | *P |\n",
        "    |    | .. |    | .. |    | .. |    | .. |\n",
        "    | .. |    | .. |    | .. |    | .. |    |\n",
        "    |    | .. |    | .. |    | .. |    | .. |\n",
        "    | .. |    | .. |    | .. |    | .. |    |\n",
        "    |  P |  P |  P |  P |  P |  P |  P |  P |\n",
        "    |  R |  N |  B |  Q |  K |  B |  N |  R |\n",
    };
    std::string expected = frame;
    for (const char* row : rows) expected += row + frame;
    EXPECT_EQ(TextIO::asciiBoard(TextIO::readFEN(TextIO::startPositionFEN)), expected);

    // a1 is dark: an empty a1 shows the dark mark on the bottom row.
    std::string board = TextIO::asciiBoard(TextIO::readFEN("4k3/8/8/8/8/8/8/4K3 w - - 0 1"));
    EXPECT_EQ(board.substr(board.size() - 2 * frame.size(), frame.size()),
              "    | .. |    | .. |    |  K |    | .. |    |\n");
}

namespace {

/** Every legal move at every node of a tree: SAN, long and UCI texts read back to the move,
 *  SAN texts are unique, check marks agree with playing the move, and FEN round trips. */
void walkTextRoundTrips(Position& pos, int depth, int& movesChecked) {
    const std::string fen = TextIO::toFEN(pos);
    Position reread = TextIO::readFEN(fen);
    ASSERT_TRUE(reread == pos) << fen;
    ASSERT_EQ(TextIO::toFEN(reread), fen);

    MoveList moves;
    MoveGen::generateLegal(pos, moves);
    std::set<std::string> sans, longs;
    for (int i = 0; i < moves.size; i++) {
        const Move m = moves[i];
        const std::string san = TextIO::moveToString(pos, m, false);
        const std::string lng = TextIO::moveToString(pos, m, true);
        const std::string u = TextIO::moveToUciString(m);
        EXPECT_TRUE(sans.insert(san).second) << fen << " duplicate SAN " << san;
        EXPECT_TRUE(longs.insert(lng).second) << fen << " duplicate long form " << lng;
        EXPECT_EQ(TextIO::stringToMove(pos, san), m) << fen << " " << san;
        EXPECT_EQ(TextIO::stringToMove(pos, lng), m) << fen << " " << lng;
        // A trailing lower-case 'b' reads as a file, so bishop promotions need the SAN letter.
        if (Piece::makeWhite(m.promotion) != WHITE_BISHOP) {
            EXPECT_EQ(TextIO::stringToMove(pos, u), m) << fen << " " << u;
        }
        EXPECT_EQ(TextIO::uciStringToMove(u), m) << fen << " " << u;

        UndoRecord ui;
        pos.makeMove(m, ui);
        const bool check = MoveGen::inCheck(pos);
        MoveList replies;
        MoveGen::generateLegal(pos, replies);
        const char mark = san.back();
        if (!check) {
            EXPECT_TRUE(mark != '+' && mark != '#') << fen << " " << san;
        } else {
            EXPECT_EQ(mark, replies.size == 0 ? '#' : '+') << fen << " " << san;
        }
        EXPECT_EQ(lng.back(), mark) << fen << " " << lng;
        movesChecked++;
        if (depth > 1) walkTextRoundTrips(pos, depth - 1, movesChecked);
        pos.undoMove(m, ui);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

} // namespace

TEST(TextIOTest, RoundTripsOverMoveTrees) {
    struct {
        const char* fen;
        int depth;
    } cases[] = {
        {TextIO::startPositionFEN.c_str(), 3},
        {kiwipete, 3},
        {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 3},
        {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", 3},
        {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8", 3},
        {"r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/3P1N1P/PPP1NPP1/R4RK1 w - - 0 10", 3},
        {"n1n5/PPPk4/8/8/8/8/4Kppp/5N1N b - - 0 1", 3},
        {"8/8/7k/8/Q7/8/8/Q2Q3K w - - 0 1", 3},       // three queens meeting on squares
        {"1k6/8/8/N1N5/8/N1N5/8/4K3 w - - 0 1", 3},   // four knights sharing targets
        {"4k3/8/8/3pP3/3p4/4P3/8/4K3 w - d6 0 1", 3}, // en passant next to a capture
        {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", 3},  // castling both ways, both sides
        {"6k1/5ppp/8/8/8/8/5PPP/R5K1 w - - 0 1", 3},  // back-rank mates
    };
    int movesChecked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fen);
        Position pos = TextIO::readFEN(c.fen);
        walkTextRoundTrips(pos, c.depth, movesChecked);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(movesChecked, 10000); // the walk really ran
}

TEST(TextIOTest, ArbitraryTextNeverBreaksTheParsers) {
    // Prefixes and random edits of real FENs and move texts: readFEN either raises
    // ChessParseError or gives a consistent position that survives a FEN round trip; the move
    // parsers give the empty move or a legal move and leave the position as it was.
    const std::string seeds[] = {TextIO::startPositionFEN, kiwipete,
                                 "n1n5/PPPk4/8/8/8/8/4Kppp/5N1N b - - 0 1",
                                 "4k3/8/8/3pP3/3p4/4P3/8/4K3 w - d6 0 1"};
    const std::string alphabet = "KQRBNPkqrbnpx-=+#0123456789abcdefghwO/ ";
    Random rnd(12345);
    int accepted = 0;
    for (int iter = 0; iter < 3000; iter++) {
        std::string text = seeds[rnd.nextInt(4)];
        if (iter % 3 == 0) {
            text = text.substr(0, rnd.nextInt(int(text.size()) + 1));
        } else {
            for (int k = 1 + rnd.nextInt(3); k > 0; k--)
                text[rnd.nextInt(int(text.size()))] = alphabet[rnd.nextInt(int(alphabet.size()))];
        }
        Position pos;
        try {
            pos = TextIO::readFEN(text);
        } catch (const ChessParseError&) {
            continue;
        }
        accepted++;
        expectConsistent(pos, text);
        ASSERT_TRUE(TextIO::readFEN(TextIO::toFEN(pos)) == pos) << text;

        MoveList legal;
        MoveGen::generateLegal(pos, legal);
        const Position before = pos;
        for (int k = 0; k < 5; k++) {
            std::string moveText;
            for (int len = rnd.nextInt(7); len > 0; len--)
                moveText += alphabet[rnd.nextInt(int(alphabet.size()))];
            for (const std::string& t : {moveText, moveText.substr(0, 4)}) {
                Move m = TextIO::stringToMove(pos, t);
                bool isLegal = false;
                for (int i = 0; i < legal.size; i++) isLegal |= legal[i] == m;
                EXPECT_TRUE(m.isEmpty() || isLegal) << text << " '" << t << "'";
                Move u = TextIO::uciStringToMove(t);
                EXPECT_TRUE(u.from >= 0 && u.from < 64 && u.to >= 0 && u.to < 64) << t;
            }
        }
        ASSERT_TRUE(pos == before) << text;
    }
    EXPECT_GT(accepted, 100); // the edits leave enough positions readable to test the parsers
}
