#include "net/client.hpp"

#include "base/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cstring>
#include <optional>

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
// Makes awaited operations return their error code as a value instead of throwing, so callers
// unpack it and decide.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
}

std::optional<Url> parseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!text::startsWith(url, kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  std::size_t pathAt = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathAt);
  std::string_view target = pathAt == std::string_view::npos ? std::string_view("/") : rest.substr(pathAt);
  if (!target.empty() && target[0] == '#') target = "/";
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  Url u;
  u.hostHeader = std::string(authority);
  std::string_view host = authority, port;
  // Brackets are handled first because an IPv6 literal has colons of its own; only a colon after
  // the closing bracket starts a port.
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  // A dotted quad must be written plainly (no shortened or octal forms that a resolver
  // would take differently).
  if (addr.is_v4() && addr.to_string() != host) return std::nullopt;
  u.host = addr.to_string();
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
    int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) return std::nullopt;
    u.port = static_cast<std::uint16_t>(p);
  }
  // A target that starts with its query gets the root path in front.
  u.target = !target.empty() && target[0] == '?' ? "/" + std::string(target) : std::string(target);
  return u;
}

// Grows the string by up to 16384 bytes per read and shrinks it back to what arrived. On an error
// the bytes received so far stay in it. Success does not tell a body that ended from one that
// reached the maximum.
asio::awaitable<error_code> ClientResponse::readUpTo(std::string& out, std::size_t max) {
  out.clear();
  while (out.size() < max) {
    std::size_t have = out.size();
    std::size_t step = std::min<std::size_t>(max - have, 16384);
    out.resize(have + step);
    auto [ec, n] = co_await readSome(out.data() + have, step);
    out.resize(have + n);
    if (ec) co_return ec;
    if (n == 0) break;
  }
  co_return error_code{};
}

// The buffer holds at least one byte: a read of zero bytes would look like the end of the body.
LineReader::LineReader(ClientResponse& body, std::uint64_t limit, std::size_t bufSize)
    : body_(body), left_(limit), buf_(std::max<std::size_t>(bufSize, 1), '\0') {}

// Takes bytes up to a line feed from the buffer, refilling it as often as the line needs. With a
// limit of 4 and the body "ab\ncd", the first call gives "ab\n" and true, the second "c" and
// false. Bytes read ahead stay in this reader, so reading the body directly in between would skip
// them.
asio::awaitable<bool> LineReader::next(std::string& line) {
  line.clear();
  for (;;) {
    if (start_ < end_) {
      const char* from = buf_.data() + start_;
      if (const void* lf = std::memchr(from, '\n', end_ - start_)) {
        const std::size_t n = static_cast<const char*>(lf) - from + 1;
        line.append(from, n);
        start_ += n;
        co_return true;
      }
      line.append(from, end_ - start_);
      start_ = end_ = 0;
    }
    if (ended_) co_return false;
    if (left_ == 0) {
      ended_ = true;
      co_return false;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), left_));
    auto [ec, n] = co_await body_.readSome(buf_.data(), want);
    left_ -= n;
    start_ = 0;
    // Set before the error is looked at, so bytes that came along with an error are still handed
    // out before reading ends.
    end_ = n;
    if (ec) {
      ec_ = ec;
      ended_ = true;
    } else if (n == 0) {
      ended_ = true;
    }
  }
}

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;

class BeastResponse final : public ClientResponse {
 public:
  BeastResponse(beast::tcp_stream s, std::optional<std::chrono::steady_clock::time_point> deadline,
                std::optional<std::chrono::steady_clock::duration> silence)
      : stream_(std::move(s)), deadline_(deadline), silence_(silence) {}

  // The final reply's header. Interim replies before it are read and dropped, each with a
  // parser of its own (a parser reads one message); bytes read past one stay in buf_ for
  // the next.
  asio::awaitable<error_code> readHeader() {
    for (int interim = 0;; ++interim) {
      parser_.emplace();
      parser_->body_limit(boost::none);
      parser_->header_limit(kHeaderLimit);
      arm();
      auto [ec, n] = co_await http::async_read_header(stream_, buf_, *parser_, kTok);
      if (ec) co_return ec;
      const unsigned code = parser_->get().result_int();
      if (code >= 100 && code < 200) {
        if (interim == kMaxInterimReplies) co_return make_error_code(boost::system::errc::protocol_error);
        continue;
      }
      auto& m = parser_->get();
      status = static_cast<int>(code);
      for (const auto& f : m) headers.add(f.name_string(), f.value());
      co_return error_code{};
    }
  }

  asio::awaitable<std::pair<error_code, std::size_t>> readSome(char* dst, std::size_t n) override {
    if (parser_->is_done() || n == 0) co_return std::pair{error_code{}, std::size_t{0}};
    for (;;) {
      parser_->get().body().data = dst;
      parser_->get().body().size = n;
      arm();
      auto [ec, got] = co_await http::async_read_some(stream_, buf_, *parser_, kTok);
      std::size_t filled = n - parser_->get().body().size;
      parser_->get().body().data = nullptr;
      parser_->get().body().size = 0;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return std::pair{ec, filled};
      if (filled > 0 || parser_->is_done()) co_return std::pair{error_code{}, filled};
    }
  }

  void close() override {
    error_code ec;
    stream_.socket().cancel(ec);  // (see RawConn::close)
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  // Before each read: the whole exchange's deadline, or the silence limit from now when that
  // comes first.
  void arm() {
    std::optional<std::chrono::steady_clock::time_point> by = deadline_;
    if (silence_) {
      const auto quiet = std::chrono::steady_clock::now() + *silence_;
      by = by ? std::min(*by, quiet) : quiet;
    }
    if (by)
      stream_.expires_at(*by);
    else
      stream_.expires_never();
  }
  beast::tcp_stream stream_;
  // Bounded: the parser keeps a chunk-size line or the trailers in here until they end, and
  // a peer that never ends one must not fill memory (the read then fails). Room for the
  // largest header and one read beside it.
  beast::flat_buffer buf_{kHeaderLimit + 64 * 1024};
  // The parser of the reply being read: set by readHeader(), anew for each interim reply.
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::chrono::steady_clock::duration> silence_;
};

}  // namespace

bool timedOut(error_code ec) { return ec == beast::error::timeout; }

// GCC 12 reports -Wmismatched-new-delete for this coroutine's frame: after inlining Asio's
// frame allocator it pairs the frame's operator delete with the aligned allocation that
// Asio's own aligned_new made, which aligned_delete frees (a false report; later GCC and
// clang see the pair). Silenced for this one function only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<ClientResult> fetch(asio::any_io_executor ex, ClientRequest req, ClientOptions opts) {
  ClientResult res;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (opts.totalTimeout) deadline = std::chrono::steady_clock::now() + *opts.totalTimeout;

  error_code ec;
  auto addr = asio::ip::make_address(req.url.host, ec);
  if (ec) {
    res.ec = ec;
    co_return res;
  }
  beast::tcp_stream stream(ex);
  auto connectBy = std::chrono::steady_clock::now() + opts.connectTimeout;
  stream.expires_at(deadline ? std::min(connectBy, *deadline) : connectBy);
  auto [cec] = co_await stream.async_connect(tcp::endpoint(addr, req.url.port), kTok);
  if (cec) {
    // A connection that was never made is no silence of the peer's (timedOut()).
    res.ec = cec == beast::error::timeout ? error_code(asio::error::timed_out) : cec;
    co_return res;
  }
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);

  std::string head = req.method + " " + req.url.target + " HTTP/1.1\r\nHost: " + req.url.hostHeader + "\r\n";
  for (const auto& [k, v] : req.headers.all()) {
    if (iequals(k, "Host") || iequals(k, "Content-Length") || iequals(k, "Connection")) continue;
    head.append(k).append(": ").append(v).append("\r\n");
  }
  if (req.sendBody) head.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
  head.append("Connection: close\r\n\r\n");
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(req.body)};
  if (deadline)
    stream.expires_at(*deadline);
  else
    stream.expires_never();
  auto [wec, wn] = co_await stream.async_write_some(bufs, kTok);
  // async_write_some may send less; finish the rest the plain way.
  if (!wec && wn < head.size() + req.body.size()) {
    std::string restBytes = (head + req.body).substr(wn);
    auto [wec2, wn2] = co_await asio::async_write(stream, asio::buffer(restBytes), kTok);
    wec = wec2;
  }
  if (wec) {
    res.ec = wec;
    co_return res;
  }
  auto resp = std::make_unique<BeastResponse>(std::move(stream), deadline, opts.silenceTimeout);
  if (auto hec = co_await resp->readHeader()) {
    res.ec = hec;
    co_return res;
  }
  res.resp = std::move(resp);
  co_return res;
}
#pragma GCC diagnostic pop

}  // namespace net
