#include "net/raw_conn.hpp"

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
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
}

asio::awaitable<std::pair<error_code, std::size_t>> RawConn::readSome(asio::mutable_buffer b) {
  if (bufPos_ < buffered_.size()) {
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
  auto [ec, n] = co_await sock_.async_read_some(b, kTok);
  co_return std::pair{ec, n};
}

asio::awaitable<error_code> RawConn::readExact(asio::mutable_buffer b) {
  auto* p = static_cast<char*>(b.data());
  std::size_t left = b.size();
  while (left > 0) {
    auto [ec, n] = co_await readSome(asio::buffer(p, left));
    if (ec) co_return ec;
    p += n;
    left -= n;
  }
  co_return error_code{};
}

asio::awaitable<error_code> RawConn::write(std::span<const asio::const_buffer> bufs,
                                           std::optional<std::chrono::steady_clock::duration> deadline) {
  if (!deadline) {
    auto [ec, n] = co_await asio::async_write(sock_, bufs, kTok);
    co_return ec;
  }
  asio::steady_timer timer(sock_.get_executor(), *deadline);
  auto res = co_await (asio::async_write(sock_, bufs, kTok) || timer.async_wait(kTok));
  if (res.index() == 1) {
    // Part of the frame may be out: the connection cannot be used any more.
    close();
    co_return asio::error::timed_out;
  }
  co_return std::get<0>(std::get<0>(res));
}

bool RawConn::readAvailable(std::string& into) {
  if (bufPos_ < buffered_.size()) {
    into.append(buffered_, bufPos_);
    buffered_.clear();
    buffered_.shrink_to_fit();
    bufPos_ = 0;
    return true;
  }
  error_code ec;
  if (!sock_.non_blocking()) sock_.non_blocking(true, ec);
  if (ec) return false;
  // On the thread's stack: the reader's frame stays small for a connection's whole life.
  std::array<char, 4096> tmp;
  const std::size_t n = sock_.read_some(asio::buffer(tmp), ec);
  into.append(tmp.data(), n);
  return !ec || ec == asio::error::would_block || ec == asio::error::try_again;
}

void RawConn::close() {
  error_code ec;
  // Pending reads and writes are cancelled first: with a completion port a send still
  // pending at the close might never be reported as ended.
  sock_.cancel(ec);
  sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

}  // namespace net
