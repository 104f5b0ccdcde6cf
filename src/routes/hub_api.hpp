// The app's JSON operations under /hub/ on the app port, dispatched by the table kHubOps in
// hub_api.cpp.
#pragma once

#include "hub.hpp"
#include "net/http.hpp"

namespace routes {

// The marker header the app sends with every operation: "X-BV-Hub" whose first value is
// exactly "1".
bool hasMarker(const net::Request& r);

net::asio::awaitable<void> hubAPI(Hub& hub, net::Response& w, net::Request& r);

}  // namespace routes
