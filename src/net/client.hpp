// An HTTP/1.1 client for talking to other hubs: numeric addresses only (never a name
// lookup), one connection per request (no reuse), no redirects followed, a connect time-out
// and a whole-request time-out that also bounds reading the body.
#pragma once

#include "net/headers.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// "http://a.b.c.d[:port]/path?query" split into its parts. Only plain HTTP with a numeric
// IPv4 host (or a bracketed IPv6 literal) parses; everything else is refused.
struct Url {
  std::string host;  // numeric
  std::uint16_t port = 80;
  std::string target;  // path and query, at least "/"
  std::string hostHeader;  // as written in the URL (host and port)
};
std::optional<Url> parseUrl(std::string_view url);

struct ClientOptions {
  std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(10);
  // Bounds the whole exchange, body reading included; none: no limit.
  std::optional<std::chrono::steady_clock::duration> totalTimeout;
  // Bounds each wait for the peer once the request is sent: a header (each interim reply's
  // and the final one) or the next piece of the body that brings nothing within this time
  // fails with beast::error::timeout. For a peer that can vanish without closing (a laptop
  // gone from the network) when no whole-request limit applies; none: no limit.
  std::optional<std::chrono::steady_clock::duration> silenceTimeout;
};

// Interim (1xx) replies skipped before the final reply; a peer that sends more fails the
// request, so it cannot keep a request reading interim replies for as long as it likes.
inline constexpr int kMaxInterimReplies = 32;

class ClientResponse {
 public:
  virtual ~ClientResponse() = default;
  int status = 0;
  Headers headers;

  // Reads the next piece of the body (chunked framing removed). 0 bytes with no error
  // means the body is complete.
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(char* dst,
                                                                                               std::size_t n) = 0;
  // Reads up to `max` body bytes into `out` (replacing it); stops early at the end of the body.
  boost::asio::awaitable<boost::system::error_code> readUpTo(std::string& out, std::size_t max);
  // Closes the connection; pending reads end with an error.
  virtual void close() = 0;
};

// Hands out a body one line at a time, the way a buffered reader does: reads go through a
// buffer of `bufSize` bytes, each line keeps its line feed, and a line longer than the buffer
// is still returned whole. At most `limit` body bytes are read in all.
class LineReader {
 public:
  LineReader(ClientResponse& body, std::uint64_t limit, std::size_t bufSize = 4096);

  // The next line into `line` (replacing it). False when reading has ended (the end of the
  // body, a read error or the limit): `line` then holds the last piece that had no line
  // feed, possibly empty.
  boost::asio::awaitable<bool> next(std::string& line);

  // The read error that ended reading, if one did.
  boost::system::error_code error() const { return ec_; }

 private:
  ClientResponse& body_;
  std::uint64_t left_;
  std::string buf_;
  std::size_t start_ = 0, end_ = 0;  // unread bytes of buf_
  bool ended_ = false;
  boost::system::error_code ec_;
};

struct ClientRequest {
  std::string method = "GET";
  Url url;
  Headers headers;  // Host, Content-Length and Connection are set by the client
  std::string body;
  bool sendBody = false;  // declare Content-Length (also for an empty body)
};

struct ClientResult {
  boost::system::error_code ec;
  std::unique_ptr<ClientResponse> resp;
};

// Whether the exchange failed because the connected peer sent nothing in time
// (silenceTimeout, or the whole-request limit); a connect time-out is asio's timed_out.
bool timedOut(boost::system::error_code ec);

// Connects, sends the request and reads the response header: that of the final reply, after
// skipping up to kMaxInterimReplies interim ones (100, 103, an unasked 101). Cancellable through the
// awaiting coroutine's cancellation slot (racing it with `||` works).
boost::asio::awaitable<ClientResult> fetch(boost::asio::any_io_executor ex, ClientRequest req, ClientOptions opts);

}  // namespace net
