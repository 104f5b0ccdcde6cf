#include "peers/forward.hpp"

#include "base/log.hpp"
#include "base/names.hpp"
#include "base/scope_guard.hpp"
#include "base/text.hpp"
#include "net/client.hpp"
#include "net/replies.hpp"
#include "net/stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>

namespace peers {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kStreamMax = std::uint64_t{1} << 30;  // bytes of one forwarded stream
constexpr std::size_t kLineBuffer = 4096;
// A line up to this size goes to the app whole, in one flush. A longer one is passed on in
// pieces of this size as it arrives (the same bytes, sooner): held whole, one endless line
// from a peer would make the hub hold up to the stream's whole gigabyte.
constexpr std::size_t kLineHeld = std::size_t{1} << 20;
constexpr std::size_t kPostMax = 65536;

// With `test-ips` set, a target on this computer is written with a private stand-in address
// so that it passes the patterns; the stand-in is turned back just before the request goes.
constexpr std::string_view kLoopbackBase = "http://127.0.0.1:";
constexpr std::string_view kStandInBase = "http://192.168.0.1:";

// What follows "http://host:port/" in a target that passes the host rules, or nullopt: a
// private IPv4 address by its leading groups (10.d, 192.168, 172.16 to 172.31), 1 to 3
// ASCII digits in every other group, a port of 2 to 5 ASCII digits. Each digit run must end
// where a "." or ":" follows, so the run lengths decide the match without any back-tracking.
std::optional<std::string_view> afterHostPort(std::string_view u) {
  constexpr std::string_view kScheme = "http://";
  if (u.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  u.remove_prefix(kScheme.size());
  const auto digits = [&u](std::size_t min, std::size_t max) {
    std::size_t n = 0;
    while (n < u.size() && u[n] >= '0' && u[n] <= '9') ++n;
    if (n < min || n > max) return false;
    u.remove_prefix(n);
    return true;
  };
  const auto literal = [&u](std::string_view l) {
    if (u.substr(0, l.size()) != l) return false;
    u.remove_prefix(l.size());
    return true;
  };
  if (literal("10.")) {
    if (!digits(1, 3)) return std::nullopt;
  } else if (literal("172.")) {
    // 1[6-9] | 2\d | 3[01], and a "." must follow
    if (u.size() < 2) return std::nullopt;
    const char a = u[0], b = u[1];
    const bool ok = (a == '1' && b >= '6' && b <= '9') || (a == '2' && b >= '0' && b <= '9') ||
                    (a == '3' && (b == '0' || b == '1'));
    if (!ok) return std::nullopt;
    u.remove_prefix(2);
  } else if (!literal("192.168")) {
    return std::nullopt;
  }
  if (!literal(".") || !digits(1, 3) || !literal(".") || !digits(1, 3) || !literal(":") || !digits(2, 5) ||
      !literal("/"))
    return std::nullopt;
  return u;
}

// The forwarding client for posts, shared by all of them: a post and its reply's header
// must be through within 10 seconds.
const net::ClientOptions kFwdClient{std::chrono::seconds(10), std::chrono::seconds(10), std::nullopt};

// The target's body as a stream's source: each complete line is given whole; a line past
// kLineHeld is given in pieces as it arrives. Ends with the body (its last piece without a
// line feed given first), a read error, or at kStreamMax bytes.
class TargetLines {
 public:
  explicit TargetLines(net::ClientResponse& body) : body_(body), buf_(kLineBuffer, '\0') {}

  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> wait() {
    return body_.readSome(buf_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), left_)));
  }

  template <class Out>
  bool take(std::pair<boost::system::error_code, std::size_t> got, Out& out) {
    const auto [ec, n] = got;
    left_ -= n;
    for (std::size_t from = 0; from < n;) {
      const char* p = buf_.data() + from;
      const void* lf = std::memchr(p, '\n', n - from);
      const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) + 1 : n - from;
      line_.append(p, take);
      from += take;
      if (lf || line_.size() >= kLineHeld) give(out);
    }
    if (ec) ec_ = ec;
    const bool ended = ec || n == 0 || left_ == 0;
    if (ended && !line_.empty()) give(out);
    return !ended;
  }
  // What arrived is written at once: the next read may wait on the target.
  bool more() const { return false; }
  // The read error that ended the body, if one did.
  boost::system::error_code error() const { return ec_; }

 private:
  // Handed over, not copied: a line may be far longer than the read buffer.
  template <class Out>
  void give(Out& out) {
    out.put(std::make_shared<const std::string>(std::move(line_)));
    line_ = std::string();
  }

  net::ClientResponse& body_;
  std::string buf_;
  std::string line_;
  std::uint64_t left_ = kStreamMax;
  boost::system::error_code ec_;
};

// Says which target went silent, and for how long.
void logSilent(const std::string& u, std::chrono::steady_clock::duration silence) {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(silence).count();
  const std::string quiet = ms % 1000 == 0 ? text::format("%lld с", ms / 1000) : text::format("%lld мс", ms);
  hublog::line(text::format("пересылка: %s молчит %s; поток закрыт", u.c_str(), quiet.c_str()));
}

// A GET of a live stream: relayed line by line, what arrived flushed at once, until the
// target's body ends or the app's request does.
asio::awaitable<void> forwardStream(net::Response& w, net::Request& r, std::string u, bool testIps,
                                    std::chrono::steady_clock::duration silence) {
  if (!streamTarget(u)) {
    net::jsonError(w, 400, "bad url");
    co_return;
  }
  if (testIps) u = replaceFirst(std::move(u), kStandInBase, kLoopbackBase);
  // A host or port that passed the pattern but is not a usable number is never looked up by
  // name: the request cannot be made.
  auto url = net::parseUrl(u);
  if (!url) {
    net::jsonError(w, 400, "bad url");
    co_return;
  }
  net::ClientRequest req;
  req.url = std::move(*url);
  // No whole-request limit: a stream lasts as long as the target sends and the app listens,
  // but a target that has gone quiet for longer than any of its keepalives is gone.
  net::ClientOptions opts;
  opts.totalTimeout.reset();
  opts.silenceTimeout = silence;

  // The target may take its time to answer; the app leaving ends the wait.
  auto sent = co_await (r.gone() || net::fetch(co_await asio::this_coro::executor, std::move(req), opts));
  if (sent.index() == 0) co_return;
  net::ClientResult& res = std::get<1>(sent);
  if (res.ec || !res.resp) {
    if (net::timedOut(res.ec)) logSilent(u, silence);
    net::jsonError(w, 502, "unreachable");
    co_return;
  }
  net::ClientResponse& body = *res.resp;
  // The app leaving cancels the pending read of the target; the target's connection is
  // closed as the stream ends, whatever the target does.
  base::ScopeGuard closeBody([&body] { body.close(); });

  w.header().set("Content-Type", "application/x-ndjson; charset=utf-8");
  w.writeHeader(body.status);
  TargetLines src(body);
  co_await net::streamBody(r, w, src);
  // The app sees its stream end and asks again; the log says why it ended.
  if (net::timedOut(src.error())) logSilent(u, silence);
}

// A POST of a short text to a topic or a board: sent on, and only its delivery reported.
asio::awaitable<void> forwardPost(net::Response& w, net::Request& r, std::string u, bool testIps) {
  if (!postTarget(u)) {
    net::jsonError(w, 400, "bad url");
    co_return;
  }
  auto b = co_await r.readBody(kPostMax);
  if (!b.ok || b.tooLarge) {
    net::jsonError(w, 413, "too large");
    co_return;
  }
  if (testIps) u = replaceFirst(std::move(u), kStandInBase, kLoopbackBase);
  // A host or port that passed the pattern but is not a usable number is never looked up by
  // name: the send fails.
  auto url = net::parseUrl(u);
  if (!url) {
    net::jsonError(w, 502, "unreachable");
    co_return;
  }
  net::ClientRequest req;
  req.method = "POST";
  req.url = std::move(*url);
  req.headers.set("Content-Type", "text/plain; charset=utf-8");
  req.body = std::move(b.data);
  req.sendBody = true;
  auto res = co_await net::fetch(co_await asio::this_coro::executor, std::move(req), kFwdClient);
  if (res.ec || !res.resp) {
    net::jsonError(w, 502, "unreachable");
    co_return;
  }
  // Delivered is all the app needs to know; the target's verdict is not passed on.
  res.resp->close();
  net::writeOk(w);
}

}  // namespace

bool streamTarget(std::string_view u) {
  if (u.size() > kStreamTargetMax) return false;
  const auto path = afterHostPort(u);
  // One segment of [A-Za-z0-9_,-], then "/json" ending the text.
  constexpr std::string_view kJson = "/json";
  if (!path || path->size() <= kJson.size() || path->substr(path->size() - kJson.size()) != kJson) return false;
  const std::string_view seg = path->substr(0, path->size() - kJson.size());
  return std::all_of(seg.begin(), seg.end(), [](char c) { return names::nameChar(c) || c == ','; });
}

bool postTarget(std::string_view u) {
  // The longest target the pattern allows is well under 200 bytes; a longer one is refused
  // without scanning it.
  if (u.size() > 256) return false;
  const auto path = afterHostPort(u);
  if (!path) return false;
  if (names::valid(*path)) return true;  // a topic
  // board/\d{1,2}(/k/[A-Za-z0-9_-]{16,64})?
  constexpr std::string_view kBoard = "board/";
  std::string_view rest = *path;
  if (rest.substr(0, kBoard.size()) != kBoard) return false;
  rest.remove_prefix(kBoard.size());
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n < 1 || n > 2) return false;
  rest.remove_prefix(n);
  if (rest.empty()) return true;
  constexpr std::string_view kKey = "/k/";
  if (rest.substr(0, kKey.size()) != kKey) return false;
  rest.remove_prefix(kKey.size());
  return rest.size() >= 16 && names::valid(rest);
}

std::string replaceFirst(std::string u, std::string_view from, std::string_view to) {
  if (auto at = u.find(from); at != std::string::npos) u.replace(at, from.size(), to);
  return u;
}

asio::awaitable<void> hubFwd(bool testIps, net::Response& w, net::Request& r,
                             std::chrono::steady_clock::duration silence) {
  std::string u = r.query("u").value_or("");
  if (testIps) u = replaceFirst(std::move(u), kLoopbackBase, kStandInBase);
  const std::string& method = r.method();
  if (method == "GET") {
    co_await forwardStream(w, r, std::move(u), testIps, silence);
  } else if (method == "POST") {
    co_await forwardPost(w, r, std::move(u), testIps);
  } else {
    net::jsonError(w, 405, "method");
  }
}

}  // namespace peers
