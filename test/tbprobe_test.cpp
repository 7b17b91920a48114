#include "tbprobe.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "moveGen.hpp"
#include "textio.hpp"

namespace {

// Without tablebase code every question gets "no tablebase", and nothing is changed.
TEST(TBProbeTest, AnswersNoTablebase) {
    TBProbe::initialize("", 16, "");
    EXPECT_EQ(4, TBProbe::maxPieces);
    EXPECT_EQ(&TBProbe::maxPieces, &TBProbeLimits::maxPieces);
    EXPECT_FALSE(TBProbe::tablesAvailable());

    TranspositionTable tt(1024);
    Position pos = TextIO::readFEN("8/8/8/4k3/8/8/3QK3/8 w - - 0 1");
    const Position before = pos;
    TranspositionTable::TTEntry ent;
    ent.clear();
    EXPECT_FALSE(TBProbe::probe(pos, 3, -100, 100, tt, ent, pos.numPieces()));
    EXPECT_EQ(T_EMPTY, ent.getType());

    MoveList legal;
    MoveGen::generateLegal(pos, legal);
    std::vector<Move> toSearch;
    EXPECT_FALSE(TBProbe::filterRootMoves(pos, legal, toSearch, tt));
    EXPECT_TRUE(toSearch.empty());

    std::vector<Move> pv{legal[0]};
    TBProbe::extendPV(pos, pv, tt);
    EXPECT_EQ(1u, pv.size());
    EXPECT_EQ(before, pos);
}

} // namespace
