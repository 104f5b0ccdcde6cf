// Reading a request header: between requests of a kept-alive connection the idle time-out
// until the first byte, then the header under its own deadline and size limit. A header too
// large gets 431, a malformed one 400; a client that went away or was too slow gets nothing.
#include "net/conn.hpp"

#include <boost/beast/http/read.hpp>

namespace net::detail {

template <class T>
asio::awaitable<bool> ConnImpl<T>::readRequestHeader(bool first) {
  // Between requests of a kept-alive connection: the idle time-out until the first byte.
  if (!first && buf_.size() == 0) {
    if (cfg_.idleTimeout) {
      idleUntil_ = Clock::now() + *cfg_.idleTimeout;
      idleWaiting_ = true;
      armIdleCut();
    }
    error_code ec;
    // A connection that never sends its next request gets no buffer for it: the room is
    // made once there is something to read (a kept-alive connection keeps a small one).
    if (buf_.capacity() < kIdleRead) std::tie(ec) = co_await stream_.async_wait(asio::socket_base::wait_read, kTok);
    std::size_t n = 0;
    if (!ec) std::tie(ec, n) = co_await stream_.async_read_some(buf_.prepare(kIdleRead), kTok);
    idleWaiting_ = false;
    if (ec) co_return false;
    buf_.commit(n);
  }
  parser_ = std::make_unique<http::request_parser<http::buffer_body>>();
  // The parser stops waiting once an unfinished header passes the limit; a finished one is
  // measured exactly below (the parser's own count has some slack).
  parser_->header_limit(static_cast<std::uint32_t>(cfg_.headerLimit + 1));
  parser_->body_limit(boost::none);
  // Nearly always the whole header came with the read before: it is parsed where it lies,
  // without an asynchronous read (its timer and its posted completion) that would only find
  // it there. The parser takes a header whole or not at all.
  error_code ec;
  std::size_t n = 0;
  if (buf_.size() > 0) {
    n = parser_->put(buf_.data(), ec);
    buf_.consume(n);
    if (ec == http::error::need_more) ec = {};
  }
  if (!ec && !parser_->is_header_done()) {
    stream_.expires_after(cfg_.headerTimeout);
    auto [rec, rn] = co_await http::async_read_header(stream_.timed(), buf_, *parser_, kTok);
    stream_.expires_never();
    ec = rec;
    n += rn;
  }
  if (!ec && n > cfg_.headerLimit) ec = http::error::header_limit;
  if (ec == http::error::header_limit) {
    co_await writeRaw(kFieldsTooLarge);
    co_return false;
  }
  if (ec) {
    // A malformed request gets a plain 400; a vanished or timed-out client gets nothing.
    if (ec.category() == make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message)
      co_await writeRaw(kBadRequest);
    co_return false;
  }
  co_return true;
}

// The idle cut's timer: see IdleCut.
template <class T>
void ConnImpl<T>::armIdleCut() {
  if (!idle_) idle_ = std::make_shared<IdleCut>(this);
  if (idle_->armed) return;  // the pending wait looks at idleUntil_ when it ends
  idle_->armed = true;
  idle_->timer.expires_at(idleUntil_);
  idle_->timer.async_wait([c = idle_](const error_code& ec) {
    c->armed = false;
    if (ec || !c->conn || !c->conn->idleWaiting_) return;  // a request is under way: its end arms again
    if (Clock::now() < c->conn->idleUntil_) {
      c->conn->armIdleCut();
      return;
    }
    // The pending read is cancelled before the connection closes: with a completion port a
    // read still pending at the close might never be reported as ended.
    c->conn->stream_.cancel();
    c->conn->stream_.close();
  });
}

#define X(T)                                                           \
  template asio::awaitable<bool> ConnImpl<T>::readRequestHeader(bool); \
  template void ConnImpl<T>::armIdleCut();
HUB_CONN_INSTANTIATE(X)
#undef X

}  // namespace net::detail
