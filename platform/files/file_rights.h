// The rights a file's content carries, which a rewrite takes away: its set-id bits and its file
// capability, as the kernel drops them when a process without the right to keep them writes.
#pragma once

#include <sys/types.h>

// The extended attribute of the file capability: it goes with any rewrite, whoever writes.
constexpr const char* kCapability = "security.capability";

// The permission bits a file keeps when its content is rewritten by a process without the right to
// keep set-id bits: set-user-id cleared, set-group-id cleared where it grants the group (with
// group execution).
mode_t ModeAfterRewrite(mode_t mode);
// After the target was rewritten in place through fd: its set-id bits and file capability go, as
// they would after a rewrite by an unprivileged process. Returns a DOS error number.
[[nodiscard]] int DropRightsAfterRewrite(int fd);
