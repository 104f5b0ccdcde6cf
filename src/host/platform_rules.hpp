// The parts of the platform layer that are plain text rules. They are the same on every
// system, so they live here, built and tested everywhere, and the two platform files use them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ---- Browser search (Windows install locations) ----

// Candidate browser paths, best first: for each browser its relative path under each of its
// install roots (environment variables, read through `env`, which answers "" when unset),
// joined with `sep`. Empty roots are skipped; a path already listed, compared without
// regard to letter case, is not listed again. At most 12 paths.
std::vector<std::string> browserSearch(const std::function<std::string(const char*)>& env, char sep);

// ---- Browser search (Linux) ----

// Candidate browser paths on Linux, best first: Microsoft Edge, Google Chrome, Chromium and
// Yandex Browser in that order; for each, its command names in every absolute folder of
// `pathEnv` (the PATH variable: folders separated by ":"), then its standard install paths.
// Each path is listed once.
std::vector<std::string> linuxBrowserSearch(std::string_view pathEnv);

// Whether two UTF-8 texts are equal without regard to letter case: simple one-to-one case
// folding of ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic (unicode::foldCase: what
// Windows folder names hold in practice). Bytes that are not valid UTF-8 compare as themselves.
bool equalFold(std::string_view a, std::string_view b);

// ---- Windows command lines ----

// One argument quoted the way CommandLineToArgvW and the C runtime read it back whole.
std::string windowsArg(std::string_view arg);

// The arguments quoted and joined with spaces.
std::string windowsCommandLine(const std::vector<std::string>& args);

// ---- The autostart entry ----

// Where the per-user Run key lives, as the "reg" command names it, and the value's name.
inline constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValue = "BrimvaleHub";

// The Run value's data: the executable's path in double quotes, then " --hidden".
std::string runValueData(const std::string& exe);

// The arguments of "reg" (without the program name) that write (`on`) or delete the value.
std::vector<std::string> regArgs(bool on, const std::string& exe);

// The XDG autostart entry's file: "<config>/autostart/BrimvaleHub.desktop", where <config>
// is `xdgConfigHome` when it is an absolute path, else `home` joined with ".config". Empty
// when neither gives a folder.
std::string desktopEntryPath(const std::string& xdgConfigHome, const std::string& home);

// One argument of a desktop entry's Exec line, in double quotes with the characters the
// Desktop Entry format reserves escaped, written as a key-file string value ("%" doubled,
// backslashes and control characters escaped), so that a desktop session hands it to the
// program byte for byte.
std::string desktopExecArg(std::string_view arg);

// The whole desktop entry that starts `exe` with --hidden.
std::string desktopEntry(const std::string& exe);

}  // namespace platform
