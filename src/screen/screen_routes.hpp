// The hall screen's request handlers: the app's programme post, the screens' live stream, and
// the two television pages served from memory.
#pragma once

#include "hub.hpp"
#include "net/http.hpp"

namespace screen {

// POST /hub/screen on the app port (the dispatcher has checked method and marker and set the
// JSON reply headers): takes the programme and answers {"changed":..,"screens":..,"ver":..};
// 413 {"err":"too large"} over 24 MiB or unreadable, 400 {"err":"bad json"}.
net::asio::awaitable<void> scrPut(Hub& hub, net::Response& w, net::Request& r);

// GET /screen/json on the hall port: "open", the current programme, then every change and a
// keepalive every 25 seconds, until the client goes or falls more than 4096 lines behind.
net::asio::awaitable<void> scrStream(Hub& hub, net::Response& w, net::Request& r);

// /screen and /tv on the hall port, any method: the hall screen page and the TV menu.
net::asio::awaitable<void> scrPage(Hub& hub, net::Response& w, net::Request& r);
net::asio::awaitable<void> tvMenu(Hub& hub, net::Response& w, net::Request& r);

}  // namespace screen
