// Every store of the search goes through a TTStorer: into the local table and, for deep enough
// entries, in batches of 16 to the receivers that pass them to other processes of a cluster.
// Entries from a peer are inserted locally and passed on to every other peer, never back.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "move.hpp"
#include "transpositionTable.hpp"

/** An entry as it travels between processes: the unsalted key and a data word packed like the
 *  table's, with the storing node's ply already applied to mate scores and generation 0. */
struct TTExchangeEntry {
    uint64_t key = 0;
    uint64_t data = 0;
};

struct TTEntryBuffer {
    static constexpr int SIZE = 16;
    TTExchangeEntry entries[SIZE];
    int nEntries = 0;
};

/** Takes batches of entries. */
class TTReceiver {
public:
    /** The minimum depth that asks for no entries at all. */
    static constexpr int NO_ENTRIES = INT_MAX;

    virtual ~TTReceiver() = default;
    /** Takes the entries; returns the minimum depth of entries still wanted, NO_ENTRIES for
     *  none. */
    virtual int receiveEntries(const TTEntryBuffer& buf) = 0;
};

/** Inserts entries that arrive from a peer process into this process's table. */
class LocalTTReceiver : public TTReceiver {
public:
    explicit LocalTTReceiver(TranspositionTable& tt);
    int receiveEntries(const TTEntryBuffer& buf) override;

private:
    TranspositionTable& tt;
};

/** Stores into the table and packs deep entries for the receivers. Used by one thread only. */
class TTStorer {
public:
    /** Processes in the job; the cluster layer sets it when it joins an MPI job, before any
     *  storer exists. With fewer than 2 a storer packs nothing. */
    static int numProcesses;

    explicit TTStorer(TranspositionTable& tt);

    /** Ignores nullptr. The storer's own minimum depth is not recomputed. */
    void addReceiver(TTReceiver* receiver);

    /** TranspositionTable::insert, then packing for the receivers when depth is deep enough. */
    void insert(uint64_t key, const Move& sm, int type, int ply, int depth, int evalScore,
                bool busy = false) {
        tt.insert(key, sm, type, ply, depth, evalScore, busy);
        if (depth >= minDepth) storeEntry(key, sm, type, ply, depth, evalScore, busy);
    }
    void storeEntry(uint64_t key, const Move& sm, int type, int ply, int depth, int evalScore,
                    bool busy);
    void addEntry(const TTExchangeEntry& e);
    /** Hands every receiver its partial batch (also an empty one). */
    void flush();

    TranspositionTable& getTT() { return tt; }

private:
    struct ReceiverInfo {
        int minDepth = 0; // the receiver's last answer
        TTEntryBuffer buffer;
        TTReceiver* receiver = nullptr; // not owned
    };
    void handOver(ReceiverInfo& ri, bool& changed);
    void updateMinDepth();

    TranspositionTable& tt;
    int minDepth; // smallest minDepth of the receivers
    std::vector<ReceiverInfo> receivers;
};

/** Collects entries for one peer process into double-buffered TT_DATA messages, with a minimum
 *  depth that follows the bandwidth and credits that limit the batches in flight. */
class ClusterTTReceiver : public TTReceiver {
public:
    /** Entries per message: 4 + 16 * 511 = 8180 bytes. */
    static constexpr int MAX_ENTRIES = 511;

    /** Starts a non-blocking send of length bytes at msg to peerRank. The bytes stay untouched
     *  until the next sendBuffer, which the link calls only after that send has completed. */
    using StartSend = std::function<void(const uint8_t* msg, int length, int peerRank)>;

    /** storer: the one of the link that owns this receiver; entries from the peer go there. */
    ClusterTTReceiver(int msgType, int peerRank, TTStorer& storer);

    /** Any search thread and the link's polling thread. */
    int receiveEntries(const TTEntryBuffer& buf) override;

    /** The link's send pass, when no command waits and no send is outstanding: switches
     *  buffers and sends the filled one. True when a send was started. */
    bool sendBuffer(const StartSend& startSend);
    /** A TT_DATA message of length bytes arrived from the peer. */
    void bufferReceived(const uint8_t* msg, int length);
    /** The peer acknowledged nAcks messages. Polling thread only. */
    void ackReceived(int nAcks) { sendCredits += nAcks; }
    /** The peer has no threads and wants no entries. Set by the thread that assigns threads,
     *  between searches. */
    void setDisabled(bool d) { disabled.store(d, std::memory_order_relaxed); }

    /** The current buffer empty, bufferFull cleared. */
    void resetBuffer();

    /** Observers for the link and for tests. */
    int getMinDepth();
    int getSendCredits() const { return sendCredits; }
    int getUsedBytes();

private:
    void resetBufferLocked();

    const int msgType;
    const int peerRank;
    TTStorer& storer;
    std::mutex mutex;
    int minDepth = 0;        // guarded by mutex
    bool bufferFull = false; // guarded by mutex
    std::atomic<bool> disabled{false};
    int sendCredits = 16; // polling thread only
    /** A message being filled: the int32 type word, then entries of 16 bytes, little-endian. */
    struct MsgBuffer {
        int used = 0; // message length in bytes, 4 when it holds no entry
        uint8_t bytes[4 + 16 * MAX_ENTRIES];
    };
    MsgBuffer buffer1, buffer2; // the one not filled stays untouched while it is being sent
    MsgBuffer* curBuf;          // guarded by mutex
};
