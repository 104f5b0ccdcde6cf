#include "routes/hub_api.hpp"

#include "routes/contexts.hpp"
#include "routes/status.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "host/platform.hpp"
#include "peers/discovery.hpp"
#include "peers/forward.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

}  // namespace

net::asio::awaitable<void> hubAPI(Hub& hub, net::Response& w, net::Request& r) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");

  const std::string op = r.path().substr(5);  // after "/hub/"
  const bool marker = hasMarker(r);
  const std::string& method = r.method();

  if (op == "info" && method == "GET") {
    w.write(info(hub));
    co_return;
  }
  if (op == "find" && method == "GET" && marker) {
    co_await findReply(hub, w, r);
    co_return;
  }
  if (op == "fwd" && marker) {
    co_await peers::hubFwd(testMode(hub), w, r);
    co_return;
  }
  if (method == "POST" && marker) {
    if (op == "boardkeys") {
      co_await board::boardKeysPut(boardCtx(hub), w, r);
      co_return;
    }
    if (op == "board" || op == "ads" || op == "adfile" || op == "adtest") {
      co_await board::boardHubAPI(boardCtx(hub), w, r, op);
      co_return;
    }
    if (op == "screen") {
      co_await screen::scrPut(screenCtx(hub), w, r);
      co_return;
    }
    if (op == "who") {
      co_await identity::whoPut(hub.who, hub.dataDir, hub.pool, w, r);
      co_return;
    }
    if (op == "quit") {
      w.write(std::string_view(R"({"ok":1})"));
      if (hub.quit)
        hub.quit();
      else
        asio::co_spawn(*hub.io, quitLater(hub), asio::detached);
      co_return;
    }
    if (op == "autostart") {
      co_await autostartSwitch(hub, w, r);
      co_return;
    }
    net::httpError(w, 404, R"({"err":"unknown"})");
    co_return;
  }
  net::httpError(w, 403, R"({"err":"forbidden"})");
}

}  // namespace routes
