// Unicode code points in UTF-8 text: decoding one at a time, white space, trimming.
#pragma once

#include <cstddef>
#include <string_view>

namespace unicode {

// The code point starting at s[i]; `i` moves past it. A byte that does not begin a valid
// UTF-8 sequence is read as U+FFFD of length one (as Go and the browsers count them).
char32_t next(std::string_view s, std::size_t& i);

// White space in the Unicode sense (property White_Space): the ASCII ones, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isSpace(char32_t c);

// `s` without Unicode white space at either end.
std::string_view trimSpace(std::string_view s);

}  // namespace unicode
