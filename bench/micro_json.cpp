// Record encoding: the relay's message record, the board's state line, and the compaction of a
// posted document (64 KiB, the largest state a board takes), with allocations per record.
#include "alloc_count.hpp"
#include "base/json.hpp"
#include "board/board_records.hpp"
#include "hall/relay.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A scoreboard-like document of about `n` bytes, pretty-printed (so compaction has work to
// do), with escapes, numbers in several forms and some Cyrillic text.
std::string boardDoc(std::size_t n) {
  std::string s = "{\n  \"mat\": 3,\n  \"players\": [\n";
  for (int i = 0; s.size() < n; ++i) {
    if (i) s += ",\n";
    s += "    {\"name\": \"Иванов \\\"Ваня\\\" " + std::to_string(i) +
         "\", \"score\": [ 10, 0.5, -2e3 ], \"note\": \"<b>&amp;</b>\\u2028\", \"ok\": true }";
  }
  s += "\n  ]\n}\n";
  return s;
}

void BM_RelayRecord(benchmark::State& st) {
  const std::string msg(static_cast<std::size_t>(st.range(0)), 'x');
  hall::RecordIds ids;
  {
    allocs::PerOp a(st);
    for (auto _ : st) benchmark::DoNotOptimize(hall::event(ids, "message", "scores", msg));
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_RelayRecord)->Arg(100)->Arg(4096);

void BM_BoardStateLine(benchmark::State& st) {
  const std::string doc = boardDoc(static_cast<std::size_t>(st.range(0)));
  {
    allocs::PerOp a(st);
    for (auto _ : st) benchmark::DoNotOptimize(board::stateLine(3, 1234, doc));
  }
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_BoardStateLine)->Arg(300)->Arg(64 << 10);

void BM_Compact64K(benchmark::State& st) {
  const std::string doc = boardDoc(64 << 10);
  const auto html = st.range(0) ? json::Html::kEscape : json::Html::kKeep;
  std::string out;
  out.reserve(doc.size());
  {
    allocs::PerOp a(st);
    for (auto _ : st) {
      out.clear();
      benchmark::DoNotOptimize(json::compact(doc, out, html));
    }
  }
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(doc.size()));
  st.SetLabel(st.range(0) ? "escape" : "keep");
}
BENCHMARK(BM_Compact64K)->Arg(0)->Arg(1);

void BM_Valid64K(benchmark::State& st) {
  const std::string doc = boardDoc(64 << 10);
  for (auto _ : st) benchmark::DoNotOptimize(json::valid(doc));
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_Valid64K);

}  // namespace

BENCHMARK_MAIN();
