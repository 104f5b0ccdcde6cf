// JSON output for the wire, and the checks on JSON that arrives.
//
// Output is our own: replies escape "<", ">" and "&" as \u003c, \u003e, \u0026, while stream
// lines (jline) leave them alone; both escape U+2028/U+2029 and write every byte that is not
// part of valid UTF-8 as \ufffd. A posted document is embedded by compaction, which keeps every
// token exactly as posted (numbers and escapes included) and only drops white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

enum class Html { kEscape, kKeep };

// Appends `s` as a JSON string literal, quotes included.
void appendString(std::string& out, std::string_view s, Html html);

// Appends `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD (one per
// byte), which is what decoding a JSON string into text makes of such bytes.
void appendValidUtf8(std::string& out, std::string_view s);
// The same in place: `s` is only rewritten when it holds such bytes.
void keepValidUtf8(std::string& s);
// Whether `s` is valid UTF-8 throughout.
bool isValidUtf8(std::string_view s);

// A small streaming writer for compact JSON. Members are written in the order the caller
// gives them; records "built as maps" must be written with their keys in byte order.
class Writer {
 public:
  explicit Writer(Html html = Html::kEscape) : html_(html) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& str(std::string_view v);
  Writer& num(std::int64_t v);
  Writer& boolean(bool v);
  Writer& null();
  // Embeds an already valid JSON text, compacted token for token. The caller has checked
  // validity (compact() below); an invalid text is written as null. With Html::kEscape the
  // characters "<", ">", "&" and U+2028/U+2029 inside its strings are escaped as well, so a
  // reply stays HTML-safe; nothing else in the text changes.
  Writer& raw(std::string_view validJson);

  // Room for `n` more bytes, for callers that know roughly how large the record gets.
  void reserve(std::size_t n) { out_.reserve(out_.size() + n); }

  const std::string& out() const { return out_; }
  std::string take() { return std::move(out_); }
  // Empties the writer for the next record, keeping its room.
  void clear() {
    out_.clear();
    hasElem_ = 0;
    deep_.clear();
    depth_ = 0;
    afterKey_ = false;
  }

 private:
  void sep();
  void open(char c);
  void close(char c);
  Html html_;
  std::string out_;
  // One bit per open container: whether it already holds an element. Our own records are
  // shallow, so the first 64 levels live in a word; deeper levels spill into deep_.
  std::uint64_t hasElem_ = 0;
  std::vector<bool> deep_;
  int depth_ = 0;
  bool afterKey_ = false;
};

// True when `text` is exactly one JSON value, optionally surrounded by JSON white space.
// Strings may hold bytes that are not valid UTF-8 (they are carried, not judged); control
// characters below 0x20 inside strings are refused. No nesting limit, no recursion.
bool valid(std::string_view text);

// Appends `text` without insignificant white space to `out`; every token is copied byte for
// byte. Returns false (and leaves `out` as it was) when `text` is not valid().
bool compact(std::string_view text, std::string& out);

// The same; with Html::kEscape, "<", ">", "&" become \u003c, \u003e, \u0026 and U+2028/U+2029
// become \u2028/\u2029 (they can only occur inside strings), the way an HTML-safe encoder
// embeds a raw document. Invalid UTF-8 is still carried unchanged.
bool compact(std::string_view text, std::string& out, Html html);

}  // namespace json
