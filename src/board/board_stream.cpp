#include "board/board_records.hpp"
#include "board/board_routes.hpp"
#include "net/guards.hpp"
#include "net/stream.hpp"

#include <boost/asio/this_coro.hpp>

namespace board {

namespace asio = boost::asio;

constexpr auto kKeepalive = std::chrono::seconds(25);
// As long as a WebSocket frame may take.
constexpr auto kDroppedWriteTimeout = std::chrono::seconds(15);

asio::awaitable<void> boardStream(Ctx ctx, net::Response& w, net::Request& r, int mat) {
  // A mat's screens are served together on one loop: a post wakes that loop alone.
  if (!r.settleOn("board " + std::to_string(mat))) co_return;
  net::cors(w);
  w.header().set("Content-Type", "application/x-ndjson; charset=utf-8");
  w.header().set("Cache-Control", "no-store");

  // Counted per address and mat, then registered with the board.
  const std::string addr = r.clientAddr();
  net::StreamAdmission adm(ctx.streams, addr, addr + "#" + std::to_string(mat), kStreamsPerAddrMat,
                           ctx.testMode);
  if (!adm.admitted()) {
    net::httpError(w, 503, "too many screens");
    co_return;
  }
  auto q = net::SubQueue::make(co_await asio::this_coro::executor, kQueueLines, kQueueBytes);
  std::optional<Snapshot> snap;
  if (!adm.joined(ctx.board.subscribe(mat, q, snap), [&board = ctx.board, mat, q] { board.unsubscribe(mat, q); })) {
    net::httpError(w, 503, "too many screens");
    co_return;
  }
  // A board whose screen cannot keep up drops it; its writes are bounded from then on.
  net::WriteTimeoutOnClose bounded(q, w, kDroppedWriteTimeout);

  w.write(openLine(mat));
  if (snap) w.write(stateLine(mat, snap->ageMs, *snap->last));
  if (!co_await w.flush()) co_return;

  // Whatever is queued goes out as one gathered write.
  net::QueueSource src(*q, kKeepalive, net::Batching::kAll, keepaliveLine);
  co_await net::streamBody(r, w, src);
}

}  // namespace board
