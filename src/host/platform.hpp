// What only the operating system offers. platform_windows.cpp implements it with Win32,
// platform_posix.cpp for Linux and macOS; the build picks one. Nothing else in the tree
// uses #ifdef _WIN32.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Full path of the running executable; empty when it cannot be found.
std::string exePath();

// An environment variable's text, empty when unset.
std::string env(const char* name);

// The system's folder for temporary files.
std::string tempDir();

// Shows a modal message with the caption "Brimvale". Styles: 48 warning, 64 information.
// Returns when the user has closed it (at once where no dialog can be shown).
void messageBox(const std::string& text, int style);

// Browser executables that can show the app in application mode, best first (paths that
// may or may not exist; the caller tries them in order).
std::vector<std::string> browserCandidates();

// True when something exists at `path`.
bool fileExists(const std::string& path);

// Starts a program with arguments without waiting for it; false when it could not start.
bool startDetached(const std::string& program, const std::vector<std::string>& args);

// Opens an address with the user's default handler for web addresses, not waiting.
void openDefault(const std::string& address);

// Ends the process at once with `code`, without running destructors of other threads' state.
[[noreturn]] void exitNow(int code);

}  // namespace platform
