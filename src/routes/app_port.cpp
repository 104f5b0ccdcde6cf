#include "routes/app_port.hpp"

#include "base/paths.hpp"
#include "app/app_files.hpp"
#include "routes/hub_api.hpp"
#include "base/text.hpp"
#include "host/platform.hpp"
#include "net/replies.hpp"
#include "net/serve_file.hpp"

#include <cstdio>
#include <filesystem>

namespace routes {

namespace fs = std::filesystem;

net::asio::awaitable<void> appHandler(Hub& hub, net::Response& w, net::Request& r) {
  w.header().set("X-Content-Type-Options", "nosniff");

  // Only this computer's own names for the app port: a page of another site that got its
  // name resolved to 127.0.0.1 still sends its own Host and is refused here.
  // (Compared in place, without regard to ASCII case: no lower-cased copy per request.)
  const std::string_view host = r.header("Host");
  char port[16];
  const int portLen = std::snprintf(port, sizeof port, ":%d", hub.opts.appPort);
  const auto named = [&](std::string_view name) {
    return host.size() == name.size() + static_cast<std::size_t>(portLen) &&
           net::iequals(host.substr(0, name.size()), name) &&
           host.substr(name.size()) == std::string_view(port, static_cast<std::size_t>(portLen));
  };
  if (!named("localhost") && !named("127.0.0.1")) {
    net::httpError(w, 403, "forbidden");
    co_return;
  }

  if (text::startsWith(r.path(), "/hub/")) {
    co_await hubAPI(hub, w, r);
    co_return;
  }

  // Cleaning gives the same path with or without a leading slash: no joined copy first.
  std::string web = app::cleanPath(r.path());
  if (text::endsWith(r.path(), "/")) {
    if (web == "/")
      web = "/index.html";
    else
      web.append("/index.html");
  }

  std::string file = app::joinInside(hub.appDir, web);
  if (file.empty() || app::badPath(web)) {
    net::httpError(w, 403, "forbidden");
    co_return;
  }
  // The same question as std::filesystem::is_directory, without a path object.
  if (platform::isDirectory(file)) file = paths::join(file, "index.html");

  co_await net::serveFile(w, r, file, app::contentTypeFor(file), "");
}

net::asio::awaitable<void> appLAN(Hub& hub, net::Response& w, net::Request& r, std::string_view rest) {
  if (r.method() != "GET" && r.method() != "HEAD") {
    net::notFound(w);
    co_return;
  }
  std::string_view tail = rest.substr(std::min<std::size_t>(3, rest.size()));  // drop "app"
  std::string web = app::cleanPath(tail);
  if (web == "/")
    web = "/index.html";
  else if (text::endsWith(r.path(), "/"))
    web.append("/index.html");

  std::string file = app::joinInside(hub.appDir, web);
  // The path as received is tested too: cleaning may have removed a reserved name
  // (/app/nul/../index.html).
  if (file.empty() || app::badPath(web) || app::badPath(r.path())) {
    net::notFound(w);
    co_return;
  }
  co_await net::serveFile(w, r, file, app::contentTypeFor(file), "");
}

}  // namespace routes
