// The bounded queue between a producer (publish, board post, screen change) and one
// stream's writer task. offer() never waits; close() acts once; items queued before the
// close can still be taken.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace net {

class SubQueue : public std::enable_shared_from_this<SubQueue> {
 public:
  using Item = std::shared_ptr<const std::string>;
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<SubQueue> make(boost::asio::any_io_executor ex, std::size_t capacity) {
    return std::shared_ptr<SubQueue>(new SubQueue(std::move(ex), capacity));
  }

  // False when the queue is full or closed; nothing is added then.
  bool offer(Item item);
  // All items or none: false (nothing added) when they do not all fit or the queue is closed.
  bool offerAll(std::span<const Item> items);
  // Closes the queue; later offers fail. Answers false when it was closed already.
  bool close();
  bool closed() const;
  std::size_t size() const;
  // Takes the oldest item, if any.
  std::optional<Item> pop();

  enum class Wake { kItem, kClosed, kTimeout };
  // Waits until an item is there (kItem, also after a close), the queue is closed and empty
  // (kClosed), or the deadline passes (kTimeout). Only the queue's reader calls it, on the
  // queue's executor. A cancelled wait answers kClosed.
  boost::asio::awaitable<Wake> waitUntil(Clock::time_point deadline);

 private:
  SubQueue(boost::asio::any_io_executor ex, std::size_t capacity)
      : ex_(ex), timer_(ex, Clock::time_point::max()), capacity_(capacity) {}
  void wakeLocked();

  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer timer_;  // touched only on ex_; a cancel is the wake-up
  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards items_, closed_, waiting_
  std::deque<Item> items_;
  bool closed_ = false;
  bool waiting_ = false;
};

}  // namespace net
