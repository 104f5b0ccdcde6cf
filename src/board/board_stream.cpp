#include "base/json.hpp"
#include "base/scope_guard.hpp"
#include "board/board_records.hpp"
#include "board/board_routes.hpp"
#include "hall/guards.hpp"
#include "net/loops.hpp"

#include <boost/asio/this_coro.hpp>

namespace board {

namespace asio = boost::asio;

constexpr auto kKeepalive = std::chrono::seconds(25);
// As long as a WebSocket frame may take.
constexpr auto kDroppedWriteTimeout = std::chrono::seconds(15);

asio::awaitable<void> boardPut(Hub& hub, net::Response& w, net::Request& r, int mat) {
  hall::cors(w);
  auto b = co_await r.readBody(kStateMax);
  if (!b.ok || b.tooLarge || !json::valid(b.data)) {
    net::httpError(w, 400, "bad");
    co_return;
  }
  // The line is encoded once, outside the mutex; every screen gets these same bytes.
  const Line line = stateLine(mat, 0, b.data);
  const bool behind = hub.board.put(mat, std::make_shared<const std::string>(std::move(b.data)), line);
  w.header().set("Content-Type", "application/json");
  w.write(std::string_view(R"({"ok":1})"));
  if (behind) co_await net::catchUp(hub.loops);
}

asio::awaitable<void> boardStream(Hub& hub, net::Response& w, net::Request& r, int mat) {
  if (!w.canFlush()) {
    net::httpError(w, 500, "no stream");
    co_return;
  }
  hall::cors(w);
  w.header().set("Content-Type", "application/x-ndjson; charset=utf-8");
  w.header().set("Cache-Control", "no-store");

  // Clean-up runs in reverse order of acquisition on every way out: the registration goes
  // before the address slot is given back.
  const std::string addr = r.clientAddr();
  hall::StreamSlot slot(hub, hub.boardLimit, addr, addr + "#" + std::to_string(mat), kStreamsPerAddrMat);
  if (!slot.admitted()) {
    net::httpError(w, 503, "too many screens");
    co_return;
  }

  auto q = net::SubQueue::make(co_await asio::this_coro::executor, kQueueLines);
  std::optional<Snapshot> snap;
  if (!hub.board.subscribe(mat, q, snap)) {
    net::httpError(w, 503, "too many screens");
    co_return;
  }
  base::ScopeGuard unsubscribe([&] { hub.board.unsubscribe(mat, q); });

  // A dropped screen still gets the lines queued before the drop, but one that has stopped
  // reading for good must not keep its connection and its address slot: from the drop on,
  // every write has kDroppedWriteTimeout to finish.
  q->onClose([&w] { w.setWriteTimeout(kDroppedWriteTimeout); });
  base::ScopeGuard unhook([&] { q->onClose(nullptr); });

  w.write(openLine(mat));
  if (snap) w.write(stateLine(mat, snap->ageMs, *snap->last));
  if (!co_await w.flush()) co_return;

  auto pump = [&]() -> asio::awaitable<void> {
    auto next = net::Clock::now() + kKeepalive;
    for (;;) {
      switch (co_await q->waitUntil(next)) {
        case net::SubQueue::Wake::kItem:
          // Whatever is queued goes out as one gathered write.
          while (auto line = q->pop()) w.write(std::move(*line));
          if (!co_await w.flush()) co_return;
          break;
        case net::SubQueue::Wake::kClosed:
          co_return;  // dropped by a fan-out, and everything queued before is written
        case net::SubQueue::Wake::kTimeout:
          w.write(keepaliveLine());
          if (!co_await w.flush()) co_return;
          next += kKeepalive;
          break;
      }
    }
  };
  co_await r.whileConnected(pump());
}

}  // namespace board
