// The file system calls behind the file's space: fallocate's collapse, lseek's data and holes,
// statvfs.
#include "platform/files/file_space.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/files/file_io.h"
#include "platform/system/dos_errors.h"

namespace {

int ReadErrorOf(int err) {
    int dos = DosErrorFromErrno(err);
    return dos == kAccessDenied ? kReadFault : dos;
}

} // namespace

int FileBlockOf(int fd, int64_t& block) {
    block = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) return ReadErrorOf(errno);
    block = static_cast<int64_t>(st.st_blksize);
    return kOk;
}

bool MayCollapse(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return false;
    const auto type = static_cast<unsigned long>(fs.f_type);
    if (type == XFS_SUPER_MAGIC) return true;
    if (type != EXT4_SUPER_MAGIC) return false;
    // ext4 collapses only files kept in extents, and no encrypted one; an ext2 or ext3 file on
    // the ext4 driver has no extents.
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
    return (flags & FS_EXTENT_FL) && !(flags & FS_ENCRYPT_FL) && !(flags & FS_INLINE_DATA_FL);
}

int CollapseFront(int fd, int64_t length) {
    int rc;
    do {
        rc = fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return kOk;
    if (errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) return kCollapseRefused;
    return WriteErrorOf(errno);
}

void DropCachedPages(int fd) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

int NextDataAt(int fd, int64_t off, int64_t end, int64_t& at) {
    at = off;
    if (off >= end) return kOk;
    off_t data = lseek(fd, static_cast<off_t>(off), SEEK_DATA);
    if (data < 0) {
        if (errno == ENXIO) {
            at = end; // a hole up to the end of the file
            return kOk;
        }
        if (errno == EINVAL || errno == EOPNOTSUPP) return kOk; // no holes known here
        return ReadErrorOf(errno);
    }
    at = std::min<int64_t>(static_cast<int64_t>(data), end);
    return kOk;
}

int DataEndAt(int fd, int64_t off, int64_t end, int64_t& at) {
    at = end;
    if (off >= end) return kOk;
    off_t hole = lseek(fd, static_cast<off_t>(off), SEEK_HOLE);
    if (hole < 0) {
        if (errno == ENXIO || errno == EINVAL || errno == EOPNOTSUPP) return kOk;
        return ReadErrorOf(errno);
    }
    at = std::min<int64_t>(std::max<int64_t>(static_cast<int64_t>(hole), off), end);
    return kOk;
}

int DataBytesIn(int fd, int64_t from, int64_t to, int64_t& bytes) {
    bytes = 0;
    int64_t block = 0;
    if (int err = FileBlockOf(fd, block)) return err;
    if (block <= 0) block = 4096;
    for (int64_t off = from; off < to;) {
        int64_t data = 0, dataEnd = 0;
        if (int err = NextDataAt(fd, off, to, data)) return err;
        if (data >= to) break;
        if (int err = DataEndAt(fd, data, to, dataEnd)) return err;
        if (dataEnd <= data) dataEnd = to; // cannot tell: the rest is data
        // Whole blocks: a partly written block takes a block.
        const int64_t first = data / block * block;
        const int64_t last = (dataEnd + block - 1) / block * block;
        bytes += last - first;
        off = dataEnd;
    }
    return kOk;
}

FreeSpace FreeSpaceOn(int fd) {
    FreeSpace space;
    struct statvfs vfs;
    // A query that fails finds no room, as one that finds none.
    space.known = true;
    space.bytes = -1;
    if (fstatvfs(fd, &vfs) != 0) return space;
    space.known = false;
    space.bytes = 0;
    // A file system with no size at all (ramfs) has no free blocks to count either: its files
    // grow until memory runs out.
    if (vfs.f_blocks == 0) return space;
    space.known = true;
    space.bytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    return space;
}
