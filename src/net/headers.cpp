#include "net/headers.hpp"

#include <algorithm>

namespace net {

static char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

void Headers::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  // Most requests and replies carry a few fields: room for four at once rather than growing
  // the list on each of them (not more: a stream keeps both lists for its whole life).
  if (items_.capacity() == 0) items_.reserve(4);
  items_.emplace_back(name, value);
}

void Headers::del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return iequals(kv.first, name); });
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto& kv : items_)
    if (iequals(kv.first, name)) return kv.second;
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return iequals(kv.first, name); });
}

}  // namespace net
