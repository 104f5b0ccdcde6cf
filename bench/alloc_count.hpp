// Counts heap allocations made by the calling process, for the microbenchmarks' "allocs/op"
// and "bytes/op" counters. The replacement operator new lives in alloc_count.cpp and is linked
// only into the benchmark executables.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

namespace allocs {

struct Totals {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};
Totals now();

// Reports the allocations made between construction and destruction as averages per
// iteration of the benchmark's loop.
class PerOp {
 public:
  explicit PerOp(benchmark::State& st) : st_(st), start_(now()) {}
  ~PerOp() {
    const Totals end = now();
    st_.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(end.count - start_.count), benchmark::Counter::kAvgIterations);
    st_.counters["bytes/op"] =
        benchmark::Counter(static_cast<double>(end.bytes - start_.bytes), benchmark::Counter::kAvgIterations);
  }
  PerOp(const PerOp&) = delete;
  PerOp& operator=(const PerOp&) = delete;

 private:
  benchmark::State& st_;
  Totals start_;
};

}  // namespace allocs
