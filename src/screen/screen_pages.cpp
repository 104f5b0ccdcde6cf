/*
 * Serves two embedded HTML pages through one helper, which replies not found when the page's bytes
 * are empty.
 */
#include "screen/pages.hpp"
#include "screen/screen_routes.hpp"

#include "net/replies.hpp"

namespace screen {
namespace {

void servePage(net::Response& w, std::string_view name) {
  const std::string_view body = pages::page(name);
  if (body.empty()) {  // a build without the page
    net::notFound(w);
    return;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  // A browser may store the page but must revalidate it before reuse.
  w.header().set("Cache-Control", "no-cache");
  w.write(body);
}

}  // namespace

net::asio::awaitable<void> scrPage(net::Response& w, net::Request&) {
  servePage(w, "screen.html");
  // Nothing is awaited here; this statement alone makes the function a coroutine.
  co_return;
}

net::asio::awaitable<void> tvMenu(net::Response& w, net::Request&) {
  servePage(w, "tv.html");
  co_return;
}

}  // namespace screen
