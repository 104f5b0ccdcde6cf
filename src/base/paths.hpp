// Paths as UTF-8 text. The hub holds every path as UTF-8; std::filesystem takes a narrow
// string in the system's code page on Windows (a Cyrillic profile folder would not survive),
// so every conversion between the two goes through char8_t here, the same on every system.
#pragma once

#include "base/json.hpp"

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace paths {

// Bytes that are not UTF-8 cannot name a file where names are UTF-16 (Windows): there they
// are read as U+FFFD, which names no file of ours, instead of failing the conversion.
// Elsewhere a path is bytes and they are kept.
inline std::filesystem::path fromUtf8(std::string_view s) {
  try {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
  } catch (const std::exception&) {
    std::string valid;
    json::appendValidUtf8(valid, s);
    return std::filesystem::path(std::u8string(valid.begin(), valid.end()));
  }
}

inline std::string toUtf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// `dir` and `name` joined by the system's separator.
inline std::string join(std::string_view dir, std::string_view name) { return toUtf8(fromUtf8(dir) / fromUtf8(name)); }

}  // namespace paths
