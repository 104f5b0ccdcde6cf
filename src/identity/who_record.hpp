// This computer's identity record: what it is in the hall (the chief secretary's hub or one
// mat's computer), its mat and a free name. Pure rules: cleaning, encoding, decoding, ping.
#pragma once

#include "base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace identity {

struct whoT {
  std::string role;  // "hub", "mat" or empty
  int mat = 0;       // 1 to 30 when role is "mat", else 0
  std::string name;  // at most 32 code points; empty when role is empty
  bool operator==(const whoT&) const = default;
};

inline constexpr int kMaxMat = 30;
inline constexpr std::size_t kMaxNameRunes = 32;
inline constexpr std::size_t kMaxPing = 250;

// The record as any input may give it, made to satisfy the record's rules: an unknown role
// is dropped, a mat only counts for role "mat" and 1 to 30 (a role "mat" without one is
// dropped), the name loses white space at both ends, control characters and the four
// characters " < > \, then is cut to 32 code points; without a role there is no name.
whoT whoClean(std::string_view role, std::int64_t mat, std::string_view name);

// A record as decoded, before cleaning.
struct whoIn {
  std::string role;
  std::int64_t mat = 0;
  std::string name;
};

// Decodes a posted or stored record (an object, or null for the empty record); nullopt when
// the text is not JSON of the record's form (a member of the wrong type included).
std::optional<whoIn> whoDecode(std::string_view text);

// The record as a JSON object with "role", "mat", "name" in that order, each left out when
// empty or 0.
void whoWrite(json::Writer& j, const whoT& w);
// The same as compact text with "<", ">" and "&" escaped: the identity file's content.
std::string whoEncode(const whoT& w);

// The ping reply for a record: {"hub":1} without a role, else hub, mat, name, role; without
// the name when the whole would pass 250 bytes.
std::string whoPingBody(const whoT& w);

}  // namespace identity
