// A statistical timing check of the mat-key comparison (the long campaign runs it; timings
// never decide the test command). Two classes of guesses, told apart only by how much of the
// key they match (none of it, or all but the last byte), are compared in random order many
// times; Welch's t statistic of the two classes' times must stay small. The same is measured
// for a comparison that stops at the first difference, which must stand out: that shows the
// measurement is sharp enough to see a leak at all.
#include "board/board_store.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[gnu::noinline]] bool earlyExitEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

struct Stats {
  double n = 0, mean = 0, m2 = 0;
  void add(double x) {
    n += 1;
    const double d = x - mean;
    mean += d / n;
    m2 += d * (x - mean);
  }
  double var() const { return n > 1 ? m2 / (n - 1) : 0; }
};

template <class Eq>
double welchT(Eq eq, int samples) {
  const std::string secret(64, 'k');
  std::string none(64, 'z'), most = secret;
  most.back() = 'z';
  std::mt19937 rng(42);
  Stats s[2];
  volatile bool sink = false;
  constexpr int kBatch = 64;
  for (int i = 0; i < samples; ++i) {
    const int cls = static_cast<int>(rng() & 1);
    const std::string& g = cls ? most : none;
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < kBatch; ++k) sink = eq(secret, g);
    const auto t1 = std::chrono::steady_clock::now();
    s[cls].add(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  (void)sink;
  return (s[0].mean - s[1].mean) / std::sqrt(s[0].var() / s[0].n + s[1].var() / s[1].n);
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 2000000;
  // |t| above this: the two classes take measurably different times.
  constexpr double kLeak = 10.0;
  const double tKey = welchT(board::matKeyEqual, samples);
  const double tEarly = welchT(earlyExitEqual, samples);
  std::printf("mat-key comparison: |t| = %.1f; early-exit comparison: |t| = %.1f (%d samples each)\n",
              std::fabs(tKey), std::fabs(tEarly), samples);
  if (std::fabs(tEarly) <= kLeak) {
    std::printf("inconclusive: the measurement did not see the early-exit comparison's leak\n");
    return 1;
  }
  return std::fabs(tKey) < kLeak ? 0 : 1;
}
