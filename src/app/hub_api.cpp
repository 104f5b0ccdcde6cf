/*
 * Answers the app's /hub/ calls in JSON: GET info returns the status record, and POST quit,
 * accepted only with the marker header, ends the process. Other marked POSTs get 404 and
 * everything else 403. The quit reply is written first, then a detached coroutine exits after 300
 * ms.
 */
#include "app/hub_api.hpp"

#include "app/status.hpp"
#include "base/log.hpp"
#include "host/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace app {

namespace asio = boost::asio;

bool hasMarker(const net::Request& r) { return r.header("X-BV-Hub") == "1"; }

namespace {

asio::awaitable<void> quitLater(Hub& hub) {
  asio::steady_timer t(*hub.io, std::chrono::milliseconds(300));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  hublog::line("выход по кнопке в приложении");
  platform::exitNow(0);
}

}  // namespace

net::asio::awaitable<void> hubAPI(Hub& hub, net::Response& w, net::Request& r) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");

  // The caller must have matched "/hub/" already: substr throws on a path shorter than five
  // characters.
  const std::string op = r.path().substr(5);  // after "/hub/"
  const bool marker = hasMarker(r);
  const std::string& method = r.method();

  if (op == "info" && method == "GET") {
    w.write(info(hub));
    co_return;
  }
  if (method == "POST" && marker) {
    if (op == "quit") {
      w.write(std::string_view(R"({"ok":1})"));
      asio::co_spawn(*hub.io, quitLater(hub), asio::detached);
      co_return;
    }
    net::httpError(w, 404, R"({"err":"unknown"})");
    co_return;
  }
  net::httpError(w, 403, R"({"err":"forbidden"})");
}

}  // namespace app
