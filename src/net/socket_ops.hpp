// Calls on a connected socket that never wait: a gathered write of what fits now, a read of
// what has arrived. Most replies, stream records and WebSocket frames fit into the socket's
// send buffer at once, so a write that is tried first without suspending saves the
// coroutine's suspension and its deadline timer; a reader that waits for readiness itself
// takes what came without a pending read (and its buffer) per connection.
#pragma once

#include "host/platform.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

namespace net {

// Writes what fits into the send buffer now; answers how many bytes went (0 when none fit).
// `ec` is set only when the connection failed. `more`: the caller writes again at once (a
// stream whose queue holds more records), so the system may merge this write's bytes with the
// next one's instead of sending a short segment; the next write without it pushes them out.
template <class ConstBuffers>
std::size_t writeNow(boost::asio::ip::tcp::socket& s, const ConstBuffers& bufs, boost::system::error_code& ec,
                     bool more = false) {
  ec = {};
  if (!s.non_blocking()) s.non_blocking(true, ec);
  if (ec) return 0;
  const std::size_t n = s.send(bufs, more ? platform::sendMoreFlags() : 0, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
  return n;
}

// Reads what has arrived into `b`; answers how many bytes (0 when nothing is there yet).
// `ec` is set only when the connection has ended: end of file or an error.
std::size_t readNow(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer b, boost::system::error_code& ec);

}  // namespace net
