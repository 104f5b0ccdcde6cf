// The hand-written matchers of the hub against the RE2 patterns they stand for: on any input,
// every matcher must give RE2's answer (UTF-8 meaning, RE2's case folding, "$" the end of the
// text, "\d" ASCII only). Any disagreement stops the run.
#include "app/app_files.hpp"
#include "app/lan_ips.hpp"
#include "base/names.hpp"
#include "peers/forward.hpp"

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {

struct Patterns {
  RE2 name{"^[A-Za-z0-9_-]{1,64}$"};
  RE2 device{"(?i)^(con|prn|aux|nul|conin\\$|conout\\$|com[0-9¹²³]|lpt[0-9¹²³])$"};
  RE2 virtualAdapter{
      "(?i)virtualbox|vmware|hyper-v|vethernet|loopback|bluetooth|docker|wsl|tailscale|zerotier|hamachi|radmin|vpn|"
      "tap-|tun"};
  RE2 wifiAdapter{"(?i)wi-?fi|wlan|wireless|беспровод"};
  RE2 stream{
      R"(^http://(10\.\d{1,3}|192\.168|172\.(1[6-9]|2\d|3[01]))\.\d{1,3}\.\d{1,3}:\d{2,5}/[A-Za-z0-9_,-]+/json$)"};
  RE2 post{
      R"(^http://(10\.\d{1,3}|192\.168|172\.(1[6-9]|2\d|3[01]))\.\d{1,3}\.\d{1,3}:\d{2,5}/([A-Za-z0-9_-]{1,64}|board/\d{1,2}(/k/[A-Za-z0-9_-]{16,64})?)$)"};
};

void same(bool mine, bool re2, const char* what, std::string_view s) {
  if (mine == re2) return;
  std::fprintf(stderr, "%s: matcher says %d, RE2 says %d on %zu bytes\n", what, mine, re2, s.size());
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Patterns p;
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  same(names::valid(s), RE2::FullMatch(s, p.name), "names::valid", s);
  same(app::deviceName(s), RE2::FullMatch(s, p.device), "app::deviceName", s);
  same(app::virtualAdapterName(s), RE2::PartialMatch(s, p.virtualAdapter), "app::virtualAdapterName", s);
  same(app::wifiAdapterName(s), RE2::PartialMatch(s, p.wifiAdapter), "app::wifiAdapterName", s);
  // Both checks refuse long targets before looking at them; the patterns are held to the same.
  same(peers::streamTarget(s), s.size() <= peers::kStreamTargetMax && RE2::FullMatch(s, p.stream),
       "peers::streamTarget", s);
  same(peers::postTarget(s), s.size() <= 256 && RE2::FullMatch(s, p.post), "peers::postTarget", s);
  return 0;
}
