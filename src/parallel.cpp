/*
 * Encodes search commands as bytes, decodes them, and passes them along a tree of communicators. A
 * send method walks the children (or addresses the parent), and the receiving ThreadCommunicator
 * queues a command under its mutex and wakes its thread through the Notifier. That thread drains
 * the queue in poll(), which calls the matching handler method. Results, acknowledgements and
 * statistics travel from child to parent; statistics skip the queue and are summed in counters.
 * Stop and quit count outstanding acknowledgements, so a parent hears back only once the branch
 * below has answered.
 */
#include "parallel.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>

namespace {

/** Little-endian writer; the caller has checked the room. */
struct ByteWriter {
    // Next byte to write. toByteBuf() returns it, which lets a derived command append its own
    // fields directly behind the base ones.
    uint8_t* p;
    void u8(uint8_t v) { *p++ = v; }
    void u16(uint16_t v) {
        u8(uint8_t(v));
        u8(uint8_t(v >> 8));
    }
    void i32(int32_t v) {
        // The unsigned cast makes the shifts work on the plain bit pattern: -2 is written as FE FF
        // FF FF.
        for (int i = 0; i < 4; i++) u8(uint8_t(uint32_t(v) >> (8 * i)));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; i++) u8(uint8_t(v >> (8 * i)));
    }
    void bytes(const std::string& s) {
        std::copy(s.begin(), s.end(), p);
        p += s.size();
    }
};

/** Little-endian reader that turns ok off, and reads zeros, once the message is exhausted. */
struct ByteReader {
    const uint8_t* p;
    const uint8_t* end;
    bool ok = true;

    // Failure is sticky: after one field did not fit, even a shorter one is refused, so nothing is
    // read from a wrong offset. Comparing the remaining length with n avoids forming a pointer
    // beyond the buffer.
    bool has(uint64_t n) {
        if (ok && uint64_t(end - p) < n) ok = false;
        return ok;
    }
    uint8_t u8() { return has(1) ? *p++ : 0; }
    uint16_t u16() {
        if (!has(2)) return 0;
        uint16_t v = uint16_t(p[0] | (p[1] << 8));
        p += 2;
        return v;
    }
    int32_t i32() {
        if (!has(4)) return 0;
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v |= uint32_t(p[i]) << (8 * i);
        p += 4;
        return int32_t(v);
    }
    uint64_t u64() {
        if (!has(8)) return 0;
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) v |= uint64_t(p[i]) << (8 * i);
        p += 8;
        return v;
    }
    std::string bytes(int32_t n) {
        if (n < 0) {
            ok = false;
            return {};
        }
        // Tested before the string is built, so a corrupt length cannot trigger a huge allocation.
        if (!has(uint64_t(n))) return {};
        std::string s(reinterpret_cast<const char*>(p), size_t(n));
        p += n;
        return s;
    }
    // Null reports a failed read; otherwise this is the position behind the last field, where a
    // derived command continues. Bytes left over are not an error.
    const uint8_t* result() const { return ok ? p : nullptr; }
};

void writeMove(ByteWriter& w, const Move& m) {
    w.u16(uint16_t(m.getCompressedMove()));
}

/** A move off the wire; false when its promotion is no piece code. */
bool readMove(ByteReader& r, Move& m) {
    int v = r.u16();
    m.setFromCompressed(v);
    // The promotion sits in the bits from 12 up, so a 16-bit value can carry 0 to 15 there. The
    // move is stored even when this returns false, and the caller has to discard it.
    return (v >> 12) < PIECE_CODES;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Notifier

void Notifier::notify() {
    {
        // Setting the flag under the mutex closes the gap between a waiter's test and its sleep.
        // The flag also stays set when nobody is waiting, so the next wait() returns at once.
        // Several notifications before that wait merge into one.
        std::lock_guard<std::mutex> lock(mutex);
        notified = true;
    }
    cv.notify_all();
}

void Notifier::wait(int timeOutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!notified) {
        // -1 waits without a limit and, thanks to the predicate, ignores spurious wake-ups. The
        // timed wait below has no predicate, so its return does not prove that a notification
        // arrived.
        if (timeOutMs == -1) {
            cv.wait(lock, [this] { return notified; });
        } else {
            // A steady clock, so that setting the wall clock neither shortens nor stretches
            // the wait.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeOutMs);
            cv.wait_until(lock, deadline);
        }
    }
    notified = false;
}

// ---------------------------------------------------------------------------------------------
// Commands on the wire

uint8_t* Communicator::Command::toByteBuf(uint8_t* buffer, size_t capacity) const {
    // The room is checked by assertion only, so the caller must supply at least byteSize() bytes.
    assert(byteSize() <= capacity);
    (void)capacity;
    ByteWriter w{buffer};
    // The common header takes 4 + 4 + 4 + 1 = 13 bytes. The type comes first because
    // createFromByteBuf() reads it to choose the class.
    w.i32(type);
    w.i32(jobId);
    w.i32(resultScore);
    w.u8(clearHistory ? 1 : 0);
    return w.p;
}

// Fields are overwritten even when the message is too short, so a command whose decoding returned
// null must be dropped.
const uint8_t* Communicator::Command::fromByteBuf(const uint8_t* buffer, const uint8_t* end) {
    ByteReader r{buffer, end};
    type = r.i32();
    jobId = r.i32();
    resultScore = r.i32();
    clearHistory = r.u8() != 0;
    return r.result();
}

uint8_t* Communicator::AssignThreadsCommand::toByteBuf(uint8_t* buffer, size_t capacity) const {
    assert(byteSize() <= capacity);
    ByteWriter w{Command::toByteBuf(buffer, capacity)};
    w.i32(nThreads);
    w.i32(firstThreadNo);
    return w.p;
}

const uint8_t* Communicator::AssignThreadsCommand::fromByteBuf(const uint8_t* buffer,
                                                               const uint8_t* end) {
    const uint8_t* p = Command::fromByteBuf(buffer, end);
    if (!p) return nullptr;
    ByteReader r{p, end};
    nThreads = r.i32();
    firstThreadNo = r.i32();
    if (nThreads < 0) return nullptr;
    return r.result();
}

uint8_t* Communicator::InitSearchCommand::toByteBuf(uint8_t* buffer, size_t capacity) const {
    assert(byteSize() <= capacity);
    ByteWriter w{Command::toByteBuf(buffer, capacity)};
    for (uint64_t v : posData.v) w.u64(v);
    // The length of the whole list is sent in front of the keys; the used part is a separate
    // number behind them.
    w.i32(int32_t(posHashList.size()));
    for (uint64_t h : posHashList) w.u64(h);
    w.i32(posHashListSize);
    w.i32(whiteContempt);
    return w.p;
}

const uint8_t* Communicator::InitSearchCommand::fromByteBuf(const uint8_t* buffer,
                                                            const uint8_t* end) {
    const uint8_t* p = Command::fromByteBuf(buffer, end);
    if (!p) return nullptr;
    ByteReader r{p, end};
    for (uint64_t& v : posData.v) v = r.u64();
    int32_t n = r.i32();
    // Needs room for n keys plus the two 4-byte numbers behind them, 32 bytes for n = 3. Testing
    // before the resize keeps a false length from allocating memory, and the 64-bit product cannot
    // overflow.
    if (n < 0 || !r.has(uint64_t(n) * 8 + 8)) return nullptr;
    posHashList.resize(size_t(n));
    for (uint64_t& h : posHashList) h = r.u64();
    posHashListSize = r.i32();
    whiteContempt = r.i32();
    if (!r.ok) return nullptr;
    // The receiver appends the root's key behind the used part, so there must be room for it.
    if (posHashListSize < 0 || posHashListSize >= n) return nullptr;
    // Decoded here purely as a check. The command keeps the serialized form, and poll()
    // deserializes it again for the handler.
    Position pos;
    if (!pos.deserialize(posData)) return nullptr;
    return r.result();
}

uint8_t* Communicator::StartSearchCommand::toByteBuf(uint8_t* buffer, size_t capacity) const {
    assert(byteSize() <= capacity);
    ByteWriter w{Command::toByteBuf(buffer, capacity)};
    w.u8(sti.allowNullMove ? 1 : 0);
    w.u8(sti.abdadaExclusive ? 1 : 0);
    writeMove(w, sti.bestMove);
    writeMove(w, sti.currentMove);
    w.i32(sti.currentMoveNo);
    w.i32(sti.evalScore);
    w.u64(uint64_t(sti.nodeIdx));
    writeMove(w, sti.singularMove);
    w.i32(alpha);
    w.i32(beta);
    w.i32(depth);
    return w.p;
}

const uint8_t* Communicator::StartSearchCommand::fromByteBuf(const uint8_t* buffer,
                                                             const uint8_t* end) {
    const uint8_t* p = Command::fromByteBuf(buffer, end);
    if (!p) return nullptr;
    ByteReader r{p, end};
    sti.allowNullMove = r.u8() != 0;
    sti.abdadaExclusive = r.u8() != 0;
    bool movesOk = readMove(r, sti.bestMove);
    // &= evaluates its right side even after a bad move. A short-circuiting && would skip two
    // bytes and shift all the fields that follow.
    movesOk &= readMove(r, sti.currentMove);
    sti.currentMoveNo = r.i32();
    sti.evalScore = r.i32();
    sti.nodeIdx = int64_t(r.u64());
    movesOk &= readMove(r, sti.singularMove);
    alpha = r.i32();
    beta = r.i32();
    depth = r.i32();
    if (!movesOk) return nullptr;
    return r.result();
}

uint8_t* Communicator::SetParamCommand::toByteBuf(uint8_t* buffer, size_t capacity) const {
    assert(byteSize() <= capacity);
    ByteWriter w{Command::toByteBuf(buffer, capacity)};
    // Both lengths precede both strings: a 4-character name with a 2-character value is sent as 4,
    // 2 and then 6 bytes of text.
    w.i32(int32_t(name.size()));
    w.i32(int32_t(value.size()));
    w.bytes(name);
    w.bytes(value);
    return w.p;
}

const uint8_t* Communicator::SetParamCommand::fromByteBuf(const uint8_t* buffer,
                                                          const uint8_t* end) {
    const uint8_t* p = Command::fromByteBuf(buffer, end);
    if (!p) return nullptr;
    ByteReader r{p, end};
    int32_t a = r.i32();
    int32_t b = r.i32();
    name = r.bytes(a);
    value = r.bytes(b);
    return r.result();
}

uint8_t* Communicator::ReportStatsCommand::toByteBuf(uint8_t* buffer, size_t capacity) const {
    assert(byteSize() <= capacity);
    ByteWriter w{Command::toByteBuf(buffer, capacity)};
    w.u64(nodesSearched);
    w.u64(tbHits);
    return w.p;
}

const uint8_t* Communicator::ReportStatsCommand::fromByteBuf(const uint8_t* buffer,
                                                             const uint8_t* end) {
    const uint8_t* p = Command::fromByteBuf(buffer, end);
    if (!p) return nullptr;
    ByteReader r{p, end};
    nodesSearched = r.u64();
    tbHits = r.u64();
    return r.result();
}

// The type is peeked at to pick the class, then fromByteBuf() decodes again from the start of the
// buffer. This keeps type and class in agreement, which the casts in poll() depend on. An unknown
// type or a message that fails to decode gives null.
std::unique_ptr<Communicator::Command>
Communicator::Command::createFromByteBuf(const uint8_t* buffer, size_t length) {
    ByteReader r{buffer, buffer + length};
    int32_t type = r.i32();
    if (!r.ok) return nullptr;
    std::unique_ptr<Command> cmd;
    switch (type) {
    case ASSIGN_THREADS:
        cmd = std::make_unique<AssignThreadsCommand>();
        break;
    case INIT_SEARCH:
        cmd = std::make_unique<InitSearchCommand>();
        break;
    case START_SEARCH:
        cmd = std::make_unique<StartSearchCommand>();
        break;
    case SET_PARAM:
        cmd = std::make_unique<SetParamCommand>();
        break;
    case REPORT_STATS:
        cmd = std::make_unique<ReportStatsCommand>();
        break;
    // Returned without fromByteBuf(), which would take entry bytes for the job id and score.
    case TT_DATA:
        // The type word and entries of 16 bytes, no header.
        return std::make_unique<Command>(TT_DATA);
    case STOP_SEARCH:
    case QUIT:
    case REPORT_RESULT:
    case STOP_ACK:
    case QUIT_ACK:
    case TT_ACK:
        cmd = std::make_unique<Command>();
        break;
    default:
        return nullptr;
    }
    if (!cmd->fromByteBuf(buffer, buffer + length)) return nullptr;
    return cmd;
}

// ---------------------------------------------------------------------------------------------
// Communicator

Communicator::Communicator(Communicator* parent_, TranspositionTable& tt)
    : parent(parent_), ttStorer(tt) {
    if (parent) parent->addChild(this);
}

Communicator::~Communicator() {
    // The parent is used here, so it must outlive its children.
    if (parent) parent->removeChild(this);
}

// The send methods and poll() walk children without taking the mutex, so registering or removing a
// child must not overlap with them.
void Communicator::addChild(Communicator* child) {
    std::lock_guard<std::mutex> lock(mutex);
    children.push_back(child);
}

void Communicator::removeChild(Communicator* child) {
    std::lock_guard<std::mutex> lock(mutex);
    children.erase(std::remove(children.begin(), children.end(), child), children.end());
}

void Communicator::sendAssignThreads(int nThreads, int firstThreadNo) {
    for (Communicator* c : children) c->doSendAssignThreads(nThreads, firstThreadNo);
}

// This node's own threads take the first numbers. With nThisNode 4, firstThreadNo 0 and children
// of 8 threads each, the children start at 4 and 12.
void Communicator::sendAssignThreadsToNodes(int nThisNode, int firstThreadNo,
                                            const std::vector<int>& nChildThreads) {
    int first = nThisNode + firstThreadNo;
    for (Communicator* c : children) {
        int i = c->clusterChildNo();
        // Children with a negative number are not cluster nodes and have no entry in
        // nChildThreads.
        if (i < 0) continue;
        assert(i < int(nChildThreads.size()));
        c->doSendAssignThreads(nChildThreads[i], first);
        first += nChildThreads[i];
    }
}

void Communicator::sendInitSearch(const Position& pos, const std::vector<uint64_t>& posHashList,
                                  int posHashListSize, bool clearHistory, int whiteContempt) {
    // Cleared before the commands go out; clearing afterwards could wipe counts that a quick child
    // has already reported for the new search.
    nodesSearched.store(0, std::memory_order_seq_cst);
    tbHits.store(0, std::memory_order_seq_cst);
    for (Communicator* c : children)
        c->doSendInitSearch(pos, posHashList, posHashListSize, clearHistory, whiteContempt);
}

void Communicator::sendStartSearch(int jobId, const SearchTreeInfo& sti, int alpha, int beta,
                                   int depth) {
    for (Communicator* c : children) c->doSendStartSearch(jobId, sti, alpha, beta, depth);
}

void Communicator::sendStopSearch() {
    // Set before any stop is sent, so that no acknowledgement meets an old count. With three
    // children, four answers are due: one from this communicator's own side and three from below.
    // notifyThread() wakes the own thread, for which no command is queued.
    stopAckWaitSelf = true;
    stopAckWaitChildren = int(children.size());
    notifyThread();
    for (Communicator* c : children) c->doSendStopSearch();
}

void Communicator::sendSetParam(const std::string& name, const std::string& value, bool toAll) {
    for (Communicator* c : children)
        if (toAll || c->clusterChildNo() >= 0) c->doSendSetParam(name, value);
}

void Communicator::sendQuit() {
    quitAckWaitChildren = int(children.size());
    // A leaf has nobody to wait for and acknowledges at once. Unlike stopping, quitting has no
    // separate answer for the communicator itself.
    if (children.empty()) {
        if (parent) parent->doSendQuitAck();
        return;
    }
    for (Communicator* c : children) c->doSendQuit();
}

void Communicator::sendReportResult(int jobId, int score) {
    if (parent) parent->doSendReportResult(jobId, score);
}

void Communicator::sendReportStats(uint64_t nodes, uint64_t hits, bool propagate) {
    if (parent && propagate) {
        // Adds the counts gathered from below and zeroes them, so that each node is reported
        // upward once: 100 own nodes and 250 stored ones are sent as 350. At the root, or without
        // propagate, the counts are stored here instead.
        retrieveStats(nodes, hits);
        parent->doSendReportStats(nodes, hits);
    } else {
        doSendReportStats(nodes, hits);
    }
}

void Communicator::sendStopAck(bool child) {
    if (child) {
        stopAckWaitChildren--;
    } else {
        // A repeated answer from the own side ends here, otherwise the parent would receive a
        // second acknowledgement for the same stop.
        if (!stopAckWaitSelf) return;
        stopAckWaitSelf = false;
    }
    if (!stopAckWaitSelf && stopAckWaitChildren == 0 && parent) parent->doSendStopAck();
}

// Passes an acknowledgement up without touching the counters of this level.
void Communicator::forwardStopAck() {
    if (parent) parent->doSendStopAck();
}

void Communicator::sendQuitAck() {
    quitAckWaitChildren--;
    // Sent when the count reaches exactly zero, that is, on the answer of the last child.
    if (quitAckWaitChildren == 0 && parent) parent->doSendQuitAck();
}

void Communicator::forwardQuitAck() {
    if (parent) parent->doSendQuitAck();
}

// The caller holds the mutex. Search starts, stops and results still waiting are dropped because
// the command about to be queued replaces them. Setup, parameter, quit and acknowledgement
// commands stay in their order.
void Communicator::purgeQueue() {
    cmdQueue.erase(std::remove_if(cmdQueue.begin(), cmdQueue.end(),
                                  [](const std::shared_ptr<Command>& c) {
                                      return c->type == START_SEARCH || c->type == STOP_SEARCH ||
                                             c->type == REPORT_RESULT;
                                  }),
                   cmdQueue.end());
}

void Communicator::poll(CommandHandler& handler) {
    // Pass 0 is finished on the parent and all children before pass 1 begins on any of them.
    for (int pass = 0; pass < 2; pass++) {
        if (parent) parent->doPoll(pass);
        for (Communicator* c : children) c->doPoll(pass);
    }

    while (true) {
        std::shared_ptr<Command> cmd;
        {
            // Held only while the front command is taken, so other threads can queue during a
            // handler call. A handler may also call sendStopSearch() on this communicator, which
            // locks the same mutex again in notifyThread(). The loop goes on until the queue is
            // empty because one notification can stand for several commands.
            std::lock_guard<std::mutex> lock(mutex);
            if (cmdQueue.empty()) return;
            cmd = cmdQueue.front();
            cmdQueue.pop_front();
        }
        switch (cmd->type) {
        case ASSIGN_THREADS: {
            auto& c = static_cast<const AssignThreadsCommand&>(*cmd);
            handler.assignThreads(c.nThreads, c.firstThreadNo);
            break;
        }
        case INIT_SEARCH: {
            auto& c = static_cast<const InitSearchCommand&>(*cmd);
            Position pos;
            // Commands from other processes have been checked when they were decoded.
            if (pos.deserialize(c.posData))
                handler.initSearch(pos, c.posHashList, c.posHashListSize, c.clearHistory,
                                   c.whiteContempt);
            break;
        }
        case START_SEARCH: {
            auto& c = static_cast<const StartSearchCommand&>(*cmd);
            handler.startSearch(c.jobId, c.sti, c.alpha, c.beta, c.depth);
            break;
        }
        case STOP_SEARCH:
            handler.stopSearch();
            break;
        case SET_PARAM: {
            auto& c = static_cast<const SetParamCommand&>(*cmd);
            handler.setParam(c.name, c.value);
            break;
        }
        case QUIT:
            handler.quit();
            break;
        case REPORT_RESULT:
            handler.reportResult(cmd->jobId, cmd->resultScore);
            break;
        case STOP_ACK:
            handler.stopAck();
            break;
        case QUIT_ACK:
            handler.quitAck();
            break;
        // ThreadCommunicator adds statistics straight to its counters, so there is nothing to hand
        // over here.
        case REPORT_STATS:
            break;
        case TT_DATA:
        case TT_ACK:
            assert(false); // process-link traffic never enters a thread's queue
            break;
        default:
            break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// ThreadCommunicator

ThreadCommunicator::ThreadCommunicator(Communicator* parent, TranspositionTable& tt,
                                       Notifier& notifier_, bool createTTReceiver)
    : Communicator(parent, tt), notifier(&notifier_) {
#if ORVANE_CLUSTER
    if (createTTReceiver) ttReceiver = std::make_unique<LocalTTReceiver>(tt);
#else
    (void)createTTReceiver;
#endif
}

void ThreadCommunicator::setNotifier(Notifier& n) {
    // The same mutex guards the uses of the pointer in queue() and notifyThread(). The notifier is
    // not owned and must stay alive while it is set here.
    std::lock_guard<std::mutex> lock(mutex);
    notifier = &n;
}

void ThreadCommunicator::queue(std::shared_ptr<Command> cmd, bool purge) {
    std::lock_guard<std::mutex> lock(mutex);
    if (purge) purgeQueue();
    // Stored before the notification, so the woken thread finds the command. The notifier's own
    // mutex is taken inside this one; the reverse order elsewhere could deadlock.
    cmdQueue.push_back(std::move(cmd));
    notifier->notify();
}

void ThreadCommunicator::doSendAssignThreads(int nThreads, int firstThreadNo) {
    queue(std::make_shared<AssignThreadsCommand>(nThreads, firstThreadNo), false);
}

void ThreadCommunicator::doSendInitSearch(const Position& pos,
                                          const std::vector<uint64_t>& posHashList,
                                          int posHashListSize, bool clearHistory,
                                          int whiteContempt) {
    auto cmd = std::make_shared<InitSearchCommand>();
    // The command is handled later on another thread, so it carries its own serialized position
    // instead of a reference to the caller's.
    pos.serialize(cmd->posData);
    cmd->posHashList = posHashList;
    cmd->posHashListSize = posHashListSize;
    cmd->clearHistory = clearHistory;
    cmd->whiteContempt = whiteContempt;
    queue(std::move(cmd), false);
}

void ThreadCommunicator::doSendStartSearch(int jobId, const SearchTreeInfo& sti, int alpha,
                                           int beta, int depth) {
    auto cmd = std::make_shared<StartSearchCommand>();
    cmd->jobId = jobId;
    cmd->sti = sti;
    cmd->alpha = alpha;
    cmd->beta = beta;
    cmd->depth = depth;
    // Purging lets a new start replace older ones that the thread has not yet picked up.
    // doSendStopSearch() does the same, so a stop is not queued behind outdated work.
    queue(std::move(cmd), true);
}

void ThreadCommunicator::doSendStopSearch() {
    queue(std::make_shared<Command>(STOP_SEARCH), true);
}

void ThreadCommunicator::doSendSetParam(const std::string& name, const std::string& value) {
    auto cmd = std::make_shared<SetParamCommand>();
    cmd->name = name;
    cmd->value = value;
    queue(std::move(cmd), false);
}

void ThreadCommunicator::doSendQuit() {
    queue(std::make_shared<Command>(QUIT), false);
}

void ThreadCommunicator::doSendReportResult(int jobId, int score) {
    queue(std::make_shared<Command>(REPORT_RESULT, jobId, score), false);
}

// Neither queues a command nor wakes the thread. The mutex keeps the two additions together, so
// retrieveStats() cannot take the nodes of a report without its hits; relaxed atomics are enough
// under it.
void ThreadCommunicator::doSendReportStats(uint64_t nodes, uint64_t hits) {
    std::lock_guard<std::mutex> lock(mutex);
    nodesSearched.fetch_add(nodes, std::memory_order_relaxed);
    tbHits.fetch_add(hits, std::memory_order_relaxed);
}

void ThreadCommunicator::retrieveStats(uint64_t& nodes, uint64_t& hits) {
    std::lock_guard<std::mutex> lock(mutex);
    // Adds to the caller's values instead of replacing them, which sendReportStats() needs, and
    // leaves zero behind so nothing is counted twice.
    nodes += nodesSearched.exchange(0, std::memory_order_relaxed);
    hits += tbHits.exchange(0, std::memory_order_relaxed);
}

void ThreadCommunicator::doSendStopAck() {
    // Acknowledgements are queued without a purge and survive later ones, since the receiver
    // counts each of them.
    queue(std::make_shared<Command>(STOP_ACK), false);
}

void ThreadCommunicator::doSendQuitAck() {
    queue(std::make_shared<Command>(QUIT_ACK), false);
}

// Sets the notifier's flag without queuing anything, so the woken thread may find no command in
// poll().
void ThreadCommunicator::notifyThread() {
    std::lock_guard<std::mutex> lock(mutex);
    notifier->notify();
}
