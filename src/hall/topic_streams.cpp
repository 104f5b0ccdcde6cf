#include "hall/topic_streams.hpp"

#include "base/log.hpp"
#include "base/scope_guard.hpp"
#include "hall/relay.hpp"
#include "net/guards.hpp"
#include "net/spawn_logged.hpp"
#include "net/stoppable.hpp"
#include "net/stream.hpp"
#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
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

// A topic stream's admission: counted per address (40), then registered with the relay
// (at most 400 subscribers in all). Null: refused ("busy").
std::unique_ptr<net::StreamAdmission> admit(TopicCtx ctx, const std::string& addr, asio::any_io_executor ex,
                                            std::vector<std::string> topics, std::shared_ptr<Sub>& sub) {
  auto adm = std::make_unique<net::StreamAdmission>(ctx.streams, addr, addr, kStreamsPerAddress,
                                                    ctx.testMode);
  if (!adm->admitted()) return nullptr;
  sub = ctx.relay.add(std::move(ex), std::move(topics));
  if (!adm->joined(sub != nullptr, [&relay = ctx.relay, sub] { relay.remove(*sub); })) return nullptr;
  return adm;
}

// The streams of one topic list are served together on a loop (or a few, when there are many).
std::string loopKey(const std::vector<std::string>& topics) { return "topic " + joinTopics(topics); }

// A topic stream's keepalive record, with the stream's joined topic list.
auto keepalive(RecordIds& ids, const std::string& joined) {
  return [&ids, &joined] { return event(ids, "keepalive", joined, ""); };
}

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

net::asio::awaitable<void> serveNDJSON(TopicCtx ctx, net::Response& w, net::Request& r, std::vector<std::string> topics) {
  if (!r.settleOn(loopKey(topics))) co_return;
  std::shared_ptr<Sub> sub;
  const auto adm = admit(ctx, r.clientAddr(), co_await asio::this_coro::executor, std::move(topics), sub);
  if (!adm) {
    net::httpError(w, 503, "busy");
    co_return;
  }
  const std::string joined = joinTopics(sub->topics);

  net::cors(w);
  w.header().set("Content-Type", "application/x-ndjson; charset=utf-8");
  w.header().set("Cache-Control", "no-cache");
  w.writeHeader(200);
  std::string open = event(ctx.relay.ids(), "open", joined, "");
  open.push_back('\n');
  w.write(open);
  if (!co_await w.flush()) co_return;

  // Every record and keepalive is flushed the moment it is taken. The relay's records are
  // shared without a line feed: each is followed by one.
  net::QueueSource src(*sub->ch, kKeepalive, net::Batching::kEach, keepalive(ctx.relay.ids(), joined));
  co_await net::streamBody(r, w, src, "\n");
}

namespace {

// Records and keepalives as WebSocket text frames, one frame each.
class WsOut {
 public:
  explicit WsOut(net::WsConn& ws) : ws_(ws) {}
  void put(net::SubQueue::Item rec) { out_.push_back(std::move(rec)); }
  void put(std::string rec) { out_.push_back(std::make_shared<const std::string>(std::move(rec))); }
  bool pending() const { return !out_.empty(); }
  asio::awaitable<bool> send(bool more) {
    bool ok = true;
    for (std::size_t i = 0; i < out_.size(); ++i) {
      if (co_await ws_.send(net::ws::kText, *out_[i], more || i + 1 < out_.size())) {
        ok = false;
        break;
      }
    }
    out_.clear();
    co_return ok;
  }

 private:
  net::WsConn& ws_;
  std::vector<net::SubQueue::Item> out_;
};

// A WebSocket connection after the upgrade: a task of its own, detached from the HTTP
// connection it came from, whose frames, request and response would otherwise stay for the
// session's whole life. It holds everything it needs: the admission, the socket, the key and
// the client's address (for the log line of a session that fails).
asio::awaitable<void> wsSession(RecordIds& ids, std::unique_ptr<net::StreamAdmission> adm, std::shared_ptr<Sub> sub,
                                net::RawConn raw, std::string key, std::string client) {
  try {
    const std::string joined = joinTopics(sub->topics);
    auto s = std::make_shared<WsSession>(std::move(raw));
    // Closing also ends a reader task still waiting for the client's next frame.
    base::ScopeGuard closeConn([&s] { s->ws.close(); });

    {
      // In a block of its own: the reply's bytes are not kept for the connection's life.
      const std::string reply = net::wsHandshakeReply(key);
      key = std::string();
      const std::array<asio::const_buffer, 1> replyBuf{asio::buffer(reply)};
      if (co_await s->ws.raw().write(replyBuf, std::chrono::steady_clock::duration(net::ws::kWriteTimeout))) co_return;
    }

    const auto ex = co_await asio::this_coro::executor;
    net::spawnLogged(ex, "websocket reader", wsReader(s));

    if (co_await s->ws.send(net::ws::kText, event(ids, "open", joined, ""))) co_return;

    net::QueueSource src(*sub->ch, kKeepalive, net::Batching::kEach, keepalive(ids, joined));
    WsOut out(s->ws);
    co_await net::runUntilStopped(net::pump(src, out), s->readerDone);
  } catch (const std::exception& e) {
    // The socket is closed and the admission undone on the way out, as on every other end.
    hublog::line("websocket: session of " + client + " failed: " + e.what());
  }
}

}  // namespace

net::asio::awaitable<void> serveWS(TopicCtx ctx, net::Response& w, net::Request& r, std::vector<std::string> topics) {
  std::string key(r.header("Sec-WebSocket-Key"));
  if (!net::iequals(r.header("Upgrade"), "websocket") || key.empty()) {
    net::httpError(w, 400, "websocket only");
    co_return;
  }
  if (!r.settleOn(loopKey(topics))) co_return;
  auto ex = co_await asio::this_coro::executor;
  std::string client = r.clientAddr();
  std::shared_ptr<Sub> sub;
  auto adm = admit(ctx, client, ex, std::move(topics), sub);
  if (!adm) {
    net::httpError(w, 503, "busy");
    co_return;
  }
  // Taking over clears the connection's deadlines; from here only each frame's own write
  // deadline applies.
  auto raw = w.hijack();
  if (!raw) co_return;
  net::spawnLogged(ex, "websocket session",
                   wsSession(ctx.relay.ids(), std::move(adm), std::move(sub), std::move(*raw), std::move(key),
                             std::move(client)));
}

}  // namespace hall
