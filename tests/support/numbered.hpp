// Names made of a word and a number ("s12"), for tests that make many of something.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// Built by appending: GCC 12 at -O3 takes the inlined insert of `"s" + std::to_string(i)`
// (operator+ of a literal and a temporary string) for a copy of 2^63 bytes and warns
// (-Wrestrict, -Wstringop-overflow) in every test that makes such names in a loop.
inline std::string numbered(std::string_view word, long long n) {
  return std::string(word).append(std::to_string(n));
}

}  // namespace testing_support
