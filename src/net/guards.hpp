// Request guards of the hall-network endpoints that are plain HTTP rules: the cross-origin
// headers, the body deadline, and the per-address count of open streams.
#pragma once

#include "net/http.hpp"

#include <map>
#include <mutex>
#include <string>

namespace net {

// The five cross-origin headers, replacing earlier values of the same names.
void cors(Response& w);

// Gives the request 15 seconds from now to deliver its body.
void bodyDeadline(Response& w);

// Whether a client address is this computer (loopback). With `testMode` (the `test-ips`
// option) no address is, so that tests on loopback are counted like hall devices.
bool isLocal(const std::string& clientAddr, bool testMode);

// Open streams per key (a client address, or address and mat). A key is present only with
// a count of 1 or more.
class IpLimit {
 public:
  // True (and counted) when the key has fewer than `max` open streams.
  bool take(const std::string& key, int max);
  // One stream of the key less.
  void free(const std::string& key);
  // Number of keys counted (for checks that nothing is left behind).
  std::size_t keys() const;

 private:
  mutable std::mutex mu_;  // guards counts_
  std::map<std::string, int> counts_;
};

}  // namespace net
