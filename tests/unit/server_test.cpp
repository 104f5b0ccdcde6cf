// The HTTP layer on a real loopback socket: body reading, streaming, hijack, the gone signal.
#include "net/server.hpp"

#include "net/loop_set.hpp"

#include "log_capture.hpp"

#include "net/loops.hpp"
#include "net/queue.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

class ServerFixture : public ::testing::Test {
 protected:
  void start(net::Handler h, net::ServerConfig cfg = {}) {
    acc_.emplace(io_);
    ASSERT_FALSE(net::listen(*acc_, "127.0.0.1", 0));
    port_ = acc_->local_endpoint().port();
    asio::co_spawn(io_, net::serve(*acc_, std::move(h), cfg), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Sends `req` and reads until the server closes or `until` appears.
  std::string exchange(const std::string& req, const std::string& until = "", int timeoutMs = 5000) {
    asio::io_context cio;
    tcp::socket s(cio);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(s, asio::buffer(req));
    return readAll(s, until, timeoutMs);
  }
  static std::string readAll(tcp::socket& s, const std::string& until, int timeoutMs) {
    std::string out;
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      if (!until.empty() && out.find(until) != std::string::npos) break;
    }
    return out;
  }

  asio::io_context io_;
  std::optional<tcp::acceptor> acc_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// Answers "ok=<0|1> large=<0|1> n=<bytes>" for a body read with a limit of 10.
net::Handler bodyEcho(std::size_t limit = 10) {
  return [limit](net::Response& w, net::Request& r) -> asio::awaitable<void> {
    auto b = co_await r.readBody(limit);
    w.write("ok=" + std::to_string(b.ok) + " large=" + std::to_string(b.tooLarge) + " n=" + std::to_string(b.data.size()) +
            " data=" + b.data);
  };
}

}  // namespace

TEST_F(ServerFixture, BodyLimitsAndFraming) {
  start(bodyEcho());
  struct Case {
    std::string req;
    std::string want;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789", "ok=1 large=0 n=10 data=0123456789"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nConnection: close\r\n\r\n0123456789a", "ok=1 large=1 n=0"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n7\r\ndefghij\r\n0\r\n\r\n",
       "ok=1 large=0 n=10 data=abcdefghij"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n6\r\nabcdef\r\n5\r\nghijk\r\n0\r\n\r\n",
       "ok=1 large=1 n=10"},
      // Malformed framing is refused by the connection, whatever the handler made of it.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "ok=1 large=0 n=0"},
  };
  for (const auto& c : cases) {
    std::string resp = exchange(c.req);
    EXPECT_NE(resp.find(c.want), std::string::npos) << c.req << "\n---\n" << resp;
  }
}

TEST_F(ServerFixture, AHandlerThatThrowsIsAnswered500AndLoggedWithClientMethodAndPath) {
  LogCapture log;
  start([](net::Response& w, net::Request&) -> asio::awaitable<void> {
    w.write("half a reply");
    throw std::runtime_error("no stores");
    co_return;
  });
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  const auto me = s.local_endpoint();
  asio::write(s, asio::buffer(std::string("POST /fail%0Ahere?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")));
  const std::string resp = readAll(s, "", 5000);
  EXPECT_EQ(resp.rfind("HTTP/1.1 500 ", 0), 0u) << resp;
  EXPECT_NE(resp.find("\r\n\r\ninternal error\n"), std::string::npos) << resp;
  EXPECT_EQ(resp.find("half a reply"), std::string::npos) << resp;
  const std::string want = "http: handler failed: 127.0.0.1:" + std::to_string(me.port()) +
                           " POST /fail\\x0ahere: no stores\n";
  const std::string text = log.text();
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(ServerFixture, ExpectContinueIsAnsweredBeforeTheBody) {
  start(bodyEcho());
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  asio::write(s, asio::buffer(std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
                                          "Connection: close\r\n\r\n")));
  std::string interim = readAll(s, "\r\n\r\n", 3000);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(s, asio::buffer(std::string("abc")));
  std::string resp = readAll(s, "", 3000);
  EXPECT_NE(resp.find("ok=1 large=0 n=3 data=abc"), std::string::npos) << resp;
}

TEST_F(ServerFixture, ReadDeadlineFailsASlowBody) {
  start([](net::Response& w, net::Request& r) -> asio::awaitable<void> {
    r.setReadDeadline(net::Clock::now() + 200ms);
    auto b = co_await r.readBody(100);
    w.write(b.ok ? "ok" : "failed");
  });
  std::string resp = exchange("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab");
  EXPECT_NE(resp.find("failed"), std::string::npos) << resp;
  EXPECT_NE(resp.find("Connection: close"), std::string::npos) << resp;
}

TEST_F(ServerFixture, FlushSwitchesToChunkedAndSharesRecords) {
  auto rec = std::make_shared<const std::string>("record\n");
  start([rec](net::Response& w, net::Request& r) -> asio::awaitable<void> {
    w.header().set("Content-Type", "text/plain");
    w.write("first\n");
    co_await w.flush();
    w.write(rec);
    w.write(rec);
    co_await w.flush();
  });
  std::string resp = exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(resp.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << resp;
  EXPECT_EQ(resp.find("Content-Length"), std::string::npos);
  EXPECT_NE(resp.find("\r\n\r\n6\r\nfirst\n\r\ne\r\nrecord\nrecord\n\r\n0\r\n\r\n"), std::string::npos) << resp;
}

TEST_F(ServerFixture, HeadKeepsLengthWithoutBody) {
  start([](net::Response& w, net::Request& r) -> asio::awaitable<void> {
    w.write("hello");
    co_return;
  });
  std::string resp = exchange("HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(resp.find("Content-Length: 5\r\n"), std::string::npos) << resp;
  EXPECT_EQ(resp.find("hello"), std::string::npos) << resp;
}

TEST_F(ServerFixture, HijackHandsOverBytesReadPastTheRequest) {
  start([](net::Response& w, net::Request& r) -> asio::awaitable<void> {
    auto raw = w.hijack();
    if (!raw) co_return;
    // Read as a WebSocket session reads: what has arrived, the handed-over bytes first, and
    // a wait for more while fewer than five are there.
    std::string got;
    while (got.size() < 5 && raw->readAvailable(got)) {
      if (got.size() < 5 && std::get<0>(co_await raw->waitReadable())) break;
    }
    std::string reply = got.size() == 5 ? "got:" + got : "error";
    std::array<asio::const_buffer, 1> bufs{asio::buffer(reply)};
    co_await raw->write(bufs, 1s);
    raw->close();
  });
  // "HELLO" travels in the same packet as the request.
  std::string resp = exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\nHELLO");
  EXPECT_EQ(resp, "got:HELLO");
}

TEST_F(ServerFixture, GoneCompletesWhenTheClientLeaves) {
  std::atomic<int> ended{0};
  start([&ended](net::Response& w, net::Request& r) -> asio::awaitable<void> {
    auto q = net::SubQueue::make(co_await asio::this_coro::executor, 4);
    w.write("open\n");
    co_await w.flush();
    auto pump = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto wake = co_await q->waitUntil(net::Clock::now() + 50ms);
        if (wake == net::SubQueue::Wake::kClosed) co_return;
        w.write("tick\n");
        if (!co_await w.flush()) co_return;
      }
    };
    co_await (r.gone() || pump());
    ended = 1;
  });
  {
    asio::io_context cio;
    tcp::socket s(cio);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string first = readAll(s, "tick", 3000);
    EXPECT_NE(first.find("open"), std::string::npos);
  }
  for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended.load(), 1);
}

// How a client leaves a stream: closing, or half-closing while a write to it is blocked.
enum class Leave { kClose, kHalfCloseWithoutReading };
class WhileConnected : public ServerFixture, public ::testing::WithParamInterface<Leave> {};

// whileConnected ends the writer when its client goes, whether the writer is waiting for its
// queue or blocked in a write that the client will never read; bytes the client sends in the
// meantime are dropped and do not end the stream.
TEST_P(WhileConnected, EndsTheWriterWhenTheClientGoes) {
  const Leave leave = GetParam();
  std::atomic<int> ended{0};
  start([&ended, leave](net::Response& w, net::Request& r) -> asio::awaitable<void> {
    auto q = net::SubQueue::make(co_await asio::this_coro::executor, 4);
    w.write("open\n");
    co_await w.flush();
    auto pump = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto wake = co_await q->waitUntil(net::Clock::now() + 50ms);
        if (wake == net::SubQueue::Wake::kClosed) co_return;
        // Far more than the socket buffers hold, for a client that does not read.
        if (leave == Leave::kHalfCloseWithoutReading) w.write(std::string(64 << 20, 'x'));
        w.write("tick\n");
        if (!co_await w.flush()) co_return;
      }
    };
    co_await r.whileConnected(pump());
    ended = 1;
  });
  {
    asio::io_context cio;
    tcp::socket s(cio);
    s.open(tcp::v4());
    if (leave == Leave::kHalfCloseWithoutReading) s.set_option(asio::socket_base::receive_buffer_size(4096));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    if (leave == Leave::kClose) {
      EXPECT_NE(readAll(s, "tick", 3000).find("tick"), std::string::npos);
      asio::write(s, asio::buffer(std::string("stray bytes")));
      // Still streaming after the stray bytes.
      EXPECT_NE(readAll(s, "tick", 3000).find("tick"), std::string::npos);
      EXPECT_EQ(ended.load(), 0);
    } else {
      EXPECT_NE(readAll(s, "open", 3000).find("open"), std::string::npos);
      std::this_thread::sleep_for(200ms);  // lets the writer block in its first big write
      s.shutdown(tcp::socket::shutdown_send);
      // Without the watch nothing would end this write: it has no deadline.
      for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(ended.load(), 1);
    }
  }
  for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Leaves, WhileConnected, ::testing::Values(Leave::kClose, Leave::kHalfCloseWithoutReading));

// A writer that ends by itself ends the reply (closing the connection) and the client watch
// with it; what the client sends later reaches nothing.
TEST_F(ServerFixture, WhileConnectedReturnsWhenTheWriterEnds) {
  std::atomic<int> ended{0};
  start([&ended](net::Response& w, net::Request& r) -> asio::awaitable<void> {
    w.write("open\n");
    co_await w.flush();
    auto pump = [&]() -> asio::awaitable<void> {
      w.write("bye\n");
      co_await w.flush();
      co_return;
    };
    co_await r.whileConnected(pump());
    ended = 1;
  });
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  const std::string resp = readAll(s, "0\r\n\r\n", 3000);
  EXPECT_NE(resp.find("4\r\nbye\n\r\n0\r\n\r\n"), std::string::npos) << resp;
  // Then the server closes: end of file, not the read time-out.
  char c;
  EXPECT_EQ(::recv(s.native_handle(), &c, 1, 0), 0);
  boost::system::error_code ec;
  asio::write(s, asio::buffer(std::string("late")), ec);
  EXPECT_EQ(ended.load(), 1);
}

// A write timeout set while a write is blocked on a client that does not read cuts that
// write (and the connection) instead of leaving it waiting for good.
TEST_F(ServerFixture, WriteTimeoutCutsAWriteAlreadyBlocked) {
  std::atomic<int> result{0};  // 1: the write went through, 2: it failed
  start([&result](net::Response& w, net::Request& r) -> asio::awaitable<void> {
    w.write(std::string(64 << 20, 'x'));  // far more than the socket buffers hold
    auto arm = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      w.setWriteTimeout(100ms);
    };
    bool ok = co_await (w.flush() && arm());
    result = ok ? 1 : 2;
  });
  asio::io_context cio;
  tcp::socket s(cio);
  s.open(tcp::v4());
  s.set_option(asio::socket_base::receive_buffer_size(4096));
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  for (int i = 0; i < 500 && !result; ++i) std::this_thread::sleep_for(10ms);  // never reads
  EXPECT_EQ(result.load(), 2);
}

TEST(SubQueue, OfferCloseAndDrain) {
  asio::io_context io;
  auto q = net::SubQueue::make(io.get_executor(), 2);
  auto a = std::make_shared<const std::string>("a");
  EXPECT_TRUE(q->offer(a));
  EXPECT_TRUE(q->offer(a));
  EXPECT_FALSE(q->offer(a));  // full
  std::vector<net::SubQueue::Item> two{a, a};
  EXPECT_FALSE(q->offerAll(two));
  EXPECT_TRUE(q->close());
  EXPECT_FALSE(q->close());  // acts once
  EXPECT_FALSE(q->offer(a));
  std::vector<net::SubQueue::Wake> wakes;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto w = co_await q->waitUntil(net::Clock::now() + 1s);
          wakes.push_back(w);
          if (w != net::SubQueue::Wake::kItem) co_return;
          q->pop();
        }
      },
      asio::detached);
  io.run();
  ASSERT_EQ(wakes.size(), 3u);
  EXPECT_EQ(wakes[2], net::SubQueue::Wake::kClosed);
}

TEST(SubQueue, WaitTimesOutAndWakesOnOffer) {
  asio::io_context io;
  auto q = net::SubQueue::make(io.get_executor(), 8);
  std::vector<net::SubQueue::Wake> wakes;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        wakes.push_back(co_await q->waitUntil(net::Clock::now() + 20ms));
        wakes.push_back(co_await q->waitUntil(net::Clock::now() + 10s));
      },
      asio::detached);
  asio::steady_timer t(io, 60ms);
  t.async_wait([&](auto) { q->offer(std::make_shared<const std::string>("x")); });
  io.run();
  ASSERT_EQ(wakes.size(), 2u);
  EXPECT_EQ(wakes[0], net::SubQueue::Wake::kTimeout);
  EXPECT_EQ(wakes[1], net::SubQueue::Wake::kItem);
}

namespace {

// Two I/O loops on threads of their own and the acceptor's loop, which the connections are
// accepted from onto the other two (those outlive it). stop() ends all three.
struct TwoLoops {
  asio::io_context a, b, acceptLoop;
  asio::executor_work_guard<asio::io_context::executor_type> guardA{a.get_executor()}, guardB{b.get_executor()};
  std::thread ta{[this] { a.run(); }}, tb{[this] { b.run(); }}, tacc;
  void startAccepting() { tacc = std::thread([this] { acceptLoop.run(); }); }
  void stop() {
    acceptLoop.stop();
    guardA.reset();
    guardB.reset();
    a.stop();
    b.stop();
    tacc.join();
    ta.join();
    tb.join();
  }
};

}  // namespace

// Connections go to the given loops in turn, each served on its loop's thread with that loop's
// state; a stream's queue filled from a connection on the other loop still wakes its reader.
TEST(ServerLoops, ConnectionsAreSpreadAndQueuesWakeAcrossLoops) {
  TwoLoops loops2;
  auto &a = loops2.a, &b = loops2.b, &acceptLoop = loops2.acceptLoop;

  const auto stateA = std::make_shared<net::LoopState>(), stateB = std::make_shared<net::LoopState>();
  std::mutex mu;
  std::shared_ptr<net::SubQueue> waiting;  // the queue of the connection asking /wait
  auto handler = [&](net::Response& w, net::Request& r) -> asio::awaitable<void> {
    std::ostringstream self;
    self << std::this_thread::get_id() << " state=" << (&r.loop() == stateA.get() ? "a" : &r.loop() == stateB.get() ? "b" : "?");
    if (r.path() == "/wait") {
      auto q = net::SubQueue::make(co_await asio::this_coro::executor, 4);
      {
        std::lock_guard lock(mu);
        waiting = q;
      }
      auto wake = co_await q->waitUntil(net::Clock::now() + 10s);
      auto item = q->pop();
      w.write("thread=" + self.str() + " wake=" + std::to_string(static_cast<int>(wake)) +
              " item=" + (item ? **item : std::string("none")));
    } else {
      std::shared_ptr<net::SubQueue> q;
      for (int i = 0; i < 500 && !q; ++i) {  // the /wait connection may not have made its queue yet
        {
          std::lock_guard lock(mu);
          q = waiting;
        }
        if (!q) co_await asio::steady_timer(co_await asio::this_coro::executor, 10ms).async_wait(asio::use_awaitable);
      }
      const bool offered = q && q->offer(std::make_shared<const std::string>("hello"));
      w.write("thread=" + self.str() + " offered=" + std::to_string(offered));
    }
  };

  tcp::acceptor acc(acceptLoop);
  ASSERT_FALSE(net::listen(acc, "127.0.0.1", 0));
  const auto port = acc.local_endpoint().port();
  asio::co_spawn(acceptLoop,
                 net::serve(acc, handler, {},
                            std::make_shared<net::LoopSet>(std::vector<net::Loop>{{a.get_executor(), stateA},
                                                                                   {b.get_executor(), stateB}})),
                 asio::detached);
  loops2.startAccepting();

  auto ask = [&](const std::string& path) {
    asio::io_context cio;
    tcp::socket s(cio);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out.substr(out.find("\r\n\r\n") + 4);
  };
  // The first connection goes to loop a and waits; the second, on loop b, fills its queue.
  std::string waitReply;
  std::thread waiter([&] { waitReply = ask("/wait"); });
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (waiting) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::string putReply = ask("/put");
  waiter.join();

  std::ostringstream idA, idB;
  idA << loops2.ta.get_id();
  idB << loops2.tb.get_id();
  EXPECT_EQ(waitReply, "thread=" + idA.str() + " state=a wake=" + std::to_string(static_cast<int>(net::SubQueue::Wake::kItem)) +
                           " item=hello");
  EXPECT_EQ(putReply, "thread=" + idB.str() + " state=b offered=1");
  // The third connection is a's again.
  {
    std::lock_guard lock(mu);
    waiting.reset();
  }
  EXPECT_EQ(ask("/put"), "thread=" + idA.str() + " state=a offered=0");

  loops2.stop();
}

// catchUp returns only once the other loop has run what was queued on it before the call,
// and resumes on the caller's own loop.
TEST(ServerLoops, CatchUpWaitsForTheOtherLoops) {
  asio::io_context a, b;
  auto guardB = asio::make_work_guard(b);
  std::thread tb([&] { b.run(); });
  std::atomic<bool> busyDone{false};
  asio::post(b, [&] {
    std::this_thread::sleep_for(100ms);  // a loop busy with other connections' work
    busyDone = true;
  });
  bool doneSeen = false, onOwnLoop = false;
  asio::co_spawn(
      a,
      [&]() -> asio::awaitable<void> {
        const std::vector<asio::any_io_executor> loops{a.get_executor(), b.get_executor()};
        co_await net::catchUp(loops);
        doneSeen = busyDone.load();
        onOwnLoop = a.get_executor().running_in_this_thread();
      },
      asio::detached);
  a.run();
  guardB.reset();
  tb.join();
  EXPECT_TRUE(doneSeen);
  EXPECT_TRUE(onOwnLoop);
}

// Wake-ups given inside a WakeBatch reach a reader on another loop when the batch ends, and
// not before; the item and the close are both seen.
TEST(SubQueue, WakeBatchWakesTheOtherLoopWhenItEnds) {
  asio::io_context b;
  auto guard = asio::make_work_guard(b);
  auto q = net::SubQueue::make(b.get_executor(), 8);
  std::atomic<int> wakes{0};
  std::atomic<bool> waiting{false};
  asio::co_spawn(
      b,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          waiting = true;
          const auto wake = co_await q->waitUntil(net::Clock::now() + 30s);
          ++wakes;
          if (wake == net::SubQueue::Wake::kClosed) co_return;
          while (q->pop()) {
          }
        }
      },
      asio::detached);
  std::thread tb([&] { b.run(); });
  for (int i = 0; i < 500 && !waiting; ++i) std::this_thread::sleep_for(2ms);
  // The flag is set just before the reader asks to wait; a round trip through its loop ends
  // only once the reader is suspended in the wait (an offer before that is no wake-up).
  std::promise<void> suspended;
  asio::post(b, [&] { suspended.set_value(); });
  suspended.get_future().wait();
  {
    net::WakeBatch batch;
    q->offer(std::make_shared<const std::string>("x"), nullptr, &batch);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(wakes.load(), 0) << "woken before the batch ended";
  }
  for (int i = 0; i < 500 && wakes.load() < 1; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(wakes.load(), 1);
  for (int i = 0; i < 500 && q->size() != 0; ++i) std::this_thread::sleep_for(2ms);
  {
    net::WakeBatch batch;
    q->close(&batch);
  }
  guard.reset();
  tb.join();  // the reader ends on the close, and with it the loop
  EXPECT_EQ(wakes.load(), 2);
}

// A stream's request moves its connection to the loop chosen for its key: every stream of one
// key is served on one loop whichever loop accepted it, a request pipelined behind the moved
// one is answered there too, and the places are given back when the connections end.
TEST(ServerLoops, StreamsOfOneKeyAreServedOnOneLoop) {
  TwoLoops loops2;
  auto &a = loops2.a, &b = loops2.b, &acceptLoop = loops2.acceptLoop;

  const auto stateA = std::make_shared<net::LoopState>(), stateB = std::make_shared<net::LoopState>();
  const auto loops = std::make_shared<net::LoopSet>(
      std::vector<net::Loop>{{a.get_executor(), stateA}, {b.get_executor(), stateB}});
  std::atomic<int> runs{0};
  auto handler = [&](net::Response& w, net::Request& r) -> asio::awaitable<void> {
    ++runs;
    w.header().set("X-Before", "1");  // set before a move: the rerun sets it again, once
    if (r.path().starts_with("/s/") && !r.settleOn(r.path().substr(3))) co_return;
    if (r.path() == "/taken") {
      // Taken over, as a WebSocket is, by a task of its own that outlives the request: the
      // connection keeps its place until it ends.
      if (!r.settleOn("k")) co_return;
      auto raw = w.hijack();
      if (!raw) co_return;
      auto session = [](net::RawConn conn) -> asio::awaitable<void> {
        for (std::string in;;) {
          auto [ec] = co_await conn.waitReadable();
          if (ec || !conn.readAvailable(in)) break;
        }
      };
      asio::co_spawn(co_await asio::this_coro::executor, session(std::move(*raw)), asio::detached);
      co_return;
    }
    std::ostringstream self;
    self << std::this_thread::get_id();
    w.write(self.str() + (&r.loop() == stateA.get() ? " a" : &r.loop() == stateB.get() ? " b" : " ?") + " " +
            r.path());
    co_return;
  };

  tcp::acceptor acc(acceptLoop);
  ASSERT_FALSE(net::listen(acc, "127.0.0.1", 0));
  const auto port = acc.local_endpoint().port();
  asio::co_spawn(acceptLoop, net::serve(acc, handler, {}, loops), asio::detached);
  loops2.startAccepting();

  // Sends `req` (one or more requests) and reads until the server closes.
  auto ask = [&](const std::string& req) {
    asio::io_context cio;
    tcp::socket s(cio);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer(req));
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  };
  auto bodies = [](const std::string& out) {
    std::vector<std::string> found;
    for (std::size_t at = 0; (at = out.find("\r\n\r\n", at)) != std::string::npos; at += 4) {
      const auto len = out.rfind("Content-Length: ", at);
      const std::size_t n = std::stoul(out.substr(len + 16));
      found.push_back(out.substr(at + 4, n));
    }
    return found;
  };
  std::ostringstream idA, idB;
  idA << loops2.ta.get_id();
  idB << loops2.tb.get_id();
  const std::string get = " HTTP/1.1\r\nHost: x\r\n\r\n", last = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  // Connections are accepted onto a and b in turn; all of key k are answered on one loop.
  std::string home;
  for (int i = 0; i < 4; ++i) {
    const std::string out = ask("GET /s/k" + last);
    EXPECT_EQ(out.find("X-Before: 1\r\nX-Before"), std::string::npos) << out;
    const auto got = bodies(out);
    ASSERT_EQ(got.size(), 1u) << out;
    if (home.empty()) home = got[0];
    EXPECT_EQ(got[0], home);
  }
  EXPECT_TRUE(home == idA.str() + " a /s/k" || home == idB.str() + " b /s/k") << home;
  EXPECT_GE(runs.load(), 5);  // one connection of two was accepted on the other loop and moved

  // Requests pipelined behind a moved one go on, on the loop it moved to.
  const std::string moved = home.substr(0, home.find(' ') + 2);
  for (int i = 0; i < 2; ++i) {  // one of the two connections is accepted away from k's loop
    const auto got = bodies(ask("GET /s/k" + get + "GET /plain" + get + "GET /s/k" + last));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], moved + " /s/k");
    EXPECT_EQ(got[1], moved + " /plain");
    EXPECT_EQ(got[2], moved + " /s/k");
  }

  // A connection taken over holds its place for as long as it is open.
  {
    asio::io_context cio;
    tcp::socket s(cio);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer("GET /taken" + get));
    for (int i = 0; i < 200 && loops->seated(0) + loops->seated(1) != 1; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);  // (a place given back at the hand-over would be gone by now)
    EXPECT_EQ(loops->seated(0) + loops->seated(1), 1u);
  }
  // Every place is given back once its request has ended.
  for (int i = 0; i < 200 && loops->seated(0) + loops->seated(1) != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(loops->seated(0) + loops->seated(1), 0u);

  loops2.stop();
}

// Where the set seats streams: a key's streams fill one loop up to a group before another loop
// takes some; a new key goes to the least busy loop; a place given back counts no more.
TEST(LoopSet, KeysFillALoopBeforeSpreadingAndNewKeysGoWhereLeastIsSeated) {
  const auto owned = std::make_shared<net::LoopSet>(std::vector<net::Loop>(8));
  net::LoopSet& set = *owned;
  std::vector<net::LoopSet::Seat> held;

  // 30 mats of 16 screens, the screens of all mats coming in turn.
  std::map<int, std::map<std::size_t, std::uint32_t>> loopsOf;  // screens of each mat per loop
  for (int screen = 0; screen < 16; ++screen)
    for (int mat = 0; mat < 30; ++mat) {
      held.push_back(set.take("board " + std::to_string(mat)));
      ++loopsOf[mat][held.back().loop()];
    }
  std::size_t lo = SIZE_MAX, hi = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    lo = std::min(lo, set.seated(i));
    hi = std::max(hi, set.seated(i));
  }
  // A mat's screens sit in full groups: on as few loops as the group size allows.
  constexpr std::uint32_t g = net::LoopSet::kGroup;
  for (const auto& [mat, at] : loopsOf) {
    EXPECT_EQ(at.size(), (16 + g - 1) / g) << "mat " << mat;
    for (const auto& [loop, n] : at) EXPECT_EQ(n, std::min<std::uint32_t>(g, 16)) << "mat " << mat << " loop " << loop;
  }
  EXPECT_LE(hi - lo, g);  // the groups spread evenly over the 8 loops

  // 400 subscribers of one topic spread over every loop, evenly once each holds a group.
  held.clear();
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(set.seated(i), 0u);
  for (int i = 0; i < 400; ++i) held.push_back(set.take("topic t"));
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(set.seated(i), 50u);

  // Loop 3 freed of its streams of t is the least busy: a new key goes there; one more
  // stream of t fills the fullest group with room (loop 3's is empty now, so a full loop gets it).
  std::erase_if(held, [](const net::LoopSet::Seat& s) { return s.loop() == 3; });
  EXPECT_EQ(set.seated(3), 0u);
  EXPECT_EQ(set.take("screen").loop(), 3u);
  const auto placed = set.sitAt("board 1", 5);
  EXPECT_EQ(placed.loop(), 5u);
  EXPECT_EQ(set.seated(5), 51u);
}
