// The tree of search threads and, in the cluster build, processes. Every node is a Communicator:
// it queues the commands addressed to its owning thread, relays commands down and results,
// statistics and acknowledgements up, and owns the TTStorer its thread's searches store through.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "position.hpp"
#include "searchTreeInfo.hpp"
#include "transpositionTable.hpp"
#include "ttExchange.hpp"

/** A thread's wake-up event. */
class Notifier {
public:
    /** Wakes the waiting thread, or makes its next wait return at once. */
    void notify();
    /** Returns when notified or, unless timeOutMs is -1, after at most timeOutMs milliseconds
     *  (or spuriously); the notification is consumed either way. */
    void wait(int timeOutMs = -1);

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool notified = false; // guarded by mutex
};

/** Thrown on the thread that runs the main search when a helper reports the result of the
 *  current job first. */
class HelperThreadResult : public std::exception {
public:
    explicit HelperThreadResult(int score_) : score(score_) {}
    int score;
};

class Communicator {
public:
    enum CommandType : int32_t {
        ASSIGN_THREADS = 0, // down, process to process only
        INIT_SEARCH = 1,    // down
        START_SEARCH = 2,   // down
        STOP_SEARCH = 3,    // down
        SET_PARAM = 4,      // down, process links only
        QUIT = 5,           // down
        REPORT_RESULT = 6,  // up
        STOP_ACK = 7,       // up
        QUIT_ACK = 8,       // up
        REPORT_STATS = 9,   // up, as a message between processes only
        TT_DATA = 10,       // between processes, written by the entry exchange
        TT_ACK = 11,        // between processes
    };

    /** A message of the tree. Once queued, a command is not changed (except the statistics a
     *  process link merges into a REPORT_STATS still waiting in its send queue).
     *
     *  Wire form: little-endian, no padding. Header: int32 type, int32 jobId, int32
     *  resultScore, byte clearHistory (13 bytes); the derived commands follow with their own
     *  fields. Commands without own fields are the header alone. */
    class Command {
    public:
        static constexpr size_t HEADER_SIZE = 13;

        Command() = default;
        explicit Command(int type_, int jobId_ = -1, int resultScore_ = 0)
            : type(type_), jobId(jobId_), resultScore(resultScore_) {}
        virtual ~Command() = default;

        int32_t type = -1;
        int32_t jobId = -1;        // the helper job of a START_SEARCH or REPORT_RESULT
        int32_t resultScore = 0;   // score of a REPORT_RESULT, count of a TT_ACK
        bool clearHistory = false; // INIT_SEARCH: clear instead of rescaling the history

        /** Bytes the wire form takes. */
        virtual size_t byteSize() const { return HEADER_SIZE; }
        /** Writes the wire form at buffer, which must have room for byteSize() bytes within
         *  capacity; returns the end of what was written. */
        virtual uint8_t* toByteBuf(uint8_t* buffer, size_t capacity) const;
        /** Reads the wire form from [buffer, end); nullptr when it does not fit or holds
         *  impossible values. */
        virtual const uint8_t* fromByteBuf(const uint8_t* buffer, const uint8_t* end);

        /** Decodes a message of length bytes; nullptr for an unknown type or a message whose
         *  counts or sizes do not fit it. A TT_DATA message yields a bare command of that type:
         *  its entries are read by the entry exchange. */
        static std::unique_ptr<Command> createFromByteBuf(const uint8_t* buffer, size_t length);
    };

    class AssignThreadsCommand : public Command {
    public:
        AssignThreadsCommand() : Command(ASSIGN_THREADS) {}
        AssignThreadsCommand(int nThreads_, int firstThreadNo_)
            : Command(ASSIGN_THREADS), nThreads(nThreads_), firstThreadNo(firstThreadNo_) {}
        int32_t nThreads = 0;      // threads of the receiving process's subtree
        int32_t firstThreadNo = 0; // global number of its first thread
        size_t byteSize() const override { return HEADER_SIZE + 8; }
        uint8_t* toByteBuf(uint8_t* buffer, size_t capacity) const override;
        const uint8_t* fromByteBuf(const uint8_t* buffer, const uint8_t* end) override;
    };

    class InitSearchCommand : public Command {
    public:
        InitSearchCommand() : Command(INIT_SEARCH) {}
        SerializedPosition posData;
        /** The whole list, with room behind posHashListSize for the searches' own paths. */
        std::vector<uint64_t> posHashList;
        int32_t posHashListSize = 0;
        int32_t whiteContempt = 0;
        size_t byteSize() const override { return HEADER_SIZE + 52 + 8 * posHashList.size(); }
        uint8_t* toByteBuf(uint8_t* buffer, size_t capacity) const override;
        const uint8_t* fromByteBuf(const uint8_t* buffer, const uint8_t* end) override;
    };

    class StartSearchCommand : public Command {
    public:
        StartSearchCommand() : Command(START_SEARCH) {}
        /** The root record of the sending search; its current move is the move to search. Move
         *  ordering scores do not travel on the wire. */
        SearchTreeInfo sti;
        int32_t alpha = 0;
        int32_t beta = 0;
        int32_t depth = 0;
        size_t byteSize() const override { return HEADER_SIZE + 36; }
        uint8_t* toByteBuf(uint8_t* buffer, size_t capacity) const override;
        const uint8_t* fromByteBuf(const uint8_t* buffer, const uint8_t* end) override;
    };

    class SetParamCommand : public Command {
    public:
        SetParamCommand() : Command(SET_PARAM) {}
        std::string name;
        std::string value;
        size_t byteSize() const override { return HEADER_SIZE + 8 + name.size() + value.size(); }
        uint8_t* toByteBuf(uint8_t* buffer, size_t capacity) const override;
        const uint8_t* fromByteBuf(const uint8_t* buffer, const uint8_t* end) override;
    };

    class ReportStatsCommand : public Command {
    public:
        ReportStatsCommand() : Command(REPORT_STATS) {}
        uint64_t nodesSearched = 0;
        uint64_t tbHits = 0;
        size_t byteSize() const override { return HEADER_SIZE + 16; }
        uint8_t* toByteBuf(uint8_t* buffer, size_t capacity) const override;
        const uint8_t* fromByteBuf(const uint8_t* buffer, const uint8_t* end) override;
    };

    /** How Communicator::poll hands commands to the owning thread; every operation does
     *  nothing unless overridden. */
    class CommandHandler {
    public:
        virtual void assignThreads(int /*nThreads*/, int /*firstThreadNo*/) {}
        virtual void initSearch(const Position& /*pos*/,
                                const std::vector<uint64_t>& /*posHashList*/,
                                int /*posHashListSize*/, bool /*clearHistory*/,
                                int /*whiteContempt*/) {}
        virtual void startSearch(int /*jobId*/, const SearchTreeInfo& /*sti*/, int /*alpha*/,
                                 int /*beta*/, int /*depth*/) {}
        virtual void stopSearch() {}
        virtual void setParam(const std::string& /*name*/, const std::string& /*value*/) {}
        virtual void quit() {}
        virtual void reportResult(int /*jobId*/, int /*score*/) {}
        virtual void stopAck() {}
        virtual void quitAck() {}

    protected:
        ~CommandHandler() = default;
    };

    /** Registers with parent, if any. */
    Communicator(Communicator* parent, TranspositionTable& tt);
    /** Leaves the parent's children. */
    virtual ~Communicator();
    Communicator(const Communicator&) = delete;
    Communicator& operator=(const Communicator&) = delete;

    void addChild(Communicator* child);
    /** Drops every occurrence of child; the others keep their order. */
    void removeChild(Communicator* child);

    TTStorer& getTTStorer() { return ttStorer; }
    Communicator* getParent() const { return parent; }

    // Tree operations, run on the sending node. They read children without the lock: the set
    // of children changes only between searches.
    void sendAssignThreads(int nThreads, int firstThreadNo);
    /** Gives each process child, in order, its count and the thread numbers that follow this
     *  process's nThisNode threads, which start at firstThreadNo; thread children get
     *  nothing. */
    void sendAssignThreadsToNodes(int nThisNode, int firstThreadNo,
                                  const std::vector<int>& nChildThreads);
    /** Also resets the collected statistics. */
    void sendInitSearch(const Position& pos, const std::vector<uint64_t>& posHashList,
                        int posHashListSize, bool clearHistory, int whiteContempt);
    void sendStartSearch(int jobId, const SearchTreeInfo& sti, int alpha, int beta, int depth);
    /** Marks this node's thread and every child as owing a stop acknowledgement. */
    void sendStopSearch();
    /** To every child when toAll, else to the process children only. */
    void sendSetParam(const std::string& name, const std::string& value, bool toAll);
    void sendQuit();
    void sendReportResult(int jobId, int score);
    /** propagate (with a parent): these increments plus what the children reported since the
     *  last collection go to the parent; otherwise they are added to this node's counters. */
    void sendReportStats(uint64_t nodesSearched, uint64_t tbHits, bool propagate);
    /** child: a child's acknowledgement arrived; else this node's own thread has stopped.
     *  Once both are complete the acknowledgement goes to the parent. */
    void sendStopAck(bool child);
    void forwardStopAck();
    void sendQuitAck();
    void forwardQuitAck();

    /** Runs the links' receive and send passes, then hands every queued command to handler,
     *  without holding the lock. Only the owning thread polls. */
    void poll(CommandHandler& handler);

    // Acknowledgement state, owned by the thread that polls this node.
    bool getStopAckWaitSelf() const { return stopAckWaitSelf; }
    int getStopAckWaitChildren() const { return stopAckWaitChildren; }
    /** -1 until a quit is sent, then the acknowledgements still outstanding. */
    int getQuitAckWaitChildren() const { return quitAckWaitChildren; }

    /** Statistics reported from below and not yet collected. */
    uint64_t getNodesSearched() const { return nodesSearched.load(std::memory_order_relaxed); }
    uint64_t getTbHits() const { return tbHits.load(std::memory_order_relaxed); }

    // Delivery of one command to this node, run on the sending thread.
    virtual TTReceiver* getTTReceiver() = 0;
    /** Index of a process link among its process's child links; -1 for other nodes. */
    virtual int clusterChildNo() const = 0;
    virtual void doSendAssignThreads(int nThreads, int firstThreadNo) = 0;
    virtual void doSendInitSearch(const Position& pos, const std::vector<uint64_t>& posHashList,
                                  int posHashListSize, bool clearHistory, int whiteContempt) = 0;
    virtual void doSendStartSearch(int jobId, const SearchTreeInfo& sti, int alpha, int beta,
                                   int depth) = 0;
    virtual void doSendStopSearch() = 0;
    virtual void doSendSetParam(const std::string& name, const std::string& value) = 0;
    virtual void doSendQuit() = 0;
    virtual void doSendReportResult(int jobId, int score) = 0;
    virtual void doSendReportStats(uint64_t nodesSearched, uint64_t tbHits) = 0;
    /** Adds the uncollected statistics to the arguments and resets them. */
    virtual void retrieveStats(uint64_t& nodesSearched, uint64_t& tbHits) = 0;
    virtual void doSendStopAck() = 0;
    virtual void doSendQuitAck() = 0;
    /** Pass 0 receives, pass 1 sends on process links; threads links do nothing. */
    virtual void doPoll(int pass) = 0;
    virtual void notifyThread() = 0;

protected:
    /** Drops queued START_SEARCH, STOP_SEARCH and REPORT_RESULT commands before a new job or a
     *  stop is queued, so that a node never starts a superseded job. The caller holds the
     *  mutex (thread links) or owns the queue (process links). */
    void purgeQueue();

    Communicator* const parent;          // not owned; none at the root of a tree
    std::vector<Communicator*> children; // not owned; changed under mutex
    TTStorer ttStorer;
    std::deque<std::shared_ptr<Command>> cmdQueue; // oldest first; guarded by mutex
    std::mutex mutex;

    // Owned by the thread that polls this node.
    bool stopAckWaitSelf = false;
    int stopAckWaitChildren = 0;
    int quitAckWaitChildren = -1;

    std::atomic<uint64_t> nodesSearched{0};
    std::atomic<uint64_t> tbHits{0};
};

/** Links two threads of one process: commands go into this node's queue and wake its owner. */
class ThreadCommunicator : public Communicator {
public:
    /** createTTReceiver: this is thread 0 of a process, which in the cluster build inserts the
     *  entries arriving from other processes. */
    ThreadCommunicator(Communicator* parent, TranspositionTable& tt, Notifier& notifier,
                       bool createTTReceiver);
    /** Another thread takes the node over. */
    void setNotifier(Notifier& notifier);

    TTReceiver* getTTReceiver() override { return ttReceiver.get(); }
    int clusterChildNo() const override { return -1; }
    void doSendAssignThreads(int nThreads, int firstThreadNo) override;
    void doSendInitSearch(const Position& pos, const std::vector<uint64_t>& posHashList,
                          int posHashListSize, bool clearHistory, int whiteContempt) override;
    void doSendStartSearch(int jobId, const SearchTreeInfo& sti, int alpha, int beta,
                           int depth) override;
    void doSendStopSearch() override;
    void doSendSetParam(const std::string& name, const std::string& value) override;
    void doSendQuit() override;
    void doSendReportResult(int jobId, int score) override;
    /** Adds to the counters; queues nothing. */
    void doSendReportStats(uint64_t nodesSearched, uint64_t tbHits) override;
    void retrieveStats(uint64_t& nodesSearched, uint64_t& tbHits) override;
    void doSendStopAck() override;
    void doSendQuitAck() override;
    void doPoll(int) override {}
    void notifyThread() override;

private:
    void queue(std::shared_ptr<Command> cmd, bool purge);

    Notifier* notifier; // guarded by mutex; woken while the mutex is held
    std::unique_ptr<TTReceiver> ttReceiver;
};
