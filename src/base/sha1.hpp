// SHA-1 (FIPS 180-4), for the WebSocket accept key and the slide fingerprints: neither needs
// collision resistance, both need exactly this function's output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sha1 {

using Digest = std::array<unsigned char, 20>;

// Fed in pieces of any size; finish() gives the digest of everything fed since construction
// and leaves the object to be discarded.
class Hasher {
 public:
  Hasher();
  void update(const void* data, std::size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  Digest finish();

 private:
  std::uint32_t h_[5];
  unsigned char buf_[64];
  std::size_t used_ = 0;       // bytes waiting in buf_
  std::uint64_t total_ = 0;    // bytes fed so far
};

Digest of(std::string_view s);

namespace detail {
// The compression of `n` whole 64-byte blocks into `h`: with the processor's SHA instructions
// where it has them (fastBlocks()), else the portable rounds. Both are here for the tests.
bool fastBlocks();
void blocks(std::uint32_t h[5], const unsigned char* p, std::size_t n);
void blocksPortable(std::uint32_t h[5], const unsigned char* p, std::size_t n);
}  // namespace detail

}  // namespace sha1
