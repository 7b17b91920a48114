// Program entry: prepares the engine's process-wide state, then runs the mode the command line
// asks for: UCI mode (the default, behind a chess interface), the text console game ("txt") or
// the search-tree log browser ("tree" and a file name).
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>

#include "cluster.hpp"
#include "computerPlayer.hpp"
#include "numa.hpp"
#include "player.hpp"
#include "treeLogger.hpp"
#include "tuiGame.hpp"
#include "uciProtocol.hpp"

namespace {

/** Whatever the process writes to standard output from now on goes nowhere: to /dev/null, or,
 *  without one, into a pipe that nobody reads, where writes fail quietly. */
void discardStandardOutput() {
    std::cout.flush();
    std::fflush(stdout);
    int fd = open("/dev/null", O_WRONLY);
    if (fd < 0) {
        int p[2];
        if (pipe(p) != 0) return;
        close(p[0]);
        fd = p[1];
    }
    dup2(fd, STDOUT_FILENO);
    if (fd != STDOUT_FILENO) close(fd);
}

} // namespace

int main(int argc, char** argv) {
    // An interface that closes its end of the output pipe must not end the process by a
    // signal: writes then fail quietly and the exit code stays 0.
    std::signal(SIGPIPE, SIG_IGN);

    Cluster::instance().init(&argc, &argv);
    // mpirun merges the standard output of every process of the job into the one the
    // interface reads: only the root writes there. Standard error stays as it is.
    if (!Cluster::instance().isMasterNode()) discardStandardOutput();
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
