#include "net/stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An out that keeps what the pump gave it: the records of each send and the send's `more`.
struct RecordingOut {
  struct Sent {
    std::vector<std::string> records;
    bool more;
  };
  std::vector<std::string> put_;
  std::vector<Sent> sent;
  bool failAt = false;  // the client is gone after the first send

  void put(net::SubQueue::Item rec) { put_.push_back(*rec); }
  void put(std::string rec) { put_.push_back(std::move(rec)); }
  bool pending() const { return !put_.empty(); }
  asio::awaitable<bool> send(bool more) {
    sent.push_back({std::move(put_), more});
    put_.clear();
    co_return !failAt;
  }
};

net::SubQueue::Item rec(const char* s) { return std::make_shared<const std::string>(s); }

std::vector<RecordingOut::Sent> pumpAll(net::Batching batching, std::vector<const char*> queued,
                                        net::Clock::duration keepalive, bool failAt = false) {
  asio::io_context io;
  auto q = net::SubQueue::make(io.get_executor(), 16);
  for (const char* s : queued) q->offer(rec(s));
  RecordingOut out;
  out.failAt = failAt;
  auto src = net::QueueSource(*q, keepalive, batching, [] { return std::string("ka"); });
  asio::co_spawn(io, net::pump(src, out), asio::detached);
  // Once the queued records are out (and a tick has come, for a short keepalive), the queue
  // closes and the pump must end by itself.
  asio::steady_timer later(io, keepalive < 1s ? 50ms : 0ms);
  later.async_wait([&](auto) { q->close(); });
  io.run_for(5s);
  EXPECT_TRUE(io.stopped()) << "the pump did not end after the close";
  return out.sent;
}

// A run of queued records goes out one write each, every write but the run's last saying that
// more follow at once, so that the system may merge them; the last pushes everything out. A
// keepalive, and a gathered write of all that was queued, are always pushed.
TEST(StreamPump, WritesSayMoreOnlyWhileTheQueueHoldsRecords) {
  using V = std::vector<std::string>;
  auto each = pumpAll(net::Batching::kEach, {"a", "b", "c"}, 1h);
  ASSERT_EQ(each.size(), 3u);
  EXPECT_EQ(each[0].records, V{"a"});
  EXPECT_TRUE(each[0].more);
  EXPECT_EQ(each[1].records, V{"b"});
  EXPECT_TRUE(each[1].more);
  EXPECT_EQ(each[2].records, V{"c"});
  EXPECT_FALSE(each[2].more);

  auto all = pumpAll(net::Batching::kAll, {"a", "b", "c"}, 1h);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].records, (V{"a", "b", "c"}));
  EXPECT_FALSE(all[0].more);

  auto tick = pumpAll(net::Batching::kEach, {"a"}, 5ms);
  ASSERT_GE(tick.size(), 2u);
  EXPECT_EQ(tick[0].records, V{"a"});
  EXPECT_FALSE(tick[0].more);
  for (std::size_t i = 1; i < tick.size(); ++i) {
    EXPECT_EQ(tick[i].records, V{"ka"});
    EXPECT_FALSE(tick[i].more);
  }
}

// A failed write ends the pump at once, with records still queued.
TEST(StreamPump, EndsOnAFailedWrite) {
  auto sent = pumpAll(net::Batching::kEach, {"a", "b", "c"}, 1h, true);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].more);
}

// What a client that reads nothing holds: the records its write took stay counted in the
// queue's bytes while that write is pending, so the queue refuses past its byte bound even
// though it looks empty; they are given back once the write is done.
TEST(StreamPump, RecordsBeingWrittenStayCountedUntilWritten) {
  asio::io_context io;
  const std::size_t big = 4096;
  auto sized = [](std::size_t n) {
    std::string s;
    s.reserve(n);
    s.assign(n, 'x');
    return std::make_shared<const std::string>(std::move(s));
  };
  // A write that ends only when the test opens the gate.
  struct GatedOut {
    asio::steady_timer& gate;
    std::vector<net::SubQueue::Item> held;
    int sends = 0;
    void put(net::SubQueue::Item r) { held.push_back(std::move(r)); }
    void put(std::string) {}
    bool pending() const { return !held.empty(); }
    asio::awaitable<bool> send(bool) {
      ++sends;
      co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
      held.clear();
      co_return true;
    }
  };
  for (const auto batching : {net::Batching::kAll, net::Batching::kEach}) {
    asio::steady_timer gate(io, net::Clock::time_point::max());
    auto q = net::SubQueue::make(io.get_executor(), 16, 2 * big);
    GatedOut out{gate, {}, 0};
    auto src = net::QueueSource(*q, 1h, batching, [] { return std::string("ka"); });
    ASSERT_TRUE(q->offer(sized(big)));
    ASSERT_TRUE(q->offer(sized(big)));
    bool ended = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await net::pump(src, out);
      ended = true;
    }, asio::detached);
    io.restart();
    io.poll();  // the pump takes what its batching takes and its write stalls
    EXPECT_EQ(out.sends, 1);
    EXPECT_EQ(q->bytes(), 2 * big);
    EXPECT_FALSE(q->offer(sized(16))) << "a stalled write's records must still count";
    gate.cancel();  // the write ends
    io.poll();
    if (batching == net::Batching::kEach) {
      // The second record is under way now; the first one's bytes are back.
      EXPECT_EQ(out.sends, 2);
      EXPECT_EQ(q->bytes(), big);
      gate.cancel();
      io.poll();
    }
    EXPECT_EQ(q->bytes(), 0u);
    EXPECT_TRUE(q->offer(sized(2 * big)));
    io.poll();
    q->close();
    gate.cancel();
    io.poll();
    EXPECT_TRUE(ended);
    EXPECT_EQ(q->bytes(), 0u);
  }
}

// Whole-second periods tick on whole seconds of the clock, so that the streams of a loop due
// in the same second share one wake-up; the period itself is kept exactly, and a period below
// a second is not moved.
TEST(StreamTicker, WholeSecondPeriodsTickOnTheSecondGrid) {
  const auto before = net::Clock::now();
  net::Ticker t(25s);
  const auto first = t.next();
  EXPECT_EQ(first.time_since_epoch() % 1s, net::Clock::duration::zero());
  EXPECT_GE(first, before + 25s);
  EXPECT_LT(first, net::Clock::now() + 26s);
  t.advance();
  EXPECT_EQ(t.next() - first, 25s);

  const auto shortBefore = net::Clock::now();
  net::Ticker fast(5ms);
  EXPECT_GE(fast.next(), shortBefore + 5ms);
  EXPECT_LE(fast.next(), net::Clock::now() + 5ms);
}

}  // namespace
