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

// A record of `n` bytes of room (its string's capacity, what the queue counts).
Item sized(std::size_t n) {
  std::string s;
  s.reserve(n);
  s.assign(n, 'x');
  return std::make_shared<const std::string>(std::move(s));
}

// The byte bound beside the count: an offer that would take the queue's bytes past the bound
// is refused like one to a full queue, whatever room the count leaves; bytes come back when
// an item is popped, or, for one taken, only when its writer says it was written.
TEST(SubQueueBytes, OffersRefusedPastTheBoundUntilBytesComeBack) {
  struct Step {
    char op;        // 'o' offer, 'p' pop, 't' take, 'w' written (all taken so far)
    std::size_t n;  // bytes of the offered record
    bool ok;        // the offer's answer
  };
  struct Case {
    const char* name;
    std::size_t bound;
    std::vector<Step> steps;
  };
  const std::size_t big = 4096;  // above the short-string room, so capacity() is the size
  const Case cases[] = {
      {"exactly the bound fits an empty queue", big, {{'o', big, true}, {'o', big, false}}},
      {"one byte over never fits", big, {{'o', big + 1, false}, {'o', big, true}}},
      {"the sum counts", 3 * big, {{'o', big, true}, {'o', big, true}, {'o', big + 1, false}, {'o', big, true}}},
      {"a pop gives its bytes back", 2 * big, {{'o', big, true}, {'o', big, true}, {'o', big, false},
                                               {'p', 0, true}, {'o', big, true}, {'o', big, false}}},
      {"a taken record holds its bytes until written", 2 * big,
       {{'o', big, true}, {'o', big, true}, {'t', 0, true}, {'o', big, false}, {'w', 0, true}, {'o', big, true}}},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    auto q = net::SubQueue::make(io.get_executor(), 64, c.bound);
    std::size_t queued = 0, taken = 0, expectBytes = 0;
    std::deque<std::size_t> sizes;
    for (const auto& st : c.steps) {
      switch (st.op) {
        case 'o': {
          auto r = sized(st.n);
          ASSERT_EQ(net::SubQueue::bytesOf(r), st.n) << c.name;
          EXPECT_EQ(q->offer(r), st.ok) << c.name << ": offer of " << st.n;
          if (st.ok) {
            ++queued;
            sizes.push_back(st.n);
            expectBytes += st.n;
          }
          break;
        }
        case 'p':
          ASSERT_TRUE(q->pop()) << c.name;
          --queued;
          expectBytes -= sizes.front();
          sizes.pop_front();
          break;
        case 't':
          ASSERT_TRUE(q->take()) << c.name;
          --queued;
          taken += sizes.front();
          sizes.pop_front();
          break;
        case 'w':
          q->written(taken);
          expectBytes -= taken;
          taken = 0;
          break;
      }
      EXPECT_LE(q->bytes(), c.bound) << c.name;
      EXPECT_EQ(q->bytes(), expectBytes) << c.name;
      EXPECT_EQ(q->size(), queued) << c.name;
    }
  }
}

// offerAll weighs the whole batch against the bytes left: all or nothing, the count's room
// notwithstanding.
TEST(SubQueueBytes, OfferAllIsRefusedWholeWhenTheBatchBytesDoNotFit) {
  boost::asio::io_context io;
  const std::size_t big = 4096;
  auto q = net::SubQueue::make(io.get_executor(), 100, 5 * big);
  ASSERT_TRUE(q->offer(sized(big)));
  std::vector<Item> batch{sized(big), sized(big), sized(big), sized(big) };
  ASSERT_TRUE(q->offerAll(batch));  // exactly the bound
  EXPECT_FALSE(q->offerAll(std::vector<Item>{sized(16)}));
  ASSERT_TRUE(q->pop());
  std::vector<Item> over{sized(big / 2), sized(big / 2 + 1)};
  EXPECT_FALSE(q->offerAll(over));
  EXPECT_EQ(q->size(), 4u);
  EXPECT_EQ(q->bytes(), 4 * big);
  std::vector<Item> fits{sized(big / 2), sized(big / 2)};
  EXPECT_TRUE(q->offerAll(fits));
  EXPECT_EQ(q->bytes(), 5 * big);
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
