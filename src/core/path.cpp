/*
 * Handles slash-separated paths purely as text, without consulting a file system. CleanPath splits
 * a path into segments, resolves the dots on a stack and joins what is left; ParentPath builds on
 * it to name a collection. The other functions scan the text directly, and IsCanonicalPath only
 * judges a path without rewriting it.
 */
#include "core/path.hpp"

#include <vector>

namespace core {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  // The segments are views into the caller's text, so nothing is copied until the join.
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view seg = path.substr(i, j - i);
    i = j;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." cancels the real segment before it. With none left, a rooted path drops it and a
      // relative one keeps it: "/a/../../b" gives "/b", "a/../../b" gives "../b".
      if (!segs.empty() && segs.back() != "..") {
        segs.pop_back();
      } else if (!rooted) {
        segs.push_back(seg);
      }
      continue;
    }
    segs.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < segs.size(); ++k) {
    if (k) out += '/';
    out += segs[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string ParentPath(std::string_view path) {
  auto pos = path.rfind('/');
  // Without any slash the directory is empty, which CleanPath turns into ".", so "a.ics" has the
  // parent "./".
  std::string_view dir =
      pos == std::string_view::npos ? std::string_view() : path.substr(0, pos + 1);
  std::string cleaned = CleanPath(dir);
  if (cleaned == "/") return cleaned;
  return cleaned + "/";
}

std::string LastSegment(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string WithTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

bool IsCanonicalPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t i = 1;
  // The bound is inclusive so that the empty segment after a final slash is visited too. It passes
  // only there: "/a/" is accepted, while "/a//" meets an empty segment before the end and fails.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && j != path.size()) return false;
    i = j + 1;
  }
  return true;
}

int SegmentCount(std::string_view path) {
  int n = 0;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    // Counted only if a segment starts here, so trailing slashes add nothing.
    if (i < path.size()) ++n;
    while (i < path.size() && path[i] != '/') ++i;
  }
  return n;
}

std::string PrincipalName(std::string_view principal, std::string_view basePath) {
  if (principal.starts_with(basePath)) principal.remove_prefix(basePath.size());
  while (principal.starts_with('/')) principal.remove_prefix(1);
  while (principal.ends_with('/')) principal.remove_suffix(1);
  return std::string(principal);
}

}  // namespace core
