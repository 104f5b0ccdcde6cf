// An in-memory transport for the HTTP server: the client's bytes are given at the start and
// the server's replies are collected in a string. Reads hand out the input (at most
// `readChunk` bytes at a time, so that a request can arrive in pieces) and end with
// end-of-file once it is used up; nothing ever waits. It offers the few members of
// beast::tcp_stream the connection code uses (time-outs are no-ops: no read can stall), so
// the same connection code runs over it. Used to drive whole connections without sockets
// (the fuzz targets); a connection over it cannot be taken over (hijack answers nullopt).
#pragma once

#include "net/http.hpp"
#include "net/server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace net {

class MemStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // `input` and `output` must outlive the stream. `peer` is what Request::remoteAddr() shows.
  MemStream(executor_type ex, std::string_view input, std::string* output,
            boost::asio::ip::tcp::endpoint peer = {boost::asio::ip::make_address_v4("127.0.0.1"), 40000},
            std::size_t readChunk = std::numeric_limits<std::size_t>::max())
      : ex_(std::move(ex)), in_(input), out_(output), peer_(peer), chunk_(std::max<std::size_t>(readChunk, 1)) {}

  executor_type get_executor() const noexcept { return ex_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (closed_) {
            ec = boost::asio::error::bad_descriptor;
          } else if (boost::asio::buffer_size(b) == 0) {
            // A zero-sized read completes at once, as on a socket.
          } else if (pos_ >= in_.size()) {
            ec = boost::asio::error::eof;
          } else {
            n = boost::asio::buffer_copy(b, boost::asio::buffer(in_.data() + pos_, std::min(in_.size() - pos_, chunk_)));
            pos_ += n;
          }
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
          std::size_t n = 0;
          if (closed_ || sendShut_) {
            ec = boost::asio::error::broken_pipe;
          } else {
            for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
              boost::asio::const_buffer c(*it);
              out_->append(static_cast<const char*>(c.data()), c.size());
              n += c.size();
            }
          }
          boost::asio::post(ex_, boost::asio::append(std::move(handler), ec, n));
        },
        token, bufs);
  }

  // The members of beast::tcp_stream and its socket that the connection code calls.
  MemStream& socket() { return *this; }
  void expires_after(std::chrono::steady_clock::duration) {}
  void expires_at(std::chrono::steady_clock::time_point) {}
  void expires_never() {}
  boost::asio::ip::tcp::endpoint remote_endpoint(boost::system::error_code& ec) const {
    ec = {};
    return peer_;
  }
  void shutdown(boost::asio::socket_base::shutdown_type, boost::system::error_code& ec) {
    ec = {};
    sendShut_ = true;
  }
  void close(boost::system::error_code& ec) {
    ec = {};
    closed_ = true;
  }
  // Its operations complete at once: nothing is ever pending to cancel.
  void cancel(boost::system::error_code& ec) { ec = {}; }

  // How much of the input the server has read.
  std::size_t consumed() const { return pos_; }

 private:
  executor_type ex_;
  std::string_view in_;
  std::string* out_;
  boost::asio::ip::tcp::endpoint peer_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  bool sendShut_ = false;
  bool closed_ = false;
};

// Serves the one connection `s` with `handler`, exactly as a connection accepted by serve()
// is served, until it ends (at the latest when the input is used up).
boost::asio::awaitable<void> serveOne(MemStream s, Handler handler, ServerConfig cfg);

}  // namespace net
