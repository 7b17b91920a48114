/*
 * Reads CPU, core and node lists from sysfs, builds a table from thread number to node, and pins
 * calling threads by that table. The Numa constructor asks its topology for the counts once;
 * bindThread later looks up a node and passes it back to the same topology, which pins to the
 * node's CPUs that were already permitted when the topology was built. When the counts or a list
 * cannot be read, the result is an empty table or an unbound thread, not an error. The build
 * switch selects either sysfs or a stub that reports nothing.
 */
#include "numa.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <utility>

namespace {

// An empty file counts as read, so callers must judge the parsed content. When the file cannot be
// opened, text keeps its old value.
bool readFile(const std::string& path, std::string& text) {
    std::ifstream f(path);
    if (!f) return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    text = ss.str();
    return !f.bad();
}

bool readInt(const std::string& path, long& value) {
    std::string text;
    if (!readFile(path, text)) return false;
    std::istringstream is(text);
    return bool(is >> value);
}

/** A CPU set large enough for any CPU number in cpus; the caller frees it with CPU_FREE. */
cpu_set_t* makeCpuSet(const std::vector<int>& cpus, size_t& bytes) {
    int maxCpu = 0;
    for (int c : cpus) maxCpu = std::max(maxCpu, c);
    // Sized by the highest CPU number, not by how many there are: CPUs 2 and 70 need 71 bits,
    // which CPU_ALLOC_SIZE rounds up to whole words.
    cpu_set_t* set = CPU_ALLOC(maxCpu + 1);
    if (!set) return nullptr;
    bytes = CPU_ALLOC_SIZE(maxCpu + 1);
    CPU_ZERO_S(bytes, set);
    for (int c : cpus) CPU_SET_S(c, bytes, set);
    return set;
}

/** The CPUs the calling thread may run on; empty when the system does not say. */
std::vector<int> currentAffinity() {
    std::vector<int> cpus;
    // Doubles the set from 1024 CPUs until the kernel accepts its size, giving up beyond 1048576.
    for (int n = 1024; n <= (1 << 20); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (!set) return cpus;
        size_t bytes = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(bytes, set);
        if (sched_getaffinity(0, bytes, set) == 0) {
            for (int c = 0; c < n; c++)
                if (CPU_ISSET_S(c, bytes, set)) cpus.push_back(c);
            CPU_FREE(set);
            return cpus;
        }
        // Saved first because CPU_FREE may overwrite errno.
        int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) // EINVAL: the set is too small for the kernel's CPU count
            return cpus;
    }
    return cpus;
}

#if !ORVANE_NUMA
class NoTopology : public Numa::Topology {
public:
    bool getCounts(int&, int&, int&) override { return false; }
    bool bindCurrentThread(int) override { return false; }
};
#endif

Numa::Topology& systemTopology() {
#if ORVANE_NUMA
    static Numa::SysfsTopology topology;
#else
    static NoTopology topology;
#endif
    return topology;
}

} // namespace

Numa::SysfsTopology::SysfsTopology(std::string root_)
    : root(std::move(root_)), allowedCpus(currentAffinity()) {}

// For "0-3,8" with a newline, the newline is trimmed, the range yields 0, 1, 2, 3 and the comma
// leads on to 8. Empty text gives the same empty result as malformed text.
std::vector<int> Numa::SysfsTopology::parseList(const std::string& text) {
    std::vector<int> result;
    size_t i = 0, n = text.size();
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ')) n--;
    auto readNum = [&](long& v) {
        size_t start = i;
        v = 0;
        while (i < n && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + (text[i++] - '0');
            // Checked after each digit, so v cannot overflow and a range cannot expand beyond
            // about a million entries.
            if (v > (1 << 20)) return false;
        }
        return i > start;
    };
    while (i < n) {
        long lo, hi;
        if (!readNum(lo)) return {};
        hi = lo;
        if (i < n && text[i] == '-') {
            i++;
            if (!readNum(hi) || hi < lo) return {};
        }
        for (long c = lo; c <= hi; c++) result.push_back(int(c));
        if (i < n) {
            if (text[i] != ',') return {};
            i++;
        }
    }
    return result;
}

bool Numa::SysfsTopology::getCounts(int& nodes, int& cores, int& threads) {
    std::string text;
    if (!readFile(root + "/cpu/online", text)) return false;
    std::vector<int> cpus = parseList(text);
    if (cpus.empty()) return false;
    // Core ids may repeat between packages, so the pair identifies a core. Two packages with cores
    // 0 to 3 and two threads each give 16 CPUs but 8 pairs.
    std::set<std::pair<long, long>> coreIds;
    for (int c : cpus) {
        std::string dir = root + "/cpu/cpu" + std::to_string(c) + "/topology/";
        long pkg, core;
        if (!readInt(dir + "physical_package_id", pkg) || !readInt(dir + "core_id", core))
            return false;
        coreIds.insert({pkg, core});
    }
    // A kernel without NUMA support has no node tree: no nodes, so nothing is bound, while the
    // core and thread counts still serve the cluster census.
    int nodeCount = 0;
    if (readFile(root + "/node/online", text)) nodeCount = int(parseList(text).size());
    nodes = nodeCount;
    cores = int(coreIds.size());
    threads = int(cpus.size());
    return true;
}

bool Numa::SysfsTopology::bindCurrentThread(int node) {
    std::string text;
    if (!readFile(root + "/node/node" + std::to_string(node) + "/cpulist", text)) return false;
    std::set<int> allowed(allowedCpus.begin(), allowedCpus.end());
    std::vector<int> cpus;
    for (int c : parseList(text))
        if (allowed.count(c)) cpus.push_back(c);
    // A node without any permitted CPU is refused here, before the affinity is touched.
    if (cpus.empty()) return false;
    size_t bytes = 0;
    cpu_set_t* set = makeCpuSet(cpus, bytes);
    if (!set) return false;
    bool ok = pthread_setaffinity_np(pthread_self(), bytes, set) == 0;
    CPU_FREE(set);
    return ok;
}

Numa& Numa::instance() {
    static Numa inst(systemTopology());
    return inst;
}

void Numa::getConcurrency(int& nodes, int& cores, int& threads) {
    nodes = cores = threads = 0;
    int n = 0, c = 0, t = 0;
    // Local counts keep the outputs at 0 even if a failing topology has written some of them.
    if (systemTopology().getCounts(n, c, t)) {
        nodes = n;
        cores = c;
        threads = t;
    }
}

// With 2 nodes, 8 cores and 16 threads, threads 0-3 get node 0, 4-7 get node 1, and 8-15 alternate
// between 0 and 1. Rejecting nodes <= 0 also protects the divisions below.
Numa::Numa(Topology& topology_) : topology(topology_) {
    int nodes = 0, cores = 0, threads = 0;
    if (!topology.getCounts(nodes, cores, threads) || nodes <= 0 || cores < 0 || threads < 0)
        return;
    // Physical cores first, node by node; cores left over by the division get no entry.
    for (int i = 0; i < nodes; i++) threadToNode.insert(threadToNode.end(), cores / nodes, i);
    // Then the second hardware threads, cycling over the nodes.
    for (int j = 0; j < threads - cores; j++) threadToNode.push_back(j % nodes);
}

void Numa::disable() {
    // With an empty table nodeForThread() returns -1 for every number, which turns bindThread()
    // into a no-op.
    threadToNode.clear();
}

int Numa::nodeForThread(int threadNo) const {
    if (threadNo < 0 || threadNo >= int(threadToNode.size())) return -1;
    return threadToNode[threadNo];
}

void Numa::bindThread(int threadNo) const {
    int node = nodeForThread(threadNo);
    if (node >= 0) topology.bindCurrentThread(node);
}
