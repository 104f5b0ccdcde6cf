// Starting a task that nobody awaits. Asio's `detached` drops whatever escapes such a task;
// here its completion writes the exception into the log with the task's name, so that a task
// that died says so, and where.
#pragma once

#include "net/failure_log.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <utility>

namespace net {

// The completion of a spawned task: nothing when it ended normally.
struct LogEscaped {
  const char* name;  // a literal: it outlives every task
  void operator()(std::exception_ptr e) const {
    if (e) logEscaped(name, std::move(e));
  }
};

// co_spawn(ex, task, detached), with the escaped exception logged under `name`. `task` is
// an awaitable<void> or a function giving one.
template <class Executor, class Task>
void spawnLogged(Executor&& ex, const char* name, Task&& task) {
  boost::asio::co_spawn(std::forward<Executor>(ex), std::forward<Task>(task), LogEscaped{name});
}

}  // namespace net
