#include "tbprobe.hpp"

void TBProbe::initialize(const std::string&, int, const std::string&) {
    maxPieces = 4;
}
