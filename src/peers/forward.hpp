// Passing the app's requests on to another hub of the hall network: a live NDJSON stream
// relayed line by line, or a short post whose reply is reduced to an acknowledgement.
#pragma once

#include "net/http.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace peers {

// Longest target a forwarded stream may name.
inline constexpr std::size_t kStreamTargetMax = 5000;

// Whether `u` may be the target of a forwarded GET: no longer than 5000 bytes and, as a
// whole, plain http to a private IPv4 address (10/8, 192.168/16, 172.16/12 by their leading
// groups) with an explicit port of 2 to 5 digits, and the path of one stream: one segment of
// letters, digits, "_", "," or "-", then "/json".
bool streamTarget(std::string_view u);

// Whether `u` may be the target of a forwarded POST: the same scheme, host and port, and the
// path of a topic (1 to 64 letters, digits, "_" or "-") or "board/<1 or 2 digits>", optionally
// followed by "/k/<key of 16 to 64 such characters>".
bool postTarget(std::string_view u);

// `u` with the first occurrence of `from` replaced by `to` (unchanged when there is none).
std::string replaceFirst(std::string u, std::string_view from, std::string_view to);

// A forwarded stream that has brought nothing for this long is ended. Every stream a target
// serves sends a keepalive at least every 30 s (topics; boards and the hall screen every
// 25 s), so three periods of the longer one without a byte mean the target is gone, even
// when its link vanished without a goodbye (Wi-Fi lost, laptop asleep: no FIN, no RST) and
// the connection itself would stay open and silent for as long as that lasts.
inline constexpr std::chrono::seconds kStreamSilence{90};

// /hub/fwd for any method; the Hub API has checked the marker and set the JSON headers.
// `testIps`: the `test-ips` option is set (targets on loopback stand in for hall addresses).
// `silence`: how long a forwarded stream may bring nothing before it is ended.
net::asio::awaitable<void> hubFwd(bool testIps, net::Response& w, net::Request& r,
                                  std::chrono::steady_clock::duration silence = kStreamSilence);

}  // namespace peers
