// Slide hashing and chunking, and the two halves of taking a programme: prepare() (decode,
// hash, encode; runs on the worker pool for large bodies) and put() (under the screen mutex
// on the I/O thread), so the time the I/O thread is held can be read off directly.
#include "screen/screen_store.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

namespace {

// SVG-like text of `n` bytes: ASCII markup with quotes and some Cyrillic names.
std::string svgText(std::size_t n, char salt = 'a') {
  static const std::string piece =
      "<g class=\"m\"><rect x=\"10\" y=\"20\" width=\"300\" height=\"24\"/><text x=\"14\" y=\"36\">Иванов И.</text></g>\n";
  std::string s;
  s.reserve(n + piece.size());
  s.push_back(salt);
  while (s.size() < n) s += piece;
  s.resize(n);
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();  // whole characters
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
  return s;
}

// A programme of `slides` slides sharing `total` bytes of SVG; `salt` changes every slide.
std::string programmeBody(std::size_t slides, std::size_t total, char salt) {
  std::string body = R"({"on":true,"title":"T","sub":"S","interval":12,"items":[)";
  for (std::size_t i = 0; i < slides; ++i) {
    if (i) body += ',';
    std::string svg = svgText(total / slides, salt);
    std::string esc;
    for (char c : svg) {
      if (c == '"' || c == '\\') esc.push_back('\\');
      if (c == '\n') {
        esc += "\\n";
        continue;
      }
      esc.push_back(c);
    }
    body += R"({"k":"s)" + std::to_string(i) + R"(","label":"Круг )" + std::to_string(i) +
            R"(","mat":1,"at":"2024-05-01T10:00:00Z","svg":")" + esc + "\"}";
  }
  return body + "]}";
}

void BM_SlideHash(benchmark::State& st) {
  const std::string svg = svgText(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(screen::slideHash("Круг 1", svg));
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_SlideHash)->Arg(4 << 10)->Arg(256 << 10)->Arg(24 << 20);

void BM_ScrItemLines(benchmark::State& st) {
  screen::scrItem s;
  s.k = "bracket-1";
  s.h = "0123456789ab";
  const std::string svg = svgText(static_cast<std::size_t>(st.range(0)));
  s.svg = svg;
  for (auto _ : st) benchmark::DoNotOptimize(screen::scrItemLines(s));
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_ScrItemLines)->Arg(4 << 10)->Arg(256 << 10)->Arg(24 << 20);

// prepare() of a body that is all new to the store: decode, hash and encode.
void BM_PrepareNew(benchmark::State& st) {
  const std::string body = programmeBody(static_cast<std::size_t>(st.range(0)), static_cast<std::size_t>(st.range(1)), 'a');
  screen::ScreenStore store;
  for (auto _ : st) benchmark::DoNotOptimize(store.prepare(body));
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(body.size()));
}
// prepare() of the programme the store already holds: decode and hash only.
void BM_PrepareSame(benchmark::State& st) {
  const std::string body = programmeBody(static_cast<std::size_t>(st.range(0)), static_cast<std::size_t>(st.range(1)), 'a');
  screen::ScreenStore store;
  store.put(*store.prepare(body));
  for (auto _ : st) benchmark::DoNotOptimize(store.prepare(body));
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_PrepareNew)->Args({1, 2 << 10})->Args({20, 64 << 10})->Args({300, 24 << 20})->Args({1, 24 << 20})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrepareSame)->Args({1, 2 << 10})->Args({20, 64 << 10})->Args({300, 24 << 20})->Unit(benchmark::kMicrosecond);

// put() alone: the part under the mutex on the I/O thread, for a programme whose every slide
// changed, handed to 64 screens.
void BM_PutChangedTo64Screens(benchmark::State& st) {
  const std::size_t slides = static_cast<std::size_t>(st.range(0));
  const std::size_t total = static_cast<std::size_t>(st.range(1));
  const std::string bodies[2] = {programmeBody(slides, total, 'a'), programmeBody(slides, total, 'b')};
  boost::asio::io_context io;
  screen::ScreenStore store;
  std::vector<screen::Queue> qs;
  for (int i = 0; i < 64; ++i) {
    qs.push_back(net::SubQueue::make(io.get_executor(), screen::kQueueLines));
    std::vector<screen::Line> snap;
    store.subscribe(qs.back(), snap);
  }
  int turn = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto p = store.prepare(bodies[turn ^= 1]);
    for (auto& q : qs)
      while (q->pop()) {
      }
    st.ResumeTiming();
    benchmark::DoNotOptimize(store.put(std::move(*p)));
    st.PauseTiming();
    p.reset();  // the prepared post is freed after the reply, outside the mutex
    st.ResumeTiming();
  }
}
BENCHMARK(BM_PutChangedTo64Screens)->Args({300, 24 << 20})->Args({20, 64 << 10})->Unit(benchmark::kMicrosecond);

// A screen connecting: the snapshot of a full programme (shared records, no copies).
void BM_Snapshot(benchmark::State& st) {
  screen::ScreenStore store;
  store.put(*store.prepare(programmeBody(300, 24 << 20, 'a')));
  for (auto _ : st) benchmark::DoNotOptimize(store.snapshot());
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
