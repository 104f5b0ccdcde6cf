#include "base/text.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(text::unescape("%", false), std::nullopt);
  EXPECT_EQ(text::unescape("%4", false), std::nullopt);
  EXPECT_EQ(text::unescape("%zz", false), std::nullopt);
  EXPECT_EQ(text::unescape("%41", false), "A");
}

TEST(Text, SplitKeepsEmptyPieces) {
  auto p = text::split("a,,b,", ',');
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], "a");
  EXPECT_EQ(p[1], "");
  EXPECT_EQ(p[2], "b");
  EXPECT_EQ(p[3], "");
  EXPECT_EQ(text::split("", ',').size(), 1u);
}
