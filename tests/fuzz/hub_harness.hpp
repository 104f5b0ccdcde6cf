// A whole hub inside the fuzzing process: one Hub with its own temporary app, APK and data
// folders, and connections served from memory (net::serveOne over net::MemStream). Nothing
// here can reach a network: discovery and forwarding are pointed at loopback, and every
// outgoing connection of the process is refused besides (see hub_harness.cpp).
#pragma once

#include "hub.hpp"
#include "net/mem_stream.hpp"
#include "net/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

enum class Port { kApp, kHall };

class HubHarness {
 public:
  // The one harness of the process, built on first use.
  static HubHarness& get();

  // Serves `input` as the bytes of one client connection on `port` until the connection
  // ends (the input used up at the latest); answers every byte the hub sent back.
  std::string serve(Port port, std::string_view input);

  // Traps when the hub kept anything of a connection after it ended: open stream counts,
  // relay subscribers or topics.
  void checkNothingLeft() const;

  Hub& hub() { return hub_; }
  int quits() const { return quits_; }

 private:
  HubHarness();
  std::filesystem::path root_;
  boost::asio::io_context io_{1};
  boost::asio::thread_pool pool_{1};
  Hub hub_;
  int quits_ = 0;
};

// Traps unless `out`, all the hub sent back on a connection whose client sent `in`, is a
// sequence of well-formed HTTP/1.1 replies (Beast's strict parser: status line, fields and
// body framing), no HEAD reply carrying a body, and no more final replies than requests.
void checkReplies(std::string_view in, std::string_view out);

}  // namespace fuzz
