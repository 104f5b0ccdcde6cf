/*
 * Computes SHA-1 over input that arrives in pieces. Hasher::update() first tops up a partly filled
 * buffer, then compresses whole blocks and keeps a remainder of under 64 bytes. finish() pads that
 * remainder and compresses it into the same state, so it is called once and last. detail::blocks()
 * chooses between the processor's instructions and the portable loop, which both advance the same
 * five-word state.
 */
#include "base/sha1.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define HUB_SHA1_X86 1
#endif

namespace sha1 {

namespace {

constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

#if HUB_SHA1_X86
// The processor's SHA instructions (with SSSE3 for the byte shuffle and SSE4.1 for the
// extract): four rounds per instruction, several times the speed of the portable rounds on a
// 24 MiB programme. Looked up once; a processor without them takes the portable rounds.
bool cpuHasSha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // Taken out of c now, because the leaf 7 query below overwrites all four registers.
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29));
}

// Four rounds, G = 0..19, on the message words kept in m[4] (a ring: group G uses m[G % 4]),
// with the E values alternating between e0 and e1.
template <int G>
__attribute__((target("sha,ssse3,sse4.1"), always_inline)) inline void rounds4(__m128i& abcd, __m128i& e0,
                                                                               __m128i& e1, __m128i (&m)[4]) {
  __m128i& cur = m[G % 4];
  __m128i& ein = G % 2 == 0 ? e0 : e1;
  __m128i& eout = G % 2 == 0 ? e1 : e0;
  // Group 0 adds the block's starting E as it is; later groups find an earlier abcd in ein, and
  // sha1nexte rotates its A left by 30 to make the E they need.
  if constexpr (G == 0)
    ein = _mm_add_epi32(ein, cur);
  else
    ein = _mm_sha1nexte_epu32(ein, cur);
  // Kept before sha1rnds4 replaces abcd, since the next group derives its E from this A.
  eout = abcd;
  // Each new schedule vector takes three steps in successive groups: words 16 to 19 start in m[0]
  // with msg1 at G = 1, gain the xor at G = 2 and are completed by msg2 at G = 3, in time for
  // group 4. The limits on G end the work once words 76 to 79 are made.
  if constexpr (G >= 3 && G <= 18) m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], cur);
  // G / 5 selects the round function and constant: groups 0 to 4 are rounds 0 to 19, groups 5 to 9
  // rounds 20 to 39.
  abcd = _mm_sha1rnds4_epu32(abcd, ein, G / 5);
  if constexpr (G >= 1 && G <= 16) m[(G + 3) % 4] = _mm_sha1msg1_epu32(m[(G + 3) % 4], cur);
  if constexpr (G >= 2 && G <= 17) m[(G + 2) % 4] = _mm_xor_si128(m[(G + 2) % 4], cur);
}

template <int... G>
__attribute__((target("sha,ssse3,sse4.1"), always_inline)) inline void allRounds(__m128i& abcd, __m128i& e0,
                                                                                 __m128i& e1, __m128i (&m)[4],
                                                                                 std::integer_sequence<int, G...>) {
  (rounds4<G>(abcd, e0, e1, m), ...);
}

__attribute__((target("sha,ssse3,sse4.1"))) void blocksSha(std::uint32_t h[5], const unsigned char* p,
                                                             std::size_t n) {
  // Reverses all 16 bytes, which turns big-endian words into native ones and puts the earliest
  // word in the top lane, where the SHA instructions expect it.
  const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  for (; n > 0; --n, p += 64) {
    const __m128i abcdSaved = abcd, eSaved = e0;
    __m128i e1;
    __m128i m[4];
    for (int i = 0; i < 4; ++i)
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), mask);
    allRounds(abcd, e0, e1, m, std::make_integer_sequence<int, 20>{});
    // After group 19, e0 holds abcd from before the last four rounds, so its rotated A is the
    // final E, added here to the block's starting E.
    e0 = _mm_sha1nexte_epu32(e0, eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
  h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}
#endif

}  // namespace

namespace detail {

bool fastBlocks() {
#if HUB_SHA1_X86
  static const bool has = cpuHasSha();
  return has;
#else
  return false;
#endif
}

void blocksPortable(std::uint32_t h[5], const unsigned char* p, std::size_t n) {
  for (; n > 0; --n, p += 64) {
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t)
      w[t] = std::uint32_t{p[4 * t]} << 24 | std::uint32_t{p[4 * t + 1]} << 16 | std::uint32_t{p[4 * t + 2]} << 8 |
             std::uint32_t{p[4 * t + 3]};
    for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
      std::uint32_t f, k;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999u;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1u;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDCu;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6u;
      }
      // Computed before the shift below overwrites a to e.
      const std::uint32_t tmp = rotl(a, 5) + f + e + k + w[t];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = tmp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
}

void blocks(std::uint32_t h[5], const unsigned char* p, std::size_t n) {
#if HUB_SHA1_X86
  if (fastBlocks()) return blocksSha(h, p, n);
#endif
  blocksPortable(h, p, n);
}

}  // namespace detail

Hasher::Hasher() : h_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u} {}

void Hasher::update(const void* data, std::size_t n) {
  if (n == 0) return;  // an empty view may carry no pointer at all
  auto p = static_cast<const unsigned char*>(data);
  total_ += n;
  if (used_ > 0) {
    const std::size_t take = std::min(n, sizeof buf_ - used_);
    std::memcpy(buf_ + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    if (used_ < sizeof buf_) return;
    detail::blocks(h_, buf_, 1);
    used_ = 0;
  }
  // Whole blocks straight from the caller's memory: a 24 MiB programme is not copied.
  detail::blocks(h_, p, n / 64);
  p += n / 64 * 64;
  n %= 64;
  if (n > 0) std::memcpy(buf_, p, n);
  used_ = n;
}

Digest Hasher::finish() {
  const std::uint64_t bits = total_ * 8;
  buf_[used_++] = 0x80;
  // The length needs the last 8 bytes. With 55 bytes waiting, used_ is now 56 and one block
  // suffices; with 56 it is 57, so this block is zero-filled and the length goes into another.
  if (used_ > 56) {
    std::memset(buf_ + used_, 0, sizeof buf_ - used_);
    detail::blocks(h_, buf_, 1);
    used_ = 0;
  }
  std::memset(buf_ + used_, 0, 56 - used_);
  for (int i = 0; i < 8; ++i) buf_[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  detail::blocks(h_, buf_, 1);
  Digest out;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(h_[i] >> (24 - 8 * j));
  return out;
}

Digest of(std::string_view s) {
  Hasher h;
  h.update(s);
  return h.finish();
}

}  // namespace sha1
