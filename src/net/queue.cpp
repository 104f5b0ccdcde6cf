#include "net/queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <vector>

namespace net {

namespace asio = boost::asio;

namespace {

// The wake-ups gathered by this thread's outermost WakeBatch, grouped by the readers' loop.
// Kept from one fan-out to the next, so a fan-out allocates nothing for its own loop's
// readers; the list handed to another loop goes with the handler posted there.
struct PendingWakes {
  asio::any_io_executor loop;
  std::vector<std::shared_ptr<SubQueue>> queues;
};
struct Batching {
  int depth = 0;  // WakeBatch objects alive on this thread
  std::vector<PendingWakes> groups;
};
thread_local Batching tBatch;

bool runsHere(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

}  // namespace

WakeBatch::WakeBatch() { ++tBatch.depth; }

WakeBatch::~WakeBatch() {
  if (--tBatch.depth != 0) return;
  for (PendingWakes& p : tBatch.groups) {
    if (p.queues.empty()) continue;
    if (runsHere(p.loop)) {
      // Cancelling the timer only queues the waiter's completion on this same loop.
      for (const auto& q : p.queues) q->wakeNow();
      p.queues.clear();
    } else {
      asio::post(p.loop, [queues = std::move(p.queues)] {
        for (const auto& q : queues) q->wakeNow();
      });
      p.queues.clear();  // moved from: valid, empty
    }
  }
  // One group per loop; a thread that has fed many short-lived loops (tests) starts afresh.
  if (tBatch.groups.size() > 64) tBatch.groups.clear();
}

void SubQueue::wakeLocked() {
  if (!waiting_) return;
  waiting_ = false;
  auto self = shared_from_this();
  if (tBatch.depth > 0) {
    for (PendingWakes& p : tBatch.groups)
      if (p.loop == ex_) {
        p.queues.push_back(std::move(self));
        return;
      }
    tBatch.groups.push_back({ex_, {std::move(self)}});
    return;
  }
  // The timer belongs to the reader's executor. On its own thread it is cancelled at once,
  // which only queues the waiter's completion; from another thread the wake-up is posted.
  asio::dispatch(ex_, [self] { self->wakeNow(); });
}

bool SubQueue::offer(Item item, std::size_t* depth) {
  std::lock_guard lock(mu_);
  if (depth) *depth = items_.size();
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(item));
  if (depth) *depth = items_.size();
  wakeLocked();
  return true;
}

bool SubQueue::offerAll(std::span<const Item> items) {
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() + items.size() > capacity_) return false;
  for (const Item& it : items) items_.push_back(it);
  if (!items.empty()) wakeLocked();
  return true;
}

bool SubQueue::close() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  wakeLocked();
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

std::optional<SubQueue::Item> SubQueue::pop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Item it = std::move(items_.front());
  items_.pop_front();
  return it;
}

asio::awaitable<SubQueue::Wake> SubQueue::waitUntil(Clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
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
