// A mat's new state, from the scoring device on the hall port (board/<mat>/k/<key>) or from
// the app (/hub/board?mat=N): stored, and pushed to the mat's screens.
#include "base/json.hpp"
#include "board/board_records.hpp"
#include "board/board_routes.hpp"
#include "net/guards.hpp"
#include "net/loops.hpp"
#include "net/replies.hpp"

namespace board {

namespace asio = boost::asio;

asio::awaitable<void> boardPut(Ctx ctx, net::Response& w, net::Request& r, int mat) {
  net::cors(w);
  auto b = co_await r.readBody(kStateMax);
  if (!b.ok || b.tooLarge || !json::valid(b.data)) {
    net::httpError(w, 400, "bad");
    co_return;
  }
  // The line is encoded once, outside the mutex; every screen gets these same bytes.
  const Line line = stateLine(mat, 0, b.data);
  const bool behind = ctx.board.put(mat, std::make_shared<const std::string>(std::move(b.data)), line);
  w.header().set("Content-Type", "application/json");
  net::writeOk(w);
  if (behind) co_await net::catchUp(ctx.loops);
}

}  // namespace board
