// The file a trim works on, resolved once: its name walked component by component from what the
// user typed, the file opened, and a record of the open file and its directory that every later
// step uses instead of the name.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/file_identity.h"

// What the walk of a name found.
enum class TargetStatus {
    Found,        // the file is open: the record is complete
    Missing,      // no such file or directory on the way (or only names equal ignoring case)
    Refused,      // a link on the way belongs to another user, or a directory cannot be searched
    TooManyFiles, // the process may open no more files
    ReadError,    // a directory on the way could not be read
    TooLong,      // the path or a name in it is longer than the system allows
    NotOpenable,  // there, but not a regular file this run may read and write: error holds why
    HardLinked,   // a regular file with more than one name, as root or of another user
    NotPermitted, // the lesser identity its directory calls for may not reach, read or write it
};

struct TargetFile {
    TargetFile() = default;
    ~TargetFile();
    TargetFile(const TargetFile&) = delete;
    TargetFile& operator=(const TargetFile&) = delete;

    int fd = -1;    // the file, open for reading
    int dirFd = -1; // its real directory: open for reading where it may be, else as a path
    bool dirReadable = false; // dirFd is open for reading (so it can be flushed), not a path only
    struct stat st {};
    std::string name;     // its real name in that directory (system bytes)
    std::string realPath; // the directory's real path and the name (system bytes)
    // The path as typed, each component in its real spelling (CP437): what boxes and messages show.
    // A missing file keeps the name as typed.
    std::string shown;
    int error = 0; // NotOpenable: the DOS error number
    // The identity of every later operation by name in its directory (create, link, rename,
    // unlink): the one the walk took on the way, or the process's own.
    FileIdentity identity;
};

// Walks typed (CP437, the user's own letters) from the current directory or the root: each
// component is looked up as typed first, then regardless of case (several names equal ignoring case
// and none exact count as missing); "." is skipped and ".." is the real parent. Every entry is
// opened once as a path and everything is taken from that descriptor, so that what is checked is
// what is used: a symbolic link on the way, directories included, is followed only when it belongs
// to this user or to root (its owner and its text from the one inode), and as root, in a directory
// that others may write, only when it has one name. As root, from the first directory on the way
// that another user may write, the walk goes on with the lesser identity that directory calls for
// (IdentityFor). A name that keeps changing under the walk is given up after a few tries. The file
// found is opened for reading, checked to be a regular file outside the kernel's pseudo file
// systems, with one name where it must (HardLinked), and checked to open for reading and writing
// (that descriptor is not kept). The identity in force before the call is in force after it.
[[nodiscard]] TargetStatus OpenTarget(const std::string& typed, TargetFile& target);

// A directory reached by the walk and held open: where a listing is read and where the targets it
// lists are opened, so that the file trimmed is the one listed.
struct WalkedDirectory {
    WalkedDirectory() = default;
    ~WalkedDirectory();
    WalkedDirectory(const WalkedDirectory&) = delete;
    WalkedDirectory& operator=(const WalkedDirectory&) = delete;

    int fd = -1; // open for reading where it may be, else as a path (and then it cannot be listed)
    struct stat st {};
    std::string realPath; // system bytes
    // The path as typed, each component in its real spelling (CP437); "" for the current directory.
    std::string shown;
    FileIdentity identity; // the walk's identity when it got there
};

// Walks typed as OpenTarget does, to a directory; "" is the current directory. Missing when the
// path leads to no directory.
[[nodiscard]] TargetStatus OpenDirectory(const std::string& typed, WalkedDirectory& dir);

// The names in the directory (system bytes; not "." or ".."), in the order the system gives them.
// Returns a DOS error number (5 when it may not be read).
[[nodiscard]] int ListNames(const WalkedDirectory& dir, std::vector<std::string>& names);

// What one entry of a listed directory leads to, under the walk's rules from that directory.
struct ListedEntry {
    struct stat st {};     // of what it leads to: a link's target, not the link
    bool writable = false; // a regular file the identity it is reached with may write
};
// Found, Missing (gone, or a link that leads nowhere), or what keeps the walk from it (Refused for
// a link of another user).
[[nodiscard]] TargetStatus LookAt(const WalkedDirectory& dir, const std::string& name,
                                  ListedEntry& entry);

// Opens the entry name (system bytes, exactly) of the directory as the trim's target, by the rules
// of OpenTarget; target.shown is the directory's shown path and the entry's name.
[[nodiscard]] TargetStatus OpenTargetIn(const WalkedDirectory& dir, const std::string& name,
                                        TargetFile& target);

// True when the target's name in its directory still leads to the open file.
bool StillNamed(const TargetFile& target);
// True when this run may create files in the target's directory.
bool DirectoryWritable(const TargetFile& target);
// A second descriptor of the target open for reading and writing (without O_APPEND), the same file
// whatever its name leads to now. Returns a DOS error number.
[[nodiscard]] int OpenTargetForWriting(const TargetFile& target, int& fd);
// The opens of target files this process has made so far (the walk's of the file it reaches, the
// open for writing in place), so that a watch on a file's opens can tell the run's own from those
// of other processes.
uint64_t TargetOpensSoFar();
// Flushes the target's directory to disk where the file system can, through the record's own
// descriptor (no new one is opened). Returns a DOS error number.
[[nodiscard]] int SyncDirectoryOf(const TargetFile& target);
