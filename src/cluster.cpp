/*
 * Links the processes of a cluster job into a tree with up to four children per process, and
 * carries search commands and transposition table entries along its edges. Any thread may queue a
 * command on a link, but just the driver thread moves bytes, through mpiSend and mpiRecv; a
 * received command is handed to the send functions of Communicator, or to the parent communicator,
 * to travel on. Cluster::init must come first, since it sets the ranks that the links are made
 * from and gathers the core and thread counts that assignThreads divides by. At the end the links
 * are drained and shut down before MPI is finalized. Without ORVANE_CLUSTER no MPI call is
 * compiled in.
 */
#include "cluster.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <climits>
#include <iostream>

#include "numa.hpp"

#if ORVANE_CLUSTER
#include <mpi.h>
#endif

namespace {

/** Counts beyond this are no machine's; they keep the sums within range. */
constexpr int MAX_COUNT = 1 << 20;
/** Levels of a census message read at most: a 4-ary tree of any real job is far shallower. */
constexpr size_t MAX_LEVELS = 64;

#if ORVANE_CLUSTER
/** A link's messages over MPI: tag 0, MPI_BYTE, MPI_COMM_WORLD. */
class MpiChannel : public MPICommunicator::Channel {
public:
    explicit MpiChannel(int peer_) : peer(peer_) {}
    // A receive still posted here would let MPI write into the link's buffer after it is gone, so
    // cancelRecv must have run or the last receive must have completed.
    ~MpiChannel() override { assert(recvReq == MPI_REQUEST_NULL); }

    // MPI_Isend returns before the bytes are taken, so msg must stay unchanged until sendDone
    // returns true.
    void startSend(const uint8_t* msg, int length) override {
        MPI_Isend(const_cast<uint8_t*>(msg), length, MPI_BYTE, peer, 0, MPI_COMM_WORLD, &sendReq);
    }
    // A completed MPI_Test resets the request to MPI_REQUEST_NULL, and testing that again also
    // reports completion.
    bool sendDone() override {
        int flag = 0;
        MPI_Test(&sendReq, &flag, MPI_STATUS_IGNORE);
        return flag != 0;
    }
    // The census in computeConcurrency uses tag 0 as well, so it has to be over before the first
    // receive is posted, or this receive could take a census message.
    void startRecv(uint8_t* buf, int capacity) override {
        MPI_Irecv(buf, capacity, MPI_BYTE, peer, 0, MPI_COMM_WORLD, &recvReq);
    }
    // Sets length only when it returns true. A count MPI cannot express becomes -1, which
    // handleMessage drops as too short.
    bool recvDone(int& length) override {
        int flag = 0;
        MPI_Status status;
        MPI_Test(&recvReq, &flag, &status);
        if (!flag) return false;
        int count = -1;
        MPI_Get_count(&status, MPI_BYTE, &count);
        length = count == MPI_UNDEFINED ? -1 : count;
        return true;
    }
    void cancelRecv() override {
        if (recvReq == MPI_REQUEST_NULL) return;
        // MPI_Cancel only requests the cancellation; the wait completes the request, after which
        // MPI no longer touches the buffer. A message that arrived first is discarded.
        MPI_Cancel(&recvReq);
        MPI_Wait(&recvReq, MPI_STATUS_IGNORE);
    }

private:
    const int peer;
    MPI_Request sendReq = MPI_REQUEST_NULL;
    MPI_Request recvReq = MPI_REQUEST_NULL;
};
#endif

} // namespace

// ---------------------------------------------------------------------------------------------
// MPICommunicator

MPICommunicator::MPICommunicator(Communicator* parent, TranspositionTable& tt, int myRank_,
                                 int peerRank_, int childNo_, std::unique_ptr<Channel> channel_,
                                 std::thread::id driver_)
    : Communicator(parent, tt), myRank(myRank_), peerRank(peerRank_), childNo(childNo_),
      channel(std::move(channel_)), driver(driver_),
      ttReceiver(Communicator::TT_DATA, peerRank_, ttStorer) {}

MPICommunicator::~MPICommunicator() = default;

// Once QUIT or QUIT_ACK is queued, later commands are dropped, so it stays the last one on the
// link. The purge and the append share one lock, so no other thread can slip a command in between.
void MPICommunicator::queueCommand(std::shared_ptr<Command> cmd, bool purge) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (quitQueued) return;
        if (purge) purgeQueue();
        if (cmd->type == QUIT || cmd->type == QUIT_ACK) quitQueued = true;
        cmdQueue.push_back(std::move(cmd));
    }
    // Other threads leave the command for the driver's next poll. The lock must be released by
    // now, because mpiSend takes the same non-recursive mutex.
    if (std::this_thread::get_id() == driver) mpiSend();
}

void MPICommunicator::doSendAssignThreads(int nThreads, int firstThreadNo) {
    // A subtree given 0 threads has its table receiver disabled; a later assignment with threads
    // passes false and so lifts this.
    ttReceiver.setDisabled(nThreads == 0);
    queueCommand(std::make_shared<AssignThreadsCommand>(nThreads, firstThreadNo), false);
}

void MPICommunicator::doSendInitSearch(const Position& pos,
                                       const std::vector<uint64_t>& posHashList,
                                       int posHashListSize, bool clearHistory, int whiteContempt) {
    auto cmd = std::make_shared<InitSearchCommand>();
    pos.serialize(cmd->posData);
    cmd->posHashList = posHashList;
    cmd->posHashListSize = posHashListSize;
    cmd->clearHistory = clearHistory;
    cmd->whiteContempt = whiteContempt;
    queueCommand(std::move(cmd), false);
}

// Starting and stopping a search are the two commands that purge the queue before they are
// appended.
void MPICommunicator::doSendStartSearch(int jobId, const SearchTreeInfo& sti, int alpha, int beta,
                                        int depth) {
    auto cmd = std::make_shared<StartSearchCommand>();
    cmd->jobId = jobId;
    cmd->sti = sti;
    cmd->alpha = alpha;
    cmd->beta = beta;
    cmd->depth = depth;
    queueCommand(std::move(cmd), true);
}

void MPICommunicator::doSendStopSearch() {
    queueCommand(std::make_shared<Command>(STOP_SEARCH), true);
}

// A pair too long for one message is dropped here and never takes a place in the queue.
void MPICommunicator::doSendSetParam(const std::string& name, const std::string& value) {
    if (!fitsInMessage(name, value)) return;
    auto cmd = std::make_shared<SetParamCommand>();
    cmd->name = name;
    cmd->value = value;
    queueCommand(std::move(cmd), false);
}

void MPICommunicator::doSendQuit() {
    queueCommand(std::make_shared<Command>(QUIT), false);
}

void MPICommunicator::doSendReportResult(int jobId, int score) {
    queueCommand(std::make_shared<Command>(REPORT_RESULT, jobId, score), false);
}

// Adds to a report still waiting in the queue instead of appending another, so a slow link does
// not pile them up: 1000 nodes waiting and 500 new ones leave as one report of 1500. The sum must
// change under the lock, since the driver may be popping that very command.
void MPICommunicator::doSendReportStats(uint64_t nodes, uint64_t hits) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (quitQueued) return;
        auto it =
            std::find_if(cmdQueue.begin(), cmdQueue.end(),
                         [](const std::shared_ptr<Command>& c) { return c->type == REPORT_STATS; });
        if (it != cmdQueue.end()) {
            // The link's own command, not shared with any other queue.
            auto& stats = static_cast<ReportStatsCommand&>(**it);
            stats.nodesSearched += nodes;
            stats.tbHits += hits;
        } else {
            auto cmd = std::make_shared<ReportStatsCommand>();
            cmd->nodesSearched = nodes;
            cmd->tbHits = hits;
            cmdQueue.push_back(std::move(cmd));
        }
    }
    if (std::this_thread::get_id() == driver) mpiSend();
}

void MPICommunicator::retrieveStats(uint64_t&, uint64_t&) {
    assert(false); // statistics pass through a link, they are not collected there
}

void MPICommunicator::doSendStopAck() {
    queueCommand(std::make_shared<Command>(STOP_ACK), false);
}

void MPICommunicator::doSendQuitAck() {
    queueCommand(std::make_shared<Command>(QUIT_ACK), false);
}

// Pass 0 receives and any other pass sends. A caller that runs pass 0 over all links before the
// next pass thus sends on, in the same round, what has just come in.
void MPICommunicator::doPoll(int pass) {
    if (pass == 0)
        mpiRecv();
    else
        mpiSend();
}

size_t MPICommunicator::queuedCommands() {
    std::lock_guard<std::mutex> lock(mutex);
    return cmdQueue.size();
}

// Also collects the completion of the last send, so it belongs to the driver thread like mpiSend.
// Table entries still waiting in ttReceiver do not count as work.
bool MPICommunicator::idle() {
    if (sendBusy) {
        if (!channel->sendDone()) return false;
        sendBusy = false;
    }
    return queuedCommands() == 0;
}

// Has at most one message under way, because sendBuf may not be refilled until the channel is done
// with it. Commands go before table data, which gets its turn only when the queue is empty.
void MPICommunicator::mpiSend() {
    for (int i = 0; i < MAX_PER_PASS; i++) {
        if (sendBusy) {
            if (!channel->sendDone()) return;
            sendBusy = false;
        }
        std::shared_ptr<Command> cmd;
        bool quitting;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!cmdQueue.empty()) {
                cmd = std::move(cmdQueue.front());
                cmdQueue.pop_front();
            }
            // Read under the same lock as the pop: an empty queue together with this flag means
            // the quit command has already been taken out, so no table data may follow it.
            quitting = quitQueued;
        }
        if (cmd) {
            // Only a hash list far longer than any game makes a command too big; it is not
            // sent rather than cut.
            if (cmd->byteSize() > size_t(MAX_MSG)) continue;
            uint8_t* end = cmd->toByteBuf(sendBuf, MAX_MSG);
            channel->startSend(sendBuf, int(end - sendBuf));
            sendBusy = true;
            // The next round tests this send at once; if it is already complete, another command
            // can leave in the same call.
            continue;
        }
        if (quitting || quitFlag) return;
        int sentBytes = 0;
        bool started =
            ttReceiver.sendBuffer([this, &sentBytes](const uint8_t* msg, int length, int) {
                channel->startSend(msg, length);
                sentBytes = length;
            });
        if (started) {
            sendBusy = true;
            // A batch is a 4-byte type followed by 16-byte entries, so 164 bytes count as 10
            // entries.
            entriesSent.fetch_add(uint64_t(sentBytes - 4) / 16, std::memory_order_relaxed);
        }
        // Ends the call whether or not a batch was started, so one call sends at most one batch.
        return;
    }
}

// Keeps one receive posted between calls and handles a bounded number of messages per call, so
// that a busy peer cannot hold the driver here.
void MPICommunicator::mpiRecv() {
    int limit = MAX_PER_PASS;
    if (!recvBusy) {
        if (quitFlag) return;
        channel->startRecv(recvBuf, MAX_MSG);
        recvBusy = true;
        limit--; // posting the first receive counts as one of the messages
    }
    int nTTData = 0;
    for (int i = 0; i < limit; i++) {
        int length = 0;
        if (!channel->recvDone(length)) break;
        recvBusy = false;
        // The message is read from recvBuf in place, so it must be handled before the next receive
        // is posted into that buffer.
        handleMessage(length, nTTData);
        // Nothing follows a quit message, so a receive posted now would stay open.
        if (quitFlag) break;
        channel->startRecv(recvBuf, MAX_MSG);
        recvBusy = true;
    }
    // One acknowledgement covers the whole pass: after three batches a single TT_ACK carries 3 in
    // its score field. It is only queued here and leaves with a later mpiSend.
    if (nTTData > 0) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!quitQueued) cmdQueue.push_back(std::make_shared<Command>(TT_ACK, -1, nTTData));
    }
}

// Runs on the driver thread with a complete message in recvBuf. Anything malformed is dropped
// without a reply, and nTTData counts the batches the caller must acknowledge.
void MPICommunicator::handleMessage(int length, int& nTTData) {
    if (length < 4 || length > MAX_MSG) return;
    // Assembled byte by byte, lowest first, so the result does not depend on the host's byte
    // order: 5, 0, 0, 0 reads as 5. The unsigned casts keep the shift by 24 out of the sign bit of
    // an int.
    const int32_t type = int32_t(uint32_t(recvBuf[0]) | uint32_t(recvBuf[1]) << 8 |
                                 uint32_t(recvBuf[2]) << 16 | uint32_t(recvBuf[3]) << 24);
    if (type == TT_DATA) {
        // The sender spent a credit on it, so a batch is acknowledged even when its length
        // does not fit whole entries and it is dropped.
        nTTData++;
        if ((length - 4) % 16 != 0) return;
        ttReceiver.bufferReceived(recvBuf, length);
        entriesReceived.fetch_add(uint64_t(length - 4) / 16, std::memory_order_relaxed);
        return;
    }
    std::unique_ptr<Command> cmd = Command::createFromByteBuf(recvBuf, size_t(length));
    if (!cmd) return;

    // Commands come down from the parent process and go up from the children; one that
    // travels the other way is no message of this protocol and is dropped.
    const bool fromParent = childNo < 0;
    switch (cmd->type) {
    case ASSIGN_THREADS:
    case INIT_SEARCH:
    case START_SEARCH:
    case STOP_SEARCH:
    case SET_PARAM:
    case QUIT:
        if (!fromParent) return;
        break;
    case REPORT_RESULT:
    case STOP_ACK:
    case QUIT_ACK:
    case REPORT_STATS:
        if (fromParent) return;
        break;
    // TT_ACK ends up here: table data flows both ways, so its acknowledgements do too.
    default:
        break;
    }

    switch (cmd->type) {
    case ASSIGN_THREADS: {
        auto& c = static_cast<const AssignThreadsCommand&>(*cmd);
        sendAssignThreads(c.nThreads, c.firstThreadNo);
        break;
    }
    case INIT_SEARCH: {
        auto& c = static_cast<const InitSearchCommand&>(*cmd);
        Position pos;
        // A position that cannot be read back is not passed on, and the whole command is dropped
        // with it.
        if (pos.deserialize(c.posData))
            sendInitSearch(pos, c.posHashList, c.posHashListSize, c.clearHistory, c.whiteContempt);
        break;
    }
    case START_SEARCH: {
        auto& c = static_cast<const StartSearchCommand&>(*cmd);
        sendStartSearch(c.jobId, c.sti, c.alpha, c.beta, c.depth);
        break;
    }
    case STOP_SEARCH:
        sendStopSearch();
        break;
    case SET_PARAM: {
        auto& c = static_cast<const SetParamCommand&>(*cmd);
        sendSetParam(c.name, c.value, true);
        break;
    }
    case QUIT:
        sendQuit();
        // Set after the command has been passed on. It stops further receives and table data, but
        // mpiSend still sends queued commands, so a QUIT_ACK can go back up.
        quitFlag = true;
        break;
    case REPORT_RESULT:
        sendReportResult(cmd->jobId, cmd->resultScore);
        break;
    case STOP_ACK:
        forwardStopAck();
        break;
    case QUIT_ACK:
        forwardQuitAck();
        quitFlag = true;
        break;
    case REPORT_STATS:
        if (parent) {
            auto& c = static_cast<const ReportStatsCommand&>(*cmd);
            parent->sendReportStats(c.nodesSearched, c.tbHits, false);
        }
        break;
    case TT_ACK:
        // A receive pass takes in at most MAX_PER_PASS batches.
        if (cmd->resultScore > 0 && cmd->resultScore <= MAX_PER_PASS)
            ttReceiver.ackReceived(cmd->resultScore);
        break;
    default:
        break;
    }
}

// May be called repeatedly, as happens when finalize follows drainLinks: with recvBusy cleared
// there is nothing left to cancel.
void MPICommunicator::shutdown() {
    if (recvBusy) channel->cancelRecv();
    recvBusy = false;
    quitFlag = true;
}

// ---------------------------------------------------------------------------------------------
// Cluster: the rules of the job

int Cluster::parentRankOf(int r) {
    // Ranks 1 to 4 give 0, rank 5 gives (5 - 1) / 4 = 1, and the root gives -1 for no parent.
    return r > 0 ? (r - 1) / 4 : -1;
}

// The inverse of parentRankOf: rank 1 has children 5 to 8, of which a job of 7 processes keeps 5
// and 6. The 64-bit product cannot overflow for large ranks.
std::vector<int> Cluster::childRanksOf(int r, int n) {
    std::vector<int> ranks;
    for (int i = 1; i <= 4; i++) {
        int64_t c = 4 * int64_t(r) + i;
        if (c < n) ranks.push_back(int(c));
    }
    return ranks;
}

// Ensures 1 <= cores <= threads <= MAX_COUNT: 0 cores and 0 threads become 1 and 1, and 8 cores
// with 4 threads become 8 and 8.
Cluster::Concurrency Cluster::clamp(int cores, int threads) {
    Concurrency c;
    c.cores = std::min(std::max(cores, 1), MAX_COUNT);
    c.threads = std::min(std::max(threads, c.cores), MAX_COUNT);
    return c;
}

// Lays out pairs of cores and threads: the own pair first, then one sum per tree level below. With
// own 8/16 and children {4/8, 2/4} and {4/8}, the message is 8, 16, 8, 16, 2, 4. Its length
// therefore grows with the depth of the tree, not with the number of processes.
std::vector<int> Cluster::censusMessage(const Concurrency& own,
                                        const std::vector<std::vector<Concurrency>>& children) {
    size_t levels = 0;
    for (const auto& ch : children) levels = std::max(levels, ch.size());
    std::vector<int> msg{own.cores, own.threads};
    for (size_t k = 0; k < levels; k++) {
        int64_t cores = 0, threads = 0;
        for (const auto& ch : children) {
            if (k >= ch.size()) continue;
            cores += ch[k].cores;
            threads += ch[k].threads;
        }
        msg.push_back(int(std::min<int64_t>(cores, INT_MAX)));
        msg.push_back(int(std::min<int64_t>(threads, INT_MAX)));
    }
    return msg;
}

// Element 0 of the result is the sender itself, element k the sum of the processes k levels below
// it. A trailing odd number is ignored, and an empty message yields an empty list, which adds
// nothing to the totals.
std::vector<Cluster::Concurrency> Cluster::readCensus(const std::vector<int>& msg) {
    std::vector<Concurrency> pairs;
    for (size_t i = 0; i + 1 < msg.size() && pairs.size() < MAX_LEVELS; i += 2) {
        // A level below a process may hold many processes: only the own pair is bounded like
        // one machine, the sums are only kept sane.
        Concurrency c;
        c.cores = std::max(msg[i], 0);
        c.threads = std::max(msg[i + 1], c.cores);
        if (pairs.empty()) c = clamp(msg[i], msg[i + 1]);
        pairs.push_back(c);
    }
    return pairs;
}

void Cluster::censusTotals(const Concurrency& own,
                           const std::vector<std::vector<Concurrency>>& children, int64_t& cores,
                           int64_t& threads) {
    cores = own.cores;
    threads = own.threads;
    for (const auto& ch : children)
        for (const Concurrency& c : ch) {
            cores += c.cores;
            threads += c.threads;
        }
}

// Fills cores before hyperthreads, and hands out whole rounds over all hardware threads when n
// exceeds them. With own 4 cores/8 threads, one child of the same size and n = 10, both get their
// 4 cores; of the remaining 2, the own share is (2 * 4 + 7) / 8 = 1 and the child gets the last
// one, making 5 and 5. With n = 26 one full round of 16 comes on top, making 13 and 13.
void Cluster::assignThreads(int n, const Concurrency& own,
                            const std::vector<std::vector<Concurrency>>& children, int& nThisNode,
                            std::vector<int>& nChildThreads) {
    const size_t J = children.size();
    nThisNode = 0;
    nChildThreads.assign(J, 0);
    if (n <= 0) return;

    // Counts as read from the census may be anything; a core count above the thread count
    // would make a negative share, a zero total a division by zero.
    auto cores = [](const Concurrency& c) { return int64_t(std::max(c.cores, 0)); };
    auto threads = [&](const Concurrency& c) { return std::max(int64_t(c.threads), cores(c)); };

    std::vector<int64_t> hyper(J, 0);
    std::vector<int64_t> childTotal(J, 0);
    int64_t T = threads(own);
    size_t levels = 0;
    for (size_t j = 0; j < J; j++) {
        for (const Concurrency& c : children[j]) {
            // Summed over all levels, because a child receives one number for its whole subtree
            // and divides it further itself.
            hyper[j] += threads(c) - cores(c);
            childTotal[j] += threads(c);
        }
        T += childTotal[j];
        levels = std::max(levels, children[j].size());
    }
    // With no capacity counted anywhere this process takes all n threads, and the division by T
    // below is never reached.
    if (T < 1) {
        nThisNode = n;
        return;
    }

    // m full rounds give every hardware thread one search thread each; only the remainder r < T
    // has to be placed with care.
    const int64_t m = n / T;
    int64_t r = n % T;
    int64_t mine = 0;
    std::vector<int64_t> share(J, 0);

    // Physical cores first: own ones, then the children's level by level.
    int64_t take = std::min(r, cores(own));
    mine += take;
    r -= take;
    // Goes level by level across all children, so processes nearer to this one fill their cores
    // before deeper ones do.
    for (size_t k = 0; k < levels && r > 0; k++)
        for (size_t j = 0; j < J && r > 0; j++) {
            if (k >= children[j].size()) continue;
            take = std::min(r, cores(children[j][k]));
            share[j] += take;
            r -= take;
        }

    // The rest on hyperthreads, in proportion and rounded up. All cores are taken when r is
    // left, so r < H.
    int64_t ownHyper = threads(own) - cores(own);
    int64_t H = ownHyper;
    for (size_t j = 0; j < J; j++) H += hyper[j];
    if (r > 0 && H > 0) {
        // Rounding up keeps r <= H after each step, so no share exceeds its hyperthreads, and the
        // last holder of any, where H equals its own count, takes exactly what is left.
        int64_t u = (r * ownHyper + H - 1) / H;
        mine += u;
        r -= u;
        H -= ownHyper;
        for (size_t j = 0; j < J && r > 0 && H > 0; j++) {
            int64_t v = (r * hyper[j] + H - 1) / H;
            share[j] += v;
            H -= hyper[j];
            r -= v;
        }
    }
    mine += r; // nothing is left unless the counts were inconsistent

    mine += m * threads(own);
    for (size_t j = 0; j < J; j++) share[j] += m * childTotal[j];

    // The shares add up to r + m * T = n and none is negative, so each fits an int.
    nThisNode = int(mine);
    for (size_t j = 0; j < J; j++) nChildThreads[j] = int(share[j]);
}

// ---------------------------------------------------------------------------------------------
// Cluster

Cluster& Cluster::instance() {
    static Cluster inst;
    return inst;
}

Cluster::~Cluster() {
    // Child links still here name a local communicator that may be gone: they are left
    // behind at exit rather than let reach into it.
    for (auto& c : childComms) (void)c.release();
}

void Cluster::init(int* argc, char*** argv) {
#if ORVANE_CLUSTER
    if (mpiInitialized) return;
    int provided = MPI_THREAD_SINGLE;
    MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided);
    // Set before the thread level is checked, because finalize has to call MPI_Finalize even when
    // this process goes on alone.
    mpiInitialized = true;
    // Below funneled use the main thread may not drive the links while the other threads
    // run: every process then works alone.
    if (provided < MPI_THREAD_FUNNELED) return;
    // Funneled use allows MPI calls only from the thread that initialised MPI; the links compare
    // against this id before they send directly.
    driver = std::this_thread::get_id();
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    parentRank = parentRankOf(rank);
    childRanks = childRanksOf(rank, size);
    TTStorer::numProcesses = size;
    // Blocks until the children have reported, so every process of the job has to get here. It
    // needs childRanks and parentRank from the lines above.
    computeConcurrency();
#else
    (void)argc;
    (void)argv;
#endif
}

// The census runs from the leaves to the root: each process waits for its children, then sends its
// own pair and their sums to its parent. As nobody waits for its parent, the blocking calls cannot
// form a cycle.
void Cluster::computeConcurrency() {
#if ORVANE_CLUSTER
    int nodes = 0, cores = 0, threads = 0;
    Numa::getConcurrency(nodes, cores, threads);
    thisConcurrency = clamp(cores, threads);
    if (hasConcurrencyOverride)
        thisConcurrency = clamp(concurrencyOverride.cores, concurrencyOverride.threads);

    childConcurrency.clear();
    for (int child : childRanks) {
        MPI_Status status;
        // The length depends on the depth of the child's subtree, so it is probed before the
        // buffer is sized.
        MPI_Probe(child, 0, MPI_COMM_WORLD, &status);
        int count = 0;
        MPI_Get_count(&status, MPI_INT, &count);
        std::vector<int> msg(size_t(std::max(count, 0)));
        MPI_Recv(msg.data(), int(msg.size()), MPI_INT, child, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        childConcurrency.push_back(readCensus(msg));
    }

    if (rank != 0) {
        std::vector<int> msg = censusMessage(thisConcurrency, childConcurrency);
        MPI_Send(msg.data(), int(msg.size()), MPI_INT, parentRank, 0, MPI_COMM_WORLD);
    } else {
        int64_t c = 0, t = 0;
        censusTotals(thisConcurrency, childConcurrency, c, t);
        std::cout << "info string cores:" << c << " threads:" << t << std::endl;
    }
#endif
}

void Cluster::assignThreads(int nThreads, int& nThisNode, std::vector<int>& nChildThreads) const {
    assignThreads(nThreads, thisConcurrency, childConcurrency, nThisNode, nChildThreads);
}

std::unique_ptr<MPICommunicator::Channel> Cluster::createChannel(int peer) {
#if ORVANE_CLUSTER
    return std::make_unique<MpiChannel>(peer);
#else
    (void)peer;
    return nullptr;
#endif
}

// Returns null at the root. Child number -1 is what tells handleMessage that this link leads to
// the parent, and the null parent means that nothing lies above it within this process.
Communicator* Cluster::createParentCommunicator(TranspositionTable& tt) {
    if (parentRank < 0 || size < 2) return nullptr;
    parentComm = std::make_unique<MPICommunicator>(nullptr, tt, rank, parentRank, -1,
                                                   createChannel(parentRank), driver);
    return parentComm.get();
}

void Cluster::createChildCommunicators(Communicator* localComm, TranspositionTable& tt) {
    if (size < 2) return;
    // The child number i follows childRanks, which is also the order of childConcurrency and thus
    // of the shares from assignThreads.
    for (size_t i = 0; i < childRanks.size(); i++)
        childComms.push_back(std::make_unique<MPICommunicator>(
            localComm, tt, rank, childRanks[i], int(i), createChannel(childRanks[i]), driver));
}

// Connects every source to all receivers but its own, so an entry is never returned over the link
// it came from and, in a tree, does not circulate. With a parent link and two children each of the
// four storers gets three receivers, 12 connections in all.
void Cluster::connectReceivers(Communicator* local, Communicator* parentLink,
                               const std::vector<Communicator*>& childLinks) {
    TTStorer& storer = local->getTTStorer();
    if (parentLink) storer.addReceiver(parentLink->getTTReceiver());
    for (Communicator* c : childLinks) storer.addReceiver(c->getTTReceiver());
    if (parentLink) parentLink->getTTStorer().addReceiver(local->getTTReceiver());
    for (Communicator* c : childLinks) c->getTTStorer().addReceiver(local->getTTReceiver());
    if (parentLink)
        for (Communicator* c : childLinks)
            parentLink->getTTStorer().addReceiver(c->getTTReceiver());
    for (Communicator* c : childLinks) {
        if (parentLink) c->getTTStorer().addReceiver(parentLink->getTTReceiver());
        for (Communicator* other : childLinks)
            if (other != c) c->getTTStorer().addReceiver(other->getTTReceiver());
    }
}

void Cluster::connectAllReceivers(Communicator* localComm) {
    std::vector<Communicator*> links;
    for (auto& c : childComms) links.push_back(c.get());
    connectReceivers(localComm, parentComm.get(), links);
}

// One direction only: entries stored through comm go out over the links, but the links are not
// made to feed comm.
void Cluster::connectClusterReceivers(Communicator* comm) {
    TTStorer& storer = comm->getTTStorer();
    if (parentComm) storer.addReceiver(parentComm->getTTReceiver());
    for (auto& c : childComms) storer.addReceiver(c->getTTReceiver());
}

std::unique_ptr<TTReceiver> Cluster::createLocalTTReceiver(TranspositionTable& tt) {
#if ORVANE_CLUSTER
    return std::make_unique<LocalTTReceiver>(tt);
#else
    (void)tt;
    return nullptr;
#endif
}

// Lets queued commands leave before the end. It makes at least one pass even with a timeout of 0,
// and the deadline keeps a peer that no longer answers from holding up the exit.
void Cluster::drainLinks(int timeoutMs) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<MPICommunicator*> links;
    if (parentComm) links.push_back(parentComm.get());
    for (auto& c : childComms) links.push_back(c.get());
    while (true) {
        bool allIdle = true;
        for (MPICommunicator* l : links) {
            // Receiving first lets a command that has just come in be forwarded, and counted by
            // idle, in the same pass.
            l->mpiRecv();
            l->mpiSend();
            if (!l->idle()) allIdle = false;
        }
        if (allIdle || clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (MPICommunicator* l : links) l->shutdown();
}

// The counts are saved before the links are destroyed, so getExchangeStats keeps its totals. The
// shutdown has to come first, since a channel must not be destroyed with a receive posted.
void Cluster::releaseChildLinks() {
    for (auto& c : childComms) {
        c->shutdown();
        releasedSent += c->getEntriesSent();
        releasedReceived += c->getEntriesReceived();
    }
    childComms.clear();
}

void Cluster::getExchangeStats(uint64_t& sent, uint64_t& received) const {
    sent = releasedSent;
    received = releasedReceived;
    auto add = [&](const MPICommunicator& c) {
        sent += c.getEntriesSent();
        received += c.getEntriesReceived();
    };
    if (parentComm) add(*parentComm);
    for (auto& c : childComms) add(*c);
}

void Cluster::finalize() {
#if ORVANE_CLUSTER
    // MPI can be neither finalized twice nor started again, hence the second flag.
    if (!mpiInitialized || mpiFinalized) return;
    // Posted receives must be cancelled while MPI still runs; after MPI_Finalize no such call is
    // allowed.
    if (parentComm) parentComm->shutdown();
    for (auto& c : childComms) c->shutdown();
    MPI_Finalize();
    mpiFinalized = true;
#endif
}
