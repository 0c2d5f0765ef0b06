#include "base/files/path.h"

namespace zarn {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  // out[0, backtrack_limit) can not be undone by "..": the root "/" or
  // leading ".." elements of a relative path.
  size_t backtrack_limit = 0;
  if (rooted) {
    out.push_back('/');
    backtrack_limit = 1;
  }
  const size_t n = path.size();
  size_t r = 0;
  while (r < n) {
    const auto element_ends_at = [&](size_t i) { return i == n || path[i] == '/'; };
    if (path[r] == '/') {
      ++r;  // empty element
    } else if (path[r] == '.' && element_ends_at(r + 1)) {
      ++r;  // "."
    } else if (path[r] == '.' && path[r + 1] == '.' && element_ends_at(r + 2)) {
      r += 2;  // "..": drop the last element, if there is one to drop
      if (out.size() > backtrack_limit) {
        size_t w = out.size() - 1;
        while (w > backtrack_limit && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        backtrack_limit = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1u : 0u)) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool cleanAbsolutePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  return CleanPath(path) == path;
}

}  // namespace zarn
