// The rules a match game is judged by, shared by the self-play driver and its tests: the game
// record with legality checks, the end of a game by mate, stalemate, repetition, the 50-move
// rule or insufficient material, openings drawn from a Polyglot book, and the match score
// with its Elo difference and error bar.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "book.hpp"
#include "moveGen.hpp"
#include "position.hpp"
#include "textio.hpp"
#include "util.hpp"

namespace match {

enum class Result { NONE, WHITE_WINS, BLACK_WINS, DRAW };

inline const char* resultText(Result r) {
    return r == Result::WHITE_WINS   ? "1-0"
           : r == Result::BLACK_WINS ? "0-1"
           : r == Result::DRAW       ? "1/2-1/2"
                                     : "*";
}

/** One game from a start position: moves in UCI form, the positions after them, and the
 *  verdict of the rules once the game is over. */
class Game {
public:
    explicit Game(const Position& start = TextIO::readFEN(TextIO::startPositionFEN))
        : pos(start), startPos(start) {
        keys.push_back(pos.hashKey);
    }

    const Position& position() const { return pos; }
    const Position& startPosition() const { return startPos; }
    const std::vector<std::string>& moves() const { return uciMoves; }

    /** Plays a move given in UCI coordinates; false, nothing changed, when it is not legal. */
    bool play(const std::string& uci) {
        const Move m = TextIO::uciStringToMove(uci);
        MoveList legal;
        MoveGen::generateLegal(pos, legal);
        for (int i = 0; i < legal.size; i++) {
            if (legal[i] == m) {
                UndoRecord ui;
                pos.makeMove(legal[i], ui);
                uciMoves.push_back(TextIO::moveToUciString(legal[i]));
                if (pos.halfMoveClock == 0) keys.clear();
                keys.push_back(pos.hashKey);
                return true;
            }
        }
        return false;
    }

    /** The verdict in the current position; reason says why the game ended. */
    Result adjudicate(std::string& reason) const {
        Position p = pos;
        MoveList legal;
        MoveGen::generateLegal(p, legal);
        if (legal.size == 0) {
            if (MoveGen::inCheck(p)) {
                reason = "mate";
                return p.whiteToMove ? Result::BLACK_WINS : Result::WHITE_WINS;
            }
            reason = "stalemate";
            return Result::DRAW;
        }
        if (insufficientMaterial(p)) {
            reason = "insufficient material";
            return Result::DRAW;
        }
        if (std::count(keys.begin(), keys.end(), pos.hashKey) >= 3) {
            reason = "threefold repetition";
            return Result::DRAW;
        }
        if (pos.halfMoveClock >= 100) {
            reason = "50-move rule";
            return Result::DRAW;
        }
        reason.clear();
        return Result::NONE;
    }

    /** No sequence of legal moves can mate: bare kings, a single minor piece, or bishops all
     *  on squares of one colour. */
    static bool insufficientMaterial(const Position& p) {
        const uint64_t heavy = p.pieceTypeBB(WHITE_QUEEN) | p.pieceTypeBB(BLACK_QUEEN) |
                               p.pieceTypeBB(WHITE_ROOK) | p.pieceTypeBB(BLACK_ROOK) |
                               p.pieceTypeBB(WHITE_PAWN) | p.pieceTypeBB(BLACK_PAWN);
        if (heavy) return false;
        const uint64_t knights = p.pieceTypeBB(WHITE_KNIGHT) | p.pieceTypeBB(BLACK_KNIGHT);
        const uint64_t bishops = p.pieceTypeBB(WHITE_BISHOP) | p.pieceTypeBB(BLACK_BISHOP);
        const int minors = BitBoard::bitCount(knights | bishops);
        if (minors <= 1) return true;
        const uint64_t dark = 0xAA55AA55AA55AA55ULL;
        return knights == 0 && ((bishops & dark) == 0 || (bishops & ~dark) == 0);
    }

private:
    Position pos;
    Position startPos;
    std::vector<std::string> uciMoves;
    std::vector<uint64_t> keys; // since the last capture or pawn move
};

/** The entries of a Polyglot book file, sorted by key as the format keeps them. */
class OpeningBook {
public:
    bool load(const std::string& fileName) {
        std::ifstream is(fileName, std::ios::binary);
        if (!is) return false;
        uint8_t buf[16];
        while (is.read(reinterpret_cast<char*>(buf), 16)) {
            Entry e;
            PolyglotBook::deserialize(buf, e.key, e.move, e.weight);
            entries.push_back(e);
        }
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.key < b.key; });
        return !entries.empty();
    }

    /** A line of at most plies moves from the start, each drawn from the book moves of the
     *  position reached, by weight or, with uniform, all alike (far more distinct lines); it
     *  ends early where the book has no legal move. */
    std::vector<std::string> randomLine(Random& rnd, int plies, bool uniform = false) const {
        Position pos = TextIO::readFEN(TextIO::startPositionFEN);
        std::vector<std::string> line;
        for (int ply = 0; ply < plies; ply++) {
            const uint64_t key = PolyglotBook::getHashKey(pos);
            auto lo = std::lower_bound(entries.begin(), entries.end(), key,
                                       [](const Entry& e, uint64_t k) { return e.key < k; });
            std::vector<Move> moves;
            std::vector<int> weights;
            int total = 0;
            MoveList legal;
            MoveGen::generateLegal(pos, legal);
            for (auto it = lo; it != entries.end() && it->key == key; it++) {
                const Move m = PolyglotBook::getMove(pos, it->move);
                bool ok = false;
                for (int i = 0; i < legal.size && !ok; i++) ok = legal[i] == m;
                if (!ok || it->weight == 0) continue;
                moves.push_back(m);
                weights.push_back(uniform ? 1 : it->weight);
                total += weights.back();
            }
            if (moves.empty()) break;
            int r = rnd.nextInt(total);
            size_t i = 0;
            while (r >= weights[i]) r -= weights[i++];
            UndoRecord ui;
            pos.makeMove(moves[i], ui);
            line.push_back(TextIO::moveToUciString(moves[i]));
        }
        return line;
    }

private:
    struct Entry {
        uint64_t key;
        uint16_t move;
        uint16_t weight;
    };
    std::vector<Entry> entries;
};

/** Wins, losses and draws of the first player, with the Elo difference and the half width of
 *  its 95 % confidence interval from the spread of the game scores. */
struct Score {
    int wins = 0, losses = 0, draws = 0;

    int games() const { return wins + losses + draws; }
    double fraction() const { return games() ? (wins + 0.5 * draws) / games() : 0.5; }

    static double elo(double p) {
        p = std::min(std::max(p, 1e-6), 1 - 1e-6);
        return -400.0 * std::log10(1.0 / p - 1.0);
    }
    double eloDiff() const { return elo(fraction()); }
    double eloError() const {
        const int n = games();
        if (n == 0) return 0;
        const double p = fraction();
        const double var =
            (wins * (1 - p) * (1 - p) + losses * p * p + draws * (0.5 - p) * (0.5 - p)) / n;
        const double se = std::sqrt(var / n);
        return (elo(p + 1.96 * se) - elo(p - 1.96 * se)) / 2;
    }
};

} // namespace match
