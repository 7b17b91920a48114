/*
 * Passes transposition table entries between search threads and cluster processes as key and data
 * word pairs. A storer packs each result and queues it for the receivers whose depth threshold it
 * meets; a full queue or a flush hands the batch over, and the receiver answers with its new
 * threshold. One receiver inserts into a local table, the other collects entries into a message
 * for a peer. Messages from a peer are unpacked and fed to a storer again.
 */
#include "ttExchange.hpp"

#include <algorithm>

namespace {

// Least significant byte first whatever the host's order, so both ends of a link read the same
// value.
void putU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

uint64_t getU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

void putI32(uint8_t* p, int32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(uint32_t(v) >> (8 * i));
}

int entryDepth(const TTExchangeEntry& e) {
    // Depth occupies bits 32 to 40, so it is 0 to 511: a data word of 0xA00000000 gives 10.
    return int((e.data >> 32) & 0x1ff);
}

} // namespace

int TTStorer::numProcesses = 1;

LocalTTReceiver::LocalTTReceiver(TranspositionTable& tt_) : tt(tt_) {}

int LocalTTReceiver::receiveEntries(const TTEntryBuffer& buf) {
    // Prefetching the whole batch first lets the memory loads overlap before the inserts need
    // them.
    for (int i = 0; i < buf.nEntries; i++) tt.prefetch(buf.entries[i].key);
    for (int i = 0; i < buf.nEntries; i++) {
        TranspositionTable::TTEntry e;
        e.data = buf.entries[i].data;
        Move m = e.getMove();
        m.score = e.getScore(0); // the sender applied its ply already
        tt.insert(buf.entries[i].key, m, e.getType(), 0, e.getDepth(), e.getEvalScore(),
                  e.getBusy());
    }
    // No depth is below 0, so a threshold of 0 keeps every entry coming.
    return 0;
}

TTStorer::TTStorer(TranspositionTable& tt_)
    : tt(tt_), minDepth(numProcesses < 2 ? TTReceiver::NO_ENTRIES : 0) {}

void TTStorer::addReceiver(TTReceiver* receiver) {
    if (!receiver) return;
    ReceiverInfo ri;
    ri.receiver = receiver;
    receivers.push_back(ri);
}

void TTStorer::storeEntry(uint64_t key, const Move& sm, int type, int ply, int depth, int evalScore,
                          bool busy) {
    TranspositionTable::TTEntry w;
    w.setMove(sm);
    w.setScore(sm.score, ply);
    w.setDepth(depth);
    w.setBusy(busy);
    w.setType(type);
    w.setEvalScore(evalScore);
    TTExchangeEntry e;
    e.key = key;
    e.data = w.data;
    addEntry(e);
}

// Callers loop over several receivers, so changed is only ever set here, and they recompute the
// minimum once afterwards.
void TTStorer::handOver(ReceiverInfo& ri, bool& changed) {
    int md = ri.receiver->receiveEntries(ri.buffer);
    ri.buffer.nEntries = 0;
    if (md != ri.minDepth) {
        ri.minDepth = md;
        changed = true;
    }
}

void TTStorer::updateMinDepth() {
    minDepth = TTReceiver::NO_ENTRIES;
    for (const ReceiverInfo& ri : receivers) minDepth = std::min(minDepth, ri.minDepth);
}

void TTStorer::addEntry(const TTExchangeEntry& e) {
    int d = entryDepth(e);
    bool changed = false;
    for (ReceiverInfo& ri : receivers) {
        if (ri.minDepth > d) continue;
        ri.buffer.entries[ri.buffer.nEntries++] = e;
        // Emptying the queue the moment it fills guarantees a free slot for the next entry.
        if (ri.buffer.nEntries == TTEntryBuffer::SIZE) handOver(ri, changed);
    }
    if (changed) updateMinDepth();
}

void TTStorer::flush() {
    bool changed = false;
    // Empty queues are handed over too, which picks up a threshold that changed since the last
    // batch.
    for (ReceiverInfo& ri : receivers) handOver(ri, changed);
    if (changed) updateMinDepth();
}

ClusterTTReceiver::ClusterTTReceiver(int msgType_, int peerRank_, TTStorer& storer_)
    : msgType(msgType_), peerRank(peerRank_), storer(storer_), curBuf(&buffer1) {
    resetBufferLocked();
}

// Once the object is shared, the caller must hold the mutex. The count starts at 4, past the
// message type.
void ClusterTTReceiver::resetBufferLocked() {
    curBuf->used = 4;
    putI32(curBuf->bytes, msgType);
    bufferFull = false;
}

void ClusterTTReceiver::resetBuffer() {
    std::lock_guard<std::mutex> lock(mutex);
    resetBufferLocked();
}

int ClusterTTReceiver::receiveEntries(const TTEntryBuffer& buf) {
    if (disabled.load(std::memory_order_relaxed)) return NO_ENTRIES;
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < buf.nEntries; i++) {
        const TTExchangeEntry& e = buf.entries[i];
        if (entryDepth(e) < minDepth) continue;
        if (curBuf->used + 16 <= int(sizeof(curBuf->bytes))) {
            putU64(curBuf->bytes + curBuf->used, e.key);
            putU64(curBuf->bytes + curBuf->used + 8, e.data);
            curBuf->used += 16;
        } else if (!bufferFull) {
            // More comes in than the link carries away: ask for deeper entries only.
            bufferFull = true;
            // bufferFull limits this to one step per message, however many entries fail to fit.
            minDepth++;
        }
    }
    return minDepth;
}

bool ClusterTTReceiver::sendBuffer(const StartSend& startSend) {
    if (sendCredits <= 0) return false;
    std::lock_guard<std::mutex> lock(mutex);
    MsgBuffer* old = curBuf;
    // The filled buffer is not written again until a later call swaps back to it. startSend runs
    // under the mutex, so it must not call a method here that locks it.
    curBuf = old == &buffer1 ? &buffer2 : &buffer1;
    resetBufferLocked();
    // A batch that filled less than half a message: the link could carry shallower entries.
    if (old->used < 4096 && minDepth > 0) minDepth--;
    // Only the type is present: nothing is sent and no credit is spent.
    if (old->used == 4) return false;
    startSend(old->bytes, old->used, peerRank);
    sendCredits--;
    return true;
}

void ClusterTTReceiver::bufferReceived(const uint8_t* msg, int length) {
    // Leftover bytes are ignored: length 40 gives 36 / 16 = 2 entries.
    int n = length >= 4 ? (length - 4) / 16 : 0;
    for (int i = 0; i < n; i++) {
        TTExchangeEntry e;
        e.key = getU64(msg + 4 + 16 * i);
        e.data = getU64(msg + 4 + 16 * i + 8);
        // A promotion that is no piece code comes from no search; such an entry is dropped.
        if (((e.data >> 12) & 15) >= PIECE_CODES) continue;
        storer.addEntry(e);
    }
    storer.flush();
}

int ClusterTTReceiver::getMinDepth() {
    std::lock_guard<std::mutex> lock(mutex);
    return minDepth;
}

int ClusterTTReceiver::getUsedBytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return curBuf->used;
}
