// The layer that spreads one search over the processes of an MPI job. These deliverables are
// built without it: the process is a cluster of one, the root of its own tree, with no links to
// other processes, and nothing here talks to MPI.
#pragma once

#include "parallel.hpp"
#include "transpositionTable.hpp"

class Cluster {
public:
    /** The process-wide object, created on first use. */
    static Cluster& instance();

    /** Called first thing by the program entry with its arguments; a cluster of one has
     *  nothing to start. */
    void init(int* argc, char*** argv);
    /** Called by the program entry before it returns. */
    void finalize();

    /** The root process, the one that talks UCI. */
    bool isMasterNode() const { return rank == 0; }
    int numberOfNodes() const { return size; }

    /** The link to the parent process; none at the root. */
    Communicator* createParentCommunicator(TranspositionTable& tt);
    /** One link per child process, registered as children of localComm; a cluster of one has
     *  none. */
    void createChildCommunicators(Communicator* localComm, TranspositionTable& tt);
    /** Lets every communicator of this process's part of the tree pass table entries to the
     *  links to other processes; without links there is nothing to connect. */
    void connectAllReceivers(Communicator* localComm);

private:
    Cluster() = default;
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    int rank = 0;
    int size = 1;
};
