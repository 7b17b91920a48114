// The human participant: prompt, line reading, repetition of the last command, end of input.
#include "player.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "textio.hpp"

namespace {

struct Redirect {
    Redirect(const std::string& input) : in(input) {
        savedIn = std::cin.rdbuf(in.rdbuf());
        savedOut = std::cout.rdbuf(out.rdbuf());
    }
    ~Redirect() {
        std::cin.rdbuf(savedIn);
        std::cout.rdbuf(savedOut);
        std::cin.clear();
    }
    std::istringstream in;
    std::ostringstream out;
    std::streambuf* savedIn;
    std::streambuf* savedOut;
};

TEST(HumanPlayer, ReadsLinesUntilTheEndOfInput) {
    const Position white = TextIO::readFEN(TextIO::startPositionFEN);
    const Position black = TextIO::readFEN("4k3/8/8/8/8/8/8/4K3 b - - 0 1");
    const struct {
        std::string input;
        std::vector<std::string> commands; // until the first "quit"
    } cases[] = {
        // An empty line repeats the last command; the first one repeats nothing.
        {"\ne4\n\nlist\n\n", {"", "e4", "e4", "list", "list", "quit"}},
        // Lines from another system, and text that is used as it is.
        {"perft 2\r\n\r\n  Nf3 \n", {"perft 2", "perft 2", "  Nf3 ", "quit"}},
        // A last line without a line feed is not executed.
        {"e4\ne5", {"e4", "quit"}},
        {"", {"quit"}},
    };
    for (const auto& c : cases) {
        Redirect r(c.input);
        HumanPlayer p;
        std::vector<Position> history;
        std::vector<std::string> got;
        std::string prompts;
        for (size_t i = 0; i < c.commands.size(); i++) {
            const bool w = i % 2 == 0;
            got.push_back(p.getCommand(w ? white : black, false, history));
            prompts += w ? "Enter move (white):" : "Enter move (black):";
        }
        EXPECT_EQ(c.commands, got);
        EXPECT_EQ(prompts, r.out.str());
        EXPECT_TRUE(p.isHumanPlayer());
    }
}

} // namespace
