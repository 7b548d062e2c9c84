// The processes that hold a file open for writing: whether there are any (a read lease cannot be
// had while one does) and, where this run may look at them, whether each appends (O_APPEND) and
// whether it holds the file for good.
//
// A look at the processes reads every descriptor of every process, so it costs what the machine
// holds rather than what the file does: a run takes one such look when it first needs one and
// reads it for every later census of its files, re-reading only the holders it found, for as long
// as a watch over the files' directory reports no open that is not the run's own. A look that
// cannot finish within its time leaves the writers unknown.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

enum class WritersKnown { None, Some, Unknown };

// How a census ended: with an answer, or without one because its look at the processes ran out of
// time (the writers stay unknown: a trim is refused, since one of them may write without
// O_APPEND) or because a stop signal came (the caller acts on it).
enum class CensusEnd { Done, OutOfTime, Stopped };

struct WriterCensus {
    // Whether any process holds the file open for writing: certain when a lease could be tried or
    // every process could be looked at, else Unknown (no writer seen).
    WritersKnown any = WritersKnown::Unknown;
    int seen = 0;             // writers found among the processes this run may look at
    int seenNotAppending = 0; // of those, the ones that write without O_APPEND
    pid_t pid = 0;            // one of the processes seen writing (0: none seen)
    CensusEnd end = CensusEnd::Done;
};

// The census of a run, over files of the directory dirFd (not owned; it stays open until
// EndWritersCensus). A watch on each file the run works on reports that file's opens whatever its
// name, and one on the directory the opens of every file in it: every census of such a file reads
// the run's one look at the processes until an open that is not the run's own comes. names are
// the files the run is going to trim there (a wildcard's matches): the look takes in all of them
// at once, and the directory is watched from now on. Any earlier census is ended first.
void StartWritersCensus(int dirFd, const std::vector<std::string>& names = {});
// Right before the run opens a file of the census itself (for writing in place): the directory's
// watch, which keeps that open apart from another's that comes just before it, is set now if it
// was not.
void WatchBeforeOwnOpen();
// Ends the census: the watches and the look are let go. Without a census every call below but
// CountWriters and HeldWriters does nothing, and those look at the processes each time.
void EndWritersCensus();
// The file name of the census's directory, which the run is about to open: watched from now on, so
// that the run's own open of it is told from anyone else's. The file watched before is let go.
void WatchFileAbout(const std::string& name);
// fd's file, which the run has opened: a file of the census from now on. ownOpens: the opens of
// that file the run itself made since it was watched (after WatchFileAbout for its name, or for
// writing in place), which are no sign of another writer; 0 for a file opened before the census
// began.
void WatchOpenedFile(int fd, int ownOpens);

// Whether processes hold fd's file open for writing for good, as a daemon holds its log, rather
// than open, append and close it: the same open file seen holding it across looks a few
// milliseconds apart, told by a copy of the holder's descriptor (pidfd_getfd) that this process
// keeps open across the looks, compared by the kernel (kcmp) with what the holder's descriptor
// refers to then, so that a reopen under the same descriptor number is never taken for the same
// file. A holder that may be in the middle of its own open, append and close when looked at (one
// of its threads runnable, or inside a call on that descriptor) is looked at again, up to a bound.
// Where the copy cannot be had (the kernel refuses it), the same process and descriptor seen twice
// with no writer closing the file in between count as held, a few more looks deciding when there
// were closes. Every copy is closed before this returns and before any lease is tried. Only where
// the processes cannot all be looked at is the lease tried again and again instead: a writer that
// opens, appends and closes lets it succeed at some try. Unknown when neither can tell, or when
// the census ran out of time or was stopped (end says which, when given). holder, when given, gets
// one process that holds the file for good.
[[nodiscard]] WritersKnown HeldWriters(int fd, pid_t* holder = nullptr, CensusEnd* end = nullptr);

// Takes the census of fd's file (fd open for reading only; a descriptor of this process open for
// writing on it would make every lease fail, so the census comes before the run opens one).
// withDetails looks at the processes' descriptors as well, which tells how each writer writes;
// without it only the lease is tried, and the processes only where it cannot be. A descriptor's
// open flags and the file it reaches come from one read of its fdinfo, so that a descriptor that
// changes meanwhile (a shell's ">>" put back) is never taken for a writer of the file.
[[nodiscard]] WriterCensus CountWriters(int fd, bool withDetails);

// The time a look at the processes may take before the writers count as unknown.
constexpr int kFullLookBudgetMs = 1000;

// ---- Where the writers stand ----

// The descriptors of other processes that hold a file open for writing, found among the census's
// writers (no look of its own over /proc), each with its fdinfo file kept open, so that where each
// one stands (its pos:, which an appending writer leaves at the end of the file as its last write
// found it) can be read again at once, without another look over /proc.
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
