#include "net/raw_conn.hpp"

#include "net/socket_ops.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<error_code> RawConn::write(std::span<const asio::const_buffer> bufs,
                                           std::optional<std::chrono::steady_clock::duration> deadline) {
  auto* s = socket();
  if (!s) co_return co_await other().writeAll(bufs);
  if (!deadline) {
    auto [ec, n] = co_await asio::async_write(*s, bufs, kTok);
    co_return ec;
  }
  asio::steady_timer timer(executor(), *deadline);
  auto res = co_await (asio::async_write(*s, bufs, kTok) || timer.async_wait(kTok));
  if (res.index() == 1) {
    // Part of the frame may be out: the connection cannot be used any more.
    close();
    co_return asio::error::timed_out;
  }
  co_return std::get<0>(std::get<0>(res));
}

std::size_t RawConn::writeNow(std::span<const asio::const_buffer> bufs, error_code& ec, bool more) {
  if (auto* s = socket()) return net::writeNow(*s, bufs, ec, more);
  return other().writeNow(bufs, ec);
}

asio::awaitable<std::tuple<error_code>> RawConn::waitReadable() {
  if (auto* s = socket()) return s->async_wait(asio::socket_base::wait_read, kTok);
  return other().waitReadable();
}

bool RawConn::readAvailable(std::string& into) {
  if (!buffered_.empty()) {
    into.append(buffered_);
    buffered_.clear();
    buffered_.shrink_to_fit();
    return true;
  }
  error_code ec;
  // On the thread's stack: the reader's frame stays small for a connection's whole life.
  std::array<char, 4096> tmp;
  auto* s = socket();
  const std::size_t n = s ? net::readNow(*s, asio::buffer(tmp), ec) : other().readNow(asio::buffer(tmp), ec);
  into.append(tmp.data(), n);
  return !ec;
}

void RawConn::close() {
  auto* s = socket();
  if (!s) return other().close();
  error_code ec;
  // Pending reads and writes are cancelled first: with a completion port a send still
  // pending at the close might never be reported as ended.
  s->cancel(ec);
  s->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  s->close(ec);
}

asio::any_io_executor RawConn::executor() {
  if (auto* s = socket()) return s->get_executor();
  return other().executor();
}

}  // namespace net
