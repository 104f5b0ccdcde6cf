// Reading the app's board requests: a key grant and the advert configuration. Member names of
// these records match without regard to case, and a later member of the same name wins, the
// way the app's other requests are read.
#pragma once

#include "board/board_store.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace board {

// A key grant {"keys": {"<mat>": [keys...] or "key"}, "drop": bool}. nullopt when the body is
// not a JSON object (or null), or `keys` is not an object, or `drop` not a boolean. Members of
// `keys` whose name is not a mat number of 1 to 30 are left out; each mat keeps the first 8
// entries of its list, an entry that is not a string standing as "".
std::optional<KeyGrant> decodeKeyGrant(std::string_view body);

// What the hub reads in an advert configuration (already known to be valid JSON).
struct AdsView {
  // The ids whose files stay: every `id` of `list`, and "poster-" + `comp.id` when `comp` is
  // an object. Members that are absent or of another type contribute nothing.
  std::set<std::string, std::less<>> keep;
  // `mats` when it is a number, truncated toward zero; 0 otherwise.
  std::int64_t count = 0;
};
AdsView decodeAdsView(std::string_view cfg);

}  // namespace board
