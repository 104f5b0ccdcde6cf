#include "net/headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fields(const net::Headers& h) {
  Fields out;
  for (const auto& [k, v] : h.all()) out.emplace_back(k, v);
  return out;
}

TEST(Headers, KeepsOrderAndFindsNamesWithoutRegardToCase) {
  net::Headers h;
  EXPECT_EQ(h.get("Host"), "");
  EXPECT_FALSE(h.has("Host"));
  h.add("Host", "x");
  h.add("Accept", "a");
  h.add("accept", "b");
  h.add("Empty", "");
  h.add("X-Long", std::string(5000, 'v'));  // past the first reservation
  EXPECT_EQ(h.get("ACCEPT"), "a");          // the first value
  EXPECT_TRUE(h.has("empty"));
  EXPECT_EQ(h.get("x-long").size(), 5000u);
  EXPECT_EQ(fields(h), (Fields{{"Host", "x"}, {"Accept", "a"}, {"accept", "b"}, {"Empty", ""}, {"X-Long", std::string(5000, 'v')}}));

  h.set("ACCEPT", "c");  // every value replaced, the new one last
  EXPECT_EQ(fields(h), (Fields{{"Host", "x"}, {"Empty", ""}, {"X-Long", std::string(5000, 'v')}, {"ACCEPT", "c"}}));
  h.del("x-long");
  h.del("Missing");
  EXPECT_EQ(fields(h), (Fields{{"Host", "x"}, {"Empty", ""}, {"ACCEPT", "c"}}));
  h.clear();
  EXPECT_TRUE(fields(h).empty());
}

TEST(Headers, AValueTakenFromTheSameMapSurvivesItsMove) {
  // set() deletes before it adds, and adding may grow the buffer: a view into the map itself
  // must be copied first.
  net::Headers h;
  h.add("A", "first value of a");
  h.add("B", "b");
  h.set("B", h.get("A"));
  h.set("A", h.get("B"));
  for (int i = 0; i < 40; ++i) h.add("C", h.get("A"));  // grows the buffer while reading from it
  EXPECT_EQ(h.get("A"), "first value of a");
  EXPECT_EQ(h.get("B"), "first value of a");
  int cs = 0;
  for (const auto& [k, v] : h.all())
    if (k == "C") {
      ++cs;
      EXPECT_EQ(v, "first value of a");
    }
  EXPECT_EQ(cs, 40);
}

}  // namespace
