#include "base/names.hpp"
#include "base/text.hpp"
#include "board/board_records.hpp"
#include "board/board_routes.hpp"
#include "net/guards.hpp"

namespace board {

namespace asio = boost::asio;

namespace {

void jsonHeaders(net::Response& w) {
  net::cors(w);
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
}

// A post without a valid key: the body is never read.
void refusePost(net::Response& w) {
  net::cors(w);
  net::httpError(w, 403, R"({"err":"key"})");
}

// The reply is complete in the response already.
asio::awaitable<void> answered() { co_return; }

// An advert file's bytes, shared with the store and every other download. A download whose
// client stops reading must not keep a replaced or removed version in memory: it holds them
// only while the system takes them (net::Response::sendBytes).
asio::awaitable<void> sendAdFile(net::Response& w, std::shared_ptr<const std::string> bytes) {
  co_await w.sendBytes(std::move(bytes));
}

}  // namespace

// Hands over the chosen route's coroutine rather than awaiting it: a board stream would hold
// this function's frame for its whole life.
std::optional<asio::awaitable<void>> boardLAN(Ctx ctx, net::Response& w, net::Request& r, std::string_view path) {
  const std::string_view rest = path.substr(std::string_view("board/").size());
  const std::string& method = r.method();

  if (rest == "info" && method == "GET") {
    jsonHeaders(w);
    w.write(summaryReply(ctx.board.boardInfo()));
    return answered();
  }
  if (rest == "ads.json" && method == "GET") {
    jsonHeaders(w);
    const auto view = ctx.board.adsView();
    w.write(adsReply(view.cfg.get(), view.files));
    return answered();
  }
  if (text::startsWith(rest, "file/") && method == "GET") {
    const std::string_view id = rest.substr(5);
    std::shared_ptr<const adFile> f;
    if (names::valid(id)) f = ctx.board.findAdFile(id);
    if (!f) {
      net::httpError(w, 404, "404 page not found");
      return answered();
    }
    net::cors(w);
    w.header().set("Content-Type", f->ctype);
    w.header().set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    w.header().set("Cache-Control", "no-cache");
    w.header().set("Content-Length", std::to_string(f->data.size()));
    // The record is immutable; the reply references its bytes instead of copying them.
    return sendAdFile(w, std::shared_ptr<const std::string>(f, &f->data));
  }

  const auto seg = text::split(rest, '/');
  const auto mat = text::parseInt(seg[0]);
  if (!mat || !validMat(*mat)) return std::nullopt;
  const int m = static_cast<int>(*mat);

  if (seg.size() == 1 && method == "POST") {
    ctx.board.boardKeyOK(m, "", Clock::now());  // never a key: always refused, and counted
    refusePost(w);
    return answered();
  }
  if (seg.size() == 3 && seg[1] == "k" && method == "POST") {
    if (!ctx.board.boardKeyOK(m, seg[2], Clock::now())) {
      refusePost(w);
      return answered();
    }
    net::bodyDeadline(w);
    return boardPut(ctx, w, r, m);
  }
  if (seg.size() == 2 && seg[1] == "json" && method == "GET") return boardStream(ctx, w, r, m);
  return std::nullopt;
}

}  // namespace board
