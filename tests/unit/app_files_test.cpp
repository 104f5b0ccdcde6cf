#include "app/app_files.hpp"

#include <gtest/gtest.h>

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

TEST(AppFiles, JoinInsideStaysInFolder) {
  EXPECT_EQ(app::joinInside("/srv/app", "/index.html"), "/srv/app/index.html");
  EXPECT_EQ(app::joinInside("/srv/app", "/"), "/srv/app");
  EXPECT_EQ(app::joinInside("/srv/app", "/a/b.js"), "/srv/app/a/b.js");
  // A cleaned web path cannot climb; joining keeps that.
  EXPECT_EQ(app::joinInside("/srv/app", "/../etc/passwd"), "");
}
