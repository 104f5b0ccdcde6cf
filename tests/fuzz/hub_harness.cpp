#include "hub_harness.hpp"

#include "routes/app_port.hpp"
#include "base/log.hpp"
#include "routes/hall_port.hpp"
#include "options.hpp"
#include "identity/who.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/parser.hpp>

#include <vector>

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

// Every outgoing connection of this process fails at once, whatever address a fuzz input
// makes the hub try. Asio connects through ::connect, which this definition replaces.
extern "C" int connect(int, const struct sockaddr*, socklen_t) {
  errno = ECONNREFUSED;
  return -1;
}

namespace fuzz {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void writeFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The same limits the hub's two listeners use (see host/start.cpp).
net::ServerConfig configFor(Port port) {
  net::ServerConfig c;
  c.headerTimeout = 10s;
  if (port == Port::kApp) {
    c.headerLimit = 64 * 1024;
  } else {
    c.idleTimeout = 90s;
    c.headerLimit = 16384;
  }
  return c;
}

fs::path* rootForExit = nullptr;

}  // namespace

HubHarness& HubHarness::get() {
  // Never destroyed: the process ends while it is in use (libFuzzer calls exit()).
  static HubHarness* h = new HubHarness();
  return *h;
}

HubHarness::HubHarness() {
  char tmpl[] = "/tmp/hubfuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  root_ = tmpl;
  rootForExit = &root_;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(*rootForExit, ec);
  });
  // The data folder (identity file, board keys) and any autostart entry stay inside root_.
  ::setenv("LOCALAPPDATA", (root_ / "data").c_str(), 1);
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / "home/.config").c_str(), 1);
  fs::create_directories(root_ / "data");
  fs::create_directories(root_ / "home/.config");

  const fs::path app = root_ / "app", apk = root_ / "apk";
  writeFile(app / "index.html", "<!doctype html><title>app</title><script src=app.js></script>\n");
  writeFile(app / "app.js", "console.log('app');\n");
  writeFile(app / "css/site.css", "body{margin:0}\n");
  writeFile(app / "logo-192.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p'));
  writeFile(app / "media/clip.mp4", std::string(70000, 'm'));
  writeFile(app / "data/ads.json", R"({"a":[1,2,3],"s":"<&>"})");
  writeFile(apk / "hall.apk", std::string(3000, 'k'));

  // Per-input log lines would only slow the runs down.
  hublog::attach(std::fopen("/dev/null", "w"));

  auto parsed = options::parseOptions({"--root", app.string(), "--apk", apk.string(), "--lan-bind", "127.0.0.1",
                                    "--no-browser", "--test-find", "127.0.0.1,127.0.0.2", "--test-ips", "127.0.0.1"});
  if (parsed.exitCode >= 0) std::abort();
  hub_.opts = parsed.opts;
  hub_.exeDir = root_.string();
  hub_.appDir = app.string();
  hub_.apkDir = apk.string();
  hub_.io = &io_;
  hub_.pool = &pool_;
  hub_.quit = [this] { ++quits_; };
  // As if the hall listener were up, which it is in spirit: the hall router is served here.
  hub_.lanUp = true;
  hub_.dataDir = (root_ / "data" / "Brimvale").string();
  identity::whoLoad(hub_.who, hub_.dataDir);
}

std::string HubHarness::serve(Port port, std::string_view input) {
  std::string out;
  net::Handler handler;
  if (port == Port::kApp)
    handler = [this](net::Response& w, net::Request& r) { return routes::appHandler(hub_, w, r); };
  else
    handler = [this](net::Response& w, net::Request& r) { return routes::lanHandler(hub_, w, r); };
  // A hall device on another address; the app port only ever sees this computer.
  const auto peer = port == Port::kApp ? asio::ip::make_address("127.0.0.1") : asio::ip::make_address("192.168.7.20");
  net::MemStream s(io_.get_executor(), input, &out, {peer, 51000});
  // A socket's abilities, so that the production paths are the ones fuzzed: files on the
  // app port go out as by sendfile (as on Linux), on the hall port through a buffer (as on
  // Windows); the hall's WebSocket upgrade takes the connection over.
  s.allowSendFile(port == Port::kApp);
  s.allowTakeOver(port == Port::kHall);
  asio::co_spawn(io_, net::serveOne(std::move(s), std::move(handler), configFor(port)), asio::detached);
  io_.restart();
  // Returns once nothing is left to do: the connection has ended and so has every task it
  // started (no read ever waits, so no time-out has to pass first).
  io_.run();
  // To see what the hub answered for one input: HUB_FUZZ_SHOW=1 <target> <file>.
  if (std::getenv("HUB_FUZZ_SHOW")) std::fprintf(stderr, "--- reply:\n%s\n---\n", out.c_str());
  return out;
}

void HubHarness::checkNothingLeft() const {
  if (hub_.topicLimit.keys() != 0 || hub_.boardLimit.keys() != 0 || hub_.screenLimit.keys() != 0) __builtin_trap();
  if (hub_.relay.relSubs() != 0 || hub_.relay.topicCount() != 0) __builtin_trap();
}

namespace {

namespace http = boost::beast::http;

// A message body that is read and dropped: only the framing is judged, and a declared length
// reserves nothing.
struct DropBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& b, boost::system::error_code& ec) {
      ec = {};
      return asio::buffer_size(b);
    }
    void finish(boost::system::error_code& ec) { ec = {}; }
  };
};

// Feeds `bytes` to `p` until it has a whole message, needs more or fails; answers the bytes
// used. With `atEnd`, a message still open when the bytes run out ends there (a body that
// lasts until the connection closes).
template <class Parser>
std::size_t feed(Parser& p, std::string_view bytes, bool atEnd, boost::system::error_code& ec) {
  std::size_t used = 0;
  while (!p.is_done()) {
    std::size_t n = 0;
    if (used < bytes.size()) {
      n = p.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      if (ec == http::error::need_more) ec = {};
      if (ec) break;
    }
    if (n == 0) {  // no progress: the bytes end here, or hold only part of what comes next
      if (atEnd) p.put_eof(ec);
      break;
    }
  }
  return used;
}

// The methods of the requests in `in`, in order, as far as they can be read.
std::vector<std::string> requestMethods(std::string_view in) {
  std::vector<std::string> methods;
  while (!in.empty()) {
    http::request_parser<DropBody> q;
    q.header_limit(1 << 20);
    q.body_limit(boost::none);
    q.eager(true);
    boost::system::error_code ec;
    const std::size_t used = feed(q, in, false, ec);
    if (!q.is_header_done()) break;
    methods.emplace_back(q.get().method_string());
    if (ec || !q.is_done()) break;
    in.remove_prefix(used);
  }
  return methods;
}

}  // namespace

void checkReplies(std::string_view in, std::string_view out) {
  const std::vector<std::string> methods = requestMethods(in);
  std::size_t answered = 0;  // final replies so far
  while (!out.empty()) {
    if (out.substr(0, 9) != "HTTP/1.1 ") __builtin_trap();
    http::response_parser<DropBody> p;
    p.header_limit(1 << 20);
    p.body_limit(boost::none);
    p.eager(true);
    // A HEAD reply announces a body it does not carry.
    if (answered < methods.size() && methods[answered] == "HEAD") p.skip(true);
    boost::system::error_code ec;
    const std::size_t used = feed(p, out, true, ec);
    if (ec || !p.is_done()) __builtin_trap();
    const unsigned status = p.get().result_int();
    if (status < 100 || status > 599) __builtin_trap();
    // After "101 Switching Protocols" the connection speaks another protocol (WebSocket):
    // what follows is not HTTP.
    if (status == 101) break;
    if (status >= 200) ++answered;
    // No reply without a request (a request the server refused as malformed counts, too).
    if (answered > methods.size() + 1) __builtin_trap();
    // A reply that closes the connection is the last one on it: nothing behind a refused
    // request may be served. (Bytes may follow it: the body of a refusal that ends with the
    // connection, read here as the reply to a HEAD request.)
    if (!p.keep_alive()) {
      if (out.substr(used).find("HTTP/1.1 ") != std::string_view::npos) __builtin_trap();
      break;
    }
    out.remove_prefix(used);
  }
}

}  // namespace fuzz
