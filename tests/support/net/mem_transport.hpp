// An in-memory transport for the HTTP server: the client's bytes are given at the start and
// the server's replies are collected in a string. Reads hand out the input (at most
// `readChunk` bytes at a time, so that a request can arrive in pieces) and end with
// end-of-file once it is used up; nothing ever waits: the connection is always readable (the
// next bytes, or the end) and always writable. It offers every member of a transport (see
// net/transport.hpp), so connections over it run the same code as those over a socket; the
// deadlines are no-ops (no read can stall). Used to drive whole connections without sockets
// (the fuzz targets, unit tests). Only they link it (the library hub_mem): the product's
// connections are sockets alone.
//
// What a socket offers that memory need not: sending from a file without a copy and being
// taken over by a handler. Both are off unless asked for, so that a connection in memory
// takes the path of a system without sendfile and keeps its response by default.
#pragma once

#include "net/write_bufs.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace net {

class RawConn;

class MemStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using MadeFrom = MemStream;

  // `input` and `output` must outlive the stream. `peer` is the client's address that requests show.
  MemStream(executor_type ex, std::string_view input, std::string* output,
            boost::asio::ip::tcp::endpoint peer = {boost::asio::ip::make_address_v4("127.0.0.1"), 40000},
            std::size_t readChunk = std::numeric_limits<std::size_t>::max())
      : ex_(std::move(ex)), in_(input), out_(output), peer_(peer), chunk_(std::max<std::size_t>(readChunk, 1)) {}

  // Lets file replies be sent as by sendfile (read and appended in one call each).
  void allowSendFile(bool on) { sendFile_ = on; }
  // Lets a handler take the connection over (hijack) as it takes a socket.
  void allowTakeOver(bool on) { takeOver_ = on; }

  executor_type get_executor() const noexcept { return ex_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          boost::system::error_code ec;
          const std::size_t n = read(b, ec);
          // Completions never run inside the initiating call, as with any Asio object.
          boost::asio::post(ex_, boost::asio::append(std::move(handler), ec, n));
        },
        token, bufs);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          boost::system::error_code ec;
          const std::size_t n = write(b, ec);
          boost::asio::post(ex_, boost::asio::append(std::move(handler), ec, n));
        },
        token, bufs);
  }

  // Always ready, for reading and for writing; a closed stream reports that at once.
  template <class Token>
  auto async_wait(boost::asio::socket_base::wait_type, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          boost::system::error_code ec;
          if (closed_) ec = boost::asio::error::bad_descriptor;
          boost::asio::post(ex_, boost::asio::append(std::move(handler), ec));
        },
        token);
  }

  // No read can stall: there is no deadline to keep.
  MemStream& timed() { return *this; }
  void expires_after(std::chrono::steady_clock::duration) {}
  void expires_never() {}

  boost::asio::ip::tcp::endpoint remote_endpoint(boost::system::error_code& ec) const {
    ec = {};
    return peer_;
  }

  bool dropReceived(boost::system::error_code& ec) {
    char tmp[512];
    ec = {};
    read(boost::asio::buffer(tmp), ec);
    return !ec;
  }
  std::size_t readNow(boost::asio::mutable_buffer b, boost::system::error_code& ec) { return read(b, ec); }
  template <class ConstBuffers>
  std::size_t writeNow(const ConstBuffers& bufs, boost::system::error_code& ec, bool /*more*/ = false) {
    return write(bufs, ec);
  }

  bool canSendFile() const { return sendFile_; }
  std::int64_t sendFileSome(int fd, std::uint64_t off, std::uint64_t len, bool& full);

  bool canTakeOver() const { return takeOver_; }
  // The stream itself, moved into the connection that takes it over.
  RawConn takeOver(std::string buffered);
  // A connection in memory stays on the loop it was made on.
  bool canMove() const { return false; }
  std::optional<MemStream> moveTo(const boost::asio::any_io_executor&) { return std::nullopt; }

  // Whatever is written is taken at once: no wait is ever cut for want of progress.
  std::optional<std::uint64_t> bytesTaken() { return std::nullopt; }
  void cancel() {}  // its operations complete at once: nothing is ever pending to cancel
  void shutdownSend(boost::system::error_code& ec) {
    ec = {};
    sendShut_ = true;
  }
  void close() { closed_ = true; }

 private:
  template <class MutableBuffers>
  std::size_t read(const MutableBuffers& b, boost::system::error_code& ec) {
    ec = {};
    if (closed_) {
      ec = boost::asio::error::bad_descriptor;
      return 0;
    }
    if (boost::asio::buffer_size(b) == 0) return 0;  // a zero-sized read completes at once, as on a socket
    if (pos_ >= in_.size()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    const std::size_t n =
        boost::asio::buffer_copy(b, boost::asio::buffer(in_.data() + pos_, std::min(in_.size() - pos_, chunk_)));
    pos_ += n;
    return n;
  }
  template <class ConstBuffers>
  std::size_t write(const ConstBuffers& b, boost::system::error_code& ec) {
    ec = {};
    if (closed_ || sendShut_) {
      ec = boost::asio::error::broken_pipe;
      return 0;
    }
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
      boost::asio::const_buffer c(*it);
      out_->append(static_cast<const char*>(c.data()), c.size());
      n += c.size();
    }
    return n;
  }

  executor_type ex_;
  std::string_view in_;
  std::string* out_;
  boost::asio::ip::tcp::endpoint peer_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  bool sendShut_ = false;
  bool closed_ = false;
  bool sendFile_ = false;
  bool takeOver_ = false;
};

}  // namespace net
