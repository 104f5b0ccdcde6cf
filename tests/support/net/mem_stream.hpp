// Connections served from memory: the in-memory transport (net/mem_transport.hpp) and the
// call that serves one connection over it.
#pragma once

#include "net/http.hpp"
#include "net/mem_transport.hpp"
#include "net/server.hpp"
#include "net/transport.hpp"

#include <boost/asio/awaitable.hpp>

namespace net {

static_assert(Transport<MemStream>);

// Serves the one connection `s` with `handler`, exactly as a connection accepted by serve()
// is served, until it ends (at the latest when the input is used up).
boost::asio::awaitable<void> serveOne(MemStream s, Handler handler, ServerConfig cfg);

}  // namespace net
