// Finding the other hubs of the hall network: every candidate address is asked for the
// identity reply on the hall port, and those that give it are the hubs.
#pragma once

#include <atomic>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace peers {

inline constexpr std::size_t kProbesAtOnce = 64;
inline constexpr std::size_t kMaxHubs = 8;
// Every identity reply is at most 250 bytes, so this much of the body is enough to judge it.
inline constexpr std::size_t kPingRead = 256;

// Whether a reply to GET /hub/ping comes from a hub: status 200 and the text "hub" in quotes
// within `head`, the first (at most kPingRead) bytes of its body.
bool pingFromHub(int status, std::string_view head);

// The addresses to probe, in the order they are probed: the pieces of `testFind` split at
// every comma, as they stand, when it is set; else the own addresses when `testIps` is set;
// else, for each of the first three own addresses that is IPv4 (plainly or IPv4-mapped), its
// /24 subnet as the numbers 1 to 254, each subnet once.
std::vector<std::string> findCandidates(std::string_view testFind, std::string_view testIps,
                                        const std::vector<std::string>& own);

// "http://<address>:<port>" of every candidate that answered GET /hub/ping with 200 and the
// text "hub" in quotes within the first 256 bytes; in byte order, at most eight. The own
// addresses are skipped while the hall server is up. At most 64 probes run at once, all on
// the I/O thread, each limited to 600 ms for connecting and 1.2 s in all. Returns when every
// probe has ended.
// `lanUp`: whether this hub's hall server is up; `testFind`, `testIps`: the test options.
boost::asio::awaitable<std::vector<std::string>> findHubs(const std::atomic<bool>& lanUp, const std::string& testFind,
                                                          const std::string& testIps, int port);

}  // namespace peers
