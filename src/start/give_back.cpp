#include "start/give_back.hpp"

#include "base/log.hpp"
#include "host/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <string>

namespace start {

namespace asio = boost::asio;

namespace {

constexpr int kQuietPeriods = 4;

// On the pool: the allocator's answer, and the giving back when it is worth it. Answers the
// resident size afterwards (the new low mark) and whether memory was given back.
struct Checked {
  std::size_t resident = 0;
  bool gaveBack = false;
  std::size_t before = 0;
};

Checked checkAndGiveBack() {
  Checked c;
  c.before = platform::residentBytes();
  const auto idle = platform::idleHeapBytes();
  // Where the allocator cannot tell (Windows' heap), the grown size is reason enough.
  if (!idle || *idle >= kGiveBackFrom) {
    platform::giveBackMemory();
    c.gaveBack = true;
  }
  c.resident = platform::residentBytes();
  return c;
}

}  // namespace

asio::awaitable<void> giveBackFreedMemory(asio::thread_pool& pool) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The lowest resident size seen: the hub at rest.
  std::size_t low = platform::residentBytes();
  if (low == 0) co_return;  // the system does not tell: nothing to go by
  // Periods to wait before asking again after an answer that there was little to give back:
  // memory in use (a large programme, connections still open) is freed later without the
  // resident size moving, so the question is asked again, only less often.
  int quiet = 0;
  for (;;) {
    timer.expires_after(kGiveBackEvery);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::size_t now = platform::residentBytes();
    low = std::min(low, now);
    if (now < low + kGiveBackFrom) {
      quiet = 0;
      continue;
    }
    if (quiet > 0) {
      --quiet;
      continue;
    }
    Checked c;
    try {
      c = co_await asio::co_spawn(pool, []() -> asio::awaitable<Checked> { co_return checkAndGiveBack(); },
                                  asio::use_awaitable);
    } catch (const std::exception& e) {
      hublog::line(std::string("memory: giving back failed: ") + e.what());
      continue;
    }
    if (c.gaveBack && c.before > c.resident + kGiveBackFrom)
      hublog::line("memory: " + std::to_string((c.before - c.resident) >> 20) + " MiB given back, " +
                   std::to_string(c.resident >> 20) + " MiB resident");
    if (!c.gaveBack) quiet = kQuietPeriods;
  }
}

}  // namespace start
