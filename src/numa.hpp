// Counts the machine's NUMA nodes, physical cores and hardware threads, and binds each search
// thread to a node so that the threads of one process fill the physical cores node by node
// before they use the second hardware thread of any core.
#pragma once

#include <string>
#include <vector>

class Numa {
public:
    /** Where the machine's layout comes from and how the calling thread is pinned. The engine
     *  uses the operating system's; tests supply their own. */
    class Topology {
    public:
        virtual ~Topology() = default;
        /** Node, physical core and hardware thread counts; false when the system cannot tell. */
        virtual bool getCounts(int& nodes, int& cores, int& threads) = 0;
        /** Restricts the calling thread to the CPUs of node that the process may run on; false,
         *  with the affinity unchanged, when that is not possible. */
        virtual bool bindCurrentThread(int node) = 0;
    };

    /** Linux topology read from a sysfs tree ("/sys/devices/system" on a live system): threads
     *  are the online CPUs, cores their distinct (package, core) ids, nodes the online nodes.
     *  The CPUs the process may run on are taken when the object is built, before any thread
     *  has been bound. */
    class SysfsTopology : public Topology {
    public:
        explicit SysfsTopology(std::string root = "/sys/devices/system");
        bool getCounts(int& nodes, int& cores, int& threads) override;
        bool bindCurrentThread(int node) override;

        /** Parses a CPU or node list such as "0-3,8,10-11"; empty for malformed text. */
        static std::vector<int> parseList(const std::string& text);

    private:
        std::string root;
        std::vector<int> allowedCpus;
    };

    /** Built on first use from the system's topology (no nodes in builds without NUMA
     *  support). */
    static Numa& instance();

    /** Counts of this machine; all 0 when they cannot be queried or the build has no NUMA
     *  support. */
    static void getConcurrency(int& nodes, int& cores, int& threads);

    explicit Numa(Topology& topology);

    /** No thread is bound from now on. Called before any search thread starts. */
    void disable();

    /** The node of a node-local thread number, or -1 when that thread is not bound. */
    int nodeForThread(int threadNo) const;

    /** Binds the calling thread to the node of threadNo, if it has one. Failures are ignored. */
    void bindThread(int threadNo) const;

private:
    Topology& topology;
    /** Node of each thread number. Filled by the constructor, emptied by disable() before
     *  threads start, read-only afterwards, so no lock. */
    std::vector<int> threadToNode;
};
