// The abilities of a socket that a connection in memory offers when asked to (sending from a
// file, being taken over), and the watch for a client that has gone, over the same code as a
// socket's.
#include "net/mem_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace asio = boost::asio;

namespace {

std::string blankDate(const std::string& s) { return std::regex_replace(s, std::regex("Date: [^\r]*"), "Date: -"); }

// Serves `in` with `handler` over a stream set up by `setup`; answers the output.
template <class Setup>
std::string serve(const std::string& in, net::Handler handler, Setup setup) {
  asio::io_context io;
  std::string out;
  net::MemStream s(io.get_executor(), in, &out);
  setup(s);
  asio::co_spawn(io, net::serveOne(std::move(s), std::move(handler), net::ServerConfig{}), asio::detached);
  io.run();  // ends by itself: the input runs out
  return blankDate(out);
}

TEST(MemTransport, TakenOverConnectionCarriesTheBytesPastTheRequest) {
  const std::string in = "GET /ws HTTP/1.1\r\nHost: h\r\n\r\nafter the request";
  std::string got;
  bool tookOver = false;
  asio::io_context io;
  std::string out;
  net::MemStream s(io.get_executor(), in, &out, {asio::ip::make_address("10.0.0.9"), 1}, 4);
  s.allowTakeOver(true);
  auto handler = [&](net::Response& w, net::Request&) -> asio::awaitable<void> {
    w.write("never sent");
    auto raw = w.hijack();
    tookOver = raw.has_value();
    if (!raw) co_return;
    // A reader that waits for readiness itself, as the WebSocket reader does.
    while (raw->readAvailable(got)) co_await raw->waitReadable();
    const std::string reply = "raw reply";
    const std::array<asio::const_buffer, 1> bufs{asio::buffer(reply)};
    EXPECT_FALSE(co_await raw->write(bufs, std::chrono::seconds(5)));
  };
  asio::co_spawn(io, net::serveOne(std::move(s), handler, net::ServerConfig{}), asio::detached);
  io.run();
  EXPECT_TRUE(tookOver);
  EXPECT_EQ(got, "after the request");
  EXPECT_EQ(out, "raw reply");  // nothing of the HTTP response went out
}

// A temporary file with `n` bytes that differ position by position.
struct TempFile {
  explicit TempFile(std::size_t n) {
    char name[] = "/tmp/mem_transport_testXXXXXX";
    fd = ::mkstemp(name);
    path = name;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i % 253));
    EXPECT_EQ(::write(fd, bytes.data(), n), static_cast<ssize_t>(n));
  }
  ~TempFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  int fd = -1;
  std::string path, bytes;
};

TEST(MemTransport, FileRepliesAreTheSameSentAsBySendfileOrThroughABuffer) {
  TempFile f(300 * 1024);  // several calls of either path
  struct Case {
    std::uint64_t off, len;
    bool declare;
  };
  const Case cases[] = {{0, 300 * 1024, true}, {7, 70000, true}, {0, 1000, false}, {100, 0, true}};
  for (const auto& c : cases) {
    bool ok[2] = {false, false};
    std::string out[2];
    for (int direct = 0; direct < 2; ++direct) {
      auto handler = [&](net::Response& w, net::Request&) -> asio::awaitable<void> {
        if (c.declare) w.header().set("Content-Length", std::to_string(c.len));
        ok[direct] = co_await w.sendFile(f.fd, c.off, c.len);
      };
      out[direct] = serve("GET /f HTTP/1.1\r\nHost: h\r\n\r\n", handler, [&](net::MemStream& s) { s.allowSendFile(direct); });
    }
    EXPECT_TRUE(ok[0] && ok[1]) << c.off << "+" << c.len;
    EXPECT_EQ(out[1], out[0]) << c.off << "+" << c.len;
    EXPECT_NE(out[1].find(f.bytes.substr(c.off, c.len)), std::string::npos) << c.off << "+" << c.len;
  }
}

// A body of declared length read into the handler's own room: every read that brought bytes
// is told at once, in order, up to the whole body; a body cut short is told up to where it
// stopped and fails; one without a declared length, or of another length than the room, is
// not read; one declared over the limit is refused on its length.
TEST(MemTransport, BodyReadIntoTheHandlersRoomTellsWhatHasArrived) {
  const std::string body(1000, 'b');
  const std::string head = "POST /p HTTP/1.1\r\nHost: h\r\n";
  struct Case {
    std::string request;
    std::size_t room, limit;
    bool ok, tooLarge;
    std::size_t lastArrived;  // 0: none told
  };
  const Case cases[] = {
      {head + "Content-Length: 1000\r\n\r\n" + body, 1000, 2000, true, false, 1000},
      {head + "Content-Length: 1000\r\n\r\n" + body.substr(0, 600), 1000, 2000, false, false, 600},
      {head + "Transfer-Encoding: chunked\r\n\r\n3e8\r\n" + body + "\r\n0\r\n\r\n", 1000, 2000, false, false, 0},
      {head + "Content-Length: 1000\r\n\r\n" + body, 999, 2000, false, false, 0},
      {head + "Content-Length: 1000\r\n\r\n" + body, 1000, 999, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60) + " room " + std::to_string(c.room) + " limit " + std::to_string(c.limit));
    std::vector<std::size_t> arrived;
    std::string room(c.room, '-');
    net::Request::Body got;
    auto handler = [&](net::Response&, net::Request& r) -> asio::awaitable<void> {
      got = co_await r.readBodyInto(c.limit, room, [&](std::size_t n) { arrived.push_back(n); });
    };
    asio::io_context io;
    std::string out;
    net::MemStream s(io.get_executor(), c.request, &out, {asio::ip::make_address_v4("127.0.0.1"), 40000}, 64);
    asio::co_spawn(io, net::serveOne(std::move(s), handler, net::ServerConfig{}), asio::detached);
    io.run();
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.tooLarge, c.tooLarge);
    EXPECT_TRUE(got.data.empty());
    if (c.lastArrived == 0) {
      EXPECT_TRUE(arrived.empty());
      EXPECT_EQ(room, std::string(c.room, '-'));
      continue;
    }
    ASSERT_GT(arrived.size(), 5u);  // read 64 bytes at a time
    for (std::size_t i = 1; i < arrived.size(); ++i) EXPECT_GT(arrived[i], arrived[i - 1]);
    EXPECT_EQ(arrived.back(), c.lastArrived);
    EXPECT_EQ(room.substr(0, c.lastArrived), body.substr(0, c.lastArrived));
  }
}

TEST(MemTransport, StreamEndsWhenTheClientHasGoneAndNothingAfterItIsServed) {
  int served = 0;
  bool returned = false, waitedOut = false;
  auto handler = [&](net::Response& w, net::Request& r) -> asio::awaitable<void> {
    ++served;
    w.write("open\n");
    if (!co_await w.flush()) co_return;
    // A writer that would wait a minute unless the client's leaving cuts it short.
    co_await r.whileConnected([&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::minutes(1));
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      waitedOut = !ec;
    }());
    returned = true;
  };
  // What the client sends while the stream runs is read and dropped, the next request too.
  const std::string out = serve("GET /s HTTP/1.1\r\nHost: h\r\n\r\nGET /t HTTP/1.1\r\nHost: h\r\n\r\n", handler,
                                [](net::MemStream&) {});
  EXPECT_EQ(served, 1);
  EXPECT_TRUE(returned);
  EXPECT_FALSE(waitedOut);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: -\r\n\r\n5\r\nopen\n\r\n0\r\n\r\n");
}

}  // namespace
