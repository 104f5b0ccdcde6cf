// This computer's hall-network addresses, best first, for the status record: the addresses
// that phones and televisions should use.
#pragma once

#include "host/platform.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace app {

inline constexpr std::size_t kMaxLanIPs = 4;

// Adapters that are not the hall network, by a word anywhere in the name in any case:
// virtual machines, containers, VPNs and tunnels ("(?i)virtualbox|vmware|hyper-v|vethernet|
// loopback|bluetooth|docker|wsl|tailscale|zerotier|hamachi|radmin|vpn|tap-|tun" on UTF-8).
bool virtualAdapterName(std::string_view name);

// Wireless adapters, in English or Russian ("(?i)wi-?fi|wlan|wireless|беспровод" on UTF-8,
// Cyrillic case folded too).
bool wifiAdapterName(std::string_view name);

// From a list of interfaces in the system's order: the private IPv4 addresses of interfaces
// that are up, not loopback and not virtual adapters (by name), Wi-Fi first, then 192.168,
// 10, 172.16-31; equal scores in the order found. At most four.
std::vector<std::string> lanIPsFrom(const std::vector<platform::NetIface>& ifaces);

// The `test-ips` option split at every comma when it is set (nothing else done to it);
// otherwise lanIPsFrom the system's interfaces (none when they cannot be listed).
std::vector<std::string> lanIPs(const std::string& testIps);

}  // namespace app
