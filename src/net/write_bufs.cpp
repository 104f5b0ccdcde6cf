/*
 * Removes whole buffers first, then trims the next: sizes 3 and 4 less 5 leave 2.
 */
#include "net/write_bufs.hpp"

namespace net {

void dropFront(WriteBufs& bufs, std::size_t n) {
  auto it = bufs.begin();
  while (it != bufs.end() && n >= it->size()) {
    n -= it->size();
    ++it;
  }
  bufs.erase(bufs.begin(), it);
  if (n > 0 && !bufs.empty()) bufs.front() += n;
}

}  // namespace net
