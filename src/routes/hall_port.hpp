// The hall router: every request of the hall port.
#pragma once

#include "hub.hpp"
#include "net/http.hpp"

namespace routes {

net::asio::awaitable<void> lanHandler(Hub& hub, net::Response& w, net::Request& r);

}  // namespace routes
