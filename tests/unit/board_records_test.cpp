/*
 * Checks the exact text of the stream lines and JSON replies, including member order and the
 * newline that ends each of them.
 */
#include "board/board_records.hpp"

#include <gtest/gtest.h>

namespace {

TEST(BoardRecords, StreamLinesKeepThePostedTokens) {
  struct Case {
    std::string doc, want;
  };
  const Case cases[] = {
      {"{\n  \"a\": 1.50,\n  \"b\": [1e3, -0, \"\\u00e9<&>\"]\n}",
       R"({"ageMs":0,"d":{"a":1.50,"b":[1e3,-0,"\u00e9<&>"]},"event":"state","mat":3})"},
      {"null", R"({"ageMs":0,"d":null,"event":"state","mat":3})"},
      {" \"<b>\" ", R"({"ageMs":0,"d":"<b>","event":"state","mat":3})"},
  };
  for (const auto& c : cases) EXPECT_EQ(*board::stateLine(3, 0, c.doc), c.want + "\n") << c.doc;
  EXPECT_EQ(*board::stateLine(30, 1234, "{}"), "{\"ageMs\":1234,\"d\":{},\"event\":\"state\",\"mat\":30}\n");
  EXPECT_EQ(*board::openLine(7), "{\"event\":\"open\",\"mat\":7}\n");
  EXPECT_EQ(*board::keepaliveLine(), "{\"event\":\"keepalive\"}\n");
  // Both calls must give the same pointer: the line is shared, not built again for each use.
  EXPECT_EQ(board::keepaliveLine().get(), board::keepaliveLine().get());
  EXPECT_EQ(*board::adTestLine(1700000000123), "{\"at\":1700000000123,\"event\":\"adtest\"}\n");
}

TEST(BoardRecords, Replies) {
  board::Summary s;
  EXPECT_EQ(board::summaryReply(s), "{\"ads\":false,\"count\":0,\"mats\":[]}\n");
  s.ads = true;
  s.count = 4;
  s.mats = {{2, 1, -1, false}, {5, 0, 12, true}};
  EXPECT_EQ(board::summaryReply(s),
            R"({"ads":true,"count":4,"mats":[{"n":2,"subs":1,"age":-1,"state":false},{"n":5,"subs":0,"age":12,"state":true}]})"
            "\n");
  EXPECT_EQ(board::adsReply(nullptr, {}), "{\"cfg\":null,\"files\":[]}\n");
  const std::string cfg = "{ \"t\": \"<x>\", \"n\": 1.0 }";
  // Here "<" and ">" inside the configuration are escaped, unlike in the state lines above, while
  // the number 1.0 still keeps its spelling.
  EXPECT_EQ(board::adsReply(&cfg, {"a", "b"}),
            "{\"cfg\":{\"t\":\"\\u003cx\\u003e\",\"n\":1.0},\"files\":[\"a\",\"b\"]}\n");
  EXPECT_EQ(board::haveReply({}), "{\"have\":[]}\n");
  EXPECT_EQ(board::screensReply(5), "{\"screens\":5}\n");
  EXPECT_EQ(board::keysReply(2), "{\"mats\":2,\"ok\":1}\n");
  json::Writer j;
  // Writes a bare object into the caller's writer, with no newline, so it can stand inside a
  // larger reply.
  board::writeDeny(j, {-1, 0, 0});
  EXPECT_EQ(j.out(), R"({"ago":-1,"mat":0,"n":0})");
}

}  // namespace
