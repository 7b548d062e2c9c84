// Reads and writes through a descriptor of an open file: the retried read, the write that never
// makes the file longer, the cut, the flush and the size, each reporting a DOS error number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Reads up to want bytes at off, retrying interrupted and short reads; got < want means the end.
// Before a retry a pending break ends the program, unless actOnBreak is false (a worker thread,
// which leaves the break to the main thread). Returns a DOS error number.
[[nodiscard]] int ReadFileAt(int fd, int64_t off, char* buf, size_t want, size_t& got,
                             bool actOnBreak = true);
// The size the open file has now. Returns a DOS error number.
[[nodiscard]] int FileSizeOf(int fd, int64_t& size);

// Reads up to want bytes at off, retrying interrupted and short reads; got < want means the end.
// Unlike ReadFileAt it never acts on a break, so it is safe on a worker thread. Returns a DOS error
// number.
[[nodiscard]] int ReadFileAtOnWorker(int fd, int64_t off, char* buf, size_t want, size_t& got);
// Closes a descriptor (nothing for -1).
void CloseFile(int fd);

// A descriptor owned by the scope that holds it: closed when it goes (nothing for -1).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int Get() const { return fd_; }
    // Closes the descriptor held and holds fd instead.
    void Reset(int fd = -1) {
        CloseFile(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Writes n bytes at off, retrying interrupted and short writes (a pending break ends the program
// first). Returns a DOS error number (101 for a full disk). With off < 0 the bytes go where the
// descriptor writes (its end, for one opened with O_APPEND).
[[nodiscard]] int WriteFileAt(int fd, int64_t off, const char* data, size_t n);
// Returned by WriteInsideFile when the range no longer lies inside the file: another program cut
// it short. Not a DOS error number.
constexpr int kBeyondTheEnd = -2;
// Writes n bytes at off of the file (fd open for reading and writing) without ever making it
// longer: through a shared mapping of the range, so that the kernel itself keeps every byte inside
// the file's size at the moment it is written (a page wholly past the end cannot be written, and
// what lands past the end in the last page stays out of the file). look, when given, runs once the
// range is mapped and right before the bytes go in: anything but kOk is returned instead, and
// nothing is written. Returns kOk; kBeyondTheEnd when the file does not reach the range's end,
// found before the copy (nothing written) or during it and after it (an unknown part of the bytes
// written, all of them inside the file); a DOS error number (101 where a page of a hole finds no
// room, 154 where one cannot be read). A file cut and written again past the range while the
// bytes go in is not told: its new bytes there are written over. Where the file system cannot map
// the file, the bytes go through WriteFileAt after a look at the size, which leaves the instant
// between the two.
[[nodiscard]] int WriteInsideFile(int fd, int64_t off, const char* data, size_t n,
                                  const std::function<int()>& look = {});
// Cuts the file at size bytes. Returns a DOS error number.
[[nodiscard]] int CutFileAt(int fd, int64_t size);
// Flushes the file's data to disk. A failed flush is final. Returns a DOS error number.
[[nodiscard]] int SyncFileData(int fd);
// The DOS error number of a failed write or flush: 101 where the system names no nearer one.
int WriteErrorOf(int err);
