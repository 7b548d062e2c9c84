// The processes that hold a file open for writing: whether there are any (a read lease cannot be
// had while one does) and, where this run may look at them, whether each appends (O_APPEND).
#pragma once

#include <sys/stat.h>

enum class WritersKnown { None, Some, Unknown };

struct WriterCensus {
    // Whether any process holds the file open for writing: certain when a lease could be tried or
    // every process could be looked at, else Unknown (no writer seen).
    WritersKnown any = WritersKnown::Unknown;
    int seen = 0;             // writers found among the processes this run may look at
    int seenNotAppending = 0; // of those, the ones that write without O_APPEND
};

// Takes the census of fd's file (fd open for reading only, and no descriptor of this process open
// for writing on it). withDetails looks at every process's descriptors as well, which tells how
// each writer writes; without it only the lease is tried, and the processes only where it cannot
// be.
WriterCensus CountWriters(int fd, bool withDetails);
