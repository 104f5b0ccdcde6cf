#include "peers/discovery.hpp"

#include <gtest/gtest.h>

namespace peers {
namespace {

std::vector<std::string> subnet(const std::string& prefix) {
  std::vector<std::string> out;
  for (int n = 1; n <= 254; ++n) out.push_back(prefix + std::to_string(n));
  return out;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FindCandidates, TestFindIsTakenAsItStands) {
  const std::vector<std::string> own{"192.168.1.5"};
  EXPECT_EQ(findCandidates("127.0.0.3,127.0.0.2,,x y", "192.168.1.5", own),
            (std::vector<std::string>{"127.0.0.3", "127.0.0.2", "", "x y"}));
}

TEST(FindCandidates, TestIpsGiveTheOwnAddressesThemselves) {
  const std::vector<std::string> own{"127.0.0.2", "127.0.0.3", "10.0.0.1", "10.0.1.1", "not an address"};
  EXPECT_EQ(findCandidates("", "127.0.0.2,127.0.0.3,10.0.0.1,10.0.1.1,not an address", own), own);
}

TEST(FindCandidates, SubnetsOfTheFirstThreeAddresses) {
  struct Case {
    std::vector<std::string> own;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"192.168.1.5"}, subnet("192.168.1.")},
      // Two addresses in one /24: that subnet once.
      {{"192.168.1.5", "192.168.1.77"}, subnet("192.168.1.")},
      {{"192.168.1.5", "10.0.3.4"}, concat({subnet("192.168.1."), subnet("10.0.3.")})},
      // A fourth address is never swept.
      {{"192.168.1.5", "10.0.3.4", "172.16.9.1", "172.20.0.1"},
       concat({subnet("192.168.1."), subnet("10.0.3."), subnet("172.16.9.")})},
      // IPv4-mapped IPv6 counts as IPv4; plain IPv6 and text that is no address do not, and
      // they still take one of the three places.
      {{"::ffff:10.1.2.3", "fe80::1", "bogus", "192.168.0.1"}, subnet("10.1.2.")},
  };
  for (const auto& c : cases) EXPECT_EQ(findCandidates("", "", c.own), c.want) << c.own.size();
}

TEST(PingFromHub, StatusAndQuotedHubWithinTheFirst256Bytes) {
  struct Case {
    int status;
    std::string head;
    bool hub;
  };
  const Case cases[] = {
      {200, R"({"hub":1})", true},
      {200, R"({"hub":1,"mat":3,"name":"x","role":"mat"})", true},
      {200, R"({"name":"hub"})", true},  // the rule is the quoted text, wherever it stands
      {200, R"({"hubs":[]})", false},
      {200, "hub", false},
      {404, R"({"hub":1})", false},
      {204, R"({"hub":1})", false},
      {200, std::string(251, ' ') + R"("hub")", true},   // ends at byte 256
      {200, std::string(252, ' ') + R"("hub")", false},  // would end at byte 257
  };
  for (const auto& c : cases) EXPECT_EQ(pingFromHub(c.status, c.head), c.hub) << c.status << " " << c.head;
}

}  // namespace
}  // namespace peers
