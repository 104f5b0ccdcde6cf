/*
 * Reply headers, a read deadline, a loopback test and a mutex-guarded stream count. Each take()
 * that returned true needs one free(); a refused take() changed nothing and must not be freed.
 */
#include "net/guards.hpp"

#include <boost/asio/ip/address.hpp>

namespace net {

void cors(Response& w) {
  auto& h = w.header();
  h.set("Access-Control-Allow-Origin", "*");
  h.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  h.set("Access-Control-Allow-Headers", "*");
  h.set("Access-Control-Allow-Private-Network", "true");
  h.set("Access-Control-Max-Age", "600");
}

bool isLocal(const std::string& clientAddr, bool testMode) {
  if (testMode) return false;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(clientAddr, ec);
  if (ec) return false;
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
}

bool IpLimit::take(const std::string& key, int max) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  int n = it == counts_.end() ? 0 : it->second;
  // With max 2 the third take fails; max 0 adds no key.
  if (n >= max) return false;
  if (it == counts_.end())
    counts_.emplace(key, 1);
  else
    ++it->second;
  return true;
}

void IpLimit::free(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  if (it == counts_.end()) return;
  // Erasing at 1 keeps departed clients from filling the map.
  if (it->second > 1)
    --it->second;
  else
    counts_.erase(it);
}

std::size_t IpLimit::keys() const {
  std::lock_guard lock(mu_);
  return counts_.size();
}

void bodyDeadline(Response& w) { w.setReadDeadline(Clock::now() + std::chrono::seconds(15)); }

}  // namespace net
