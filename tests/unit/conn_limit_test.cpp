#include "net/conn_limit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using net::ConnLimit;
namespace ip = boost::asio::ip;

ip::address addr(const char* s) { return ip::make_address(s); }

// Takes connections from `from` until one is refused (at most `most`); answers how many were
// admitted and keeps their slots in `held`.
std::size_t fill(ConnLimit& lim, const char* from, std::size_t most, std::vector<ConnLimit::Slot>& held,
                 ConnLimit::Refused& why) {
  for (std::size_t i = 0; i < most; ++i) {
    auto s = lim.take(addr(from), why);
    if (!s) return i;
    held.push_back(std::move(s));
  }
  why = ConnLimit::Refused::none;
  return most;
}

}  // namespace

TEST(ConnLimit, CapsFollowTheDescriptorLimit) {
  struct Case {
    std::optional<std::uint64_t> fds;
    std::size_t total, perAddress;
  };
  const Case cases[] = {
      {1024, 384, 256},      // (1024 - 256) / 2: the whole table the hub gets on a default Linux
      {2048, 896, 256},      // the C runtime's file table on Windows
      {96, 36, 36},          // a quarter kept when the limit is small; no address above the total
      {20000, 8192, 256},    // a large limit: the most a hall is given
      {std::nullopt, 8192, 256},
      {10, 16, 16},          // never below the least
  };
  for (const auto& c : cases) {
    const auto caps = ConnLimit::forDescriptors(c.fds);
    EXPECT_EQ(caps.total, c.total) << (c.fds ? std::to_string(*c.fds) : "none");
    EXPECT_EQ(caps.perAddress, c.perAddress) << (c.fds ? std::to_string(*c.fds) : "none");
  }
}

TEST(ConnLimit, OneAddressStopsAtItsCapOthersGoOn) {
  auto lim = ConnLimit::make({4, 100}, false);
  std::vector<ConnLimit::Slot> held;
  auto why = ConnLimit::Refused::none;
  EXPECT_EQ(fill(*lim, "10.0.0.1", 10, held, why), 4u);
  EXPECT_EQ(why, ConnLimit::Refused::address);
  EXPECT_EQ(fill(*lim, "10.0.0.2", 10, held, why), 4u) << "another address has its own count";
  // The same address in its IPv4-mapped form is the same client.
  EXPECT_FALSE(lim->take(addr("::ffff:10.0.0.1"), why));
  EXPECT_EQ(lim->open(), 8u);
  held.erase(held.begin());  // one of 10.0.0.1's closes
  EXPECT_EQ(lim->open(), 7u);
  EXPECT_TRUE(lim->take(addr("10.0.0.1"), why)) << "a closed connection's place is free again";
}

TEST(ConnLimit, LoopbackCountsOnlyInTheTotalUnlessInTestMode) {
  std::vector<ConnLimit::Slot> held;
  auto why = ConnLimit::Refused::none;
  auto lim = ConnLimit::make({4, 12}, false);
  EXPECT_EQ(fill(*lim, "127.0.0.1", 20, held, why), 12u) << "this computer: no address cap";
  EXPECT_EQ(why, ConnLimit::Refused::port);
  held.clear();
  EXPECT_EQ(lim->open(), 0u);
  auto testLim = ConnLimit::make({4, 12}, true);
  EXPECT_EQ(fill(*testLim, "127.0.0.1", 20, held, why), 4u) << "with test-ips set every client is counted";
  EXPECT_EQ(why, ConnLimit::Refused::address);
}

TEST(ConnLimit, TheLastSlotsGoToAddressesThatHoldFew) {
  // 100 slots: an address holding n is refused unless more than min(8 n, 25) are free.
  auto lim = ConnLimit::make({256, 100}, false);
  std::vector<ConnLimit::Slot> held;
  auto why = ConnLimit::Refused::none;
  EXPECT_EQ(fill(*lim, "10.0.1.1", 100, held, why), 75u) << "a heavy holder stops with 25 free";
  EXPECT_EQ(why, ConnLimit::Refused::port);
  EXPECT_EQ(fill(*lim, "10.0.1.2", 100, held, why), 3u) << "8 n < free: 0, 1 and 2 more; 3 is refused at 22 free";
  // Addresses that come fresh still get in until the very last slot.
  std::size_t fresh = 0;
  for (int i = 0; i < 40; ++i) {
    auto s = lim->take(addr(("10.0.2." + std::to_string(i + 1)).c_str()), why);
    if (!s) break;
    held.push_back(std::move(s));
    ++fresh;
  }
  EXPECT_EQ(lim->open(), 100u);
  EXPECT_EQ(fresh, 22u);
  EXPECT_FALSE(lim->take(addr("10.0.3.1"), why));
  EXPECT_EQ(why, ConnLimit::Refused::port);
}

TEST(ConnLimit, SlotsMoveAndGiveBackOnce) {
  auto lim = ConnLimit::make({2, 10}, false);
  auto why = ConnLimit::Refused::none;
  ConnLimit::Slot a = lim->take(addr("10.0.0.9"), why);
  ASSERT_TRUE(a);
  ConnLimit::Slot b = std::move(a);  // a connection moved to another loop keeps its count
  EXPECT_FALSE(a);
  EXPECT_EQ(lim->open(), 1u);
  ConnLimit::Slot c = lim->take(addr("10.0.0.9"), why);
  b = std::move(c);  // the place b held is given back, c's taken over
  EXPECT_EQ(lim->open(), 1u);
  b = ConnLimit::Slot();
  EXPECT_EQ(lim->open(), 0u);
  std::vector<ConnLimit::Slot> held;
  EXPECT_EQ(fill(*lim, "10.0.0.9", 5, held, why), 2u) << "nothing left behind";
}
