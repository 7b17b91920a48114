#include "gaviotaLibrary.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtb-probe.h>
#include <iterator>
#include <utility>

static_assert(GaviotaLibrary::maxPathLength == tb_MAXPATHLEN, "the library's path limit");

struct TableLinkFolder::Record {
    // FREE: unused. CLAIMED: an object's, whose folder is not made yet. LIVE: the folder and
    // its first linkCount links exist as written here. TAKEN: a signal handler removes them.
    std::atomic<int> state;
    std::atomic<size_t> linkCount;
    // The folder, and the one it was made in, held open from its making on: links are made
    // and removed through them, so whatever is later put at the folder's path is never
    // touched. The folder's own name goes only while it still names that folder. Both are
    // O_PATH descriptors, which need no read permission on either folder.
    int dirFd;
    int parentFd;
    dev_t dev;
    ino_t ino;
    size_t nameAt; // where the folder's own name starts in dir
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

// Set by the first handler before it removes anything: from then on no folder or link is made
// or removed but by that handler, which then ends the process.
std::atomic<bool> ending{false};
// The threads inside a FolderStep.
std::atomic<int> stepping{0};
// The ending signals that got the handler, one bit each, set before it is installed.
std::atomic<unsigned> handled{0};

constexpr int endingSignalList[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : endingSignalList) sigaddset(&set, sig);
    return set;
}

/** Brackets a change to a folder together with its record: making the folder or a link, or
 *  removing the folder. The ending signals wait on this thread meanwhile, and a handler on
 *  another thread waits for the step to end, so that a handler finds in the records just what
 *  exists, and holds the only use of their descriptors. */
class FolderStep {
public:
    FolderStep() {
        const sigset_t set = endingSignals();
        pthread_sigmask(SIG_BLOCK, &set, &savedMask);
        // Against the handler's store to ending and then load of stepping: either the step
        // sees the process ending, or the handler sees the step and waits for it.
        stepping.fetch_add(1, std::memory_order_seq_cst);
        allowed = !ending.load(std::memory_order_seq_cst);
    }
    ~FolderStep() {
        stepping.fetch_sub(1, std::memory_order_seq_cst);
        pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    }
    FolderStep(const FolderStep&) = delete;
    FolderStep& operator=(const FolderStep&) = delete;

    bool allowed; // false once the process is ending

private:
    sigset_t savedMask;
};

/** Waits for the handler that removes the folders to end the process. */
[[noreturn]] void awaitTheEnd() {
    for (;;) ::pause();
}

/** Removes the recorded links and the folder, and closes its descriptors, with nothing a signal
 *  handler may not call. */
void removeRecorded(const TableLinkFolder::Record& r) {
    const size_t links = r.linkCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < links; i++) ::unlinkat(r.dirFd, r.names[i], 0);
    const char* name = r.dir + r.nameAt;
    struct stat st;
    if (::fstatat(r.parentFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == r.dev &&
        st.st_ino == r.ino)
        ::unlinkat(r.parentFd, name, AT_REMOVEDIR);
    ::close(r.dirFd);
    ::close(r.parentFd);
}

/** The handler of the ending signals. The first one to come removes every folder, then ends
 *  the process by its signal; any that follow on other threads wait for that. Before it raises
 *  its own, every signal that got the handler is at its default again, so that one taken
 *  meanwhile, at whatever thread, ends the process as well instead of waiting. */
void removeFoldersAndEnd(int sig) {
    if (ending.exchange(true, std::memory_order_seq_cst)) awaitTheEnd();
    while (stepping.load(std::memory_order_seq_cst) != 0) {
    }
    for (TableLinkFolder::Record& r : records) {
        int expected = LIVE;
        if (r.state.compare_exchange_strong(expected, TAKEN, std::memory_order_acquire))
            removeRecorded(r);
    }
    struct sigaction act = {};
    act.sa_handler = SIG_DFL;
    sigemptyset(&act.sa_mask);
    const unsigned bits = handled.load(std::memory_order_acquire);
    for (size_t i = 0; i < std::size(endingSignalList); i++)
        if (bits & (1u << i)) ::sigaction(endingSignalList[i], &act, nullptr);
    // The signal is blocked here, by the handler's mask or by a runtime that runs handlers
    // late with every signal blocked; let through at once, it ends the process as it would
    // have without the handler, whatever mask this thread gets back afterwards.
    ::raise(sig);
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
}

/** A signal that is ignored or handled elsewhere is left as it is. */
void installSignalHandlers() {
    for (size_t i = 0; i < std::size(endingSignalList); i++) {
        const int sig = endingSignalList[i];
        struct sigaction old;
        if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
            old.sa_handler != SIG_DFL)
            continue;
        handled.fetch_or(1u << i, std::memory_order_release);
        struct sigaction act = {};
        act.sa_handler = removeFoldersAndEnd;
        act.sa_mask = endingSignals();
        if (::sigaction(sig, &act, nullptr) != 0)
            handled.fetch_and(~(1u << i), std::memory_order_release);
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
        FolderStep step;
        if (step.allowed) {
            std::memcpy(r->dir, name.c_str(), name.size() + 1);
            r->nameAt = parentDir.size() + 1;
            r->linkCount.store(0, std::memory_order_relaxed);
            char* folderName = r->dir + r->nameAt;
            // O_PATH: a parent that may be written and searched but not read serves, and so
            // does a folder that the umask left unreadable.
            r->parentFd = ::open(parentDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            r->dirFd = -1;
            const bool folderMade = r->parentFd >= 0 && ::mkdtemp(r->dir);
            if (folderMade)
                r->dirFd = ::openat(r->parentFd, folderName,
                                    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            made = r->dirFd >= 0 && ::fstat(r->dirFd, &st) == 0;
            if (made) {
                r->dev = st.st_dev;
                r->ino = st.st_ino;
                r->state.store(LIVE, std::memory_order_release);
            } else {
                if (r->dirFd >= 0) ::close(r->dirFd);
                // The folder just made goes again, before anything is in it; a removal
                // by name takes nothing but an empty folder.
                if (folderMade) ::unlinkat(r->parentFd, folderName, AT_REMOVEDIR);
                if (r->parentFd >= 0) ::close(r->parentFd);
            }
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
    FolderStep step;
    if (!step.allowed) return false;
    std::memcpy(record->names[n], name.c_str(), name.size() + 1);
    if (::symlinkat(target.c_str(), record->dirFd, name.c_str()) != 0) return false;
    record->linkCount.store(n + 1, std::memory_order_release);
    return true;
}

void TableLinkFolder::remove() {
    if (!record) return;
    bool removed;
    {
        FolderStep step;
        removed = step.allowed;
        if (removed) {
            removeRecorded(*record);
            record->state.store(FREE, std::memory_order_release);
        }
    }
    // Once the process is ending, a handler removes the folder and ends the process, also when
    // this thread would end it otherwise. Only outside the step, which the handler waits for.
    if (!removed) awaitTheEnd();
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
    // Built on the first call, so the pointer initialised below gets a complete table that lasts
    // until the program ends.
    static GaviotaLibrary lib = makeSystemLibrary();
    return lib;
}

GaviotaLibrary* gaviotaLibrary = &GaviotaLibrary::system();
