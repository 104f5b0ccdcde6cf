/*
 * Carries the traffic of a connection that a handler has taken over, whether it runs over a socket
 * or over memory. Bytes that arrived before the takeover are held in buffered_ and handed out
 * first, with bufPos_ marking how far they have been read; only then is the transport itself read.
 * Transport calls go through on(), which picks the overload for the kind held.
 */
#include "net/raw_conn.hpp"

#include "net/socket_ops.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {
// Errors come back as values in a tuple instead of being thrown, which the structured bindings
// below rely on.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// The operations without waiting, the same for both kinds of connection.
std::size_t readNowOn(asio::ip::tcp::socket& s, asio::mutable_buffer b, error_code& ec) { return readNow(s, b, ec); }
std::size_t readNowOn(MemStream& s, asio::mutable_buffer b, error_code& ec) { return s.readNow(b, ec); }
std::size_t writeNowOn(asio::ip::tcp::socket& s, std::span<const asio::const_buffer> b, error_code& ec, bool more) {
  return writeNow(s, b, ec, more);
}
std::size_t writeNowOn(MemStream& s, std::span<const asio::const_buffer> b, error_code& ec, bool /*more*/) {
  return s.writeNow(b, ec);
}
void closeOn(asio::ip::tcp::socket& s) {
  error_code ec;
  // Pending reads and writes are cancelled first: with a completion port a send still
  // pending at the close might never be reported as ended.
  s.cancel(ec);
  // Errors are dropped here: a shutdown fails when the peer is already gone, and the close must
  // still follow.
  s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  s.close(ec);
}
void closeOn(MemStream& s) { s.close(); }

// The socket is held by value and the memory stream through a pointer; these give on() a plain
// reference to either.
asio::ip::tcp::socket& deref(asio::ip::tcp::socket& s) { return s; }
MemStream& deref(std::unique_ptr<MemStream>& s) { return *s; }
}  // namespace

// Both kinds must yield the same type from `f`, as std::visit requires, so a new transport has to
// match the existing return types.
template <class F>
decltype(auto) RawConn::on(F&& f) {
  return std::visit([&](auto& c) -> decltype(auto) { return f(deref(c)); }, conn_);
}

asio::awaitable<std::pair<error_code, std::size_t>> RawConn::readSome(asio::mutable_buffer b) {
  if (bufPos_ < buffered_.size()) {
    // A read may be short: with 10 bytes buffered, reads of 4 give 4, 4 and 2, and the last does
    // not go on to the transport.
    std::size_t n = std::min(b.size(), buffered_.size() - bufPos_);
    std::memcpy(b.data(), buffered_.data() + bufPos_, n);
    bufPos_ += n;
    if (bufPos_ == buffered_.size()) {
      buffered_.clear();
      buffered_.shrink_to_fit();
      bufPos_ = 0;
    }
    co_return std::pair{error_code{}, n};
  }
  auto [ec, n] = co_await on([&](auto& s) { return s.async_read_some(b, kTok); });
  co_return std::pair{ec, n};
}

asio::awaitable<error_code> RawConn::readExact(asio::mutable_buffer b) {
  auto* p = static_cast<char*>(b.data());
  std::size_t left = b.size();
  while (left > 0) {
    // `left` is above zero here, so an empty read cannot spin the loop. On an error, bytes already
    // copied stay in `b`, but their number is not reported.
    auto [ec, n] = co_await readSome(asio::buffer(p, left));
    if (ec) co_return ec;
    p += n;
    left -= n;
  }
  co_return error_code{};
}

asio::awaitable<error_code> RawConn::write(std::span<const asio::const_buffer> bufs,
                                           std::optional<std::chrono::steady_clock::duration> deadline) {
  // `bufs` is only a view: the caller keeps the buffer array and the bytes alive until the write
  // has ended.
  const auto writeAll = [&] { return on([&](auto& s) { return asio::async_write(s, bufs, kTok); }); };
  if (!deadline) {
    auto [ec, n] = co_await writeAll();
    co_return ec;
  }
  asio::steady_timer timer(executor(), *deadline);
  // The first to finish cancels the other. A failed write also counts as finished, because its
  // error is a value, so it does not wait for the deadline. Index 0 is the write, 1 the timer.
  auto res = co_await (writeAll() || timer.async_wait(kTok));
  if (res.index() == 1) {
    // Part of the frame may be out: the connection cannot be used any more.
    close();
    co_return asio::error::timed_out;
  }
  co_return std::get<0>(std::get<0>(res));
}

std::size_t RawConn::writeNow(std::span<const asio::const_buffer> bufs, error_code& ec, bool more) {
  return on([&](auto& s) { return writeNowOn(s, bufs, ec, more); });
}

// Looks at the transport alone: bytes still in buffered_ do not complete this wait, so they are
// taken first.
asio::awaitable<std::tuple<error_code>> RawConn::waitReadable() {
  return on([](auto& s) { return s.async_wait(asio::socket_base::wait_read, kTok); });
}

bool RawConn::readAvailable(std::string& into) {
  if (bufPos_ < buffered_.size()) {
    // Only the unread tail is passed on: after 4 of 10 bytes were read, the last 6. An end or
    // error on the transport shows up on a later call.
    into.append(buffered_, bufPos_);
    buffered_.clear();
    buffered_.shrink_to_fit();
    bufPos_ = 0;
    return true;
  }
  error_code ec;
  // On the thread's stack: the reader's frame stays small for a connection's whole life.
  std::array<char, 4096> tmp;
  // One call takes at most 4096 bytes, so more may be left. The result reports whether the read
  // had an error, not whether bytes came.
  const std::size_t n = on([&](auto& s) { return readNowOn(s, asio::buffer(tmp), ec); });
  into.append(tmp.data(), n);
  return !ec;
}

void RawConn::close() {
  on([](auto& s) { closeOn(s); });
}

asio::any_io_executor RawConn::executor() {
  return on([](auto& s) -> asio::any_io_executor { return s.get_executor(); });
}

}  // namespace net
