// Request guards shared by the hall-network endpoints.
#pragma once

#include "hub_fwd.hpp"
#include "net/http.hpp"

#include <map>
#include <mutex>
#include <string>

namespace hall {

// The five cross-origin headers, replacing earlier values of the same names.
void cors(net::Response& w);

// Whether a client address is this computer (loopback). Always false in test mode
// (`test-ips` set), so that tests on loopback are counted like hall devices.
bool isLocal(const Hub& hub, const std::string& clientAddr);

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

// One stream's hold on an IpLimit: a client other than this computer is counted under `key`
// (refused at `max`), and the count is given back when the hold goes out of scope.
class StreamSlot {
 public:
  StreamSlot(const Hub& hub, IpLimit& limit, const std::string& addr, std::string key, int max);
  ~StreamSlot();
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;
  bool admitted() const { return admitted_; }

 private:
  IpLimit& limit_;
  std::string key_;  // empty: not counted (a local client, or refused)
  bool admitted_ = true;
};

// Gives the request 15 seconds from now to deliver its body.
void bodyDeadline(net::Response& w);

}  // namespace hall
