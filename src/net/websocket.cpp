/*
 * Encodes and decodes WebSocket frames, answers the opening handshake, and sends frames over a
 * connection that several tasks share. The handshake and frame functions keep no state: bytes go
 * in, bytes or a frame come out. Sending builds its header with the same encoder, tries an
 * immediate write and waits only for the rest. A flag and a timer on the connection let one frame
 * at a time through, and a close frame shuts out those behind it.
 */
#include "net/websocket.hpp"

#include "base/sha1.hpp"
#include "base/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Folds `n` bytes, most significant first: 0x01 0x2C gives 1 * 256 + 44 = 300. The caller checks
// that they have arrived.
std::uint64_t bigEndian(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Releases the write lock on every way out of send(), cancellation included.
class Unlock {
 public:
  Unlock(bool& busy, asio::steady_timer& wake) : busy_(busy), wake_(wake) {}
  // Cancelling wakes every waiter; the first to resume takes the flag and the others find it set
  // and sleep again.
  ~Unlock() {
    busy_ = false;
    wake_.cancel();
  }
  Unlock(const Unlock&) = delete;
  Unlock& operator=(const Unlock&) = delete;

 private:
  bool& busy_;
  asio::steady_timer& wake_;
};

}  // namespace

std::string wsAccept(std::string_view key) {
  std::string in;
  in.reserve(key.size() + kGuid.size());
  in.append(key).append(kGuid);
  // The 20-byte digest becomes 28 Base64 characters.
  const sha1::Digest digest = sha1::of(in);
  return text::base64(digest.data(), digest.size());
}

std::string wsHandshakeReply(std::string_view key) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  out.append(wsAccept(key)).append("\r\n\r\n");
  return out;
}

std::size_t wsHeader(unsigned char* out, int opcode, std::uint64_t len) {
  // 0x80 marks the frame as final, so a text frame (opcode 1) starts with 0x81.
  out[0] = static_cast<unsigned char>(0x80 | (opcode & 0x0F));
  if (len < 126) {
    out[1] = static_cast<unsigned char>(len);
    return 2;
  }
  if (len < 65536) {
    // A length of 300 goes out as 126, 0x01, 0x2C.
    out[1] = 126;
    out[2] = static_cast<unsigned char>(len >> 8);
    out[3] = static_cast<unsigned char>(len);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(len >> (8 * (7 - i)));
  return 10;
}

std::optional<WsFrame> wsTake(std::string& in, error_code& ec) {
  ec = {};
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  if (in.size() < 2) return std::nullopt;
  const bool masked = (p[1] & 0x80) != 0;
  std::uint64_t len = p[1] & 0x7F;
  std::size_t head = 2;
  if (len >= 126) {
    const int n = len == 126 ? 2 : 8;
    if (in.size() < head + n) return std::nullopt;
    len = bigEndian(p + 2, n);
    head += static_cast<std::size_t>(n);
  }
  // Tested before the sum below, so a huge 64-bit length can't overflow it, and before the payload
  // has arrived.
  if (len > ws::kMaxPayload) {
    ec = asio::error::message_size;
    return std::nullopt;
  }
  // With a 2-byte length the mask sits at offset 4 and the payload starts at 8.
  const std::size_t maskAt = head;
  if (masked) head += 4;
  if (in.size() < head + len) return std::nullopt;
  WsFrame f;
  f.opcode = p[0] & 0x0F;
  f.payload.assign(in, head, static_cast<std::size_t>(len));
  if (masked)
    for (std::size_t i = 0; i < f.payload.size(); ++i)
      f.payload[i] = static_cast<char>(f.payload[i] ^ p[maskAt + i % 4]);
  // Must come last: `p` points into `in`, and the unmasking still reads the mask through it.
  in.erase(0, head + static_cast<std::size_t>(len));
  return f;
}

WsConn::WsConn(RawConn c)
    : raw_(std::move(c)), wake_(raw_.executor(), asio::steady_timer::time_point::max()) {}

asio::awaitable<error_code> WsConn::send(int opcode, std::string_view payload, bool more) {
  while (busy_) {
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    // A freed lock and a cancelled task both end the wait with an error, so only the cancellation
    // state tells them apart.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return error_code(asio::error::operation_aborted);
  }
  busy_ = true;
  Unlock unlock(busy_, wake_);
  // Checked under the lock: a frame that waited behind the close must not follow it.
  if (closeSent_) co_return error_code(asio::error::shut_down);
  if (opcode == ws::kClose) closeSent_ = true;
  unsigned char head[ws::kMaxHeader];
  const std::size_t n = wsHeader(head, opcode, payload.size());
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head, n), asio::buffer(payload.data(), payload.size())};

  // Nearly every frame fits into the socket's send buffer at once: one non-blocking gathered
  // write, no timer. Only a rest that does not fit waits, under the frame's deadline.
  error_code ec;
  const std::size_t sent = raw_.writeNow(bufs, ec, more);
  if (ec) co_return ec;
  if (sent == n + payload.size()) co_return error_code{};
  // With n = 2 and 5 bytes sent, 3 payload bytes are skipped and the header is emptied.
  if (sent >= n) {
    bufs[1] += sent - n;
    bufs[0] = asio::const_buffer();
  } else {
    bufs[0] += sent;
  }
  co_return co_await raw_.write(bufs, std::chrono::steady_clock::duration(ws::kWriteTimeout));
}

}  // namespace net
