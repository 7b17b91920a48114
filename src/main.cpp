// Program entry. Until the search and the UCI front end exist, UCI mode answers the
// handshake and readiness questions so that a GUI can register the engine.
#include <iostream>
#include <string>

#include "util.hpp"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<std::string> words;
        splitString(line, words);
        if (words.empty()) continue;
        if (words[0] == "uci") {
            std::cout << "id name Orvane" << (sizeof(void*) == 4 ? " 32-bit" : "") << '\n'
                      << "id author Dalmerk\n"
                      << "uciok" << std::endl;
        } else if (words[0] == "isready") {
            std::cout << "readyok" << std::endl;
        } else if (words[0] == "quit") {
            break;
        }
    }
    return 0;
}
