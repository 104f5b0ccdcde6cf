// The name pattern shared by topic names, advert ids and (with a length check of their own)
// mat keys: 1 to 64 characters from A-Z, a-z, 0-9, "_" and "-".
#pragma once

#include <string_view>

namespace names {

// One character of a name: A-Z, a-z, 0-9, "_" or "-".
constexpr bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Whether the whole of `s` matches "^[A-Za-z0-9_-]{1,64}$" (in RE2's sense: "$" is the end
// of the text, so a final line feed does not match).
bool valid(std::string_view s);

}  // namespace names
