// Noticing that a client has gone away while its reply runs on (a live stream): the
// connection waits for the client's side to become readable, reads and drops what came, and
// takes an end of file or an error for the client's leaving. gone() does it as a coroutine to
// race against a writer; whileConnected() with a plain completion handler that stops the
// writer, one task fewer for the stream's whole life. Either way the connection closes after
// the request. A client the system gave up on (its bytes unacknowledged for the write time-out:
// platform::prepareConnection) is said in the log, like one the write cut closed.
#include "net/conn.hpp"

#include "net/stoppable.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace net::detail {

namespace {

// The watch of whileConnected(): a wait for the connection to become readable whose handler
// drops what arrived and waits again, or stops the stream once the client has gone. Shared
// with the pending handler, which may run after the stream ended (with `over` set).
template <class T>
struct GoneWatch {
  explicit GoneWatch(ConnImpl<T>& c, T& s) : conn(c), stream(s) {}
  ConnImpl<T>& conn;  // reached only while the stream runs (not `over`)
  T& stream;
  StopSignal stop;
  asio::cancellation_signal cancelWait;
  bool over = false;
};

template <class T>
void watchGone(std::shared_ptr<GoneWatch<T>> g) {
  auto& stream = g->stream;
  auto slot = g->cancelWait.slot();  // before `g` is moved into the handler
  stream.async_wait(asio::socket_base::wait_read,
                    asio::bind_cancellation_slot(slot, [g = std::move(g)](const error_code& ec) mutable {
                      // This wait is over: a later cancel must not reach for it.
                      g->cancelWait.slot().clear();
                      if (g->over) return;
                      error_code rec;
                      if (ec || !g->stream.dropReceived(rec)) {
                        g->conn.noteGivenUp(rec);
                        g->stop.stop();
                        return;
                      }
                      watchGone(std::move(g));
                    }));
}

}  // namespace

template <class T>
asio::awaitable<void> ConnImpl<T>::whileConnected(asio::awaitable<void> stream) {
  endsWithStream();
  auto g = std::make_shared<GoneWatch<T>>(*this, stream_);
  watchGone(g);
  struct EndWatch {
    GoneWatch<T>& g;
    ~EndWatch() {
      g.over = true;
      g.cancelWait.emit(asio::cancellation_type::terminal);
    }
  } end{*g};
  co_await runUntilStopped(std::move(stream), g->stop);
}

template <class T>
asio::awaitable<void> ConnImpl<T>::gone() {
  endsWithStream();
  for (;;) {
    auto [ec] = co_await stream_.async_wait(asio::socket_base::wait_read, kTok);
    error_code rec;
    if (!ec && stream_.dropReceived(rec)) continue;
    noteGivenUp(rec);
    co_return;
  }
}

#define X(T)                                                                                   \
  template asio::awaitable<void> ConnImpl<T>::whileConnected(asio::awaitable<void> stream); \
  template asio::awaitable<void> ConnImpl<T>::gone();
HUB_CONN_INSTANTIATE(X)
#undef X

}  // namespace net::detail
