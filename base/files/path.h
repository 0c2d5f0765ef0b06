// Lexical handling of slash-separated paths (no file system access).
#pragma once

#include <string>
#include <string_view>

namespace zarn {

// The shortest lexically equivalent path, as Go's path.Clean: repeated "/"
// collapsed, "." elements removed, "name/.." pairs removed, ".." at the root
// of an absolute path removed, no trailing "/" except for "/" itself, and
// "" becomes ".".
std::string CleanPath(std::string_view path);

// True when `path` is absolute and already clean: not empty, begins with
// "/", has no empty, "." or ".." element and no trailing "/" (except "/"
// itself), and holds no NUL byte.
bool cleanAbsolutePath(std::string_view path);

}  // namespace zarn
