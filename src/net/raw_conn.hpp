// A connection taken over from the HTTP server (for WebSocket): the socket and the bytes
// the client had already sent past its request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace net {

class RawConn {
 public:
  RawConn(boost::asio::ip::tcp::socket s, std::string buffered)
      : sock_(std::move(s)), buffered_(std::move(buffered)) {}

  // Reads what is available, the buffered bytes first.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(boost::asio::mutable_buffer b);
  // Fills `b` completely or fails.
  boost::asio::awaitable<boost::system::error_code> readExact(boost::asio::mutable_buffer b);
  // Writes every buffer in one gathered write; with a deadline the connection is closed
  // and timed_out answered when the write has not finished in time.
  boost::asio::awaitable<boost::system::error_code> write(std::span<const boost::asio::const_buffer> bufs,
                                                          std::optional<std::chrono::steady_clock::duration> deadline);
  // Appends to `into` whatever has arrived, the buffered bytes first, without waiting (for a
  // reader that waits for the socket to become readable itself). False when the connection
  // has ended: end of file or an error.
  bool readAvailable(std::string& into);
  void close();
  boost::asio::ip::tcp::socket& socket() { return sock_; }

 private:
  boost::asio::ip::tcp::socket sock_;
  std::string buffered_;
  std::size_t bufPos_ = 0;
};

}  // namespace net
