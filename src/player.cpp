#include "player.hpp"

#include <iostream>

std::string HumanPlayer::getCommand(const Position& pos, bool, const std::vector<Position>&) {
    std::cout << "Enter move (" << (pos.whiteToMove ? "white" : "black") << "):" << std::flush;
    std::string line;
    std::getline(std::cin, line);
    if (!std::cin.good()) return "quit";
    // Text written on another system ends its lines in CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return lastCmd;
    lastCmd = line;
    return line;
}
