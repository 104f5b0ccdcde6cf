/*
 * Tries the candidate browsers in order and, when none starts, falls back to a notice and then the
 * system's own handler for the address. System access goes through WindowOps, so the same search
 * runs on real or substituted operations.
 */
#include "start/app_window.hpp"

#include "base/log.hpp"
#include "host/platform.hpp"

namespace start {

namespace {
constexpr int kInformation = 64;
}  // namespace

std::vector<std::string> browsers() { return platform::browserCandidates(); }

std::string browserNotice(const std::string& address) {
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
  return notice;
}

void openApp(const std::string& address, const WindowOps& ops) {
  const std::vector<std::string> args{"--app=" + address};
  for (const auto& b : ops.browsers()) {
    // A missing file and a failed start alike send us on to the next candidate.
    if (ops.exists(b) && ops.start(b, args)) return;
  }
  // Reached when the candidate list is empty or every entry was missing or failed to start; a
  // successful start has already returned.
  hublog::line("браузер: не найдены Microsoft Edge и Google Chrome");
  ops.messageBox(browserNotice(address), kInformation);
  ops.openDefault(address);
}

void openApp(const std::string& address) {
  // Built once, on the first call, even if several threads arrive together; later calls only read
  // it.
  static const WindowOps kSystem{
      browsers,
      platform::fileExists,
      platform::startDetached,
      platform::messageBox,
      platform::openDefault,
  };
  openApp(address, kSystem);
}

}  // namespace start
