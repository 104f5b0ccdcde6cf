#include "base/json_decode.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include <cstring>
#include <exception>
#include <unordered_map>

#include "base/json.hpp"

namespace json {
namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at s[i], or -1.
long escapedUnit(std::string_view s, std::size_t i) {
  if (i > s.size() || s.size() - i < 6 || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexVal(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The last non-null member that names the field, or nullptr. `bad` is set when a matching
// member fails `typeOk`.
template <class TypeOk>
const boost::json::value* lastMember(const boost::json::object& o, std::string_view key,
                                     TypeOk typeOk, bool& bad) {
  const boost::json::value* found = nullptr;
  bad = false;
  for (const auto& m : o) {
    const boost::json::string_view k = m.key();
    if (!sameName(std::string_view(k.data(), k.size()), key)) continue;
    const boost::json::value& v = m.value();
    if (v.is_null()) continue;
    if (!typeOk(v)) {
      bad = true;
      return nullptr;
    }
    found = &v;
  }
  return found;
}

}  // namespace

// Boost.JSON 1.81 refuses a \u escape of a UTF-16 surrogate that is not half of a pair. The
// hub reads such an escape as U+FFFD instead, so a client's stray half pair costs one
// character rather than the whole record. Rewriting each such escape to
// \ufffd (the same six bytes) before parsing gives that reading. Escapes are walked from
// backslash to backslash: inside a string each backslash starts an escape, and outside one
// the text is invalid anyway and stays invalid. Returns true when `fixed` holds a rewrite.
bool fixLoneSurrogates(std::string_view text, std::string& fixed) {
  bool copied = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const void* hit = std::memchr(text.data() + i, '\\', n - i);
    if (!hit) break;
    i = static_cast<const char*>(hit) - text.data();
    if (i + 1 >= n) break;
    if (text[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const long u = escapedUnit(text, i);
    if (u < 0xD800 || u > 0xDFFF) {  // includes -1: a bad escape the parser will refuse
      i += 2;
      continue;
    }
    if (u <= 0xDBFF) {
      const long lo = escapedUnit(text, i + 6);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!copied) {
      fixed.assign(text);
      copied = true;
    }
    std::memcpy(fixed.data() + i, "\\ufffd", 6);
    i += 6;
  }
  return copied;
}

static char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Whether member name `k` names the field `name` (ASCII): equal after case folding, where
// the only non-ASCII letters that fold onto ASCII ones are U+212A KELVIN SIGN (k) and
// U+017F LATIN SMALL LETTER LONG S (s).
bool sameName(std::string_view k, std::string_view name) {
  std::size_t i = 0, j = 0;
  while (i < k.size() && j < name.size()) {
    const unsigned char c = k[i];
    char folded;
    if (c < 0x80) {
      folded = upper(c);
      i += 1;
    } else if (k.substr(i, 3) == "\xE2\x84\xAA") {
      folded = 'K';
      i += 3;
    } else if (k.substr(i, 2) == "\xC5\xBF") {
      folded = 'S';
      i += 2;
    } else {
      return false;
    }
    if (folded != upper(static_cast<unsigned char>(name[j]))) return false;
    ++j;
  }
  return i == k.size() && j == name.size();
}


boost::json::parse_options parseOptions() {
  boost::json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  return opt;
}

std::optional<boost::json::value> parse(std::string_view text) {
  const auto once = [](std::string_view t) -> std::optional<boost::json::value> {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(boost::json::string_view(t.data(), t.size()), ec, {}, parseOptions());
    if (ec) return std::nullopt;
    return v;
  };
  try {
    // Text that parses holds no unpaired surrogate escape (the parser refuses every one), so
    // the rewrite is only looked for after a failure.
    if (auto v = once(text)) return v;
    std::string fixed;
    if (fixLoneSurrogates(text, fixed)) return once(fixed);
    return std::nullopt;
  } catch (const std::exception&) {
    // Only allocation can throw here; a body too large to hold is refused like a bad one.
    return std::nullopt;
  }
}

std::optional<boost::json::object> parseRecord(std::string_view text) {
  auto v = parse(text);
  if (!v) return std::nullopt;
  if (v->is_null()) return boost::json::object();
  if (auto* o = v->if_object()) return std::move(*o);
  return std::nullopt;
}

bool readString(const boost::json::object& o, std::string_view key, std::string& out) {
  bool bad;
  const auto* v = lastMember(o, key, [](const boost::json::value& x) { return x.is_string(); }, bad);
  if (bad) return false;
  if (v) {
    const boost::json::string& s = v->get_string();
    out.clear();
    appendValidUtf8(out, std::string_view(s.data(), s.size()));
  }
  return true;
}

bool readInt(const boost::json::object& o, std::string_view key, std::int64_t& out) {
  // The parser gives int64 to every integer literal that fits it, uint64 to larger ones up to
  // 2^64-1, and double to fractions, exponents and anything larger still.
  bool bad;
  const auto* v = lastMember(o, key, [](const boost::json::value& x) { return x.is_int64(); }, bad);
  if (bad) return false;
  if (v) out = v->get_int64();
  return true;
}

bool readBool(const boost::json::object& o, std::string_view key, bool& out) {
  bool bad;
  const auto* v = lastMember(o, key, [](const boost::json::value& x) { return x.is_bool(); }, bad);
  if (bad) return false;
  if (v) out = v->get_bool();
  return true;
}

namespace raw {
namespace {

constexpr std::size_t kNpos = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// Past the closing quote of the string whose opening quote is at t[i]; kNpos when it never ends.
std::size_t stringEnd(std::string_view t, std::size_t i) {
  for (std::size_t j = i + 1; j < t.size(); ++j) {
    const void* hit = std::memchr(t.data() + j, '"', t.size() - j);
    if (!hit) return kNpos;
    j = static_cast<const char*>(hit) - t.data();
    // A quote ends the string unless an odd run of backslashes stands before it.
    std::size_t slashes = 0;
    while (j - slashes > i + 1 && t[j - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return j + 1;
  }
  return kNpos;
}

// Past the value that begins at t[i]; kNpos when it does not end within the text. Nesting is
// counted, not recursed into.
std::size_t valueEnd(std::string_view t, std::size_t i) {
  if (i >= t.size()) return kNpos;
  const char c = t[i];
  if (c == '"') return stringEnd(t, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    for (std::size_t j = i; j < t.size(); ++j) {
      const char d = t[j];
      if (d == '"') {
        const std::size_t e = stringEnd(t, j);
        if (e == kNpos) return kNpos;
        j = e - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return kNpos;
  }
  std::size_t j = i;
  while (j < t.size() && !isSpace(t[j]) && t[j] != ',' && t[j] != '}' && t[j] != ']') ++j;
  return j == i ? kNpos : j;
}

std::string decodeKey(std::string_view token) {
  if (token.size() < 2) return {};
  if (token.find('\\') == kNpos) return std::string(token.substr(1, token.size() - 2));
  auto v = parse(token);
  if (!v || !v->is_string()) return {};
  return std::string(v->get_string());
}

}  // namespace

Kind kindOf(std::string_view value) {
  if (value.empty()) return Kind::kNone;
  switch (value[0]) {
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case '"': return Kind::kString;
    case 't':
    case 'f': return Kind::kBool;
    case 'n': return Kind::kNull;
    default: return value[0] == '-' || (value[0] >= '0' && value[0] <= '9') ? Kind::kNumber : Kind::kNone;
  }
}

std::string_view trim(std::string_view text) {
  const std::size_t from = skipSpace(text, 0);
  std::size_t to = text.size();
  while (to > from && isSpace(text[to - 1])) --to;
  return text.substr(from, to - from);
}

std::vector<Member> members(std::string_view t) {
  std::vector<Member> out;
  if (kindOf(t) != Kind::kObject) return out;
  std::unordered_map<std::string, std::size_t> at;  // name -> its place in `out`
  std::size_t i = skipSpace(t, 1);
  if (i < t.size() && t[i] == '}') return out;
  while (i < t.size() && t[i] == '"') {
    const std::size_t keyEnd = stringEnd(t, i);
    if (keyEnd == kNpos) break;
    std::string key = decodeKey(t.substr(i, keyEnd - i));
    i = skipSpace(t, keyEnd);
    if (i >= t.size() || t[i] != ':') break;
    i = skipSpace(t, i + 1);
    const std::size_t end = valueEnd(t, i);
    if (end == kNpos) break;
    const std::string_view value = t.substr(i, end - i);
    if (auto [it, fresh] = at.try_emplace(key, out.size()); fresh)
      out.push_back(Member{std::move(key), value});
    else
      out[it->second].value = value;
    i = skipSpace(t, end);
    if (i >= t.size() || t[i] != ',') break;
    i = skipSpace(t, i + 1);
  }
  return out;
}

std::vector<std::string_view> elements(std::string_view t) {
  std::vector<std::string_view> out;
  if (kindOf(t) != Kind::kArray) return out;
  std::size_t i = skipSpace(t, 1);
  if (i < t.size() && t[i] == ']') return out;
  while (i < t.size()) {
    const std::size_t end = valueEnd(t, i);
    if (end == kNpos) break;
    out.push_back(t.substr(i, end - i));
    i = skipSpace(t, end);
    if (i >= t.size() || t[i] != ',') break;
    i = skipSpace(t, i + 1);
  }
  return out;
}

}  // namespace raw

}  // namespace json
