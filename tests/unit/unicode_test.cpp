#include "unicode/unicode.hpp"

#include "re2_oracle.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <map>
#include <string>
#include <vector>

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

namespace unicode {
namespace {

// Every code point against RE2's own case folding: for each letter that foldCase covers, an
// anchored "(?i)" pattern of that letter; a code point must match exactly the pattern of its
// foldCase, or none when its foldCase is not a covered letter.
TEST(UnicodeFold, AgreesWithRe2OnEveryCodePoint) {
  std::vector<char32_t> covered;
  for (char32_t c = 'A'; c <= 'Z'; ++c) covered.push_back(c);
  for (char32_t c = 0x0400; c <= 0x045F; ++c) covered.push_back(c);
  for (char32_t c = 0x1C80; c <= 0x1C88; ++c) covered.push_back(c);
  for (char32_t c : {0x212A, 0x017F, 0x0462, 0xA64A}) covered.push_back(c);
  std::map<char32_t, int> index;  // a covered letter's foldCase -> its pattern in the set
  RE2::Set set(RE2::Options(), RE2::ANCHOR_BOTH);
  for (char32_t c : covered) {
    const char32_t f = foldCase(c);
    if (index.count(f)) continue;
    std::string err;
    index[f] = set.Add("(?i)" + RE2::QuoteMeta(oracle::utf8(f)), &err);
    ASSERT_GE(index[f], 0) << err;
  }
  ASSERT_TRUE(set.Compile());
  std::vector<int> hits;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    hits.clear();
    set.Match(oracle::utf8(c), &hits);
    const auto it = index.find(foldCase(c));
    if (it == index.end()) {
      ASSERT_TRUE(hits.empty()) << "U+" << std::hex << static_cast<unsigned>(c);
    } else {
      ASSERT_EQ(hits, std::vector<int>{it->second}) << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
}

TEST(UnicodeFold, ContainsFoldedTable) {
  struct Case {
    std::string text;
    std::u32string word;
    bool found;
  };
  const Case cases[] = {
      {"Беспроводная сеть", U"беспровод", true},
      {"БЕСПРОВОДНАЯ СЕТЬ", U"беспровод", true},
      {"Сеть беспроВОДная", U"беспровод", true},
      {"бес\xd0провод", U"беспровод", false},            // a stray lead byte inside
      {"бес\u1C83провод", U"беспровод", false},          // wide es where п should be
      {"бе\u1C83провод", U"беспровод", true},            // wide es folds with с
      {"Intel Wireless-AC", U"wireless", true},
      {"WIRELE\u017F\u017F", U"wireless", true},        // long s
      {"DOC\u212AER", U"docker", true},                  // Kelvin sign
      {"DOC\u0138ER", U"docker", false},                 // kra is not a k
      {"wwi-fi", U"wi-fi", true},                        // a match after a false start
      {"w\xffi", U"wi", false},
      {"", U"wlan", false},
      {"wla", U"wlan", false},
      {"\xef\xbf\xbd", U"\ufffd", true},                 // a real U+FFFD is a character
      {"\xff", U"\ufffd", false},                        // a stray byte is not
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containsFolded(c.text, c.word), c.found) << c.text;
    std::string pattern;
    for (char32_t r : c.word) pattern += oracle::utf8(r);
    EXPECT_EQ(RE2::PartialMatch(c.text, RE2("(?i)" + RE2::QuoteMeta(pattern))), c.found) << "RE2 on " << c.text;
  }
}

}  // namespace
}  // namespace unicode
