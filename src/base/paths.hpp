// Paths as UTF-8 text. The hub holds every path as UTF-8; std::filesystem takes a narrow
// string in the system's code page on Windows (a Cyrillic profile folder would not survive),
// so every conversion between the two goes through char8_t here, the same on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace paths {

inline std::filesystem::path fromUtf8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

inline std::string toUtf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// `dir` and `name` joined by the system's separator.
inline std::string join(std::string_view dir, std::string_view name) { return toUtf8(fromUtf8(dir) / fromUtf8(name)); }

}  // namespace paths
