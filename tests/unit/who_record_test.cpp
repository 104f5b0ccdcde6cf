/*
 * Pins down how an identity record is cleaned, read from JSON, written as JSON and reported in a
 * ping reply. The functions under test are called directly with literal input, and the tests share
 * no state. Decoding and cleaning are separate steps: whoDecode checks only the JSON's form and
 * types, and whoClean applies the rules on role, mat range and name.
 */
#include "identity/who_record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace identity {
namespace {

// mat is 64 bits wide so that an oversized number reaches whoClean whole: 2^40 + 3 cut to 32 bits
// would be 3, a valid mat.
struct CleanCase {
  const char* what;
  std::string role;
  std::int64_t mat;
  std::string name;
  whoT want;
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(WhoClean, Table) {
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
  // The name rows fix the order of the steps: trim, then drop characters, then cut to 32. A
  // leading control character or quote stops the trim and is dropped afterwards, so the spaces
  // behind it stay. 40 times "<a" is 80 characters but 40 after dropping, of which 32 remain. The
  // limit counts characters, so 32 four-byte ones keep all 128 bytes. An invalid role or mat
  // empties the whole record, name included.
  const CleanCase cases[] = {
      {"mat with spaces around the name", "mat", 3, "  Mat three  ", {"mat", 3, "Mat three"}},
      {"mat 31 empties the record", "mat", 31, "x", {}},
      {"mat 0 empties the record", "mat", 0, "x", {}},
      {"mat -1 empties the record", "mat", -1, "x", {}},
      {"mat beyond int range", "mat", (std::int64_t{1} << 40) + 3, "x", {}},
      {"first and last mat", "mat", 30, "", {"mat", 30, ""}},
      {"mat 1", "mat", 1, "n", {"mat", 1, "n"}},
      {"hub drops the mat", "hub", 5, "Chief", {"hub", 0, "Chief"}},
      {"role case matters", "Hub", 0, "x", {}},
      {"role with a space", " hub", 0, "x", {}},
      {"unknown role", "screen", 0, "x", {}},
      {"name without role", "", 4, "name", {}},
      {"40 characters keep 32", "hub", 0, repeat("abcd", 10), {"hub", 0, repeat("abcd", 8)}},
      {"32 four-byte characters stay", "hub", 0, repeat(grin, 32), {"hub", 0, repeat(grin, 32)}},
      {"33 four-byte characters keep 32", "hub", 0, repeat(grin, 33), {"hub", 0, repeat(grin, 32)}},
      {"controls and the four characters go", "hub", 0, "a\tb\nc\"d\\e<f>g", {"hub", 0, "abcdefg"}},
      {"control then space keeps the space", "hub", 0, "\x01 abc", {"hub", 0, " abc"}},
      {"Unicode white space at both ends", "hub", 0, "\u00A0\u3000name\u2003\u0085", {"hub", 0, "name"}},
      {"white space inside stays", "hub", 0, "a\u00A0b c", {"hub", 0, "a\u00A0b c"}},
      {"C1 controls and DEL go", "hub", 0, "a\u0085b\u009Fc\x7F" "d\u0080e", {"hub", 0, "abcde"}},
      {"not trimmed after dropping", "hub", 0, "\"  x", {"hub", 0, "  x"}},
      {"cut counts after dropping", "hub", 0, repeat("<a", 40), {"hub", 0, repeat("a", 32)}},
      {"not trimmed after the cut", "hub", 0, repeat("a", 31) + " b", {"hub", 0, repeat("a", 31) + " "}},
      {"hub without name", "hub", 0, "", {"hub", 0, ""}},
      {"only white space", "hub", 0, " \t\u2028 ", {"hub", 0, ""}},
      {"Cyrillic name", "mat", 7, " Ковёр 7 ", {"mat", 7, "Ковёр 7"}},
      // Bytes that are not UTF-8 become U+FFFD, so dropping a character between them cannot
      // join them into one: "\xC2" and "\x85" around a control character would make U+0085.
      {"bytes that are not UTF-8 stay apart", "hub", 0, "a\xC2\x01\x85z", {"hub", 0, "a\uFFFD\uFFFDz"}},
      {"a lone lead byte before a dropped quote", "hub", 0, "\xE2\"\x80\xA8", {"hub", 0, repeat("\uFFFD", 3)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whoClean(c.role, c.mat, c.name), c.want) << c.what;
  }
}

TEST(WhoDecode, Table) {
  struct Case {
    const char* text;
    bool ok;
    whoIn want;
  };
  // Keys match in any letter case, null leaves a field at its default, and unknown keys are
  // skipped. mat must be written as a plain integer: 3.0 and 1e2 are refused although their values
  // are whole, and twenty nines exceed 64 bits. -7 decodes, since the range is whoClean's concern.
  const Case cases[] = {
      {R"({"role":"mat","mat":3,"name":"a"})", true, {"mat", 3, "a"}},
      {"null", true, {}},
      {" {} ", true, {}},
      {R"({"role":null,"mat":null,"name":null})", true, {}},
      {R"({"ROLE":"hub","Name":"x"})", true, {"hub", 0, "x"}},
      {R"({"role":"hub","other":[1,{"a":2}]})", true, {"hub", 0, ""}},
      {R"({"mat":-7})", true, {"", -7, ""}},
      {"", false, {}},
      {"[]", false, {}},
      {R"("hub")", false, {}},
      {R"({"mat":"3"})", false, {}},
      {R"({"mat":3.0})", false, {}},
      {R"({"mat":1e2})", false, {}},
      {R"({"mat":99999999999999999999})", false, {}},
      {R"({"role":5})", false, {}},
      {R"({"name":true})", false, {}},
      {R"({"role":"hub"} x)", false, {}},
      {R"({"role":"hub")", false, {}},
  };
  for (const auto& c : cases) {
    auto got = whoDecode(c.text);
    // This assertion comes first because the fields below can be read only when a value is
    // present.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->role, c.want.role) << c.text;
    EXPECT_EQ(got->mat, c.want.mat) << c.text;
    EXPECT_EQ(got->name, c.want.name) << c.text;
  }
}

TEST(WhoEncode, LeavesOutEmptyFieldsAndEscapesHtml) {
  EXPECT_EQ(whoEncode({}), "{}");
  EXPECT_EQ(whoEncode({"hub", 0, ""}), R"({"role":"hub"})");
  EXPECT_EQ(whoEncode({"mat", 12, "<a&b>"}), R"({"role":"mat","mat":12,"name":"\u003ca\u0026b\u003e"})");
}

TEST(WhoPing, Replies) {
  EXPECT_EQ(whoPingBody({}), R"({"hub":1})");
  // Once a role is set, the reply names every field, even a zero mat or an empty name, unlike
  // whoEncode; without a role only the hub mark is sent.
  EXPECT_EQ(whoPingBody({"hub", 0, ""}), R"({"hub":1,"mat":0,"name":"","role":"hub"})");
  EXPECT_EQ(whoPingBody({"mat", 4, "a&b"}), R"({"hub":1,"mat":4,"name":"a\u0026b","role":"mat"})");
}

TEST(WhoPing, NameLeftOutPastTwoHundredFiftyBytes) {
  // A cleaned name cannot get that long (32 characters of at most 6 bytes each); the rule
  // still holds for any record.
  const std::size_t frame = whoPingBody({"mat", 30, ""}).size();
  const whoT fits{"mat", 30, std::string(kMaxPing - frame, 'x')};
  EXPECT_EQ(whoPingBody(fits).size(), kMaxPing);
  EXPECT_NE(whoPingBody(fits).find("\"name\""), std::string::npos);

  const whoT over{"mat", 30, std::string(kMaxPing - frame + 1, 'x')};
  EXPECT_EQ(whoPingBody(over), R"({"hub":1,"mat":30,"role":"mat"})");

  // Escapes count with their encoded length: 40 "&" are 240 bytes once escaped.
  EXPECT_EQ(whoPingBody({"hub", 0, std::string(40, '&')}), R"({"hub":1,"mat":0,"role":"hub"})");
}

}  // namespace
}  // namespace identity
