// Reading a stretch of an open file, for the file replies.
#pragma once

#include "host/platform.hpp"

#include <cstddef>
#include <cstdint>

namespace net {

// Reads exactly `n` bytes of the file at `off`; false when it ends early or fails.
inline bool readAt(platform::File fd, char* dst, std::size_t n, std::uint64_t off) {
  return platform::readAt(fd, dst, n, off);
}

}  // namespace net
