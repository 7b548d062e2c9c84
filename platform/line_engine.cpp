// The trim's file engine: block-wise counting and copying under the DOS text rules, and the
// replacement file that is renamed over the target in one step.
//
// Counting keeps, per block, the line count before the block, so that finding where line n starts
// re-reads one block instead of the whole file. Copying writes every region whose line ends already
// read CR LF as it stands; only a lone CR gets its LF. A CR that closes a block is written at once
// and its follower judged at the start of the next block, so CR LF split by a block boundary never
// gets a second LF.
#include "platform/line_engine.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "platform/line_scan.h"
#include "platform/system_services.h"

namespace {

constexpr char kCr = 13;
constexpr char kLf = 10;
// Measured on tmpfs: from 256 KiB on a block costs no more system-call time than 1 MiB, and it
// stays in the second-level cache between the read and the scan.
constexpr size_t kDefaultBlock = 256 * 1024;
constexpr size_t kWriteBuffer = 1024 * 1024;
// Pieces at least this large skip the buffer: one copy less for every block written as it stands.
constexpr size_t kDirectWrite = 64 * 1024;
// Past this many checkpoints every other one is dropped: memory stays bounded for any file size.
constexpr size_t kMaxCheckpoints = 16384;

size_t gBlockForTests = 0;
constexpr uint32_t kSiteBufferAlloc = 0x0002'0010;

// Buffers on page boundaries: the kernel's copy to and from user memory runs at less than half
// speed into a buffer that is not aligned to a cache line.
struct FreeAligned {
    void operator()(char* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<char[], FreeAligned>;

AlignedBuffer MakeAligned(size_t bytes) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, bytes) != 0) RuntimeStop(203, kSiteBufferAlloc);
    return AlignedBuffer(static_cast<char*>(p));
}

size_t BlockSize() {
    return gBlockForTests ? gBlockForTests : kDefaultBlock;
}

int ReadError(int err) {
    int dos = DosErrorFromErrno(err);
    return dos == kAccessDenied ? kReadFault : dos;
}

int WriteError(int err) {
    int dos = DosErrorFromErrno(err);
    return dos == kAccessDenied ? kWriteFault : dos;
}

// Reads up to want bytes at off, retrying interrupted and short reads; got < want means the end.
int ReadAt(int fd, int64_t off, char* buf, size_t want, size_t& got) {
    got = 0;
    while (got < want) {
        ssize_t n = pread(fd, buf + got, want - got, static_cast<off_t>(off + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ReadError(errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return kOk;
}

// Where a block starts, and the CRs before it.
struct Checkpoint {
    int64_t offset;
    int64_t crsBefore;
};

// What a finished count knows about the file.
struct CountInfo {
    int64_t crs = 0;
    bool tailOpen = false;     // the last line has no end
    bool endedAtCtrlZ = false; // the text ended at a character 26 (at textEnd)
    int64_t textEnd = 0;
    std::vector<Checkpoint> checkpoints;
};

} // namespace

void SetLineBlockSizeForTests(size_t bytes) {
    gBlockForTests = bytes;
}

struct LineReader::State {
    int fd = -1;
    struct stat st {};
    AlignedBuffer buf;
    size_t block = 0;

    // Counting.
    int64_t scanPos = 0;
    int64_t crs = 0;
    bool tailOpen = false;
    bool prevCr = false;
    bool countDone = false;
    int64_t blockIndex = 0;
    int64_t stride = 1;
    std::shared_ptr<CountInfo> counting;
    std::shared_ptr<const CountInfo> info; // the finished count of this file

    // Copying.
    int64_t pos = 0;
    bool copyDone = false;
    bool copyEndedAtCtrlZ = false;
    bool pendingCr = false; // the last byte written is a CR whose follower is not yet seen
    bool lineOpen = false;  // bytes of a line written since the last line end
    int64_t linesCopied = 0;
    // The copy starts at the end of a last line that had no end when counted: what other programs
    // append to it still belongs to that dropped line, up to and with its line end.
    bool skipPartial = false;
    bool dropLf = false;

    // The copy reads up to the counted end when a count is known, else to the end of the file.
    bool HasLimit() const { return info != nullptr; }
    int64_t Limit() const { return info->textEnd; }

    void Finish(bool atCtrlZ) {
        countDone = true;
        auto done = counting ? counting : std::make_shared<CountInfo>();
        struct stat now;
        if (fstat(fd, &now) == 0) st = now;
        done->crs = crs;
        done->tailOpen = tailOpen;
        done->endedAtCtrlZ = atCtrlZ;
        done->textEnd = scanPos;
        counting.reset();
        info = done;
    }

    // Writes region r[0, n) of the text with its line ends as CR LF.
    int Emit(ReplacementFile& out, const char* r, size_t n) {
        if (skipPartial) {
            const char* cr = static_cast<const char*>(std::memchr(r, kCr, n));
            if (!cr) return kOk;
            size_t skip = static_cast<size_t>(cr - r) + 1;
            skipPartial = false;
            dropLf = true;
            r += skip;
            n -= skip;
        }
        if (dropLf && n > 0) {
            dropLf = false;
            if (r[0] == kLf) {
                ++r;
                --n;
            }
        }
        if (n == 0) return kOk;
        bool crBefore = pendingCr;
        if (pendingCr && r[0] != kLf) {
            if (int err = out.Write("\n", 1)) return err;
        }
        pendingCr = false;
        size_t i = 0;
        while (i < n) {
            uint64_t crsHere = 0;
            size_t lone = i + FindLoneCr(r + i, n - i, crsHere);
            if (lone >= n) {
                if (int err = out.Write(r + i, n - i)) return err;
                linesCopied += static_cast<int64_t>(crsHere);
                break;
            }
            if (int err = out.Write(r + i, lone + 1 - i)) return err;
            if (int err = out.Write("\n", 1)) return err;
            linesCopied += static_cast<int64_t>(crsHere) + 1;
            i = lone + 1;
        }
        char last = r[n - 1];
        if (last == kCr) {
            pendingCr = true;
            lineOpen = false;
        } else if (last == kLf && (n >= 2 ? r[n - 2] == kCr : crBefore)) {
            lineOpen = false;
        } else {
            lineOpen = true;
        }
        return kOk;
    }

    // Copies from pos to the end of the file (or its first character 26) as found now.
    int CopyToPhysicalEnd(ReplacementFile& out, int64_t end) {
        while (pos < end) {
            size_t want =
                static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block), end - pos));
            size_t got = 0;
            if (int err = ReadAt(fd, pos, buf.get(), want, got)) return err;
            if (got == 0) break;
            size_t z = FindCtrlZ(buf.get(), got);
            if (int err = Emit(out, buf.get(), z)) return err;
            pos += static_cast<int64_t>(z);
            if (z < got) {
                copyEndedAtCtrlZ = true;
                break;
            }
            if (got < want) break;
        }
        return kOk;
    }
};

LineReader::LineReader() : s_(std::make_unique<State>()) {}

LineReader::~LineReader() {
    Close();
}

int LineReader::Open(const std::string& realPath) {
    Close();
    *s_ = State{};
    // Not blocking, so that a pipe or a device named as the file can never hang the program.
    int fd = open(realPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return DosErrorFromErrno(errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = DosErrorFromErrno(errno);
        close(fd);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return kAccessDenied;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    s_->fd = fd;
    s_->st = st;
    s_->block = BlockSize();
    // A little slack behind the block lets the kernels read whole vectors near its end.
    s_->buf = MakeAligned(s_->block + 64);
    return kOk;
}

bool LineReader::CountStep(int& err) {
    err = kOk;
    State& s = *s_;
    if (s.fd < 0) {
        err = kFileNotOpen;
        return false;
    }
    if (s.countDone) return false;
    if (!s.counting) s.counting = std::make_shared<CountInfo>();

    size_t got = 0;
    err = ReadAt(s.fd, s.scanPos, s.buf.get(), s.block, got);
    if (err != kOk) return false;
    if (got == 0) {
        s.Finish(false);
        return false;
    }

    std::vector<Checkpoint>& cps = s.counting->checkpoints;
    if (s.blockIndex % s.stride == 0) {
        if (cps.size() >= kMaxCheckpoints) {
            size_t kept = 0;
            for (size_t i = 0; i < cps.size(); i += 2)
                cps[kept++] = cps[i];
            cps.resize(kept);
            s.stride *= 2;
        }
        if (s.blockIndex % s.stride == 0) cps.push_back({s.scanPos, s.crs});
    }
    ++s.blockIndex;

    const char* r = s.buf.get();
    uint64_t crsHere = 0;
    size_t z = CountCrUntilCtrlZ(r, got, crsHere);
    if (z > 0) {
        if (crsHere > 0) {
            const char* lastCr = static_cast<const char*>(memrchr(r, kCr, z));
            size_t after = z - static_cast<size_t>(lastCr - r) - 1;
            if (after > 0 && lastCr[1] == kLf) --after;
            s.tailOpen = after > 0;
        } else {
            size_t skip = s.prevCr && r[0] == kLf ? 1 : 0;
            if (z > skip) s.tailOpen = true;
        }
        s.prevCr = r[z - 1] == kCr;
        s.crs += static_cast<int64_t>(crsHere);
    }
    s.scanPos += static_cast<int64_t>(z);
    if (z < got) {
        s.Finish(true);
        return false;
    }
    if (got < s.block) {
        s.Finish(false);
        return false;
    }
    return true;
}

int64_t LineReader::LinesCounted() const {
    return s_->crs + (s_->tailOpen ? 1 : 0);
}

int LineReader::SeekToLine(int64_t n) {
    State& s = *s_;
    if (s.fd < 0) return kFileNotOpen;
    s.copyDone = false;
    s.copyEndedAtCtrlZ = false;
    s.pendingCr = false;
    s.lineOpen = false;
    s.linesCopied = 0;
    s.skipPartial = false;
    s.dropLf = false;
    if (n <= 1) {
        s.pos = 0;
        return kOk;
    }
    // Line n starts behind the (n - 1)-th CR and the LF that may follow it.
    const int64_t k = n - 1;
    int64_t from = 0;
    int64_t crsBefore = 0;
    int64_t end = INT64_MAX;
    if (s.info) {
        const CountInfo& info = *s.info;
        if (k > info.crs) {
            s.pos = info.textEnd;
            s.skipPartial = info.tailOpen && !info.endedAtCtrlZ;
            return kOk;
        }
        auto it = std::partition_point(info.checkpoints.begin(), info.checkpoints.end(),
                                       [&](const Checkpoint& c) { return c.crsBefore < k; });
        if (it != info.checkpoints.begin()) {
            --it;
            from = it->offset;
            crsBefore = it->crsBefore;
        }
        end = info.textEnd;
    }

    char* buf = s.buf.get();
    while (from < end) {
        size_t want =
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(s.block), end - from));
        size_t got = 0;
        if (int err = ReadAt(s.fd, from, buf, want, got)) return err;
        if (got == 0) break;
        size_t z = s.info ? got : FindCtrlZ(buf, got);
        uint64_t seen = 0;
        size_t at = FindNthCr(buf, z, static_cast<uint64_t>(k - crsBefore), seen);
        if (at < z) {
            int64_t start = from + static_cast<int64_t>(at) + 1;
            char next = 0;
            if (at + 1 < got) {
                next = buf[at + 1];
            } else {
                // The follower lies in the next block, or was appended since the count: either way
                // a LF there belongs to this line end.
                size_t one = 0;
                if (int err = ReadAt(s.fd, start, &next, 1, one)) return err;
                if (one == 0) next = 0;
            }
            s.pos = start + (next == kLf ? 1 : 0);
            return kOk;
        }
        crsBefore += static_cast<int64_t>(seen);
        from += static_cast<int64_t>(z);
        if (z < got) {
            // The text ends at this character 26 before line n.
            s.copyDone = true;
            s.copyEndedAtCtrlZ = true;
            break;
        }
        if (got < want) break;
    }
    s.pos = from;
    return kOk;
}

bool LineReader::CopyStep(ReplacementFile& out, int& err) {
    err = kOk;
    State& s = *s_;
    if (s.fd < 0) {
        err = kFileNotOpen;
        return false;
    }
    if (s.copyDone) return false;
    size_t want = s.block;
    if (s.HasLimit()) {
        if (s.pos >= s.Limit()) {
            s.copyDone = true;
            s.copyEndedAtCtrlZ = s.info->endedAtCtrlZ;
            return false;
        }
        want =
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), s.Limit() - s.pos));
    }
    size_t got = 0;
    err = ReadAt(s.fd, s.pos, s.buf.get(), want, got);
    if (err != kOk) return false;
    // The counted part holds no character 26: the count stopped at the first one.
    size_t z = s.HasLimit() ? got : FindCtrlZ(s.buf.get(), got);
    err = s.Emit(out, s.buf.get(), z);
    if (err != kOk) return false;
    s.pos += static_cast<int64_t>(z);
    if (z < got) {
        s.copyDone = true;
        s.copyEndedAtCtrlZ = true;
        return false;
    }
    if (s.HasLimit() && s.pos >= s.Limit()) {
        s.copyDone = true;
        s.copyEndedAtCtrlZ = s.info->endedAtCtrlZ;
        return false;
    }
    if (got < want) {
        s.copyDone = true;
        return false;
    }
    return true;
}

int64_t LineReader::LinesCopied() const {
    return s_->linesCopied;
}

int LineReader::FinishCopy(ReplacementFile& out) {
    State& s = *s_;
    if (s.fd < 0) return kFileNotOpen;
    int err = kOk;
    while (CopyStep(out, err)) {
    }
    if (err != kOk) return err;
    if (!s.copyEndedAtCtrlZ) {
        // Lines other programs appended since the count: up to the size seen now, so that a writer
        // that never stops cannot keep the trim from ending.
        struct stat now;
        if (fstat(s.fd, &now) != 0) return ReadError(errno);
        err = s.CopyToPhysicalEnd(out, now.st_size);
        if (err != kOk) return err;
    }
    if (s.pendingCr) {
        s.pendingCr = false;
        if (int e = out.Write("\n", 1)) return e;
    }
    if (s.lineOpen) {
        s.lineOpen = false;
        if (int e = out.Write("\r\n", 2)) return e;
        ++s.linesCopied;
    }
    return kOk;
}

int LineReader::Close() {
    State& s = *s_;
    if (s.fd < 0) return kOk;
    int fd = s.fd;
    s.fd = -1;
    s.buf.reset();
    s.info.reset();
    s.counting.reset();
    if (close(fd) != 0 && errno != EINTR) return DosErrorFromErrno(errno);
    return kOk;
}

// ---- The replacement file ----------------------------------------------------------------------

namespace {

// The temporary files that every way out of the program removes. Plain arrays and flags, because
// the crash handler reads them with nothing but async-signal-safe calls.
constexpr int kSlots = 4;
char gSlotPath[kSlots][PATH_MAX + 1];
volatile sig_atomic_t gSlotArmed[kSlots];

void RemoveArmedTemps() {
    for (int i = 0; i < kSlots; ++i) {
        if (!gSlotArmed[i]) continue;
        gSlotArmed[i] = 0;
        unlink(gSlotPath[i]);
    }
}

bool AnyArmed() {
    for (int i = 0; i < kSlots; ++i)
        if (gSlotArmed[i]) return true;
    return false;
}

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction gOldCrash[std::size(kCrashSignals)];
bool gCrashInstalled = false;

// A crash removes the partial result too; then the handler that was there before (the terminal's
// restore, or the default) takes the signal as if this one had never been in the way.
void OnCrash(int sig) {
    RemoveArmedTemps();
    for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
        if (kCrashSignals[i] != sig) continue;
        sigaction(sig, &gOldCrash[i], nullptr);
        raise(sig);
        return;
    }
}

void InstallCrashCleanup() {
    if (gCrashInstalled) return;
    gCrashInstalled = true;
    for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
        struct sigaction sa {};
        sa.sa_handler = OnCrash;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_NODEFER;
        sigaction(kCrashSignals[i], &sa, &gOldCrash[i]);
    }
    // A file size limit must give a write failure (101, temporary file removed), not a kill that
    // leaves the partial file behind.
    struct sigaction xfsz {};
    if (sigaction(SIGXFSZ, nullptr, &xfsz) == 0 && xfsz.sa_handler == SIG_DFL) {
        xfsz.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &xfsz, nullptr);
    }
}

int Arm(const std::string& path) {
    if (path.size() > PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        if (gSlotArmed[i]) continue;
        std::memcpy(gSlotPath[i], path.c_str(), path.size() + 1);
        gSlotArmed[i] = 1;
        InstallCrashCleanup();
        AddExitCleanup(RemoveArmedTemps);
        return i;
    }
    return -1;
}

void Disarm(int slot) {
    if (slot < 0) return;
    gSlotArmed[slot] = 0;
    if (!AnyArmed()) RemoveExitCleanup(RemoveArmedTemps);
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int WriteAll(int fd, const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return WriteError(errno);
        if (w == 0) return kWriteFault;
        done += static_cast<size_t>(w);
    }
    return kOk;
}

} // namespace

struct ReplacementFile::State {
    int fd = -1;
    int slot = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;
    std::string target;
    AlignedBuffer buf;
    size_t used = 0;
    int failed = kOk; // a write failed: every later step reports it

    int Flush() {
        if (failed) return failed;
        if (used == 0) return kOk;
        failed = WriteAll(fd, buf.get(), used);
        used = 0;
        return failed;
    }

    // Removes the file only while it is still ours under that name.
    void Remove() {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
            unlink(path.c_str());
    }

    void CloseFile() {
        if (fd >= 0) close(fd);
        fd = -1;
        Disarm(slot);
        slot = -1;
        buf.reset();
        used = 0;
    }
};

ReplacementFile::ReplacementFile() : s_(std::make_unique<State>()) {}

ReplacementFile::~ReplacementFile() {
    Discard();
}

int ReplacementFile::Create(const std::string& targetRealPath) {
    Discard();
    State& s = *s_;
    s.failed = kOk;
    s.target = targetRealPath;
    std::string dir = DirectoryOf(targetRealPath);
    s.path = dir == "/" ? std::string("/") + kTempName : dir + "/" + kTempName;

    // Another run that renames its finished file over its target while this one waits for the lock
    // leaves this one holding the target itself: the name is checked again once locked.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = open(s.path.c_str(),
                      O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
        if (fd < 0) return errno == ENXIO ? kAccessDenied : DosErrorFromErrno(errno);
        auto refuse = [&](int err) {
            close(fd);
            return err;
        };
        struct stat st;
        if (fstat(fd, &st) != 0) return refuse(DosErrorFromErrno(errno));
        // A hard link of another file under this name would be emptied with it: refused like
        // another user's file.
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
            return refuse(kAccessDenied);
        int locked;
        do {
            locked = flock(fd, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) return refuse(kAccessDenied);
        struct stat named;
        if (lstat(s.path.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
            named.st_ino != st.st_ino || fstat(fd, &st) != 0 || st.st_nlink != 1) {
            close(fd);
            continue;
        }
        // From here the file is this run's own (locked, checked, still under the name): a failure
        // removes it instead of leaving a stale temporary file beside the target.
        auto drop = [&](int err) {
            unlink(s.path.c_str());
            return refuse(err);
        };
        if (ftruncate(fd, 0) != 0) return drop(WriteError(errno));
        if (fchmod(fd, 0600) != 0) return drop(DosErrorFromErrno(errno));
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        s.fd = fd;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.slot = Arm(s.path);
        s.buf = MakeAligned(kWriteBuffer);
        s.used = 0;
        return kOk;
    }
    return kAccessDenied;
}

int ReplacementFile::Write(const char* data, size_t n) {
    State& s = *s_;
    if (s.fd < 0) return kFileNotOpen;
    if (s.failed) return s.failed;
    // A large piece goes straight from the caller's block to the file, after what is buffered.
    if (n >= kDirectWrite) {
        if (int err = s.Flush()) return err;
        s.failed = WriteAll(s.fd, data, n);
        return s.failed;
    }
    if (s.used + n <= kWriteBuffer) {
        std::memcpy(s.buf.get() + s.used, data, n);
        s.used += n;
        return s.used == kWriteBuffer ? s.Flush() : kOk;
    }
    if (int err = s.Flush()) return err;
    std::memcpy(s.buf.get(), data, n);
    s.used = n;
    return kOk;
}

int ReplacementFile::WriteLine(const std::string& text) {
    if (int err = Write(text.data(), text.size())) return err;
    return Write("\r\n", 2);
}

int ReplacementFile::Commit(CommitStep& failedStep) {
    State& s = *s_;
    failedStep = CommitStep::Flush;
    if (s.fd < 0) return kFileNotOpen;
    auto fail = [&](CommitStep step, int err) {
        failedStep = step;
        Discard();
        return err;
    };
    if (int err = s.Flush()) return fail(CommitStep::Flush, err);

    struct stat target;
    if (stat(s.target.c_str(), &target) != 0)
        return fail(CommitStep::Owner, DosErrorFromErrno(errno));
    // The owner first: changing it clears the set-id bits that the mode then puts back.
    if (fchown(s.fd, target.st_uid, target.st_gid) != 0) {
        if (errno != EPERM) return fail(CommitStep::Owner, DosErrorFromErrno(errno));
        // A user who may not give the file away may still give it one of their own groups.
        if (fchown(s.fd, static_cast<uid_t>(-1), target.st_gid) != 0 && errno != EPERM)
            return fail(CommitStep::Owner, DosErrorFromErrno(errno));
    }
    if (fchmod(s.fd, target.st_mode & 07777) != 0)
        return fail(CommitStep::Mode, DosErrorFromErrno(errno));
    // A failed flush to disk is final: the pages it failed on may already be marked clean, so a
    // second try could report success for data that never reached the disk.
    if (fsync(s.fd) != 0) return fail(CommitStep::Flush, WriteError(errno));

    sigset_t stops, old;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, &old);
    int renamed = rename(s.path.c_str(), s.target.c_str());
    int renameErr = errno;
    if (renamed == 0) {
        // From here the name belongs to the target: no way out may remove it.
        Disarm(s.slot);
        s.slot = -1;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (renamed != 0) return fail(CommitStep::Rename, DosErrorFromErrno(renameErr));

    // The lock is held until the rename is done, so no other run can take and empty the file.
    close(s.fd);
    s.fd = -1;
    s.buf.reset();
    s.used = 0;

    std::string dir = DirectoryOf(s.target);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        failedStep = CommitStep::DirectoryFlush;
        return DosErrorFromErrno(errno);
    }
    int synced = fsync(dfd);
    int syncErr = errno;
    close(dfd);
    // Some file systems cannot flush a directory at all; that is no failure of this run.
    if (synced != 0 && syncErr != EINVAL && syncErr != ENOTSUP) {
        failedStep = CommitStep::DirectoryFlush;
        return WriteError(syncErr);
    }
    failedStep = CommitStep::None;
    return kOk;
}

void ReplacementFile::Discard() {
    State& s = *s_;
    if (s.fd < 0) return;
    s.Remove();
    s.CloseFile();
}

// ---- The target
// ----------------------------------------------------------------------------------

int ResolveTarget(const std::string& cp437Name, std::string& realPath) {
    std::string path;
    int rc = ResolvePath(cp437Name, path, true);
    if (rc != kOk) return rc;
    // Follow the final link (and each link it leads to) only when it belongs to this user or to
    // root, as the kernel does in shared directories.
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return DosErrorFromErrno(errno);
        if (!S_ISLNK(st.st_mode)) break;
        if (hops >= 40) return kAccessDenied;
        if (st.st_uid != geteuid() && st.st_uid != 0) return kAccessDenied;
        std::vector<char> link(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t n = readlink(path.c_str(), link.data(), link.size());
        if (n < 0) return DosErrorFromErrno(errno);
        if (static_cast<size_t>(n) >= link.size()) return kAccessDenied; // changed under us
        std::string to(link.data(), static_cast<size_t>(n));
        path = to.starts_with('/') ? to : DirectoryOf(path) + "/" + to;
    }
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return DosErrorFromErrno(errno);
    realPath = real;
    free(real);
    return kOk;
}
