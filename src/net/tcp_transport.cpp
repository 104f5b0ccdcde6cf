#include "net/tcp_transport.hpp"

#include "host/platform.hpp"
#include "net/socket_ops.hpp"

#include <array>

namespace net {

bool TcpTransport::dropReceived(boost::system::error_code& ec) {
  // The buffer lives on the thread's stack, not in the frame of the coroutine that waits for
  // the client for the whole life of an idle stream.
  std::array<char, 512> tmp;
  ec = {};
  readNow(stream_.socket(), boost::asio::buffer(tmp), ec);
  return !ec;
}

std::size_t TcpTransport::writeNow(const WriteBufs& bufs, boost::system::error_code& ec, bool more) {
  return net::writeNow(stream_.socket(), bufs, ec, more);
}

bool TcpTransport::canSendFile() const { return platform::canSendFile(); }

std::int64_t TcpTransport::sendFileSome(int fd, std::uint64_t off, std::uint64_t len, bool& full) {
  auto& sock = stream_.socket();
  boost::system::error_code ec;
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  if (ec) return -1;
  return platform::sendFileSome(static_cast<platform::Socket>(sock.native_handle()), fd, off, len, full);
}

RawConn TcpTransport::takeOver(std::string buffered) {
  stream_.expires_never();
  return RawConn(stream_.release_socket(), std::move(buffered));
}

bool TcpTransport::canMove() const { return platform::canMoveSockets(); }

// The socket leaves this loop's poller (nothing of it may be pending) and joins the one of
// `ex`; should that fail, the connection is closed.
std::optional<TcpTransport::MadeFrom> TcpTransport::moveTo(const boost::asio::any_io_executor& ex) {
  auto& sock = stream_.socket();
  boost::system::error_code ec;
  const auto ep = sock.local_endpoint(ec);
  if (ec) return std::nullopt;
  const auto fd = sock.release(ec);
  if (ec) return std::nullopt;
  MadeFrom moved(ex);
  moved.assign(ep.protocol(), fd, ec);
  if (ec) {
    platform::closeSocket(static_cast<platform::Socket>(fd));
    return std::nullopt;
  }
  return moved;
}

std::optional<std::uint64_t> TcpTransport::bytesTaken() {
  return platform::bytesTaken(static_cast<platform::Socket>(stream_.socket().native_handle()));
}

void TcpTransport::cancel() {
  boost::system::error_code ignored;
  stream_.socket().cancel(ignored);
}

void TcpTransport::shutdownSend(boost::system::error_code& ec) {
  stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}

void TcpTransport::close() {
  boost::system::error_code ignored;
  stream_.socket().close(ignored);
}

}  // namespace net
