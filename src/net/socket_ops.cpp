/*
 * Reads the bytes a connected socket holds right now and reports an empty socket as zero bytes
 * without an error.
 */
#include "net/socket_ops.hpp"

namespace net {

std::size_t readNow(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer b, boost::system::error_code& ec) {
  ec = {};
  if (!s.non_blocking()) s.non_blocking(true, ec);
  if (ec) return 0;
  const std::size_t n = s.read_some(b, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
  return n;
}

}  // namespace net
