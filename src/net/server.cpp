#include "net/server.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "host/platform.hpp"
#include "net/serve_file.hpp"
#include "net/mem_stream.hpp"
#include "net/read_at.hpp"
#include "net/stoppable.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <tuple>
#include <cstdio>
#include <ctime>
#include <exception>
#include <type_traits>


namespace net {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// A body left unread by its handler is skipped up to this many bytes so that the connection
// can serve the next request; a larger rest closes the connection instead.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
constexpr auto kDrainTimeout = 5s;
// After refusing a body, how long and how much of it we still read before closing.
constexpr auto kLingerTimeout = 2s;
constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;

// The replies of the connection itself, for requests no handler may see.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view kFieldsTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "501 Not Implemented";

bool bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// "Date" value, computed at most once per second.
const std::string& httpDate() {
  static thread_local std::time_t cachedAt = 0;
  static thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cached = formatHttpDate(now);
    cachedAt = now;
  }
  return cached;
}

// The buffers of one reply write: a header, a chunk head, a few pieces, a chunk end, without
// a heap allocation for the list in the usual case.
using WriteBufs = boost::container::small_vector<asio::const_buffer, 8>;

// Drops the first `n` bytes from `bufs`.
void dropFront(WriteBufs& bufs, std::size_t n) {
  auto it = bufs.begin();
  while (it != bufs.end() && n >= it->size()) {
    n -= it->size();
    ++it;
  }
  bufs.erase(bufs.begin(), it);
  if (n > 0 && !bufs.empty()) bufs.front() += n;
}

// Most replies and stream records fit into the socket's send buffer at once: one
// non-blocking gathered write sends them without suspending the connection's coroutine or
// arming a deadline. Answers how many bytes went; `broken` is set when the connection failed.
std::size_t writeNow(tcp::socket& s, const WriteBufs& bufs, bool& broken) {
  error_code ec;
  if (!s.non_blocking()) s.non_blocking(true, ec);
  if (ec) return 0;
  const std::size_t n = s.write_some(bufs, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
  if (ec) broken = true;
  return n;
}

// Reads and drops what a client sent while its stream runs: false when it has gone (end of
// file or an error). The buffer lives on the thread's stack, not in the frame of the
// coroutine that waits for the client for the whole life of an idle stream.
bool dropReceived(tcp::socket& s) {
  std::array<char, 512> tmp;
  error_code ec;
  if (!s.non_blocking()) s.non_blocking(true, ec);
  if (ec) return false;
  s.read_some(asio::buffer(tmp), ec);
  return !ec || ec == asio::error::would_block || ec == asio::error::try_again;
}

// Header values never carry line breaks onto the wire.
void appendHeaderValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

std::string_view statusText(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

void httpError(Response& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.write(body);
}

namespace detail {

// Why the connection refuses a request itself, before or instead of its handler's reply.
enum class Refusal { none, badRequest, fieldsTooLarge, notImplemented };

// What Request and Response need from their connection.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual asio::awaitable<Request::Body> readBody(std::size_t limit) = 0;
  virtual asio::awaitable<void> gone() = 0;
  virtual asio::awaitable<void> whileConnected(asio::awaitable<void> stream) = 0;
  virtual asio::awaitable<bool> send(Response& w, bool final) = 0;
  virtual asio::awaitable<bool> sendFile(Response& w, int fd, std::uint64_t off, std::uint64_t len) = 0;
  virtual std::optional<RawConn> hijack() = 0;
  virtual void setReadDeadline(Clock::time_point t) = 0;
  virtual void setWriteTimeout(Clock::duration d) = 0;
  virtual bool bodyPending() const = 0;
};

// One HTTP connection over `Stream`: beast::tcp_stream for accepted sockets, MemStream for
// connections driven from memory. Both are instantiated at the end of this file.
template <class Stream>
class ConnImpl final : public Conn {
 public:
  ConnImpl(Stream&& s, std::shared_ptr<const Handler> h, const ServerConfig& cfg)
      : stream_(std::move(s)), handler_(std::move(h)), cfg_(cfg) {
    error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto a = ep.address();
      remote_ = a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port())
                          : a.to_string() + ":" + std::to_string(ep.port());
    }
  }

  asio::awaitable<void> run();

  // --- used by Request and Response ---
  asio::awaitable<Request::Body> readBody(std::size_t limit) override;
  asio::awaitable<void> gone() override;
  asio::awaitable<void> whileConnected(asio::awaitable<void> stream) override;
  asio::awaitable<bool> send(Response& w, bool final) override;
  asio::awaitable<bool> sendFile(Response& w, int fd, std::uint64_t off, std::uint64_t len) override;
  std::optional<RawConn> hijack() override;
  void setReadDeadline(Clock::time_point t) override { readDeadline_ = t; }
  void setWriteTimeout(Clock::duration d) override {
    writeTimeout_ = d;
    if (writing_) armWriteCut();
  }
  ~ConnImpl() override {
    if (cut_) {
      cut_->conn = nullptr;
      cut_->timer.cancel();
    }
    if (idle_) {
      idle_->conn = nullptr;
      idle_->timer.cancel();
    }
  }
  bool bodyPending() const override { return parser_ && !parser_->is_done() && !bodyFailed_; }

 private:
  asio::awaitable<bool> readRequestHeader(bool first);
  Refusal prepare(Request& r, Response& w);
  Refusal checkFraming(const Request& r) const;
  std::size_t putBody(error_code& ec);
  void noteFraming(const error_code& ec) {
    // The parser's verdicts on the bytes, not a client that went away or was too slow.
    if (ec.category() != make_error_code(http::error::bad_chunk).category() || ec == http::error::partial_message ||
        ec == http::error::end_of_stream)
      return;
    framing_ = ec == http::error::header_limit ? Refusal::fieldsTooLarge : Refusal::badRequest;
  }
  asio::awaitable<void> lingerAfterRefusal();
  void endsWithStream();
  asio::awaitable<std::pair<error_code, std::size_t>> readBodySome(char* dst, std::size_t n);
  asio::awaitable<void> writeRaw(std::string_view s);
  asio::awaitable<bool> drainBody();
  asio::awaitable<bool> sendContinue();
  void armReadTimer() {
    if (readDeadline_)
      stream_.expires_at(*readDeadline_);
    else
      stream_.expires_never();
  }
  std::string buildHead(Response& w, std::optional<std::uint64_t> length, bool chunked);

  Stream stream_;
  beast::flat_buffer buf_;
  // On the heap, one per request: a stream lets go of it (its header fields and parser state)
  // once it starts, instead of keeping it in the connection's frame for its whole life.
  std::unique_ptr<http::request_parser<http::buffer_body>> parser_;
  std::shared_ptr<const Handler> handler_;
  ServerConfig cfg_;
  std::string remote_;
  std::optional<Clock::time_point> readDeadline_;
  bool keepAlive_ = true;
  bool http10_ = false;
  bool closeAfter_ = false;
  bool bodyFailed_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool hijacked_ = false;
  // Set when the body's chunked framing was malformed or its lines too long: the request is
  // answered by the connection, not by its handler, and the connection closes.
  Refusal framing_ = Refusal::none;

  // A write that has not finished within writeTimeout_ closes the connection: the client has
  // stopped reading, and the blocked write would otherwise hold the connection (and whatever
  // its handler holds) for good. The timer's handler can run after this connection is gone,
  // so it reaches it only through `cut_`, which the destructor clears. Made on first use:
  // most connections never have a write timeout.
  struct WriteCut {
    explicit WriteCut(ConnImpl* c) : conn(c), timer(c->stream_.get_executor()) {}
    ConnImpl* conn;
    std::uint64_t armed = 0;  // the write whose deadline a pending wait belongs to
    asio::steady_timer timer;
  };
  void armWriteCut() {
    if (!cut_) cut_ = std::make_shared<WriteCut>(this);
    const std::uint64_t gen = ++cut_->armed;
    cut_->timer.expires_after(*writeTimeout_);
    cut_->timer.async_wait([c = cut_, gen](const error_code& ec) {
      if (ec || !c->conn || c->armed != gen) return;
      // The blocked write is cancelled before the socket closes: with a completion port a
      // send still pending at the close might never be reported as ended.
      error_code ignored;
      c->conn->stream_.socket().cancel(ignored);
      c->conn->stream_.socket().close(ignored);
    });
  }
  void disarmWriteCut() {
    if (!cut_) return;
    ++cut_->armed;
    cut_->timer.cancel();
  }
  std::optional<Clock::duration> writeTimeout_;
  bool writing_ = false;
  std::shared_ptr<WriteCut> cut_;

  // The idle time-out between requests: one timer for the connection, not one per read. A
  // wait for the next request only moves `idleUntil_` on; the timer, when it fires before
  // that, waits again for the rest, and closes the connection only while it is still idle
  // and past its time. Reached through `idle_`, which the destructor clears, like cut_.
  struct IdleCut {
    explicit IdleCut(ConnImpl* c) : conn(c), timer(c->stream_.get_executor()) {}
    ConnImpl* conn;
    bool armed = false;  // a wait is pending
    asio::steady_timer timer;
  };
  void armIdleCut() {
    if (!idle_) idle_ = std::make_shared<IdleCut>(this);
    if (idle_->armed) return;  // the pending wait looks at idleUntil_ when it ends
    idle_->armed = true;
    idle_->timer.expires_at(idleUntil_);
    idle_->timer.async_wait([c = idle_](const error_code& ec) {
      c->armed = false;
      if (ec || !c->conn || !c->conn->idleWaiting_) return;  // a request is under way: its end arms again
      if (Clock::now() < c->conn->idleUntil_) {
        c->conn->armIdleCut();
        return;
      }
      error_code ignored;
      c->conn->stream_.socket().cancel(ignored);  // (see the write cut)
      c->conn->stream_.socket().close(ignored);
    });
  }
  std::shared_ptr<IdleCut> idle_;
  Clock::time_point idleUntil_{};
  bool idleWaiting_ = false;
};

template <class Stream>
asio::awaitable<void> ConnImpl<Stream>::writeRaw(std::string_view s) {
  co_await asio::async_write(stream_.socket(), asio::buffer(s.data(), s.size()), kTok);
}

template <class Stream>
asio::awaitable<bool> ConnImpl<Stream>::readRequestHeader(bool first) {
  // Between requests of a kept-alive connection: the idle time-out until the first byte.
  if (!first && buf_.size() == 0) {
    if (cfg_.idleTimeout) {
      idleUntil_ = Clock::now() + *cfg_.idleTimeout;
      idleWaiting_ = true;
      armIdleCut();
    }
    auto [ec, n] = co_await stream_.socket().async_read_some(buf_.prepare(4096), kTok);
    idleWaiting_ = false;
    if (ec) co_return false;
    buf_.commit(n);
  }
  parser_ = std::make_unique<http::request_parser<http::buffer_body>>();
  // The parser stops waiting once an unfinished header passes the limit; a finished one is
  // measured exactly below (the parser's own count has some slack).
  parser_->header_limit(static_cast<std::uint32_t>(cfg_.headerLimit + 1));
  parser_->body_limit(boost::none);
  // Nearly always the whole header came with the read before: it is parsed where it lies,
  // without an asynchronous read (its timer and its posted completion) that would only find
  // it there. The parser takes a header whole or not at all.
  error_code ec;
  std::size_t n = 0;
  if (buf_.size() > 0) {
    n = parser_->put(buf_.data(), ec);
    buf_.consume(n);
    if (ec == http::error::need_more) ec = {};
  }
  if (!ec && !parser_->is_header_done()) {
    stream_.expires_after(cfg_.headerTimeout);
    auto [rec, rn] = co_await http::async_read_header(stream_, buf_, *parser_, kTok);
    stream_.expires_never();
    ec = rec;
    n += rn;
  }
  if (!ec && n > cfg_.headerLimit) ec = http::error::header_limit;
  if (ec == http::error::header_limit) {
    co_await writeRaw(kFieldsTooLarge);
    co_return false;
  }
  if (ec) {
    // A malformed request gets a plain 400; a vanished or timed-out client gets nothing.
    if (ec.category() == make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message)
      co_await writeRaw(kBadRequest);
    co_return false;
  }
  co_return true;
}

// Fills the request and response from the parsed header; answers why the connection refuses
// it instead, if it does. A function of its own, not part of run(): its temporaries would
// otherwise sit in the connection's frame for its whole life, streams included.
template <class Stream>
Refusal ConnImpl<Stream>::prepare(Request& r, Response& w) {
  auto& msg = parser_->get();
  r.conn_ = this;
  w.conn_ = this;
  r.method_ = std::string(msg.method_string());
  r.target_ = std::string(msg.target());
  r.remoteAddr_ = remote_;
  std::size_t fields = 0, fieldBytes = 0;
  for (const auto& f : msg) {
    ++fields;
    fieldBytes += f.name_string().size() + f.value().size();
  }
  r.headers_.reserve(fields, fieldBytes);
  for (const auto& f : msg) r.headers_.add(f.name_string(), f.value());
  if (auto cl = parser_->content_length()) r.contentLength_ = *cl;
  http10_ = msg.version() < 11;
  keepAlive_ = parser_->keep_alive();
  w.head_ = r.method_ == "HEAD";
  expectContinue_ = !http10_ && iequals(r.headers_.get("Expect"), "100-continue") && !parser_->is_done();
  continueSent_ = false;
  framing_ = Refusal::none;
  readDeadline_.reset();
  writeTimeout_.reset();  // a response's own, like its read deadline

  if (const Refusal no = checkFraming(r); no != Refusal::none) return no;

  // Split the target into its decoded path and raw query. In the absolute form
  // ("http://host:port/path") the target's authority is the request's host, whatever the
  // Host field says: every check of the host sees that one.
  std::string_view target = r.target_;
  // (The scheme is compared in place, without lower-cased copies.)
  const auto schemeIs = [&](std::string_view scheme) {
    return target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme);
  };
  std::string_view authority;
  const bool absolute = schemeIs("http://") || schemeIs("https://");
  std::string rooted;
  if (absolute) {
    target.remove_prefix(target.find("//") + 2);
    const auto end = std::min(target.find_first_of("/?#"), target.size());
    authority = target.substr(0, end);
    target.remove_prefix(end);
    if (target.empty() || target.front() != '/') {
      // "http://host?x" asks for the root with a query.
      rooted = "/";
      rooted.append(target);
      target = rooted;
    }
  }
  std::string_view rawPath = target;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    r.rawQuery_ = std::string(target.substr(q + 1));
  }
  auto decoded = text::unescape(rawPath, false);
  bool badTarget = !decoded || (rawPath != "*" && !text::startsWith(rawPath, "/")) || (absolute && authority.empty());
  bool missingHost = !http10_ && !r.headers_.has("Host");
  if (badTarget || missingHost) return Refusal::badRequest;
  if (absolute) r.headers_.set("Host", std::string(authority));
  r.path_ = std::move(*decoded);
  return Refusal::none;
}

// The rules of message framing that the parser leaves to us. A request with more than one
// Host field has no one host. A Transfer-Encoding whose last coding is not chunked leaves the
// body's end unknown: read as empty, its bytes would be taken for the next request (the same
// when it comes with a Content-Length, or in HTTP/1.0, which has no transfer codings).
// Codings under the chunked one are refused as not implemented: the body would reach the
// handler still encoded.
template <class Stream>
Refusal ConnImpl<Stream>::checkFraming(const Request& r) const {
  int hosts = 0;
  bool coded = false;
  std::string_view last;
  bool chunkedBefore = false, otherBefore = false;
  for (const auto& [name, value] : r.headers_.all()) {
    if (iequals(name, "Host")) {
      if (++hosts > 1) return Refusal::badRequest;
      continue;
    }
    if (!iequals(name, "Transfer-Encoding")) continue;
    coded = true;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view coding = text::trimSpace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (coding.empty()) continue;  // empty list elements count for nothing
      if (!last.empty()) (iequals(last, "chunked") ? chunkedBefore : otherBefore) = true;
      last = coding;
    }
  }
  if (!coded) return Refusal::none;
  if (http10_ || r.headers_.has("Content-Length") || !iequals(last, "chunked") || chunkedBefore)
    return Refusal::badRequest;
  return otherBefore ? Refusal::notImplemented : Refusal::none;
}

template <class Stream>
asio::awaitable<void> ConnImpl<Stream>::run() {
  bool first = true;
  for (;; first = false) {
    if (!co_await readRequestHeader(first)) break;

    Request r;
    Response w;
    if (const Refusal no = prepare(r, w); no != Refusal::none) {
      co_await writeRaw(no == Refusal::notImplemented ? kNotImplemented : kBadRequest);
      break;
    }

    try {
      co_await (*handler_)(w, r);
    } catch (const std::exception& e) {
      hublog::line(std::string("http: handler failed: ") + e.what());
      closeAfter_ = true;
      if (w.headerSent_ || hijacked_) break;
      w.headers_.clear();
      w.pieces_.clear();
      w.scratch_.clear();
      w.pending_ = 0;
      w.status_ = 0;
      httpError(w, 500, "internal error");
    }
    if (hijacked_) co_return;  // the socket belongs to the handler now
    if (framing_ != Refusal::none && !w.headerSent_) {
      // The body broke the rules of HTTP framing: whatever the handler made of the bytes
      // that came, the request is refused as a whole and nothing after it is read.
      co_await writeRaw(framing_ == Refusal::fieldsTooLarge ? kFieldsTooLarge : kBadRequest);
      break;
    }
    if (!w.failed_) co_await send(w, true);
    if (w.failed_ || closeAfter_ || !keepAlive_) break;
    if (parser_ && !parser_->is_done() && !co_await drainBody()) break;
    // A large upload must not leave its read buffer behind on a kept-alive connection.
    if (buf_.capacity() > 65536 && buf_.size() < 65536) buf_.shrink_to_fit();
  }
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  // A client still sending a body we refused would get a reset instead of our reply if we
  // closed at once; read and drop what it sends for a short while first.
  if (parser_ && parser_->is_header_done() && !parser_->is_done() && !ec) co_await lingerAfterRefusal();
  stream_.socket().close(ec);
}

// A coroutine of its own: its buffer, timer and results would otherwise sit in the frame of
// run(), which every connection keeps for its whole life, streams included.
template <class Stream>
asio::awaitable<void> ConnImpl<Stream>::lingerAfterRefusal() {
  auto sink = std::make_unique<std::array<char, 16384>>();
  std::size_t dropped = 0;
  asio::steady_timer timer(stream_.get_executor(), kLingerTimeout);
  while (dropped < kLingerLimit) {
    auto res = co_await (stream_.socket().async_read_some(asio::buffer(*sink), kTok) || timer.async_wait(kTok));
    if (res.index() == 1) break;
    auto [rec, n] = std::get<0>(res);
    if (rec) break;
    dropped += n;
  }
}

template <class Stream>
asio::awaitable<bool> ConnImpl<Stream>::sendContinue() {
  if (!expectContinue_ || continueSent_) co_return true;
  continueSent_ = true;
  auto [ec, n] = co_await asio::async_write(stream_.socket(), asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), kTok);
  co_return !ec;
}

// Hands the buffered bytes to the parser; answers how many it took. The parser waits for a
// whole chunk-size line, and for the whole trailer section after the last chunk, before it
// takes any of it: each must fit into the header's limit, or a client could fill memory with
// one endless chunk extension or trailer. A chunked body is therefore shown to the parser at
// most that many bytes (and one) at a time, which it takes one line or one piece of chunk
// data per call: a line that does not end within them is too long, however the bytes came.
// The parser's own failures (a trailer field too large for its map throws) become errors.
template <class Stream>
std::size_t ConnImpl<Stream>::putBody(error_code& ec) {
  std::size_t used = 0;
  auto bytes = buf_.data();
  if (parser_->chunked() && bytes.size() > cfg_.headerLimit + 1) bytes = asio::buffer(bytes, cfg_.headerLimit + 1);
  try {
    used = parser_->put(bytes, ec);
  } catch (const std::exception&) {
    ec = http::error::bad_field;
    return 0;
  }
  buf_.consume(used);
  if (ec == http::error::need_more && buf_.size() > cfg_.headerLimit) {
    // A complete last chunk ("0", extensions, CRLF) in front means the trailer section is
    // what grew: its fields are too large. Anything else is a chunk-size line gone wrong.
    std::string_view rest(static_cast<const char*>(buf_.data().data()), buf_.size());
    if (text::startsWith(rest, "\r\n")) rest.remove_prefix(2);
    const auto digits = rest.find_first_not_of('0');
    const bool lastChunk = digits > 0 && digits != std::string_view::npos &&
                           (rest[digits] == ';' || rest[digits] == '\r' || rest[digits] == ' ' || rest[digits] == '\t');
    ec = lastChunk && rest.find("\r\n") != std::string_view::npos ? http::error::header_limit : http::error::bad_chunk;
  }
  return used;
}

// Fills `dst` with body bytes as they come; answers how many arrived. Reads go to the socket
// directly, raced with the request's deadline, so that a late body fails the read but leaves
// the connection able to carry the refusal.
template <class Stream>
asio::awaitable<std::pair<error_code, std::size_t>> ConnImpl<Stream>::readBodySome(char* dst, std::size_t n) {
  auto& p = *parser_;
  p.get().body().data = dst;
  p.get().body().size = n;
  error_code ec;
  // Bytes of an unfinished chunk-size line or trailer section the parser left in the buffer:
  // the next read takes only what could still complete it within the limit, so that the
  // limit holds exactly however the bytes arrive.
  std::size_t unfinished = 0;
  while (!p.is_done()) {
    if (buf_.size() > 0) {
      std::size_t used = putBody(ec);
      if (ec == http::error::need_buffer) {
        ec = {};
        break;
      }
      unfinished = 0;
      if (ec == http::error::need_more) {
        ec = {};
        unfinished = buf_.size();
      }
      if (ec || p.get().body().size < n) break;
      if (used > 0) continue;
    }
    auto space = buf_.prepare(unfinished > 0 ? cfg_.headerLimit + 1 - unfinished
                                             : std::clamp<std::size_t>(n, 16384, 262144));
    std::size_t got = 0;
    if (readDeadline_) {
      asio::steady_timer timer(stream_.get_executor(), *readDeadline_);
      auto res = co_await (stream_.socket().async_read_some(space, kTok) || timer.async_wait(kTok));
      if (res.index() == 1) {
        ec = asio::error::timed_out;
        break;
      }
      std::tie(ec, got) = std::get<0>(res);
    } else {
      std::tie(ec, got) = co_await stream_.socket().async_read_some(space, kTok);
    }
    if (ec == asio::error::eof) {
      p.put_eof(ec);
      if (!ec) ec = http::error::partial_message;
    }
    if (ec) break;
    buf_.commit(got);
  }
  std::size_t filled = n - p.get().body().size;
  p.get().body().data = nullptr;
  p.get().body().size = 0;
  co_return std::pair{ec, filled};
}

template <class Stream>
asio::awaitable<Request::Body> ConnImpl<Stream>::readBody(std::size_t limit) {
  Request::Body b;
  if (bodyFailed_) co_return b;
  // No parser: a stream has started, after the whole request had come.
  if (!parser_ || parser_->is_done()) {
    b.ok = true;
    co_return b;
  }
  auto& p = *parser_;
  auto cl = p.content_length_remaining();
  if (cl && *cl > limit) {
    // Refused on its declared length alone; the unread rest makes the connection close.
    b.ok = true;
    b.tooLarge = true;
    closeAfter_ = true;
    co_return b;
  }
  if (!co_await sendContinue()) {
    bodyFailed_ = true;
    closeAfter_ = true;
    co_return b;
  }
  // Read one byte past the limit, so that "more than allowed" can be told apart. The buffer
  // is sized once for a declared length and grows by doubling for a chunked one.
  const std::size_t cap = limit + 1;
  std::size_t filled = 0;
  b.data.resize(cl ? static_cast<std::size_t>(*cl) + 1 : std::min<std::size_t>(cap, 65536));
  while (!p.is_done() && filled < cap) {
    if (filled == b.data.size()) b.data.resize(std::min(cap, b.data.size() * 2));
    auto [ec, got] = co_await readBodySome(b.data.data() + filled, b.data.size() - filled);
    filled += got;
    if (ec) {
      bodyFailed_ = true;
      closeAfter_ = true;
      noteFraming(ec);
      co_return Request::Body{};
    }
  }
  b.data.resize(filled);
  if (b.data.size() > limit) {
    b.tooLarge = true;
    b.data.resize(limit);
    if (!p.is_done()) closeAfter_ = true;
  }
  b.ok = true;
  co_return b;
}

template <class Stream>
asio::awaitable<bool> ConnImpl<Stream>::drainBody() {
  if (bodyFailed_ || (expectContinue_ && !continueSent_)) co_return false;
  auto& p = *parser_;
  if (auto rest = p.content_length_remaining(); rest && *rest > kDrainLimit) co_return false;
  auto tmp = std::make_unique<std::array<char, 8192>>();
  std::uint64_t seen = 0;
  readDeadline_ = Clock::now() + kDrainTimeout;
  while (!p.is_done()) {
    auto [ec, n] = co_await readBodySome(tmp->data(), tmp->size());
    seen += n;
    if (ec || seen > kDrainLimit) co_return false;
  }
  co_return true;
}

template <class Stream>
void ConnImpl<Stream>::endsWithStream() {
  closeAfter_ = true;
  // The connection ends after this request, so an idle stream need not keep its read
  // buffer, nor the parser and its header fields (the request holds its own copy of them).
  if (buf_.size() == 0) buf_.shrink_to_fit();
  if (parser_ && parser_->is_done()) parser_.reset();
}

namespace {

// The "client gone" watch of whileConnected(): a wait for the socket to become readable whose
// handler drops what arrived and waits again, or stops the stream once the client has gone.
// Shared with the pending handler, which may run after the stream ended (with `over` set).
struct GoneWatch {
  explicit GoneWatch(tcp::socket& s) : sock(s) {}
  tcp::socket& sock;
  StopSignal stop;
  asio::cancellation_signal cancelWait;
  bool over = false;
};

void watchGone(std::shared_ptr<GoneWatch> g) {
  auto& sock = g->sock;
  auto slot = g->cancelWait.slot();  // before `g` is moved into the handler
  sock.async_wait(tcp::socket::wait_read,
                  asio::bind_cancellation_slot(slot, [g = std::move(g)](const error_code& ec) mutable {
                    // This wait is over: a later cancel must not reach for it.
                    g->cancelWait.slot().clear();
                    if (g->over) return;
                    if (ec || !dropReceived(g->sock)) {
                      g->stop.stop();
                      return;
                    }
                    watchGone(std::move(g));
                  }));
}

}  // namespace

template <class Stream>
asio::awaitable<void> ConnImpl<Stream>::whileConnected(asio::awaitable<void> stream) {
  endsWithStream();
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    auto g = std::make_shared<GoneWatch>(stream_.socket());
    watchGone(g);
    struct EndWatch {
      GoneWatch& g;
      ~EndWatch() {
        g.over = true;
        g.cancelWait.emit(asio::cancellation_type::terminal);
      }
    } end{*g};
    co_await runUntilStopped(std::move(stream), g->stop);
  } else {
    co_await (gone() || std::move(stream));
  }
}

template <class Stream>
asio::awaitable<void> ConnImpl<Stream>::gone() {
  endsWithStream();
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    auto& sock = stream_.socket();
    for (;;) {
      auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, kTok);
      if (ec || !dropReceived(sock)) co_return;
    }
  } else {
    std::array<char, 512> tmp;
    for (;;) {
      auto [ec, n] = co_await stream_.socket().async_read_some(asio::buffer(tmp), kTok);
      if (ec) co_return;
    }
  }
}

template <class Stream>
std::optional<RawConn> ConnImpl<Stream>::hijack() {
  // Only a socket can be handed over; a connection in memory stays with the server.
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    return std::nullopt;
  } else {
    if (hijacked_) return std::nullopt;
    hijacked_ = true;
    std::string rest(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    // The connection's frame lives on under the handler that took it over: let go of what
    // only the HTTP side needed.
    buf_.shrink_to_fit();
    parser_.reset();
    stream_.expires_never();
    return RawConn(stream_.release_socket(), std::move(rest));
  }
}

template <class Stream>
std::string ConnImpl<Stream>::buildHead(Response& w, std::optional<std::uint64_t> length, bool chunked) {
  std::string h;
  h.reserve(256);
  auto st = statusText(w.status_);
  h.append("HTTP/1.1 ").append(std::to_string(w.status_)).push_back(' ');
  h.append(st.empty() ? "status code " + std::to_string(w.status_) : std::string(st));
  h.append("\r\n");
  for (const auto& [k, v] : w.headers_.all()) {
    if (bodyless(w.status_) && (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding"))) continue;
    if (iequals(k, "Connection") || iequals(k, "Date")) continue;
    h.append(k).append(": ");
    appendHeaderValue(h, v);
    h.append("\r\n");
  }
  if (!bodyless(w.status_)) {
    if (chunked)
      h.append("Transfer-Encoding: chunked\r\n");
    else if (length && !w.headers_.has("Content-Length"))
      h.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
  }
  if (closeAfter_ || !keepAlive_)
    h.append("Connection: close\r\n");
  else if (http10_)
    h.append("Connection: keep-alive\r\n");
  h.append("Date: ").append(httpDate()).append("\r\n\r\n");
  return h;
}

template <class Stream>
asio::awaitable<bool> ConnImpl<Stream>::send(Response& w, bool final) {
  if (w.failed_ || w.hijacked_) co_return false;
  std::string head;
  char chunkHead[24];
  WriteBufs bufs;
  bufs.reserve(w.pieces_.size() + 4);
  bool writeBody = !w.head_;

  if (!w.headerSent_) {
    if (w.status_ == 0) w.status_ = 200;
    // A request body nobody read: the connection cannot be reused if the rest is large.
    if (final && parser_ && !parser_->is_done()) {
      auto rest = parser_->content_length_remaining();
      if (bodyFailed_ || (expectContinue_ && !continueSent_) || !rest || *rest > kDrainLimit) closeAfter_ = true;
    }
    bool declared = w.headers_.has("Content-Length");
    if (bodyless(w.status_)) {
      writeBody = false;
      head = buildHead(w, std::nullopt, false);
    } else if (final || declared) {
      // A length the handler declared itself must match what follows, or the connection
      // cannot carry another request after this one.
      if (declared && final && !w.head_) {
        auto n = text::parseInt(text::trimSpace(w.headers_.get("Content-Length")));
        if (!n || *n < 0 || static_cast<std::uint64_t>(*n) != w.pending_) closeAfter_ = true;
      }
      head = buildHead(w, w.pending_, false);
    } else if (http10_) {
      // No chunked encoding for HTTP/1.0: the body ends when the connection does.
      closeAfter_ = true;
      head = buildHead(w, std::nullopt, false);
    } else {
      w.chunked_ = true;
      head = buildHead(w, std::nullopt, true);
    }
    bufs.emplace_back(head.data(), head.size());
    w.headerSent_ = true;
    // A reply that goes on after its header (a stream, a file) has no more use for the fields
    // it sent; an idle stream would keep them for its whole life.
    if (!final) w.headers_.release();
  }

  if (writeBody && w.pending_ > 0) {
    if (w.chunked_) {
      const int n = std::snprintf(chunkHead, sizeof chunkHead, "%zx\r\n", w.pending_);
      bufs.emplace_back(chunkHead, static_cast<std::size_t>(n));
    }
    for (const auto& p : w.pieces_) {
      if (p.ref)
        bufs.emplace_back(p.ref->data(), p.ref->size());
      else
        bufs.emplace_back(w.scratch_.data() + p.off, p.len);
    }
    if (w.chunked_) bufs.emplace_back("\r\n", 2);
    w.sentBody_ += w.pending_;
  }
  if (final && w.chunked_ && writeBody) bufs.emplace_back("0\r\n\r\n", 5);

  bool ok = true;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    if (!bufs.empty()) {
      bool broken = false;
      dropFront(bufs, writeNow(stream_.socket(), bufs, broken));
      if (broken) {
        ok = false;
        bufs.clear();
      }
    }
  }
  if (!bufs.empty()) {
    // Only a rest that did not fit at once waits, under the write deadline if there is one.
    writing_ = true;
    if (writeTimeout_) armWriteCut();
    auto [ec, n] = co_await asio::async_write(stream_.socket(), bufs, kTok);
    writing_ = false;
    disarmWriteCut();
    ok = !ec;
  }
  w.pieces_.clear();
  w.scratch_.clear();
  w.pending_ = 0;
  if (!ok) w.failed_ = true;
  co_return ok;
}

template <class Stream>
asio::awaitable<bool> ConnImpl<Stream>::sendFile(Response& w, int fd, std::uint64_t off, std::uint64_t len) {
  // The header and whatever the handler wrote before go first.
  if ((!w.headerSent_ || w.pending_ > 0) && !co_await send(w, false)) co_return false;
  if (w.failed_ || w.hijacked_) co_return false;
  if (w.head_ || len == 0) co_return true;
  // A file that ends early or cannot be read breaks the promised length: the connection
  // is closed rather than left waiting for bytes that never come.
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    if (!w.chunked_ && platform::canSendFile()) {
      // Straight from the page cache to the socket: no copy through this process.
      auto& sock = stream_.socket();
      error_code ec;
      if (!sock.non_blocking()) sock.non_blocking(true, ec);
      bool ok = !ec;
      writing_ = true;
      while (ok && len > 0) {
        bool full = false;
        const std::int64_t n =
            platform::sendFileSome(static_cast<platform::Socket>(sock.native_handle()), fd, off, len, full);
        if (n > 0) {
          off += static_cast<std::uint64_t>(n);
          len -= static_cast<std::uint64_t>(n);
          w.sentBody_ += static_cast<std::uint64_t>(n);
          continue;
        }
        if (full) {
          // The socket is full: each wait for room has the write deadline, if there is one.
          if (writeTimeout_) armWriteCut();
          auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, kTok);
          ok = !wec;
          continue;
        }
        ok = false;  // the client went away, or the file ended early (n == 0)
      }
      writing_ = false;
      disarmWriteCut();
      if (!ok) w.failed_ = true;
      co_return ok;
    }
  }
  // Elsewhere (Windows, a chunked reply, a connection in memory) the bytes go through a
  // buffer: read into it and handed to the write as they are, without a copy. Once a piece
  // is sent the write holds it no more, and the next piece is read into the same bytes.
  constexpr std::uint64_t kPiece = 256 * 1024;
  auto buf = std::make_shared<std::string>();
  while (len > 0) {
    const auto n = static_cast<std::size_t>(std::min(len, kPiece));
    if (buf.use_count() != 1) buf = std::make_shared<std::string>();
    buf->resize(n);
    if (!readAt(fd, buf->data(), n, off)) {
      w.failed_ = true;
      co_return false;
    }
    w.write(std::shared_ptr<const std::string>(buf));
    if (!co_await send(w, false)) co_return false;
    off += n;
    len -= n;
  }
  co_return true;
}

template class ConnImpl<beast::tcp_stream>;
template class ConnImpl<MemStream>;

}  // namespace detail

// --- Request ---

std::optional<std::string> Request::query(std::string_view key) const {
  std::string_view q = rawQuery_;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = text::unescape(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    auto v = text::unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!v) continue;
    return v;
  }
  return std::nullopt;
}

std::string Request::clientAddr() const {
  std::string_view a = remoteAddr_;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find("]:");
    if (close != std::string_view::npos) return std::string(a.substr(1, close - 1));
    return std::string(a);
  }
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos || a.find(':') != colon) return std::string(a);
  return std::string(a.substr(0, colon));
}

bool Request::hasBody() const { return conn_ && conn_->bodyPending(); }

// These hand over the connection's own awaitable rather than wrapping it in a coroutine of
// their own: one frame less per call (a stream's gone() is held for its whole life).
asio::awaitable<Request::Body> Request::readBody(std::size_t limit) { return conn_->readBody(limit); }

void Request::setReadDeadline(Clock::time_point deadline) { conn_->setReadDeadline(deadline); }

asio::awaitable<void> Request::gone() { return conn_->gone(); }

asio::awaitable<void> Request::whileConnected(asio::awaitable<void> stream) {
  return conn_->whileConnected(std::move(stream));
}

// --- Response ---

void Response::writeHeader(int status) {
  if (headerSent_ || status_ != 0) return;
  status_ = status;
}

void Response::write(std::string_view bytes) {
  if (bytes.empty() || hijacked_) return;
  if (!pieces_.empty() && !pieces_.back().ref && pieces_.back().off + pieces_.back().len == scratch_.size()) {
    pieces_.back().len += bytes.size();
  } else {
    pieces_.push_back(Piece{nullptr, scratch_.size(), bytes.size()});
  }
  scratch_.append(bytes);
  pending_ += bytes.size();
}

void Response::write(std::shared_ptr<const std::string> bytes) {
  if (!bytes || bytes->empty() || hijacked_) return;
  pending_ += bytes->size();
  pieces_.push_back(Piece{std::move(bytes), 0, 0});
}

asio::awaitable<bool> Response::flush() {
  // send() answers false at once for a failed or hijacked response.
  return conn_->send(*this, false);
}

asio::awaitable<bool> Response::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  return conn_->sendFile(*this, fd, offset, length);
}

std::optional<RawConn> Response::hijack() {
  if (hijacked_ || headerSent_) return std::nullopt;
  auto raw = conn_->hijack();
  // A connection that cannot be handed over (one served from memory) keeps its response.
  hijacked_ = raw.has_value();
  return raw;
}

void Response::setReadDeadline(Clock::time_point deadline) { conn_->setReadDeadline(deadline); }

void Response::setWriteTimeout(Clock::duration timeout) { conn_->setWriteTimeout(timeout); }

// --- listening ---

error_code listen(tcp::acceptor& acc, const std::string& host, int port) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return ec;
  if (port < 0 || port > 65535) return asio::error::invalid_argument;
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  acc.open(ep.protocol(), ec);
  if (ec) return ec;
  if (!platform::prepareListener(static_cast<platform::Socket>(acc.native_handle()))) {
    error_code ignored;
    acc.close(ignored);
    return asio::error::access_denied;
  }
  acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acc.close(ignored);
  }
  return ec;
}

// What a connection over Stream is made from: the accepted socket, or the stream itself.
template <class Stream>
struct MadeFrom {
  using type = Stream;
};
template <>
struct MadeFrom<beast::tcp_stream> {
  using type = tcp::socket;
};

template <class Stream>
static asio::awaitable<void> runConn(typename MadeFrom<Stream>::type s, std::shared_ptr<const Handler> h,
                                     ServerConfig cfg) {
  // The stream is built here from what was accepted: a stream passed in by value would stay
  // in this frame, moved from but still holding its heap part, for the connection's life.
  detail::ConnImpl<Stream> c(Stream(std::move(s)), std::move(h), cfg);
  try {
    co_await c.run();
  } catch (const std::exception& e) {
    hublog::line(std::string("http: connection failed: ") + e.what());
  }
}

asio::awaitable<void> serveOne(MemStream s, Handler handler, ServerConfig cfg) {
  co_await runConn<MemStream>(std::move(s), std::make_shared<const Handler>(std::move(handler)), cfg);
}

asio::awaitable<error_code> serve(tcp::acceptor& acc, Handler handler, ServerConfig cfg,
                                  std::vector<asio::any_io_executor> loops) {
  auto h = std::make_shared<const Handler>(std::move(handler));
  if (loops.empty()) loops.push_back(acc.get_executor());
  std::size_t next = 0;
  auto backoff = 5ms;
  auto lastSaid = std::chrono::steady_clock::now() - 1min;
  for (;;) {
    // Each connection is accepted straight onto the loop that will serve it, so its socket,
    // timers and handlers stay on that one thread for good (a completion port cannot take a
    // socket over from another). The loops therefore outlive the acceptor's loop.
    auto [ec, sock] = co_await acc.async_accept(loops[next], kTok);
    if (ec) {
      if (!acc.is_open() || ec == asio::error::operation_aborted) co_return ec;
      // A client that gave up before its connection was taken: only that one is lost.
      // (Reset and aborted are among the system's codes, whatever the system.)
      if (ec.category() == asio::error::get_system_category() && platform::acceptLostOneClient(ec.value())) {
        continue;
      }
      // Anything else (out of descriptors or memory, or an error this code does not know):
      // wait and try again, longer each time, rather than stop serving the port for good.
      // (Said in the log once a minute at most: a port out of descriptors fails every try.)
      const auto now = std::chrono::steady_clock::now();
      if (now - lastSaid >= 1min) {
        lastSaid = now;
        hublog::line("http: accept failed: " + ec.message() + "; trying again");
      }
      asio::steady_timer t(acc.get_executor(), backoff);
      co_await t.async_wait(kTok);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    backoff = 5ms;
    const asio::any_io_executor& loop = loops[next];
    next = next + 1 == loops.size() ? 0 : next + 1;
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(loop, runConn<beast::tcp_stream>(std::move(sock), h, cfg), asio::detached);
  }
}

}  // namespace net
