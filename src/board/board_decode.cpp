#include "board/board_decode.hpp"

#include "base/json_decode.hpp"
#include "base/text.hpp"

#include <cmath>
#include <limits>
#include <map>

namespace board {
namespace {

namespace bj = boost::json;

bool sameName(bj::string_view k, std::string_view name) {
  return json::sameName(std::string_view(k.data(), k.size()), name);
}

// A string field `id` of an object's text read leniently: a later string replaces it; null or
// another type leaves it.
void readIdLenient(std::string_view object, std::string& id) {
  for (const auto& m : json::raw::members(object)) {
    if (!json::sameName(m.key, "id") || json::raw::kindOf(m.value) != json::raw::Kind::kString) continue;
    if (auto v = json::parse(m.value); v && v->is_string()) id = std::string(v->get_string());
  }
}

std::int64_t truncated(double d) {
  if (std::isnan(d)) return 0;
  constexpr double kLimit = 9223372036854775807.0;
  if (d >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);  // truncates toward zero
}

}  // namespace

std::optional<KeyGrant> decodeKeyGrant(std::string_view body) {
  auto rec = json::parseRecord(body);
  if (!rec) return std::nullopt;
  KeyGrant g;
  if (!json::readBool(*rec, "drop", g.drop)) return std::nullopt;

  // Members whose names differ only in case all name `keys`: their entries add up (a later entry
  // of the same mat name wins) and a null among them forgets what came before.
  std::map<std::string, const bj::value*, std::less<>> keys;
  for (const auto& m : *rec) {
    if (!sameName(m.key(), "keys")) continue;
    const bj::value& v = m.value();
    if (v.is_null()) {
      keys.clear();
      continue;
    }
    if (!v.is_object()) return std::nullopt;
    for (const auto& e : v.get_object()) keys.insert_or_assign(std::string(e.key()), &e.value());
  }

  for (const auto& [name, value] : keys) {
    auto mat = text::parseInt(name);
    if (!mat || !validMat(*mat)) continue;
    MatGrant mg;
    mg.mat = static_cast<int>(*mat);
    if (value->is_string()) {
      mg.keys.emplace_back(value->get_string());
    } else if (value->is_array()) {
      const auto& a = value->get_array();
      const std::size_t n = std::min(a.size(), kKeysLookedAt);
      for (std::size_t i = 0; i < n; ++i)
        mg.keys.push_back(a[i].is_string() ? std::string(a[i].get_string()) : std::string());
    } else {
      continue;  // neither a list nor a key: brings no key
    }
    g.mats.push_back(std::move(mg));
  }
  return g;
}

// The configuration is read member by member from its text, never parsed whole: the
// screens may put anything beside the three things read here, nested as deep as they like,
// and a member that cannot be decoded must not hide the others (read as absent, `list`
// would delete every advert file).
AdsView decodeAdsView(std::string_view cfg) {
  namespace raw = json::raw;
  AdsView view;
  const std::string_view top = raw::trim(cfg);
  std::vector<std::string> list;
  std::optional<std::string> compId;  // set when `comp` is an object
  const std::vector<raw::Member> members = raw::members(top);
  for (const auto& m : members) {
    const raw::Kind kind = raw::kindOf(m.value);
    if (json::sameName(m.key, "list")) {
      if (kind == raw::Kind::kNull) {
        list.clear();
      } else if (kind == raw::Kind::kArray) {
        list.clear();
        for (const std::string_view e : raw::elements(m.value)) {
          std::string id;
          if (raw::kindOf(e) == raw::Kind::kObject) readIdLenient(e, id);
          list.push_back(std::move(id));
        }
      }
    } else if (json::sameName(m.key, "comp")) {
      if (kind == raw::Kind::kNull) {
        compId.reset();
      } else if (kind == raw::Kind::kObject) {
        if (!compId) compId.emplace();
        readIdLenient(m.value, *compId);
      }
    }
  }
  for (auto& id : list) view.keep.insert(std::move(id));
  if (compId) view.keep.insert("poster-" + *compId);

  // `mats` is read as the screens read the configuration: by its exact name.
  for (const auto& m : members) {
    if (m.key != "mats" || raw::kindOf(m.value) != raw::Kind::kNumber) continue;
    auto v = json::parse(m.value);
    if (!v) continue;
    if (v->is_int64())
      view.count = v->get_int64();
    else if (v->is_uint64())
      view.count = truncated(static_cast<double>(v->get_uint64()));
    else if (v->is_double())
      view.count = truncated(v->get_double());
  }
  return view;
}

}  // namespace board
