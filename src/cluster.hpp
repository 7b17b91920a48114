// The layer that spreads one search over the processes of an MPI job. The processes form a
// 4-ary tree by rank; every process runs its own thread tree below its link to the parent
// process, and the links (MPICommunicator) carry the tree's commands and batches of table
// entries. Builds without cluster support are a cluster of one: rank 0, no links, no MPI.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "parallel.hpp"
#include "transpositionTable.hpp"
#include "ttExchange.hpp"

/** The local end of a link to another process. Its command queue is a send queue that is
 *  turned into non-blocking messages; what arrives from the peer is replayed into the local
 *  tree. All message traffic is driven by the thread that polls the local thread-0
 *  communicator; delivery from any other thread only queues. */
class MPICommunicator : public Communicator {
public:
    /** Largest message between two processes, in bytes. */
    static constexpr int MAX_MSG = 8192;
    /** Messages received, and sent, per poll pass at most. */
    static constexpr int MAX_PER_PASS = 100;

    /** What a link needs of the message layer: byte messages to and from its peer, at most one
     *  send and one receive in flight. MPI in the cluster build; tests join links within one
     *  process. */
    class Channel {
    public:
        virtual ~Channel() = default;
        /** The bytes stay untouched until sendDone has reported the send complete. */
        virtual void startSend(const uint8_t* msg, int length) = 0;
        virtual bool sendDone() = 0;
        virtual void startRecv(uint8_t* buf, int capacity) = 0;
        /** True once the posted receive holds a message; length is its byte count. */
        virtual bool recvDone(int& length) = 0;
        /** Withdraws the posted receive. */
        virtual void cancelRecv() = 0;
    };

    /** childNo: index of the peer among this process's child processes, -1 for the link to
     *  the parent process. driver: the thread that polls the links. */
    MPICommunicator(Communicator* parent, TranspositionTable& tt, int myRank, int peerRank,
                    int childNo, std::unique_ptr<Channel> channel, std::thread::id driver);
    ~MPICommunicator() override;

    TTReceiver* getTTReceiver() override { return &ttReceiver; }
    ClusterTTReceiver& getClusterTTReceiver() { return ttReceiver; }
    int clusterChildNo() const override { return childNo; }
    int getPeerRank() const { return peerRank; }

    /** A peer without threads wants no entries. */
    void doSendAssignThreads(int nThreads, int firstThreadNo) override;
    void doSendInitSearch(const Position& pos, const std::vector<uint64_t>& posHashList,
                          int posHashListSize, bool clearHistory, int whiteContempt) override;
    void doSendStartSearch(int jobId, const SearchTreeInfo& sti, int alpha, int beta,
                           int depth) override;
    void doSendStopSearch() override;
    /** Queues nothing when the change does not fit into one message (see fitsInMessage). */
    void doSendSetParam(const std::string& name, const std::string& value) override;
    void doSendQuit() override;
    void doSendReportResult(int jobId, int score) override;
    /** Adds to the REPORT_STATS still waiting in the send queue, or queues one. */
    void doSendReportStats(uint64_t nodesSearched, uint64_t tbHits) override;
    void retrieveStats(uint64_t& nodesSearched, uint64_t& tbHits) override;
    void doSendStopAck() override;
    void doSendQuitAck() override;
    void doPoll(int pass) override;
    void notifyThread() override {}

    /** The send pass: commands first, then, with nothing else to send, a batch of entries. */
    void mpiSend();
    /** The receive pass; answers the entry batches it took in with one TT_ACK. */
    void mpiRecv();

    /** Nothing waits to be sent and no send is in flight. Driver thread. */
    bool idle();
    /** Withdraws a posted receive; the link is not used afterwards. */
    void shutdown();

    /** A QUIT or QUIT_ACK has arrived: no further receive is posted. */
    bool hasQuit() const { return quitFlag; }
    /** Commands waiting in the send queue. */
    size_t queuedCommands();

    /** An option change fits into one message between processes. */
    static bool fitsInMessage(const std::string& name, const std::string& value) {
        return name.size() + value.size() + 32 <= size_t(MAX_MSG - 1);
    }

    /** Table entries sent to and received from the peer. */
    uint64_t getEntriesSent() const { return entriesSent.load(std::memory_order_relaxed); }
    uint64_t getEntriesReceived() const { return entriesReceived.load(std::memory_order_relaxed); }

private:
    void queueCommand(std::shared_ptr<Command> cmd, bool purge);
    /** Acts on one received message; counts the entry batches in nTTData. */
    void handleMessage(int length, int& nTTData);

    const int myRank;
    const int peerRank;
    const int childNo;
    std::unique_ptr<Channel> channel;
    const std::thread::id driver;
    ClusterTTReceiver ttReceiver;

    // Driver thread only.
    bool sendBusy = false;
    bool recvBusy = false;
    bool quitFlag = false; // QUIT or QUIT_ACK received
    // Guarded by mutex, like the send queue: a QUIT or QUIT_ACK is queued, so nothing more is
    // queued behind it and no entry batch starts, since the peer reads no further.
    bool quitQueued = false;

    std::atomic<uint64_t> entriesSent{0};
    std::atomic<uint64_t> entriesReceived{0};

    uint8_t sendBuf[MAX_MSG];
    uint8_t recvBuf[MAX_MSG];
};

class Cluster {
public:
    /** Physical cores and hardware threads of one process, or summed over one tree level. */
    struct Concurrency {
        int cores = 1;
        int threads = 1;
    };

    /** The process-wide object, created on first use. */
    static Cluster& instance();

    /** Called first thing by the program entry with its arguments. In the cluster build it
     *  joins the MPI job, takes the census of cores and threads and, on the root, prints it.
     *  Runs before any other thread exists. */
    void init(int* argc, char*** argv);
    /** Counts the census takes for this process instead of the machine's: for benchmarks that
     *  split one machine into several processes. Before init. */
    void setConcurrency(const Concurrency& c) {
        concurrencyOverride = c;
        hasConcurrencyOverride = true;
    }
    /** Called by the program entry before it returns: sends what the links still hold, then
     *  leaves the MPI job. Nothing calls MPI afterwards. */
    void finalize();

    /** The root process, the one that talks UCI. */
    bool isMasterNode() const { return rank == 0; }
    int numberOfNodes() const { return size; }
    int getRank() const { return rank; }

    /** Global number of this process's first thread; set by the thread assignment. */
    int getFirstThreadNo() const { return firstThreadNo; }
    void setFirstThreadNo(int n) { firstThreadNo = n; }

    /** Splits nThreads over this process and its child subtrees. */
    void assignThreads(int nThreads, int& nThisNode, std::vector<int>& nChildThreads) const;

    /** The link to the parent process; none at the root. */
    Communicator* createParentCommunicator(TranspositionTable& tt);
    /** One link per child process, registered as children of localComm. */
    void createChildCommunicators(Communicator* localComm, TranspositionTable& tt);
    /** Lets every communicator among localComm and the links pass table entries to every
     *  other one of them. */
    void connectAllReceivers(Communicator* localComm);
    /** Lets a worker thread's communicator pass table entries to every link. */
    void connectClusterReceivers(Communicator* comm);
    /** Inserts entries from other processes into tt; none without cluster support. */
    std::unique_ptr<TTReceiver> createLocalTTReceiver(TranspositionTable& tt);

    /** After the quit: keeps passing the links until everything queued has gone out, for at
     *  most timeoutMs. Driver thread. */
    void drainLinks(int timeoutMs = 5000);
    /** Releases the links to the child processes, which name the local thread-0
     *  communicator as their parent: called before that communicator goes away. */
    void releaseChildLinks();

    /** Table entries this process sent to and received from other processes. */
    void getExchangeStats(uint64_t& entriesSent, uint64_t& entriesReceived) const;

    // The rules of the job, free of MPI.

    /** Parent rank of rank in the 4-ary process tree; -1 for the root. */
    static int parentRankOf(int rank);
    /** Child ranks of rank in a job of size processes, ascending. */
    static std::vector<int> childRanksOf(int rank, int size);
    /** The receiver wiring of one process: every communicator among local and the links gets
     *  the receivers of all the others, so that entries spread to every other process and
     *  never back to the one they came from. */
    static void connectReceivers(Communicator* local, Communicator* parentLink,
                                 const std::vector<Communicator*>& childLinks);
    /** Counts as they are used: at least one core, threads at least cores, both bounded. */
    static Concurrency clamp(int cores, int threads);
    /** The census message a process sends its parent: its own pair, then the sums of its
     *  children's arrays level by level. */
    static std::vector<int> censusMessage(const Concurrency& own,
                                          const std::vector<std::vector<Concurrency>>& children);
    /** A child's census message read as pairs; an odd last value is ignored and the counts are
     *  made sane. */
    static std::vector<Concurrency> readCensus(const std::vector<int>& msg);
    /** Core and thread totals of this process and everything below it. */
    static void censusTotals(const Concurrency& own,
                             const std::vector<std::vector<Concurrency>>& children, int64_t& cores,
                             int64_t& threads);
    /** The distribution of n threads: physical cores first, own ones before the children's
     *  level by level, then hyperthreads in proportion, then whole multiples. */
    static void assignThreads(int n, const Concurrency& own,
                              const std::vector<std::vector<Concurrency>>& children, int& nThisNode,
                              std::vector<int>& nChildThreads);

private:
    Cluster() = default;
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    void computeConcurrency();
    std::unique_ptr<MPICommunicator::Channel> createChannel(int peer);

    int rank = 0;
    int size = 1;
    int firstThreadNo = 0;
    int parentRank = -1;
    std::vector<int> childRanks;
    std::unique_ptr<MPICommunicator> parentComm;
    std::vector<std::unique_ptr<MPICommunicator>> childComms;
    Concurrency thisConcurrency;
    std::vector<std::vector<Concurrency>> childConcurrency;

    Concurrency concurrencyOverride;
    bool hasConcurrencyOverride = false;
    uint64_t releasedSent = 0; // entry counts of the links already released
    uint64_t releasedReceived = 0;

    std::thread::id driver;      // the thread that initialised MPI and polls the links
    bool mpiInitialized = false; // MPI_Init_thread has run
    bool mpiFinalized = false;   // and MPI_Finalize: no MPI call after it
};
