#include "screen/screen_records.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <numeric>

namespace screen {
namespace {

// Reference digests from an independent SHA-1 (Python's hashlib) over label, 0x00, svg.
TEST(SlideHash, MatchesReferenceDigests) {
  struct Case {
    std::string label, svg, want;
  } cases[] = {
      {"", "", "5ba93c9db0cf"},
      {"abc", "", "686483805ac4"},
      {"", "abc", "dd3742ec1a4d"},
      {"a", "bc", "0b2749668f0e"},
      {"Mat 1", "<svg xmlns='http://www.w3.org/2000/svg'/>", "f46f12ee6f74"},
      {"Круг 2", "<svg><text>Иванов</text></svg>", "11f30ef66419"},
  };
  for (const auto& c : cases) EXPECT_EQ(slideHash(c.label, c.svg), c.want) << c.label << " | " << c.svg;
}

TEST(IntervalOf, KeepsFiveToSixtyOnly) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{4, 12}, {5, 5}, {30, 30}, {60, 60}, {61, 12},
                                                         {0, 12}, {-5, 12}, {INT64_MAX, 12}};
  for (auto [in, want] : cases) EXPECT_EQ(intervalOf(in), want) << in;
}

std::vector<std::size_t> chunkSizes(std::string_view s) {
  std::vector<std::size_t> out;
  for (auto c : svgChunks(s)) out.push_back(c.size());
  return out;
}

TEST(SvgChunks, CutsAt30000BytesNeverInsideACharacter) {
  const std::string e2 = "é", e3 = "€", e4 = "😀";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> want;
  } cases[] = {
      {"empty", "", {0}},
      {"one byte", "a", {1}},
      {"exactly 30000", std::string(30000, 'a'), {30000}},
      {"30001", std::string(30001, 'a'), {30000, 1}},
      {"60001", std::string(60001, 'a'), {30000, 30000, 1}},
      {"2-byte char ends at 30000", std::string(29998, 'a') + e2, {30000}},
      {"2-byte char across the cut", std::string(29999, 'a') + e2, {29999, 2}},
      {"3-byte char across the cut", std::string(29998, 'a') + e3 + "b", {29998, 4}},
      {"3-byte char starts at the cut", std::string(30000, 'a') + e3, {30000, 3}},
      {"4-byte char across the cut", std::string(29997, 'a') + e4, {29997, 4}},
      {"4-byte char, last byte at the cut", std::string(29999, 'a') + e4 + std::string(30000, 'c'), {29999, 30000, 4}},
      // Only continuation bytes (never valid text): the cut stops at byte 1, so the loop ends.
      {"no character starts", std::string(30001, '\x80'), {1, 30000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunkSizes(c.text), c.want) << c.name;
    const auto chunks = svgChunks(c.text);
    EXPECT_EQ(std::accumulate(chunks.begin(), chunks.end(), std::string(),
                              [](std::string a, std::string_view b) { return a.append(b); }),
              c.text)
        << c.name;
  }
}

TEST(SvgChunks, EveryChunkOfMixedTextIsWholeCharacters) {
  std::string text;
  const char* pieces[] = {"a", "é", "€", "😀", "<g/>"};
  for (int i = 0; text.size() < 200000; ++i) text += pieces[(i * 7 + i / 3) % 5];
  for (auto c : svgChunks(text)) {
    ASSERT_LE(c.size(), kChunkMax);
    ASSERT_FALSE(c.empty());
    EXPECT_NE(static_cast<unsigned char>(c.front()) & 0xC0, 0x80);  // starts a character
    // ends a character: the next chunk starts one, so check the lead byte's length fits
    std::size_t i = c.size();
    std::size_t back = 0;
    while (i > 0 && (static_cast<unsigned char>(c[i - 1]) & 0xC0) == 0x80) --i, ++back;
    ASSERT_GT(i, 0u);
    const unsigned char lead = c[i - 1];
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    EXPECT_EQ(back + 1, len);
  }
}

TEST(ScrItemLines, OneRecordPerChunkWithKeyHashIndexAndCount) {
  scrItem s;
  s.k = "bracket-7";
  s.h = "0123456789ab";
  s.svg = std::string(29999, 'x') + "é" + "<text a=\"1\">&</text>";
  const auto lines = scrItemLines(s);
  ASSERT_EQ(lines.size(), 2u);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = *lines[i];
    ASSERT_EQ(l.back(), '\n');
    EXPECT_EQ(l.find('\n'), l.size() - 1);
    const auto v = boost::json::parse(l).as_object();
    EXPECT_EQ(v.at("event").as_string(), "svg");
    EXPECT_EQ(v.at("k").as_string(), "bracket-7");
    EXPECT_EQ(v.at("h").as_string(), "0123456789ab");
    EXPECT_EQ(v.at("i").as_int64(), static_cast<std::int64_t>(i));
    EXPECT_EQ(v.at("n").as_int64(), 2);
    joined += v.at("d").as_string().c_str();
  }
  EXPECT_EQ(joined, s.svg);
  // Stream lines keep "<", ">" and "&" as they are; keys come in byte order.
  EXPECT_EQ(*lines[1], "{\"d\":\"é<text a=\\\"1\\\">&</text>\",\"event\":\"svg\",\"h\":\"0123456789ab\",\"i\":1,"
                       "\"k\":\"bracket-7\",\"n\":2}\n");
}

TEST(ScrItemLines, EmptySvgIsOneEmptyRecord) {
  scrItem s;
  s.k = "a";
  s.h = slideHash("", "");
  const auto lines = scrItemLines(s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0], "{\"d\":\"\",\"event\":\"svg\",\"h\":\"5ba93c9db0cf\",\"i\":0,\"k\":\"a\",\"n\":1}\n");
}

TEST(Records, StateReadyOpenKeepaliveAndReply) {
  const std::vector<scrMeta> items = {{"k1", "L<1>", 3, "2024-05-01T10:00:00Z", "aaaaaaaaaaaa"}};
  EXPECT_EQ(*stateLine(stateFields{true, "T&", "S", 12, 4}, items),
            "{\"event\":\"state\",\"interval\":12,\"items\":[{\"k\":\"k1\",\"label\":\"L<1>\",\"mat\":3,"
            "\"at\":\"2024-05-01T10:00:00Z\",\"h\":\"aaaaaaaaaaaa\"}],\"on\":true,\"sub\":\"S\",\"title\":\"T&\","
            "\"ver\":4}\n");
  EXPECT_EQ(*stateLine(stateFields{}, {}),
            "{\"event\":\"state\",\"interval\":0,\"items\":[],\"on\":false,\"sub\":\"\",\"title\":\"\",\"ver\":0}\n");
  EXPECT_EQ(*readyLine(7), "{\"event\":\"ready\",\"ver\":7}\n");
  EXPECT_EQ(*openLine(), "{\"event\":\"open\"}\n");
  EXPECT_EQ(*keepaliveLine(), "{\"event\":\"keepalive\"}\n");
  EXPECT_EQ(putReply(2, 5, 9), "{\"changed\":2,\"screens\":5,\"ver\":9}\n");
}

TEST(DecodeProgramme, AcceptsWhatTheAppsLibrariesAccept) {
  auto p = decodeProgramme(R"({"ON":true,"Title":"t","sub":"s","interval":30,"x":[1,{}],
      "Items":[{"K":"a","label":"l","MAT":2,"at":"t1","svg":"<svg/>","h":"ignored"},null,{"k":"b"}]})");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->on);
  EXPECT_EQ(p->title, "t");
  EXPECT_EQ(p->sub, "s");
  EXPECT_EQ(p->interval, 30);
  ASSERT_EQ(p->items.size(), 3u);
  EXPECT_EQ(p->items[0].k, "a");
  EXPECT_EQ(p->items[0].mat, 2);
  EXPECT_EQ(p->items[0].svg, "<svg/>");
  EXPECT_EQ(p->items[0].h, "");  // never read from JSON
  EXPECT_EQ(p->items[1].k, "");  // null element: an empty slide (skipped later)
  EXPECT_EQ(p->items[2].k, "b");

  // Kelvin sign and long s fold onto k and s, as the field readers do.
  p = decodeProgramme("{\"on\":true,\"item\xC5\xBF\":[{\"\xE2\x84\xAA\":\"z\"}]}");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->items.size(), 1u);
  EXPECT_EQ(p->items[0].k, "z");

  // null is an empty programme that is off.
  p = decodeProgramme(" null ");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->on);
  EXPECT_TRUE(p->items.empty());

  // Invalid UTF-8 in a string reads as U+FFFD.
  p = decodeProgramme("{\"items\":[{\"k\":\"a\",\"svg\":\"x\xFFy\"}]}");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->items[0].svg, "x\xEF\xBF\xBDy");

  // Of several members naming the list the last counts, and a null one empties it.
  p = decodeProgramme(R"({"items":[{"k":"a"},{"k":"b"}],"Items":[{"k":"c"}]})");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->items.size(), 1u);
  EXPECT_EQ(p->items[0].k, "c");
  p = decodeProgramme(R"({"items":[{"k":"a"}],"ITEMS":null})");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->items.empty());
}

TEST(DecodeProgramme, RefusesWhatIsNotAProgramme) {
  const char* bad[] = {
      "",
      "[]",
      "\"x\"",
      "12",
      "{",
      "{} {}",
      R"({"on":1})",
      R"({"on":"true"})",
      R"({"title":5})",
      R"({"interval":12.0})",
      R"({"interval":1e1})",
      R"({"interval":"12"})",
      R"({"interval":18446744073709551615})",
      R"({"items":{}})",
      R"({"items":"a"})",
      R"({"items":[1]})",
      R"({"items":[[]]})",
      R"({"items":[{"k":1}]})",
      R"({"items":[{"mat":1.5}]})",
      R"({"items":[{"svg":null},{"svg":false}]})",
      R"({"title":"a","title":1})",
      R"({"items":5,"Items":[]})",
  };
  for (const char* b : bad) EXPECT_FALSE(decodeProgramme(b)) << b;
}

}  // namespace
}  // namespace screen
