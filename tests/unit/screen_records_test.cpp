#include "screen/screen_records.hpp"

#include "base/json_decode.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <numeric>
#include <map>
#include <random>
#include <set>

namespace screen {
namespace {

// Reference digests from an independent SHA-1 (Python's hashlib) over label, 0x00, svg.
TEST(SlideHash, MatchesReferenceDigests) {
  // The zero byte between the two parts keeps them apart: without it "abc" with nothing, nothing
  // with "abc", and "a" with "bc" would all hash the same bytes.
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
  // A value outside the range falls back to 12 and is not moved to the nearer end, so 61 gives 12
  // and not 60.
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
  // A cut that would land inside a character moves back to where that character starts. With 29997
  // letters and a 4-byte character, byte 30000 is its last byte, so the first chunk stops at 29997
  // and the next holds 4. The bytes given back count towards the next chunk: 4 plus 29996 letters
  // fill it and 4 letters remain. An empty text still gives one empty chunk.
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
    // Sizes alone would not notice bytes that were repeated or swapped, so the joined chunks must
    // give back the text.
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
  // The i / 3 term shifts the pattern as it goes, beginning with pieces 0, 2, 4, 2, so characters
  // of one to four bytes are mixed without a random source.
  for (int i = 0; text.size() < 200000; ++i) text += pieces[(i * 7 + i / 3) % 5];
  for (auto c : svgChunks(text)) {
    ASSERT_LE(c.size(), kChunkMax);
    ASSERT_FALSE(c.empty());
    EXPECT_NE(static_cast<unsigned char>(c.front()) & 0xC0, 0x80);  // starts a character
    // ends a character: the next chunk starts one, so check the lead byte's length fits
    std::size_t i = c.size();
    // Counts the continuation bytes at the end of the chunk, walking back to the last lead byte.
    // For the euro sign, E2 82 AC, that is 2, and the lead byte promises 3 in all.
    std::size_t back = 0;
    while (i > 0 && (static_cast<unsigned char>(c[i - 1]) & 0xC0) == 0x80) --i, ++back;
    // A chunk made only of continuation bytes would leave i at 0, and the next line would read
    // before its start.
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
  const std::string svg = std::string(29999, 'x') + "é" + "<text a=\"1\">&</text>";
  s.svg = svg;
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

// A slide without a picture still sends a record with n at 1, so a receiver can tell that it is
// complete. The hash is the one in the digest table for two empty texts.
TEST(ScrItemLines, EmptySvgIsOneEmptyRecord) {
  scrItem s;
  s.k = "a";
  s.h = slideHash("", "");
  const auto lines = scrItemLines(s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0], "{\"d\":\"\",\"event\":\"svg\",\"h\":\"5ba93c9db0cf\",\"i\":0,\"k\":\"a\",\"n\":1}\n");
}

// Texts share the block while they fit; one that outgrows it, or whose invalid UTF-8 is
// replaced, is kept on its own, and the texts already written keep their bytes.
TEST(SvgTexts, TextsFillTheBlockAndTheRestAreKeptApart) {
  SvgTexts t(8);
  std::vector<std::string_view> got;
  const auto text = [&](std::initializer_list<std::string_view> pieces) {
    t.begin();
    for (auto p : pieces) t.append(p);
    got.push_back(t.end());
  };
  text({"ab", "c"});          // in the block
  text({});                   // empty
  text({"de", "fgh", "ij"});  // outgrows the block on its last piece
  text({"x\xFF"});            // repaired: one byte grows to three
  text({"klm"});              // the block's room given back by the last two is used again
  text({"n"});
  const std::vector<std::string_view> want = {"abc", "", "defghij", "x\xEF\xBF\xBD", "klm", "n"};
  EXPECT_EQ(got, want);

  SvgTexts none;  // no block at all: every text is kept apart
  none.begin();
  none.append("<svg/>");
  EXPECT_EQ(none.end(), "<svg/>");
}

TEST(Records, StateReadyOpenKeepaliveAndReply) {
  // The values are positional: key, label, mat, time, hash. Inside a slide the JSON keeps that
  // order, while the members of the outer record are sorted by name.
  const std::vector<scrMeta> items = {{"k1", "L<1>", 3, "2024-05-01T10:00:00Z", "aaaaaaaaaaaa"}};
  EXPECT_EQ(*stateLine(stateFields{true, "T&", "S", 12, 4}, items),
            "{\"event\":\"state\",\"interval\":12,\"items\":[{\"k\":\"k1\",\"label\":\"L<1>\",\"mat\":3,"
            "\"at\":\"2024-05-01T10:00:00Z\",\"h\":\"aaaaaaaaaaaa\"}],\"on\":true,\"sub\":\"S\",\"title\":\"T&\","
            "\"ver\":4}\n");
  // An interval of 0 is written as it is: the fallback to 12 belongs to intervalOf, not to the
  // writing of the line.
  EXPECT_EQ(*stateLine(stateFields{}, {}),
            "{\"event\":\"state\",\"interval\":0,\"items\":[],\"on\":false,\"sub\":\"\",\"title\":\"\",\"ver\":0}\n");
  EXPECT_EQ(*readyLine(7), "{\"event\":\"ready\",\"ver\":7}\n");
  EXPECT_EQ(*openLine(), "{\"event\":\"open\"}\n");
  EXPECT_EQ(*keepaliveLine(), "{\"event\":\"keepalive\"}\n");
  EXPECT_EQ(putReply(2, 5, 9), "{\"changed\":2,\"screens\":5,\"ver\":9}\n");
}

TEST(DecodeProgramme, AcceptsWhatTheAppsLibrariesAccept) {
  // Names match in any letter case, and members nobody knows are skipped whatever they hold,
  // nested values included.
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
  // The later list replaces the earlier one as a whole. Appending would give three slides, and
  // filling the old slots would leave two.
  ASSERT_EQ(p->items.size(), 1u);
  EXPECT_EQ(p->items[0].k, "c");
  p = decodeProgramme(R"({"items":[{"k":"a"}],"ITEMS":null})");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->items.empty());
}

// The reading of a programme as the field readers make it of the parsed tree: what the
// decoder, which reads the parser's events instead, must agree with on every body.
std::optional<scrIn> treeDecode(std::string_view body) {
  auto o = json::parseRecord(body);
  if (!o) return std::nullopt;
  scrIn p;
  if (!json::readBool(*o, "on", p.on) || !json::readString(*o, "title", p.title) ||
      !json::readString(*o, "sub", p.sub) || !json::readInt(*o, "interval", p.interval))
    return std::nullopt;
  const boost::json::array* list = nullptr;
  for (const auto& m : *o) {
    if (!json::sameName(std::string_view(m.key().data(), m.key().size()), "items")) continue;
    if (!m.value().is_null() && !m.value().is_array()) return std::nullopt;
    list = m.value().if_array();
  }
  if (list) {
    p.items.resize(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      if ((*list)[i].is_null()) continue;
      const auto* eo = (*list)[i].if_object();
      scrItem& it = p.items[i];
      std::string svg;
      if (!eo || !json::readString(*eo, "k", it.k) || !json::readString(*eo, "label", it.label) ||
          !json::readInt(*eo, "mat", it.mat) || !json::readString(*eo, "at", it.at) ||
          !json::readString(*eo, "svg", svg))
        return std::nullopt;
      it.svg = p.texts.keep(std::move(svg));
    }
  }
  return p;
}

// Random bodies built from the cases that matter: names in other cases and repeated exactly
// (an exact repeat replaces the earlier member in its place), nulls, values of other types,
// nested values nobody reads, invalid UTF-8, unpaired surrogate escapes, cut-off bodies.
class BodyMaker {
 public:
  explicit BodyMaker(unsigned seed) : rng_(seed) {}

  // Nine in twelve bodies are whole programmes; the rest are null, a lone value or a programme cut
  // short.
  std::string body() {
    switch (pickOf(12)) {
      case 0: return "null";
      case 1: return scalar();
      case 2: return cut(programme());
      default: return programme();
    }
  }

 private:
  // Draws from 0 to n - 1. The argument must be at least 1, because n - 1 would wrap around for 0.
  std::size_t pickOf(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  template <std::size_t N>
  const char* oneOf(const char* const (&xs)[N]) { return xs[pickOf(N)]; }

  // Among the numbers, 1.5 and 1e2 are not written as integers, and 18446744073709551615 is too
  // large for a signed 64-bit field. The strings include surrogate halves without their partner.
  std::string scalar() {
    static const char* const xs[] = {"null", "true", "false", "0", "-7", "12", "1.5", "1e2", "18446744073709551615",
                                     R"("")", R"("t")", "\"x\xFFy\"", R"("a\ud800b")", R"("\ud83d\ude00")",
                                     R"("q\"\\\n")", "\"\xD0\x98\"", R"("\udc00")"};
    return oneOf(xs);
  }
  // Beyond depth 2 only a plain value is possible, which ends the recursion; started at 0, the
  // nesting goes three levels deep at most.
  std::string junk(int depth) {
    switch (depth > 2 ? 0 : pickOf(4)) {
      case 1: return "[" + junk(depth + 1) + "," + scalar() + "]";
      case 2: return R"({"k":)" + junk(depth + 1) + "}";
      default: return scalar();
    }
  }
  std::string text() {
    static const char* const xs[] = {R"("a")", R"("b")", R"("<svg \"x\"/>")", "\"\xC3\x28\"", R"("x\ud800")",
                                     R"("\u0041\u00e9")", R"("")"};
    return oneOf(xs);
  }
  // One draw in eight gives null and one gives junk, so most members have the type asked for. With
  // both flags false that type is a boolean; integers run from -5 to 34.
  std::string value(bool wantText, bool wantInt) {
    switch (pickOf(8)) {
      case 0: return "null";
      case 1: return junk(0);
      default:
        if (wantText) return text();
        if (wantInt) return std::to_string(static_cast<int>(pickOf(40)) - 5);
        return pickOf(2) ? "true" : "false";
    }
  }
  std::string slide() {
    // The list mixes spellings that must match, such as the Kelvin sign for k, with near misses
    // such as "labe" and "svgs" that must be skipped.
    static const char* const names[] = {"k", "K", "\xE2\x84\xAA", "label", "LABEL", "mat", "Mat", "at", "svg",
                                        "SVG", "h", "x", "labe", "svgs"};
    std::string o = "{";
    for (std::size_t i = 0, n = pickOf(7); i < n; ++i) {
      const std::string name = oneOf(names);
      const bool isInt = name == "mat" || name == "Mat";
      if (i) o += ",";
      // The members h and x are asked for booleans, though no field takes one: their type must not
      // matter to the decoder.
      o += "\"" + name + "\":" + value(!isInt && name != "h" && name != "x", isInt);
    }
    return o + "}";
  }
  std::string list() {
    std::string a = "[";
    for (std::size_t i = 0, n = pickOf(5); i < n; ++i) {
      if (i) a += ",";
      switch (pickOf(10)) {
        case 0: a += "null"; break;
        case 1: a += junk(1); break;
        default: a += slide();
      }
    }
    return a + "]";
  }
  std::string programme() {
    static const char* const names[] = {"on", "ON", "title", "Title", "sub", "interval", "items", "Items",
                                        "ITEMS", "item\xC5\xBF", "x", "item"};
    std::string o = "{";
    for (std::size_t i = 0, n = pickOf(8); i < n; ++i) {
      const std::string name = oneOf(names);
      std::string v;
      if (name == "on" || name == "ON") v = value(false, false);
      else if (name == "interval") v = value(false, true);
      else if (name == "x" || name == "item") v = junk(0);
      else if (name[0] == 'i' || name[0] == 'I') v = pickOf(6) ? list() : value(false, false);
      else v = value(true, false);
      if (i) o += ",";
      o += "\"" + name + "\":" + v;
    }
    return o + "}";
  }
  // The length runs from 0 to the full size, so now and then the whole body comes back uncut.
  std::string cut(std::string s) { return s.substr(0, pickOf(s.size() + 1)); }

  std::mt19937 rng_;
};

// The reading of a body handed over in random pieces, as a post is read while it arrives;
// where the feed refuses, the second try on the whole body, as the handler makes it. `told`:
// the slides the feed told of.
struct Told {
  std::string label;
  std::string_view svg;
};
std::optional<scrIn> feedDecode(std::string_view body, std::mt19937& rng, bool* fed = nullptr,
                                std::multimap<std::string, Told>* told = nullptr) {
  ProgrammeFeed feed(body.size(), [told](const scrItem& it) {
    if (told) told->emplace(it.k, Told{it.label, it.svg});
  });
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 1 + body.size() / 3)(rng);
    feed.write(body.substr(at, n));
    at += n;
  }
  auto p = feed.finish();
  if (fed) *fed = p.has_value();
  if (p) return p;
  return decodeRepaired(body);
}

// Every slide that the walk keeps was told of as it was read, the same text in the same place.
void expectToldOfWhatTheWalkKeeps(const scrIn& p, const std::multimap<std::string, Told>& told,
                                  const std::string& body) {
  std::set<std::string> seen;
  for (const scrItem& it : p.items) {
    if (seen.size() >= kMaxSlides || it.k.empty() || !seen.insert(it.k).second) continue;
    bool same = false;
    for (auto [f, end] = told.equal_range(it.k); f != end && !same; ++f)
      same = f->second.label == it.label && f->second.svg.data() == it.svg.data() && f->second.svg.size() == it.svg.size();
    EXPECT_TRUE(same) << it.k << " in " << body;
  }
}

// A failed ASSERT leaves only this function, not the test that called it. The size check has to
// come before the loop, which indexes both lists by the length of the expected one.
void expectSame(const std::optional<scrIn>& got, const std::optional<scrIn>& want, const std::string& body) {
  ASSERT_EQ(got.has_value(), want.has_value()) << body;
  if (!want) return;
  EXPECT_EQ(got->on, want->on) << body;
  EXPECT_EQ(got->title, want->title) << body;
  EXPECT_EQ(got->sub, want->sub) << body;
  EXPECT_EQ(got->interval, want->interval) << body;
  ASSERT_EQ(got->items.size(), want->items.size()) << body;
  for (std::size_t i = 0; i < want->items.size(); ++i) {
    const scrItem &a = got->items[i], &b = want->items[i];
    EXPECT_TRUE(a.k == b.k && a.label == b.label && a.mat == b.mat && a.at == b.at && a.svg == b.svg && a.h.empty())
        << "slide " << i << " of " << body;
  }
}

TEST(DecodeProgramme, ReadsEveryBodyAsTheParsedTreeIsRead) {
  BodyMaker make(20261218);
  std::mt19937 pieces(7);
  int programmes = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string body = make.body();
    const auto want = treeDecode(body);
    programmes += want && !want->items.empty();
    expectSame(decodeProgramme(body), want, body);
    bool fed = false;
    std::multimap<std::string, Told> told;
    const auto got = feedDecode(body, pieces, &fed, &told);
    expectSame(got, want, body);
    if (fed && got) expectToldOfWhatTheWalkKeeps(*got, told, body);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(programmes, 1000);  // the bodies are not nearly all refused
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
  std::mt19937 pieces(3);
  for (const char* b : bad) {
    EXPECT_FALSE(decodeProgramme(b)) << b;
    EXPECT_FALSE(feedDecode(b, pieces)) << b;
  }
  // Text after the document is refused in whichever piece it comes.
  for (const char* pieces2 : {"{}|x", "{}|| x", "{} |x", "null|,"}) {
    ProgrammeFeed feed(16);
    std::string_view rest = pieces2;
    for (auto bar = rest.find('|'); !rest.empty(); bar = rest.find('|')) {
      feed.write(rest.substr(0, bar));
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
    EXPECT_FALSE(feed.finish()) << pieces2;
  }
}

}  // namespace
}  // namespace screen
