// The HTTP/1.1 server: accept loop and one coroutine per connection.
#pragma once

#include "net/http.hpp"
#include "net/loop_set.hpp"
#include "net/conn_limit.hpp"
#include "net/loop_state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace net {

struct ServerConfig {
  // Time allowed to receive a whole request header.
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(10);
  // Wait for the next request on a kept-alive connection; none waits as long as the client.
  std::optional<std::chrono::steady_clock::duration> idleTimeout;
  // Largest request header (request line and fields); larger ones get 431.
  std::size_t headerLimit = 65536;
  // A reply write that waits and makes no progress (the client takes none of its bytes) for
  // this long closes the connection; bytes the system sent that stay unacknowledged this long
  // make the system give the connection up (platform::prepareConnection).
  std::chrono::steady_clock::duration writeStall = std::chrono::seconds(15);
  // Open connections per client address and overall (the hall port); none: not limited.
  std::shared_ptr<ConnLimit> connLimit;
};

// Opens a listening socket. `host` must be a numeric address.
boost::system::error_code listen(boost::asio::ip::tcp::acceptor& acc, const std::string& host, int port);

// Serves every connection of `acc` until accepting fails for good; answers that error.
// Accepted connections go to `loops` in turn (one I/O loop per core), each staying on its
// loop unless a stream moves it to the loop chosen for what it follows (Request::settleOn);
// with none, to the acceptor's own loop (with a state of its own).
boost::asio::awaitable<boost::system::error_code> serve(boost::asio::ip::tcp::acceptor& acc, Handler handler,
                                                        ServerConfig cfg, std::shared_ptr<LoopSet> loops = {});

}  // namespace net
