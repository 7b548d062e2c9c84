// The rights a rewrite takes away, on a file already rewritten or about to be.
#include "platform/files/file_rights.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include "platform/system/dos_errors.h"

mode_t ModeAfterRewrite(mode_t mode) {
    // The kernel's rule for a write by a process without CAP_FSETID: set-user-id always goes,
    // set-group-id only where it takes effect (with group execution; without it, it marks
    // mandatory locking).
    mode &= ~static_cast<mode_t>(S_ISUID);
    if (mode & S_IXGRP) mode &= ~static_cast<mode_t>(S_ISGID);
    return mode;
}

int DropRightsAfterRewrite(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return DosErrorFromErrno(errno);
    // A writer without the right to keep them lost them with its first write already; the
    // administrator's writes keep them until now.
    const mode_t mode = ModeAfterRewrite(st.st_mode & 07777);
    if (mode != (st.st_mode & 07777) && fchmod(fd, mode) != 0) return DosErrorFromErrno(errno);
    // Only the administrator may even try to remove a capability: looked for first.
    if (fgetxattr(fd, kCapability, nullptr, 0) < 0) return kOk;
    if (fremovexattr(fd, kCapability) != 0 && errno != ENODATA) return DosErrorFromErrno(errno);
    return kOk;
}
