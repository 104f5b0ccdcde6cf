#include "routes/hall_port.hpp"

#include "base/paths.hpp"
#include "app/app_files.hpp"
#include "routes/app_port.hpp"
#include "routes/contexts.hpp"
#include "base/names.hpp"
#include "base/text.hpp"
#include "net/guards.hpp"
#include "hall/phone_page.hpp"
#include "hall/relay.hpp"
#include "net/loops.hpp"
#include "net/serve_file.hpp"

#include <algorithm>
#include <filesystem>

namespace routes {

namespace {

constexpr std::size_t kPublishLimit = 65536;

// The route key: the decoded path without its leading and trailing slashes.
std::string_view routeKey(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// GET /apk/<name>.apk: one file straight from the APK folder, as an attachment.
net::asio::awaitable<void> apkDownload(Hub& hub, net::Response& w, net::Request& r, std::string_view key) {
  // Both separators count, so "apk/a\b.apk" names b.apk and no name holds a separator.
  std::string_view name;
  for (std::string_view rest = key; !rest.empty();) {
    auto sep = rest.find_first_of("/\\");
    std::string_view el = rest.substr(0, sep);
    if (!el.empty()) name = el;
    rest = sep == std::string_view::npos ? std::string_view{} : rest.substr(sep + 1);
  }
  const bool ok = name.size() >= 4 && text::endsWith(name, ".apk") && !app::badPath(name) &&
                  std::count(key.begin(), key.end(), '/') == 1;
  if (!ok) {
    net::httpError(w, 404, "404 page not found");
    co_return;
  }
  const std::string file = paths::join(hub.apkDir, name);
  co_await net::serveFile(w, r, file, "application/vnd.android.package-archive", name);
}

// POST /<topic>: the body, as it is, goes to the topic's subscribers.
net::asio::awaitable<void> publishRoute(Hub& hub, net::Response& w, net::Request& r, std::string_view topic) {
  net::cors(w);
  net::bodyDeadline(w);
  auto body = co_await r.readBody(kPublishLimit);
  if (!body.ok || body.tooLarge) {
    net::httpError(w, 413, "too large");
    co_return;
  }
  const bool behind = hub.relay.publish(topic, body.data);
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  // The sender's own receipt: its own id, an empty message, no line feed.
  w.write(hall::event(hub.relay.ids(), "message", topic, ""));
  if (behind) co_await net::catchUp(hub.loops);
}

// The reply is complete in the response already: the router's own answers.
net::asio::awaitable<void> answered() { co_return; }

net::asio::awaitable<void> logo(Hub& hub, net::Response& w, net::Request& r) {
  const std::string file = paths::join(hub.appDir, "logo-192.png");
  co_await net::serveFile(w, r, file, "image/png", "");
}

}  // namespace

// Hands over the chosen route's coroutine instead of awaiting it in a frame of its own: a
// stream holds every frame above it for its whole life. Whatever a route refers to lives in
// the request (the key is part of its path) or is passed by value.
net::asio::awaitable<void> lanHandler(Hub& hub, net::Response& w, net::Request& r) {
  w.header().set("X-Content-Type-Options", "nosniff");
  const std::string_view key = routeKey(r.path());
  const std::string& method = r.method();

  if (method == "OPTIONS") {
    net::cors(w);
    w.writeHeader(204);
    return answered();
  }
  if (key.empty() || key == "index.html") return hall::phonePage(hub.apkDir, w, r);
  if (key == "logo.png") return logo(hub, w, r);
  if (text::startsWith(key, "apk/")) return apkDownload(hub, w, r, key);
  if (key == "tv") return screen::tvMenu(w, r);
  if (key == "app") {
    if (text::endsWith(r.path(), "/")) return appLAN(hub, w, r, "app/");
    w.header().set("Location", "/app/");
    w.writeHeader(302);
    return answered();
  }
  if (text::startsWith(key, "app/")) return appLAN(hub, w, r, key);
  if (text::startsWith(key, "board/")) {
    if (auto route = board::boardLAN(boardCtx(hub), w, r, key)) return std::move(*route);
    net::httpError(w, 404, "404 page not found");
    return answered();
  }
  if (key == "screen") return screen::scrPage(w, r);
  if (key == "screen/json" && method == "GET") return screen::scrStream(screenCtx(hub), w, r);
  if (key == "hub/ping") {
    net::cors(w);
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(identity::whoPing(hub.who));
    return answered();
  }
  if (method == "GET") {
    const auto slash = key.find('/');
    if (slash != std::string_view::npos && key.find('/', slash + 1) == std::string_view::npos) {
      const std::string_view kind = key.substr(slash + 1);
      if (kind == "ws" || kind == "json") {
        auto topics = hall::parseTopics(key.substr(0, slash));
        if (topics.empty()) {
          net::httpError(w, 400, "bad topic");
          return answered();
        }
        if (kind == "ws") return hall::serveWS(topicCtx(hub), w, r, std::move(topics));
        return hall::serveNDJSON(topicCtx(hub), w, r, std::move(topics));
      }
    }
  }
  if (method == "POST" && key.find('/') == std::string_view::npos && names::valid(key))
    return publishRoute(hub, w, r, key);
  net::httpError(w, 404, "404 page not found");
  return answered();
}

}  // namespace routes
