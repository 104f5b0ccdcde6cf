/*
 * Replaces the global operator new and delete so that each allocation adds one call and its
 * requested size to process-wide totals, which now() reads; deletes subtract nothing, so the
 * totals only grow.
 */
#include "alloc_count.hpp"

#include <cstdlib>
#include <new>

namespace {
// Constant-initialized, so it is ready even for allocations made by other static initializers.
std::atomic<std::uint64_t> gCount{0};
std::atomic<std::uint64_t> gBytes{0};

void* take(std::size_t n) {
  gCount.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(n, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like failure, so a zero-size request takes one
  // byte but counts as 0.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void* takeAligned(std::size_t n, std::align_val_t a) {
  gCount.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(n, std::memory_order_relaxed);
  const std::size_t al = static_cast<std::size_t>(a);
  // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 = 128,
  // while gBytes grows by 100.
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace allocs {
// Two separate loads: with other threads allocating, the pair may not match one instant.
Totals now() { return {gCount.load(std::memory_order_relaxed), gBytes.load(std::memory_order_relaxed)}; }
}  // namespace allocs

void* operator new(std::size_t n) { return take(n); }
void* operator new[](std::size_t n) { return take(n); }
void* operator new(std::size_t n, std::align_val_t a) { return takeAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return takeAligned(n, a); }
// free() releases both malloc and aligned_alloc memory, so every delete form can ignore size and
// alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
