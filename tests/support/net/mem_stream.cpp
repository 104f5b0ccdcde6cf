// The parts of the in-memory transport that need more than its header: sending from a file,
// being taken over, and serving one connection. The connection's members are instantiated for
// it by the same sources as for a socket, compiled once more into this library (see the
// top-level CMakeLists.txt, hub_mem).
#include "net/mem_stream.hpp"

#include "net/conn.hpp"
#include "net/raw_conn.hpp"
#include "net/read_at.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <memory>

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

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// The stream taken over, as a connection that is not a socket.
class TakenOver final : public RawStream {
 public:
  explicit TakenOver(MemStream s) : s_(std::move(s)) {}
  asio::awaitable<boost::system::error_code> writeAll(std::span<const asio::const_buffer> bufs) override {
    auto [ec, n] = co_await asio::async_write(s_, bufs, kTok);
    co_return ec;
  }
  asio::awaitable<std::tuple<boost::system::error_code>> waitReadable() override {
    return s_.async_wait(asio::socket_base::wait_read, kTok);
  }
  std::size_t readNow(asio::mutable_buffer b, boost::system::error_code& ec) override { return s_.readNow(b, ec); }
  std::size_t writeNow(std::span<const asio::const_buffer> bufs, boost::system::error_code& ec) override {
    return s_.writeNow(bufs, ec);
  }
  void close() override { s_.close(); }
  asio::any_io_executor executor() override { return s_.get_executor(); }

 private:
  MemStream s_;
};

}  // namespace

RawConn MemStream::takeOver(std::string buffered) {
  return RawConn(std::make_unique<TakenOver>(std::move(*this)), std::move(buffered));
}

asio::awaitable<void> serveOne(MemStream s, Handler handler, ServerConfig cfg) {
  co_await detail::runConn<MemStream>(std::move(s), std::make_shared<const Handler>(std::move(handler)), cfg,
                                     std::make_shared<LoopState>());
}

}  // namespace net
