// Pacing between the hub's I/O loops.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace net {

// Waits until every other loop of `loops` has run what was queued on it before the call, and
// resumes on the caller's own loop. A producer (a relay publish, a board post) calls it after
// a fan-out that found a reader falling behind. On one loop a sender can never run ahead of
// the streams it feeds: they take turns on the same thread. Streams on another loop are woken
// through that loop's queue, and without this a sender on a lightly loaded loop would refill
// their queues faster than their busy loop empties them, so they would lose records (or, for
// boards, be dropped) although their clients read everything. Only loop queues are waited
// for, never a client's socket: a client that stops reading costs a sender at most the time
// the loops take to run what they have queued.
inline boost::asio::awaitable<void> catchUp(const std::vector<boost::asio::any_io_executor>& loops) {
  if (loops.size() < 2) co_return;
  const auto self = co_await boost::asio::this_coro::executor;
  for (const auto& loop : loops)
    if (loop != self) co_await boost::asio::post(loop, boost::asio::use_awaitable);
}

}  // namespace net
