#include "base/sha1.hpp"

#include "base/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace sha1 {
namespace {

std::string hexOf(const Digest& d) { return text::hex(d.data(), d.size()); }

struct Vector {
  std::string in;
  const char* digest;
};

// FIPS 180 and RFC 3174 test messages: short ones, one that needs a second padding block
// (56 bytes), and one of whole 64-byte blocks.
std::vector<Vector> vectors() {
  std::string tenTimes;
  for (int i = 0; i < 10; ++i) tenTimes += "0123456701234567012345670123456701234567012345670123456701234567";
  return {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"a", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"},
      {tenTimes, "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
  };
}

TEST(Sha1, KnownVectorsWhole) {
  for (const auto& v : vectors()) EXPECT_EQ(hexOf(of(v.in)), v.digest) << v.in.size() << " bytes";
}

// Every vector fed in two pieces cut at every place, and in three pieces around each cut:
// the buffered tail and the blocks taken straight from the input must add up the same.
TEST(Sha1, KnownVectorsInPieces) {
  for (const auto& v : vectors()) {
    const std::string_view s = v.in;
    for (std::size_t cut = 0; cut <= s.size(); ++cut) {
      Hasher h;
      h.update(s.substr(0, cut));
      h.update(s.substr(cut));
      ASSERT_EQ(hexOf(h.finish()), v.digest) << s.size() << " bytes cut at " << cut;
      Hasher h3;
      const std::size_t mid = cut + (s.size() - cut) / 2;
      h3.update(s.substr(0, cut));
      h3.update(s.substr(cut, mid - cut));
      h3.update(std::string_view());
      h3.update(s.substr(mid));
      ASSERT_EQ(hexOf(h3.finish()), v.digest) << s.size() << " bytes cut at " << cut << " and " << mid;
    }
  }
}

// One million "a": fed whole, and in pieces of uneven sizes that cross block edges.
TEST(Sha1, MillionA) {
  const std::string a(1000000, 'a');
  constexpr const char* kDigest = "34aa973cd4c4daa4f61eeb2bdbad27316534016f";
  EXPECT_EQ(hexOf(of(a)), kDigest);
  for (std::size_t piece : {1u, 63u, 64u, 65u, 1000u, 4097u}) {
    Hasher h;
    std::string_view rest = a;
    for (std::size_t k = 0; !rest.empty(); ++k) {
      const std::size_t n = std::min(rest.size(), piece + k % 3);
      h.update(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    EXPECT_EQ(hexOf(h.finish()), kDigest) << "pieces of about " << piece;
  }
}

// The processor's SHA instructions and the portable rounds give the same state after any
// number of blocks of varied bytes, from the initial state and from a state mid-way.
TEST(Sha1, ProcessorRoundsMatchThePortableOnes) {
  if (!detail::fastBlocks()) GTEST_SKIP() << "this processor has no SHA instructions";
  std::vector<unsigned char> data(64 * 40);
  std::uint32_t x = 2463534242u;
  for (auto& b : data) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;  // xorshift: bytes of every value
    b = static_cast<unsigned char>(x);
  }
  for (std::size_t n : {1u, 2u, 3u, 17u, 40u}) {
    std::uint32_t fast[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    std::uint32_t slow[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    detail::blocks(fast, data.data(), n);
    detail::blocksPortable(slow, data.data(), n);
    EXPECT_TRUE(std::equal(fast, fast + 5, slow)) << n << " blocks";
    detail::blocks(fast, data.data() + 64 * (40 - n), n);
    detail::blocksPortable(slow, data.data() + 64 * (40 - n), n);
    EXPECT_TRUE(std::equal(fast, fast + 5, slow)) << n << " blocks more";
  }
}

}  // namespace
}  // namespace sha1
