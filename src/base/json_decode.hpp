// Reading JSON that arrives: parsing with Boost.JSON, and strict field readers for typed
// records. The readers decode a record the way clients of the hub expect: a missing member or
// null leaves the field alone, a member of another JSON type makes the whole record "bad
// json", and member names match without regard to case.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {

// Parses exactly one JSON value (white space around it allowed). Nesting up to 10000 levels;
// strings may carry invalid UTF-8; a \u escape of an unpaired UTF-16 surrogate reads as
// U+FFFD. nullopt on any error, trailing bytes included.
std::optional<boost::json::value> parse(std::string_view text);

// The options of every parse of arriving JSON: nesting up to 10000 levels, and strings that
// may carry invalid UTF-8 (the readers replace it).
boost::json::parse_options parseOptions();

// Boost.JSON refuses a \u escape of an unpaired UTF-16 surrogate. After a parse of `text`
// failed: whether the text holds such escapes, with `fixed` then holding the text where each
// reads \ufffd (the same six bytes), to be parsed in its place.
bool fixLoneSurrogates(std::string_view text, std::string& fixed);

// Parses the body of a typed record: an object, or null (which sets no field and so reads as
// an empty object). nullopt when the text does not parse or holds another kind of value.
std::optional<boost::json::object> parseRecord(std::string_view text);

// Field readers. `key` is the field's name (ASCII). A member matches when its name equals the
// key ignoring case (ASCII case, plus the Kelvin sign for k and the long s for s); when
// several match, the last one counts. Absent or null: `out` unchanged, true. Wrong JSON type:
// false (the caller answers "bad json"); `out` is then unchanged as well.
//
// readString: a JSON string; bytes that are not valid UTF-8 come out as U+FFFD.
bool readString(const boost::json::object& o, std::string_view key, std::string& out);
// readInt: an integer literal within the int64 range; 3.0, 1e2 and "3" are of the wrong type.
bool readInt(const boost::json::object& o, std::string_view key, std::int64_t& out);
// readBool: true or false.
bool readBool(const boost::json::object& o, std::string_view key, bool& out);

// Reading a valid() text piece by piece, without building it whole: at any nesting depth,
// without recursion, and a piece that is never looked at costs one scan. For a decoder that
// reads a few members of a document and must not let one member it cannot decode (nested
// deeper than parse() allows, say) spoil the others. On text that is not valid() the answers
// are incomplete but safe: nothing is read outside the text.
namespace raw {

enum class Kind { kObject, kArray, kString, kNumber, kBool, kNull, kNone };

// The kind of a value (its raw text without surrounding white space), by its first byte.
Kind kindOf(std::string_view value);

// `text` without the JSON white space around it.
std::string_view trim(std::string_view text);

struct Member {
  std::string key;         // decoded (escapes read, invalid UTF-8 carried)
  std::string_view value;  // the value's raw text, without white space around it
};

// The members of an object value, as a parsed object holds them: in the order of the text,
// except that of members with the very same name only the last value counts, in the place of
// the first. Empty when `object` is not an object.
std::vector<Member> members(std::string_view object);

// The elements of an array value, each as raw text. Empty when `array` is not an array.
std::vector<std::string_view> elements(std::string_view array);

}  // namespace raw

// Whether member name `k` names the field `name` (ASCII), the way struct fields are matched
// when decoding: equal after ASCII case folding, where the Kelvin sign also folds to k and
// the long s to s.
bool sameName(std::string_view k, std::string_view name);

}  // namespace json
