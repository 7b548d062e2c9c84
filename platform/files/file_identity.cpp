// The main thread's file-system identity: switched with setfsuid and setfsgid and checked every
// time, the supplementary groups dropped with the thread's own system call.
#include "platform/files/file_identity.h"

#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include "platform/process/program_exit.h"
#include "platform/system/dos_errors.h"

namespace {

// Fixed code locations of the runtime stops of a switch that did not take effect.
constexpr uint32_t kSiteOwnIdentity = 0x0003'0010;    // taking the process's own identity
constexpr uint32_t kSiteIdentityReturn = 0x0003'0020; // giving back the identity before a switch

FileIdentity gCurrent;
// A switch that did not take effect leaves the identity unknown: the next switch is then made
// whatever it asks for.
bool gKnown = true;
// Root's supplementary groups, saved before the first lesser identity drops them.
std::vector<gid_t> gOwnGroups;
bool gGroupsSaved = false;

bool OnMainThread() {
    static thread_local const bool main = syscall(SYS_gettid) == getpid();
    return main;
}

// The system call itself changes the calling thread alone; glibc's setgroups would change every
// thread of the process.
bool SetThreadGroups(const std::vector<gid_t>& groups) {
    return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

// setfsuid and setfsgid report no failure: an invalid id (-1) asks for the one in force.
bool FsIdsAre(uid_t uid, gid_t gid) {
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid &&
           static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid;
}

bool TakeOwnIdentity() {
    // The user id first: going back to 0 gives back the file capabilities the lesser one dropped.
    setfsuid(geteuid());
    setfsgid(getegid());
    bool ok = FsIdsAre(geteuid(), getegid());
    if (gGroupsSaved) ok = SetThreadGroups(gOwnGroups) && ok;
    gCurrent = FileIdentity{};
    gKnown = ok;
    return ok;
}

bool TakeLesserIdentity(const FileIdentity& identity) {
    if (!gGroupsSaved) {
        const int n = getgroups(0, nullptr);
        if (n < 0) return false;
        gOwnGroups.resize(static_cast<size_t>(n));
        if (n > 0 && getgroups(n, gOwnGroups.data()) != n) return false;
        gGroupsSaved = true;
    }
    // No supplementary groups: root's would lend their files to the lesser identity. The groups
    // and the group id go first, while the capability to change them is still there.
    gKnown = false;
    if (!SetThreadGroups({})) return false;
    setfsgid(identity.gid);
    setfsuid(identity.uid);
    if (!FsIdsAre(identity.uid, identity.gid)) return false;
    gCurrent = identity;
    gKnown = true;
    return true;
}

// The group a lesser identity takes where the directory's group is root's: root's group would lend
// it every file of that group (a root:root 0640 file is readable by group 0). The user's primary
// group, or, for a user the system has no record of or one whose primary group is root's, the
// group of nobody's.
gid_t GroupOfUser(uid_t uid) {
    constexpr gid_t kNoGroup = 65534;
    long room = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(room > 0 ? static_cast<size_t>(room) : 4096);
    passwd pw{};
    passwd* found = nullptr;
    while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < 1 << 20)
        buf.resize(buf.size() * 2);
    return found && found->pw_gid != 0 ? found->pw_gid : kNoGroup;
}

// The lesser identity of uid in a directory of group dirGid: that group, unless it is root's.
FileIdentity Lesser(uid_t uid, gid_t dirGid) {
    return {true, uid, dirGid != 0 ? dirGid : GroupOfUser(uid)};
}

} // namespace

bool RunningAsRoot() {
    return geteuid() == 0;
}

bool OthersMayWrite(const struct stat& dir) {
    return dir.st_uid != 0 || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

FileIdentity IdentityFor(const struct stat& dir, const struct stat& entry) {
    if (!RunningAsRoot() || !OthersMayWrite(dir)) return {};
    if (dir.st_uid != 0) return Lesser(dir.st_uid, dir.st_gid);
    if (entry.st_uid != 0) return Lesser(entry.st_uid, dir.st_gid);
    return {};
}

FileIdentity CurrentFileIdentity() {
    return gCurrent;
}

bool UseFileIdentity(const FileIdentity& identity) {
    if (!OnMainThread()) {
        // Another thread keeps what it has (it never works by name); it can only be given the
        // process's own ids back.
        if (identity.lesser) return false;
        setfsuid(geteuid());
        setfsgid(getegid());
        return FsIdsAre(geteuid(), getegid());
    }
    // Already in force, as checked when it was taken.
    if (gKnown && identity.lesser == gCurrent.lesser &&
        (!identity.lesser || (identity.uid == gCurrent.uid && identity.gid == gCurrent.gid)))
        return true;
    if (!identity.lesser) {
        // Nothing ever changed for a process that is not root.
        if (!RunningAsRoot() && !gCurrent.lesser) return true;
        return TakeOwnIdentity();
    }
    if (!RunningAsRoot()) return false;
    if (TakeLesserIdentity(identity)) return true;
    TakeOwnIdentity();
    return false;
}

void ReturnToFileIdentity(const FileIdentity& before) {
    if (UseFileIdentity(before) || std::uncaught_exceptions() > 0) return;
    RuntimeStop(DosErrorFromErrno(EPERM), kSiteIdentityReturn);
}

IdentityScope::IdentityScope(const FileIdentity& identity)
    : before_(CurrentFileIdentity()), taken_(UseFileIdentity(identity)) {}

IdentityScope::~IdentityScope() {
    ReturnToFileIdentity(before_);
}

FullIdentityScope::FullIdentityScope() : IdentityScope(FileIdentity{}) {
    if (!Taken()) RuntimeStop(DosErrorFromErrno(EPERM), kSiteOwnIdentity);
}
