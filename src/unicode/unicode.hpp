// Unicode code points in UTF-8 text: decoding one at a time, case folding, white space,
// trimming. The one decoder and the one case-folding table of the hub: the JSON writer's
// check of the bytes it copies, the file-name and adapter-name rules, the identity's name and
// the platform layer's comparison of folder names all use these. It includes nothing of the
// hub's, so every part, the platform layer too, can build on it.
#pragma once

#include <cstddef>
#include <string_view>

namespace unicode {

// The code point starting at s[i] (i < s.size()); `i` moves past it. A byte that does not
// begin a valid UTF-8 sequence (a stray continuation byte, an overlong form, a UTF-16
// surrogate, past U+10FFFF, a sequence cut short) is read as U+FFFD of length one, as Go and
// the browsers count them; a real U+FFFD takes three bytes. Inline: the JSON writer calls it
// for every character of three or four bytes it copies.
inline char32_t next(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    const char32_t r = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    i += 2;
    return r;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    const char32_t r = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      i += 3;
      return r;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    const char32_t r =
        ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      i += 4;
      return r;
    }
  }
  ++i;
  return 0xFFFD;
}

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there begins none.
inline std::size_t validLength(std::string_view s, std::size_t i) {
  const std::size_t at = i;
  const char32_t c = next(s, i);
  return c == 0xFFFD && i - at == 1 ? 0 : i - at;
}

// Simple one-to-one case folding, as one representative of each set of code points that
// fold together: two code points are the same letter but for case exactly when their
// foldCase agrees. Covered are ASCII (with U+212A KELVIN SIGN beside "k" and U+017F LONG S
// beside "s"), Latin-1 (with U+212B ANGSTROM SIGN beside "å", U+00B5 MICRO SIGN beside Greek
// mu), Latin Extended-A, the Greek capitals and their small letters, and Cyrillic from U+0400
// to U+052F (with the variant forms U+1C80 to U+1C88 and U+A64A that fold with some of them).
// Every other code point folds to itself. For the letters of the hub's case-insensitive
// patterns (ASCII and Cyrillic) this is the folding of an RE2 "(?i)" pattern; the rest is
// what Windows folder names hold in practice.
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
