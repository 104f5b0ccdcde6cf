/*
 * Text from outside passes through whoDecode, which checks its form, and then whoClean, which
 * enforces the values. The encoders write a record as it stands, so clean it first. No state is
 * kept between calls.
 */
#include "identity/who_record.hpp"

#include "base/json_decode.hpp"
#include "unicode/unicode.hpp"

namespace identity {

namespace {

bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string cleanName(std::string_view name) {
  const std::string_view trimmed = unicode::trimSpace(name);
  std::string out;
  out.reserve(trimmed.size());
  std::size_t runes = 0;
  std::size_t i = 0;
  // The limit counts kept characters, not bytes: "a<b" uses two of the 32, since a dropped one
  // skips the count.
  while (i < trimmed.size() && runes < kMaxNameRunes) {
    const std::size_t start = i;
    const char32_t c = unicode::next(trimmed, i);
    if (isControl(c) || c == '"' || c == '<' || c == '>' || c == '\\') continue;
    // A byte that is not UTF-8 goes in as U+FFFD: kept raw, it could join the bytes around a
    // dropped character into a character of its own (a control character, say).
    if (c == 0xFFFD)
      out.append("\xEF\xBF\xBD");
    else
      out.append(trimmed.substr(start, i - start));
    ++runes;
  }
  return out;
}

}  // namespace

whoT whoClean(std::string_view role, std::int64_t mat, std::string_view name) {
  whoT w;
  if (role == "hub" || role == "mat") w.role = role;
  // The range is checked on the 64-bit value before the cast, so 4294967297 cannot wrap to 1. With
  // role "mat", mat 31 clears the role, and the name then stays empty too.
  if (w.role == "mat" && mat >= 1 && mat <= kMaxMat) {
    w.mat = static_cast<int>(mat);
  } else if (w.role == "mat") {
    w.role.clear();
  }
  if (!w.role.empty()) w.name = cleanName(name);
  return w;
}

std::optional<whoIn> whoDecode(std::string_view text) {
  auto o = json::parseRecord(text);
  if (!o) return std::nullopt;
  whoIn w;
  if (!json::readString(*o, "role", w.role) || !json::readInt(*o, "mat", w.mat) || !json::readString(*o, "name", w.name))
    return std::nullopt;
  return w;
}

void whoWrite(json::Writer& j, const whoT& w) {
  j.beginObject();
  if (!w.role.empty()) j.key("role").str(w.role);
  if (w.mat != 0) j.key("mat").num(w.mat);
  if (!w.name.empty()) j.key("name").str(w.name);
  j.endObject();
}

std::string whoEncode(const whoT& w) {
  json::Writer j(json::Html::kEscape);
  whoWrite(j, w);
  return j.take();
}

std::string whoPingBody(const whoT& w) {
  if (w.role.empty()) return R"({"hub":1})";
  auto encode = [&](bool withName) {
    json::Writer j(json::Html::kEscape);
    j.beginObject();
    j.key("hub").num(1);
    // Unlike whoWrite, this writes mat even when it is 0, as it is for a cleaned "hub" record.
    j.key("mat").num(w.mat);
    if (withName) j.key("name").str(w.name);
    j.key("role").str(w.role);
    j.endObject();
    return j.take();
  };
  // Measured after encoding, because escapes and multi-byte characters can make a 32-character
  // name much longer in bytes.
  std::string full = encode(true);
  if (full.size() <= kMaxPing) return full;
  return encode(false);
}

}  // namespace identity
