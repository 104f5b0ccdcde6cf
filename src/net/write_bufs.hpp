// The buffers of one gathered write of a reply.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/container/small_vector.hpp>

#include <cstddef>

namespace net {

// A header, a chunk head, a few pieces, a chunk end: without a heap allocation for the list
// in the usual case.
using WriteBufs = boost::container::small_vector<boost::asio::const_buffer, 8>;

// Drops the first `n` bytes from `bufs` (what a write that went only in part has sent).
void dropFront(WriteBufs& bufs, std::size_t n);

}  // namespace net
