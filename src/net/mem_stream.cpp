// The parts of the in-memory transport that need more than its header: sending from a file,
// being taken over, and serving one connection.
#include "net/mem_stream.hpp"

#include "net/conn.hpp"
#include "net/raw_conn.hpp"
#include "net/read_at.hpp"

#include <algorithm>

namespace net {

std::int64_t MemStream::sendFileSome(int fd, std::uint64_t off, std::uint64_t len, bool& full) {
  full = false;
  if (closed_ || sendShut_) return -1;
  // A socket takes a send buffer's worth per call; so does memory, to go round the loop.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(len, 64 * 1024));
  const std::size_t at = out_->size();
  out_->resize(at + n);
  if (!readAt(fd, out_->data() + at, n, off)) {
    out_->resize(at);
    return 0;  // the file ended early (or could not be read)
  }
  return static_cast<std::int64_t>(n);
}

RawConn MemStream::takeOver(std::string buffered) { return RawConn(std::move(*this), std::move(buffered)); }

asio::awaitable<void> serveOne(MemStream s, Handler handler, ServerConfig cfg) {
  co_await detail::runConn<MemStream>(std::move(s), std::make_shared<const Handler>(std::move(handler)), cfg,
                                     std::make_shared<LoopState>());
}

}  // namespace net
