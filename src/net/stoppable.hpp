// A task that something outside it can end early: a stream's writer, ended when its client
// goes away or its WebSocket reader stops. What does the stopping is a plain completion
// handler or a task that runs anyway, so an idle stream holds one task, not a race of two
// coroutines (each with its own spawn frame and shared state) for its whole life.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace net {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Cancels the pending wait of the task running under this signal (SubQueue::waitUntil then
  // answers kClosed, a write fails). Acts once; a task not started yet does not start.
  void stop();
  bool stopped() const { return stopped_; }

 private:
  friend boost::asio::awaitable<void> runUntilStopped(boost::asio::awaitable<void> task, StopSignal& stop);
  boost::asio::cancellation_signal sig_;
  bool stopped_ = false;
};

// Runs `task` on the current executor until it ends or `stop` is stopped, whichever comes
// first. `stop` must outlive the call; it is stopped only on the task's executor.
boost::asio::awaitable<void> runUntilStopped(boost::asio::awaitable<void> task, StopSignal& stop);

}  // namespace net
