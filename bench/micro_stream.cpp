// The hot paths of the live streams without the HTTP layer: a relay publish fanned out to 400
// subscriber queues, a board post to the 16 screens of a mat, the queue itself, and a
// WebSocket frame sent over a loopback connection. Each reports its allocations per operation.
#include "alloc_count.hpp"
#include "board/board_records.hpp"
#include "board/board_store.hpp"
#include "hall/relay.hpp"
#include "net/queue.hpp"
#include "net/websocket.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void drain(const std::vector<std::shared_ptr<net::SubQueue>>& qs) {
  for (const auto& q : qs)
    while (q->pop()) {
    }
}

// One publish of a 100-byte message to every subscriber of its topic; the readers then take
// their record (outside the timing), as the stream tasks would.
void BM_RelayPublish(benchmark::State& st) {
  asio::io_context io;
  hall::Relay relay;
  std::vector<std::shared_ptr<hall::Sub>> subs;
  std::vector<std::shared_ptr<net::SubQueue>> qs;
  for (int i = 0; i < st.range(0); ++i) {
    subs.push_back(relay.add(io.get_executor(), {"scores"}));
    qs.push_back(subs.back()->ch);
  }
  const std::string msg(100, 'x');
  {
    allocs::PerOp a(st);
    for (auto _ : st) {
      relay.publish("scores", msg);
      st.PauseTiming();
      drain(qs);
      st.ResumeTiming();
    }
  }
  for (auto& s : subs) relay.remove(*s);
}
BENCHMARK(BM_RelayPublish)->Arg(1)->Arg(400);

// A board post's store half: encode the state line and offer it to the mat's 16 screens.
void BM_BoardPost(benchmark::State& st) {
  asio::io_context io;
  board::BoardStore store([](std::string_view) {});
  std::vector<std::shared_ptr<net::SubQueue>> qs;
  for (int i = 0; i < 16; ++i) {
    qs.push_back(net::SubQueue::make(io.get_executor(), board::kQueueLines));
    std::optional<board::Snapshot> snap;
    store.subscribe(1, qs.back(), snap);
  }
  const std::string doc = R"({"mat":1,"red":{"name":"Иванов","score":3},"blue":{"name":"Петров","score":1},"clock":"2:31"})";
  {
    allocs::PerOp a(st);
    for (auto _ : st) {
      auto line = board::stateLine(1, 0, doc);
      store.put(1, std::make_shared<const std::string>(doc), line);
      st.PauseTiming();
      drain(qs);
      st.ResumeTiming();
    }
  }
  for (auto& q : qs) store.unsubscribe(1, q);
}
BENCHMARK(BM_BoardPost);

// The queue alone: one offer and one pop of a shared record, with no reader waiting.
void BM_QueueOfferPop(benchmark::State& st) {
  asio::io_context io;
  auto q = net::SubQueue::make(io.get_executor(), 64);
  auto rec = std::make_shared<const std::string>(200, 'x');
  allocs::PerOp a(st);
  for (auto _ : st) {
    q->offer(rec);
    benchmark::DoNotOptimize(q->pop());
  }
}
BENCHMARK(BM_QueueOfferPop);

// An idle queue made and dropped: what a stream's queue costs before its first record.
void BM_QueueMake(benchmark::State& st) {
  asio::io_context io;
  allocs::PerOp a(st);
  for (auto _ : st) benchmark::DoNotOptimize(net::SubQueue::make(io.get_executor(), 256));
}
BENCHMARK(BM_QueueMake);

void BM_WsHeader(benchmark::State& st) {
  unsigned char h[net::ws::kMaxHeader];
  const auto len = static_cast<std::uint64_t>(st.range(0));
  for (auto _ : st) {
    benchmark::DoNotOptimize(net::wsHeader(h, net::ws::kText, len));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WsHeader)->Arg(100)->Arg(4096)->Arg(1 << 20);

// One text frame through WsConn::send (header and payload as one write) over a loopback TCP
// connection whose far end is read empty after every frame.
void BM_WsSend(benchmark::State& st) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  net::WsConn ws(net::RawConn(acc.accept(), {}));
  client.non_blocking(true);
  const std::string payload(static_cast<std::size_t>(st.range(0)), 'x');
  std::vector<char> sink(1 << 16);
  bool failed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        allocs::PerOp a(st);
        for (auto _ : st) {
          if (co_await ws.send(net::ws::kText, payload)) {
            failed = true;
            break;
          }
          boost::system::error_code ec;
          while (client.read_some(asio::buffer(sink), ec) > 0) {
          }
        }
      },
      asio::detached);
  io.run();
  if (failed) st.SkipWithError("send failed");
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_WsSend)->Arg(180)->Arg(16 << 10);

}  // namespace

BENCHMARK_MAIN();
