// The phone page of the hall address (Android downloads and how to join) and the list of
// APK files it offers.
#pragma once

#include "net/http.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hall {

// One downloadable APK.
struct apkInfo {
  std::string key;   // kind of app: "tour", "coach", "par" or "screen"
  std::string file;  // name in the APK folder
  std::int64_t size = 0;
};

// The APKs of `apkDir`, at most one per kind, in the order tour, coach, par, screen. Reads
// the folder on every call, so new or replaced files show at once; an unreadable folder
// gives whatever was listed (possibly nothing).
std::vector<apkInfo> apks(const std::string& apkDir);

// Replaces & < > " ' by &amp; &lt; &gt; &#34; &#39;.
std::string htmlEscape(std::string_view s);

// Whether the page is Russian for this Accept-Language value (missing or empty included).
bool russianPage(std::string_view acceptLanguage);

// The page, in Russian or English by the browser's language; the same for every method.
net::asio::awaitable<void> phonePage(const std::string& apkDir, net::Response& w, net::Request& r);

}  // namespace hall
