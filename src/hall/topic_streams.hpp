// Topic subscriptions: GET /<topics>/json (an NDJSON stream) and GET /<topics>/ws (a
// WebSocket). Both admit the client, register one relay subscriber, send an "open" record,
// then forward the subscriber's records and a keepalive every 30 seconds until the client
// goes away.
#pragma once

#include "hub.hpp"
#include "net/http.hpp"

#include <string>
#include <vector>

namespace hall {

// `topics` is a non-empty list from parseTopics.
net::asio::awaitable<void> serveNDJSON(Hub& hub, net::Response& w, net::Request& r, std::vector<std::string> topics);
net::asio::awaitable<void> serveWS(Hub& hub, net::Response& w, net::Request& r, std::vector<std::string> topics);

}  // namespace hall
