// The app folder served to this computer (app port) and to hall devices under /app/.
#pragma once

#include "hub.hpp"
#include "net/http.hpp"

#include <string_view>

namespace routes {

// Every request of the app port: Host check, /hub/ to the hub API, otherwise a file.
net::asio::awaitable<void> appHandler(Hub& hub, net::Response& w, net::Request& r);

// An app file for a hall device. `rest` is the route key ("app/..."); only GET and HEAD.
net::asio::awaitable<void> appLAN(Hub& hub, net::Response& w, net::Request& r, std::string_view rest);

}  // namespace routes
