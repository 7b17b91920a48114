// Move generation speed: perft of one position, legal moves at every node, counted at depth 1.
//   perft "<FEN>" <depth>   prints  perft(D) = N, t=S.SSSs
#include <cstdio>
#include <string>

#include "moveGen.hpp"
#include "textio.hpp"
#include "util.hpp"

namespace {
uint64_t perft(Position& pos, int depth) {
    MoveList ml;
    MoveGen::generateLegal(pos, ml);
    if (depth == 1) return ml.size;
    uint64_t n = 0;
    UndoRecord ui;
    for (int i = 0; i < ml.size; i++) {
        pos.makeMove(ml[i], ui);
        n += perft(pos, depth - 1);
        pos.undoMove(ml[i], ui);
    }
    return n;
}
} // namespace

int main(int argc, char* argv[]) {
    int depth = 0;
    if (argc != 3 || !stringToNumber(std::string(argv[2]), depth) || depth < 0) {
        std::fprintf(stderr, "usage: perft \"<FEN>\" <depth>\n");
        return 2;
    }
    Position pos;
    try {
        pos = TextIO::readFEN(argv[1]);
    } catch (const ChessParseError& e) {
        std::fprintf(stderr, "Invalid FEN: %s\n", e.what());
        return 2;
    }
    int64_t t0 = currentTimeMillis();
    uint64_t n = depth == 0 ? 1 : perft(pos, depth);
    int64_t t1 = currentTimeMillis();
    std::printf("perft(%d) = %llu, t=%.3fs\n", depth, (unsigned long long)n, (t1 - t0) * 0.001);
    return 0;
}
