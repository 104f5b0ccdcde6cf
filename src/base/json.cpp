#include "base/json.hpp"

#include "unicode/unicode.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Word-at-a-time byte tests (eight bytes per step). Each answers nonzero exactly when some
// byte of the word qualifies, and the lowest flagged byte is always a true hit: borrows only
// run upward, so only bytes above a hit can be flagged falsely.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

constexpr std::uint64_t hasZero(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }
constexpr std::uint64_t hasByte(std::uint64_t w, unsigned char b) { return hasZero(w ^ (kOnes * b)); }
// Some byte below n (n <= 0x80).
constexpr std::uint64_t hasBelow(std::uint64_t w, unsigned char n) {
  return (w - kOnes * n) & ~w & kHighs;
}

inline std::uint64_t load8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline const char* cs(const unsigned char* p) { return reinterpret_cast<const char*>(p); }

// The first byte of [p, end) for which `hit` holds, or end. `mask` is the word form of `hit`
// (one of the tests above, or an OR of them) and passes eight bytes a step; the lowest
// flagged byte of a word is the one wanted.
template <class Mask, class Hit>
inline const unsigned char* findFirst(const unsigned char* p, const unsigned char* end, Mask mask,
                                      Hit hit) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      const std::uint64_t m = mask(load8(p));
      if (m) return p + (std::countr_zero(m) >> 3);
      p += 8;
    }
  }
  while (p < end && !hit(*p)) ++p;
  return p;
}

// How an ASCII byte is written inside a string literal.
enum : unsigned char { kPlain = 0, kAlways = 1, kHtmlOnly = 2 };
constexpr std::array<unsigned char, 128> kAsciiClass = [] {
  std::array<unsigned char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kAlways;
  t['"'] = kAlways;
  t['\\'] = kAlways;
  t['<'] = kHtmlOnly;
  t['>'] = kHtmlOnly;
  t['&'] = kHtmlOnly;
  return t;
}();

void appendEscape(std::string& out, unsigned char c) {
  char buf[6] = {'\\', 0, 0, 0, 0, 0};
  switch (c) {
    case '"': buf[1] = '"'; break;
    case '\\': buf[1] = '\\'; break;
    case '\b': buf[1] = 'b'; break;
    case '\f': buf[1] = 'f'; break;
    case '\n': buf[1] = 'n'; break;
    case '\r': buf[1] = 'r'; break;
    case '\t': buf[1] = 't'; break;
    default:
      buf[1] = 'u';
      buf[2] = '0';
      buf[3] = '0';
      buf[4] = kHex[c >> 4];
      buf[5] = kHex[c & 0xF];
      out.append(buf, 6);
      return;
  }
  out.append(buf, 2);
}

// Length of the valid UTF-8 sequence starting at p (whose first byte is >= 0x80), or 0 when
// that byte starts none (see unicode::next). On 0 the caller replaces just this one byte and
// looks at the next one afresh.
inline std::size_t utf8Len(const unsigned char* p, const unsigned char* end) {
  return unicode::validLength(std::string_view(cs(p), static_cast<std::size_t>(end - p)), 0);
}

inline bool isLineSep(const unsigned char* p) {  // E2 80 A8 or E2 80 A9
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8;
}

inline bool isWs(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One pass over a JSON text that checks it and, with kCopy, appends it without white space.
// Instead of copying token by token, it copies the runs between stretches of white space
// (and, with kEscape, around the characters it escapes), so an already compact text costs a
// single append. Open containers are kept in a byte stack; nothing recurses.
template <bool kCopy, bool kEscape>
class Scanner {
 public:
  Scanner(std::string_view text, std::string* out)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()),
        run_(p_),
        out_(out) {}

  // The grammar's state machine in one loop, left whole: its states read best side by side.
  bool scan() {
    // One byte per open container, '{' or '['. std::string keeps shallow documents off the
    // heap; deep ones cost one byte a level.
    std::string stack;
    skipWs();
    for (;;) {
      // A value is expected here, white space already skipped.
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          skipWs();
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            break;
          }
          stack.push_back('{');
          if (!memberName()) return false;
          continue;
        case '[':
          ++p_;
          skipWs();
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            break;
          }
          stack.push_back('[');
          continue;
        case '"':
          if (!string()) return false;
          break;
        case 't':
          if (!literal("true", 4)) return false;
          break;
        case 'f':
          if (!literal("false", 5)) return false;
          break;
        case 'n':
          if (!literal("null", 4)) return false;
          break;
        default:
          if (!number()) return false;
          break;
      }
      // After a value: close containers until a comma asks for the next element.
      for (;;) {
        skipWs();
        if (stack.empty()) {
          if (p_ != end_) return false;
          flush();
          return true;
        }
        if (p_ == end_) return false;
        const unsigned char c = *p_;
        if (c == ',') {
          ++p_;
          skipWs();
          if (stack.back() == '{' && !memberName()) return false;
          break;
        }
        if (c != (stack.back() == '{' ? '}' : ']')) return false;
        ++p_;
        stack.pop_back();
      }
    }
  }

 private:
  void flush() {
    if constexpr (kCopy) out_->append(cs(run_), p_ - run_);
  }

  void skipWs() {
    if (p_ < end_ && isWs(*p_)) {
      flush();
      do ++p_;
      while (p_ < end_ && isWs(*p_));
      run_ = p_;
    }
  }

  // A member name, the colon and the white space up to the value.
  bool memberName() {
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    skipWs();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skipWs();
    return true;
  }

  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? ; what follows is judged by the caller.
  bool number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      do ++p_;
      while (p_ < end_ && isDigit(*p_));
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      do ++p_;
      while (p_ < end_ && isDigit(*p_));
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      do ++p_;
      while (p_ < end_ && isDigit(*p_));
    }
    return true;
  }

  // Bytes inside a string that need a look: the end, escapes, refused control bytes and,
  // with kEscape, what gets escaped.
  static std::uint64_t special(std::uint64_t w) {
    std::uint64_t m = hasBelow(w, 0x20) | hasByte(w, '"') | hasByte(w, '\\');
    if constexpr (kEscape) {
      m |= hasByte(w, '<') | hasByte(w, '>') | hasByte(w, '&') | hasByte(w, 0xE2);
    }
    return m;
  }
  static bool specialByte(unsigned char c) {
    if (c < 0x20 || c == '"' || c == '\\') return true;
    if constexpr (kEscape) return c == '<' || c == '>' || c == '&' || c == 0xE2;
    return false;
  }

  // A string literal starting at the opening quote.
  bool string() {
    ++p_;
    for (;;) {
      p_ = findFirst(p_, end_, special, specialByte);
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (end_ - p_ < 2) return false;
        switch (p_[1]) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            p_ += 2;
            break;
          case 'u':
            if (end_ - p_ < 6 || !isHex(p_[2]) || !isHex(p_[3]) || !isHex(p_[4]) ||
                !isHex(p_[5])) {
              return false;
            }
            p_ += 6;
            break;
          default:
            return false;
        }
        continue;
      }
      if (c < 0x20) return false;
      if constexpr (kEscape) {
        if (c == '<' || c == '>' || c == '&') {
          flush();
          if constexpr (kCopy) appendEscape(*out_, c);
          run_ = ++p_;
          continue;
        }
        if (c == 0xE2 && end_ - p_ >= 3 && isLineSep(p_)) {
          flush();
          if constexpr (kCopy) out_->append(p_[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
          p_ += 3;
          run_ = p_;
          continue;
        }
      }
      ++p_;
    }
  }

  const unsigned char* p_;
  const unsigned char* const end_;
  const unsigned char* run_;  // start of the bytes not yet copied
  std::string* const out_;
};

}  // namespace

namespace {

template <bool kEsc>
void appendStringT(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const unsigned char* run = p;  // start of the bytes not yet copied
  // Bytes that need a look: all but plain ASCII.
  const auto mask = [](std::uint64_t w) {
    std::uint64_t m = hasBelow(w, 0x20) | (w & kHighs) | hasByte(w, '"') | hasByte(w, '\\');
    if constexpr (kEsc) m |= hasByte(w, '<') | hasByte(w, '>') | hasByte(w, '&');
    return m;
  };
  const auto hit = [](unsigned char c) {
    return c >= 0x80 || kAsciiClass[c] == kAlways || (kEsc && kAsciiClass[c] == kHtmlOnly);
  };
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (;;) {
    p = findFirst(p, end, mask, hit);
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      out.append(cs(run), p - run);
      appendEscape(out, c);
      run = ++p;
      continue;
    }
    // A stretch of non-ASCII text: stay in this loop while it lasts. Two-byte characters
    // (Cyrillic among them) are checked inline.
    do {
      if (c >= 0xC2 && c < 0xE0 && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
        p += 2;
        continue;
      }
      const std::size_t n = utf8Len(p, end);
      if (n == 0) {
        out.append(cs(run), p - run);
        out.append("\\ufffd", 6);
        run = ++p;
      } else if (n == 3 && isLineSep(p)) {
        // Valid JSON, but they end a line in JavaScript source.
        out.append(cs(run), p - run);
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
        run = p;
      } else {
        p += n;
      }
    } while (p < end && (c = *p) >= 0x80);
  }
  out.append(cs(run), p - run);
  out.push_back('"');
}

}  // namespace

void appendString(std::string& out, std::string_view s, Html html) {
  if (html == Html::kEscape) appendStringT<true>(out, s);
  else appendStringT<false>(out, s);
}

namespace {

// The first byte of `p`..`end` that is not part of valid UTF-8, or `end`.
const unsigned char* firstInvalidUtf8(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    p = findFirst(
        p, end, [](std::uint64_t w) { return w & kHighs; },
        [](unsigned char c) { return c >= 0x80; });
    if (p == end) break;
    const std::size_t n = utf8Len(p, end);
    if (n == 0) return p;
    p += n;
  }
  return end;
}

}  // namespace

void appendValidUtf8(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  out.reserve(out.size() + s.size());
  for (;;) {
    const unsigned char* bad = firstInvalidUtf8(p, end);
    out.append(cs(p), bad - p);
    if (bad == end) return;
    out.append("\xEF\xBF\xBD", 3);
    p = bad + 1;
  }
}

bool isValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return firstInvalidUtf8(p, p + s.size()) == p + s.size();
}

void keepValidUtf8(std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t valid = static_cast<std::size_t>(firstInvalidUtf8(p, p + s.size()) - p);
  if (valid == s.size()) return;
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s, 0, valid);
  appendValidUtf8(out, std::string_view(s).substr(valid));
  s.swap(out);
}

// ---- Writer ----

void Writer::sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  const int level = depth_ - 1;
  bool had;
  if (level < 64) {
    const std::uint64_t bit = std::uint64_t{1} << level;
    had = (hasElem_ & bit) != 0;
    hasElem_ |= bit;
  } else {
    had = deep_[level - 64];
    deep_[level - 64] = true;
  }
  if (had) out_.push_back(',');
}

void Writer::open(char c) {
  sep();
  out_.push_back(c);
  const int level = depth_++;
  if (level < 64) {
    hasElem_ &= ~(std::uint64_t{1} << level);
  } else {
    deep_.resize(level - 64 + 1);
    deep_[level - 64] = false;
  }
}

void Writer::close(char c) {
  out_.push_back(c);
  if (depth_ > 0) --depth_;
  afterKey_ = false;
}

Writer& Writer::beginObject() {
  open('{');
  return *this;
}

Writer& Writer::endObject() {
  close('}');
  return *this;
}

Writer& Writer::beginArray() {
  open('[');
  return *this;
}

Writer& Writer::endArray() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  sep();
  appendString(out_, k, html_);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::str(std::string_view v) {
  sep();
  appendString(out_, v, html_);
  return *this;
}

Writer& Writer::num(std::int64_t v) {
  sep();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr - buf);
  return *this;
}

Writer& Writer::boolean(bool v) {
  sep();
  if (v) out_.append("true", 4);
  else out_.append("false", 5);
  return *this;
}

Writer& Writer::null() {
  sep();
  out_.append("null", 4);
  return *this;
}

Writer& Writer::raw(std::string_view validJson) {
  sep();
  if (!compact(validJson, out_, html_)) out_.append("null", 4);
  return *this;
}

// ---- validity and compaction ----

bool valid(std::string_view text) { return Scanner<false, false>(text, nullptr).scan(); }

bool compact(std::string_view text, std::string& out) { return compact(text, out, Html::kKeep); }

bool compact(std::string_view text, std::string& out, Html html) {
  const std::size_t before = out.size();
  out.reserve(before + text.size());
  const bool ok = html == Html::kEscape ? Scanner<true, true>(text, &out).scan()
                                        : Scanner<true, false>(text, &out).scan();
  if (!ok) out.resize(before);
  return ok;
}

}  // namespace json
