// The server side of RFC 6455, as small as the hub needs it: the opening handshake, reading
// client frames (to answer pings and close requests) and writing unfragmented server frames.
#pragma once

#include "net/raw_conn.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace net {

namespace ws {
constexpr int kContinuation = 0;
constexpr int kText = 1;
constexpr int kBinary = 2;
constexpr int kClose = 8;
constexpr int kPing = 9;
constexpr int kPong = 10;

// Control frames (close, ping, pong) carry at most this many payload bytes.
constexpr std::size_t kMaxControlPayload = 125;
// The payload of a close frame with status 1002, "protocol error".
constexpr std::string_view kProtocolError{"\x03\xea", 2};

// Client frames announcing a longer payload end the connection unread.
constexpr std::uint64_t kMaxPayload = 65536;
// A server frame that cannot be written within this time ends the connection.
constexpr std::chrono::seconds kWriteTimeout{15};
// Largest server frame header: 2 bytes plus an 8-byte length.
constexpr std::size_t kMaxHeader = 10;
}  // namespace ws

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key, taken exactly as received:
// Base64 (with padding) of the SHA-1 of the key followed by the protocol's GUID.
std::string wsAccept(std::string_view key);

// The whole 101 reply to an upgrade request with that key, and nothing else: no subprotocol,
// no extensions.
std::string wsHandshakeReply(std::string_view key);

// Writes the header of an unmasked final frame with `opcode` and a payload of `len` bytes
// into `out`; answers its size (2, 4 or 10).
std::size_t wsHeader(unsigned char* out, int opcode, std::uint64_t len);

struct WsFrame {
  int opcode = 0;       // low 4 bits of the first byte; FIN and reserved bits are not judged
  std::string payload;  // unmasked
};

// Takes one whole client frame, masked or not, off the front of `in` (bytes as they arrived):
// none while the frame is incomplete. A frame announcing more than ws::kMaxPayload bytes sets
// `ec` to asio::error::message_size ("frame too large"), with nothing taken. For a reader that
// keeps its bytes in one buffer instead of a coroutine per read.
std::optional<WsFrame> wsTake(std::string& in, boost::system::error_code& ec);

// A connection after the handshake, shared by the task that sends records and the task that
// reads the client's frames. Frames from both go through send(), which lets one frame at a
// time onto the socket, so two frames never interleave.
class WsConn {
 public:
  explicit WsConn(RawConn c);
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // One frame as one gathered write of header and payload, under the write lock, within
  // ws::kWriteTimeout (a late write closes the connection). Answers the write's error; a
  // task cancelled while waiting for the lock answers operation_aborted. `more`: another
  // frame follows at once, so this one may wait to share a segment with it.
  // Once a close frame has gone out (or been tried), every later frame is refused unwritten
  // with asio::error::shut_down: after its close the server sends nothing more.
  boost::asio::awaitable<boost::system::error_code> send(int opcode, std::string_view payload, bool more = false);
  // Closes the socket; a pending read or write ends with an error.
  void close() { raw_.close(); }
  RawConn& raw() { return raw_; }

 private:
  RawConn raw_;
  // The write lock. Only touched on the connection's executor, so a flag is enough; waiters
  // sleep on the timer (never expiring) and are woken by cancelling it when the lock frees.
  bool busy_ = false;
  // A close frame has been handed to the socket; set under the write lock.
  bool closeSent_ = false;
  boost::asio::steady_timer wake_;
};

}  // namespace net
