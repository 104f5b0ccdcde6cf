#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace unicode {
namespace {

TEST(UnicodeTrim, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  ", ""},
      {" a ", "a"},
      {"\t\n\v\f\r a b \r\n", "a b"},
      {"\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000x\u3000", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
      {"\uFEFFx", "\uFEFFx"},
      {"\x01 x", "\x01 x"},
      {"x \xff", "x \xff"},  // a stray byte at the end is not white space
      {"\xe3\x80 x", "\xe3\x80 x"},  // nor a cut-off sequence at the start
      {"Ковёр\u00A0", "Ковёр"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << in;
}

TEST(UnicodeNext, InvalidBytesCountOnce) {
  const std::string s = "a\xff\xF0\x9F\x98\x80\xC0\x80";
  std::size_t i = 0;
  std::u32string got;
  while (i < s.size()) got.push_back(next(s, i));
  EXPECT_EQ(got, (std::u32string{U'a', 0xFFFD, 0x1F600, 0xFFFD, 0xFFFD}));
}

}  // namespace
}  // namespace unicode
