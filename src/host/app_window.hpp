// Opening the app in a browser window in application mode.
#pragma once

#include <string>
#include <vector>

namespace host {

// Candidate browser executables, best first.
std::vector<std::string> browsers();

// Starts the first browser that starts with "--app=" and `address`; when none does, logs,
// tells the user and falls back to the system's handler for web addresses.
void openApp(const std::string& address);

}  // namespace host
