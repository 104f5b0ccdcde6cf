#include "base/names.hpp"

#include <re2/re2.h>

namespace names {

const re2::RE2& pattern() {
  static const re2::RE2 re("^[A-Za-z0-9_-]{1,64}$");
  return re;
}

bool valid(std::string_view s) {
  // Longer texts cannot match; skipping them spares RE2 a scan of a long request line.
  if (s.empty() || s.size() > 64) return false;
  return re2::RE2::FullMatch(s, pattern());
}

}  // namespace names
