#include "engineMainThread.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <new>
#include <thread>
#include <unistd.h>

#include "book.hpp"
#include "cluster.hpp"
#include "engineControl.hpp"
#include "numa.hpp"
#include "parameters.hpp"
#include "searchListener.hpp"
#include "util.hpp"

namespace {

/** Bytes of physical memory; 0 when the system does not say. */
uint64_t physicalMemoryBytes() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return uint64_t(pages) * uint64_t(pageSize);
}

/** Bytes the system could give now without taking them from others ("MemAvailable"); 0 when
 *  it does not say. */
uint64_t availableMemoryBytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string name, unit;
    uint64_t value = 0;
    while (meminfo >> name >> value) {
        std::getline(meminfo, unit);
        if (name == "MemAvailable:") return trim(unit) == "kB" ? value << 10 : 0;
    }
    return 0;
}

/** Whether the option would take value: a spin option a number in its range, a check option
 *  "true" or "false". */
bool acceptsValue(const Parameters::ParamBase& par, const std::string& value) {
    switch (par.type) {
    case Parameters::SPIN: {
        auto& p = static_cast<const Parameters::SpinParam&>(par);
        int v;
        return stringToInteger(value, v) && v >= p.minValue && v <= p.maxValue;
    }
    case Parameters::CHECK: {
        const std::string s = toLowerCase(value);
        return s == "true" || s == "false";
    }
    default:
        return true;
    }
}

} // namespace

EngineMainThread::EngineMainThread() : tt(256) {
    Cluster& cluster = Cluster::instance();
    comm = std::make_unique<ThreadCommunicator>(cluster.createParentCommunicator(tt), tt, notifier,
                                                true);
    cluster.createChildCommunicators(comm.get(), tt);
    cluster.connectAllReceivers(comm.get());
}

EngineMainThread::~EngineMainThread() {
    // The links to the child processes name comm as their parent.
    Cluster::instance().releaseChildLinks();
}

void EngineMainThread::startSearch(EngineControl* engineControl0, std::shared_ptr<Search> sc0,
                                   const Position& pos0, std::shared_ptr<MoveList> moveList0,
                                   bool ownBook0, bool analyseMode0, int maxDepth0,
                                   int64_t maxNodes0, int maxPV0, int minProbeDepth0,
                                   std::atomic<bool>& ponder0, std::atomic<bool>& infinite0) {
    int nThreads = EngineOptions::threads->getInt();
    if (EngineOptions::strength->getInt() < 1000 || EngineOptions::maxNPS->getInt() > 0)
        nThreads = 1;
    int nThisNode = nThreads;
#if ORVANE_CLUSTER
    std::vector<int> nChildThreads;
    Cluster::instance().assignThreads(nThreads, nThisNode, nChildThreads);
    comm->sendAssignThreadsToNodes(nThisNode, 0, nChildThreads);
#endif
    WorkerThread::createWorkers(1, comm.get(), nThisNode - 1, tt, children);

    {
        std::lock_guard<std::mutex> lock(mutex);
        engineControl = engineControl0;
        sc = std::move(sc0);
        pos = pos0;
        moveList = std::move(moveList0);
        ownBook = ownBook0;
        analyseMode = analyseMode0;
        maxDepth = maxDepth0;
        maxNodes = maxNodes0;
        maxPV = maxPV0;
        minProbeDepth = minProbeDepth0;
        ponder = &ponder0;
        infinite = &infinite0;
        resultOut.store(false, std::memory_order_release);
        search.store(true, std::memory_order_release);
    }
    notifier.notify();
}

void EngineMainThread::waitStop() {
    std::unique_lock<std::mutex> lock(mutex);
    searchDone.wait(lock, [this] { return !search.load(std::memory_order_acquire); });
    sc.reset();
}

void EngineMainThread::waitOptionsApplied() {
    std::unique_lock<std::mutex> lock(mutex);
    optionsAppliedCv.wait(lock, [this] { return optionsApplied; });
}

void EngineMainThread::setOptionWhenIdle(const std::string& name, const std::string& value) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto par = Parameters::instance().getParam(name)) {
            // A value the option refuses must not displace a valid one still waiting.
            const std::string key = toLowerCase(name);
            auto it = pendingOptions.find(key);
            if (it == pendingOptions.end() || acceptsValue(*par, value)) {
                pendingOptions[key] = value;
                optionsApplied = false;
            }
        }
    }
    notifier.notify();
}

void EngineMainThread::quit() {
    std::lock_guard<std::mutex> lock(mutex);
    quitFlag.store(true, std::memory_order_release);
    notifier.notify();
}

uint64_t EngineMainThread::ttEntriesForHash(int hashMB, uint64_t roomBytes) {
    uint64_t entries = hashMB < 1 ? 1024 : uint64_t(hashMB) << 16; // 2^20 bytes / 16 per entry
    const uint64_t least = std::min<uint64_t>(entries, 65536);
    while (entries >= least && entries * 16 > roomBytes) entries /= 2;
    return entries >= least ? entries : 0;
}

uint64_t EngineMainThread::tableRoomBytes(uint64_t availableBytes, uint64_t tableBytes,
                                          uint64_t physicalBytes) {
    if (availableBytes == 0) availableBytes = physicalBytes;
    if (availableBytes == 0) return UINT64_MAX;
    // The rest of the engine (its threads, caches and tablebase files) needs room too.
    const uint64_t margin = std::max<uint64_t>(uint64_t(256) << 20, physicalBytes / 16);
    const uint64_t room = availableBytes + tableBytes;
    return room > margin ? room - margin : 0;
}

std::string EngineMainThread::setupTT() {
    return setupTT(tableRoomBytes(availableMemoryBytes(), tt.byteSize(), physicalMemoryBytes()));
}

std::string EngineMainThread::setupTT(uint64_t roomBytes) {
    const int asked = EngineOptions::hash->getInt();
    uint64_t entries = ttEntriesForHash(asked, roomBytes);
    while (entries > 0) {
        try {
            tt.reSize(entries);
            break;
        } catch (const std::bad_alloc&) {
            entries /= 2;
        }
    }
    // A table other than asked for is reported, so that the interface does not count on the
    // size asked for.
    const std::string inForce = std::to_string(tt.byteSize() >> 20);
    if (entries == 0) // nothing could be had: the table keeps the memory it had before
        return "info string Hash kept at " + inForce + " MB: this machine has no memory for " +
               std::to_string(asked) + " MB now";
    if (tt.byteSize() >> 20 != uint64_t(std::max(asked, 0)))
        return "info string Hash set to " + inForce + " MB: " + std::to_string(asked) +
               " MB is more than this machine can give";
    return "";
}

void EngineMainThread::waitNotifier() {
    notifier.wait(Cluster::instance().numberOfNodes() > 1 ? 1 : -1);
}

void EngineMainThread::mainLoop() {
    Numa::instance().bindThread(0);
    if (!Cluster::instance().isMasterNode()) {
        mainLoopCluster();
        return;
    }
    while (true) {
        waitNotifier();
        if (quitFlag.load(std::memory_order_acquire)) break;
        applyPendingOptions();
        if (!search.load(std::memory_order_acquire)) continue;
        doSearch();
        applyPendingOptions();
        {
            std::lock_guard<std::mutex> lock(mutex);
            search.store(false, std::memory_order_release);
        }
        searchDone.notify_all();
    }

    struct Handler : Communicator::CommandHandler {
        explicit Handler(Communicator& c) : comm(c) {}
        void quitAck() override { comm.sendQuitAck(); }
        Communicator& comm;
    } handler(*comm);
    comm->sendQuit();
    while (comm->getQuitAckWaitChildren() > 0) {
        comm->poll(handler);
        if (comm->getQuitAckWaitChildren() > 0) waitNotifier();
    }
    // The last acknowledgements and batches may still be on their way out.
    Cluster::instance().drainLinks();
}

void EngineMainThread::mainLoopCluster() {
    // Option changes arrive from the root as commands, which thread 0 applies to the
    // registry; these listeners stay for the rest of the run.
    EngineOptions::hash->addListener([this] { setupTT(); }, true);
    EngineOptions::clearHash->addListener([this] { tt.clear(); }, false);
    WorkerThread thread0(0, nullptr, 1, tt);
    thread0.mainLoopCluster(comm);
    // The quit acknowledgement may still be on its way out.
    Cluster& cluster = Cluster::instance();
    cluster.drainLinks();
    // Before thread 0's communicator, which they name as parent, goes with thread0.
    cluster.releaseChildLinks();
}

void EngineMainThread::doSearch() {
    Move bestMove;
    bool searched = false;
    if (ownBook && !analyseMode) {
        Book book(false);
        // Only a move the search could play: "searchmoves" restricts the book too.
        bestMove = book.getBookMove(pos, moveList.get());
    }
    if (bestMove.isEmpty()) {
        bestMove = sc->iterativeDeepening(*moveList, maxDepth, maxNodes, maxPV, false,
                                          minProbeDepth, clearHistory);
        searched = true;
    }
    clearHistory = false;

    // A pondering or infinite search keeps its result until "ponderhit" or "stop".
    while (ponder->load(std::memory_order_acquire) || infinite->load(std::memory_order_acquire))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    Move ponderMove = engineControl->getPonderMove(pos, bestMove);
    // Before the line goes out, so that an "isready" sent in reply to it waits for what is
    // still to be applied after the search.
    resultOut.store(true, std::memory_order_release);
    engineControl->getListener().notifyPlayedMove(bestMove, ponderMove);
    if (!searched) return;

    struct Handler : Communicator::CommandHandler {
        explicit Handler(Communicator& c) : comm(c) {}
        void stopAck() override { comm.sendStopAck(true); }
        Communicator& comm;
    } handler(*comm);
    comm->sendStopSearch();
    comm->sendStopAck(false);
    while (comm->getStopAckWaitSelf() || comm->getStopAckWaitChildren() > 0) {
        comm->poll(handler);
        if (comm->getStopAckWaitSelf() || comm->getStopAckWaitChildren() > 0) waitNotifier();
    }
    // The waits above may have eaten the wake-up of a new request or option change.
    notifier.notify();
}

void EngineMainThread::applyPendingOptions() {
    Parameters& params = Parameters::instance();
    while (true) {
        std::map<std::string, std::string> options;
        {
            std::lock_guard<std::mutex> lock(mutex);
            options.swap(pendingOptions);
            if (options.empty()) {
                optionsApplied = true;
                optionsAppliedCv.notify_all();
                return;
            }
        }
        for (const auto& opt : options) {
            std::string value = opt.second;
            auto par = params.getParam(opt.first);
            if (par && par->type == Parameters::STRING && toLowerCase(value) == "<empty>")
                value.clear();
            params.set(opt.first, value);
            comm->sendSetParam(opt.first, value, false);
        }
    }
}
