// JSON checks and output (base/json) against Boost.JSON (through base/json_decode):
// - a text valid() accepts compacts, in both HTML modes, to a text that parses to the same
//   value as the input (or fails to parse exactly when the input does);
// - a text Boost.JSON accepts is valid(); a text that is not valid() does not compact and
//   leaves the output alone;
// - any bytes written as a string literal, in both modes, make valid JSON that decodes to
//   those bytes with invalid UTF-8 replaced by U+FFFD, and the escaping mode keeps <, >, &
//   and U+2028/U+2029 out of the text;
// - the typed field readers only ever hand out valid UTF-8;
// - the piecewise reader (json::raw) never reads outside its text, and on a text that parses
//   to an object or array gives its members (names decoded, the parsed object's order and
//   duplicates) and elements, each value parsing to the parsed one.
#include "base/json.hpp"
#include "base/json_decode.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

void checkCompact(std::string_view in, json::Html html) {
  std::string out = "prefix";
  if (!json::compact(in, out, html)) __builtin_trap();
  if (out.compare(0, 6, "prefix") != 0) __builtin_trap();
  const std::string_view c = std::string_view(out).substr(6);
  if (!json::valid(c)) __builtin_trap();
  if (c.size() > in.size() + 5 * (in.size() + 1)) __builtin_trap();  // at most "\u003c" per byte
  auto a = json::parse(in);
  auto b = json::parse(c);
  if (a.has_value() != b.has_value()) __builtin_trap();
  // Compared as serialized: Boost.JSON reads 0e400 as NaN, which equals nothing.
  if (a && boost::json::serialize(*a) != boost::json::serialize(*b)) __builtin_trap();
  if (html == json::Html::kEscape && c.find_first_of("<>&") != std::string_view::npos) __builtin_trap();
}

void checkString(std::string_view s, json::Html html) {
  std::string lit;
  json::appendString(lit, s, html);
  if (!json::valid(lit)) __builtin_trap();
  auto v = json::parse(lit);
  if (!v || !v->is_string()) __builtin_trap();
  std::string want;
  json::appendValidUtf8(want, s);
  if (std::string_view(v->as_string()) != want) __builtin_trap();
  if (html == json::Html::kEscape) {
    if (lit.find_first_of("<>&") != std::string::npos) __builtin_trap();
    if (lit.find("\xE2\x80\xA8") != std::string::npos || lit.find("\xE2\x80\xA9") != std::string::npos)
      __builtin_trap();
  }
}

// Boost.JSON 1.81 reads a long decimal number by one of two paths, depending on where it
// ends in the buffer, and the two may round its last bit differently: numbers are compared
// as doubles within a relative 1e-15. Everything else exactly; nesting walked with a stack of
// its own, not recursion.
bool sameValue(const boost::json::value& a, const boost::json::value& b) {
  std::vector<std::pair<const boost::json::value*, const boost::json::value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    const auto [x, y] = todo.back();
    todo.pop_back();
    if (x->is_number() && y->is_number()) {
      const double p = x->to_number<double>(), q = y->to_number<double>();
      if (std::isnan(p) || std::isnan(q)) {
        if (std::isnan(p) != std::isnan(q)) return false;
      } else if (p != q && std::fabs(p - q) > 1e-15 * std::max(std::fabs(p), std::fabs(q))) {
        return false;
      }
    } else if (x->kind() != y->kind()) {
      return false;
    } else if (x->is_object()) {
      const auto &o = x->get_object(), &r = y->get_object();
      if (o.size() != r.size()) return false;
      for (auto i = o.begin(), j = r.begin(); i != o.end(); ++i, ++j) {
        if (i->key() != j->key()) return false;
        todo.emplace_back(&i->value(), &j->value());
      }
    } else if (x->is_array()) {
      const auto &o = x->get_array(), &r = y->get_array();
      if (o.size() != r.size()) return false;
      for (std::size_t i = 0; i < o.size(); ++i) todo.emplace_back(&o[i], &r[i]);
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

void checkRaw(std::string_view in) {
  const std::string_view t = json::raw::trim(in);
  const auto members = json::raw::members(t);
  const auto elements = json::raw::elements(t);
  for (const auto& m : members)
    if (m.value.data() < t.data() || m.value.data() + m.value.size() > t.data() + t.size()) __builtin_trap();
  if (!json::valid(in)) return;
  auto whole = json::parse(in);
  if (!whole) return;  // nested deeper than parse() goes: nothing to compare with
  const auto same = [](std::string_view raw, const boost::json::value& want) {
    auto v = json::parse(raw);
    return v && sameValue(*v, want);
  };
  if (const auto* o = whole->if_object()) {
    if (members.size() != o->size()) __builtin_trap();
    std::size_t i = 0;
    for (const auto& kv : *o) {
      const auto& m = members[i++];
      if (m.key != std::string_view(kv.key().data(), kv.key().size()) || !same(m.value, kv.value())) __builtin_trap();
    }
  } else if (const auto* a = whole->if_array()) {
    if (elements.size() != a->size()) __builtin_trap();
    for (std::size_t i = 0; i < a->size(); ++i)
      if (!same(elements[i], (*a)[i])) __builtin_trap();
  } else if (!members.empty() || !elements.empty()) {
    __builtin_trap();
  }
}

bool validUtf8(std::string_view s) {
  std::string fixed;
  json::appendValidUtf8(fixed, s);
  return fixed == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (json::valid(in)) {
    checkCompact(in, json::Html::kKeep);
    checkCompact(in, json::Html::kEscape);
  } else {
    std::string out = "unchanged";
    if (json::compact(in, out) || json::compact(in, out, json::Html::kEscape)) __builtin_trap();
    if (out != "unchanged") __builtin_trap();
    if (json::parse(in)) __builtin_trap();
  }

  checkString(in, json::Html::kKeep);
  checkString(in, json::Html::kEscape);
  checkRaw(in);

  if (auto rec = json::parseRecord(in)) {
    std::string s = "\xFF";  // not valid UTF-8: a reader that sets it must replace it
    if (json::readString(*rec, "name", s) && s != "\xFF" && !validUtf8(s)) __builtin_trap();
    std::int64_t i = 0;
    bool b = false;
    (void)json::readInt(*rec, "mat", i);
    (void)json::readBool(*rec, "on", b);
  }
  return 0;
}
