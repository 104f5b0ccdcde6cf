/*
 * Checks how a list of network interfaces becomes an ordered list of private IPv4 addresses, and
 * which adapter names count as virtual or as Wi-Fi. The table test builds interfaces from address
 * text, passes them to lanIPsFrom and compares the whole result, order included. The name test
 * holds no fixed answers: two RE2 patterns decide what virtualAdapterName and wifiAdapterName must
 * return. The last test gives lanIPs an option string, whose pieces come back as the answer.
 */
#include "app/lan_ips.hpp"


#include "re2_oracle.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <arpa/inet.h>

namespace app {
namespace {

using platform::NetAddr;
using platform::NetIface;

// An address as the platform layer gives it: its bytes in network order.
NetAddr v4(const char* text, bool prefix = true) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return {std::string(reinterpret_cast<const char*>(&a), 4), prefix};
}
NetAddr v6(const char* text) {
  in6_addr a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
  return {std::string(reinterpret_cast<const char*>(&a), 16), true};
}
// The two flags are "is up" and "is loopback"; the table writes out the down and loopback
// interfaces by hand.
NetIface up(std::string name, std::vector<NetAddr> addrs) { return {std::move(name), true, false, std::move(addrs)}; }

struct Case {
  const char* what;
  std::vector<NetIface> ifaces;
  std::vector<std::string> want;
};

TEST(LanIPs, ScoringTable) {
  const Case cases[] = {
      {"Wi-Fi before wired",
       {up("Ethernet", {v4("192.168.1.20")}), up("Wi-Fi", {v4("10.0.0.5")})},
       {"10.0.0.5", "192.168.1.20"}},
      {"192.168 before 172 on one Wi-Fi",
       {up("Wi-Fi", {v4("172.20.0.3"), v4("192.168.0.7")})},
       {"192.168.0.7", "172.20.0.3"}},
      {"192.168, then 10, then 172.16-31 when wired",
       {up("Ethernet", {v4("172.16.0.1"), v4("10.1.2.3"), v4("192.168.9.9")})},
       {"192.168.9.9", "10.1.2.3", "172.16.0.1"}},
      {"virtual adapters, down, loopback contribute nothing",
       {up("vEthernet (WSL)", {v4("172.17.0.1")}), up("VirtualBox Host-Only Network", {v4("192.168.56.1")}),
        up("Tailscale", {v4("10.64.0.1")}), up("Intel Tunnel Adapter", {v4("192.168.7.1")}),
        up("my-tun0", {v4("10.8.0.1")}), up("OpenVPN TAP-Windows6", {v4("10.9.0.1")}),
        up("Docker Desktop", {v4("192.168.65.1")}), up("Bluetooth Network Connection", {v4("192.168.44.1")}),
        {"Ethernet 2", false, false, {v4("192.168.1.2")}}, {"lo", true, true, {v4("10.0.0.1")}},
        up("Ethernet", {v4("192.168.1.3")})},
       {"192.168.1.3"}},
      {"public, link-local, IPv6 and the edges of the private ranges left out",
       {up("Ethernet",
            {v4("85.1.2.3"), v4("169.254.1.1"), v6("fd00::1"), v6("fe80::1"), v4("172.15.255.255"), v4("172.32.0.1"),
             v4("192.169.0.1"), v4("11.0.0.1"), v4("172.31.255.254")})},
       {"172.31.255.254"}},
      {"IPv4-mapped IPv6 counts as IPv4", {up("Ethernet", {v6("::ffff:192.168.3.3"), v6("::192.168.4.4")})},
       {"192.168.3.3"}},
      {"addresses without a prefix are not interface addresses",
       {up("Ethernet", {v4("192.168.1.5", false), v4("192.168.1.6")})},
       {"192.168.1.6"}},
      {"six qualifying give the four best, equal scores in the order found",
       {up("Ethernet", {v4("10.0.0.1"), v4("192.168.0.1"), v4("10.0.0.2")}),
        up("wlan0", {v4("172.16.5.5"), v4("10.0.0.3")}), up("Ethernet 2", {v4("192.168.0.2")})},
       {"10.0.0.3", "172.16.5.5", "192.168.0.1", "192.168.0.2"}},
      {"Wi-Fi names in other spellings and letters",
       {up("Ethernet", {v4("192.168.0.1")}), up("Беспроводная сеть", {v4("172.16.0.9")}),
        up("WLAN", {v4("172.16.0.8")}), up("Wireless Network", {v4("172.16.0.7")})},
       {"172.16.0.9", "172.16.0.8", "172.16.0.7", "192.168.0.1"}},
      {"nothing at all", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lanIPsFrom(c.ifaces), c.want) << c.what;
}

// Adapter names as Windows and Linux show them, in other cases and with the letters that
// fold with ASCII or Cyrillic ones, and the near misses of each: judged by the patterns.
TEST(LanIPs, AdapterNamesAgreeWithPatterns) {
  const RE2 virt("(?i)virtualbox|vmware|hyper-v|vethernet|loopback|bluetooth|docker|wsl|tailscale|zerotier|hamachi|"
                 "radmin|vpn|tap-|tun");
  // At most one hyphen is allowed, so "Wi--Fi" is no match. U+017F folds with s and U+1C83 with
  // the Cyrillic с, so those spellings do match.
  const RE2 wifi("(?i)wi-?fi|wlan|wireless|беспровод");
  const std::vector<std::string> names = {
      "Wi-Fi", "WiFi", "Wi--Fi", "wlan0", "Intel(R) Wireless-AC 9560", "Беспроводная сеть", "БЕСПРОВОДНАЯ СЕТЬ",
      "беспроводная", "бе\u1C83провод", "Беспроводное подключение 2", "Ethernet", "eth0", "enp3s0",
      "VirtualBox Host-Only Network", "VMware Network Adapter VMnet8", "vEthernet (WSL)", "Hyper-V",
      "Loopback Pseudo-Interface 1", "Bluetooth Network Connection", "docker0", "DOC\u212AER", "tailscale0",
      "TAILSCALE", "ZeroTier One", "Hamachi", "Radmin VPN", "OpenVPN TAP-Windows6", "tun0", "my-tun0",
      "WIRELE\u017F\u017F", "Подключение по локальной сети", "ÿþ", "",
  };
  for (const auto& name : names) {
    // The byte 0xd0 begins Cyrillic letters such as б in UTF-8 and is not valid text by itself.
    for (const auto& n : oracle::nearMisses(name, "-aS\xd0")) {
      EXPECT_EQ(virtualAdapterName(n), RE2::PartialMatch(n, virt)) << n;
      EXPECT_EQ(wifiAdapterName(n), RE2::PartialMatch(n, wifi)) << n;
    }
  }
}

// The option is split at commas and nothing else: blanks stay, empty pieces stay, also after a
// last comma, and neither the address check nor the limit of four applies, as the five pieces of
// the last case show.
TEST(LanIPs, TestOptionVerbatim) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"192.168.0.1,10.0.0.9", {"192.168.0.1", "10.0.0.9"}},
      {"no-commas-here", {"no-commas-here"}},
      {"a,,b,", {"a", "", "b", ""}},
      {" 1.2.3.4 ,x,y,z,w", {" 1.2.3.4 ", "x", "y", "z", "w"}},
  };
  for (const auto& [opt, want] : cases) {
    EXPECT_EQ(lanIPs(opt), want) << opt;
  }
}

}  // namespace
}  // namespace app
