#pragma once

#include <string>
#include <string_view>

namespace core {

// Lexical path cleaning: runs of "/" collapse to one, "." segments are dropped, ".." removes the
// segment before it (never above the root), and no trailing "/" remains (except for "/" itself).
// An empty input gives ".".
std::string CleanPath(std::string_view path);

// The collection an object belongs to: the cleaned part of `path` up to its final "/", with "/"
// appended. A path that ends in "/" is its own parent: ParentPath("/a/b/") == "/a/b/".
std::string ParentPath(std::string_view path);

// The final segment once trailing slashes are removed: LastSegment("/a/b/") == "b".
std::string LastSegment(std::string_view path);

// Appends "/" when `path` is empty or does not end in one.
std::string WithTrailingSlash(std::string path);

// True when the path has no "//" and no "." or ".." segment (the form CleanPath keeps, allowing
// one trailing "/").
bool IsCanonicalPath(std::string_view path);

// Number of non-empty segments: "/" -> 0, "/a/" -> 1, "/a/b/c.ics" -> 3.
int SegmentCount(std::string_view path);

// The user name of a principal path: without `basePath` in front and the slashes around it,
// PrincipalName("/dav/alice/", "/dav") == "alice".
std::string PrincipalName(std::string_view principal, std::string_view basePath);

}  // namespace core
