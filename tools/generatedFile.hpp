// Shared ending of the offline generators: write the generated text to standard output, or
// with --check FILE compare it with the committed file and fail when they differ.
#pragma once

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

inline int emitOrCheck(int argc, char* argv[], const std::string& text, const char* name) {
    if (argc == 3 && std::string(argv[1]) == "--check") {
        std::ifstream f(argv[2]);
        std::stringstream committed;
        committed << f.rdbuf();
        if (!f || committed.str() != text) {
            std::cerr << argv[2] << " does not match the output of " << name << "\n";
            return 1;
        }
        return 0;
    }
    if (argc != 1) {
        std::cerr << "usage: " << name << " [--check FILE]\n";
        return 2;
    }
    std::cout << text;
    return 0;
}
