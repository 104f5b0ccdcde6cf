/*
 * Turns the system's interface list into a short ranked list of dotted IPv4 strings. Adapter names
 * decide which interfaces are dropped and which count as wireless; each remaining address then
 * gets a score, and sorting by score gives the order. A non-empty test option bypasses all of
 * this.
 */
#include "app/lan_ips.hpp"

#include "base/text.hpp"
#include "unicode/unicode.hpp"


#include <algorithm>
#include <initializer_list>
#include <cstdint>

namespace app {

namespace {

struct cand {
  std::string ip;
  // Lower is better: 0 to 2 for wired, -10 to -8 for Wi-Fi.
  int score;
};

bool containsAnyFolded(std::string_view s, std::initializer_list<std::u32string_view> words) {
  for (std::u32string_view w : words)
    if (unicode::containsFolded(s, w)) return true;
  return false;
}

}  // namespace

bool virtualAdapterName(std::string_view name) {
  return containsAnyFolded(name, {U"virtualbox", U"vmware", U"hyper-v", U"vethernet", U"loopback", U"bluetooth",
                                  U"docker", U"wsl", U"tailscale", U"zerotier", U"hamachi", U"radmin", U"vpn",
                                  U"tap-", U"tun"});
}

bool wifiAdapterName(std::string_view name) {
  return containsAnyFolded(name, {U"wifi", U"wi-fi", U"wlan", U"wireless", U"беспровод"});
}

std::vector<std::string> lanIPsFrom(const std::vector<platform::NetIface>& ifaces) {
  std::vector<cand> cands;
  for (const auto& i : ifaces) {
    if (!i.up || i.loopback || virtualAdapterName(i.name)) continue;
    const bool wifi = wifiAdapterName(i.name);
    for (const auto& a : i.addrs) {
      if (!a.hasPrefix) continue;
      // Unsigned bytes, because a signed char holding 0xFF would not equal 0xFF below.
      const auto* b = reinterpret_cast<const std::uint8_t*>(a.ip.data());
      const std::uint8_t* v4 = nullptr;
      if (a.ip.size() == 4) {
        v4 = b;
      } else if (a.ip.size() == 16 && std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xFF &&
                 b[11] == 0xFF) {
        v4 = b + 12;  // IPv4-mapped IPv6
      } else {
        continue;
      }
      int score;
      if (v4[0] == 192 && v4[1] == 168) {
        score = 0;
      } else if (v4[0] == 10) {
        // The mask keeps the high four bits, so 172.20 passes (20 & 0xF0 is 16) and 172.32 does
        // not.
        score = 1;
      } else if (v4[0] == 172 && (v4[1] & 0xF0) == 16) {
        score = 2;
      } else {
        continue;
      }
      // Ten exceeds the spread of the range scores, so Wi-Fi on 172.16 (-8) still beats wired
      // 192.168 (0).
      if (wifi) score -= 10;
      cands.push_back({text::format("%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]), score});
    }
  }
  std::stable_sort(cands.begin(), cands.end(), [](const cand& x, const cand& y) { return x.score < y.score; });
  std::vector<std::string> out;
  // Cut only after sorting, so a Wi-Fi address found late still gets in.
  for (std::size_t k = 0; k < cands.size() && k < kMaxLanIPs; ++k) out.push_back(std::move(cands[k].ip));
  return out;
}

std::vector<std::string> lanIPs(const std::string& testIps) {
  if (!testIps.empty()) {
    std::vector<std::string> out;
    // These pieces skip the range checks, the ranking and the limit of kMaxLanIPs.
    for (auto piece : text::split(testIps, ',')) out.emplace_back(piece);
    return out;
  }
  auto ifaces = platform::interfaces();
  return ifaces ? lanIPsFrom(*ifaces) : std::vector<std::string>{};
}

}  // namespace app
