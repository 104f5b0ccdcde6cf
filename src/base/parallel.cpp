#include "base/parallel.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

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

}  // namespace parallel
