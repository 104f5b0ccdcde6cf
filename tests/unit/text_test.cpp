/*
 * Pins down the text helpers' answers at their edges: refused numbers and escapes, empty pieces,
 * padding, and strings holding zero bytes. The tests share no state, so order does not matter.
 * Tables are walked with EXPECT, so one failing row does not hide the rest, and the input is
 * printed to tell the rows apart.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

// A refusal is nullopt, which keeps it distinct from a parsed 0 such as "000". The limits are
// exact: 9223372036854775807 parses, while one more is refused rather than wrapped or clamped.
TEST(Text, ParseIntAcceptsSignsAndLeadingZerosOnly) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"7", 7},         {"07", 7},     {"+3", 3},  {"-1", -1},  {"000", 0},
      {"", std::nullopt}, {"+", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"0x10", std::nullopt}, {"1e3", std::nullopt}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text::parseInt(c.in), c.want) << c.in;
}

TEST(Text, UnescapeDecodesPercentAndOptionallyPlus) {
  EXPECT_EQ(text::unescape("a%2Fb%5c", false), "a/b\\");
  EXPECT_EQ(text::unescape("a+b", false), "a+b");
  EXPECT_EQ(text::unescape("a+b", true), "a b");
  // An escape needs two hex digits after the percent sign; a cut or bad one fails the whole call
  // instead of passing through as text.
  EXPECT_EQ(text::unescape("%", false), std::nullopt);
  EXPECT_EQ(text::unescape("%4", false), std::nullopt);
  EXPECT_EQ(text::unescape("%zz", false), std::nullopt);
  EXPECT_EQ(text::unescape("%41", false), "A");
}

TEST(Text, SplitKeepsEmptyPieces) {
  auto p = text::split("a,,b,", ',');
  // Three commas give four pieces, the last one empty. ASSERT stops here on a wrong count, before
  // the indexing below could run past the end.
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], "a");
  EXPECT_EQ(p[1], "");
  EXPECT_EQ(p[2], "b");
  EXPECT_EQ(p[3], "");
  EXPECT_EQ(text::split("", ',').size(), 1u);
}

TEST(Text, Base64OfTheStandardVectors) {
  // The last row passes its length, 6, because a plain C string would end at the zero byte, after
  // three.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\xfd\x00\x3e\x3f", 6), "//79AD4/"},  // the last two digits of the alphabet
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(text::base64(reinterpret_cast<const unsigned char*>(in.data()), in.size()), want) << in;
}

TEST(Text, EqualConstantTimeTable) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Three zero bytes against an empty string catch a comparison that treats missing bytes as zero.
  const Case cases[] = {
      {"", "", true},
      {"Qx7_kP2-mZ9aL4cVtR8bN1wE", "Qx7_kP2-mZ9aL4cVtR8bN1wE", true},
      {"Qx7_kP2-mZ9aL4cVtR8bN1wE", "Ax7_kP2-mZ9aL4cVtR8bN1wE", false},  // first byte
      {"Qx7_kP2-mZ9aL4cVtR8bN1wE", "Qx7_kP2-mZ9aL4cVtR8bN1wF", false},  // last byte
      {"abc", "abcd", false},                                            // a prefix
      {"abc", "ab", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},          // past a zero byte
      {std::string(3, '\0'), "", false},
      {"\x80", std::string(1, '\0'), false},  // only the high bit differs
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::equalConstantTime(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Swapped, so that the longer string is tried on either side.
    EXPECT_EQ(text::equalConstantTime(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}
