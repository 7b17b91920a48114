#include "gaviotaLibrary.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtb-probe.h>
#include <utility>

static_assert(GaviotaLibrary::maxPathLength == tb_MAXPATHLEN, "the library's path limit");

struct TableLinkFolder::Record {
    // FREE: unused. CLAIMED: an object's, whose folder is not made yet. LIVE: the folder and
    // its first linkCount links exist as written here. TAKEN: a signal handler removes them.
    std::atomic<int> state;
    std::atomic<size_t> linkCount;
    char dir[GaviotaLibrary::maxPathLength];
    char names[maxLinks][maxNameLength + 1];
};

namespace {

enum : int { FREE, CLAIMED, LIVE, TAKEN };

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "a signal handler uses them");

// A set-up makes its folder while the previous one still lives; the others are spare.
TableLinkFolder::Record records[4];

// Set by a handler before it removes anything: from then on no folder or link is made.
std::atomic<bool> ending{false};
// The threads inside a CreationStep.
std::atomic<int> creating{0};

sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    return set;
}

/** Brackets the making of a folder or a link together with its record. The ending signals wait
 *  on this thread meanwhile, and a handler on another thread waits for the step to end, so
 *  that a handler finds in the records whatever exists. */
class CreationStep {
public:
    CreationStep() {
        const sigset_t set = endingSignals();
        pthread_sigmask(SIG_BLOCK, &set, &savedMask);
        // Against the handler's store to ending and then load of creating: either the step
        // sees the process ending, or the handler sees the step and waits for it.
        creating.fetch_add(1, std::memory_order_seq_cst);
        allowed = !ending.load(std::memory_order_seq_cst);
    }
    ~CreationStep() {
        creating.fetch_sub(1, std::memory_order_seq_cst);
        pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    }
    CreationStep(const CreationStep&) = delete;
    CreationStep& operator=(const CreationStep&) = delete;

    bool allowed; // false once the process is ending

private:
    sigset_t savedMask;
};

/** Removes the recorded links and the folder, with nothing a signal handler may not call. */
void removeRecorded(const TableLinkFolder::Record& r) {
    char path[sizeof(r.dir) + sizeof(r.names[0]) + 1];
    size_t n = 0;
    for (; r.dir[n]; n++) path[n] = r.dir[n];
    path[n++] = '/';
    const size_t links = r.linkCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < links; i++) {
        size_t k = 0;
        for (; r.names[i][k]; k++) path[n + k] = r.names[i][k];
        path[n + k] = 0;
        ::unlink(path);
    }
    ::rmdir(r.dir);
}

/** The handler of the ending signals. */
void removeFoldersAndEnd(int sig) {
    ending.store(true, std::memory_order_seq_cst);
    while (creating.load(std::memory_order_seq_cst) != 0) {
    }
    for (TableLinkFolder::Record& r : records) {
        int expected = LIVE;
        if (r.state.compare_exchange_strong(expected, TAKEN, std::memory_order_acquire))
            removeRecorded(r);
    }
    struct sigaction act = {};
    act.sa_handler = SIG_DFL;
    sigemptyset(&act.sa_mask);
    ::sigaction(sig, &act, nullptr);
    // The signal waits until the handler returns, then ends the process as it would have
    // without the handler.
    ::raise(sig);
}

/** A signal that is ignored or handled elsewhere is left as it is. */
void installSignalHandlers() {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old;
        if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
            old.sa_handler != SIG_DFL)
            continue;
        struct sigaction act = {};
        act.sa_handler = removeFoldersAndEnd;
        act.sa_mask = endingSignals();
        ::sigaction(sig, &act, nullptr);
    }
}

std::string defaultParentDir() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && tmp[0] == '/' ? tmp : "/tmp";
}

} // namespace

TableLinkFolder::TableLinkFolder(TableLinkFolder&& other) noexcept
    : dir(std::move(other.dir)), record(other.record) {
    other.dir.clear();
    other.record = nullptr;
}

TableLinkFolder& TableLinkFolder::operator=(TableLinkFolder&& other) noexcept {
    if (this != &other) {
        remove();
        dir = std::move(other.dir);
        record = other.record;
        other.dir.clear();
        other.record = nullptr;
    }
    return *this;
}

TableLinkFolder::~TableLinkFolder() {
    remove();
}

std::string TableLinkFolder::parentDir = defaultParentDir();

bool TableLinkFolder::create() {
    remove();
    static const bool handlersInstalled = (installSignalHandlers(), true);
    (void)handlersInstalled;
    const std::string name = parentDir + "/orvaneGaviotaXXXXXX";
    if (name.size() >= sizeof(Record::dir)) return false;
    Record* r = nullptr;
    for (Record& candidate : records) {
        int expected = FREE;
        if (candidate.state.compare_exchange_strong(expected, CLAIMED, std::memory_order_acquire)) {
            r = &candidate;
            break;
        }
    }
    if (!r) return false;
    bool made = false;
    {
        CreationStep step;
        if (step.allowed) {
            std::memcpy(r->dir, name.c_str(), name.size() + 1);
            r->linkCount.store(0, std::memory_order_relaxed);
            made = ::mkdtemp(r->dir) != nullptr;
            if (made) r->state.store(LIVE, std::memory_order_release);
        }
    }
    if (!made) {
        r->state.store(FREE, std::memory_order_release);
        return false;
    }
    record = r;
    dir = r->dir;
    return true;
}

bool TableLinkFolder::addLink(const std::string& name, const std::string& target) {
    if (!record || name.empty() || name.size() > maxNameLength) return false;
    const size_t n = record->linkCount.load(std::memory_order_relaxed);
    if (n >= maxLinks) return false;
    const std::string link = dir + "/" + name;
    CreationStep step;
    if (!step.allowed) return false;
    std::memcpy(record->names[n], name.c_str(), name.size() + 1);
    if (::symlink(target.c_str(), link.c_str()) != 0) return false;
    record->linkCount.store(n + 1, std::memory_order_release);
    return true;
}

void TableLinkFolder::remove() {
    if (!record) return;
    removeRecorded(*record);
    // A handler that took the record meanwhile keeps it: the process is ending.
    int expected = LIVE;
    record->state.compare_exchange_strong(expected, FREE, std::memory_order_release);
    record = nullptr;
    dir.clear();
}

namespace {
GaviotaLibrary makeSystemLibrary() {
    GaviotaLibrary lib;
    lib.pathsInit = tbpaths_init;
    lib.pathsAdd = tbpaths_add;
    lib.pathsDone = tbpaths_done;
    lib.init = tb_init;
    lib.restart = tb_restart;
    lib.cacheInit = tbcache_init;
    lib.cacheRestart = tbcache_restart;
    lib.availability = tb_availability;
    lib.probeDTM = tb_probe_hard;
    lib.probeWDL = tb_probe_WDL_hard;
    return lib;
}
} // namespace

GaviotaLibrary& GaviotaLibrary::system() {
    static GaviotaLibrary lib = makeSystemLibrary();
    return lib;
}

GaviotaLibrary* gaviotaLibrary = &GaviotaLibrary::system();
