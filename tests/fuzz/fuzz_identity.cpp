// The identity record. The input is tried as a posted record (JSON) and, as raw bytes, as a
// name. Checks that a cleaned record keeps the record's rules (known role, mat 1 to 30 only
// for "mat", name of at most 32 code points without control characters or " < > \, no name
// without a role), that the stored form decodes back to the same record, and that the ping
// reply stays within 250 bytes, is JSON and is recognised as a hub's by discovery.
#include "base/json.hpp"
#include "unicode/unicode.hpp"
#include "identity/who_record.hpp"
#include "peers/discovery.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void checkRecord(const identity::whoT& w) {
  if (w.role != "" && w.role != "hub" && w.role != "mat") __builtin_trap();
  if ((w.role == "mat") != (w.mat >= 1 && w.mat <= identity::kMaxMat)) __builtin_trap();
  if (w.role != "mat" && w.mat != 0) __builtin_trap();
  if (w.role.empty() && !w.name.empty()) __builtin_trap();
  std::size_t runes = 0;
  for (std::size_t i = 0; i < w.name.size(); ++runes) {
    const char32_t c = unicode::next(w.name, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '<' || c == '>' || c == '\\') __builtin_trap();
  }
  if (runes > identity::kMaxNameRunes) __builtin_trap();

  const std::string stored = identity::whoEncode(w);
  if (!json::valid(stored)) __builtin_trap();
  auto back = identity::whoDecode(stored);
  if (!back || back->role != w.role || back->mat != w.mat) __builtin_trap();
  // Names come from decoded JSON and so are valid UTF-8, which the file keeps exactly.
  std::string fixed;
  json::appendValidUtf8(fixed, w.name);
  if (fixed == w.name && back->name != w.name) __builtin_trap();

  const std::string ping = identity::whoPingBody(w);
  if (ping.size() > identity::kMaxPing || !json::valid(ping)) __builtin_trap();
  if (!peers::pingFromHub(200, ping)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto rec = identity::whoDecode(in)) checkRecord(identity::whoClean(rec->role, rec->mat, rec->name));
  checkRecord(identity::whoClean("hub", 0, in));
  checkRecord(identity::whoClean("mat", static_cast<std::int64_t>(size % 40), in));
  return 0;
}
