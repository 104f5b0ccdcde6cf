#include "net/queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace net {

namespace asio = boost::asio;

namespace {

bool runsHere(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

}  // namespace

void WakeBatch::add(std::shared_ptr<SubQueue> q, const asio::any_io_executor& loop) {
  for (Group& g : groups_)
    if (g.loop == loop) {
      g.queues.push_back(std::move(q));
      return;
    }
  Group& g = groups_.emplace_back(Group{loop, {}});
  g.queues.reserve(expected_);
  g.queues.push_back(std::move(q));
}

WakeBatch::~WakeBatch() {
  for (Group& g : groups_) {
    if (runsHere(g.loop)) {
      // Cancelling the timer only queues the waiter's completion on this same loop.
      for (const auto& q : g.queues) q->wakeNow();
    } else {
      asio::post(g.loop, [queues = std::move(g.queues)] {
        for (const auto& q : queues) q->wakeNow();
      });
    }
  }
}

void SubQueue::wakeLocked(WakeBatch* wakes) {
  if (!waiting_) return;
  waiting_ = false;
  auto self = shared_from_this();
  if (wakes) {
    wakes->add(std::move(self), ex_);
    return;
  }
  // The timer belongs to the reader's executor. On its own thread it is cancelled at once,
  // which only queues the waiter's completion; from another thread the wake-up is posted.
  asio::dispatch(ex_, [self] { self->wakeNow(); });
}

bool SubQueue::offer(Item item, std::size_t* depth, WakeBatch* wakes) {
  const std::size_t n = bytesOf(item);
  std::lock_guard lock(mu_);
  if (depth) *depth = items_.size();
  if (closed_ || items_.size() >= capacity_ || n > byteCapacity_ - bytes_) return false;
  bytes_ += n;
  items_.push_back(std::move(item));
  if (depth) *depth = items_.size();
  wakeLocked(wakes);
  return true;
}

bool SubQueue::offerAll(std::span<const Item> items, std::size_t bytes, WakeBatch* wakes) {
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() + items.size() > capacity_ || bytes > byteCapacity_ - bytes_) return false;
  bytes_ += bytes;
  for (const Item& it : items) items_.push_back(it);
  if (!items.empty()) wakeLocked(wakes);
  return true;
}

bool SubQueue::close(WakeBatch* wakes) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  wakeLocked(wakes);
  if (onClose_) runOnCloseLater();
  return true;
}

void SubQueue::onClose(std::function<void()> f) {
  std::lock_guard lock(mu_);
  onClose_ = std::move(f);
  if (closed_ && onClose_) runOnCloseLater();
}

void SubQueue::runOnCloseLater() {
  // Posted: the closer may hold its store's mutex or run on another thread. The hook is read
  // when it runs, so one cleared in the meantime is not called.
  auto self = shared_from_this();
  asio::post(ex_, [self] {
    std::function<void()> f;
    {
      std::lock_guard lock(self->mu_);
      f = self->onClose_;
    }
    if (f) f();
  });
}

bool SubQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t SubQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::optional<SubQueue::Item> SubQueue::pop(bool* more) {
  std::lock_guard lock(mu_);
  auto it = takeLocked(more);
  if (it) bytes_ -= std::min(bytesOf(*it), bytes_);
  return it;
}

std::optional<SubQueue::Item> SubQueue::take(bool* more) {
  std::lock_guard lock(mu_);
  return takeLocked(more);
}

std::optional<SubQueue::Item> SubQueue::takeLocked(bool* more) {
  if (more) *more = false;
  if (items_.empty()) return std::nullopt;
  Item it = std::move(items_.front());
  items_.pop_front();
  if (more) *more = !items_.empty();
  return it;
}

void SubQueue::written(std::size_t bytes) {
  std::lock_guard lock(mu_);
  bytes_ -= std::min(bytes, bytes_);
}

std::size_t SubQueue::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

asio::awaitable<SubQueue::Wake> SubQueue::waitUntil(Clock::time_point deadline, std::size_t written) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      bytes_ -= std::min(std::exchange(written, 0), bytes_);
      if (!items_.empty()) co_return Wake::kItem;
      if (closed_) co_return Wake::kClosed;
      if (Clock::now() >= deadline) co_return Wake::kTimeout;
      waiting_ = true;
    }
    timer_.expires_at(deadline);
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(mu_);
      waiting_ = false;
    }
    if (ec) {
      // Either a producer woke us (loop and look) or the awaiting task is being cancelled.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return Wake::kClosed;
    }
  }
}

}  // namespace net
