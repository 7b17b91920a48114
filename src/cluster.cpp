#include "cluster.hpp"

Cluster& Cluster::instance() {
    static Cluster inst;
    return inst;
}

void Cluster::init(int*, char***) {}

void Cluster::finalize() {}

Communicator* Cluster::createParentCommunicator(TranspositionTable&) {
    return nullptr;
}

void Cluster::createChildCommunicators(Communicator*, TranspositionTable&) {}

void Cluster::connectAllReceivers(Communicator*) {}
