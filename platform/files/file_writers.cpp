// Writers of a file, found two ways. The lease sees every writer but says nothing about them and
// needs the file's owner (or CAP_LEASE); /proc says how each writer opened the file but only for
// the processes this run may look at.
//
// A look over /proc reads every descriptor of every process (a stat of each, about 2 us): the run
// takes one, spread over worker threads, for all the files it may trim, and keeps from it only the
// writers of those files. Later censuses re-read just those writers' fdinfo. What keeps that sound
// is inotify: an open of a watched file that is not the run's own sends the next census back to a
// full look, and so does a writer found gone (its descriptor may have passed to a child). The
// run's own opens are told from others' because each file watched is watched twice, on its own
// inode and through its directory: every open queues two events of different watches, so that two
// opens in a row never merge into one event in the queue.
#include "platform/files/file_writers.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/files/file_io.h"
#include "platform/files/file_writers_for_tests.h"
#include "platform/system/clock.h"
#include "platform/system/signals.h"
#include "platform/system/worker_threads.h"

namespace {

using Clock = std::chrono::steady_clock;

// A read lease is refused while anyone holds the file open for writing. It is let go at once; a
// writer that opens the file in between is told by the kernel to wait for that, and this process
// gets the lease-break signal, which is moved from SIGIO (which would end the program) to the one
// the signal table ignores.
WritersKnown LeaseSays(int fd) {
    fcntl(fd, F_SETSIG, kLeaseBreakSignal);
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        fcntl(fd, F_SETLEASE, F_UNLCK);
        return WritersKnown::None;
    }
    return errno == EAGAIN ? WritersKnown::Some : WritersKnown::Unknown;
}

// Calls fn(name) for each entry of the directory open on fd, read straight with getdents64 (a DIR
// stream costs two more system calls for every directory, and a look opens one per process) until
// fn returns false. False when the directory cannot be read (errno set).
template <class Fn> bool ForEachName(int fd, Fn fn) {
    struct Entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
    };
    alignas(8) char buf[8192];
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        for (long at = 0; at < n;) {
            const auto* e = reinterpret_cast<const Entry*>(buf + at);
            at += e->reclen;
            if (!fn(static_cast<const char*>(e->name))) return true;
        }
    }
}

bool AllDigits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// What one read of a descriptor's fdinfo file says.
struct FdInfo {
    long flags = -1;
    long mountId = -1;
    bool hasIno = false; // kernels before 5.14 leave the inode out
    unsigned long long ino = 0;
};

// The value behind key in an fdinfo text; false when the key is missing.
bool Field(const char* text, const char* key, int base, long long& value) {
    const char* at = std::strstr(text, key);
    if (!at) return false;
    value = std::strtoll(at + std::strlen(key), nullptr, base);
    return true;
}

bool ReadFdInfo(int dirFd, const char* path, FdInfo& info) {
    int fd = openat(dirFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    ssize_t n = read(fd, text, sizeof text - 1);
    const int readErr = n < 0 ? errno : ENOENT;
    close(fd);
    if (n <= 0) {
        errno = readErr;
        return false;
    }
    text[n] = '\0';
    long long v = 0;
    if (!Field(text, "flags:", 8, v)) {
        errno = EINVAL;
        return false;
    }
    info.flags = static_cast<long>(v);
    if (Field(text, "mnt_id:", 10, v)) info.mountId = static_cast<long>(v);
    if (Field(text, "\nino:", 10, v)) {
        info.hasIno = true;
        info.ino = static_cast<unsigned long long>(v);
    }
    return true;
}

// A file: its device and inode.
struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileKey& o) const { return dev == o.dev && ino == o.ino; }
};

struct FileKeyHash {
    size_t operator()(const FileKey& k) const {
        return std::hash<unsigned long long>()(static_cast<unsigned long long>(k.ino) * 31 +
                                               static_cast<unsigned long long>(k.dev));
    }
};

using FileKeys = std::unordered_set<FileKey, FileKeyHash>;

bool KeyOfFd(int fd, FileKey& key) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    key = {st.st_dev, st.st_ino};
    return true;
}

// The file a descriptor of a process reaches, without asking its file system anything (a FUSE or
// NFS file would otherwise send a request to its server for every descriptor looked at).
bool KeyOfDescriptor(int dirFd, const char* path, FileKey& key) {
    struct statx sx;
    if (statx(dirFd, path, AT_STATX_DONT_SYNC, STATX_INO, &sx) != 0) return false;
    key = {makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino)};
    return true;
}

// Whether a descriptor of a process is open for reading only, told by its own entry in /proc (the
// link's permission bits are the descriptor's open mode, "lr-x" for reading only), without
// following it to the file: most descriptors of a machine are, and the look at the file behind the
// link costs as much again. False where the entry cannot tell.
bool OpenForReadingOnly(int dirFd, const char* path) {
    struct statx sx;
    if (statx(dirFd, path, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MODE,
              &sx) != 0 ||
        (sx.stx_mask & (STATX_TYPE | STATX_MODE)) != (STATX_TYPE | STATX_MODE))
        return false;
    return S_ISLNK(sx.stx_mode) && (sx.stx_mode & S_IRUSR) && !(sx.stx_mode & S_IWUSR);
}

// The mounts of each device, as /proc names them, so that a descriptor's fdinfo alone tells
// whether it reaches the file.
using MountsOf = std::map<dev_t, std::set<long>>;

MountsOf ReadMounts(const FileKeys& files) {
    MountsOf mounts;
    for (const FileKey& k : files)
        mounts[k.dev];
    if (FILE* f = std::fopen("/proc/self/mountinfo", "re")) {
        char line[4096];
        while (std::fgets(line, sizeof line, f)) {
            long id = 0, parent = 0;
            unsigned maj = 0, min = 0;
            if (std::sscanf(line, "%ld %ld %u:%u", &id, &parent, &maj, &min) != 4) continue;
            auto it = mounts.find(makedev(maj, min));
            if (it != mounts.end()) it->second.insert(id);
        }
        std::fclose(f);
    }
    return mounts;
}

// What the looks of HeldWriters decided about a writer: it holds the file for good, or not.
enum class Verdict : uint8_t { Unjudged, Held, NotHeld };

// A writer of a file: the process, its descriptor and that descriptor's open flags. Its verdict
// stands for as long as the look it was found in serves: another open file in its place would
// have come through an open, which the watch reports.
struct Holder {
    pid_t pid = 0;
    int fd = -1;
    long flags = 0;
    FileKey key;
    Verdict verdict = Verdict::Unjudged;
};

// Whether descriptor fd of process pid reaches file key, and its open flags, from one read of its
// fdinfo (and a stat where the kernel gives no inode there or names a mount this process cannot
// see by its number). False when it does not reach the file; unreadable set when the process may
// not be looked at.
bool ReachesFile(int procFd, pid_t pid, int fd, const FileKey& key, const MountsOf& mounts,
                 long& flags, bool& unreadable) {
    unreadable = false;
    char path[64];
    std::snprintf(path, sizeof path, "%d/fdinfo/%d", static_cast<int>(pid), fd);
    FdInfo info;
    if (!ReadFdInfo(procFd, path, info)) {
        // Closed meanwhile (or the process gone) is no writer; anything else could not be looked
        // at.
        unreadable = errno != ENOENT && errno != ESRCH;
        return false;
    }
    bool statNow = !info.hasIno;
    if (info.hasIno) {
        if (info.ino != static_cast<unsigned long long>(key.ino)) return false;
        auto it = mounts.find(key.dev);
        statNow = it == mounts.end() || !it->second.count(info.mountId);
    }
    if (statNow) {
        std::snprintf(path, sizeof path, "%d/fd/%d", static_cast<int>(pid), fd);
        FileKey now;
        if (!KeyOfDescriptor(procFd, path, now) || !(now == key)) return false;
    }
    flags = info.flags;
    return true;
}

// ---- The look over every process ----------------------------------------------------------------

// Below this many processes a look is over before worker threads would have started.
constexpr size_t kThreadedFrom = 64;
// A look's stats scale to about sixteen threads, past which they share the kernel's locks.
constexpr int kMostLookThreads = 16;
// How often a thread looks at the clock and the stop, in descriptors.
constexpr int kCheckEvery = 64;
// How often the main thread looks for a stop signal while worker threads look.
constexpr int kWaitSliceMs = 20;

int gBudgetForTests = 0;
std::function<void()> gPerProcessForTests;
std::atomic<int> gFullLooks{0};

// What one look found: the writers of the files it was for, and whether every process could be
// looked at.
struct Look {
    bool taken = false;
    bool complete = false;
    FileKeys wanted;
    MountsOf mounts;
    std::vector<Holder> writers;
};

// What the threads of one look share. The main thread lists the processes while the workers
// already look at the first ones listed: mu guards the list, next and listed.
struct LookShare {
    int procFd = -1;
    const Look* look = nullptr;
    Clock::time_point deadline;
    std::atomic<bool> stop{false};
    std::atomic<bool> outOfTime{false};
    std::mutex mu;
    std::condition_variable more;
    std::condition_variable finished;
    std::vector<pid_t> pids;
    size_t next = 0;
    bool listed = false;
    int running = 0;
};

// One thread's share of a look.
struct LookPart {
    std::vector<Holder> writers;
    bool complete = true;
};

// Processes a thread takes from the list at a time.
constexpr size_t kProcessesTaken = 8;

bool Overdue(LookShare& share) {
    if (Clock::now() < share.deadline) return false;
    share.outOfTime = true;
    share.stop = true;
    return true;
}

bool BreakCame() {
    return BreakPending() && !InCriticalSection();
}

// Whether the look stops now: another thread stopped it, its time is up, or (asked on the main
// thread, where the signal handlers' flag is read) a stop signal came.
bool LookStops(LookShare& share, bool mainThread) {
    if (share.stop || Overdue(share)) return true;
    if (mainThread && BreakCame()) share.stop = true;
    return share.stop;
}

void LookAtProcess(LookShare& share, pid_t pid, LookPart& part, bool mainThread) {
    char path[32];
    std::snprintf(path, sizeof path, "%d/fd", static_cast<int>(pid));
    int fdDir = openat(share.procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0) {
        if (errno != ENOENT) part.complete = false; // gone meanwhile is no writer
        return;
    }
    int seen = 0;
    const bool read = ForEachName(fdDir, [&](const char* name) {
        if (!AllDigits(name)) return true;
        if (++seen % kCheckEvery == 0 && LookStops(share, mainThread)) return false;
        if (OpenForReadingOnly(fdDir, name)) return true;
        FileKey key;
        if (!KeyOfDescriptor(fdDir, name, key) || !share.look->wanted.count(key)) return true;
        const int fd = std::atoi(name);
        long flags = 0;
        bool unreadable = false;
        if (!ReachesFile(share.procFd, pid, fd, key, share.look->mounts, flags, unreadable)) {
            if (unreadable) part.complete = false;
            return true;
        }
        if ((flags & O_ACCMODE) != O_RDONLY) part.writers.push_back({pid, fd, flags, key});
        return true;
    });
    // A process that ended while it was read is no writer.
    if (!read && errno != ENOENT && errno != ESRCH) part.complete = false;
    close(fdDir);
}

// The next processes listed for this thread; false once the list is done or the look stops.
bool TakeProcesses(LookShare& share, std::vector<pid_t>& taken) {
    taken.clear();
    std::unique_lock<std::mutex> lock(share.mu);
    while (share.next >= share.pids.size() && !share.listed && !share.stop)
        share.more.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs));
    const size_t end = std::min(share.pids.size(), share.next + kProcessesTaken);
    taken.assign(share.pids.begin() + static_cast<std::ptrdiff_t>(share.next),
                 share.pids.begin() + static_cast<std::ptrdiff_t>(end));
    share.next = end;
    return !taken.empty();
}

// Looks at processes from the shared list until it is done or the look stops. The main thread also
// stops it for a stop signal.
void LookAtProcesses(LookShare& share, LookPart& part, bool mainThread) {
    std::vector<pid_t> taken;
    while (!LookStops(share, mainThread) && TakeProcesses(share, taken)) {
        for (pid_t pid : taken) {
            if (gPerProcessForTests) gPerProcessForTests();
            if (LookStops(share, mainThread)) return;
            LookAtProcess(share, pid, part, mainThread);
        }
    }
}

// Lists the processes but this one, as /proc lists them, handing them to the looking threads as
// they come; false when /proc cannot be read.
bool ListProcesses(LookShare& share) {
    int listFd = openat(share.procFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return false;
    const pid_t self = getpid();
    std::vector<pid_t> batch;
    auto hand = [&] {
        {
            std::lock_guard<std::mutex> lock(share.mu);
            share.pids.insert(share.pids.end(), batch.begin(), batch.end());
        }
        share.more.notify_all();
        batch.clear();
    };
    const bool read = ForEachName(listFd, [&](const char* name) {
        if (!AllDigits(name)) return true;
        const pid_t pid = static_cast<pid_t>(std::atol(name));
        if (pid != self) batch.push_back(pid);
        if (batch.size() == 64) hand();
        return !LookStops(share, true);
    });
    close(listFd);
    hand();
    return read;
}

// Worker threads for a look: none on a machine of few processes (/proc/loadavg counts its
// threads), where a look is over before they would have started.
int LookThreads() {
    char text[128];
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 1;
    text[n] = '\0';
    const char* slash = std::strchr(text, '/');
    const long tasks = slash ? std::atol(slash + 1) : 0;
    if (tasks < static_cast<long>(kThreadedFrom)) return 1;
    return std::max(1, std::min(UsableCpus(), kMostLookThreads));
}

// A look at every process's descriptors for the files wanted, within the budget.
CensusEnd LookOver(int procFd, FileKeys wanted, Look& look) {
    ++gFullLooks;
    look = Look{};
    look.wanted = std::move(wanted);
    look.mounts = ReadMounts(look.wanted);
    if (procFd < 0) {
        look.taken = true;
        return CensusEnd::Done; // nothing could be looked at: not complete
    }
    LookShare share;
    share.procFd = procFd;
    share.look = &look;
    const int budget = gBudgetForTests > 0 ? gBudgetForTests : kFullLookBudgetMs;
    share.deadline = Clock::now() + std::chrono::milliseconds(budget);

    // The workers start first and wait for the list: started while others look, threads take
    // long to get going on a busy machine.
    const int threads = LookThreads();
    std::vector<LookPart> parts(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t) {
        {
            std::lock_guard<std::mutex> lock(share.mu);
            ++share.running;
        }
        std::thread w = StartWorkerThread([&share, &parts, t] {
            LookAtProcesses(share, parts[static_cast<size_t>(t)], false);
            std::lock_guard<std::mutex> lock(share.mu);
            --share.running;
            share.finished.notify_all();
        });
        if (w.joinable()) {
            workers.push_back(std::move(w));
        } else {
            std::lock_guard<std::mutex> lock(share.mu);
            --share.running;
        }
    }
    const bool listed = ListProcesses(share);
    {
        std::lock_guard<std::mutex> lock(share.mu);
        share.listed = true;
    }
    share.more.notify_all();
    LookAtProcesses(share, parts[0], true);
    // The workers finish their process at most: the main thread waits for them in short slices,
    // so that a stop signal still acts at once.
    {
        std::unique_lock<std::mutex> lock(share.mu);
        while (share.running > 0) {
            share.finished.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs));
            if (share.running == 0) break;
            lock.unlock();
            if (BreakCame()) share.stop = true;
            Overdue(share);
            lock.lock();
        }
    }
    for (std::thread& w : workers)
        w.join();
    if (share.outOfTime) return CensusEnd::OutOfTime;
    if (share.stop) return CensusEnd::Stopped;
    look.taken = true;
    look.complete = listed;
    for (LookPart& part : parts) {
        look.complete = look.complete && part.complete;
        look.writers.insert(look.writers.end(), part.writers.begin(), part.writers.end());
    }
    return CensusEnd::Done;
}

// ---- The census of a run ------------------------------------------------------------------------

// The events a file's watch takes: its opens, and its closes after writing (which tell, where a
// holder's descriptor cannot be copied, whether some writer let go of the file between two looks).
constexpr uint32_t kFileEvents = IN_OPEN | IN_CLOSE_WRITE;

// A file the census watches, and what its watch reported since the look.
struct Watched {
    int wd = -1;
    bool keyKnown = false;
    FileKey key;
    int opens = 0;
    int ownOpens = 0;
    int closes = 0;
    // Opens since the look that cannot be told from the run's own (it was watched too late).
    bool unsure = false;
};

struct Census {
    bool on = false;
    int notifyFd = -1;
    int dirFd = -1;
    int dirWd = -1;
    bool dirUnwatched = false; // the directory's watch could not be had
    int procFd = -1;
    std::vector<std::string> names;
    bool namesKnown = false;
    FileKeys keysOfNames;
    // Names of the directory opened since the look began, as its watch reported them.
    std::set<std::string> namesOpened;
    bool overflow = false;
    std::vector<Watched> files;
    int aboutWd = -1; // the file the run is about to open, or works on
    Look look;
};

Census gCensus;

Watched* WatchedByWd(int wd) {
    for (Watched& w : gCensus.files)
        if (w.wd == wd) return &w;
    return nullptr;
}

Watched* WatchedByKey(const FileKey& key) {
    for (Watched& w : gCensus.files)
        if (w.keyKnown && w.key == key) return &w;
    return nullptr;
}

// Reads the events queued (the watch's descriptor never blocks). Readers that open the file again
// and again (a log shipper polling it) can queue them faster than they are read: past a bound,
// what is left counts as an overflow, an open not told from the run's own.
constexpr int kMostDrainReads = 8;

void Drain() {
    Census& c = gCensus;
    if (c.notifyFd < 0) return;
    alignas(struct inotify_event) char buf[8192];
    for (int reads = 0;; ++reads) {
        if (reads == kMostDrainReads) {
            c.overflow = true;
            break;
        }
        const ssize_t n = read(c.notifyFd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                c.overflow = true;
                continue;
            }
            if (e->wd == c.dirWd) {
                if ((e->mask & IN_OPEN) && e->len > 0) c.namesOpened.insert(e->name);
                continue;
            }
            Watched* w = WatchedByWd(e->wd);
            if (!w) continue;
            if (e->mask & IN_OPEN) ++w->opens;
            if (e->mask & IN_CLOSE_WRITE) ++w->closes;
            if (e->mask & IN_IGNORED) {
                w->wd = -1;
                w->unsure = true;
            }
        }
    }
}

std::string SelfFd(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// The watch on the census's directory, set when first needed: setting it costs what the
// directory holds (the kernel marks every entry it has in memory), so a trim of one file sets it
// only right before an open of its own, and a wildcard, which reads the directory anyway, at once.
bool WatchDirectory() {
    Census& c = gCensus;
    if (c.dirWd >= 0) return true;
    if (c.dirUnwatched || c.notifyFd < 0) return false;
    c.dirWd = inotify_add_watch(c.notifyFd, SelfFd(c.dirFd).c_str(), IN_OPEN | IN_ONLYDIR);
    c.dirUnwatched = c.dirWd < 0;
    return c.dirWd >= 0;
}

// The files the look takes in: the one asked about, the files watched and the names to come.
FileKeys FilesToLookFor(const FileKey& key) {
    Census& c = gCensus;
    FileKeys wanted{key};
    if (!c.on) return wanted;
    for (const Watched& w : c.files)
        if (w.keyKnown) wanted.insert(w.key);
    if (!c.namesKnown) {
        // Each name once: a name that comes to lead to another file later is not in the look, and
        // its census takes a look of its own.
        c.namesKnown = true;
        for (const std::string& name : c.names) {
            struct stat st;
            if (fstatat(c.dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode))
                c.keysOfNames.insert({st.st_dev, st.st_ino});
        }
    }
    wanted.insert(c.keysOfNames.begin(), c.keysOfNames.end());
    return wanted;
}

// /proc, opened once for the census while there is one (it keeps it); without one, opened into
// own, which closes it when the look is over.
int ProcFd(UniqueFd& own) {
    Census& c = gCensus;
    if (c.procFd >= 0) return c.procFd;
    const int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (c.on)
        c.procFd = fd;
    else
        own.Reset(fd);
    return fd;
}

// A full look for the file asked about (and the census's other files). What the watches reported
// before it is drained first: the look sees the state those opens left.
CensusEnd TakeFullLook(const FileKey& key) {
    Census& c = gCensus;
    Drain();
    c.namesOpened.clear();
    c.overflow = false;
    for (Watched& w : c.files) {
        w.opens = 0;
        w.ownOpens = 0;
        w.unsure = w.wd < 0;
    }
    UniqueFd ownProc;
    const int procFd = ProcFd(ownProc);
    const CensusEnd end = LookOver(procFd, FilesToLookFor(key), c.look);
    if (end != CensusEnd::Done) c.look = Look{};
    return end;
}

// Whether the run's look still tells the writers of file key: it took the file in, and nothing
// but the run itself opened it since.
bool LookServes(const FileKey& key) {
    Census& c = gCensus;
    if (!c.on || c.notifyFd < 0 || !c.look.taken || !c.look.wanted.count(key)) return false;
    Drain();
    const Watched* w = WatchedByKey(key);
    return w && !c.overflow && w->wd >= 0 && !w->unsure && w->opens <= w->ownOpens;
}

// The writers of file key now: the look's, each re-read, where the look still serves and every
// writer it found is still there; else from a new look.
CensusEnd WritersOf(const FileKey& key, std::vector<Holder>& writers, bool& complete) {
    Census& c = gCensus;
    writers.clear();
    if (LookServes(key)) {
        UniqueFd ownProc;
        const int procFd = ProcFd(ownProc);
        bool allThere = true;
        for (Holder& h : c.look.writers) {
            if (!(h.key == key)) continue;
            long flags = 0;
            bool unreadable = false;
            if (!ReachesFile(procFd, h.pid, h.fd, key, c.look.mounts, flags, unreadable)) {
                allThere = false;
                break;
            }
            h.flags = flags;
            writers.push_back(h);
        }
        if (allThere) {
            complete = c.look.complete;
            return CensusEnd::Done;
        }
        writers.clear();
    }
    const CensusEnd end = TakeFullLook(key);
    if (end != CensusEnd::Done) return end;
    for (const Holder& h : c.look.writers)
        if (h.key == key) writers.push_back(h);
    complete = c.look.complete;
    return CensusEnd::Done;
}

// ---- Held for good ------------------------------------------------------------------------------

// Where the processes cannot all be seen: a writer that opens, appends and closes in a tight loop
// holds the file most of the time; enough tries at spread moments meet one of its gaps.
constexpr int kLeaseTries = 400;
constexpr long kLeasePauseUs = 250;
// Between two looks at the holders: long enough for a writer that opens, appends and closes to
// have closed (a shell's ">>" holds the file for tens of microseconds).
constexpr long kLookPauseUs = 3000;
// Without copies: when writers closed the file between two looks, the looks that follow, each of
// which the holder must survive.
constexpr int kMoreLooks = 6;
// With copies: how many looks a holder that keeps looking busy gets before it counts as held. A
// writer that opens, appends and closes has to be kept from running at every one of them to pass
// (looks, not time: a whole control group stopped for its CPU quota stops this run as well).
constexpr int kBusyLooks = 20;
// CPU time a busy thread of the holder must have had between each of the last two pairs of looks
// for its holding on to be no open, append and close of its own (one of those takes a few
// microseconds). Two: the kernel counts a running thread's time only when it stops or at its next
// tick, so the first figure may hold time it ran before the look, with the file opened since.
constexpr uint64_t kRanEnoughNs = 200'000;
constexpr int kRanEnoughTimes = 2;

WritersKnown LeaseTries(int fd, CensusEnd* end) {
    for (int i = 0; i < kLeaseTries; ++i) {
        WritersKnown now = LeaseSays(fd);
        if (now != WritersKnown::Some) return now;
        if (BreakCame()) {
            if (end) *end = CensusEnd::Stopped;
            return WritersKnown::Unknown;
        }
        SleepMicroseconds(kLeasePauseUs);
    }
    return WritersKnown::Some;
}

// A holder across the looks, with this process's copy of its descriptor (-1: none could be had).
struct Candidate {
    Holder h;
    int copy = -1;
    // Each of its threads: the CPU time it had had at the look before, and how many times in a
    // row it has run long enough between two looks.
    struct Ran {
        uint64_t ns = 0;
        int times = 0;
    };
    std::map<long, Ran> ran;
};

enum class Copied { Yes, Gone, Refused };

// A copy of the holder's descriptor, kept open so that the open file it refers to cannot go away
// and another take its place in the kernel's memory while the holder is looked at again.
Copied CopyOf(Candidate& c) {
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, c.h.pid, 0));
    if (pidFd < 0) return errno == ESRCH ? Copied::Gone : Copied::Refused;
    const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidFd, c.h.fd, 0));
    const int err = errno;
    close(pidFd);
    if (copy < 0) return err == EBADF || err == ESRCH ? Copied::Gone : Copied::Refused;
    FileKey now;
    if (!KeyOfFd(copy, now) || !(now == c.h.key)) {
        close(copy);
        return Copied::Gone;
    }
    // The comparison itself must work here, or the copy tells nothing. One that works and finds
    // another open file under the descriptor already is a reopen since the copy: no holder.
    const long same = syscall(SYS_kcmp, c.h.pid, getpid(), KCMP_FILE, c.h.fd, copy);
    const int kcmpErr = errno;
    if (same != 0) {
        close(copy);
        if (same > 0 || kcmpErr == EBADF || kcmpErr == ESRCH) return Copied::Gone;
        return Copied::Refused;
    }
    c.copy = copy;
    return Copied::Yes;
}

bool SameOpenFile(const Candidate& c) {
    return syscall(SYS_kcmp, c.h.pid, getpid(), KCMP_FILE, c.h.fd, c.copy) == 0;
}

// Reads a small /proc file into text; false when it cannot be read.
bool ReadSmall(int dirFd, const char* path, char* text, size_t size) {
    int fd = openat(dirFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = read(fd, text, size - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    return true;
}

// Whether the holder may be in the middle of an open, append and close of its own: one of its
// threads is running or waiting to run (or in an uninterruptible wait), or inside a system call
// on that very descriptor, and has not run long enough between the last looks to have let go of
// the file if it were. A daemon holding its log sleeps elsewhere most of the time.
bool MayBeInTheMiddle(int procFd, Candidate& c) {
    char path[64];
    std::snprintf(path, sizeof path, "%d/task", static_cast<int>(c.h.pid));
    int taskFd = openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (taskFd < 0) return false; // gone: the next look tells
    std::map<long, Candidate::Ran> ran;
    bool busy = false;
    ForEachName(taskFd, [&](const char* name) {
        if (!AllDigits(name)) return true;
        const long tid = std::atol(name);
        const std::string task = name;
        char text[512];
        uint64_t runNs = 0;
        if (ReadSmall(taskFd, (task + "/schedstat").c_str(), text, sizeof text))
            runNs = std::strtoull(text, nullptr, 10);
        Candidate::Ran& now = ran[tid];
        now.ns = runNs;
        auto before = c.ran.find(tid);
        if (before != c.ran.end() && runNs > 0 && runNs - before->second.ns >= kRanEnoughNs)
            now.times = before->second.times + 1;
        bool inTheWay = false;
        if (ReadSmall(taskFd, (task + "/stat").c_str(), text, sizeof text)) {
            // The command's name may hold any byte: the state follows its last parenthesis.
            const char* paren = std::strrchr(text, ')');
            const char state = paren && paren[1] == ' ' ? paren[2] : '?';
            inTheWay = state == 'R' || state == 'D';
        }
        if (!inTheWay && ReadSmall(taskFd, (task + "/syscall").c_str(), text, sizeof text)) {
            char* rest = nullptr;
            const long nr = std::strtol(text, &rest, 10);
            inTheWay = rest != text && nr >= 0 && std::strtol(rest, nullptr, 16) == c.h.fd;
        }
        if (inTheWay && now.times < kRanEnoughTimes) busy = true;
        return true;
    });
    close(taskFd);
    c.ran = std::move(ran);
    return busy;
}

// Closes every copy when the looks are over, whichever way they end.
struct Copies {
    std::vector<Candidate>& all;
    ~Copies() {
        for (Candidate& c : all)
            if (c.copy >= 0) {
                close(c.copy);
                c.copy = -1;
            }
    }
};

// Counts the closes after writing reported for a file with no watch of the census (a watch of its
// own for the time of the looks); -1 when it cannot tell.
struct OwnCloseWatch {
    int fd = -1;
    explicit OwnCloseWatch(int fileFd) {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0 && inotify_add_watch(fd, SelfFd(fileFd).c_str(), IN_CLOSE_WRITE) < 0) {
            close(fd);
            fd = -1;
        }
    }
    ~OwnCloseWatch() {
        if (fd >= 0) close(fd);
    }
    int Closes() {
        if (fd < 0) return -1;
        int closes = 0;
        alignas(struct inotify_event) char buf[4096];
        // One close is enough to tell: writers keep closing faster than this reads, at times.
        while (closes == 0) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
                if (e->mask & (IN_CLOSE_WRITE | IN_Q_OVERFLOW)) ++closes;
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
            }
        }
        return closes;
    }
};

// The most writers judged in one round of looks: each takes a descriptor of this process for
// its copy.
constexpr size_t kMostCopies = 256;

bool Undecided(const Candidate& c, const FileKey& own) {
    return c.h.verdict == Verdict::Unjudged && (c.copy >= 0 || c.h.key == own);
}

void LetGoOfCopy(Candidate& c) {
    if (c.copy >= 0) close(c.copy);
    c.copy = -1;
}

// Looks at the writers of batch again and again, a few milliseconds apart, until each is judged
// (HeldWriters says how). A writer of another file than own whose descriptor cannot be copied is
// left unjudged: its own census judges it, with its file's closes to tell by. closesSince counts
// the closes after writing of file own since the looks began (-1: cannot tell). Every copy is
// closed on return.
CensusEnd Judge(std::vector<Candidate>& batch, const FileKey& own,
                const std::function<int()>& closesSince) {
    Copies copies{batch};
    for (Candidate& c : batch)
        if (CopyOf(c) == Copied::Gone) c.h.verdict = Verdict::NotHeld;
    UniqueFd ownProc;
    const int procFd = ProcFd(ownProc);
    // Where the writers' threads stand as the looks begin.
    for (Candidate& c : batch)
        if (c.copy >= 0) MayBeInTheMiddle(procFd, c);
    for (int look = 1;; ++look) {
        if (std::none_of(batch.begin(), batch.end(),
                         [&](const Candidate& c) { return Undecided(c, own); }))
            return CensusEnd::Done;
        SleepMicroseconds(kLookPauseUs);
        if (BreakCame()) return CensusEnd::Stopped;
        int closes = -2; // asked at most once a look
        for (Candidate& c : batch) {
            if (!Undecided(c, own)) continue;
            // Seen again holding the same open file: a reopen under the same number is another.
            long flags = 0;
            bool unreadable = false;
            const bool same = c.copy >= 0 ? SameOpenFile(c)
                                          : ReachesFile(procFd, c.h.pid, c.h.fd, c.h.key,
                                                        gCensus.look.mounts, flags, unreadable);
            if (!same) {
                c.h.verdict = Verdict::NotHeld;
                LetGoOfCopy(c);
            } else if (c.copy >= 0) {
                if (!MayBeInTheMiddle(procFd, c) || look >= kBusyLooks) {
                    c.h.verdict = Verdict::Held;
                    LetGoOfCopy(c);
                }
            } else if (look >= 1 + kMoreLooks) {
                c.h.verdict = Verdict::Held;
            } else if (look == 1) {
                // Seen twice with no close in between: nobody let go of the file, so whoever was
                // seen both times has held it all along.
                if (closes == -2) closes = closesSince();
                if (closes == 0) c.h.verdict = Verdict::Held;
            }
        }
    }
}

} // namespace

void StartWritersCensus(int dirFd, const std::vector<std::string>& names) {
    EndWritersCensus();
    Census& c = gCensus;
    c.on = true;
    c.dirFd = dirFd;
    c.names = names;
    c.notifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (c.notifyFd < 0 || names.empty()) return;
    // Without the directory's watch the opens of the files to come cannot be seen: every census
    // looks at the processes.
    if (!WatchDirectory()) {
        close(c.notifyFd);
        c.notifyFd = -1;
    }
}

void WatchBeforeOwnOpen() {
    Census& c = gCensus;
    if (!c.on || c.notifyFd < 0) return;
    WatchDirectory();
    Drain();
}

void EndWritersCensus() {
    Census& c = gCensus;
    if (c.notifyFd >= 0) close(c.notifyFd);
    if (c.procFd >= 0) close(c.procFd);
    c = Census{};
}

void WatchFileAbout(const std::string& name) {
    Census& c = gCensus;
    if (!c.on || c.notifyFd < 0) return;
    if (c.aboutWd >= 0) {
        inotify_rm_watch(c.notifyFd, c.aboutWd);
        c.files.erase(std::remove_if(c.files.begin(), c.files.end(),
                                     [&](const Watched& w) { return w.wd == c.aboutWd; }),
                      c.files.end());
        c.aboutWd = -1;
    }
    // Through the directory the run holds, and never through a link the name may be.
    const std::string path = SelfFd(c.dirFd) + "/" + name;
    const int wd = inotify_add_watch(c.notifyFd, path.c_str(), kFileEvents | IN_DONT_FOLLOW);
    // What the directory reported until now says whether someone opened the name since the look.
    Drain();
    if (wd < 0) return;
    c.aboutWd = wd;
    if (WatchedByWd(wd)) return;
    Watched w;
    w.wd = wd;
    w.unsure = c.overflow || c.namesOpened.count(name) > 0;
    c.files.push_back(w);
}

void WatchOpenedFile(int fd, int ownOpens) {
    Census& c = gCensus;
    if (!c.on || c.notifyFd < 0) return;
    FileKey key;
    if (!KeyOfFd(fd, key)) return;
    const int wd = inotify_add_watch(c.notifyFd, SelfFd(fd).c_str(), kFileEvents);
    if (wd < 0) return;
    Watched* w = WatchedByWd(wd);
    if (!w) {
        // A file the watch did not have yet: the run's own opens came before it, and so could
        // another's.
        Watched fresh;
        fresh.wd = wd;
        fresh.unsure = ownOpens > 0;
        c.files.push_back(fresh);
        w = &c.files.back();
    } else {
        w->ownOpens += ownOpens;
        // Without the directory's watch an open of another's right before the run's own would
        // have merged with it in the queue.
        if (ownOpens > 0 && c.dirWd < 0) w->unsure = true;
    }
    w->key = key;
    w->keyKnown = true;
    if (c.aboutWd < 0) c.aboutWd = wd;
}

WritersKnown HeldWriters(int fd, pid_t* holder, CensusEnd* end) {
    if (holder) *holder = 0;
    if (end) *end = CensusEnd::Done;
    FileKey key;
    if (!KeyOfFd(fd, key)) return WritersKnown::Unknown;
    std::vector<Holder> first;
    bool complete = false;
    const CensusEnd found = WritersOf(key, first, complete);
    if (found != CensusEnd::Done) {
        if (end) *end = found;
        return WritersKnown::Unknown;
    }
    Look& look = gCensus.look;
    const bool judged = std::all_of(first.begin(), first.end(),
                                    [](const Holder& h) { return h.verdict != Verdict::Unjudged; });
    if (!judged) {
        std::vector<Candidate> batch;
        for (const Holder& h : first)
            if (h.verdict == Verdict::Unjudged) batch.push_back(Candidate{h, -1, {}});
        // The writers of the look's other files too, while there is room: their censuses come
        // later in the run and find them judged, with no looks of their own to wait for.
        if (gCensus.on)
            for (const Holder& h : look.writers)
                if (batch.size() < kMostCopies && h.verdict == Verdict::Unjudged && !(h.key == key))
                    batch.push_back(Candidate{h, -1, {}});
        // Closes after writing are counted from here, for the holders that cannot be copied.
        std::unique_ptr<OwnCloseWatch> ownWatch;
        const Watched* watched = gCensus.notifyFd >= 0 ? WatchedByKey(key) : nullptr;
        if (!watched) ownWatch = std::make_unique<OwnCloseWatch>(fd);
        Drain();
        const int closesBefore = watched ? watched->closes : 0;
        const CensusEnd judging = Judge(batch, key, [&] {
            if (ownWatch) return ownWatch->Closes();
            Drain();
            const Watched* w = WatchedByKey(key);
            return w ? w->closes - closesBefore : -1;
        });
        if (judging != CensusEnd::Done) {
            if (end) *end = judging;
            return WritersKnown::Unknown;
        }
        for (const Candidate& c : batch) {
            auto same = [&](const Holder& h) {
                return h.pid == c.h.pid && h.fd == c.h.fd && h.key == c.h.key;
            };
            for (Holder& h : look.writers)
                if (same(h)) h.verdict = c.h.verdict;
            for (Holder& h : first)
                if (same(h)) h.verdict = c.h.verdict;
        }
    }
    for (const Holder& h : first) {
        if (h.verdict != Verdict::Held) continue;
        if (holder) *holder = h.pid;
        return WritersKnown::Some;
    }
    if (complete) return WritersKnown::None;
    // Some processes are hidden from this run: only the lease can tell about them (every copy is
    // closed by now, or this run itself would hold the file for writing).
    return LeaseTries(fd, end);
}

WriterCensus CountWriters(int fd, bool withDetails) {
    WriterCensus census;
    census.any = LeaseSays(fd);
    // No writer at all, or no need to know more of them: the processes need not be looked at.
    if (census.any == WritersKnown::None) return census;
    if (census.any == WritersKnown::Some && !withDetails) return census;
    FileKey key;
    if (!KeyOfFd(fd, key)) return census;
    std::vector<Holder> writers;
    bool complete = false;
    census.end = WritersOf(key, writers, complete);
    if (census.end != CensusEnd::Done) return census;
    for (const Holder& h : writers) {
        if (census.pid == 0) census.pid = h.pid;
        ++census.seen;
        if (!(h.flags & O_APPEND)) ++census.seenNotAppending;
    }
    if (census.any == WritersKnown::Unknown) {
        if (census.seen > 0)
            census.any = WritersKnown::Some;
        else if (complete)
            census.any = WritersKnown::None;
    }
    return census;
}

void SetFullLookForTests(int budgetMs, std::function<void()> perProcess) {
    gBudgetForTests = budgetMs;
    gPerProcessForTests = std::move(perProcess);
}

int FullLooksForTests() {
    return gFullLooks.load();
}

// ---- Where the writers stand ----

namespace {

// The value of key in an fdinfo text (base 10, or 8 for flags:); false when the key is missing.
bool InfoField(const char* text, const char* key, int base, unsigned long long& value) {
    const char* at = std::strstr(text, key);
    if (!at) return false;
    value = std::strtoull(at + std::strlen(key), nullptr, base);
    return true;
}

// The fdinfo text read from its start; false when it cannot be read.
bool ReadInfo(int infoFd, char (&text)[1024]) {
    const ssize_t n = pread(infoFd, text, sizeof text - 1, 0);
    if (n <= 0) return false;
    text[n] = '\0';
    return true;
}

} // namespace

WriteHolders::~WriteHolders() {
    for (int fd : infos)
        close(fd);
}

void FindWriteHolders(int fd, WriteHolders& holders) {
    for (int info : holders.infos)
        close(info);
    holders.infos.clear();
    FileKey key;
    if (!KeyOfFd(fd, key)) return;
    holders.ino = static_cast<unsigned long long>(key.ino);
    // The census's writers of the file, re-read where its look still serves: no second look over
    // every process.
    std::vector<Holder> writers;
    bool complete = false;
    if (WritersOf(key, writers, complete) != CensusEnd::Done) return;
    UniqueFd ownProc;
    const int procFd = ProcFd(ownProc);
    for (const Holder& h : writers) {
        if ((h.flags & O_ACCMODE) == O_RDONLY) continue;
        char path[64];
        std::snprintf(path, sizeof path, "%d/fdinfo/%d", static_cast<int>(h.pid), h.fd);
        const int info = openat(procFd, path, O_RDONLY | O_CLOEXEC);
        if (info >= 0) holders.infos.push_back(info);
    }
}

int64_t FurthestWritePosition(const WriteHolders& holders) {
    int64_t furthest = -1;
    for (int info : holders.infos) {
        char text[1024];
        unsigned long long pos = 0, ino = 0;
        if (!ReadInfo(info, text) || !InfoField(text, "pos:", 10, pos)) continue;
        // The same number given to another file since is no holder of this one.
        if (InfoField(text, "\nino:", 10, ino) && ino != holders.ino) continue;
        furthest = std::max(furthest, static_cast<int64_t>(pos));
    }
    return furthest;
}
