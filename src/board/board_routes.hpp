// The board's request handlers: score posts and live streams (hall network and app), the hall
// routes under board/ (their table: board_lan.cpp), and the app's board operations under /hub/
// (board_hub_api.cpp; the app port's table in routes/hub_api.cpp names each).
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

// The hall routes under board/; `path` is the route key ("board/...", part of the request's
// path). The chosen route's coroutine, or none when the path is no board route (the router
// answers 404).
std::optional<net::asio::awaitable<void>> boardLAN(Ctx ctx, net::Response& w, net::Request& r, std::string_view path);

// The app's board operations, POST under /hub/ with the marker (the Hub API has checked both
// and set the JSON reply headers):
// /hub/board?mat=N: the mat's new state through boardPut; 400 {"err":"bad mat"} for a mat that
// is not 1 to 30.
net::asio::awaitable<void> matPut(Ctx ctx, net::Response& w, net::Request& r);
// /hub/boardkeys: grants (or drops) mat keys; 400 {"err":"bad json"}.
net::asio::awaitable<void> boardKeysPut(Ctx ctx, net::Response& w, net::Request& r);
// /hub/ads: the advert configuration, cut at 256 KiB; 400 {"err":"bad json"}.
net::asio::awaitable<void> adsPut(Ctx ctx, net::Response& w, net::Request& r);
// /hub/adfile?id=...: one advert file of up to 40 MiB; 400 {"err":"bad id"}, 413 {"err":"too
// large"}, 507 {"err":"full"} when the files would pass 400 MiB.
net::asio::awaitable<void> adFilePut(Ctx ctx, net::Response& w, net::Request& r);
// /hub/adtest: an advert test to every open board stream.
net::asio::awaitable<void> adTestPut(Ctx ctx, net::Response& w, net::Request& r);

}  // namespace board
