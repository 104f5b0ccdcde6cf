// Opening the app in a browser window in application mode.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace start {

// Where the notice sends a user who has no suitable browser: each vendor's download page.
inline constexpr const char* kEdgeDownload = "https://www.microsoft.com/edge/download";
inline constexpr const char* kChromeDownload = "https://www.google.com/chrome/";

// Candidate browser executables, best first. Reads the environment only; whether a
// candidate exists is for the caller to find out.
std::vector<std::string> browsers();

// The notice shown when no browser starts; it ends with the app address.
std::string browserNotice(const std::string& address);

// What opening the window needs from the system. openApp(address) uses the platform layer's
// operations; tests give their own.
struct WindowOps {
  std::function<std::vector<std::string>()> browsers;
  std::function<bool(const std::string& path)> exists;
  // Starts a program without waiting for it; false when it could not start.
  std::function<bool(const std::string& path, const std::vector<std::string>& args)> start;
  // Modal: returns when the user has closed it.
  std::function<void(const std::string& text, int style)> messageBox;
  std::function<void(const std::string& address)> openDefault;
};

// Starts the first candidate that exists and starts, with the one argument "--app=" and
// `address`. When none does: logs, shows the notice, waits for the user to close it and
// hands the address to the system's handler for web addresses.
void openApp(const std::string& address, const WindowOps& ops);
void openApp(const std::string& address);

}  // namespace start
