// Program entry: prepares the engine's process-wide state, then runs the mode the command line
// asks for: UCI mode (the default, behind a chess interface), the text console game ("txt") or
// the search-tree log browser ("tree" and a file name).
#include <csignal>
#include <memory>
#include <string>

#include "cluster.hpp"
#include "computerPlayer.hpp"
#include "numa.hpp"
#include "player.hpp"
#include "treeLogger.hpp"
#include "tuiGame.hpp"
#include "uciProtocol.hpp"

int main(int argc, char** argv) {
    // An interface that closes its end of the output pipe must not end the process by a
    // signal: writes then fail quietly and the exit code stays 0.
    std::signal(SIGPIPE, SIG_IGN);

    Cluster::instance().init(&argc, &argv);
    ComputerPlayer::initEngine();

    if (argc == 2 && std::string(argv[1]) == "txt") {
        auto human = std::make_unique<HumanPlayer>();
        auto computer = std::make_unique<ComputerPlayer>();
        computer->getTT().reSize(2097152);
        {
            TUIGame game(std::move(human), std::move(computer));
            game.play();
        }
    } else if (argc == 3 && std::string(argv[1]) == "tree") {
        TreeLoggerReader::main(argv[2]);
    } else {
        if (argc == 2 && std::string(argv[1]) == "-nonuma") Numa::instance().disable();
        UCIProtocol::main(false);
    }

    Cluster::instance().finalize();
    return 0;
}
