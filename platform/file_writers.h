// The processes that hold a file open for writing: whether there are any (a read lease cannot be
// had while one does) and, where this run may look at them, whether each appends (O_APPEND) and
// whether it holds the file for good.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

enum class WritersKnown { None, Some, Unknown };

struct WriterCensus {
    // Whether any process holds the file open for writing: certain when a lease could be tried or
    // every process could be looked at, else Unknown (no writer seen).
    WritersKnown any = WritersKnown::Unknown;
    int seen = 0;             // writers found among the processes this run may look at
    int seenNotAppending = 0; // of those, the ones that write without O_APPEND
    pid_t pid = 0;            // one of the processes seen writing (0: none seen)
};

// Whether processes hold fd's file open for writing for good, as a daemon holds its log, rather
// than open, append and close it. The processes are looked at first: the same descriptor seen
// holding the file twice a few milliseconds apart, with no writer closing the file in between,
// decides it (closes seen meanwhile call for a few more looks). Only where the processes cannot
// all be looked at is the lease tried again and again instead: a writer that opens, appends and
// closes lets it succeed at some try. Unknown when neither can tell. holder, when given, gets one
// process that holds the file for good.
WritersKnown HeldWriters(int fd, pid_t* holder = nullptr);

// Takes the census of fd's file (fd open for reading only; a descriptor of this process open for
// writing on it would make every lease fail, so the census comes before the run opens one).
// withDetails looks at every process's descriptors as well, which tells how each writer writes;
// without it only the lease is tried, and the processes only where it cannot be. A descriptor's
// open flags and the file it reaches come from one read of its fdinfo, so that a descriptor that
// changes meanwhile (a shell's ">>" put back) is never taken for a writer of the file.
WriterCensus CountWriters(int fd, bool withDetails);

// ---- Where the writers stand ----

// The descriptors of other processes that hold a file open for writing, found by one look over
// /proc, each with its fdinfo file kept open, so that where each one stands (its pos:, which an
// appending writer leaves at the end of the file as its last write found it) can be read again at
// once, without another look over /proc.
struct WriteHolders {
    WriteHolders() = default;
    ~WriteHolders();
    WriteHolders(const WriteHolders&) = delete;
    WriteHolders& operator=(const WriteHolders&) = delete;

    std::vector<int> infos; // the fdinfo files of the descriptors found, open for reading
    unsigned long long ino = 0;
};
// Finds the descriptors of the processes this run may look at that hold fd's file (fd open for
// reading) open for writing; holders is emptied first.
void FindWriteHolders(int fd, WriteHolders& holders);
// The furthest position of the descriptors found, read anew from their fdinfo: -1 when none of
// them still holds the file (closed, or its process gone).
int64_t FurthestWritePosition(const WriteHolders& holders);
