#include "computerPlayer.hpp"

#include "evaluate.hpp"
#include "parameters.hpp"
#include "position.hpp"
#include "tbprobe.hpp"

const std::string ComputerPlayer::engineName =
    std::string("Orvane 1.0") + (sizeof(void*) == 4 ? " 32-bit" : "");

namespace {
// The registry is built inside main, after every static initialiser has run, so the about text
// always sees the full name.
const bool aboutNameSet = (aboutEngineName = ComputerPlayer::engineName.c_str(), true);
} // namespace

void ComputerPlayer::initEngine() {
    Parameters::instance();

    using namespace EngineOptions;
    auto tbInit = [] {
        TBProbe::initialize(gaviotaTbPath->getString(), gaviotaTbCache->getInt(),
                            syzygyPath->getString());
    };
    gaviotaTbPath->addListener(tbInit, true);
    gaviotaTbCache->addListener(tbInit, false);
    syzygyPath->addListener(tbInit, false);

    KnightMobility.addListener(Evaluate::updateDerivedTables, true);
    CastleFactor.addListener(Evaluate::updateDerivedTables, false);

    const int values[6] = {kingValue, queenValue, rookValue, bishopValue, knightValue, pawnValue};
    for (int i = 0; i < 6; i++) {
        pieceValue[WHITE_KING + i] = values[i];
        pieceValue[BLACK_KING + i] = values[i];
    }
}
