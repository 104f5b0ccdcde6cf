/*
 * Checks the app's path helpers in two ways: tables with written-out answers, and long input lists
 * judged against slower references. The tables fix the rules for refusing a path, cleaning it,
 * typing it by extension and joining it to a folder. The references are refCleanPath and
 * refJoinInside below for the path work, and an RE2 pattern for device names. Nothing here touches
 * the disk, since both the helpers' answers and the references are compared as strings.
 */
#include "app/app_files.hpp"

#include "base/text.hpp"
#include "re2_oracle.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <string>
#include <vector>

// One bad segment spoils the whole path. A segment is judged by its part before the first dot,
// without trailing spaces: "aux ." is cut to "aux " and then to "aux", a device name, while "nul
// x" keeps its inner space and passes. ".." is not resolved first, so "/x/../nul/../y" is bad
// although cleaning it would remove "nul".
TEST(AppFiles, BadPathTable) {
  struct Case {
    const char* path;
    bool bad;
  };
  const Case cases[] = {
      {"", false},
      {"/", false},
      {"/index.html", false},
      {"/a/b/c.js", false},
      {"/CON", true},
      {"/docs/nul.txt", true},
      {"/Com1.tar.gz", true},
      {"/con.", true},
      {"/aux  ", true},
      {"/aux .", true},
      {"/console", false},
      {"/com10", false},
      {"/nul x", false},
      {"/conin$", true},
      // The extension does not matter, not even bytes in it that are not UTF-8.
      {"/nul.tar\xFF\xFF/x", true},
      {"/Com1.\xC3(", true},
      {"/sub/aux.\xE2\x80 .", true},
      {"/nul\xFF.txt", false},
      {"/CONOUT$.txt", true},
      {"/lpt\xc2\xb9", true},  // LPT followed by superscript one
      {"/com\xc2\xb3.log", true},
      {"/lpt\xc2\xb2x", false},
      {"/a:b", true},
      {"/a*b", true},
      {"/a?b", true},
      {"/a\"b", true},
      {"/a<b", true},
      {"/a>b", true},
      {"/a|b", true},
      {"/a\x01" "b", true},
      {"/a\x7f" "b", true},
      {"/tab\there", true},
      {"/a\xc2\x85" "b", false},  // U+0085 is not below 32 nor 127
      {"/\xff\xfe", false},         // invalid UTF-8 reads as U+FFFD, which passes
      {"a\\nul\\b", true},          // backslash separates too
      {"//nul//", true},
      {"/x/../nul/../y", true},
  };
  for (const auto& c : cases) EXPECT_EQ(app::badPath(c.path), c.bad) << c.path;
}

// A ".." with nothing left to remove is dropped, not refused: in "/a/../../secret.txt" the first
// one removes "a", the second finds the root, and "/secret.txt" remains. A trailing slash goes
// too, except that the root itself stays "/".
TEST(AppFiles, CleanPathTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/", "/"},           {"//", "/"},          {"/a//b", "/a/b"},          {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},    {"/../../x", "/x"},   {"/a/../../secret.txt", "/secret.txt"},
      {"/a/b/", "/a/b"},    {"/a/b/..", "/a"},    {"/./", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::cleanPath(c.in), c.out) << c.in;
}

// Case is ignored, and only the last extension counts, so "/archive.tar.gz" is looked up by "gz".
// A dot in a folder name gives no extension to the file below it. Whatever is unknown or has no
// extension falls back to application/octet-stream.
TEST(AppFiles, ContentTypeTable) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/x.HTM", "text/html; charset=utf-8"},
      {"/LOGO.PNG", "image/png"},
      {"/a/b.mjs", "text/javascript; charset=utf-8"},
      {"/m.webmanifest", "application/manifest+json"},
      {"/v.webm", "video/webm"},
      {"/data.bin", "application/octet-stream"},
      {"/README", "application/octet-stream"},
      {"/dir.d/README", "application/octet-stream"},
      {"/dir.png\\x", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
      {"/font.woff2", "font/woff2"},
      {"/a.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::contentTypeFor(c.path), c.type) << c.path;
}

// An empty string is the refusal, so callers must test for it before using the result as a path.
// The web root "/" gives the folder itself, with no slash added.
TEST(AppFiles, JoinInsideStaysInFolder) {
  EXPECT_EQ(app::joinInside("/srv/app", "/index.html"), "/srv/app/index.html");
  EXPECT_EQ(app::joinInside("/srv/app", "/"), "/srv/app");
  EXPECT_EQ(app::joinInside("/srv/app", "/a/b.js"), "/srv/app/a/b.js");
  // A cleaned web path cannot climb; joining keeps that.
  EXPECT_EQ(app::joinInside("/srv/app", "/../etc/passwd"), "");
}

namespace {

// The slash-path cleaning and the folder join as they were first written (a list of segments,
// std::filesystem's lexical rules): the reference the faster versions must agree with.
std::string refCleanPath(std::string_view path) {
  // Used as a stack of kept segments. The views point into `path`, so they are copied into `out`
  // before the function returns.
  std::vector<std::string_view> parts;
  for (std::string_view seg : text::split(path, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // At the root there is nothing to pop, and pop_back on an empty vector is undefined, hence
      // the check.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  // Each kept segment brought its own leading slash, so a relative "a" comes out as "/a"; only an
  // empty list needs the root put in by hand.
  return out.empty() ? "/" : out;
}

std::string refJoinInside(const std::string& dir, std::string_view webPath) {
  namespace fs = std::filesystem;
  fs::path base(dir);
  // Leading slashes must go before the join, because appending an absolute path with /= would
  // replace the base instead of extending it.
  std::string rel(webPath);
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  fs::path full = base;
  for (std::string_view seg : text::split(rel, '/'))
    if (!seg.empty()) full /= fs::path(std::string(seg));
  // The normalised forms serve only the check. For "/srv/app" and "/../etc/passwd" the full path
  // becomes "/srv/etc/passwd", which relative to the base is "../etc/passwd" and so is refused
  // below.
  fs::path relPath = full.lexically_normal().lexically_relative(base.lexically_normal());
  if (relPath.empty() && full.lexically_normal() != base.lexically_normal()) return {};
  auto first = relPath.begin();
  // Compares a whole component, not a prefix, so a name like "..c" is not mistaken for a climb.
  if (first != relPath.end() && first->string() == "..") return {};
  // Returns the path as joined, not normalised, so a folder written "/srv/./app" keeps its dot in
  // the result.
  return full.string();
}

}  // namespace

TEST(AppFiles, CleanAndJoinAgreeWithLexicalReference) {
  using namespace std::string_literals;
  // Rows with a zero byte need the s suffix; built from a plain literal, the string would end at
  // that byte.
  const std::vector<std::string> paths = {
      "", "/", "//", "///", "/.", "/./", "/..", "/../", "/../..", "/a/../..", "/a/./b", "/a//b", "a", "a/",
      "/a/", "..", "../x", "x/../..", "./x", "/...", "/..../x", "/a/.../b", "/.hidden", "/a/.b/..c/",
      "/a\\..\\b", "/..\\x", "\\..\\..\\etc\\passwd", "/a/b/../../../c", "/%2e%2e/x", "/a\0b"s, "/\0/.."s,
      "/ /x", "/. /x", "/.. /x", "/ ../x", "/a/./../b/", "/C:/x", "C:\\x", "/c:", "/con", "/a/nul/../index.html",
      "/\xc3\xa9/../\xc3\xbc", "/\xff/..", "/a/b/c/d/e/f/g/h/i/j/k/../../../../../../../../../../../../x",
      "/index.html", "/js/app.js", "/a b/c%20d", "/~/x", "/$HOME/x", "/a/..b/c", "/a/b../c", "/.../..",
  };
  const std::vector<std::string> dirs = {"/srv/app", "/srv/app/", "/", "", "app", "app/", ".", "..", "./app",
                                         "/srv/../app", "/srv/app/.", "/srv/./app", "/srv/app/..", "//srv//app"};
  for (const auto& p : paths) {
    EXPECT_EQ(app::cleanPath(p), refCleanPath(p)) << p;
    for (const auto& d : dirs) {
      EXPECT_EQ(app::joinInside(d, p), refJoinInside(d, p)) << d << " + " << p;
      const std::string c = app::cleanPath(p);
      // The raw path exercises the refusals, the cleaned one the normal use, where no ".." segment
      // is left.
      EXPECT_EQ(app::joinInside(d, c), refJoinInside(d, c)) << d << " + " << c;
    }
  }
}

// The device matcher on its own, over stems and their near misses (with superscripts, other
// digits and bytes that cut a superscript in half), against the pattern.
TEST(AppFiles, DeviceNameMatcherAgreesWithPattern) {
  const RE2 device("(?i)^(con|prn|aux|nul|conin\\$|conout\\$|com[0-9¹²³]|lpt[0-9¹²³])$");
  const std::vector<std::string> stems = {"con", "PRN", "aUx", "nul", "CONIN$", "conout$", "com0", "LPT9",
                                          "com¹", "LPT²", "lpt³", "com⁴", "com\xc2", "lpt\xb9", "com\u0660",
                                          "co\u212An", "conout$$", "", "c"};
  for (const auto& stem : stems) {
    // The zero byte is added on its own because std::string built from the literal stops at the
    // first one.
    for (const auto& s : oracle::nearMisses(stem, std::string("$1\xc2\xb9\xb3O") + '\0')) {
      EXPECT_EQ(app::deviceName(s), RE2::FullMatch(s, device)) << s;
    }
  }
}

// Names that pass the quick length and first-letter test still go to the device pattern, and
// names that fail it could never match: a table of device names, near misses and case
// variants with the usual suffixes, judged against the pattern itself.
TEST(AppFiles, DeviceNamesAgreeWithPattern) {
  const RE2 device("(?i)^(con|prn|aux|nul|conin\\$|conout\\$|com[0-9¹²³]|lpt[0-9¹²³])$");
  const std::vector<std::string> stems = {
      "con",  "prn",   "aux",    "nul",     "conin$", "conout$", "com0", "com9",  "lpt1",  "lpt5",
      "com¹", "com²",  "lpt³",   "com",     "lpt",    "co",      "c",    "",      "conin", "conout",
      "com10", "lpt¹1", "xcon",  "conx",    "nul1",   "auxx",    "prnt", "com⁴",  "lpt½",  "conout$$",
      "coninn$", "index", "2k",  "app",     "nu",     "cOn",     "A",    "pRn",   "kon",   "ſon",
      "apx",  "cxn",   "lqt1",   "nol",     "prx",    "cc@",     "nux",  "au",    "lp1",   "co\xffn",
  };
  // Each suffix starts with a dot or is only spaces, so none of them may change the verdict on the
  // name before it.
  const std::vector<std::string> suffixes = {"", ".", " ", ". .", ".txt", ".tar.gz", "  ", ".\xff"};
  for (const auto& stem : stems) {
    for (int variant = 0; variant < 3; ++variant) {
      std::string name = stem;
      for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // Only ASCII letters change, which leaves the bytes of "¹" and the like whole. Variant 0
        // keeps the stem, 1 raises it all, 2 raises even positions: "con", "CON", "CoN".
        if (c < 'a' || c > 'z') continue;
        if (variant == 1 || (variant == 2 && i % 2 == 0)) name[i] = static_cast<char>(c - 'a' + 'A');
      }
      for (const auto& suffix : suffixes) {
        const std::string seg = name + suffix;
        // Matches the bare name, not `seg`, since the pattern knows nothing of suffixes.
        const bool expected = RE2::FullMatch(name, device);
        EXPECT_EQ(app::badPath("/" + seg), expected) << seg;
        // The same segment in the middle of a path, between a backslash and a slash.
        EXPECT_EQ(app::badPath("a\\" + seg + "/b"), expected) << seg;
      }
    }
  }
}
