#include "base/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Every item runs exactly once, whether the helper runs at once on its own thread, starts
// only after the call has returned (its pool busy), or is not given at all.
TEST(ForEachIndex, EveryItemOnceHoweverTheHelperRuns) {
  for (std::size_t n : {0u, 1u, 2u, 1000u}) {
    for (int mode = 0; mode < 3; ++mode) {
      std::vector<std::atomic<int>> seen(n);
      std::vector<std::thread> started;
      std::vector<std::function<void()>> late;
      parallel::Spawn spawn;
      if (mode == 0) spawn = [&started](std::function<void()> f) { started.emplace_back(std::move(f)); };
      if (mode == 1) spawn = [&late](std::function<void()> f) { late.push_back(std::move(f)); };
      parallel::forEachIndex(n, [&seen](std::size_t i) { seen[i].fetch_add(1); }, spawn);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << "n " << n << " mode " << mode << " item " << i;
      for (auto& t : started) t.join();
      for (auto& f : late) f();  // finds nothing left and touches nothing of the call's
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1);
    }
  }
}

// An item that throws: the call throws it once all taken items have ended.
TEST(ForEachIndex, AThrowingItemIsThrownAgainAfterTheRest) {
  std::atomic<int> ran{0};
  std::vector<std::thread> started;
  const parallel::Spawn spawn = [&started](std::function<void()> f) { started.emplace_back(std::move(f)); };
  EXPECT_THROW(parallel::forEachIndex(
                   100,
                   [&ran](std::size_t i) {
                     ran.fetch_add(1);
                     if (i == 37) throw std::runtime_error("no");
                   },
                   spawn),
               std::runtime_error);
  for (auto& t : started) t.join();
  EXPECT_EQ(ran.load(), 100);
}

// Items added one by one while tasks take them: every item runs exactly once, whether its task
// runs at once on a thread of its own, only after finish() (its pool busy), or not at all;
// drop() runs none of those left and still waits for the one running.
TEST(Backlog, EveryItemOnceHoweverTheTasksRun) {
  for (int mode = 0; mode < 3; ++mode) {
    std::vector<std::atomic<int>> seen(500);
    std::vector<std::thread> started;
    std::vector<std::function<void()>> late;
    parallel::Spawn spawn;
    if (mode == 0) spawn = [&started](std::function<void()> f) { started.emplace_back(std::move(f)); };
    if (mode == 1) spawn = [&late](std::function<void()> f) { late.push_back(std::move(f)); };
    {
      parallel::Backlog b(spawn);
      for (std::size_t i = 0; i < seen.size(); ++i) b.add([&seen, i] { seen[i].fetch_add(1); });
      b.finish();
      for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "mode " << mode << " item " << i;
    }
    for (auto& t : started) t.join();
    for (auto& f : late) f();  // the backlog is gone: they find nothing and touch nothing
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1);
  }

  std::vector<std::function<void()>> late;
  std::atomic<int> ran{0};
  parallel::Backlog b([&late](std::function<void()> f) { late.push_back(std::move(f)); });
  b.add([&ran] { ran.fetch_add(1); });
  b.add([&ran] { ran.fetch_add(1); });
  late[0]();
  b.drop();
  late[1]();
  EXPECT_EQ(ran.load(), 1);
}

TEST(Backlog, AThrowingItemIsThrownAgainByFinish) {
  parallel::Backlog b({});
  int ran = 0;
  for (int i = 0; i < 10; ++i)
    b.add([&ran, i] {
      ++ran;
      if (i == 3) throw std::runtime_error("no");
    });
  EXPECT_THROW(b.finish(), std::runtime_error);
  EXPECT_EQ(ran, 10);
  EXPECT_NO_THROW(b.finish());
}

}  // namespace
