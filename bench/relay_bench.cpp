// Load client for the topic relay: many subscribers (NDJSON and WebSocket) and one publisher
// on the hall port, all in one thread of this process so that publish and receipt times come
// from the same clock.
//
//   relay_bench --port P --hub-pid PID --mode latency    --subs 400 --rate 200 --seconds 10
//   relay_bench --port P --hub-pid PID --mode throughput --subs 400 --depth 16 --seconds 10
//   relay_bench --port P --hub-pid PID --mode idle       --subs 400
//
// Reports delivery latency (publish to receipt) percentiles, delivered records per second
// with losses, resident memory of the hub per idle stream, and the CPU time both processes
// used, so that it can be seen which side was the bottleneck.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

namespace {

struct Options {
  int port = 47816;
  int hubPid = 0;
  std::string mode = "latency";
  int subs = 400;
  double wsShare = 0.5;
  double rate = 200;
  double seconds = 10;
  int size = 100;
  int depth = 16;
  std::string topic = "bench";
};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double cpuSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double cpuOf(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) ut = std::stod(field);
    if (i == 15) st = std::stod(field);
  }
  return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rssKb(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct Totals {
  std::vector<std::int64_t> latencies;  // ns, one per delivered message record
  std::uint64_t delivered = 0;
  std::int64_t lastReceipt = 0;
  bool record = true;
};

// One subscriber connection and its incremental parser (chunked NDJSON or WebSocket frames).
class Sub {
 public:
  Sub(asio::io_context& io, bool ws, Totals& t) : sock_(io), ws_(ws), totals_(t) {}

  asio::awaitable<bool> open(const Options& o) {
    auto [ec] = co_await sock_.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.port)},
                                             kTok);
    if (ec) co_return false;
    sock_.set_option(tcp::no_delay(true));
    std::string req = "GET /" + o.topic + (ws_ ? "/ws" : "/json") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (ws_) req += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    req += "\r\n";
    auto [wec, wn] = co_await asio::async_write(sock_, asio::buffer(req), kTok);
    if (wec) co_return false;
    std::string head;
    auto [rec, rn] = co_await asio::async_read_until(sock_, asio::dynamic_buffer(head), "\r\n\r\n", kTok);
    if (rec) co_return false;
    const auto end = head.find("\r\n\r\n") + 4;
    if (head.compare(0, 12, ws_ ? "HTTP/1.1 101" : "HTTP/1.1 200") != 0) co_return false;
    feed(head.data() + end, head.size() - end, nowNs());
    co_return true;
  }

  asio::awaitable<void> run() {
    std::vector<char> buf(16384);
    for (;;) {
      auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf), kTok);
      if (ec) co_return;
      feed(buf.data(), n, nowNs());
    }
  }

  void close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }
  bool opened() const { return opened_; }
  std::uint64_t got() const { return got_; }

 private:
  void onRecord(std::string_view r, std::int64_t at) {
    if (!opened_) {
      opened_ = r.compare(0, 15, R"({"event":"open")") == 0;
      return;
    }
    // {"event":"message","id":"<12>","message":"<seq>:<ns>:..."
    constexpr std::string_view kMsg = R"({"event":"message")";
    if (r.compare(0, kMsg.size(), kMsg) != 0 || r.size() < 52) return;
    std::string_view m = r.substr(51);
    auto c1 = m.find(':');
    auto c2 = m.find(':', c1 + 1);
    if (c1 == std::string_view::npos || c2 == std::string_view::npos) return;
    std::int64_t sent = 0;
    for (char c : m.substr(c1 + 1, c2 - c1 - 1)) sent = sent * 10 + (c - '0');
    ++got_;
    ++totals_.delivered;
    totals_.lastReceipt = at;
    if (totals_.record) totals_.latencies.push_back(at - sent);
  }

  void feed(const char* p, std::size_t n, std::int64_t at) {
    if (ws_) feedWs(p, n, at);
    else feedChunked(p, n, at);
  }

  // Chunked transfer: size line, data, CRLF. Records end with a line feed inside the data.
  void feedChunked(const char* p, std::size_t n, std::int64_t at) {
    while (n > 0) {
      switch (cstate_) {
        case 0:  // size line
          if (*p == '\n') {
            cstate_ = left_ ? 1 : 3;
          } else if (*p != '\r') {
            int d = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (std::tolower(*p) - 'a' + 10);
            left_ = left_ * 16 + static_cast<std::size_t>(d);
          }
          ++p, --n;
          break;
        case 1: {  // data
          std::size_t m = std::min(left_, n);
          const char* e = p + m;
          while (p < e) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
            if (!nl) {
              line_.append(p, e);
              p = e;
              break;
            }
            if (line_.empty()) {
              onRecord(std::string_view(p, static_cast<std::size_t>(nl - p)), at);
            } else {
              line_.append(p, nl);
              onRecord(line_, at);
              line_.clear();
            }
            p = nl + 1;
          }
          left_ -= m;
          n -= m;
          if (left_ == 0) cstate_ = 2, skip_ = 2;
          break;
        }
        case 2:  // CRLF after data
          ++p, --n;
          if (--skip_ == 0) cstate_ = 0;
          break;
        default:
          return;  // the last chunk
      }
    }
  }

  void feedWs(const char* p, std::size_t n, std::int64_t at) {
    while (n > 0) {
      if (need_ == 0) {  // header
        hdr_.push_back(static_cast<unsigned char>(*p++));
        --n;
        if (hdr_.size() < 2) continue;
        std::size_t code = hdr_[1] & 0x7F;
        std::size_t hl = code == 126 ? 4 : code == 127 ? 10 : 2;
        if (hdr_.size() < hl) continue;
        std::uint64_t len = code;
        if (code >= 126) {
          len = 0;
          for (std::size_t i = 2; i < hl; ++i) len = (len << 8) | hdr_[i];
        }
        hdr_.clear();
        if (len == 0) continue;
        need_ = len;
        continue;
      }
      std::size_t m = std::min<std::uint64_t>(need_, n);
      if (line_.empty() && m == need_) {
        onRecord(std::string_view(p, m), at);
      } else {
        line_.append(p, m);
        if (m == need_) {
          onRecord(line_, at);
          line_.clear();
        }
      }
      need_ -= m;
      p += m;
      n -= m;
    }
  }

  tcp::socket sock_;
  bool ws_;
  Totals& totals_;
  bool opened_ = false;
  std::uint64_t got_ = 0;
  std::string line_;
  int cstate_ = 0;
  std::size_t left_ = 0;
  int skip_ = 0;
  std::vector<unsigned char> hdr_;
  std::uint64_t need_ = 0;
};

// One keep-alive connection posting to the topic, with up to `depth` requests in flight.
class Publisher {
 public:
  explicit Publisher(asio::io_context& io) : sock_(io), timer_(io) {}

  asio::awaitable<bool> open(const Options& o) {
    auto [ec] = co_await sock_.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.port)},
                                             kTok);
    if (ec) co_return false;
    sock_.set_option(tcp::no_delay(true));
    head_ = "POST /" + o.topic + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(o.size) + "\r\n\r\n";
    size_ = static_cast<std::size_t>(o.size);
    co_return true;
  }

  // Sends one publish whose message starts with "<seq>:<send time ns>:".
  asio::awaitable<bool> send() {
    std::string body = std::to_string(sent_) + ":" + std::to_string(nowNs()) + ":";
    body.resize(std::max(size_, body.size()), 'x');
    std::string msg = head_ + body;
    ++sent_;
    ++inflight_;
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(msg), kTok);
    co_return !ec;
  }

  // Reads replies until the socket closes; counts 200s and wakes a waiting sender.
  asio::awaitable<void> readReplies() {
    std::string buf;
    std::vector<char> tmp(65536);
    for (;;) {
      auto [ec, n] = co_await sock_.async_read_some(asio::buffer(tmp), kTok);
      if (ec) co_return;
      buf.append(tmp.data(), n);
      for (;;) {
        auto end = buf.find("\r\n\r\n");
        if (end == std::string::npos) break;
        auto cl = buf.find("Content-Length: ");
        std::size_t len = cl < end ? std::stoul(buf.substr(cl + 16)) : 0;
        if (buf.size() < end + 4 + len) break;
        if (buf.compare(0, 12, "HTTP/1.1 200") == 0) ++ok_;
        else ++failed_;
        buf.erase(0, end + 4 + len);
        --inflight_;
        timer_.cancel();
      }
    }
  }

  asio::awaitable<void> waitRoom(int depth) {
    while (inflight_ >= depth) {
      timer_.expires_at(Clock::time_point::max());
      co_await timer_.async_wait(kTok);
    }
  }

  std::uint64_t sent() const { return sent_; }
  std::uint64_t ok() const { return ok_; }
  std::uint64_t failed() const { return failed_; }
  int inflight() const { return inflight_; }
  void close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::string head_;
  std::size_t size_ = 100;
  std::uint64_t sent_ = 0, ok_ = 0, failed_ = 0;
  int inflight_ = 0;
};

double pct(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1e6;
}

asio::awaitable<void> sleepFor(asio::io_context& io, Clock::duration d) {
  asio::steady_timer t(io, d);
  co_await t.async_wait(kTok);
}

asio::awaitable<void> bench(asio::io_context& io, Options o, int& rc) {
  Totals totals;
  std::vector<std::unique_ptr<Sub>> subs;
  const int wsCount = static_cast<int>(o.subs * o.wsShare + 0.5);
  const long rss0 = o.hubPid ? rssKb(o.hubPid) : 0;
  long rssQuarter = 0;
  const int quarter = o.subs / 4;
  for (int i = 0; i < o.subs; ++i) {
    if (i == quarter && o.mode == "idle") {
      // The first streams also pay for one-time growth (allocator arenas, tables); the
      // cost of each further stream is the slope from here.
      co_await sleepFor(io, std::chrono::milliseconds(500));
      rssQuarter = rssKb(o.hubPid);
    }
    // WebSocket and NDJSON interleaved, so both kinds see the same conditions.
    bool ws = wsCount > 0 && (static_cast<long>(i) * wsCount / o.subs) != (static_cast<long>(i + 1) * wsCount / o.subs);
    subs.push_back(std::make_unique<Sub>(io, ws, totals));
    if (!co_await subs.back()->open(o)) {
      std::fprintf(stderr, "subscriber %d refused or failed\n", i);
      rc = 1;
      co_return;
    }
    asio::co_spawn(io, subs.back()->run(), asio::detached);
  }
  for (int i = 0; i < 500 && !std::all_of(subs.begin(), subs.end(), [](auto& s) { return s->opened(); }); ++i)
    co_await sleepFor(io, std::chrono::milliseconds(10));

  if (o.mode == "idle") {
    co_await sleepFor(io, std::chrono::seconds(1));
    const long rss1 = rssKb(o.hubPid);
    std::printf(
        "idle: %d streams (%d WebSocket, %d NDJSON); hub RSS %ld kB -> %ld kB (%ld kB after %d); "
        "%.1f kB per stream on average, %.1f kB per stream beyond the first %d\n",
        o.subs, wsCount, o.subs - wsCount, rss0, rss1, rssQuarter, quarter, static_cast<double>(rss1 - rss0) / o.subs,
        static_cast<double>(rss1 - rssQuarter) / (o.subs - quarter), quarter);
    for (auto& s : subs) s->close();
    co_return;
  }

  Publisher pub(io);
  if (!co_await pub.open(o)) {
    std::fprintf(stderr, "publisher failed\n");
    rc = 1;
    co_return;
  }
  asio::co_spawn(io, pub.readReplies(), asio::detached);
  totals.latencies.reserve(static_cast<std::size_t>(o.mode == "latency" ? o.rate * o.seconds * o.subs + 1024 : 0));
  totals.record = o.mode == "latency";

  const double cpu0 = cpuSelf(), hub0 = o.hubPid ? cpuOf(o.hubPid) : 0;
  const auto t0 = Clock::now();
  const auto tEnd = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  if (o.mode == "latency") {
    const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
    auto next = t0;
    asio::steady_timer t(io);
    while (next < tEnd) {
      t.expires_at(next);
      co_await t.async_wait(kTok);
      co_await pub.waitRoom(64);
      if (!co_await pub.send()) break;
      next += step;
    }
  } else {
    while (Clock::now() < tEnd) {
      co_await pub.waitRoom(o.depth);
      if (!co_await pub.send()) break;
    }
  }
  const auto tPubEnd = Clock::now();
  // Drain: until every reply and every deliverable record is in, or 5 s without progress.
  std::uint64_t last = totals.delivered;
  for (int idle = 0; idle < 50;) {
    co_await sleepFor(io, std::chrono::milliseconds(100));
    if (totals.delivered == last && pub.inflight() == 0) ++idle;
    else idle = 0;
    last = totals.delivered;
    if (pub.inflight() == 0 && totals.delivered == pub.ok() * static_cast<std::uint64_t>(o.subs)) break;
  }
  const double cpu1 = cpuSelf(), hub1 = o.hubPid ? cpuOf(o.hubPid) : 0;

  const double pubSecs = std::chrono::duration<double>(tPubEnd - t0).count();
  const double recvSecs = static_cast<double>(totals.lastReceipt - t0.time_since_epoch().count()) / 1e9;
  const std::uint64_t expected = pub.ok() * static_cast<std::uint64_t>(o.subs);
  std::printf("%s: %d subscribers (%d WebSocket, %d NDJSON), message %d bytes\n", o.mode.c_str(), o.subs, wsCount,
              o.subs - wsCount, o.size);
  std::printf("  published %" PRIu64 " (%" PRIu64 " refused) in %.2f s = %.0f msg/s\n", pub.ok(), pub.failed(), pubSecs,
              static_cast<double>(pub.ok()) / pubSecs);
  std::printf("  delivered %" PRIu64 " of %" PRIu64 " (lost %" PRIu64 ", %.2f%%) = %.0f records/s\n", totals.delivered,
              expected, expected - totals.delivered,
              expected ? 100.0 * static_cast<double>(expected - totals.delivered) / static_cast<double>(expected) : 0.0,
              static_cast<double>(totals.delivered) / std::max(recvSecs, 1e-9));
  if (o.mode == "latency")
    std::printf("  latency publish->receipt: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", pct(totals.latencies, 50),
                pct(totals.latencies, 99), pct(totals.latencies, 100));
  std::printf("  CPU: client %.2f s (%.0f%% of one core), hub %.2f s (%.0f%%)\n", cpu1 - cpu0,
              100 * (cpu1 - cpu0) / recvSecs, hub1 - hub0, 100 * (hub1 - hub0) / recvSecs);
  pub.close();
  for (auto& s : subs) s->close();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") o.port = std::stoi(v);
    else if (k == "--hub-pid") o.hubPid = std::stoi(v);
    else if (k == "--mode") o.mode = v;
    else if (k == "--subs") o.subs = std::stoi(v);
    else if (k == "--ws-share") o.wsShare = std::stod(v);
    else if (k == "--rate") o.rate = std::stod(v);
    else if (k == "--seconds") o.seconds = std::stod(v);
    else if (k == "--size") o.size = std::stoi(v);
    else if (k == "--depth") o.depth = std::stoi(v);
    else if (k == "--topic") o.topic = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  asio::io_context io(1);
  int rc = 0;
  asio::co_spawn(io, bench(io, o, rc), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "bench failed: %s\n", x.what());
      }
      rc = 1;
    }
    io.stop();
  });
  io.run();
  return rc;
}
