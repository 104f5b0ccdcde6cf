#include "peers/forward.hpp"

#include "base/scope_guard.hpp"
#include "hub.hpp"
#include "net/client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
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

constexpr std::string_view kBadUrl = R"({"err":"bad url"})";
constexpr std::string_view kUnreachable = R"({"err":"unreachable"})";

// RE2's \d is ASCII only, and $ is the end of the text (a final line feed does not match).
const re2::RE2& streamPattern() {
  static const re2::RE2 re(
      R"(^http://(10\.\d{1,3}|192\.168|172\.(1[6-9]|2\d|3[01]))\.\d{1,3}\.\d{1,3}:\d{2,5}/[A-Za-z0-9_,-]+/json$)");
  return re;
}

const re2::RE2& postPattern() {
  static const re2::RE2 re(
      R"(^http://(10\.\d{1,3}|192\.168|172\.(1[6-9]|2\d|3[01]))\.\d{1,3}\.\d{1,3}:\d{2,5}/([A-Za-z0-9_-]{1,64}|board/\d{1,2}(/k/[A-Za-z0-9_-]{16,64})?)$)");
  return re;
}

// The forwarding client for posts, shared by all of them: a post and its reply's header
// must be through within 10 seconds.
const net::ClientOptions kFwdClient{std::chrono::seconds(10), std::chrono::seconds(10)};

// A GET of a live stream: relayed line by line, each line flushed the moment it is complete,
// until the target's body ends or the app's request does.
asio::awaitable<void> forwardStream(net::Response& w, net::Request& r, std::string u, bool testIps) {
  if (!streamTarget(u)) {
    net::httpError(w, 400, kBadUrl);
    co_return;
  }
  if (testIps) u = replaceFirst(std::move(u), kStandInBase, kLoopbackBase);
  // A host or port that passed the pattern but is not a usable number is never looked up by
  // name: the request cannot be made.
  auto url = net::parseUrl(u);
  if (!url) {
    net::httpError(w, 400, kBadUrl);
    co_return;
  }
  net::ClientRequest req;
  req.url = std::move(*url);
  // No whole-request limit: a stream lasts as long as the target sends and the app listens.
  net::ClientOptions opts;
  opts.totalTimeout.reset();

  // The target may take its time to answer; the app leaving ends the wait.
  auto sent = co_await (r.gone() || net::fetch(co_await asio::this_coro::executor, std::move(req), opts));
  if (sent.index() == 0) co_return;
  net::ClientResult& res = std::get<1>(sent);
  if (res.ec || !res.resp) {
    net::httpError(w, 502, kUnreachable);
    co_return;
  }
  net::ClientResponse& body = *res.resp;
  base::ScopeGuard closeBody([&body] { body.close(); });

  w.header().set("Content-Type", "application/x-ndjson; charset=utf-8");
  w.writeHeader(body.status);

  auto pass = [&]() -> asio::awaitable<void> {
    std::string buf(kLineBuffer, '\0');
    std::string line;
    // Handed over, not copied: a line may be far longer than the read buffer.
    auto send = [&]() -> asio::awaitable<bool> {
      w.write(std::make_shared<const std::string>(std::move(line)));
      line = std::string();
      co_return co_await w.flush();
    };
    std::uint64_t left = kStreamMax;
    bool ended = false;
    while (!ended && left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
      auto [ec, n] = co_await body.readSome(buf.data(), want);
      left -= n;
      ended = ec || n == 0;
      for (std::size_t from = 0; from < n;) {
        const char* p = buf.data() + from;
        const void* lf = std::memchr(p, '\n', n - from);
        const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) + 1 : n - from;
        line.append(p, take);
        from += take;
        if ((lf || line.size() >= kLineHeld) && !co_await send()) co_return;
      }
    }
    // The last piece without a line feed.
    if (!line.empty()) co_await send();
  };
  auto watch = [&]() -> asio::awaitable<void> {
    co_await r.gone();
    // Closing the target's connection ends a read that a cancellation might not reach.
    body.close();
  };
  co_await (watch() || pass());
}

// A POST of a short text to a topic or a board: sent on, and only its delivery reported.
asio::awaitable<void> forwardPost(net::Response& w, net::Request& r, std::string u, bool testIps) {
  if (!postTarget(u)) {
    net::httpError(w, 400, kBadUrl);
    co_return;
  }
  auto b = co_await r.readBody(kPostMax);
  if (!b.ok || b.tooLarge) {
    net::httpError(w, 413, R"({"err":"too large"})");
    co_return;
  }
  if (testIps) u = replaceFirst(std::move(u), kStandInBase, kLoopbackBase);
  // A host or port that passed the pattern but is not a usable number is never looked up by
  // name: the send fails.
  auto url = net::parseUrl(u);
  if (!url) {
    net::httpError(w, 502, kUnreachable);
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
    net::httpError(w, 502, kUnreachable);
    co_return;
  }
  // Delivered is all the app needs to know; the target's verdict is not passed on.
  res.resp->close();
  w.write(std::string_view(R"({"ok":1})"));
}

}  // namespace

bool streamTarget(std::string_view u) {
  return u.size() <= kStreamTargetMax && re2::RE2::FullMatch(u, streamPattern());
}

bool postTarget(std::string_view u) {
  // The longest target the pattern allows is well under 200 bytes; a longer one is refused
  // without scanning it.
  return u.size() <= 256 && re2::RE2::FullMatch(u, postPattern());
}

std::string replaceFirst(std::string u, std::string_view from, std::string_view to) {
  if (auto at = u.find(from); at != std::string::npos) u.replace(at, from.size(), to);
  return u;
}

asio::awaitable<void> hubFwd(Hub& hub, net::Response& w, net::Request& r) {
  std::string u = r.query("u").value_or("");
  const bool testIps = !hub.opts.testIps.empty();
  if (testIps) u = replaceFirst(std::move(u), kLoopbackBase, kStandInBase);
  const std::string& method = r.method();
  if (method == "GET") {
    co_await forwardStream(w, r, std::move(u), testIps);
  } else if (method == "POST") {
    co_await forwardPost(w, r, std::move(u), testIps);
  } else {
    net::httpError(w, 405, R"({"err":"method"})");
  }
}

}  // namespace peers
