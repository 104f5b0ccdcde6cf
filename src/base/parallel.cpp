#include "base/parallel.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace parallel {
namespace {

// Shared with the helpers, which may start after the call has returned: they then only read
// the counter, find nothing left and leave, so `fn` (the caller's) is touched only for items
// taken while the caller still waits.
struct Shared {
  std::atomic<std::size_t> next{0};
  std::size_t n = 0;
  const std::function<void(std::size_t)>* fn = nullptr;
  std::mutex mu;
  std::condition_variable allDone;
  std::size_t done = 0;
  std::exception_ptr error;
};

void work(Shared& s) {
  for (;;) {
    const std::size_t i = s.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= s.n) return;
    std::exception_ptr failed;
    try {
      (*s.fn)(i);
    } catch (...) {
      failed = std::current_exception();
    }
    std::lock_guard lock(s.mu);
    if (failed && !s.error) s.error = failed;
    if (++s.done == s.n) s.allDone.notify_all();
  }
}

}  // namespace

void forEachIndex(std::size_t n, const std::function<void(std::size_t)>& fn, const Spawn& spawn, int helpers) {
  if (!spawn || n <= 1) {  // nothing to share: no shared state either
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto s = std::make_shared<Shared>();
  s->n = n;
  s->fn = &fn;
  for (int h = 0; h < helpers; ++h) spawn([s] { work(*s); });
  work(*s);
  std::unique_lock lock(s->mu);
  s->allDone.wait(lock, [&] { return s->done == n; });
  if (s->error) std::rethrow_exception(s->error);
}

// Shared with the tasks, which may start after the backlog is gone: they then find every item
// taken and leave.
struct Backlog::Shared {
  std::mutex mu;  // guards everything below
  std::condition_variable idle;
  std::deque<std::function<void()>> items;  // added, not taken yet
  std::size_t running = 0;                  // taken by a task, not ended
  std::exception_ptr error;

  // Takes and runs one item; false when none was left.
  bool runOne() {
    std::function<void()> item;
    {
      std::lock_guard lock(mu);
      if (items.empty()) return false;
      item = std::move(items.front());
      items.pop_front();
      ++running;
    }
    std::exception_ptr failed;
    try {
      item();
    } catch (...) {
      failed = std::current_exception();
    }
    std::lock_guard lock(mu);
    if (failed && !error) error = failed;
    if (--running == 0) idle.notify_all();
    return true;
  }

  void waitIdle() {
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return running == 0; });
  }
};

Backlog::Backlog(Spawn spawn) : spawn_(std::move(spawn)), s_(std::make_shared<Shared>()) {}

Backlog::~Backlog() { drop(); }

void Backlog::add(std::function<void()> item) {
  {
    std::lock_guard lock(s_->mu);
    s_->items.push_back(std::move(item));
  }
  if (spawn_) spawn_([s = s_] { s->runOne(); });
}

void Backlog::finish() {
  while (s_->runOne()) {
  }
  s_->waitIdle();
  std::lock_guard lock(s_->mu);
  if (s_->error) std::rethrow_exception(std::exchange(s_->error, nullptr));
}

void Backlog::drop() {
  {
    std::lock_guard lock(s_->mu);
    s_->items.clear();
  }
  s_->waitIdle();
}

}  // namespace parallel
