#include "base/names.hpp"
#include "base/text.hpp"
#include "board/board_records.hpp"
#include "board/board_routes.hpp"
#include "net/guards.hpp"
#include "net/replies.hpp"
#include "net/route.hpp"

#include <array>

namespace board {

namespace asio = boost::asio;

namespace {

using Route = asio::awaitable<void>;

// A row's handler: the route's coroutine, or none when the path is no board route after all
// (a mat out of range). A plain function, reading the parts before boardLAN returns.
using Handler = std::optional<Route> (*)(Ctx, net::Response&, net::Request&, const net::PathParts&);

struct BoardRoute {
  unsigned methods;
  net::PathKind kind;
  std::string_view pattern;
  Handler handler;
};

void jsonHeaders(net::Response& w) {
  net::cors(w);
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
}

// A post without a valid key: the body is never read.
void refusePost(net::Response& w) {
  net::cors(w);
  net::jsonError(w, 403, "key");
}

// The mat of a path's first segment (1 to 30), or none.
std::optional<int> matOf(std::string_view seg) {
  const auto mat = text::parseInt(seg);
  if (!mat || !validMat(*mat)) return std::nullopt;
  return static_cast<int>(*mat);
}

// An advert file's bytes, shared with the store and every other download. A download whose
// client stops reading must not keep a replaced or removed version in memory: it holds them
// only while the system takes them (net::Response::sendBytes).
Route sendAdFile(net::Response& w, std::shared_ptr<const std::string> bytes) {
  co_await w.sendBytes(std::move(bytes));
}

// The rows' handlers, in the order of the table.

std::optional<Route> summary(Ctx ctx, net::Response& w, net::Request&, const net::PathParts&) {
  jsonHeaders(w);
  w.write(summaryReply(ctx.board.boardInfo()));
  return net::answered();
}

std::optional<Route> adsConfig(Ctx ctx, net::Response& w, net::Request&, const net::PathParts&) {
  jsonHeaders(w);
  const auto view = ctx.board.adsView();
  w.write(adsReply(view.cfg.get(), view.files));
  return net::answered();
}

// file/<id>: answered here whatever the id, 404 when no such file is held.
std::optional<Route> advertFile(Ctx ctx, net::Response& w, net::Request&, const net::PathParts& p) {
  const std::string_view id = p[0];
  std::shared_ptr<const adFile> f;
  if (names::valid(id)) f = ctx.board.findAdFile(id);
  if (!f) {
    net::notFound(w);
    return net::answered();
  }
  net::cors(w);
  w.header().set("Content-Type", f->ctype);
  w.header().set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("Content-Length", std::to_string(f->data.size()));
  // The record is immutable; the reply references its bytes instead of copying them.
  return sendAdFile(w, std::shared_ptr<const std::string>(f, &f->data));
}

// <mat> without a key: always refused, and counted.
std::optional<Route> postWithoutKey(Ctx ctx, net::Response& w, net::Request&, const net::PathParts& p) {
  const auto mat = matOf(p[0]);
  if (!mat) return std::nullopt;
  ctx.board.boardKeyOK(*mat, "", Clock::now());
  refusePost(w);
  return net::answered();
}

// <mat>/k/<key>: the score upload.
std::optional<Route> postWithKey(Ctx ctx, net::Response& w, net::Request& r, const net::PathParts& p) {
  const auto mat = matOf(p[0]);
  if (!mat) return std::nullopt;
  if (!ctx.board.boardKeyOK(*mat, p[1], Clock::now())) {
    refusePost(w);
    return net::answered();
  }
  net::bodyDeadline(w);
  return boardPut(ctx, w, r, *mat);
}

std::optional<Route> stream(Ctx ctx, net::Response& w, net::Request& r, const net::PathParts& p) {
  const auto mat = matOf(p[0]);
  if (!mat) return std::nullopt;
  return boardStream(ctx, w, r, *mat);
}

using net::kGet, net::kPost;
using enum net::PathKind;

// The board routes of the hall port, on the route key after "board/"; the first row that
// matches decides. A rest that no row serves, or whose mat is not 1 to 30, is the hall
// router's 404.
constexpr BoardRoute kBoardRoutes[] = {
    {kGet, exact, "info", summary},
    {kGet, exact, "ads.json", adsConfig},
    {kGet, prefix, "file/", advertFile},
    {kPost, segments, "*", postWithoutKey},
    {kPost, segments, "*/k/*", postWithKey},
    {kGet, segments, "*/json", stream},
};

}  // namespace

// Hands over the chosen route's coroutine rather than awaiting it: a board stream would hold
// this function's frame for its whole life.
std::optional<asio::awaitable<void>> boardLAN(Ctx ctx, net::Response& w, net::Request& r, std::string_view path) {
  const std::string_view rest = path.substr(std::string_view("board/").size());
  net::PathParts parts;
  if (const BoardRoute* row = net::findRoute<BoardRoute>(kBoardRoutes, r.method(), rest, parts))
    return row->handler(ctx, w, r, parts);
  return std::nullopt;
}

}  // namespace board
