// The hall screen's request handlers: the app's programme post, the screens' live stream, and
// the two television pages served from memory.
#pragma once

#include "net/guards.hpp"
#include "net/http.hpp"
#include "screen/screen_store.hpp"

#include <boost/asio/thread_pool.hpp>

namespace screen {

// What the hall screen's handlers use, handed to them by the routers.
struct Ctx {
  ScreenStore& screen;
  net::IpLimit& streams;  // open screen streams per address
  boost::asio::thread_pool* pool;  // for large posts; none: on the I/O thread
  bool testMode;  // `test-ips` set: clients on loopback are counted like hall devices
};

// POST /hub/screen on the app port (the dispatcher has checked method and marker and set the
// JSON reply headers): takes the programme and answers {"changed":..,"screens":..,"ver":..};
// 413 {"err":"too large"} over 24 MiB or unreadable, 400 {"err":"bad json"}.
net::asio::awaitable<void> scrPut(Ctx ctx, net::Response& w, net::Request& r);

// GET /screen/json on the hall port: "open", the current programme, then every change and a
// keepalive every 25 seconds, until the client goes or falls more than 4096 lines behind.
net::asio::awaitable<void> scrStream(Ctx ctx, net::Response& w, net::Request& r);

// /screen and /tv on the hall port, any method: the hall screen page and the TV menu.
net::asio::awaitable<void> scrPage(net::Response& w, net::Request& r);
net::asio::awaitable<void> tvMenu(net::Response& w, net::Request& r);

}  // namespace screen
