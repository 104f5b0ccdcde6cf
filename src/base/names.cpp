/*
 * Checks the length first, then stops at the first bad character.
 */
#include "base/names.hpp"

namespace names {

bool valid(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!nameChar(c)) return false;
  return true;
}

}  // namespace names
