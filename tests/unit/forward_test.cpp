#include "peers/forward.hpp"

#include <gtest/gtest.h>

#include <string>

namespace peers {
namespace {

struct Case {
  std::string u;
  bool pass;
};

TEST(StreamTarget, PatternTable) {
  const Case cases[] = {
      {"http://172.16.0.1:47816/t/json", true},
      {"http://172.31.255.255:47816/t/json", true},
      {"http://172.15.0.1:47816/t/json", false},
      {"http://172.32.0.1:47816/t/json", false},
      {"http://10.1.2.3:47816/a,b_c-D9/json", true},
      {"http://192.168.1.5:47816/screen/json", true},
      {"http://192.168.1.5:00080/screen/json", true},
      // Group values are not limited by the pattern (the request fails later, by number).
      {"http://10.999.0.999:99999/t/json", true},
      {"http://8.8.8.8:47816/t/json", false},
      {"http://192.169.1.5:47816/t/json", false},
      {"http://hub.local:47816/t/json", false},
      {"https://192.168.1.5:47816/t/json", false},
      {"HTTP://192.168.1.5:47816/t/json", false},
      {"http://192.168.1.5/t/json", false},
      {"http://192.168.1.5:8/t/json", false},
      {"http://192.168.1.5:123456/t/json", false},
      {"http://192.168.1.5:47816/t/json/", false},
      {"http://192.168.1.5:47816/t/json?x=1", false},
      {"http://192.168.1.5:47816/t/json\n", false},
      {"http://192.168.1.5:47816/board/3/json", false},
      {"http://192.168.1.5:47816//json", false},
      {"http://192.168.1.5:47816/t.x/json", false},
      {"http://10.1.2.3.4:80/t/json", false},
      {"http://10.0.0.1:80@evil.example:80/t/json", false},
      {"http://user@10.0.0.1:80/t/json", false},
      {" http://10.0.0.1:80/t/json", false},
      {"http://10.0.0.\xd9\xa1:80/t/json", false},  // an Arabic-Indic digit is not a digit here
      {std::string("http://10.0.0.1:80/t\0/json", 26), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(streamTarget(c.u), c.pass) << c.u;
}

TEST(StreamTarget, LengthLimitComesBeforeThePattern) {
  const std::string head = "http://192.168.0.1:47816/", tail = "/json";
  const std::string at = head + std::string(kStreamTargetMax - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(at.size(), 5000u);
  EXPECT_TRUE(streamTarget(at));
  const std::string over = head + std::string(kStreamTargetMax + 1 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(over.size(), 5001u);
  EXPECT_FALSE(streamTarget(over));
}

TEST(PostTarget, PatternTable) {
  const std::string base = "http://192.168.0.1:47816/";
  const Case cases[] = {
      {base + std::string(64, 'a'), true},
      {base + std::string(65, 'a'), false},
      {base + "a", true},
      {base, false},
      {base + "t_-9Z", true},
      {base + "t,u", false},
      {base + "t/json", false},
      {base + "board/3", true},
      {base + "board/30", true},
      {base + "board/03", true},
      {base + "board/100", false},
      {base + "board/", false},
      {base + "board/3/k/" + std::string(15, 'k'), false},
      {base + "board/3/k/" + std::string(16, 'k'), true},
      {base + "board/3/k/" + std::string(64, 'k'), true},
      {base + "board/3/k/" + std::string(65, 'k'), false},
      {base + "board/3/json", false},
      {base + "board/3/k/" + std::string(16, 'k') + "/", false},
      {base + "t?x=1", false},
      {"http://172.16.0.1:80/t", true},
      {"http://172.31.0.1:80/t", true},
      {"http://172.15.0.1:80/t", false},
      {"http://172.32.0.1:80/t", false},
      {"http://10.0.0.1:8/t", false},
      {"http://10.0.0.1/t", false},
      {"https://10.0.0.1:80/t", false},
      {"http://10.0.0.1:80@evil.example:80/t", false},
  };
  for (const auto& c : cases) EXPECT_EQ(postTarget(c.u), c.pass) << c.u;
}

TEST(ReplaceFirst, OnlyTheFirstOccurrence) {
  EXPECT_EQ(replaceFirst("http://127.0.0.1:5/a/http://127.0.0.1:6", "http://127.0.0.1:", "http://192.168.0.1:"),
            "http://192.168.0.1:5/a/http://127.0.0.1:6");
  EXPECT_EQ(replaceFirst("x http://127.0.0.1:5", "http://127.0.0.1:", "http://192.168.0.1:"),
            "x http://192.168.0.1:5");
  EXPECT_EQ(replaceFirst("http://10.0.0.1:5/t", "http://127.0.0.1:", "http://192.168.0.1:"), "http://10.0.0.1:5/t");
  EXPECT_EQ(replaceFirst("", "http://127.0.0.1:", "http://192.168.0.1:"), "");
}

}  // namespace
}  // namespace peers
