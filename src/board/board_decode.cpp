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

// A string field read leniently: a later string replaces it; null or another type leaves it.
void readIdLenient(const bj::object& o, std::string& id) {
  for (const auto& m : o)
    if (sameName(m.key(), "id") && m.value().is_string()) id = std::string(m.value().get_string());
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

AdsView decodeAdsView(std::string_view cfg) {
  AdsView view;
  auto parsed = json::parse(cfg);
  if (!parsed || !parsed->is_object()) return view;
  const bj::object& o = parsed->get_object();

  std::vector<std::string> list;
  std::optional<std::string> compId;  // set when `comp` is an object
  for (const auto& m : o) {
    const bj::value& v = m.value();
    if (sameName(m.key(), "list")) {
      if (v.is_null()) {
        list.clear();
      } else if (v.is_array()) {
        list.clear();
        for (const auto& e : v.get_array()) {
          std::string id;
          if (e.is_object()) readIdLenient(e.get_object(), id);
          list.push_back(std::move(id));
        }
      }
    } else if (sameName(m.key(), "comp")) {
      if (v.is_null()) {
        compId.reset();
      } else if (v.is_object()) {
        if (!compId) compId.emplace();
        readIdLenient(v.get_object(), *compId);
      }
    }
  }
  for (auto& id : list) view.keep.insert(std::move(id));
  if (compId) view.keep.insert("poster-" + *compId);

  // `mats` is read as the screens read the configuration: by its exact name.
  const bj::value* mats = nullptr;
  for (const auto& m : o)
    if (m.key() == "mats") mats = &m.value();
  if (mats) {
    if (mats->is_int64())
      view.count = mats->get_int64();
    else if (mats->is_uint64())
      view.count = truncated(static_cast<double>(mats->get_uint64()));
    else if (mats->is_double())
      view.count = truncated(mats->get_double());
  }
  return view;
}

}  // namespace board
