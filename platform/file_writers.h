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

// Whether processes hold fd's file open for writing for good, as a daemon holds its log: the lease
// is tried again and again for a short while, and a writer that opens, appends and closes lets it
// succeed at some try. Where no lease can be had, the processes are looked at again and again
// instead, and a writer seen at every look counts as holding the file. Unknown when neither can
// tell (no lease, and processes this run may not look at).
WritersKnown HeldWriters(int fd);

// Takes the census of fd's file (fd open for reading only, and no descriptor of this process open
// for writing on it). withDetails looks at every process's descriptors as well, which tells how
// each writer writes; without it only the lease is tried, and the processes only where it cannot
// be.
WriterCensus CountWriters(int fd, bool withDetails);
