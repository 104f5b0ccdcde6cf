// Listening and accepting: the listening socket, and the accept loop that hands each
// connection to an I/O loop in turn and starts its coroutine there (a stream may move it to
// another loop later: net/loop_set.hpp). A failed accept that
// lost only its own client is passed over; any other failure is waited out, longer each time,
// rather than ending the port's service for good. On a port with a connection limit
// (net/conn_limit.hpp) a connection past it is refused as soon as it is taken: it gets a 503
// written without waiting (a new connection's send buffer is empty, so it always fits) and is
// closed, before a byte of it is read or a coroutine made for it.
#include "net/conn.hpp"

#include "base/log.hpp"
#include "host/platform.hpp"
#include "net/rare_log.hpp"
#include "net/socket_ops.hpp"
#include "net/spawn_logged.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <array>
#include <string_view>

namespace net {

using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::kTok;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kRefused =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: 5\r\n\r\nbusy\n";

// The refusal of a connection past its port's limit. Nothing of the request is read: the
// connection closes with it unread, which may reach the client as a reset instead of the
// 503, but costs the hub nothing more.
void refuse(tcp::socket& sock, const tcp::endpoint& from, bool known, ConnLimit::Refused why, const ConnLimit& limit) {
  error_code ec;
  const std::array<asio::const_buffer, 1> reply{asio::buffer(kRefused)};
  writeNow(sock, reply, ec);
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
  static RareLog log;
  const std::string who = known ? from.address().to_string() : std::string("a client gone already");
  log.say("http: connection from " + who + " refused: " +
          (why == ConnLimit::Refused::address
               ? "that address holds " + std::to_string(limit.caps().perAddress) + " connections already"
               : "the port holds " + std::to_string(limit.open()) + " of its " + std::to_string(limit.caps().total) +
                     " connections"));
}

}  // namespace

error_code listen(tcp::acceptor& acc, const std::string& host, int port) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return ec;
  if (port < 0 || port > 65535) return asio::error::invalid_argument;
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  acc.open(ep.protocol(), ec);
  if (ec) return ec;
  if (!platform::prepareListener(static_cast<platform::Socket>(acc.native_handle()))) {
    error_code ignored;
    acc.close(ignored);
    return asio::error::access_denied;
  }
  acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acc.close(ignored);
  }
  return ec;
}

asio::awaitable<error_code> serve(tcp::acceptor& acc, Handler handler, ServerConfig cfg, std::shared_ptr<LoopSet> loops) {
  auto h = std::make_shared<const Handler>(std::move(handler));
  if (!loops || loops->size() == 0)
    loops = std::make_shared<LoopSet>(std::vector<Loop>{{acc.get_executor(), std::make_shared<LoopState>()}});
  std::size_t next = 0;
  auto backoff = 5ms;
  auto lastSaid = std::chrono::steady_clock::now() - 1min;
  for (;;) {
    // Each connection is accepted straight onto the loop that will serve it, so its socket,
    // timers and handlers stay on that one thread (unless a stream moves it, where the system
    // allows: a completion port cannot take a socket over from another). The loops therefore
    // outlive the acceptor's loop.
    auto [ec, sock] = co_await acc.async_accept((*loops)[next].ex, kTok);
    if (ec) {
      if (!acc.is_open() || ec == asio::error::operation_aborted) co_return ec;
      // A client that gave up before its connection was taken: only that one is lost.
      // (Reset and aborted are among the system's codes, whatever the system.)
      if (ec.category() == asio::error::get_system_category() && platform::acceptLostOneClient(ec.value())) {
        continue;
      }
      // Anything else (out of descriptors or memory, or an error this code does not know):
      // wait and try again, longer each time, rather than stop serving the port for good.
      // (Said in the log once a minute at most: a port out of descriptors fails every try.)
      const auto now = std::chrono::steady_clock::now();
      if (now - lastSaid >= 1min) {
        lastSaid = now;
        hublog::line("http: accept failed: " + platform::errorText(ec) + "; trying again");
      }
      asio::steady_timer t(acc.get_executor(), backoff);
      co_await t.async_wait(kTok);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    backoff = 5ms;
    ConnLimit::Slot slot;
    if (cfg.connLimit) {
      error_code rec;
      const auto from = sock.remote_endpoint(rec);
      auto why = ConnLimit::Refused::port;
      if (!rec) slot = cfg.connLimit->take(from.address(), why);
      if (!slot) {
        refuse(sock, from, !rec, why, *cfg.connLimit);
        continue;
      }
    }
    const std::size_t at = next;
    const Loop& loop = (*loops)[at];
    next = next + 1 == loops->size() ? 0 : next + 1;
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    platform::prepareConnection(static_cast<platform::Socket>(sock.native_handle()),
                                std::chrono::duration_cast<std::chrono::milliseconds>(cfg.writeStall));
    spawnLogged(loop.ex, "connection",
                detail::runConn<TcpTransport>(std::move(sock), h, cfg, loop.state, loops, at, nullptr, std::move(slot)));
  }
}

}  // namespace net
