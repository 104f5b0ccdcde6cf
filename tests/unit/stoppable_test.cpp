#include "net/stoppable.hpp"

#include "net/queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// What happened to a writer run under a StopSignal.
struct Outcome {
  bool started = false;
  std::string wake;  // how its queue wait ended
  bool returned = false;
  bool threw = false;
};

asio::awaitable<void> writer(std::shared_ptr<net::SubQueue> q, Outcome& out) {
  out.started = true;
  const auto wake = co_await q->waitUntil(net::SubQueue::Clock::now() + 10s);
  out.wake = wake == net::SubQueue::Wake::kItem ? "item" : wake == net::SubQueue::Wake::kClosed ? "closed" : "timeout";
}

// Runs the writer under `stop`; `when` decides when stop() is called relative to it.
enum class When { kBeforeStart, kBeforeFirstWait, kWhileWaiting, kNever };

Outcome run(When when) {
  asio::io_context io;
  auto q = net::SubQueue::make(io.get_executor(), 4);
  net::StopSignal stop;
  Outcome out;
  if (when == When::kBeforeStart) stop.stop();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (when == When::kBeforeFirstWait) asio::post(io, [&] { stop.stop(); });
        try {
          co_await net::runUntilStopped(writer(q, out), stop);
        } catch (const std::exception&) {
          out.threw = true;
        }
        out.returned = true;
      },
      asio::detached);
  asio::steady_timer t(io, 30ms);
  t.async_wait([&](auto) {
    if (when == When::kWhileWaiting) stop.stop();
    if (when == When::kNever) q->offer(std::make_shared<const std::string>("x"));
  });
  io.run_for(5s);
  return out;
}

}  // namespace

TEST(RunUntilStopped, EndsTheTaskWhereverTheStopLands) {
  struct Case {
    const char* name;
    When when;
    bool started;
    std::string wake;  // "" when the wait never ended normally
  };
  const Case cases[] = {
      {"stopped before it starts: never runs", When::kBeforeStart, false, ""},
      {"stopped while waiting: the wait answers closed", When::kWhileWaiting, true, "closed"},
      {"never stopped: ends by itself", When::kNever, true, "item"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.when);
    EXPECT_TRUE(o.returned) << c.name;
    EXPECT_FALSE(o.threw) << c.name;
    EXPECT_EQ(o.started, c.started) << c.name;
    EXPECT_EQ(o.wake, c.wake) << c.name;
  }
  // Between being handed over and its first wait: it ends without a wait answered normally,
  // or with its wait closed, and without an error reaching the caller.
  const Outcome early = run(When::kBeforeFirstWait);
  EXPECT_TRUE(early.returned);
  EXPECT_FALSE(early.threw);
  EXPECT_TRUE(early.wake.empty() || early.wake == "closed") << early.wake;
}

// A stop after the task has ended (its queue and frame gone) reaches nothing.
TEST(RunUntilStopped, StopAfterTheEndIsHarmless) {
  asio::io_context io;
  net::StopSignal stop;
  bool returned = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        {
          auto q = net::SubQueue::make(io.get_executor(), 4);
          Outcome out;
          q->offer(std::make_shared<const std::string>("x"));
          co_await net::runUntilStopped(writer(q, out), stop);
        }
        stop.stop();
        returned = true;
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(returned);
  EXPECT_TRUE(stop.stopped());
}
