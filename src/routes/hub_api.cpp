#include "routes/hub_api.hpp"

#include "routes/contexts.hpp"
#include "routes/status.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "host/platform.hpp"
#include "peers/discovery.hpp"
#include "peers/forward.hpp"
#include "net/replies.hpp"
#include "net/route.hpp"
#include "net/spawn_logged.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace routes {

namespace asio = boost::asio;

bool hasMarker(const net::Request& r) { return r.header("X-BV-Hub") == "1"; }

namespace {

asio::awaitable<void> quitLater(Hub& hub) {
  asio::steady_timer t(*hub.io, std::chrono::milliseconds(300));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  hublog::line("выход по кнопке в приложении");
  platform::exitNow(0);
}

// POST autostart: on=1 switches on, anything else off; the reply tells the state read
// afterwards, and the failure when there was one.
asio::awaitable<void> autostartSwitch(Hub& hub, net::Response& w, net::Request& r) {
  const bool want = r.query("on") == "1";
  std::optional<std::string> err;
  bool on = false;
  // Running a command and waiting for it, or writing a file: on the pool, off the I/O thread.
  auto work = [&]() -> asio::awaitable<void> {
    err = autostart::setAutostart(hub.autostart, want);
    on = autostart::autostartOn(hub.autostart);
    co_return;
  };
  co_await asio::co_spawn(*hub.pool, work(), asio::use_awaitable);
  json::Writer j(json::Html::kEscape);
  j.beginObject();
  j.key("autostart").boolean(on);
  if (err) j.key("err").str(*err);
  j.endObject();
  std::string out = j.take();
  out.push_back('\n');
  w.write(out);
}

// GET find: the hubs on the hall port given by the query value "port" (1 to 65535), or on
// this hub's own hall port when that is missing or out of range.
asio::awaitable<void> findReply(Hub& hub, net::Response& w, net::Request& r) {
  int port = hub.opts.lanPort;
  if (auto q = r.query("port")) {
    if (auto p = text::parseInt(*q); p && *p >= 1 && *p <= 65535) port = static_cast<int>(*p);
  }
  const auto hubs = co_await peers::findHubs(hub.lanUp, hub.opts.testFind, hub.opts.testIps, port);
  json::Writer j(json::Html::kEscape);
  j.beginObject();
  j.key("hubs").beginArray();
  for (const auto& h : hubs) j.str(h);
  j.endArray();
  j.endObject();
  std::string out = j.take();
  out.push_back('\n');
  w.write(out);
}

using Route = asio::awaitable<void>;

// The rows' handlers, in the order of the table. Each either is the operation's coroutine or
// hands it over without awaiting it.

Route status(Hub& hub, net::Response& w, net::Request&) {
  w.write(info(hub));
  return net::answered();
}

Route forward(Hub& hub, net::Response& w, net::Request& r) { return peers::hubFwd(testMode(hub), w, r); }

// A board operation of board/board_hub_api.cpp, given the board's context.
template <Route (*op)(board::Ctx, net::Response&, net::Request&)>
Route onBoard(Hub& hub, net::Response& w, net::Request& r) {
  return op(boardCtx(hub), w, r);
}

Route screenPut(Hub& hub, net::Response& w, net::Request& r) { return screen::scrPut(screenCtx(hub), w, r); }

Route whoPut(Hub& hub, net::Response& w, net::Request& r) {
  return identity::whoPut(hub.who, hub.dataDir, hub.pool, w, r);
}

// The reply goes out first; the process ends after it.
Route quit(Hub& hub, net::Response& w, net::Request&) {
  net::writeOk(w);
  if (hub.quit)
    hub.quit();
  else
    net::spawnLogged(*hub.io, "quit", quitLater(hub));
  return net::answered();
}

struct HubOp {
  unsigned methods;
  net::PathKind kind;
  std::string_view pattern;
  bool marker;  // only with the marker header
  Route (*handler)(Hub&, net::Response&, net::Request&);
};

using net::kAnyMethod, net::kGet, net::kPost;
using enum net::PathKind;

// What the app port serves under /hub/, on the path after "/hub/"; the first row whose
// method, path and marker all match decides. Then a POST with the marker is an unknown
// operation (404); anything else, a wrong method or a missing marker included, is refused
// (403), without saying which.
constexpr HubOp kHubOps[] = {
    {kGet, exact, "info", false, status},
    {kGet, exact, "find", true, findReply},
    {kAnyMethod, exact, "fwd", true, forward},  // hubFwd checks the method itself
    {kPost, exact, "boardkeys", true, onBoard<board::boardKeysPut>},
    {kPost, exact, "board", true, onBoard<board::matPut>},
    {kPost, exact, "ads", true, onBoard<board::adsPut>},
    {kPost, exact, "adfile", true, onBoard<board::adFilePut>},
    {kPost, exact, "adtest", true, onBoard<board::adTestPut>},
    {kPost, exact, "screen", true, screenPut},
    {kPost, exact, "who", true, whoPut},
    {kPost, exact, "quit", true, quit},
    {kPost, exact, "autostart", true, autostartSwitch},
};

}  // namespace

net::asio::awaitable<void> hubAPI(Hub& hub, net::Response& w, net::Request& r) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");

  const std::string_view op = std::string_view(r.path()).substr(5);  // after "/hub/"
  const bool marker = hasMarker(r);
  net::PathParts parts;
  const HubOp* row = net::findRoute<HubOp>(kHubOps, r.method(), op, parts,
                                           [marker](const HubOp& o) { return marker || !o.marker; });
  if (row) return row->handler(hub, w, r);
  if (marker && r.method() == "POST")
    net::jsonError(w, 404, "unknown");
  else
    net::jsonError(w, 403, "forbidden");
  return net::answered();
}

}  // namespace routes
