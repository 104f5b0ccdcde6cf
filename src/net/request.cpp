// What a handler asks of its request: its query values and client address, and through the
// connection its body and the client's leaving.
#include "net/conn.hpp"

#include "base/text.hpp"

namespace net {

std::optional<std::string> Request::query(std::string_view key) const {
  std::string_view q = rawQuery_;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = text::unescape(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    auto v = text::unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!v) continue;
    return v;
  }
  return std::nullopt;
}

std::string Request::clientAddr() const {
  std::string_view a = remoteAddr_;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find("]:");
    if (close != std::string_view::npos) return std::string(a.substr(1, close - 1));
    return std::string(a);
  }
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos || a.find(':') != colon) return std::string(a);
  return std::string(a.substr(0, colon));
}

// These hand over the connection's own awaitable rather than wrapping it in a coroutine of
// their own: one frame less per call (a stream's gone() is held for its whole life).
asio::awaitable<Request::Body> Request::readBody(std::size_t limit) { return conn_->readBody(limit, std::nullopt, {}); }

asio::awaitable<Request::Body> Request::readBodyInto(std::size_t limit, std::span<char> dst, Arrived arrived) {
  return conn_->readBody(limit, dst, std::move(arrived));
}

void Request::setReadDeadline(Clock::time_point deadline) { conn_->setReadDeadline(deadline); }

asio::awaitable<void> Request::gone() { return conn_->gone(); }

LoopState& Request::loop() { return conn_->loop(); }

bool Request::settleOn(std::string_view key) { return conn_->settle(key); }

asio::awaitable<void> Request::whileConnected(asio::awaitable<void> stream) {
  return conn_->whileConnected(std::move(stream));
}

}  // namespace net
