// Unicode code points in UTF-8 text: decoding one at a time, white space, trimming.
#pragma once

#include <cstddef>
#include <string_view>

namespace unicode {

// The code point starting at s[i]; `i` moves past it. A byte that does not begin a valid
// UTF-8 sequence is read as U+FFFD of length one (as Go and the browsers count them).
char32_t next(std::string_view s, std::size_t& i);

// The case folding of a case-insensitive RE2 pattern ("(?i)"), as one representative of
// each set of code points that fold together: two code points match each other exactly when
// their foldCase agrees. Covered are the Latin letters A to Z (with U+212A KELVIN SIGN beside
// "k" and U+017F LONG S beside "s") and the Cyrillic letters of U+0400 to U+045F (with the
// variant forms U+1C80 to U+1C88 that fold with some of them, and the letters those fold
// with). Every other code point folds to itself: enough for the fixed patterns the hub
// matches, whose letters are all in these ranges.
char32_t foldCase(char32_t c);

// Whether the text at s[at] is `folded` (a sequence of foldCase results) under foldCase, code
// point by code point; bytes that are not UTF-8 match nothing. On a match *end (if given)
// is the offset just past it.
bool matchFoldedAt(std::string_view s, std::size_t at, std::u32string_view folded, std::size_t* end = nullptr);

// Whether `folded` matches anywhere in `s` (at any byte offset, as an unanchored pattern).
bool containsFolded(std::string_view s, std::u32string_view folded);

// White space in the Unicode sense (property White_Space): the ASCII ones, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isSpace(char32_t c);

// `s` without Unicode white space at either end.
std::string_view trimSpace(std::string_view s);

}  // namespace unicode
