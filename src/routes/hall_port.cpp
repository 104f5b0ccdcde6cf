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
#include "net/replies.hpp"
#include "net/route.hpp"
#include "net/serve_file.hpp"

#include <algorithm>
#include <array>

namespace routes {

namespace {

using Route = net::asio::awaitable<void>;

constexpr std::size_t kPublishLimit = 65536;

// The route key: the decoded path without its leading and trailing slashes.
std::string_view routeKey(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// What a row's handler is given besides the request: the route key and what its pattern took
// out of it, views into the request's path.
struct Match {
  std::string_view key;
  net::PathParts parts;
};

// A row's handler chooses the route's coroutine and hands it over without awaiting it; it is
// a plain function, so the match it is given (a local of the router) is read before the
// router returns, and whatever the coroutine keeps is passed by value.
using Handler = Route (*)(Hub&, net::Response&, net::Request&, const Match&);

struct HallRoute {
  unsigned methods;
  net::PathKind kind;
  std::string_view pattern;
  Handler handler;
};

// GET /apk/<name>.apk: one file straight from the APK folder, as an attachment.
Route apkDownload(Hub& hub, net::Response& w, net::Request& r, std::string_view key) {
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
    net::notFound(w);
    co_return;
  }
  // serveFile refers to its path: the path lives in this frame.
  const std::string file = paths::join(hub.apkDir, name);
  co_await net::serveFile(w, r, file, "application/vnd.android.package-archive", name);
}

// POST /<topic>: the body, as it is, goes to the topic's subscribers.
Route publishRoute(Hub& hub, net::Response& w, net::Request& r, std::string_view topic) {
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

// The rows' handlers, in the order of the table.

Route preflight(Hub&, net::Response& w, net::Request&, const Match&) {
  net::cors(w);
  w.writeHeader(204);
  return net::answered();
}

Route phonePage(Hub& hub, net::Response& w, net::Request& r, const Match&) {
  return hall::phonePage(hub.apkDir, w, r);
}

Route logoFile(Hub& hub, net::Response& w, net::Request& r) {
  const std::string file = paths::join(hub.appDir, "logo-192.png");
  co_await net::serveFile(w, r, file, "image/png", "");
}

Route logo(Hub& hub, net::Response& w, net::Request& r, const Match&) { return logoFile(hub, w, r); }

Route apk(Hub& hub, net::Response& w, net::Request& r, const Match& m) { return apkDownload(hub, w, r, m.key); }

Route tvMenu(Hub&, net::Response& w, net::Request& r, const Match&) { return screen::tvMenu(w, r); }

// /app/ is the app's index; /app without the slash is sent there.
Route appFolder(Hub& hub, net::Response& w, net::Request& r, const Match&) {
  if (text::endsWith(r.path(), "/")) return appLAN(hub, w, r, "app/");
  w.header().set("Location", "/app/");
  w.writeHeader(302);
  return net::answered();
}

Route appFile(Hub& hub, net::Response& w, net::Request& r, const Match& m) { return appLAN(hub, w, r, m.key); }

// The board's own table decides; a path it does not serve is this router's 404.
Route boardRoutes(Hub& hub, net::Response& w, net::Request& r, const Match& m) {
  if (auto route = board::boardLAN(boardCtx(hub), w, r, m.key)) return std::move(*route);
  net::notFound(w);
  return net::answered();
}

Route screenPage(Hub&, net::Response& w, net::Request& r, const Match&) { return screen::scrPage(w, r); }

Route screenStream(Hub& hub, net::Response& w, net::Request& r, const Match&) {
  return screen::scrStream(screenCtx(hub), w, r);
}

Route ping(Hub& hub, net::Response& w, net::Request&, const Match&) {
  net::cors(w);
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(identity::whoPing(hub.who));
  return net::answered();
}

// <topics>/ws and <topics>/json: the topic list is the first segment.
template <bool kWebSocket>
Route topicStream(Hub& hub, net::Response& w, net::Request& r, const Match& m) {
  auto topics = hall::parseTopics(m.parts[0]);
  if (topics.empty()) {
    net::httpError(w, 400, "bad topic");
    return net::answered();
  }
  if constexpr (kWebSocket) return hall::serveWS(topicCtx(hub), w, r, std::move(topics));
  return hall::serveNDJSON(topicCtx(hub), w, r, std::move(topics));
}

// One segment: a topic name, or no route at all.
Route publish(Hub& hub, net::Response& w, net::Request& r, const Match& m) {
  if (!names::valid(m.key)) {
    net::notFound(w);
    return net::answered();
  }
  return publishRoute(hub, w, r, m.key);
}

using net::kAnyMethod, net::kGet, net::kOptions, net::kPost;
using enum net::PathKind;

// What the hall port serves, tested top to bottom on the route key; the first row that
// matches decides, and a key no row matches gets 404.
constexpr HallRoute kHallRoutes[] = {
    {kOptions, prefix, "", preflight},  // any key: cross-origin preflight
    {kAnyMethod, exact, "", phonePage},
    {kAnyMethod, exact, "index.html", phonePage},
    {kAnyMethod, exact, "logo.png", logo},
    {kAnyMethod, prefix, "apk/", apk},
    {kAnyMethod, exact, "tv", tvMenu},
    {kAnyMethod, exact, "app", appFolder},
    {kAnyMethod, prefix, "app/", appFile},  // appLAN serves GET and HEAD only
    {kAnyMethod, prefix, "board/", boardRoutes},  // the board's table: board/board_lan.cpp
    {kAnyMethod, exact, "screen", screenPage},
    {kGet, exact, "screen/json", screenStream},
    {kAnyMethod, exact, "hub/ping", ping},
    {kGet, segments, "*/ws", topicStream<true>},
    {kGet, segments, "*/json", topicStream<false>},
    {kPost, segments, "*", publish},
};

}  // namespace

// Hands over the chosen route's coroutine instead of awaiting it in a frame of its own: a
// stream holds every frame above it for its whole life. Whatever a route refers to lives in
// the request (the key is part of its path) or is passed by value.
net::asio::awaitable<void> lanHandler(Hub& hub, net::Response& w, net::Request& r) {
  w.header().set("X-Content-Type-Options", "nosniff");
  Match m{routeKey(r.path()), {}};
  if (const HallRoute* row = net::findRoute<HallRoute>(kHallRoutes, r.method(), m.key, m.parts))
    return row->handler(hub, w, r, m);
  net::notFound(w);
  return net::answered();
}

}  // namespace routes
