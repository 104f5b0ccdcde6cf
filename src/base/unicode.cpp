#include "base/unicode.hpp"

namespace unicode {

char32_t next(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    char32_t r = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    i += 2;
    return r;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    char32_t r = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      i += 3;
      return r;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t r = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      i += 4;
      return r;
    }
  }
  ++i;
  return 0xFFFD;
}

char32_t foldCase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
  if (c == 0x212A) return 'k';
  if (c == 0x017F) return 's';
  if (c >= 0x0410 && c <= 0x042F) return c + 0x20;  // А..Я
  if (c >= 0x0400 && c <= 0x040F) return c + 0x50;  // Ѐ..Џ
  switch (c) {
    // Cyrillic Extended-C: old typographic forms that Unicode folds with basic letters.
    case 0x1C80: return 0x0432;  // в
    case 0x1C81: return 0x0434;  // д
    case 0x1C82: return 0x043E;  // о
    case 0x1C83: return 0x0441;  // с
    case 0x1C84: case 0x1C85: return 0x0442;  // т
    case 0x1C86: return 0x044A;  // ъ
    case 0x1C87: case 0x0462: return 0x0463;  // ѣ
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
