#include "app/app_handler.hpp"

#include "app/app_files.hpp"
#include "app/hub_api.hpp"
#include "base/text.hpp"
#include "net/serve_file.hpp"

#include <filesystem>

namespace app {

namespace fs = std::filesystem;

net::asio::awaitable<void> appHandler(Hub& hub, net::Response& w, net::Request& r) {
  w.header().set("X-Content-Type-Options", "nosniff");

  // Only this computer's own names for the app port: a page of another site that got its
  // name resolved to 127.0.0.1 still sends its own Host and is refused here.
  const std::string host = text::lower(r.header("Host"));
  const std::string port = std::to_string(hub.opts.appPort);
  if (host != "localhost:" + port && host != "127.0.0.1:" + port) {
    net::httpError(w, 403, "forbidden");
    co_return;
  }

  if (text::startsWith(r.path(), "/hub/")) {
    co_await hubAPI(hub, w, r);
    co_return;
  }

  std::string web = cleanPath("/" + r.path());
  if (text::endsWith(r.path(), "/")) web = web == "/" ? "/index.html" : web + "/index.html";

  std::string file = joinInside(hub.appDir, web);
  if (file.empty() || badPath(web)) {
    net::httpError(w, 403, "forbidden");
    co_return;
  }
  std::error_code ec;
  if (fs::is_directory(file, ec)) file = (fs::path(file) / "index.html").string();

  co_await net::serveFile(w, r, file, contentTypeFor(file), "");
}

net::asio::awaitable<void> appLAN(Hub& hub, net::Response& w, net::Request& r, std::string_view rest) {
  if (r.method() != "GET" && r.method() != "HEAD") {
    net::httpError(w, 404, "404 page not found");
    co_return;
  }
  std::string_view tail = rest.substr(std::min<std::size_t>(3, rest.size()));  // drop "app"
  std::string web = cleanPath("/" + std::string(tail));
  if (web == "/" || text::endsWith(r.path(), "/")) web = web == "/" ? "/index.html" : web + "/index.html";

  std::string file = joinInside(hub.appDir, web);
  // The path as received is tested too: cleaning may have removed a reserved name
  // (/app/nul/../index.html).
  if (file.empty() || badPath(web) || badPath(r.path())) {
    net::httpError(w, 404, "404 page not found");
    co_return;
  }
  co_await net::serveFile(w, r, file, contentTypeFor(file), "");
}

}  // namespace app
