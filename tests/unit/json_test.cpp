/*
 * Checks the JSON text layer from both sides: writing (string escaping, the Writer), and reading
 * (valid and compact, parsing, the typed field readers, and the raw walk over members and
 * elements). Most tests run a table of inputs against exact expected text, many through Exact, so
 * that a read past the end is caught. Several rules recur: output is appended to what is there, a
 * refused input leaves the output as it was, and everything but parse() takes nesting of any depth
 * tested here. The typed readers work on the object that parseRecord() returns, while the raw
 * functions work on the text itself.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/json_decode.hpp"

namespace {

using json::Html;

// A copy of `s` in a heap block of exactly its size, with no terminator after it, so that
// under AddressSanitizer any read past the end of the text is caught.
struct Exact {
  explicit Exact(std::string_view s) : bytes(s.begin(), s.end()) {}
  // The view borrows from this object. A temporary Exact is therefore good only within the full
  // expression that makes it, as in Exact(c.in).view() passed straight to a call; a view kept for
  // later needs a named Exact.
  std::string_view view() const { return {bytes.data(), bytes.size()}; }
  // A vector and not a std::string, because a string stores a NUL after its characters and an
  // overread by one byte would land there unnoticed.
  std::vector<char> bytes;
};

// The result includes the surrounding quotes, which appendString writes itself, so the tests add
// them to the bodies in the table.
std::string escaped(std::string_view s, Html html) {
  std::string out;
  json::appendString(out, s, html);
  return out;
}

// Shows control and high bytes readably in failure messages.
std::string show(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string r;
  // The bytes must be unsigned: where char is signed, a high byte would be negative and c >> 4
  // would index before the start of kHex. Byte 0xE2 gives digits 14 and 2, shown as \xe2.
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      r.push_back(static_cast<char>(c));
    } else {
      r += "\\x";
      r.push_back(kHex[c >> 4]);
      r.push_back(kHex[c & 15]);
    }
  }
  return r;
}

// One input with its expected literal in both modes. The two differ only for <, > and &; control
// characters, the two line separators and invalid bytes are escaped the same way in either mode.
struct EscapeCase {
  std::string in;
  std::string escapeHtml;  // body of the literal with Html::kEscape, quotes left out
  std::string keepHtml;    // the same with Html::kKeep
};

// A literal is split where a hex escape is followed by a letter that is also a hex digit, as in
// "\xA8" "b"; unsplit, the b would become part of the escape. The row with a NUL is built with an
// explicit length, since construction from a plain char pointer would stop at the NUL.
const std::vector<EscapeCase> kEscapeCases = {
    {"", "", ""},
    {"plain text", "plain text", "plain text"},
    {"\"\\", "\\\"\\\\", "\\\"\\\\"},
    {"\b\f\n\r\t", "\\b\\f\\n\\r\\t", "\\b\\f\\n\\r\\t"},
    {std::string("\0\x01\x1f", 3), "\\u0000\\u0001\\u001f", "\\u0000\\u0001\\u001f"},
    {"\x0b\x1b", "\\u000b\\u001b", "\\u000b\\u001b"},
    {"\x7f/'", "\x7f/'", "\x7f/'"},
    {"<a href=\"x\">&</a>", "\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e",
     "<a href=\\\"x\\\">&</a>"},
    {"a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u2028b\\u2029", "a\\u2028b\\u2029"},
    // Valid multi-byte characters pass unchanged, among them ones sharing a lead byte with
    // the separators.
    {"\xC3\xA9\xE2\x82\xAC\xE2\x80\xA7\xEF\xBF\xBD", "\xC3\xA9\xE2\x82\xAC\xE2\x80\xA7\xEF\xBF\xBD",
     "\xC3\xA9\xE2\x82\xAC\xE2\x80\xA7\xEF\xBF\xBD"},
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last one
    // Invalid UTF-8: every offending byte becomes one \ufffd.
    {"\x80", "\\ufffd", "\\ufffd"},                                       // stray continuation
    {"\xC0\xAF", "\\ufffd\\ufffd", "\\ufffd\\ufffd"},                     // overlong, 2 bytes
    {"\xC1\xBF", "\\ufffd\\ufffd", "\\ufffd\\ufffd"},
    {"\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd", "\\ufffd\\ufffd\\ufffd"},   // overlong, 3 bytes
    {"\xF0\x8F\xBF\xBF", "\\ufffd\\ufffd\\ufffd\\ufffd", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd", "\\ufffd\\ufffd\\ufffd"},   // surrogate D800
    {"\xED\xBF\xBF", "\\ufffd\\ufffd\\ufffd", "\\ufffd\\ufffd\\ufffd"},   // surrogate DFFF
    {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"\xF5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"\xFF\xFE", "\\ufffd\\ufffd", "\\ufffd\\ufffd"},
    {"\xE2\x82", "\\ufffd\\ufffd", "\\ufffd\\ufffd"},                     // cut short at the end
    {"\xE2\x82<", "\\ufffd\\ufffd\\u003c", "\\ufffd\\ufffd<"},            // cut short mid-text
    {"\xF0\x9F\x98" "A", "\\ufffd\\ufffd\\ufffdA", "\\ufffd\\ufffd\\ufffdA"},
    {"\xC3\xA9\xA9", "\xC3\xA9\\ufffd", "\xC3\xA9\\ufffd"},
    {"\xE2\x80", "\\ufffd\\ufffd", "\\ufffd\\ufffd"},                      // separator cut short
};

TEST(JsonAppendString, EscapesEachCaseInBothModes) {
  for (const auto& c : kEscapeCases) {
    const Exact in(c.in);
    EXPECT_EQ(escaped(in.view(), Html::kEscape), "\"" + c.escapeHtml + "\"") << show(c.in);
    EXPECT_EQ(escaped(in.view(), Html::kKeep), "\"" + c.keepHtml + "\"") << show(c.in);
  }
}

TEST(JsonAppendString, SameResultAtEveryOffsetOfALongText) {
  // The plain-byte fast path works eight bytes at a time: put each case at several offsets
  // inside longer text so that it lands on and across word boundaries.
  for (const auto& c : kEscapeCases) {
    // With a pad of 7, the first byte of a case is the last of the first eight, so a three-byte
    // character is split between two words; with 8 it starts a new word. The text behind also
    // turns characters cut short at the end into ones cut short before a y, which must still give
    // one replacement per bad byte.
    for (std::size_t pad : {1u, 7u, 8u, 9u, 15u, 16u}) {
      const std::string before(pad, 'x'), after(pad + 3, 'y');
      EXPECT_EQ(escaped(before + c.in + after, Html::kEscape),
                "\"" + before + c.escapeHtml + after + "\"")
          << show(c.in) << " pad " << pad;
      EXPECT_EQ(escaped(before + c.in + after, Html::kKeep),
                "\"" + before + c.keepHtml + after + "\"")
          << show(c.in) << " pad " << pad;
    }
  }
}

TEST(JsonAppendString, AppendsToWhatIsThere) {
  std::string out = "x=";
  json::appendString(out, "a", Html::kKeep);
  EXPECT_EQ(out, "x=\"a\"");
}

TEST(JsonAppendValidUtf8, ReplacesEachBadByte) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"ok \xC3\xA9 \xF0\x9F\x98\x80", "ok \xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"0123456789\xE2\x82", "0123456789\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::appendValidUtf8(out, Exact(c.in).view());
    EXPECT_EQ(out, c.want) << show(c.in);
  }
}

// ---- Writer ----

TEST(JsonWriter, PlacesCommasAndColons) {
  // The caller never writes a separator. The Writer must see that the first element of a container
  // takes no comma, that a value after its key takes none either, and that a closed container
  // counts as an element of its parent.
  json::Writer w;
  w.beginObject()
      .key("a").num(1)
      .key("b").beginArray().str("x").boolean(true).boolean(false).null().endArray()
      .key("c").beginObject().endObject()
      .key("d").beginArray().endArray()
      .key("e").beginArray().beginArray().num(1).num(2).endArray().beginArray().num(3).endArray()
      .endArray()
      .key("f").beginObject().key("g").null().key("h").num(-5).endObject()
      .endObject();
  EXPECT_EQ(w.out(),
            R"({"a":1,"b":["x",true,false,null],"c":{},"d":[],"e":[[1,2],[3]],)"
            R"("f":{"g":null,"h":-5}})");
}

// The minimum has no positive counterpart in 64 bits, so code that negates first and then prints
// digits would overflow on it.
TEST(JsonWriter, NumbersAtTheEdgesOfInt64) {
  json::Writer w;
  w.beginArray()
      .num(0)
      .num(std::numeric_limits<std::int64_t>::min())
      .num(std::numeric_limits<std::int64_t>::max())
      .endArray();
  EXPECT_EQ(w.take(), "[0,-9223372036854775808,9223372036854775807]");
}

TEST(JsonWriter, EscapesKeysAndValuesByMode) {
  json::Writer html(Html::kEscape), keep(Html::kKeep);
  // The mode applies to keys as well as values. The line break is escaped in both modes, because a
  // JSON string cannot hold a raw one.
  for (json::Writer* w : {&html, &keep}) w->beginObject().key("<k>").str("a&b\n").endObject();
  EXPECT_EQ(html.out(), R"({"\u003ck\u003e":"a\u0026b\n"})");
  EXPECT_EQ(keep.out(), R"({"<k>":"a&b\n"})");
}

TEST(JsonWriter, RawEmbedsCompactedTokens) {
  const std::string doc = " { \"n\" : [ 1.50 , 1e3 ] , \"s\" : \"<\\u0041> \xE2\x80\xA8\" } ";
  json::Writer keep(Html::kKeep);
  keep.beginObject().key("d").raw(doc).key("m").num(3).endObject();
  EXPECT_EQ(keep.out(),
            "{\"d\":{\"n\":[1.50,1e3],\"s\":\"<\\u0041> \xE2\x80\xA8\"},\"m\":3}");

  // A reply stays HTML-safe: the characters the encoder escapes are escaped inside the
  // embedded document too; everything else is as posted.
  json::Writer html(Html::kEscape);
  html.beginObject().key("d").raw(doc).key("m").num(3).endObject();
  EXPECT_EQ(html.out(),
            "{\"d\":{\"n\":[1.50,1e3],\"s\":\"\\u003c\\u0041\\u003e \\u2028\"},\"m\":3}");
}

TEST(JsonWriter, RawInvalidBecomesNull) {
  json::Writer w;
  // A broken or empty document is replaced by null, so the text around it stays valid JSON. The
  // null counts as an element, which is why the next value still gets its comma.
  w.beginArray().raw("[1,").raw("").raw(" 7 ").endArray();
  EXPECT_EQ(w.out(), "[null,null,7]");
}

TEST(JsonWriter, DeepNestingKeepsCommasRight) {
  // Past the 64 levels kept in one word. Odd levels first hold a small array and then their
  // child (a new container where one was just closed); even levels hold a number before their
  // child; every level but the innermost (left empty) gets a null after its child. A level
  // that forgot, kept or borrowed a "has an element" mark shows as a wrong comma.
  constexpr int kDepth = 150;
  json::Writer w;
  // The expected text is built alongside the calls. It starts [0,[[7],[2,[[7],[4, and so on; the
  // comma can be added right after each filler because a child always follows it.
  std::string want;
  for (int i = 0; i < kDepth; ++i) {
    w.beginArray();
    want += "[";
    if (i == kDepth - 1) break;
    if (i % 2 == 1) {
      w.beginArray().num(7).endArray();
      want += "[7],";
    } else {
      w.num(i);
      want += std::to_string(i) + ",";
    }
  }
  for (int i = kDepth - 1; i >= 0; --i) {
    w.endArray();
    want += "]";
    // The null goes into the parent of the level just closed, whose "has an element" mark was set
    // long before, on the way down. The outermost level has no parent, and a null after it would
    // be a second top-level value.
    if (i > 0) {
      w.null();
      want += ",null";
    }
  }
  EXPECT_EQ(w.out(), want);
  EXPECT_TRUE(json::valid(w.out()));
}

// ---- valid and compact ----

struct CompactCase {
  std::string in;
  std::string want;  // compact(in)
};

// Compaction removes white space between tokens and changes nothing else. Numbers too long for any
// built-in type, repeated keys, lone surrogate escapes and bytes that are not UTF-8 all come
// through as they were, because the text is checked but not converted.
const std::vector<CompactCase> kAccepted = {
    {"null", "null"},
    {"true", "true"},
    {" false ", "false"},
    {"0", "0"},
    {"-0", "-0"},
    {"1.50", "1.50"},
    {"1e3", "1e3"},
    {"-1E+3", "-1E+3"},
    {"12.5e-10", "12.5e-10"},
    {"-0.0E-0", "-0.0E-0"},
    {"123456789012345678901234567890", "123456789012345678901234567890"},
    {"\"\"", "\"\""},
    {"\"a b\"", "\"a b\""},
    {"\"\\ud800\"", "\"\\ud800\""},        // lone surrogate escapes are text like any other
    {"\"\\uDC00x\\uD83D\"", "\"\\uDC00x\\uD83D\""},
    {"\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\""},
    {"\"\xFF\xFE \xED\xA0\x80\"", "\"\xFF\xFE \xED\xA0\x80\""},  // bytes >= 0x80 carried
    {"\"\x7f\"", "\"\x7f\""},
    {"[]", "[]"},
    {"{}", "{}"},
    {"[ ]", "[]"},
    {"{ }", "{}"},
    {" [ 1 , 2 ] ", "[1,2]"},
    {"\t\r\n{\"a\":{\"b\":[null]}}\n", "{\"a\":{\"b\":[null]}}"},
    {"[[],[{}],{\"\":[]}]", "[[],[{}],{\"\":[]}]"},
    {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
    {"{ \"a\" : [ 1.50 , 1e3 ,\"\\u0041\\n\" ] }", "{\"a\":[1.50,1e3,\"\\u0041\\n\"]}"},
    {"[ \"\\\" \" , \"\\\\\" , 1 ]", "[\"\\\" \",\"\\\\\",1]"},
    {"{\"k\"\n:\r\n\t-0.0E-0 }", "{\"k\":-0.0E-0}"},
    {"[\"<&>\", \"\xE2\x80\xA8\"]", "[\"<&>\",\"\xE2\x80\xA8\"]"},
    {"{\"long string crossing words\" : \"0123456789abcdef\\\"0123456789 \\u00e9\"}",
     "{\"long string crossing words\":\"0123456789abcdef\\\"0123456789 \\u00e9\"}"},
};

// The two rows with an explicit length contain a NUL. Inside a string it is a bare control
// character, and after a complete value it is trailing text; in neither place may it be taken for
// the end of the input.
const std::vector<std::string> kRejected = {
    "",
    " ",
    "\t\r\n",
    "01",
    "-01",
    "00",
    "1.",
    ".5",
    "-",
    "+1",
    "1e",
    "1e+",
    "1E-",
    "1.e3",
    "0x10",
    "1.5.2",
    "- 1",
    "tru",
    "truex",
    "nul",
    "nulL",
    "[trUe]",
    "fals3",
    "True",
    "NaN",
    "Infinity",
    "\"abc",
    "\"\\\"",
    "\"\\x\"",
    "\"\\u12\"",
    "\"\\u12g4\"",
    "\"\\U0041\"",
    "\"\\",
    "\"a\x01" "b\"",
    std::string("\"\0\"", 3),
    "\"\t\"",
    "\"\n\"",
    "'a'",
    "[1,]",
    "[,1]",
    "[1 2]",
    "{\"a\"}",
    "{\"a\":}",
    "{\"a\" 1}",
    "{,}",
    "{\"a\":1,}",
    "{1:2}",
    "{a:1}",
    "[",
    "]",
    "{",
    "}",
    "[}",
    "{]",
    "[1,2",
    "{\"a\":1",
    "[1]]",
    "1 2",
    "null x",
    "{} {}",
    "\"a\"\"b\"",
    "\xEF\xBB\xBFnull",  // a byte-order mark is not white space
    "\fnull",
    "\vnull",
    "/*c*/1",
    std::string("[1,2]\0", 6),
};

TEST(JsonValid, AcceptsAndCompacts) {
  for (const auto& c : kAccepted) {
    const Exact in(c.in);
    EXPECT_TRUE(json::valid(in.view())) << show(c.in);
    // compact() appends, so each case and the second pass below need an empty string of their own.
    // Called without a mode, it leaves <, > and & alone.
    std::string out;
    ASSERT_TRUE(json::compact(in.view(), out)) << show(c.in);
    EXPECT_EQ(out, c.want) << show(c.in);
    // What compaction gives is valid and already compact.
    EXPECT_TRUE(json::valid(out)) << show(out);
    std::string again;
    ASSERT_TRUE(json::compact(out, again));
    EXPECT_EQ(again, out);
  }
}

TEST(JsonValid, RefusesAndLeavesOutputAlone) {
  for (const auto& in : kRejected) {
    const Exact exact(in);
    EXPECT_FALSE(json::valid(exact.view())) << show(in);
    for (Html html : {Html::kKeep, Html::kEscape}) {
      // Inputs such as [1,2 or [1]] turn out wrong only after valid tokens have been read, so this
      // also shows that no partial output is left behind.
      std::string out = "kept";
      EXPECT_FALSE(json::compact(exact.view(), out, html)) << show(in);
      EXPECT_EQ(out, "kept") << show(in);
    }
  }
}

TEST(JsonValid, CutShortAnywhereIsRefused) {
  // Every proper prefix of a document that starts with a container is incomplete.
  const std::string doc = R"({"a":[1,{"b":"x\"y"},true,null],"c":"\u0041"})";
  ASSERT_TRUE(json::valid(doc));
  // The container matters: a prefix of a bare number can be a whole value, as 1 is of 12. Starting
  // at 0 includes the empty text, and stopping before doc.size() leaves out the complete one.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    EXPECT_FALSE(json::valid(Exact(doc.substr(0, n)).view())) << doc.substr(0, n);
  }
}

TEST(JsonCompact, AppendsAfterExistingContent) {
  // The text already there is not valid JSON by itself. Only the input is checked, which lets a
  // caller place a document inside one that is still being built.
  std::string out = "{\"d\":";
  ASSERT_TRUE(json::compact(" [ 1 ] ", out));
  EXPECT_EQ(out, "{\"d\":[1]");
}

TEST(JsonCompact, HtmlEscapingInsideStrings) {
  const std::vector<CompactCase> cases = {
      {"[\"<a href='x'>&amp;</a>\", 1]",
       "[\"\\u003ca href='x'\\u003e\\u0026amp;\\u003c/a\\u003e\",1]"},
      {"{ \"<\" : \"\xE2\x80\xA8\xE2\x80\xA9\" }", "{\"\\u003c\":\"\\u2028\\u2029\"}"},
      {"\"\xE2\x82\xAC \xE2\x80\xA7\"", "\"\xE2\x82\xAC \xE2\x80\xA7\""},  // lead byte E2 only
      {"\"\xFF <\"", "\"\xFF \\u003c\""},                                 // invalid UTF-8 carried
      {"\"\\u003c<\"", "\"\\u003c\\u003c\""},                             // escapes kept as posted
      {"\"0123456789abcdef&0123456789abcdef\"", "\"0123456789abcdef\\u00260123456789abcdef\""},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(json::compact(Exact(c.in).view(), out, Html::kEscape)) << show(c.in);
    EXPECT_EQ(out, c.want) << show(c.in);
  }
}

TEST(JsonValid, DeepNestingNeedsNoRecursion) {
  constexpr std::size_t kDepth = 100000;
  const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  EXPECT_TRUE(json::valid(arrays));
  std::string out;
  ASSERT_TRUE(json::compact(arrays, out));
  EXPECT_EQ(out, arrays);

  std::string objects;
  for (std::size_t i = 0; i < kDepth; ++i) objects += "{\"a\": ";
  objects += "null";
  objects += std::string(kDepth, '}');
  EXPECT_TRUE(json::valid(objects));

  EXPECT_FALSE(json::valid(std::string(kDepth, '[')));
  std::string crossed = std::string(kDepth, '[') + std::string(kDepth, ']');
  // Index 150000 lies halfway through the closing brackets. The numbers of opening and closing
  // marks still agree, so a plain depth counter would accept this text; the check has to remember
  // the kind of container at each level.
  crossed[kDepth + kDepth / 2] = '}';
  EXPECT_FALSE(json::valid(crossed));
}

// ---- parsing and field readers ----

TEST(JsonParse, OneValueOrNothing) {
  struct Case {
    std::string in;
    bool ok;
  };
  // Several rows end in the middle of a string or an escape. Exact puts the end of the block right
  // there, so a reader that fetches four hex digits without checking the remaining length is
  // caught.
  const std::vector<Case> cases = {
      {"null", true},       {" {\"a\":1} ", true}, {"[1,2]", true},  {"\"s\"", true},
      {"", false},          {" ", false},          {"1 x", false},   {"{\"a\":1,}", false},
      {"{} {}", false},     {"01", false},         {"[1", false},    {"\\ud800", false},
      {"\"\\ud800", false}, {"\"\\u12\"", false}, {"\"\\", false}, {"\"\\ud80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::parse(Exact(c.in).view()).has_value(), c.ok) << show(c.in);
  }
}

// The limit is inclusive and belongs to parse() alone: valid() and compact() accept far deeper
// text, so a document that passes them can still be refused here.
TEST(JsonParse, NestingUpTo10000) {
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json::parse(nested(10000)).has_value());
  EXPECT_FALSE(json::parse(nested(10001)).has_value());
}

TEST(JsonParse, StringsCarryBadBytesAndReadLoneSurrogatesAsReplacement) {
  struct Case {
    std::string in, want;
  };
  const std::string kRepl = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"\"\xFF" "a\"", "\xFF" "a"},
      {"\"\\ud800\"", kRepl},
      {"\"\\uD800\"", kRepl},
      {"\"a\\udc00b\"", "a" + kRepl + "b"},
      {"\"\\ud800\\u0041\"", kRepl + "A"},
      {"\"\\ud800\\ud800\"", kRepl + kRepl},
      {"\"\\ud800\\ue000\"", kRepl + "\xEE\x80\x80"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\ud800\\ud83d\\ude00\"", kRepl + "\xF0\x9F\x98\x80"},
      {"\"\\\\ud800\"", "\\ud800"},  // an escaped backslash, then plain letters
      {"\"\\\\\\ud800\"", "\\" + kRepl},
  };
  for (const auto& c : cases) {
    const auto v = json::parse(c.in);
    ASSERT_TRUE(v && v->is_string()) << show(c.in);
    const auto& s = v->get_string();
    EXPECT_EQ(std::string(s.data(), s.size()), c.want) << show(c.in);
  }
}

// A null document counts as a record without fields, while other values that are not objects are
// refused. Callers can therefore tell "nothing given" from "wrong shape".
TEST(JsonParseRecord, ObjectOrNull) {
  const auto empty = json::parseRecord(" null ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  const auto one = json::parseRecord("{\"a\":1}");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 1u);
  for (const char* bad : {"[1]", "\"s\"", "1", "true", "{", ""}) {
    EXPECT_FALSE(json::parseRecord(bad).has_value()) << bad;
  }
}

boost::json::object record(std::string_view text) {
  auto o = json::parseRecord(text);
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value. A document
  // that fails to parse is reported here and then read as an empty object, so the remaining rows
  // still run.
  EXPECT_TRUE(o.has_value()) << text;
  return o ? *o : boost::json::object();
}

TEST(JsonRead, Int) {
  struct Case {
    std::string doc;
    bool ok;
    std::int64_t want;  // starts as 7
  };
  // The result tells whether the field was acceptable, not whether it was present: a missing field
  // and null both give true and leave the 7. Names match without regard to case and the last match
  // that is not null wins, but a wrong type among the matches fails the read even when a good
  // value follows. A fraction or exponent is refused even for a whole number such as 3.0, and
  // 9223372036854775808 is one more than the largest value.
  const std::vector<Case> cases = {
      {R"({"n":3})", true, 3},
      {R"({"n":-0})", true, 0},
      {R"({"n":9223372036854775807})", true, std::numeric_limits<std::int64_t>::max()},
      {R"({"n":-9223372036854775808})", true, std::numeric_limits<std::int64_t>::min()},
      {R"({})", true, 7},
      {R"({"n":null})", true, 7},
      {R"({"other":1})", true, 7},
      {R"({"N":5})", true, 5},
      {R"({"n":1,"N":2})", true, 2},
      {R"({"n":2,"N":null})", true, 2},
      {R"({"n":3.0})", false, 7},
      {R"({"n":1e2})", false, 7},
      {R"({"n":-0.0})", false, 7},
      {R"({"n":"3"})", false, 7},
      {R"({"n":true})", false, 7},
      {R"({"n":[1]})", false, 7},
      {R"({"n":{}})", false, 7},
      {R"({"n":9223372036854775808})", false, 7},
      {R"({"n":-9223372036854775809})", false, 7},
      {R"({"n":18446744073709551616})", false, 7},
      {R"({"n":"x","N":2})", false, 7},
  };
  for (const auto& c : cases) {
    std::int64_t out = 7;
    EXPECT_EQ(json::readInt(record(c.doc), "n", out), c.ok) << c.doc;
    EXPECT_EQ(out, c.want) << c.doc;
  }
}

TEST(JsonRead, String) {
  struct Case {
    std::string doc;
    std::string key;
    bool ok;
    std::string want;  // starts as "old"
  };
  // Rows with bytes written as \x use ordinary literals, since a raw literal would pass the
  // backslash on to the JSON parser. Name matching goes beyond ASCII: the long s matches s and the
  // Kelvin sign matches k, but the sharp s matches neither s nor a longer name. The parser keeps
  // bad bytes, so their replacement happens when the field is read.
  const std::vector<Case> cases = {
      {R"({"s":"x"})", "s", true, "x"},
      {R"({"s":""})", "s", true, ""},
      {R"({"s":null})", "s", true, "old"},
      {R"({})", "s", true, "old"},
      {R"({"S":"y"})", "s", true, "y"},
      {R"({"m\u0061T":"z"})", "mat", true, "z"},        // escapes in the name count as decoded
      {"{\"s\":\"a\xFF\"}", "s", true, "a\xEF\xBF\xBD"},  // bad bytes read as U+FFFD
      {R"({"s":"\ud800"})", "s", true, "\xEF\xBF\xBD"},
      {"{\"\xC5\xBF\":\"long s\"}", "s", true, "long s"},
      {"{\"\xE2\x84\xAA\":\"kelvin\"}", "k", true, "kelvin"},
      {"{\"\xC3\x9F\":\"sharp s\"}", "s", true, "old"},
      {R"({"sx":"no"})", "s", true, "old"},
      {R"({"s":1})", "s", false, "old"},
      {R"({"s":true})", "s", false, "old"},
      {R"({"s":["x"]})", "s", false, "old"},
      {R"({"s":{"x":1}})", "s", false, "old"},
  };
  for (const auto& c : cases) {
    std::string out = "old";
    EXPECT_EQ(json::readString(record(c.doc), c.key, out), c.ok) << show(c.doc);
    EXPECT_EQ(out, c.want) << show(c.doc);
  }
}

TEST(JsonRead, Bool) {
  struct Case {
    std::string doc;
    bool ok;
    bool want;  // starts as true
  };
  const std::vector<Case> cases = {
      {R"({"b":false})", true, false},
      {R"({"b":true})", true, true},
      {R"({"b":null})", true, true},
      {R"({})", true, true},
      {R"({"B":false})", true, false},
      {R"({"b":0})", false, true},
      {R"({"b":"false"})", false, true},
      {R"({"b":[]})", false, true},
  };
  for (const auto& c : cases) {
    // Starting from true exposes a loose conversion: if 0 or an empty array were taken as false,
    // the value would change.
    bool out = true;
    EXPECT_EQ(json::readBool(record(c.doc), "b", out), c.ok) << c.doc;
    EXPECT_EQ(out, c.want) << c.doc;
  }
}

// Members and elements read from the text: keys decoded, values as raw text, duplicates as
// a parsed object holds them (the last value in the place of the first), strings holding
// quotes, backslashes and brackets skipped whole.
TEST(JsonRaw, MembersAndElements) {
  using M = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string doc;
    M want;
  };
  // A repeated key keeps its first position and takes its last value, so a, B, a with 1, 2, 3
  // gives a=3 and then B=2. In text that breaks off, members already complete are returned and the
  // unfinished one is dropped.
  const Case cases[] = {
      {R"({})", {}},
      {R"( { "a" : 1 , "b":[1,{"c":2}] } )", {{"a", "1"}, {"b", R"([1,{"c":2}])"}}},
      {R"({"a":1,"B":2,"a":3})", {{"a", "3"}, {"B", "2"}}},
      {R"({"\u006cist":"x","q\"}":"\\\"]}","e":""})", {{"list", R"("x")"}, {"q\"}", R"("\\\"]}")"}, {"e", R"("")"}}},
      {R"({"a":{"b":"}]"},"c":[["]"]],"d":null,"e":true,"f":-1.5e3})",
       {{"a", R"({"b":"}]"})"}, {"c", R"([["]"]])"}, {"d", "null"}, {"e", "true"}, {"f", "-1.5e3"}}},
      {"{\"bad\xff\":1}", {{"bad\xff", "1"}}},
      // Not an object, or not valid: nothing, or what could be read, never past the text.
      {R"([1,2])", {}},
      {R"("a")", {}},
      {R"({"a":1,"b":)", {{"a", "1"}}},
      {R"({"a":"never ends)", {}},
      {R"({"a":[[[)", {}},
      {R"({"a)", {}},
  };
  for (const auto& c : cases) {
    // The white space around the document is trimmed first, so the walk begins at the opening
    // brace. The copy has a name so that the text outlives the loop.
    const Exact doc(json::raw::trim(c.doc));
    M got;
    for (const auto& m : json::raw::members(doc.view())) got.emplace_back(m.key, std::string(m.value));
    EXPECT_EQ(got, c.want) << show(c.doc);
  }

  // A comma or bracket inside a string does not end an element, and white space around an element
  // is not part of it. In [1,[2 the second element never closes, so only the 1 is returned.
  const std::pair<std::string, std::vector<std::string>> arrays[] = {
      {R"([])", {}},
      {R"([ 1 , "a,]" , [2,[3]] , {"x":"]"} , null ])", {"1", R"("a,]")", "[2,[3]]", R"({"x":"]"})", "null"}},
      {R"({"a":1})", {}},
      {R"([1,[2)", {"1"}},
  };
  for (const auto& [doc, want] : arrays) {
    const Exact text(doc);
    std::vector<std::string> got;
    for (auto e : json::raw::elements(text.view())) got.emplace_back(e);
    EXPECT_EQ(got, want) << doc;
  }
}

// Nesting far deeper than parse() allows is skipped by counting, not by recursion.
TEST(JsonRaw, AnyDepthWithoutRecursion) {
  // A hundred times the depth that parse() accepts, which the refusal below confirms; a recursive
  // walk would need a million nested calls here.
  const std::size_t n = 1'000'000;
  const std::string deep = std::string(n, '[') + std::string(n, ']');
  const std::string doc = R"({"deep":)" + deep + R"(,"after":{"x":)" + deep + "}}";
  ASSERT_TRUE(json::valid(doc));
  ASSERT_FALSE(json::parse(doc));
  const auto ms = json::raw::members(doc);
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].key, "deep");
  // Comparing lengths shows that the whole value was taken, and a failure prints two numbers
  // instead of two million brackets.
  EXPECT_EQ(ms[0].value.size(), deep.size());
  EXPECT_EQ(ms[1].key, "after");
  // A member's value is itself JSON text, so it can be passed back in to open one more level
  // without parsing the rest.
  const auto inner = json::raw::members(ms[1].value);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].value.size(), deep.size());
  // However deep it goes, the outer array holds exactly one element: the array nested in it.
  EXPECT_EQ(json::raw::elements(deep).size(), 1u);
}

}  // namespace
