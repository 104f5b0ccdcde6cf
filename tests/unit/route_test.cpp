/*
 * Checks how a request path is matched against one pattern, and how a table of such patterns is
 * searched for a request. matchPath() answers yes or no and fills a PathParts with what the open
 * places of the pattern took. findRoute() goes through the rows in order, fills the same kind of
 * parts, and can ask a guard before it settles on a row. The cases fix the edges: empty parts,
 * slashes, letter case, row order and refused rows.
 */
#include "net/route.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace net {
namespace {

using enum PathKind;

TEST(MatchPath, ShapesAndTheirParts) {
  struct Case {
    PathKind kind;
    std::string_view pattern, path;
    bool match;
    std::vector<std::string_view> parts;
  };
  const Case cases[] = {
      {exact, "tv", "tv", true, {}},
      {exact, "tv", "tv/", false, {}},
      {exact, "tv", "TV", false, {}},  // byte-exact
      {exact, "", "", true, {}},
      {exact, "", "x", false, {}},
      {prefix, "apk/", "apk/x.apk", true, {"x.apk"}},
      {prefix, "apk/", "apk/", true, {""}},
      {prefix, "apk/", "apk", false, {}},
      {prefix, "apk/", "ap", false, {}},
      {prefix, "", "anything/at/all", true, {"anything/at/all"}},
      {segments, "*", "abc", true, {"abc"}},
      {segments, "*", "", true, {""}},
      {segments, "*", "a/b", false, {}},
      {segments, "*/json", "a,b/json", true, {"a,b"}},
      {segments, "*/json", "/json", true, {""}},
      {segments, "*/json", "a/json/x", false, {}},
      {segments, "*/json", "a/jso", false, {}},
      {segments, "*/json", "a/jsonx", false, {}},
      {segments, "*/json", "json", false, {}},
      {segments, "*/k/*", "3/k/abcd", true, {"3", "abcd"}},
      {segments, "*/k/*", "3/x/abcd", false, {}},
      {segments, "*/k/*", "3/k/abcd/more", false, {}},
      {segments, "*/k/*", "3/k", false, {}},
      {segments, "*/k/*", "3//k/abcd", false, {}},
      {segments, "*/*/*/*", "a/b/c/d", true, {"a", "b", "c", "d"}},
      {segments, "*/*/*/*/*", "a/b/c/d/e", false, {}},  // more stars than a match can hold
  };
  for (const auto& c : cases) {
    PathParts parts;
    const bool got = matchPath(c.kind, c.pattern, c.path, parts);
    EXPECT_EQ(got, c.match) << c.pattern << " on '" << c.path << "'";
    if (!got || !c.match) continue;
    // Fatal, because the loop below indexes c.parts by parts.count and would run past its end if
    // the counts differed.
    ASSERT_EQ(parts.count, c.parts.size()) << c.pattern << " on '" << c.path << "'";
    for (std::size_t i = 0; i < parts.count; ++i) EXPECT_EQ(parts[i], c.parts[i]) << c.pattern << " part " << i;
  }
}

TEST(MatchPath, PartsAreViewsIntoThePath) {
  const std::string path = "7/k/secret";
  PathParts parts;
  ASSERT_TRUE(matchPath(segments, "*/k/*", path, parts));
  // Equal addresses show that nothing was copied, so the parts are good only while the path's text
  // lives. The second one starts after the four bytes "7/k/".
  EXPECT_EQ(parts[0].data(), path.data());
  EXPECT_EQ(parts[1].data(), path.data() + 4);
}

struct Row {
  unsigned methods;
  PathKind kind;
  std::string_view pattern;
  int id;
  bool guarded = false;
};

constexpr Row kTable[] = {
    {kOptions, prefix, "", 1},
    {kAnyMethod, exact, "page", 2},
    {kGet, exact, "feed/json", 3},
    {kGet, segments, "*/json", 4},
    {kPost, exact, "op", 5, true},
    {kPost, segments, "*", 6},
};

TEST(FindRoute, FirstMatchingRowInOrderWithMethodsComparedExactly) {
  struct Case {
    std::string_view method, path;
    int want;  // 0: no row
  };
  const Case cases[] = {
      {"OPTIONS", "page", 1},    // the first row takes every path
      {"OPTIONS", "nothing", 1},
      {"GET", "page", 2},
      {"DELETE", "page", 2},     // any method, also one the matcher has no bit for
      {"get", "page", 2},
      {"GET", "feed/json", 3},   // before the wider row below it
      {"GET", "other/json", 4},
      {"HEAD", "other/json", 0},
      {"get", "other/json", 0},  // a lower-case method is no GET
      {"POST", "feed/json", 0},
      {"POST", "topic", 6},
      {"post", "topic", 0},
      {"POST", "a/b", 0},
      {"OPTIONS ", "x", 0},
  };
  for (const auto& c : cases) {
    PathParts parts;
    // For POST "feed/json" rows 1, 3 and 4 fail on the method, rows 2 and 5 on the path, and the
    // star of row 6 cannot cross the slash, so the result is null and counts as 0.
    const Row* row = findRoute<Row>(kTable, c.method, c.path, parts);
    EXPECT_EQ(row ? row->id : 0, c.want) << c.method << " " << c.path;
  }
}

TEST(FindRoute, ARowTheGuardRefusesFallsThroughToTheNext) {
  PathParts parts;
  const auto open = [](const Row&) { return true; };
  const auto closed = [](const Row& r) { return !r.guarded; };
  // Both searches write to the same parts. The guarded one runs last, so parts[0] below is what
  // the star of row 6 took; row 5 is exact and has none.
  const Row* a = findRoute<Row>(kTable, "POST", "op", parts, open);
  const Row* b = findRoute<Row>(kTable, "POST", "op", parts, closed);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->id, 5);
  EXPECT_EQ(b->id, 6);  // "op" is also one segment
  EXPECT_EQ(parts[0], "op");
}

}  // namespace
}  // namespace net
