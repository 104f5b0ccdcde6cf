// Topic subscriptions: GET /<topics>/json (an NDJSON stream) and GET /<topics>/ws (a
// WebSocket). Both admit the client, register one relay subscriber, send an "open" record,
// then forward the subscriber's records and a keepalive every 30 seconds until the client
// goes away.
#pragma once

#include "hall/relay.hpp"
#include "net/guards.hpp"
#include "net/http.hpp"

#include <string>
#include <vector>

namespace hall {

// What the topic streams use, handed to them by the hall router.
struct TopicCtx {
  Relay& relay;
  net::IpLimit& streams;  // open topic streams (both kinds) per address
  bool testMode;  // `test-ips` set: clients on loopback are counted like hall devices
};

// `topics` is a non-empty list from parseTopics.
net::asio::awaitable<void> serveNDJSON(TopicCtx ctx, net::Response& w, net::Request& r, std::vector<std::string> topics);
net::asio::awaitable<void> serveWS(TopicCtx ctx, net::Response& w, net::Request& r, std::vector<std::string> topics);

}  // namespace hall
