// The name pattern shared by topic names, advert ids and (with a length check of their own)
// mat keys: 1 to 64 characters from A-Z, a-z, 0-9, "_" and "-".
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace names {

// "^[A-Za-z0-9_-]{1,64}$", compiled once on first use and shared read-only.
const re2::RE2& pattern();

// Whether the whole of `s` matches the pattern.
bool valid(std::string_view s);

}  // namespace names
