// Paths as text, "/" the separator.
#include "platform/files/paths.h"

// Joins and splits paths purely as strings, without asking the file system.
std::string JoinPath(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string ParentPath(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    // A trailing slash is not skipped: "/a/b/" gives "/a/b".
    return path.substr(0, slash);
}
