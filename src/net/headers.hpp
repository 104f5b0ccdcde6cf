// A header map: names compared without regard to case, insertion order kept, several values
// per name possible (the first one is what "the header's value" means).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

bool iequals(std::string_view a, std::string_view b);

class Headers {
 public:
  // Replaces every value of `name`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // The first value, or empty when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }
  void clear() { items_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace net
