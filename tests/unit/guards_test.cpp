/*
 * Checks the guards around the server's streams: a counter per key, the loopback test, the
 * cross-origin headers and the admission object built on the counter. A StreamAdmission takes its
 * place in a shared IpLimit when constructed and gives it back when destroyed, so the tests read
 * keys(), the number of keys still counted, to see what remains.
 */
#include "net/guards.hpp"

#include "net/stream.hpp"

#include <gtest/gtest.h>

TEST(IpLimit, CountsPerKeyUpToTheMaximum) {
  net::IpLimit lim;
  EXPECT_TRUE(lim.take("10.0.0.1", 3));
  EXPECT_TRUE(lim.take("10.0.0.1", 3));
  EXPECT_TRUE(lim.take("10.0.0.1", 3));
  // The refused take must not be counted. Otherwise the count would be 4, one free would bring it
  // to 3, and the next take would be refused too.
  EXPECT_FALSE(lim.take("10.0.0.1", 3));
  EXPECT_TRUE(lim.take("10.0.0.2", 3)) << "another key has its own count";
  lim.free("10.0.0.1");
  EXPECT_TRUE(lim.take("10.0.0.1", 3)) << "a freed slot can be taken again";
  EXPECT_FALSE(lim.take("10.0.0.1", 3));
  EXPECT_EQ(lim.keys(), 2u);
}

TEST(IpLimit, KeyLeavesWithItsLastStream) {
  net::IpLimit lim;
  ASSERT_TRUE(lim.take("a#3", 6));
  ASSERT_TRUE(lim.take("a#3", 6));
  lim.free("a#3");
  EXPECT_EQ(lim.keys(), 1u);
  lim.free("a#3");
  EXPECT_EQ(lim.keys(), 0u);
  lim.free("a#3");  // a missing key stays missing
  lim.free("never");
  EXPECT_EQ(lim.keys(), 0u);
  EXPECT_FALSE(lim.take("x", 0)) << "a maximum of 0 admits nothing";
  EXPECT_EQ(lim.keys(), 0u);
}

TEST(IsLocal, OnlyLoopbackAddresses) {
  struct Case {
    const char* addr;
    bool local;
  };
  // The address must be bare: a port, brackets or a host name gives false. An IPv4 address mapped
  // into IPv6 is judged by its IPv4 part.
  const Case cases[] = {
      {"127.0.0.1", true},       {"127.200.3.4", true},  {"::1", true},           {"::ffff:127.0.0.1", true},
      {"192.168.0.1", false},    {"10.0.0.5", false},    {"::ffff:10.0.0.5", false}, {"fe80::1", false},
      {"::", false},             {"0.0.0.0", false},     {"localhost", false},    {"", false},
      {"127.0.0.1:5000", false}, {"[::1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::isLocal(c.addr, false), c.local) << c.addr;
}

TEST(IsLocal, NobodyIsLocalInTestMode) {
  for (const char* a : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) EXPECT_FALSE(net::isLocal(a, true)) << a;
}

TEST(Cors, SetsTheFiveHeadersReplacingEarlierValues) {
  net::Response w;
  w.header().add("Access-Control-Allow-Origin", "https://x.example");
  w.header().add("Access-Control-Allow-Origin", "https://y.example");
  net::cors(w);
  const std::pair<const char*, const char*> want[] = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "*"},
      {"Access-Control-Allow-Private-Network", "true"},
      {"Access-Control-Max-Age", "600"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(w.header().get(k), v) << k;
  // get() gives a single value, so a leftover from the two earlier adds shows only when the fields
  // are counted.
  int origins = 0;
  for (const auto& [k, v] : w.header().all()) origins += net::iequals(k, "Access-Control-Allow-Origin");
  EXPECT_EQ(origins, 1);
}

TEST(StreamAdmission, CountsHallClientsAndUndoesInReverseOrder) {
  net::IpLimit lim;
  std::vector<std::string> events;
  {
    // The block destroys its objects in reverse order. The refused c must give nothing back, b
    // returns its place, and a runs its callback while still holding the last one, hence "counted
    // 1"; freeing first would give 0.
    net::StreamAdmission a(lim, "10.0.0.1", "10.0.0.1#3", 2, false);
    ASSERT_TRUE(a.admitted());
    EXPECT_TRUE(a.joined(true, [&] { events.push_back("leave, counted " + std::to_string(lim.keys())); }));
    net::StreamAdmission b(lim, "10.0.0.1", "10.0.0.1#3", 2, false);
    ASSERT_TRUE(b.admitted());
    EXPECT_FALSE(b.joined(false, [&] { events.push_back("never joined"); })) << "the producer refused";
    net::StreamAdmission c(lim, "10.0.0.1", "10.0.0.1#3", 2, false);
    EXPECT_FALSE(c.admitted()) << "two streams are the maximum";
    net::StreamAdmission local(lim, "127.0.0.1", "127.0.0.1#3", 0, false);
    EXPECT_TRUE(local.admitted()) << "this computer is not counted";
    net::StreamAdmission tested(lim, "127.0.0.1", "127.0.0.1#3", 0, true);
    EXPECT_FALSE(tested.admitted()) << "in test mode loopback is counted like a hall device";
  }
  // The registration is undone while the count is still held; afterwards nothing is left.
  EXPECT_EQ(events, std::vector<std::string>{"leave, counted 1"});
  EXPECT_EQ(lim.keys(), 0u);
}
