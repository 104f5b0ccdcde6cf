#include "unicode/unicode.hpp"

namespace unicode {

namespace {

// Whether c lies in [lo, hi]: blocks where capital and small letters alternate.
bool within(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

}  // namespace

char32_t foldCase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
  // Latin-1
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0xB5) return 0x3BC;  // micro sign: Greek mu
  // Latin Extended-A
  if (c == 0x017F) return 's';   // long s
  if (c == 0x0178) return 0xFF;  // Ÿ
  if ((within(c, 0x100, 0x12F) || within(c, 0x132, 0x137) || within(c, 0x14A, 0x177)) && c % 2 == 0) return c + 1;
  if ((within(c, 0x139, 0x148) || within(c, 0x179, 0x17E)) && c % 2 == 1) return c + 1;
  // Letter-like symbols
  if (c == 0x212A) return 'k';   // Kelvin sign
  if (c == 0x212B) return 0xE5;  // Angstrom sign
  // Greek
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c == 0x3C2) return 0x3C3;  // final sigma
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  // Cyrillic
  if (c >= 0x0410 && c <= 0x042F) return c + 0x20;  // А..Я
  if (c >= 0x0400 && c <= 0x040F) return c + 0x50;  // Ѐ..Џ
  if ((within(c, 0x460, 0x481) || within(c, 0x48A, 0x4BF) || within(c, 0x4D0, 0x52F)) && c % 2 == 0) return c + 1;
  if (c == 0x4C0) return 0x4CF;
  if (within(c, 0x4C1, 0x4CE) && c % 2 == 1) return c + 1;
  switch (c) {
    // Cyrillic Extended-C: old typographic forms that Unicode folds with basic letters.
    case 0x1C80: return 0x0432;  // в
    case 0x1C81: return 0x0434;  // д
    case 0x1C82: return 0x043E;  // о
    case 0x1C83: return 0x0441;  // с
    case 0x1C84: case 0x1C85: return 0x0442;  // т
    case 0x1C86: return 0x044A;  // ъ
    case 0x1C87: return 0x0463;  // ѣ
    case 0x1C88: case 0xA64A: return 0xA64B;  // ꙋ
    default: return c;
  }
}

bool matchFoldedAt(std::string_view s, std::size_t at, std::u32string_view folded, std::size_t* end) {
  std::size_t i = at;
  for (char32_t want : folded) {
    if (i >= s.size()) return false;
    const std::size_t from = i;
    const char32_t c = next(s, i);
    // A byte that is not UTF-8 reads as U+FFFD of length one; a real U+FFFD takes three.
    if (c == 0xFFFD && i - from == 1) return false;
    if (foldCase(c) != want) return false;
  }
  if (end) *end = i;
  return true;
}

bool containsFolded(std::string_view s, std::u32string_view folded) {
  for (std::size_t at = 0; at < s.size(); ++at)
    if (matchFoldedAt(s, at, folded)) return true;
  return folded.empty();
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  // From the front, code point by code point.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t k = i;
    if (!isSpace(next(s, k))) break;
    i = k;
  }
  s.remove_prefix(i);
  // From the back: step to the start of the last code point (at most 4 bytes back, over
  // continuation bytes) and decode it forwards.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t k = start;
    char32_t c = next(s, k);
    if (k != s.size()) {  // the last bytes are not one whole code point: not white space
      break;
    }
    if (!isSpace(c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace unicode
