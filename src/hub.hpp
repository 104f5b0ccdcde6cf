// The state the hub's handlers share: process-wide values fixed at start-up and the stores
// of each subsystem, owned together and passed by reference. No globals.
#pragma once

#include "board/board_store.hpp"
#include "net/guards.hpp"
#include "hall/relay.hpp"
#include "autostart/autostart.hpp"
#include "options.hpp"
#include "identity/who.hpp"
#include "screen/screen_store.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct Hub {
  // Fixed before any task starts; read without locks afterwards.
  options::Options opts;
  std::string exeDir;
  std::string appDir;  // absolute
  std::string apkDir;  // absolute
  std::string dataDir;  // the identity file, board keys, the log
  std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
  std::string hubVersion = HUB_VERSION;  // the project's version, from the build

  // True while the hall server is serving; written only by the hall listener task.
  std::atomic<bool> lanUp{false};

  // Open streams per client address, one counter per kind of stream.
  net::IpLimit topicLimit;   // topic streams (NDJSON and WebSocket), 40 per address
  net::IpLimit boardLimit;   // board streams, key "address#mat", 6 per key
  net::IpLimit screenLimit;  // hall-screen streams, 8 per address

  // The subsystems' stores are added below, each from its own header.
  hall::Relay relay;  // topic publish/subscribe
  board::BoardStore board;  // mat boards and their screens, mat keys, advert files
  identity::Who who;  // this computer's role, mat and name
  autostart::AutostartCache autostart;  // whether the autostart entry exists, read at most every 20 s
  screen::ScreenStore screen;  // the hall-screen programme and its open screens

  // What the app's quit operation does once its reply is out; empty: the process ends 300 ms
  // later. Programs that host a hub in-process (the fuzz targets) set one that keeps running.
  std::function<void()> quit;

  boost::asio::io_context* io = nullptr;
  // Every I/O loop that serves connections, `io`'s first; fixed before any connection.
  std::vector<boost::asio::any_io_executor> loops;
  // For work that would stall the I/O thread (hashing large bodies, running commands).
  boost::asio::thread_pool* pool = nullptr;
};
