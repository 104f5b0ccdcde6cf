// The transport of an accepted TCP connection: the socket, with the deadline that guards the
// reading of a request header (beast::tcp_stream). Every other operation goes to the socket
// itself: the deadlines of bodies and writes are kept by the connection, which needs them to
// cut a connection only in part (a late body fails its read but can still be refused).
#pragma once

#include "net/raw_conn.hpp"
#include "net/transport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace net {

class TcpTransport {
 public:
  using executor_type = boost::asio::any_io_executor;
  using MadeFrom = boost::asio::ip::tcp::socket;

  explicit TcpTransport(boost::asio::ip::tcp::socket s) : stream_(std::move(s)) {}

  executor_type get_executor() noexcept { return stream_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return stream_.socket().async_read_some(b, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return stream_.socket().async_write_some(b, std::forward<Token>(token));
  }
  template <class Token>
  auto async_wait(boost::asio::socket_base::wait_type w, Token&& token) {
    return stream_.socket().async_wait(w, std::forward<Token>(token));
  }

  // Reads through this one obey the deadline below.
  boost::beast::tcp_stream& timed() { return stream_; }
  void expires_after(std::chrono::steady_clock::duration d) { stream_.expires_after(d); }
  void expires_never() { stream_.expires_never(); }

  boost::asio::ip::tcp::endpoint remote_endpoint(boost::system::error_code& ec) const {
    return stream_.socket().remote_endpoint(ec);
  }

  bool dropReceived(boost::system::error_code& ec);
  std::size_t writeNow(const WriteBufs& bufs, boost::system::error_code& ec, bool more = false);

  bool canSendFile() const;
  std::int64_t sendFileSome(int fd, std::uint64_t off, std::uint64_t len, bool& full);

  bool canTakeOver() const { return true; }
  RawConn takeOver(std::string buffered);

  // Where the system lets a socket leave its loop's poller for another's.
  bool canMove() const;
  std::optional<MadeFrom> moveTo(const boost::asio::any_io_executor& ex);

  std::optional<std::uint64_t> bytesTaken();
  void cancel();
  void shutdownSend(boost::system::error_code& ec);
  void close();

 private:
  boost::beast::tcp_stream stream_;
};

static_assert(Transport<TcpTransport>);

}  // namespace net
