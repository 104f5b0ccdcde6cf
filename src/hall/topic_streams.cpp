#include "hall/topic_streams.hpp"

#include "base/scope_guard.hpp"
#include "hall/guards.hpp"
#include "hall/relay.hpp"
#include "net/stoppable.hpp"
#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>

namespace hall {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr int kStreamsPerAddress = 40;
constexpr auto kKeepalive = 30s;

std::string joinTopics(const std::vector<std::string>& topics) {
  std::string out;
  for (const auto& t : topics) {
    if (!out.empty()) out.push_back(',');
    out.append(t);
  }
  return out;
}

// The next keepalive time of a fixed-rate tick; ticks missed while a write was blocked are
// skipped rather than sent in a burst.
void advanceTick(net::Clock::time_point& next) {
  const auto now = net::Clock::now();
  do next += kKeepalive;
  while (next <= now);
}

// What both kinds of stream hold between admission and their end. Acquired in the order of
// the members and released in reverse by the destructor: the address slot, then the relay
// subscriber.
class Admission {
 public:
  Admission(Hub& hub, std::string addr) : hub_(hub), addr_(std::move(addr)) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() {
    if (sub_) hub_.relay.remove(*sub_);
    if (counted_) hub_.topicLimit.free(addr_);
  }

  // False: refused ("busy"); whatever was taken is given back by the destructor.
  bool admit(asio::any_io_executor ex, std::vector<std::string> topics) {
    if (!isLocal(hub_, addr_)) {
      if (!hub_.topicLimit.take(addr_, kStreamsPerAddress)) return false;
      counted_ = true;
    }
    sub_ = hub_.relay.add(std::move(ex), std::move(topics));
    return sub_ != nullptr;
  }
  Sub& sub() { return *sub_; }

 private:
  Hub& hub_;
  std::string addr_;
  bool counted_ = false;
  std::shared_ptr<Sub> sub_;
};

// A WebSocket connection shared by the request task and its reader task. The reader may
// still be finishing (its wait cancelled by the close) after the request task has returned,
// so it holds the session by shared_ptr and never touches the relay or the request.
struct WsSession {
  explicit WsSession(net::RawConn c) : ws(std::move(c)) {}

  net::WsConn ws;
  // Stopped by the reader when it ends: the client has gone or asked to close.
  net::StopSignal readerDone;
};

// Reads the client's frames only to answer pings and close requests; everything else is
// dropped. Ends on a close request (after the reply), a read error, an oversize frame or a
// control frame over its size.
// One frame for the connection's whole life: it waits for the socket to become readable and
// takes whole frames out of the bytes that came, rather than awaiting a read per frame part.
asio::awaitable<void> wsReader(std::shared_ptr<WsSession> s) {
  try {
    std::string in;
    bool open = s->ws.raw().readAvailable(in);  // the bytes that came with the request first
    while (open) {
      boost::system::error_code ec;
      while (auto f = net::wsTake(in, ec)) {
        if (f->opcode >= net::ws::kClose && f->payload.size() > net::ws::kMaxControlPayload) {
          // A control frame this long breaks the protocol (its pong could not even be
          // written as a valid frame): the connection ends with "protocol error".
          co_await s->ws.send(net::ws::kClose, net::ws::kProtocolError);
          open = false;
          break;
        }
        if (f->opcode == net::ws::kClose) {
          co_await s->ws.send(net::ws::kClose, {});
          open = false;
          break;
        }
        if (f->opcode == net::ws::kPing) co_await s->ws.send(net::ws::kPong, f->payload);  // a failed pong is not judged
      }
      if (!open || ec) break;
      // A large ping must not leave its buffer behind on an idle connection.
      if (in.empty() && in.capacity() > 1024) in = std::string();
      auto [wec] = co_await s->ws.raw().waitReadable();
      open = !wec && s->ws.raw().readAvailable(in);
    }
  } catch (const std::exception&) {
    // Only an allocation failure can land here; ending the connection is the answer.
  }
  s->readerDone.stop();
}

}  // namespace

net::asio::awaitable<void> serveNDJSON(Hub& hub, net::Response& w, net::Request& r, std::vector<std::string> topics) {
  if (!w.canFlush()) {
    net::httpError(w, 500, "no stream");
    co_return;
  }
  Admission adm(hub, r.clientAddr());
  if (!adm.admit(co_await asio::this_coro::executor, std::move(topics))) {
    net::httpError(w, 503, "busy");
    co_return;
  }
  net::SubQueue& q = *adm.sub().ch;
  const std::string joined = joinTopics(adm.sub().topics);

  cors(w);
  w.header().set("Content-Type", "application/x-ndjson; charset=utf-8");
  w.header().set("Cache-Control", "no-cache");
  w.writeHeader(200);
  std::string open = event("open", joined, "");
  open.push_back('\n');
  w.write(open);
  if (!co_await w.flush()) co_return;

  auto pump = [&]() -> asio::awaitable<void> {
    auto next = net::Clock::now() + kKeepalive;
    for (;;) {
      switch (co_await q.waitUntil(next)) {
        case net::SubQueue::Wake::kItem:
          // One record per flush: a record goes out the moment it is taken.
          if (auto it = q.pop()) {
            w.write(std::move(*it));  // shared with other subscribers: referenced, never copied
            w.write(std::string_view("\n"));
            if (!co_await w.flush()) co_return;
          }
          break;
        case net::SubQueue::Wake::kClosed:
          co_return;
        case net::SubQueue::Wake::kTimeout: {
          std::string ka = event("keepalive", joined, "");
          ka.push_back('\n');
          w.write(ka);
          if (!co_await w.flush()) co_return;
          advanceTick(next);
          break;
        }
      }
    }
  };
  co_await r.whileConnected(pump());
}

namespace {

// A WebSocket connection after the upgrade: a task of its own, detached from the HTTP
// connection it came from, whose frames, request and response would otherwise stay for the
// session's whole life. It holds everything it needs: the admission, the socket and the key.
asio::awaitable<void> wsSession(std::unique_ptr<Admission> adm, net::RawConn raw, std::string key) {
  net::SubQueue& q = *adm->sub().ch;
  const std::string joined = joinTopics(adm->sub().topics);
  auto s = std::make_shared<WsSession>(std::move(raw));
  // Closing also ends a reader task still waiting for the client's next frame.
  base::ScopeGuard closeConn([&s] { s->ws.close(); });

  {
    // In a block of its own: the reply's bytes are not kept for the connection's life.
    const std::string reply = net::wsHandshakeReply(key);
    key = std::string();
    const std::array<asio::const_buffer, 1> replyBuf{asio::buffer(reply)};
    if (co_await s->ws.raw().write(replyBuf, std::nullopt)) co_return;
  }

  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, wsReader(s), asio::detached);

  if (co_await s->ws.send(net::ws::kText, event("open", joined, ""))) co_return;

  auto pump = [&]() -> asio::awaitable<void> {
    auto next = net::Clock::now() + kKeepalive;
    for (;;) {
      switch (co_await q.waitUntil(next)) {
        case net::SubQueue::Wake::kItem:
          if (auto it = q.pop()) {
            if (co_await s->ws.send(net::ws::kText, **it)) co_return;
          }
          break;
        case net::SubQueue::Wake::kClosed:
          co_return;
        case net::SubQueue::Wake::kTimeout:
          if (co_await s->ws.send(net::ws::kText, event("keepalive", joined, ""))) co_return;
          advanceTick(next);
          break;
      }
    }
  };
  co_await net::runUntilStopped(pump(), s->readerDone);
}

}  // namespace

net::asio::awaitable<void> serveWS(Hub& hub, net::Response& w, net::Request& r, std::vector<std::string> topics) {
  std::string key(r.header("Sec-WebSocket-Key"));
  if (!net::iequals(r.header("Upgrade"), "websocket") || key.empty()) {
    net::httpError(w, 400, "websocket only");
    co_return;
  }
  if (!w.canHijack()) {
    net::httpError(w, 500, "no hijack");
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto adm = std::make_unique<Admission>(hub, r.clientAddr());
  if (!adm->admit(ex, std::move(topics))) {
    net::httpError(w, 503, "busy");
    co_return;
  }
  // Taking over clears the connection's deadlines; from here only each frame's own write
  // deadline applies.
  auto raw = w.hijack();
  if (!raw) co_return;
  asio::co_spawn(ex, wsSession(std::move(adm), std::move(*raw), std::move(key)), asio::detached);
}

}  // namespace hall
