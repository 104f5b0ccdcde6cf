#include "net/headers.hpp"

#include <algorithm>
#include <functional>

namespace net {

static char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

bool Headers::inside(std::string_view v) const {
  return !v.empty() && std::less_equal<>()(bytes_.data(), v.data()) &&
         std::less<>()(v.data(), bytes_.data() + bytes_.size());
}

void Headers::set(std::string_view name, std::string_view value) {
  if (inside(name) || inside(value)) {
    // Taken from this map itself (a field copied to another name): the deletion below would
    // move the bytes under it.
    const std::string n(name), v(value);
    set(n, v);
    return;
  }
  del(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  if (inside(name) || inside(value)) {
    const std::string n(name), v(value);
    add(n, v);
    return;
  }
  // Most requests and replies carry a few short fields: room for them at once rather than
  // growing on each of them.
  const std::size_t need = kHead + name.size() + value.size();
  if (bytes_.empty() && need > bytes_.capacity()) bytes_.reserve(std::max<std::size_t>(256, need));
  const Lens l{static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(value.size())};
  char head[kHead];
  std::memcpy(head, &l, kHead);
  bytes_.append(head, kHead).append(name).append(value);
}

void Headers::del(std::string_view name) {
  std::size_t at = 0;
  while (at < bytes_.size()) {
    const Lens l = lens(bytes_.data() + at);
    const std::size_t n = kHead + l.name + l.value;
    if (iequals(std::string_view(bytes_.data() + at + kHead, l.name), name))
      bytes_.erase(at, n);
    else
      at += n;
  }
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : all())
    if (iequals(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& [k, v] : all())
    if (iequals(k, name)) return true;
  return false;
}

}  // namespace net
