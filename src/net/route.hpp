// The matcher under the route tables: a port's routes are a static array of rows, each a set
// of methods, a path shape and a handler, tested top to bottom; the first row that matches
// decides. Matching compares views of the request's own path and method: it allocates
// nothing, so the hot routes (a board post, a publish, a small file) pay a few compares.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace net {

// The methods a row answers, as bits. Methods are compared exactly: a lower-case "get" is
// kOther and matches only rows that take any method.
enum Method : unsigned {
  kGet = 1u << 0,
  kHead = 1u << 1,
  kPost = 1u << 2,
  kOptions = 1u << 3,
  kOther = 1u << 4,
  kAnyMethod = kGet | kHead | kPost | kOptions | kOther,
};

constexpr unsigned methodBit(std::string_view m) {
  if (m == "GET") return kGet;
  if (m == "HEAD") return kHead;
  if (m == "POST") return kPost;
  if (m == "OPTIONS") return kOptions;
  return kOther;
}

// How a row's pattern is compared with the path.
enum class PathKind {
  exact,     // the whole path is the pattern
  prefix,    // the path begins with the pattern; the rest is the row's first part
  segments,  // as many "/"-separated segments as the pattern, "*" standing for any one
};

// What a match took out of the path: the rest after a prefix, or the segments that "*"
// stood for, in order. Views into the path.
struct PathParts {
  static constexpr std::size_t kMax = 4;
  std::array<std::string_view, kMax> at{};
  std::size_t count = 0;
  std::string_view operator[](std::size_t i) const { return at[i]; }
};

namespace detail {

// The segment of `s` up to the next "/" (all of it when there is none); `s` keeps what
// follows the "/", and `more` tells whether there was one.
constexpr std::string_view nextSegment(std::string_view& s, bool& more) {
  const auto slash = s.find('/');
  const std::string_view seg = s.substr(0, slash);
  more = slash != std::string_view::npos;
  s = more ? s.substr(slash + 1) : std::string_view{};
  return seg;
}

constexpr bool matchSegments(std::string_view pattern, std::string_view path, PathParts& parts) {
  bool patMore = true, pathMore = true;
  while (patMore) {
    if (!pathMore) return false;  // the path has fewer segments
    const std::string_view want = nextSegment(pattern, patMore);
    const std::string_view got = nextSegment(path, pathMore);
    if (want == "*") {
      if (parts.count == PathParts::kMax) return false;
      parts.at[parts.count++] = got;
    } else if (want != got) {
      return false;
    }
  }
  return !pathMore;  // and not more
}

}  // namespace detail

constexpr bool matchPath(PathKind kind, std::string_view pattern, std::string_view path, PathParts& parts) {
  parts.count = 0;
  switch (kind) {
    case PathKind::exact:
      return path == pattern;
    case PathKind::prefix:
      if (path.substr(0, pattern.size()) != pattern) return false;
      parts.at[0] = path.substr(pattern.size());
      parts.count = 1;
      return true;
    case PathKind::segments:
      return detail::matchSegments(pattern, path, parts);
  }
  return false;
}

// The first row of `table` whose methods, path shape and `accept(row)` all hold; null when
// none does. A row is any struct with `methods`, `kind` and `pattern`.
template <class Row, class Accept>
constexpr const Row* findRoute(std::span<const Row> table, std::string_view method, std::string_view path,
                               PathParts& parts, Accept accept) {
  const unsigned bit = methodBit(method);
  for (const Row& row : table) {
    if ((row.methods & bit) != 0 && matchPath(row.kind, row.pattern, path, parts) && accept(row)) return &row;
  }
  return nullptr;
}

template <class Row>
constexpr const Row* findRoute(std::span<const Row> table, std::string_view method, std::string_view path,
                               PathParts& parts) {
  return findRoute(table, method, path, parts, [](const Row&) { return true; });
}

}  // namespace net
