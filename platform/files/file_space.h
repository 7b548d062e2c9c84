// The space a file takes and the calls that change it without moving its bytes: the collapse of
// whole blocks from its front, where its data and its holes lie, and the free space beside it.
#pragma once

#include <cstdint>

// The block the file system works in for the file (its st_blksize). Returns a DOS error number.
[[nodiscard]] int FileBlockOf(int fd, int64_t& block);

// Whether the kernel may collapse ranges of the file: its file system can (ext4, XFS) and the
// inode is one it can for (extents, not encrypted). The collapse itself may still be refused (a
// cluster larger than the block), which CollapseFront reports.
bool MayCollapse(int fd);

// Returned by CollapseFront when the kernel will not collapse this file (EINVAL, EOPNOTSUPP):
// nothing was removed. Not a DOS error number.
constexpr int kCollapseRefused = -1;
// Removes the first length bytes of the file (fd open for writing; length a multiple of its block
// and below its size): what follows moves to the front without a byte being copied, and writes
// that append meanwhile wait for it and land at the new end. Returns kOk, kCollapseRefused or a
// DOS error number.
[[nodiscard]] int CollapseFront(int fd, int64_t length);

// Lets go of the file's pages cached in memory (written to disk beforehand: dirty ones stay). The
// collapse drops every cached page behind the range it removes while writers wait for it; dropped
// before, they cost the writers nothing.
void DropCachedPages(int fd);

// Where the next data at or after off lies: *at is off itself inside data, the start of the next
// data behind a hole, or end when only a hole is left up to end. A file system that cannot tell
// answers off (all data). Returns a DOS error number.
[[nodiscard]] int NextDataAt(int fd, int64_t off, int64_t end, int64_t& at);
// The end of the data that holds off: the start of the next hole, at most end.
[[nodiscard]] int DataEndAt(int fd, int64_t off, int64_t end, int64_t& at);
// The bytes that [from, to) of the file takes on disk, its holes left out, in whole blocks.
[[nodiscard]] int DataBytesIn(int fd, int64_t from, int64_t to, int64_t& bytes);

// The free space available to this process on the file system of the descriptor: known is false
// when the file system reports no size at all (ramfs); a query that fails gives -1.
struct FreeSpace {
    bool known = false;
    int64_t bytes = 0;
};
[[nodiscard]] FreeSpace FreeSpaceOn(int fd);
