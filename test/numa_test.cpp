/*
 * Tests how thread numbers map to NUMA nodes and how the machine's counts are read. The mapping
 * tests give Numa a fake topology with fixed counts, which also records the binding requests it
 * gets. The sysfs test writes a small tree to a temporary directory and lets SysfsTopology count
 * it. The last test uses the real machine and checks a binding through the thread's affinity mask,
 * where the system has a node tree.
 */
#include "numa.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class FakeTopology : public Numa::Topology {
public:
    FakeTopology(bool ok_, int nodes_, int cores_, int threads_)
        : ok(ok_), nodes(nodes_), cores(cores_), threads(threads_) {}
    bool getCounts(int& n, int& c, int& t) override {
        n = nodes;
        c = cores;
        t = threads;
        return ok;
    }
    bool bindCurrentThread(int node) override {
        bound.push_back(node);
        return true;
    }
    bool ok;
    int nodes, cores, threads;
    std::vector<int> bound;
};

// Collects the whole mapping by counting up until nodeForThread gives a negative number, which
// marks the first thread without an entry.
std::vector<int> table(const Numa& numa) {
    std::vector<int> t;
    for (int i = 0; numa.nodeForThread(i) >= 0; i++) t.push_back(numa.nodeForThread(i));
    return t;
}

// With 2 nodes, 8 cores and 16 threads, each node first gets 8 / 2 = 4 threads in a row, then the
// 8 remaining threads alternate between 0 and 1.
TEST(Numa, ThreadToNodeFillsPhysicalCoresNodeByNodeThenCyclesHyperthreads) {
    struct {
        bool ok;
        int nodes, cores, threads;
        std::vector<int> expected;
    } cases[] = {
        {true, 1, 4, 8, {0, 0, 0, 0, 0, 0, 0, 0}},
        {true, 2, 6, 6, {0, 0, 0, 1, 1, 1}},
        // The core left over by the division gets no entry; thread 7 is not bound.
        {true, 2, 7, 8, {0, 0, 0, 1, 1, 1, 0}},
        {true, 2, 8, 16, {0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
        {true, 0, 4, 8, {}}, // no nodes reported: nothing bound, no division by zero
        {false, 2, 8, 16, {}},
    };
    for (const auto& c : cases) {
        FakeTopology topo(c.ok, c.nodes, c.cores, c.threads);
        Numa numa(topo);
        EXPECT_EQ(table(numa), c.expected) << c.nodes << " " << c.cores << " " << c.threads;
        EXPECT_EQ(numa.nodeForThread(int(c.expected.size())), -1);
        EXPECT_EQ(numa.nodeForThread(-1), -1);
    }
}

TEST(Numa, BindThreadBindsOnlyNumberedThreadsAndNothingAfterDisable) {
    FakeTopology topo(true, 2, 2, 4);
    Numa numa(topo);
    // The mapping here is 0, 1, 0, 1, so threads 1 and 2 go to nodes 1 and 0, and number 4 is past
    // the end.
    numa.bindThread(1);
    numa.bindThread(2);
    numa.bindThread(4);
    EXPECT_EQ(topo.bound, (std::vector<int>{1, 0}));

    numa.disable();
    EXPECT_EQ(numa.nodeForThread(0), -1);
    numa.bindThread(0);
    EXPECT_EQ(topo.bound.size(), 2u);
}

// One malformed part rejects the whole list: "1,,2" gives nothing, not even the 1. A reversed
// range or a number too large for int does the same.
TEST(Numa, ParseList) {
    struct {
        const char* text;
        std::vector<int> expected;
    } cases[] = {
        {"0", {0}},
        {"0-3\n", {0, 1, 2, 3}},
        {"0-2,8,10-11\n", {0, 1, 2, 8, 10, 11}},
        {"", {}},
        {"3-1", {}},
        {"a", {}},
        {"1,,2", {}},
        {"1-", {}},
        {"99999999999", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Numa::SysfsTopology::parseList(c.text), c.expected) << c.text;
}

/** A sysfs tree in a temporary directory, removed at the end of its scope. */
struct FakeSysfs {
    fs::path root;
    FakeSysfs() {
        // mkdtemp writes the chosen name over the X characters, so the template must be a writable
        // array.
        char tmpl[] = "/tmp/orvane-sysfs-XXXXXX";
        root = mkdtemp(tmpl);
    }
    ~FakeSysfs() { fs::remove_all(root); }
    void write(const std::string& rel, const std::string& text) {
        fs::path p = root / rel;
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the next reader sees the
        // full text; an existing file is replaced.
        std::ofstream(p) << text;
    }
    void cpu(int n, int pkg, int core) {
        std::string dir = "cpu/cpu" + std::to_string(n) + "/topology/";
        write(dir + "physical_package_id", std::to_string(pkg) + "\n");
        write(dir + "core_id", std::to_string(core) + "\n");
    }
};

TEST(Numa, SysfsCountsOnlineCpusDistinctCoresAndNodes) {
    FakeSysfs sys;
    sys.write("cpu/online", "0-4\n");
    sys.cpu(0, 0, 0);
    sys.cpu(1, 0, 1);
    sys.cpu(2, 0, 0); // second hardware thread of core (0, 0)
    sys.cpu(3, 0, 1);
    sys.cpu(4, 1, 0); // same core id, other package
    sys.cpu(5, 1, 1); // offline
    sys.write("node/online", "0-1\n");

    // CPUs 0 to 4 cover the pairs (0, 0), (0, 1) and (1, 0), hence 3 cores; counting offline CPU 5
    // would give 4.
    Numa::SysfsTopology topo(sys.root.string());
    int nodes = -1, cores = -1, threads = -1;
    ASSERT_TRUE(topo.getCounts(nodes, cores, threads));
    EXPECT_EQ(nodes, 2);
    EXPECT_EQ(cores, 3);
    EXPECT_EQ(threads, 5);

    // A kernel without a node tree: counts, but no node to bind to.
    fs::remove_all(sys.root / "node");
    ASSERT_TRUE(topo.getCounts(nodes, cores, threads));
    EXPECT_EQ(nodes, 0);
    EXPECT_EQ(cores, 3);

    // An online CPU without topology information: the query fails.
    sys.write("cpu/online", "0-6\n");
    // CPU 5 has topology files but CPU 6 has none, and one such CPU is enough.
    EXPECT_FALSE(topo.getCounts(nodes, cores, threads));
}

// An empty set means the mask could not be read.
std::set<int> threadAffinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::set<int> cpus;
    if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set)) cpus.insert(c);
    return cpus;
}

TEST(Numa, SystemCountsAndBinding) {
    int nodes, cores, threads;
    Numa::getConcurrency(nodes, cores, threads);
#if ORVANE_NUMA
    EXPECT_EQ(threads, int(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_GE(cores, 1);
    EXPECT_LE(cores, threads);
    EXPECT_GE(nodes, 0);
#else
    EXPECT_EQ(nodes, 0);
    EXPECT_EQ(cores, 0);
    EXPECT_EQ(threads, 0);
#endif

    // Binding changes the calling thread only, so try it on a thread of its own.
    std::ifstream f("/sys/devices/system/node/node0/cpulist");
    std::string list;
    if (!std::getline(f, list)) GTEST_SKIP() << "no NUMA node tree on this system";
    std::vector<int> node0 = Numa::SysfsTopology::parseList(list);
    // A failed ASSERT in the lambda leaves only the lambda, so the join below is still reached.
    std::thread t([&] {
        std::set<int> before = threadAffinity();
        Numa::SysfsTopology topo;
        EXPECT_FALSE(topo.bindCurrentThread(100000));
        EXPECT_EQ(threadAffinity(), before);
        ASSERT_TRUE(topo.bindCurrentThread(0));
        std::set<int> after = threadAffinity();
        EXPECT_FALSE(after.empty());
        // Binding may only narrow the mask: each CPU left must have been allowed before and belong
        // to node 0.
        for (int c : after) {
            EXPECT_TRUE(before.count(c)) << c;
            EXPECT_NE(std::find(node0.begin(), node0.end(), c), node0.end()) << c;
        }
    });
    t.join();
}

} // namespace
