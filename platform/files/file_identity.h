// The file-system identity of the operations by name. As root, in a directory that another user may
// write, names are looked up, opened, created, linked, renamed and removed with that user's
// identity (setfsuid and setfsgid, without supplementary groups), so that whoever controls the
// directory gains no more through the trim than their own rights. The identity belongs to the
// calling thread: only the main thread switches, and worker threads never open files by name.
// What needs root on descriptors already open (the writers' census in /proc, leases, fchown,
// fsetxattr, inode flags) runs inside a FullIdentityScope.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct FileIdentity {
    bool lesser = false; // false: the process's own identity, whatever uid and gid say
    uid_t uid = 0;
    gid_t gid = 0;
};

// True when the process runs as root: the only case in which the identity ever changes.
bool RunningAsRoot();

// True when a user other than root may change the directory's entries: it belongs to another user
// (who may give themselves any rights on it), or it may be written by its group or by others.
bool OthersMayWrite(const struct stat& dir);

// The identity under which entry is looked up and used in dir, when the walk has not lowered its
// identity yet: the directory's owner when that is not root; in a directory of root that others may
// write, the entry's owner when that is not root; otherwise (and never but as root) the process's
// own. A lesser identity has the directory's group, or where that is root's (a sticky /tmp) the
// user's primary group: never root's.
FileIdentity IdentityFor(const struct stat& dir, const struct stat& entry);

// The identity in force on the main thread now.
FileIdentity CurrentFileIdentity();

// Switches the main thread's file-system identity, checking that the switch took effect. False when
// it did not (or when called on another thread): the process's own identity is then back, and the
// caller must not go on by name.
[[nodiscard]] bool UseFileIdentity(const FileIdentity& identity);

// Gives the main thread back the identity it had before a switch. Where that fails the program
// stops (a runtime error naming the file at work: "operación no permitida"), since whatever it
// did next by name would be done with the wrong identity. Nothing is stopped while an exception
// already unwinds the stack (a test's exit): the program is ending then.
void ReturnToFileIdentity(const FileIdentity& before);

// For its lifetime, the given identity; the one before comes back at the end
// (ReturnToFileIdentity: a return that fails stops the program).
class IdentityScope {
public:
    explicit IdentityScope(const FileIdentity& identity);
    ~IdentityScope();
    IdentityScope(const IdentityScope&) = delete;
    IdentityScope& operator=(const IdentityScope&) = delete;
    // False when the identity could not be taken: nothing may then be done by name.
    [[nodiscard]] bool Taken() const { return taken_; }

private:
    FileIdentity before_;
    bool taken_;
};

// For its lifetime, the process's own identity (root's, with its groups): for the calls that a
// lesser identity may not make. A switch to it that fails stops the program, as a failed return
// does: the calls it is for would run with the wrong identity.
class FullIdentityScope : public IdentityScope {
public:
    FullIdentityScope();
};
