#include "net/stoppable.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace net {

namespace asio = boost::asio;

void StopSignal::stop() {
  if (stopped_) return;
  stopped_ = true;
  sig_.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> runUntilStopped(asio::awaitable<void> task, StopSignal& stop) {
  if (stop.stopped()) co_return;
  auto ex = co_await asio::this_coro::executor;
  std::exception_ptr failed;
  try {
    co_await asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(stop.sig_.slot(), asio::use_awaitable));
  } catch (const boost::system::system_error& e) {
    // A stop that lands before the task's first wait ends it with "operation aborted" at its
    // next suspension; that is the stop doing its work, not a failure.
    if (!stop.stopped() || e.code() != asio::error::operation_aborted) failed = std::current_exception();
  } catch (...) {
    failed = std::current_exception();
  }
  // Once the task has ended, a later stop() must reach nothing: the handler in the slot
  // refers to the task's last wait. (No RAII guard here: plain statements, on every way out.)
  stop.sig_.slot().clear();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace net
