#include "cluster.hpp"

#include <gtest/gtest.h>

#include "parallel.hpp"

namespace {

TEST(Cluster, OneProcessIsItsOwnRoot) {
    Cluster& c = Cluster::instance();
    int argc = 1;
    char arg0[] = "engine";
    char* args[] = {arg0, nullptr};
    char** argv = args;
    c.init(&argc, &argv);
    EXPECT_EQ(1, argc);
    EXPECT_TRUE(c.isMasterNode());
    EXPECT_EQ(1, c.numberOfNodes());
    EXPECT_EQ(&c, &Cluster::instance());

    TranspositionTable tt(256);
    EXPECT_EQ(nullptr, c.createParentCommunicator(tt));
    Notifier notifier;
    ThreadCommunicator root(nullptr, tt, notifier, true);
    c.createChildCommunicators(&root, tt);
    c.connectAllReceivers(&root);
    // No links below the root: a quit needs no acknowledgement.
    root.sendQuit();
    EXPECT_EQ(0, root.getQuitAckWaitChildren());
    c.finalize();
}

} // namespace
