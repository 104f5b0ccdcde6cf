/*
 * Checks how two JSON bodies are decoded: the key grant and the advert configuration. The grant is
 * strict about its outer shape, and a wrong type there refuses the whole body. The configuration
 * is lenient: in these tables a wrong type only yields an empty set or a zero count. Both tables
 * also fix what happens to repeated members and to names that differ in case.
 */
#include "board/board_decode.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using Grant = std::map<int, std::vector<std::string>>;

// The decoded grant as mat → entries, or {-1: {}} when the body is refused.
std::pair<bool, Grant> grant(const std::string& body) {
  auto g = board::decodeKeyGrant(body);
  // No accepted mat can be -1, as the table's own "-1" row shows, so this marker cannot be
  // confused with a valid grant that holds nothing.
  if (!g) return {false, {{-1, {}}}};
  Grant out;
  for (auto& m : g->mats) out[m.mat] = m.keys;
  return {g->drop, out};
}

const Grant kRefused{{-1, {}}};

// A mat name is read as a number, so "07" is 7 and "+2" is 2, while "0", "31", "x", "-1" and " 4"
// are skipped without refusing the rest. A list is cut to eight entries, and an entry that is not
// a string becomes "" but keeps its place.
TEST(DecodeKeyGrant, TypesAndMatNames) {
  struct Case {
    std::string body;
    bool drop;
    Grant want;
  };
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

// The id of "comp" enters the set as "poster-" plus the id. For names differing only in case, a
// later value of the wrong type leaves the earlier one standing ("List":7 keeps "a"), but null
// clears it. The same name written twice counts only the last time, so an id of 5 there leaves a
// bare "poster-".
TEST(DecodeAdsView, KeepSet) {
  using Keep = std::set<std::string, std::less<>>;
  struct Case {
    std::string cfg;
    Keep want;
  };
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

// The fraction is cut toward zero, so -4.9 gives -4 and not -5. Unlike the members above, "mats"
// must match in case.
TEST(DecodeAdsView, CountIsANumericMatsTruncated) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {R"({"mats":4})", 4},      {R"({"mats":4.9})", 4},     {R"({"mats":-4.9})", -4},
      {R"({"mats":1e1})", 10},   {R"({"mats":"4"})", 0},     {R"({"mats":null})", 0},
      {R"({"Mats":4})", 0},      {R"({"mats":true})", 0},    {R"([4])", 0},
      {R"({})", 0},              {R"({"mats":3,"mats":5})", 5},
  };
  for (const auto& [cfg, want] : cases) EXPECT_EQ(board::decodeAdsView(cfg).count, want) << cfg;
}

}  // namespace
