// A connection taken over from the HTTP server (for WebSocket): the socket (or whatever other
// stream it was served over) and the bytes the client had already sent past its request.
#pragma once

#include "net/conn_limit.hpp"
#include "net/loop_set.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

namespace net {

// A taken-over connection that is not a socket: the tests' connections in memory
// (tests/support/net/mem_stream.hpp). Only what RawConn needs, behind virtual calls, so that the
// product knows no transport but the socket. Such a stream never waits for its peer: a write
// has no deadline to keep.
class RawStream {
 public:
  virtual ~RawStream() = default;
  virtual boost::asio::awaitable<boost::system::error_code> writeAll(
      std::span<const boost::asio::const_buffer> bufs) = 0;
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code>> waitReadable() = 0;
  virtual std::size_t readNow(boost::asio::mutable_buffer b, boost::system::error_code& ec) = 0;
  virtual std::size_t writeNow(std::span<const boost::asio::const_buffer> bufs, boost::system::error_code& ec) = 0;
  virtual void close() = 0;
  virtual boost::asio::any_io_executor executor() = 0;
};

class RawConn {
 public:
  RawConn(boost::asio::ip::tcp::socket s, std::string buffered)
      : conn_(std::in_place_index<0>, std::move(s)), buffered_(std::move(buffered)) {}
  RawConn(std::unique_ptr<RawStream> s, std::string buffered)
      : conn_(std::in_place_index<1>, std::move(s)), buffered_(std::move(buffered)) {}

  // Writes every buffer in one gathered write; with a deadline the connection is closed
  // and timed_out answered when the write has not finished in time.
  boost::asio::awaitable<boost::system::error_code> write(std::span<const boost::asio::const_buffer> bufs,
                                                          std::optional<std::chrono::steady_clock::duration> deadline);
  // One gathered write of what fits now, without waiting: answers how many bytes went (0 when
  // none fit); `ec` is set only when the connection failed.
  std::size_t writeNow(std::span<const boost::asio::const_buffer> bufs, boost::system::error_code& ec,
                       bool more = false);
  // Completes when the connection has something to read (bytes, or its end), for a reader
  // that then takes it with readAvailable().
  boost::asio::awaitable<std::tuple<boost::system::error_code>> waitReadable();
  // Appends to `into` whatever has arrived, the buffered bytes first, without waiting (for a
  // reader that waits for the socket to become readable itself). False when the connection
  // has ended: end of file or an error.
  bool readAvailable(std::string& into);
  void close();
  boost::asio::any_io_executor executor();
  // The connection's place among the streams of its loop, held for as long as it lives.
  void keepSeat(LoopSet::Seat seat) { seat_ = std::move(seat); }
  // Its place in its port's count of connections, likewise.
  void keepSlot(ConnLimit::Slot slot) { slot_ = std::move(slot); }

 private:
  // The socket, or null for another stream (then other()).
  boost::asio::ip::tcp::socket* socket() { return std::get_if<0>(&conn_); }
  RawStream& other() { return *std::get<1>(conn_); }

  // A variant, not only an interface: a socket's operation is one branch on the kind, with no
  // allocation and no coroutine frame of its own. The rare other stream is kept on the heap,
  // so that a socket's connection (held for a WebSocket's whole life) is no larger for it.
  std::variant<boost::asio::ip::tcp::socket, std::unique_ptr<RawStream>> conn_;
  std::string buffered_;  // what the client sent past its request, until the first read
  LoopSet::Seat seat_;
  ConnLimit::Slot slot_;
};

}  // namespace net
