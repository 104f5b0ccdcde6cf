#include "peers/forward.hpp"

#include "base/log.hpp"
#include "net/client.hpp"
#include "net/server.hpp"

#include "re2_oracle.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/asio.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

namespace peers {
namespace {

struct Case {
  std::string u;
  bool pass;
};

TEST(StreamTarget, PatternTable) {
  const Case cases[] = {
      {"http://172.16.0.1:47816/t/json", true},
      {"http://172.31.255.255:47816/t/json", true},
      {"http://172.15.0.1:47816/t/json", false},
      {"http://172.32.0.1:47816/t/json", false},
      {"http://10.1.2.3:47816/a,b_c-D9/json", true},
      {"http://192.168.1.5:47816/screen/json", true},
      {"http://192.168.1.5:00080/screen/json", true},
      // Group values are not limited by the pattern (the request fails later, by number).
      {"http://10.999.0.999:99999/t/json", true},
      {"http://8.8.8.8:47816/t/json", false},
      {"http://192.169.1.5:47816/t/json", false},
      {"http://hub.local:47816/t/json", false},
      {"https://192.168.1.5:47816/t/json", false},
      {"HTTP://192.168.1.5:47816/t/json", false},
      {"http://192.168.1.5/t/json", false},
      {"http://192.168.1.5:8/t/json", false},
      {"http://192.168.1.5:123456/t/json", false},
      {"http://192.168.1.5:47816/t/json/", false},
      {"http://192.168.1.5:47816/t/json?x=1", false},
      {"http://192.168.1.5:47816/t/json\n", false},
      {"http://192.168.1.5:47816/board/3/json", false},
      {"http://192.168.1.5:47816//json", false},
      {"http://192.168.1.5:47816/t.x/json", false},
      {"http://10.1.2.3.4:80/t/json", false},
      {"http://10.0.0.1:80@evil.example:80/t/json", false},
      {"http://user@10.0.0.1:80/t/json", false},
      {" http://10.0.0.1:80/t/json", false},
      {"http://10.0.0.\xd9\xa1:80/t/json", false},  // an Arabic-Indic digit is not a digit here
      {std::string("http://10.0.0.1:80/t\0/json", 26), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(streamTarget(c.u), c.pass) << c.u;
}

TEST(StreamTarget, LengthLimitComesBeforeThePattern) {
  const std::string head = "http://192.168.0.1:47816/", tail = "/json";
  const std::string at = head + std::string(kStreamTargetMax - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(at.size(), 5000u);
  EXPECT_TRUE(streamTarget(at));
  const std::string over = head + std::string(kStreamTargetMax + 1 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(over.size(), 5001u);
  EXPECT_FALSE(streamTarget(over));
}

TEST(PostTarget, PatternTable) {
  const std::string base = "http://192.168.0.1:47816/";
  const Case cases[] = {
      {base + std::string(64, 'a'), true},
      {base + std::string(65, 'a'), false},
      {base + "a", true},
      {base, false},
      {base + "t_-9Z", true},
      {base + "t,u", false},
      {base + "t/json", false},
      {base + "board/3", true},
      {base + "board/30", true},
      {base + "board/03", true},
      {base + "board/100", false},
      {base + "board/", false},
      {base + "board/3/k/" + std::string(15, 'k'), false},
      {base + "board/3/k/" + std::string(16, 'k'), true},
      {base + "board/3/k/" + std::string(64, 'k'), true},
      {base + "board/3/k/" + std::string(65, 'k'), false},
      {base + "board/3/json", false},
      {base + "board/3/k/" + std::string(16, 'k') + "/", false},
      {base + "t?x=1", false},
      {"http://172.16.0.1:80/t", true},
      {"http://172.31.0.1:80/t", true},
      {"http://172.15.0.1:80/t", false},
      {"http://172.32.0.1:80/t", false},
      {"http://10.0.0.1:8/t", false},
      {"http://10.0.0.1/t", false},
      {"https://10.0.0.1:80/t", false},
      {"http://10.0.0.1:80@evil.example:80/t", false},
  };
  for (const auto& c : cases) EXPECT_EQ(postTarget(c.u), c.pass) << c.u;
}

TEST(ReplaceFirst, OnlyTheFirstOccurrence) {
  EXPECT_EQ(replaceFirst("http://127.0.0.1:5/a/http://127.0.0.1:6", "http://127.0.0.1:", "http://192.168.0.1:"),
            "http://192.168.0.1:5/a/http://127.0.0.1:6");
  EXPECT_EQ(replaceFirst("x http://127.0.0.1:5", "http://127.0.0.1:", "http://192.168.0.1:"),
            "x http://192.168.0.1:5");
  EXPECT_EQ(replaceFirst("http://10.0.0.1:5/t", "http://127.0.0.1:", "http://192.168.0.1:"), "http://10.0.0.1:5/t");
  EXPECT_EQ(replaceFirst("", "http://127.0.0.1:", "http://192.168.0.1:"), "");
}

// The patterns these targets were first written as, in RE2's meaning ("\\d" is ASCII only,
// "$" the end of the text): accepted targets, the edges of every group, and the near misses
// of each must get the same answer from the hand-written checks.
TEST(Targets, AgreeWithTheirPatterns) {
  const RE2 stream(
      R"(^http://(10\.\d{1,3}|192\.168|172\.(1[6-9]|2\d|3[01]))\.\d{1,3}\.\d{1,3}:\d{2,5}/[A-Za-z0-9_,-]+/json$)");
  const RE2 post(
      R"(^http://(10\.\d{1,3}|192\.168|172\.(1[6-9]|2\d|3[01]))\.\d{1,3}\.\d{1,3}:\d{2,5}/([A-Za-z0-9_-]{1,64}|board/\d{1,2}(/k/[A-Za-z0-9_-]{16,64})?)$)");
  const std::string key16(16, 'k'), key64(64, 'K'), topic64(64, 't');
  const std::vector<std::string> seeds = {
      "http://10.1.2.3:80/a,b/json",       "http://10.123.2.3:65535/t/json", "http://192.168.0.1:47816/t/json",
      "http://172.16.0.1:47816/t/json",    "http://172.29.0.1:47816/t/json", "http://172.31.0.1:47816/t/json",
      "http://192.168.0.1:47816/t",        "http://10.0.0.1:12/" + topic64,  "http://192.168.0.1:47816/board/7",
      "http://172.20.1.1:99/board/12/k/" + key16, "http://10.0.0.1:80/board/1/k/" + key64,
      "http://192.168.0.1:47816/board",
  };
  // Digits, group separators, path characters and bytes that are none of these.
  const std::string swaps = std::string("09./:_-,kJ\n\xd9") + '\0';
  for (const auto& seed : seeds) {
    for (const auto& u : oracle::nearMisses(seed, swaps)) {
      EXPECT_EQ(streamTarget(u), RE2::FullMatch(u, stream)) << u;
      EXPECT_EQ(postTarget(u), RE2::FullMatch(u, post)) << u;
    }
  }
}

// Targets an attacker might hand the app (or a page the app shows) to make the hub reach
// somewhere else, carry other bytes, or read something else: every one is refused.
TEST(HostileTargets, RefusedByBothPatterns) {
  const std::string p = "http://192.168.0.1:47816";
  const std::string longHost = "http://192.168.0.1:47816/" + std::string(70000, 'a');
  const std::vector<std::string> stream = {
      p + "/../json", p + "/./json", p + "/%2e%2e/json", p + "/a%2fb/json", p + "/a%252fb/json",
      p + "/..%2f..%2fetc/json", p + "/t\\..\\x/json", p + "/t/json%00", p + "/t/json#x",
      p + "/t\r\nHost: evil/json", p + "/t/json\r\nX: 1", p + "/t\t/json", p + "/t /json",
      p + "/http://8.8.8.8:80/t/json", "http://8.8.8.8:80/http://192.168.0.1:80/t/json",
      "http://192.168.0.1:47816@8.8.8.8:80/t/json", "http://8.8.8.8:80@192.168.0.1:47816/t/json",
      "http://127.0.0.1@192.168.0.1:80/t/json", "http://192.168.0.1@evil/t/json",
      "http://192.168.0.1:80:81/t/json", "http://192.168.0.1:80\\@evil:80/t/json",
      "http://[::ffff:192.168.0.1]:80/t/json", "http://192.168.0.1.:80/t/json",
      "http://0x0a.0.0.1:80/t/json", "http://192.168.0.1:0x50/t/json", "http://192.168.0.1:+80/t/json",
      "http://127.0.0.1:80/t/json", "http://169.254.169.254:80/t/json", "http://0.0.0.0:80/t/json",
      "//192.168.0.1:80/t/json", "http:/192.168.0.1:80/t/json", "http:\\\\192.168.0.1:80/t/json",
      "ws://192.168.0.1:80/t/json", "http://192.168.0.1:80/t/JSON",
      "http://192.168.0.\xc0\xb1:80/t/json", p + "/\xc0\xae\xc0\xae/json", p + "/t\xff/json",
      p + "/\xe2\x80\xa8/json", longHost + "/json",
  };
  for (const auto& u : stream) EXPECT_FALSE(streamTarget(u)) << u;
  const std::vector<std::string> post = {
      p + "/..", p + "/.", p + "/%2e%2e", p + "/a%2fb", p + "/board/3/../4", p + "/board/3/k/../../x",
      p + "/board/3/k/" + std::string(16, 'k') + "%00", p + "/t\r\nHost: evil", p + "/t\n",
      p + "/t#x", p + "/t?u=http://8.8.8.8:80/", "http://192.168.0.1:47816@8.8.8.8:80/t",
      "http://8.8.8.8:80/192.168.0.1:47816/t", "http://127.0.0.1:80/t", "http://192.168.0.1:80\\@evil/t",
      p + "/t\xff", p + "/\xc0\xaf", longHost,
  };
  for (const auto& u : post) EXPECT_FALSE(postTarget(u)) << u;
}

bool privateV4(const std::string& host) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address_v4(host, ec);
  if (ec) return false;
  const auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 192 && b[1] == 168) || (b[0] == 172 && b[1] >= 16 && b[1] <= 31);
}

// What actually goes out for an accepted target: a request to a private IPv4 address, for
// exactly the path the pattern looked at, or no request at all.
void expectOnlyAllowedGoesOut(const std::string& u) {
  const auto url = net::parseUrl(u);
  if (!url) return;  // the request cannot be made: nothing goes out
  EXPECT_TRUE(privateV4(url->host)) << u << " -> " << url->host;
  const auto pathAt = u.find('/', 7);
  ASSERT_NE(pathAt, std::string::npos) << u;
  EXPECT_EQ(url->target, u.substr(pathAt)) << u;
  EXPECT_EQ(url->hostHeader, u.substr(7, pathAt - 7)) << u;
  for (char c : url->target) EXPECT_TRUE(c > ' ' && c < 0x7f) << u;
}

TEST(HostileTargets, AcceptedTargetsGoOnlyToPrivateAddresses) {
  // Targets assembled from pieces that have fooled URL parsers before; whatever the patterns
  // let through must go to the address they looked at.
  const std::vector<std::string> hosts = {
      "10.0.0.1", "10.999.0.1", "10.0.0.01", "010.0.0.1", "192.168.0.1", "192.168.1", "172.16.0.1",
      "172.31.255.255", "172.15.0.1", "127.0.0.1", "8.8.8.8", "192.168.0.1@8.8.8.8", "8.8.8.8#@10.0.0.1",
      "10.0.0.1\\", "10.0.0.1%2f", "[::1]", "10.0.0.1.", ""};
  const std::vector<std::string> ports = {":80", ":47816", ":99999", ":00080", ":8", "", ":80@8.8.8.8:80",
                                          ":80:81", ": 80", ":80\r\n"};
  const std::vector<std::string> paths = {
      "/t/json", "/a,b/json", "/screen/json", "/t", "/board/3", "/board/3/k/" + std::string(16, 'k'),
      "/../json", "/t/json/", "/t/json?x", "//json", "/t%2f/json", "/t\r\n/json", "/\xc0\xae/json", ""};
  int accepted = 0;
  for (const auto& h : hosts)
    for (const auto& port : ports)
      for (const auto& path : paths)
        for (const std::string scheme : {"http://", "HTTP://", "http:/"}) {
          const std::string u = scheme + h + port + path;
          if (streamTarget(u) || postTarget(u)) {
            ++accepted;
            expectOnlyAllowedGoesOut(u);
          }
        }
  EXPECT_GT(accepted, 0);

  // Random mixtures of the same pieces and of single hostile bytes.
  std::mt19937 rng(12345);
  const std::string bytes = std::string("/:@.%\\?#\r\n\t \x00\xff\xc0\xae", 16) + "0123456789abcjsonhtp";
  for (int i = 0; i < 200000; ++i) {
    std::string u = "http://" + hosts[rng() % hosts.size()] + ports[rng() % ports.size()] + paths[rng() % paths.size()];
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) u.insert(u.begin() + rng() % (u.size() + 1), bytes[rng() % bytes.size()]);
    if (streamTarget(u) || postTarget(u)) expectOnlyAllowedGoesOut(u);
  }
}

}  // namespace
}  // namespace peers

namespace peers {
namespace {

// ---- a forwarded stream whose target goes silent, on real loopback sockets ----

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A hub's app-port server that serves only /hub/fwd (with test-ips set, so loopback targets
// pass) with a silence limit of `silence`, and a target on 127.0.0.1 that runs `serve` for
// its one connection. The target's thread ends when `release()` is called or the test ends.
class SilentTarget : public ::testing::Test {
 protected:
  using Serve = std::function<void(tcp::socket&, std::string& head)>;

  void start(std::chrono::milliseconds silence, Serve serve) {
    acc_.emplace(io_);
    ASSERT_FALSE(net::listen(*acc_, "127.0.0.1", 0));
    asio::co_spawn(io_,
                   net::serve(*acc_,
                              [silence](net::Response& w, net::Request& r) -> asio::awaitable<void> {
                                co_await hubFwd(true, w, r, silence);
                              },
                              net::ServerConfig{}),
                   asio::detached);
    server_ = std::thread([this] { io_.run(); });

    targetAcc_.emplace(targetIo_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    targetPort_ = targetAcc_->local_endpoint().port();
    target_ = std::thread([this, serve = std::move(serve)] {
      tcp::socket s = targetAcc_->accept();
      std::string head;
      char buf[4096];
      boost::system::error_code ec;
      while (head.find("\r\n\r\n") == std::string::npos) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return;
        head.append(buf, n);
      }
      serve(s, head);
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 60s, [this] { return released_; });  // keeps the socket open, saying nothing
    });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void TearDown() override {
    release();
    if (target_.joinable()) {
      // A target still waiting for its connection is woken by closing its acceptor.
      boost::system::error_code ec;
      if (targetAcc_) targetAcc_->close(ec);
      target_.join();
    }
    io_.stop();
    if (server_.joinable()) server_.join();
    hublog::attach(nullptr);
    if (!logPath_.empty()) std::remove(logPath_.c_str());
  }

  struct Reply {
    std::string bytes;
    bool ended = false;  // the hub closed the connection (rather than the read timing out)
  };
  // Asks the hub for the forwarded stream of the target's /t/json and reads the reply until
  // the hub closes the connection, at most 20 s.
  Reply fetchStream() {
    asio::io_context cio;
    tcp::socket s(cio);
    s.connect(acc_->local_endpoint());
    const std::string req = "GET /hub/fwd?u=http%3A%2F%2F127.0.0.1%3A" + std::to_string(targetPort_) +
                            "%2Ft%2Fjson HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(s, asio::buffer(req));
    timeval tv{20, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Reply out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n == 0) out.ended = true;
      if (n <= 0) break;
      out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // The log's lines written during the test.
  std::string logText() {
    hublog::attach(nullptr);
    std::ifstream in(logPath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void captureLog() {
    // One file per test and process: ctest runs each test in a process of its own, side by side.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    logPath_ = ::testing::TempDir() + "forward_silence_" + info->name() + "_" + std::to_string(::getpid()) + ".log";
    std::remove(logPath_.c_str());
    hublog::attach(std::fopen(logPath_.c_str(), "w"));
  }
  std::string target() const { return "http://127.0.0.1:" + std::to_string(targetPort_) + "/t/json"; }

  asio::io_context io_;
  std::optional<tcp::acceptor> acc_;
  std::thread server_;
  asio::io_context targetIo_;
  std::optional<tcp::acceptor> targetAcc_;
  unsigned short targetPort_ = 0;
  std::thread target_;
  std::mutex mu_;  // guards released_
  std::condition_variable cv_;
  bool released_ = false;
  std::string logPath_;
};

constexpr std::string_view kStreamHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
std::string chunk(std::string_view data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

TEST_F(SilentTarget, StreamThatBringsNothingForTheLimitIsEnded) {
  captureLog();
  start(1500ms, [](tcp::socket& s, std::string&) {
    asio::write(s, asio::buffer(std::string(kStreamHead) + chunk("{\"event\":\"open\"}\n")));
  });
  const Reply r = fetchStream();
  EXPECT_TRUE(r.ended) << "the hub ended the stream of a silent target";
  EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.bytes;
  EXPECT_NE(r.bytes.find("{\"event\":\"open\"}\n"), std::string::npos) << r.bytes;
  EXPECT_NE(r.bytes.find("\r\n0\r\n\r\n"), std::string::npos) << "the body ends properly: " << r.bytes;
  EXPECT_NE(logText().find("пересылка: " + target() + " молчит 1500 мс; поток закрыт"), std::string::npos);
}

TEST_F(SilentTarget, HeaderThatNeverComesEndsWith502) {
  captureLog();
  start(1500ms, [](tcp::socket&, std::string&) {});
  const Reply r = fetchStream();
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.bytes.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << r.bytes;
  EXPECT_NE(r.bytes.find("{\"err\":\"unreachable\"}\n"), std::string::npos) << r.bytes;
  EXPECT_NE(logText().find("пересылка: " + target() + " молчит 1500 мс"), std::string::npos);
}

// The limit is on silence, not on the stream's length: a target that sends something more
// often than the limit keeps its stream for longer than the limit, every line passed on.
TEST_F(SilentTarget, TargetThatKeepsSendingIsNotCut) {
  captureLog();
  constexpr int kLines = 10;
  start(1500ms, [](tcp::socket& s, std::string&) {
    asio::write(s, asio::buffer(kStreamHead));
    for (int i = 0; i < kLines; ++i) {
      asio::write(s, asio::buffer(chunk("line " + std::to_string(i) + "\n")));
      std::this_thread::sleep_for(200ms);  // 2 s in all, more than the limit
    }
    asio::write(s, asio::buffer(std::string_view("0\r\n\r\n")));
    s.close();
  });
  const Reply r = fetchStream();
  EXPECT_TRUE(r.ended);
  for (int i = 0; i < kLines; ++i)
    EXPECT_NE(r.bytes.find("line " + std::to_string(i) + "\n"), std::string::npos) << i << ": " << r.bytes;
  EXPECT_EQ(logText().find("молчит"), std::string::npos);
}

}  // namespace
}  // namespace peers
