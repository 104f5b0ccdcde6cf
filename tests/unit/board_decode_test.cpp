/*
 * Feeds JSON text to the key-grant and advert-view decoders and checks what they make of wrong
 * types, repeated names, case variants and extreme nesting. Tables of literal bodies fix the rules
 * one by one. A second reading of the view, made from a fully parsed document, then serves as the
 * reference for thousands of generated configurations. The generator, that reference and the
 * decoder meet in the last test, which also counts that the reference really parsed its input.
 */
#include "board/board_decode.hpp"

#include "base/json.hpp"
#include "base/json_decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <functional>
#include <random>

namespace {

using Grant = std::map<int, std::vector<std::string>>;

// The decoded grant as mat → entries, or {-1: {}} when the body is refused.
std::pair<bool, Grant> grant(const std::string& body) {
  auto g = board::decodeKeyGrant(body);
  // The marker keeps a refused body apart from an accepted one that grants nothing, which gives an
  // empty map. It cannot be mistaken for a mat: the table below expects an entry named "-1" to be
  // left out.
  if (!g) return {false, {{-1, {}}}};
  Grant out;
  for (auto& m : g->mats) out[m.mat] = m.keys;
  return {g->drop, out};
}

const Grant kRefused{{-1, {}}};

// A mat name must read as a number in range: "07" is 7 and "+2" is 2, while "0", "31", "x" and "
// 4" are passed over without refusing the rest. A mat whose value is neither string nor list is
// passed over too, but a wrong type for the keys member itself, or for drop, refuses the whole
// body.
TEST(DecodeKeyGrant, TypesAndMatNames) {
  struct Case {
    std::string body;
    bool drop;
    Grant want;
  };
  // In the row with "keys" and "Keys" the merge goes mat by mat: 5 keeps "a", and 6 has "x"
  // replaced by "b" rather than joined to it. Elements that are not strings become "" and hold
  // their place, and a list of ten is cut to its first eight.
  const Case cases[] = {
      {R"({"keys":{"3":"k"}})", false, {{3, {"k"}}}},
      {R"({"keys":{"3":["a","b"]},"drop":true})", true, {{3, {"a", "b"}}}},
      {R"({"KEYS":{"07":"k"},"Drop":false})", false, {{7, {"k"}}}},
      {R"({"keys":{"0":"a","31":"b","x":"c","+2":"d","-1":"e"," 4":"f"}})", false, {{2, {"d"}}}},
      {R"({"keys":{"5":[1,"a",null,{},"b"]}})", false, {{5, {"", "a", "", "", "b"}}}},
      {R"({"keys":{"5":["1","2","3","4","5","6","7","8","9","10"]}})", false,
       {{5, {"1", "2", "3", "4", "5", "6", "7", "8"}}}},
      {R"({"keys":{"5":5,"6":{"a":"b"},"8":null}})", false, {}},
      // Names differing in case name the same member: their entries add up, a null in
      // between forgets what came before. Of one name written twice, the last counts.
      {R"({"keys":{"5":"a","6":"x"},"Keys":{"6":"b"}})", false, {{5, {"a"}}, {6, {"b"}}}},
      {R"({"keys":{"5":"a"},"Keys":null,"KEYS":{"6":"b"}})", false, {{6, {"b"}}}},
      {R"({"keys":{"5":"a"},"keys":{"6":"b"}})", false, {{6, {"b"}}}},
      {R"({"keys":{"5":"a","5":"b"}})", false, {{5, {"b"}}}},
      {R"({"keys":null,"other":[1,2]})", false, {}},
      {R"({})", false, {}},
      {R"(null)", false, {}},
      {R"({"keys":[]})", false, kRefused},
      {R"({"keys":"3"})", false, kRefused},
      {R"({"keys":{"3":"k"},"drop":1})", false, kRefused},
      {R"({"keys":{"3":"k"},"drop":"true"})", false, kRefused},
      {R"([])", false, kRefused},
      {R"("x")", false, kRefused},
      {R"({"keys":{"3":"k"})", false, kRefused},
      {"", false, kRefused},
  };
  for (const auto& c : cases) {
    auto [drop, got] = grant(c.body);
    EXPECT_EQ(got, c.want) << c.body;
    EXPECT_EQ(drop, c.drop) << c.body;
  }
}

// The set names the files to keep: the id of every list element, and "poster-" plus the id of
// comp. An element without a string id counts as "", so the three odd elements in {"id":5},7,null
// leave a single "" in the set.
TEST(DecodeAdsView, KeepSet) {
  using Keep = std::set<std::string, std::less<>>;
  struct Case {
    std::string cfg;
    Keep want;
  };
  // Exact repeats and case variants differ. "comp" written twice keeps just the second object,
  // whose id 5 is no string, hence "poster-"; "comp" followed by "Comp" merges, so the id 5 leaves
  // "x" standing. A list under another spelling replaces the earlier one, but a 7 there changes
  // nothing.
  const Case cases[] = {
      {R"({})", {}},
      {R"({"list":[{"id":"a"},{"id":"b","x":1}],"comp":{"id":"x","poster":{"w":1}}})", {"a", "b", "poster-x"}},
      {R"({"List":[{"ID":"a"}],"COMP":{"Id":"x"}})", {"a", "poster-x"}},
      {R"({"list":[{"id":"a"},{"id":5},7,null,{"id":"c"}]})", {"a", "", "c"}},
      {R"({"list":"a","comp":"x"})", {}},
      {R"({"comp":null,"list":[{"id":"poster-y"}]})", {"poster-y"}},
      {R"({"comp":{}})", {"poster-"}},
      {R"({"comp":{"id":"x"},"Comp":{"id":5}})", {"poster-x"}},
      {R"({"comp":{"id":"x"},"Comp":null})", {}},
      {R"({"list":[{"id":"a"}],"List":[{"id":"b"}]})", {"b"}},
      {R"({"list":[{"id":"a"}],"List":7})", {"a"}},
      {R"({"comp":{"id":"x"},"comp":{"id":5}})", {"poster-"}},
      {R"([{"id":"a"}])", {}},
      {R"(null)", {}},
      {R"("list")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(board::decodeAdsView(c.cfg).keep, c.want) << c.cfg;
}

// Unlike list and comp, this name is matched with its case, so "Mats" gives 0. Fractions are cut
// toward zero: -4.9 becomes -4, not -5.
TEST(DecodeAdsView, CountIsANumericMatsTruncated) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {R"({"mats":4})", 4},      {R"({"mats":4.9})", 4},     {R"({"mats":-4.9})", -4},
      {R"({"mats":1e1})", 10},   {R"({"mats":"4"})", 0},     {R"({"mats":null})", 0},
      {R"({"Mats":4})", 0},      {R"({"mats":true})", 0},    {R"([4])", 0},
      {R"({})", 0},              {R"({"mats":3,"mats":5})", 5},
  };
  for (const auto& [cfg, want] : cases) EXPECT_EQ(board::decodeAdsView(cfg).count, want) << cfg;
}

// Valid JSON of n nested arrays, the innermost empty: deep(3) is [[[]]].
std::string deep(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// A member nested deeper than any parser would go, wherever it sits, hides nothing beside it.
TEST(DecodeAdsView, MemberNestedTooDeepIsSkippedAlone) {
  using Keep = std::set<std::string, std::less<>>;
  struct Case {
    std::string cfg;
    Keep keep;
    std::int64_t count;
  };
  // A reader that called itself once per bracket would risk running out of stack at the larger
  // depth.
  for (const std::size_t n : {std::size_t{10001}, std::size_t{1'000'000}}) {
    const std::string d = deep(n);
    const Case cases[] = {
        {R"({"x":)" + d + R"(,"list":[{"id":"a"}],"comp":{"id":"c"},"mats":3})", {"a", "poster-c"}, 3},
        {R"({"list":[{"id":"a"}],"comp":{"id":"c","poster":)" + d + R"(},"mats":3})", {"a", "poster-c"}, 3},
        {R"({"list":[{"id":"a","t":)" + d + R"(},{"id":"b"}],"mats":3.5})", {"a", "b"}, 3},
        {R"({"list":[)" + d + R"(,{"id":"b"}]})", {"", "b"}, 0},
        // A list whose one element is a list: that element names no file ("").
        {R"({"list":)" + d + R"(,"mats":2})", {""}, 2},
        {R"({"comp":)" + d + R"(,"list":[{"id":"a"}]})", {"a"}, 0},
        {R"({"mats":)" + d + R"(,"list":[{"id":"a"}]})", {"a"}, 0},
    };
    for (const auto& c : cases) {
      // Shows that the text is well formed, so a wrong view below cannot be blamed on the input.
      ASSERT_TRUE(json::valid(c.cfg));
      const auto v = board::decodeAdsView(c.cfg);
      // The larger documents run to two million characters, so a failure prints just the start and
      // the depth.
      EXPECT_EQ(v.keep, c.keep) << c.cfg.substr(0, 80) << " depth " << n;
      EXPECT_EQ(v.count, c.count) << c.cfg.substr(0, 80) << " depth " << n;
    }
  }
}

// The view as read from a whole parsed document, for documents a parser takes: the reading
// the hub gives every configuration that is not nested too deep.
board::AdsView parsedView(std::string_view cfg) {
  namespace bj = boost::json;
  // Leaves id untouched when no string is found, so a caller can pass in an earlier id and keep
  // it. Of several spellings with string values, the last wins.
  const auto idOf = [](const bj::object& o, std::string& id) {
    for (const auto& m : o)
      if (json::sameName(std::string_view(m.key().data(), m.key().size()), "id") && m.value().is_string())
        id = std::string(m.value().get_string());
  };
  // Converting a double outside the int64 range is undefined, so such values are clamped first.
  // The limit literal rounds to 2^63, the first double too large, which is why the comparison is
  // >= and not >.
  const auto truncated = [](double d) -> std::int64_t {
    if (std::isnan(d)) return 0;
    constexpr double kLimit = 9223372036854775807.0;
    if (d >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (d <= -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  };
  board::AdsView view;
  auto parsed = json::parse(cfg);
  if (!parsed || !parsed->is_object()) return view;
  std::vector<std::string> list;
  // Empty means no comp and adds no name; an empty string inside means a comp without a usable id
  // and adds "poster-".
  std::optional<std::string> compId;
  for (const auto& m : parsed->get_object()) {
    const std::string_view k(m.key().data(), m.key().size());
    const bj::value& v = m.value();
    if (json::sameName(k, "list")) {
      // Null and a new array both forget the earlier list; any other type leaves it as it was.
      if (v.is_null() || v.is_array()) list.clear();
      if (v.is_array())
        for (const auto& e : v.get_array()) {
          std::string id;
          if (e.is_object()) idOf(e.get_object(), id);
          list.push_back(id);
        }
    } else if (json::sameName(k, "comp")) {
      if (v.is_null()) compId.reset();
      if (v.is_object()) {
        // An existing id is kept here, so a second spelling of comp without a string id does not
        // wipe the first.
        if (!compId) compId.emplace();
        idOf(v.get_object(), *compId);
      }
    } else if (k == "mats") {
      // The number may arrive as any of three types. 18446744073709551616 is 2^64, too large for
      // either integer type, so it comes as a double and is clamped to the int64 maximum.
      if (v.is_int64()) view.count = v.get_int64();
      if (v.is_uint64()) view.count = truncated(static_cast<double>(v.get_uint64()));
      if (v.is_double()) view.count = truncated(v.get_double());
    }
  }
  for (auto& id : list) view.keep.insert(id);
  if (compId) view.keep.insert("poster-" + *compId);
  return view;
}

// Random configurations built from the names and values that matter (case variants, escapes
// in names, repeated names, every JSON type, white space): read from the text, member by
// member, they give what the whole parsed document gives.
TEST(DecodeAdsView, SameAsTheParsedDocument) {
  // The fixed seed lets a failing document be produced again with the same standard library.
  std::mt19937 rng(27);
  const std::vector<std::string> names = {R"("list")", R"("List")", R"("LIST")", R"("\u006cist")", R"("comp")",
                                          R"("Comp")", R"("mats")", R"("Mats")", R"("id")", R"("ID")",
                                          R"("\u0069d")", R"("poster")", R"("x")", "\"\xe2\x84\xaa\""};
  const std::vector<std::string> scalars = {R"("a")", R"("b\"c")", R"("poster-a")", R"("\ud800")", "\"\xff\"",
                                            "7",       "-4.9",     "1e400",          "18446744073709551616",
                                            "true",    "null",     R"("")"};
  const auto pick = [&rng](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  const auto chance = [&rng](int in) { return std::uniform_int_distribution<int>(0, in - 1)(rng) == 0; };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Beyond depth 4 the value is a scalar, which ends the recursion. Otherwise kinds 0 and 1 give
    // a scalar, 2 an object and 3 an array, so half the values are scalars.
    const int kind = depth > 4 ? 0 : std::uniform_int_distribution<int>(0, 3)(rng);
    if (kind <= 1) return pick(scalars);
    std::string out(1, kind == 2 ? '{' : '[');
    const int n = std::uniform_int_distribution<int>(0, 4)(rng);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += chance(3) ? " , " : ",";
      if (kind == 2) out += pick(names) + (chance(3) ? " : " : ":");
      out += value(depth + 1);
    }
    return out + (kind == 2 ? '}' : ']');
  };
  int compared = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string cfg = " {";
    const int n = std::uniform_int_distribution<int>(0, 6)(rng);
    for (int i = 0; i < n; ++i) {
      if (i > 0) cfg += ",";
      cfg += pick(names) + ":" + value(1);
    }
    cfg += "}\n";
    // Stops at once if the generator itself builds malformed text.
    ASSERT_TRUE(json::valid(cfg)) << cfg;
    const auto want = parsedView(cfg);
    const auto got = board::decodeAdsView(cfg);
    EXPECT_EQ(got.keep, want.keep) << cfg;
    EXPECT_EQ(got.count, want.count) << cfg;
    // parsedView gives an empty view when parsing fails, and a match with that would prove
    // nothing, so the documents that parse are counted.
    compared += json::parse(cfg).has_value();
  }
  EXPECT_EQ(compared, 5000) << "every document parsed, so each comparison meant something";
}

}  // namespace
