// A header map: names compared without regard to case, insertion order kept, several values
// per name possible (the first one is what "the header's value" means).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace net {

bool iequals(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  // Replaces every value of `name`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // The first value, or empty when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Room for fields of `bytes` name and value bytes in all, `count` of them, so that adding
  // them allocates once.
  void reserve(std::size_t count, std::size_t bytes) { bytes_.reserve(bytes_.size() + count * kHead + bytes); }

  class Iterator {
   public:
    Field operator*() const {
      const Lens l = lens(p_);
      return {std::string_view(p_ + kHead, l.name), std::string_view(p_ + kHead + l.name, l.value)};
    }
    Iterator& operator++() {
      p_ += size(p_);
      return *this;
    }
    bool operator==(const Iterator& o) const { return p_ == o.p_; }

   private:
    friend class Headers;
    explicit Iterator(const char* p) : p_(p) {}
    const char* p_;
  };
  struct Fields {
    Iterator b, e;
    Iterator begin() const { return b; }
    Iterator end() const { return e; }
  };
  // Every field in order, as name and value.
  Fields all() const { return {Iterator(bytes_.data()), Iterator(bytes_.data() + bytes_.size())}; }
  void clear() { bytes_.clear(); }
  // Empties the map and gives its memory back (clear() keeps it for the next fields).
  void release() { std::string().swap(bytes_); }

 private:
  // All fields in one buffer, one after the other: the name's and the value's length, then
  // their bytes. A reply's handful of fields costs one allocation instead of one for the list
  // and one for every name or value longer than a short string.
  struct Lens {
    std::uint32_t name, value;
  };
  static constexpr std::size_t kHead = sizeof(Lens);
  static Lens lens(const char* p) {
    Lens l;
    std::memcpy(&l, p, kHead);
    return l;
  }
  static std::size_t size(const char* p) {
    const Lens l = lens(p);
    return kHead + l.name + l.value;
  }
  // Whether `v` points into this map's own bytes.
  bool inside(std::string_view v) const;
  std::string bytes_;
};

}  // namespace net
