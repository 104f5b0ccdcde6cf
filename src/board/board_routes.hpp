// The board's request handlers: score posts and live streams (hall network and app), the hall
// routes under board/, and the app's board operations under /hub/.
#pragma once

#include "board/board_store.hpp"
#include "net/guards.hpp"
#include "net/http.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace board {

// What the board's handlers use, handed to them by the routers.
struct Ctx {
  BoardStore& board;
  net::IpLimit& streams;  // open board streams per "address#mat"
  // Every I/O loop: a post that found screens behind waits until each loop has caught up.
  const std::vector<boost::asio::any_io_executor>& loops;
  bool testMode;  // `test-ips` set: clients on loopback are counted like hall devices
};

// Reads the body as the mat's new state, stores it, pushes it to the mat's screens and answers
// {"ok":1}; 400 "bad" for a body that is unreadable, over 65,536 bytes or not one JSON text.
// The caller has checked the mat (and, on the hall network, the key and the body deadline).
net::asio::awaitable<void> boardPut(Ctx ctx, net::Response& w, net::Request& r, int mat);

// The live stream of a mat: "open", the current state with its age, then every new state as
// it is posted and a keepalive every 25 seconds, until the client goes or falls too far behind.
net::asio::awaitable<void> boardStream(Ctx ctx, net::Response& w, net::Request& r, int mat);

// POST /hub/boardkeys: grants (or drops) mat keys. The dispatcher has checked method and marker.
net::asio::awaitable<void> boardKeysPut(Ctx ctx, net::Response& w, net::Request& r);

// The hall routes under board/; `path` is the route key ("board/...", part of the request's
// path). The chosen route's coroutine, or none when the path is no board route (the router
// answers 404).
std::optional<net::asio::awaitable<void>> boardLAN(Ctx ctx, net::Response& w, net::Request& r, std::string_view path);

// POST /hub/board, /hub/adfile, /hub/adtest and /hub/ads; `op` is the part after "/hub/".
net::asio::awaitable<void> boardHubAPI(Ctx ctx, net::Response& w, net::Request& r, std::string_view op);

}  // namespace board
