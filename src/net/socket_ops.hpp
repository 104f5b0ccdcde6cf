// Calls on a connected socket that never wait: a gathered write of what fits now, a read of
// what has arrived. Most replies, stream records and WebSocket frames fit into the socket's
// send buffer at once, so a write that is tried first without suspending saves the
// coroutine's suspension and its deadline timer; a reader that waits for readiness itself
// takes what came without a pending read (and its buffer) per connection.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

namespace net {

// Writes what fits into the send buffer now; answers how many bytes went (0 when none fit).
// `ec` is set only when the connection failed.
template <class ConstBuffers>
std::size_t writeNow(boost::asio::ip::tcp::socket& s, const ConstBuffers& bufs, boost::system::error_code& ec) {
  ec = {};
  if (!s.non_blocking()) s.non_blocking(true, ec);
  if (ec) return 0;
  const std::size_t n = s.write_some(bufs, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
  return n;
}

// Reads what has arrived into `b`; answers how many bytes (0 when nothing is there yet).
// `ec` is set only when the connection has ended: end of file or an error.
std::size_t readNow(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer b, boost::system::error_code& ec);

}  // namespace net
