// The request and response every handler receives. Handlers are plain coroutines
//   asio::awaitable<void> handler(net::Response& w, net::Request& r);
// and never see the HTTP library underneath.
#pragma once

#include "net/headers.hpp"
#include "net/raw_conn.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class LoopState;

namespace detail {
class Conn;
template <class Stream>
class ConnImpl;
}

class Request {
 public:
  const std::string& method() const { return method_; }
  // The request-target's path, percent-decoded.
  const std::string& path() const { return path_; }
  // First value of a query parameter, decoded ("+" is a space); nullopt when absent.
  std::optional<std::string> query(std::string_view key) const;

  const Headers& headers() const { return headers_; }
  std::string_view header(std::string_view name) const { return headers_.get(name); }

  // The host part of the peer's address (without the brackets of IPv6).
  std::string clientAddr() const;

  // The declared Content-Length, if any (none for chunked bodies).
  std::optional<std::uint64_t> contentLength() const { return contentLength_; }

  struct Body {
    bool ok = false;        // false: the body could not be read (cut off, timed out, malformed)
    bool tooLarge = false;  // more than `limit` bytes were there (or were declared)
    std::string data;
  };
  // Reads the body, at most `limit` bytes. A declared length above the limit is refused
  // without reading a byte. Sends "100 Continue" first when the client asked for it.
  asio::awaitable<Body> readBody(std::size_t limit);

  // The same read for a handler that works on the body while the rest of it comes. The body
  // must be of a declared length (contentLength()) within `limit`, which `dst` holds exactly:
  // its bytes go straight into `dst` (Body::data stays empty), and after every read that
  // brought some, `arrived(n)` says the first n are in. `dst` must outlive whatever `arrived`
  // hands its bytes to. A body of another length is not read (ok false).
  using Arrived = std::function<void(std::size_t)>;
  asio::awaitable<Body> readBodyInto(std::size_t limit, std::span<char> dst, Arrived arrived);

  // Every later body read must finish by `deadline` (a late read fails the body).
  void setReadDeadline(Clock::time_point deadline);

  // Completes when the client has gone away (or sent something we cannot use while a
  // stream is running). Meant to be raced against a stream's writer; the connection is
  // closed after a request that used it.
  asio::awaitable<void> gone();

  // What the I/O loop serving this request keeps for its requests (caches, buffers).
  LoopState& loop();

  // A stream's handler calls this first, with what the stream follows ("board 3", a topic):
  // streams of one key are served together on one loop, so that what is sent to them wakes
  // one loop instead of every loop one of them happens to be on. False when the connection
  // is to move for it: the handler then returns at once, having sent nothing, and runs again
  // from the start on the loop chosen, where the call answers true. True when the request
  // stays where it is (the right loop already, one loop only, or a connection that cannot
  // move), and on any call after the first.
  bool settleOn(std::string_view key);

  // Runs `stream` (a stream's writer) until it ends or the client goes away, whichever comes
  // first; a client that goes cancels the writer's pending wait (SubQueue::waitUntil answers
  // kClosed, a write fails). What the client sends meanwhile is read and dropped. The
  // connection is closed after a request that used it. Cheaper than racing gone() against
  // the writer: the client is watched by a plain completion handler, not a second coroutine.
  asio::awaitable<void> whileConnected(asio::awaitable<void> stream);

 private:
  template <class Stream>
  friend class detail::ConnImpl;
  detail::Conn* conn_ = nullptr;
  std::string method_, target_, path_, rawQuery_, remoteAddr_;
  Headers headers_;
  std::optional<std::uint64_t> contentLength_;
};

class Response {
 public:
  Headers& header() { return headers_; }

  // Chooses the status; only the first call counts, and none after the header was sent.
  void writeHeader(int status);

  // Adds body bytes (copied) or a shared record (referenced, never copied). Nothing goes
  // out until flush() or the end of the handler.
  void write(std::string_view bytes);
  void write(std::shared_ptr<const std::string> bytes);

  // Sends what is buffered. The first flush sends the header: as chunked transfer, unless
  // the handler set Content-Length itself, in which case exactly that many bytes must follow.
  // False when the write failed (the client is gone). `more`: the handler flushes again at
  // once (a stream whose queue holds more records), so the bytes may be merged with that
  // flush's in one segment; a flush without it pushes everything out.
  asio::awaitable<bool> flush(bool more = false);

  // Sends bytes [offset, offset + length) of the open file `fd` as body, after the header and
  // whatever was written before; for a reply that declared its Content-Length the bytes go
  // straight from the file to the socket where the system allows. False when the client is
  // gone or the file could not be read (the connection is then closed).
  asio::awaitable<bool> sendFile(int fd, std::uint64_t offset, std::uint64_t length);

  // Sends `bytes` (held in memory and shared) as the body of a reply that declared its
  // Content-Length, after the header and whatever was written before: straight from the
  // shared bytes, as much as the system takes at each try. While the reply waits for the
  // client to take more, it keeps only a weak reference: a client that stops reading does not
  // keep bytes that their owner has let go of (a replaced advert file). Bytes gone by the
  // time the client has room again break the promised length: the reply fails and the
  // connection is closed. False when the client is gone or the bytes were let go.
  asio::awaitable<bool> sendBytes(std::shared_ptr<const std::string> bytes);

  // Takes the connection over, with any bytes the client sent past the request. After
  // this the response is dead: nothing more is written through it.
  std::optional<RawConn> hijack();

  // Same as Request::setReadDeadline (the guards of the hall router work on the response).
  void setReadDeadline(Clock::time_point deadline);

  // From now on every write of this response, the final one included, must finish within
  // `timeout`, and a write already under way gets that long from now; past it the connection
  // is closed and the write fails. For a stream whose client may have stopped reading.
  void setWriteTimeout(Clock::duration timeout);

 private:
  template <class Stream>
  friend class detail::ConnImpl;
  struct Piece {
    std::shared_ptr<const std::string> ref;  // null: bytes [off, off+len) of scratch_
    std::size_t off = 0, len = 0;
  };
  detail::Conn* conn_ = nullptr;
  Headers headers_;
  int status_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool hijacked_ = false;
  bool head_ = false;  // a HEAD request: headers only
  std::uint64_t sentBody_ = 0;
  std::vector<Piece> pieces_;
  std::string scratch_;
  std::size_t pending_ = 0;  // bytes in pieces_
};

using Handler = std::function<asio::awaitable<void>(Response&, Request&)>;

// The plain-text error reply: status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the text and one line feed.
void httpError(Response& w, int status, std::string_view text);

// The standard reason phrase of a status code ("" when unknown).
std::string_view statusText(int status);

}  // namespace net
