/*
 * Routes a request by its decoded path: the app's pages go to app::appLAN and other paths get a
 * 404.
 */
#include "hall/lan_handler.hpp"

#include "app/app_handler.hpp"
#include "base/text.hpp"

namespace hall {

namespace {

// The route key: the decoded path without its leading and trailing slashes.
std::string_view routeKey(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

net::asio::awaitable<void> lanHandler(Hub& hub, net::Response& w, net::Request& r) {
  w.header().set("X-Content-Type-Options", "nosniff");
  const std::string_view key = routeKey(r.path());

  if (key == "app") {
    if (text::endsWith(r.path(), "/")) {
      co_await app::appLAN(hub, w, r, "app/");
    } else {
      // The key has lost its slashes, so the raw path tells "/app" from "/app/". The redirect adds
      // the slash, without which relative links would resolve against the root.
      w.header().set("Location", "/app/");
      w.writeHeader(302);
    }
    co_return;
  }
  if (text::startsWith(key, "app/")) {
    co_await app::appLAN(hub, w, r, key);
    co_return;
  }
  net::httpError(w, 404, "404 page not found");
}

}  // namespace hall
