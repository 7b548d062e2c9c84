// Reads and writes through a descriptor: every call retried where a signal cut it short, every
// failure a DOS error number.
#include "platform/files/file_io.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/file_io_for_tests.h"
#include "platform/process/program_exit.h"
#include "platform/system/dos_errors.h"
#include "platform/system/signals.h"
#include "platform/system/write_loop.h"

int ReadFileAt(int fd, int64_t off, char* buf, size_t want, size_t& got, bool actOnBreak) {
    got = 0;
    while (got < want) {
        ssize_t n =
            pread(fd, buf + got, want - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
        if (n < 0 && errno == EINTR) {
            // A stop signal ends the program here, not after a read that may never end.
            if (actOnBreak) CheckBreak();
            continue;
        }
        if (n < 0) {
            int dos = DosErrorFromErrno(errno);
            return dos == kAccessDenied ? kReadFault : dos;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return kOk;
}

int ReadFileAtOnWorker(int fd, int64_t off, char* buf, size_t want, size_t& got) {
    return ReadFileAt(fd, off, buf, want, got, false);
}

void CloseFile(int fd) {
    if (fd >= 0) close(fd);
}

namespace {

void (*gWriteWatch)() = nullptr;

} // namespace

void SetWriteWatchForTests(void (*watch)()) {
    gWriteWatch = watch;
}

int WriteFileAt(int fd, int64_t off, const char* data, size_t n) {
    // A stop that cuts a write short is acted on at once (outside the critical section).
    const int err = WriteWhole(fd, data, n, off, CheckBreak, gWriteWatch);
    if (err == kWroteNothing) return kWriteFault;
    return err == 0 ? kOk : WriteErrorOf(err);
}

namespace {

#ifndef MADV_POPULATE_READ
constexpr int MADV_POPULATE_READ = 22;
#endif
// The mapping of a write covers whole 2 MiB stretches of the file: page caches keep large files in
// folios of up to that size, and a mapping that covers only part of one makes every page of it
// fault on its own (ext4: many times slower than a write).
constexpr int64_t kMapAlign = 2LL * 1024 * 1024;

// Why the range [off, off + n) could not be written through its mapping: the file no longer
// reaches its end, or a page of it could not be had (a hole where the file system is full, a page
// that cannot be read).
int WhyNotMapped(int fd, int64_t off, size_t n) {
    int64_t size = 0;
    if (int err = FileSizeOf(fd, size)) return err;
    if (size < off + static_cast<int64_t>(n)) return kBeyondTheEnd;
    struct statvfs fs;
    const bool full = fstatvfs(fd, &fs) == 0 && fs.f_bavail * fs.f_frsize < 64 * 1024;
    return DosErrorFromErrno(full ? ENOSPC : EIO);
}

} // namespace

int WriteInsideFile(int fd, int64_t off, const char* data, size_t n,
                    const std::function<int()>& look) {
    if (n == 0) return look ? look() : kOk;
    static const int64_t page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    const int64_t end = off + static_cast<int64_t>(n);
    const int64_t from = off / kMapAlign * kMapAlign;
    const size_t length = static_cast<size_t>((end + kMapAlign - 1) / kMapAlign * kMapAlign - from);
    void* map =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(from));
    if (map == MAP_FAILED) {
        if (errno != ENODEV) return WriteErrorOf(errno);
        // A file system that cannot map its files: a look at the size right before the write.
        int64_t size = 0;
        if (int err = FileSizeOf(fd, size)) return err;
        if (size < end) return kBeyondTheEnd;
        if (look) {
            if (int err = look()) return err;
        }
        return WriteFileAt(fd, off, data, n);
    }
    char* const base = static_cast<char*>(map);
    // Its pages read in beforehand: a page past the end is found here, before a byte is written
    // (and the copy then takes no fault per page).
    char* const pages = base + (off - from) / page * page;
    const size_t pagesLength =
        static_cast<size_t>((end - from + page - 1) / page * page - (off - from) / page * page);
    int err = kOk;
    if (madvise(pages, pagesLength, MADV_POPULATE_READ) != 0 && errno == EFAULT)
        err = WhyNotMapped(fd, off, n);
    if (err == kOk && look) err = look();
    // The range must lie inside the file as it is now. Cut after this, the kernel keeps the bytes
    // out: a page wholly past the end faults, and what goes past the end in the last page stays
    // out of the file, which the size tells afterwards.
    int64_t size = 0;
    if (err == kOk && (err = FileSizeOf(fd, size)) == kOk && size < end) err = kBeyondTheEnd;
    if (err == kOk && !CopyIntoMapping(base + (off - from), data, n))
        err = WhyNotMapped(fd, off, n);
    if (err == kOk && (err = FileSizeOf(fd, size)) == kOk && size < end) err = kBeyondTheEnd;
    munmap(map, length);
    if (err == kOk && gWriteWatch) gWriteWatch();
    return err;
}

int WriteErrorOf(int err) {
    int dos = DosErrorFromErrno(err);
    return dos == kAccessDenied ? kWriteFault : dos;
}

int CutFileAt(int fd, int64_t size) {
    int rc;
    do {
        rc = ftruncate(fd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? kOk : WriteErrorOf(errno);
}

int SyncFileData(int fd) {
    return fdatasync(fd) == 0 ? kOk : WriteErrorOf(errno);
}

int FileSizeOf(int fd, int64_t& size) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int dos = DosErrorFromErrno(errno);
        return dos == kAccessDenied ? kReadFault : dos;
    }
    size = static_cast<int64_t>(st.st_size);
    return kOk;
}
