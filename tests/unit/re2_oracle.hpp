// Helpers for the tests that hold the hub's hand-written matchers against the RE2 patterns
// they replace: RE2 (a test-only dependency) judges, the matcher must agree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace oracle {

// The UTF-8 bytes of one code point (surrogates too, as their three-byte form).
inline std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// `s` and its near misses: each byte dropped, doubled, or replaced by one of `swaps`, and
// each of `swaps` put in front and at the end. The edges of a pattern are where a matcher
// written by hand goes wrong.
inline std::vector<std::string> nearMisses(std::string_view s, std::string_view swaps) {
  std::vector<std::string> out{std::string(s)};
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string t(s);
    out.push_back(t.substr(0, i) + t.substr(i + 1));
    out.push_back(t.substr(0, i + 1) + t.substr(i));
    for (char c : swaps) {
      t[i] = c;
      out.push_back(t);
    }
  }
  for (char c : swaps) {
    out.push_back(c + std::string(s));
    out.push_back(std::string(s) + c);
  }
  return out;
}

}  // namespace oracle
