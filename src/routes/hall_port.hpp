// The hall router: every request of the hall port, dispatched by the route table kHallRoutes
// in hall_port.cpp (what the hall port serves, in the order it is tested).
#pragma once

#include "hub.hpp"
#include "net/http.hpp"

namespace routes {

net::asio::awaitable<void> lanHandler(Hub& hub, net::Response& w, net::Request& r);

}  // namespace routes
