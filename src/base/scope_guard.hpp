// Runs a function when the scope ends, on every way out (return, exception, cancellation of
// the coroutine that owns the frame).
#pragma once

#include <utility>

namespace base {

template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() {
    if (armed_) f_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  // The clean-up is no longer needed (its resource was handed on).
  void release() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace base
