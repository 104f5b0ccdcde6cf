// parseTopics against its rule written out by hand: the comma-separated pieces that are
// names (1 to 64 of A-Z a-z 0-9 _ -), each once, in order of first occurrence. Also checks
// names::valid itself against that character rule, and that joining the result and parsing
// it again gives the same list.
#include "base/names.hpp"
#include "hall/relay.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool nameByHand(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> got = hall::parseTopics(in);

  std::vector<std::string> want;
  std::set<std::string_view> seen;
  for (std::size_t start = 0;;) {
    const std::size_t comma = in.find(',', start);
    const std::string_view piece = in.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (names::valid(piece) != nameByHand(piece)) __builtin_trap();
    if (nameByHand(piece) && seen.insert(piece).second) want.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (got != want) __builtin_trap();

  std::string joined;
  for (const auto& t : got) joined.append(joined.empty() ? "" : ",").append(t);
  if (hall::parseTopics(joined) != got) __builtin_trap();
  return 0;
}
