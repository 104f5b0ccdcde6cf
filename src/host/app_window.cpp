/*
 * Tries the platform's browser candidates in order and stops at the first that launches; only when
 * the whole list is exhausted do the log line, the notice and the default handler follow.
 */
#include "host/app_window.hpp"

#include "base/log.hpp"
#include "host/platform.hpp"

namespace host {

namespace {
// Where the notice sends a user who has no suitable browser.
constexpr const char* kEdgeDownload = "https://www.microsoft.com/edge/download";
constexpr const char* kChromeDownload = "https://www.google.com/chrome/";
}  // namespace

std::vector<std::string> browsers() { return platform::browserCandidates(); }

void openApp(const std::string& address) {
  for (const auto& b : browsers()) {
    if (!platform::fileExists(b)) continue;
    // True means only that the process started, so a browser that exits at once still ends the
    // search.
    if (platform::startDetached(b, {"--app=" + address})) return;
  }
  hublog::line("браузер: не найдены Microsoft Edge и Google Chrome");
  std::string notice =
      "Для программы нужен браузер Microsoft Edge или Google Chrome.\n\nНа Windows 7 подходит версия 109 — "
      "последняя для этой системы. Скачайте браузер при интернете: ";
  notice += kEdgeDownload;
  notice += " или ";
  notice += kChromeDownload;
  notice +=
      ", установите и снова откройте Brimvale значком на рабочем столе.\n\nInternet Explorer не подходит. Программа "
      "уже работает: адрес приложения — ";
  notice += address;
  // Blocks until the user closes it, so the default handler opens the address only afterwards; 64
  // is the information style.
  platform::messageBox(notice, 64);
  platform::openDefault(address);
}

}  // namespace host
