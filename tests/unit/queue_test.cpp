#include "net/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <string>
#include <thread>

namespace {

using Item = net::SubQueue::Item;

Item rec(int i) { return std::make_shared<const std::string>(std::to_string(i)); }

// Offers and pops in bursts of various sizes against a model FIFO: the order, the capacity
// refusals and the sizes must match whatever the queue's storage does inside (growing from
// nothing, wrapping around, growing while wrapped).
TEST(SubQueueOrder, MatchesAFifoThroughGrowthAndWrap) {
  struct Case {
    std::size_t capacity;
    std::vector<std::pair<int, int>> bursts;  // (offers, pops)
  };
  const Case cases[] = {
      {1, {{1, 0}, {1, 1}, {2, 1}, {0, 1}}},
      {3, {{2, 1}, {2, 1}, {2, 2}, {5, 4}}},
      {5, {{3, 2}, {3, 1}, {4, 4}, {1, 0}, {6, 9}}},
      {64, {{3, 2}, {5, 5}, {40, 10}, {40, 60}, {70, 20}, {0, 64}}},
      {256, {{1, 1}, {7, 3}, {300, 100}, {100, 300}}},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    auto q = net::SubQueue::make(io.get_executor(), c.capacity);
    std::deque<Item> model;
    int next = 0;
    for (const auto& [offers, pops] : c.bursts) {
      for (int i = 0; i < offers; ++i) {
        auto r = rec(next++);
        const bool room = model.size() < c.capacity;
        EXPECT_EQ(q->offer(r), room) << "capacity " << c.capacity;
        if (room) model.push_back(r);
      }
      for (int i = 0; i < pops; ++i) {
        auto got = q->pop();
        if (model.empty()) {
          EXPECT_FALSE(got) << "capacity " << c.capacity;
          continue;
        }
        ASSERT_TRUE(got) << "capacity " << c.capacity;
        EXPECT_EQ(got->get(), model.front().get()) << "capacity " << c.capacity;
        model.pop_front();
      }
      EXPECT_EQ(q->size(), model.size()) << "capacity " << c.capacity;
    }
  }
}

// offerAll lands its items in order behind what is queued, also when they make the storage
// grow while it is wrapped, and a batch that does not fit changes nothing.
TEST(SubQueueOrder, OfferAllKeepsOrderAcrossGrowth) {
  boost::asio::io_context io;
  auto q = net::SubQueue::make(io.get_executor(), 10);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q->offer(rec(i)));
  ASSERT_TRUE(q->pop());
  ASSERT_TRUE(q->pop());  // one left, not at the start of the storage
  std::vector<Item> batch;
  for (int i = 3; i < 9; ++i) batch.push_back(rec(i));
  ASSERT_TRUE(q->offerAll(batch));
  std::vector<Item> tooMany(4, rec(99));
  EXPECT_FALSE(q->offerAll(tooMany));
  EXPECT_EQ(q->size(), 7u);
  for (int i = 2; i < 9; ++i) {
    auto got = q->pop();
    ASSERT_TRUE(got);
    EXPECT_EQ(**got, std::to_string(i));
  }
  EXPECT_FALSE(q->pop());
}

// A taken item is released by the queue at once: a record is not kept alive by a slot that
// was popped.
TEST(SubQueueOrder, PopReleasesTheRecord) {
  boost::asio::io_context io;
  auto q = net::SubQueue::make(io.get_executor(), 4);
  auto r = rec(1);
  ASSERT_TRUE(q->offer(r));
  EXPECT_EQ(r.use_count(), 2);
  { auto got = q->pop(); }
  EXPECT_EQ(r.use_count(), 1);
}

// A wake-up from a thread other than the reader's still reaches the waiting reader.
TEST(SubQueueOrder, OfferFromAnotherThreadWakesTheReader) {
  boost::asio::io_context io;
  auto q = net::SubQueue::make(io.get_executor(), 4);
  net::SubQueue::Wake wake = net::SubQueue::Wake::kTimeout;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        wake = co_await q->waitUntil(net::SubQueue::Clock::now() + std::chrono::seconds(30));
      },
      boost::asio::detached);
  io.poll();  // runs the reader until it waits
  std::thread producer([&] { q->offer(rec(7)); });
  producer.join();
  io.run();
  EXPECT_EQ(wake, net::SubQueue::Wake::kItem);
}

// The close hook runs once, later, on the queue's executor (never inside close(), whose
// caller holds its store's mutex); a hook set on a closed queue runs too, and one cleared
// before its turn does not run.
TEST(SubQueueClose, HookRunsOnTheExecutorAfterTheClose) {
  boost::asio::io_context io;
  auto q = net::SubQueue::make(io.get_executor(), 4);
  int runs = 0;
  q->onClose([&] { ++runs; });
  io.poll();
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(q->close());
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(q->close());
  io.restart();
  io.poll();
  EXPECT_EQ(runs, 1);

  int late = 0;
  q->onClose([&] { ++late; });
  io.restart();
  io.poll();
  EXPECT_EQ(late, 1);

  auto q2 = net::SubQueue::make(io.get_executor(), 4);
  int cleared = 0;
  q2->onClose([&] { ++cleared; });
  q2->close();
  q2->onClose(nullptr);
  io.restart();
  io.poll();
  EXPECT_EQ(cleared, 0);
}

}  // namespace
