// Paths as text: the one join of a directory and a name, and the one parent of a path.
#pragma once

#include <string>

// dir + "/" + name, without a second "/" after the root.
std::string JoinPath(const std::string& dir, const std::string& name);
// The path without its last part: "/" for a part at the root or a path without "/".
std::string ParentPath(const std::string& path);
