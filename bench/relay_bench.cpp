// Load client for live streams: many subscribers (NDJSON and WebSocket) and one publisher, all
// in one thread of this process so that publish and receipt times come from the same clock.
// It speaks to the hub and to nginx with the nchan module, so that both are measured by the
// same code in the same run:
//
//   relay_bench --server hub   --port P --pids PID --mode latency    --subs 400 --rate 50 --seconds 10
//   relay_bench --server nchan --port P --pids PID --mode throughput --subs 400 --ws-share 1 --depth 32
//   relay_bench --server hub   --port P --pids PID --mode both --kind board --mats 30 --per-mat 16 --key K
//   relay_bench --server hub   --port P --pids PID --mode idle --subs 400 --ws-share 0.5 --mats 30 --per-mat 16
//   relay_bench --server hub   --port P --pids PID --mode screen --app-port A --programme FILE --screens 64
//
// Routes per server:
//   hub:   POST /<topic>, GET /<topic>/json, GET /<topic>/ws;
//          POST /board/<mat>/k/<key>, GET /board/<mat>/json; GET /screen/json, POST /hub/screen
//   nchan: POST /pub/<channel>, GET /sub/<channel> (raw stream, one message per line),
//          GET /ws/<channel>; one channel "<topic>-m<mat>" per mat for the board case
//
// Every message carries its sequence number and its send time (steady clock, ns):
//   relay: "<seq>:<ns>:xxx…" (the hub wraps it in a JSON record, nchan sends it as it is)
//   board: {"mat":M,"seq":S,"t":NS,"pad":"xxx…"} (the hub embeds it in a "state" record)
// so each receipt gives a latency sample without clock skew, and losses and reordering are
// counted per subscriber. With --pids the server's CPU time and resident memory are read from
// /proc (the listed processes and their children, so that nginx's workers count).
//
// With --json every result is also printed as one line "RESULT {...}" for the benchmark script.
#include <boost/asio.hpp>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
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

// Only the start of a record is looked at; longer lines (slide chunks of 30 kB) are counted but
// not copied, so the client stays cheap next to the server it measures.
constexpr std::size_t kLineKeep = 512;

struct Options {
  std::string server = "hub";  // hub | nchan
  int port = 47816;
  int appPort = 0;
  std::vector<int> pids;
  std::string mode = "latency";  // latency | throughput | both | idle | screen
  std::string kind = "relay";    // relay | board
  int subs = 400;
  double wsShare = 0.5;
  int mats = 0;
  int perMat = 16;
  std::string key;
  double rate = 50;
  double seconds = 10;
  int size = 100;
  int depth = 32;
  std::string topic = "bench";
  std::string programme;
  int screens = 64;
  bool json = false;
};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double cpuSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Fields of /proc/<pid>/stat after the command name (field 3 is the state).
std::vector<std::string> statFields(int pid) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> out;
  auto close = s.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  while (in >> field) out.push_back(field);
  return out;
}

// The given processes and their direct children (nginx: master and workers).
std::vector<int> processTree(const std::vector<int>& roots) {
  std::vector<int> out = roots;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      const int pid = std::atoi(e->d_name);
      auto f = statFields(pid);
      if (f.size() < 2) continue;
      const int ppid = std::atoi(f[1].c_str());
      if (std::find(roots.begin(), roots.end(), ppid) != roots.end() &&
          std::find(out.begin(), out.end(), pid) == out.end())
        out.push_back(pid);
    }
    closedir(d);
  }
  return out;
}

double cpuOf(const std::vector<int>& roots) {
  double sum = 0;
  for (int pid : processTree(roots)) {
    auto f = statFields(pid);
    if (f.size() < 13) continue;
    sum += (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return sum;
}

long rssKb(const std::vector<int>& roots) {
  long sum = 0;
  for (int pid : processTree(roots)) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) sum += std::stol(line.substr(6));
  }
  return sum;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Reads the decimal digits at the start of s; false when there are none.
bool digits(std::string_view s, std::int64_t& v, std::size_t& used) {
  v = 0;
  used = 0;
  while (used < s.size() && s[used] >= '0' && s[used] <= '9') v = v * 10 + (s[used++] - '0');
  return used > 0;
}

// Sequence number and send time of one message record of either server; false for records
// that carry no message (open, keepalive, a snapshot of an earlier run).
bool parseMessage(std::string_view r, std::int64_t& seq, std::int64_t& sent) {
  std::size_t n = 0;
  if (auto p = r.find("\"seq\":"); p != std::string_view::npos) {  // board document
    if (!digits(r.substr(p + 6), seq, n)) return false;
    auto t = r.find("\"t\":", p + 6 + n);
    return t != std::string_view::npos && digits(r.substr(t + 4), sent, n);
  }
  if (startsWith(r, R"({"event":")")) {
    if (!startsWith(r, R"({"event":"message")")) return false;
    auto m = r.find(R"("message":")");
    if (m == std::string_view::npos) return false;
    r.remove_prefix(m + 11);
  }
  if (!digits(r, seq, n) || n >= r.size() || r[n] != ':') return false;
  r.remove_prefix(n + 1);
  return digits(r, sent, n);
}

struct Totals {
  std::vector<std::int64_t> latencies;  // ns, one per delivered message record
  std::uint64_t delivered = 0;
  std::uint64_t reordered = 0;  // a sequence number not above the subscriber's previous one
  std::uint64_t nextSeq = 0;    // runs on across phases, so that every subscriber sees it rise
  bool warmed = false;
  std::int64_t lastReceipt = 0;
  bool record = true;
  // Screen programme: receipts of the "ready" line of the awaited version.
  std::int64_t readyVer = -1;
  int readyCount = 0;
  std::int64_t firstReady = 0, lastReady = 0;
};

enum class StreamKind { kTopic, kBoard, kScreen };

// One subscriber connection and its incremental parser (chunked or plain HTTP body split into
// lines, or WebSocket frames).
class Sub {
 public:
  Sub(asio::io_context& io, bool ws, StreamKind kind, int mat, Totals& t)
      : sock_(io), ws_(ws), kind_(kind), mat_(mat), totals_(t) {}

  asio::awaitable<bool> open(const Options& o) {
    auto [ec] = co_await sock_.async_connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.port)}, kTok);
    if (ec) co_return false;
    sock_.set_option(tcp::no_delay(true));
    const bool hub = o.server == "hub";
    std::string path;
    switch (kind_) {
      case StreamKind::kTopic:
        path = hub ? "/" + o.topic + (ws_ ? "/ws" : "/json") : (ws_ ? "/ws/" : "/sub/") + o.topic;
        break;
      case StreamKind::kBoard:
        path = hub ? "/board/" + std::to_string(mat_) + "/json" : "/sub/" + o.topic + "-m" + std::to_string(mat_);
        break;
      case StreamKind::kScreen:
        path = "/screen/json";
        break;
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) + "\r\n";
    if (ws_)
      req +=
          "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    req += "\r\n";
    auto [wec, wn] = co_await asio::async_write(sock_, asio::buffer(req), kTok);
    if (wec) co_return false;
    std::string head;
    auto [rec, rn] = co_await asio::async_read_until(sock_, asio::dynamic_buffer(head), "\r\n\r\n", kTok);
    if (rec) co_return false;
    const auto end = head.find("\r\n\r\n") + 4;
    if (head.compare(0, 12, ws_ ? "HTTP/1.1 101" : "HTTP/1.1 200") != 0) {
      std::fprintf(stderr, "refused: %s\n", head.substr(0, head.find("\r\n")).c_str());
      co_return false;
    }
    std::string lower = head.substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return std::tolower(c); });
    chunked_ = lower.find("transfer-encoding: chunked") != std::string::npos;
    // nchan sends nothing of its own before the first message: the stream counts as open once
    // its header is in. The hub's streams begin with an "open" record.
    opened_ = !hub;
    feed(head.data() + end, head.size() - end, nowNs());
    co_return true;
  }

  asio::awaitable<void> run(std::size_t bufSize) {
    std::vector<char> buf(bufSize);
    for (;;) {
      auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf), kTok);
      if (ec) {
        ended_ = true;
        co_return;
      }
      feed(buf.data(), n, nowNs());
    }
  }

  void close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }
  bool opened() const { return opened_; }
  bool ended() const { return ended_; }
  bool ready0() const { return ready0_; }
  int mat() const { return mat_; }
  std::uint64_t got() const { return got_; }

 private:
  void onRecord(std::string_view r, std::int64_t at) {
    if (!opened_) {
      opened_ = startsWith(r, R"({"event":"open")");
      return;
    }
    if (kind_ == StreamKind::kScreen) {
      constexpr std::string_view kReady = R"({"event":"ready","ver":)";
      if (!startsWith(r, kReady)) return;
      std::int64_t ver = 0;
      std::size_t n = 0;
      digits(r.substr(kReady.size()), ver, n);
      if (!ready0_) {
        ready0_ = true;  // the snapshot that every new screen gets first
      } else if (ver == totals_.readyVer) {
        if (totals_.readyCount++ == 0) totals_.firstReady = at;
        totals_.lastReady = at;
      }
      return;
    }
    std::int64_t seq = 0, sent = 0;
    if (!parseMessage(r, seq, sent)) return;
    if (got_ > 0 && seq <= lastSeq_) ++totals_.reordered;
    lastSeq_ = seq;
    ++got_;
    ++totals_.delivered;
    totals_.lastReceipt = at;
    if (totals_.record) totals_.latencies.push_back(at - sent);
  }

  // Splits body bytes into lines; only the first kLineKeep bytes of a line are kept.
  void lines(const char* p, const char* e, std::int64_t at) {
    while (p < e) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
      const char* stop = nl ? nl : e;
      if (line_.empty() && nl && static_cast<std::size_t>(nl - p) <= kLineKeep) {
        onRecord(std::string_view(p, static_cast<std::size_t>(nl - p)), at);
      } else {
        const std::size_t room = kLineKeep > line_.size() ? kLineKeep - line_.size() : 0;
        line_.append(p, std::min(room, static_cast<std::size_t>(stop - p)));
        if (nl) {
          onRecord(line_, at);
          line_.clear();
        }
      }
      p = nl ? nl + 1 : e;
    }
  }

  void feed(const char* p, std::size_t n, std::int64_t at) {
    if (ws_) feedWs(p, n, at);
    else if (chunked_) feedChunked(p, n, at);
    else lines(p, p + n, at);
  }

  // Chunked transfer: size line (maybe with extensions), data, CRLF.
  void feedChunked(const char* p, std::size_t n, std::int64_t at) {
    while (n > 0) {
      switch (cstate_) {
        case 0:  // size line
          if (*p == '\n') {
            cstate_ = left_ ? 1 : 3;
            inExt_ = false;
          } else if (*p == ';') {
            inExt_ = true;
          } else if (*p != '\r' && !inExt_) {
            int d = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (std::tolower(*p) - 'a' + 10);
            left_ = left_ * 16 + static_cast<std::size_t>(d);
          }
          ++p, --n;
          break;
        case 1: {  // data
          std::size_t m = std::min(left_, n);
          lines(p, p + m, at);
          p += m;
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

  // Server frames are unmasked; each text or binary frame holds one record.
  void feedWs(const char* p, std::size_t n, std::int64_t at) {
    while (n > 0) {
      if (need_ == 0 && !inFrame_) {  // header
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
        const int op = hdr_[0] & 0x0F;
        hdr_.clear();
        data_ = op == 1 || op == 2 || op == 0;
        if (len == 0) continue;
        need_ = len;
        inFrame_ = true;
        continue;
      }
      std::size_t m = std::min<std::uint64_t>(need_, n);
      if (data_) {
        if (line_.empty() && m == need_) {
          onRecord(std::string_view(p, std::min(m, kLineKeep)), at);
        } else {
          const std::size_t room = kLineKeep > line_.size() ? kLineKeep - line_.size() : 0;
          line_.append(p, std::min(room, m));
          if (m == need_) {
            onRecord(line_, at);
            line_.clear();
          }
        }
      }
      need_ -= m;
      p += m;
      n -= m;
      if (need_ == 0) inFrame_ = false;
    }
  }

  tcp::socket sock_;
  bool ws_;
  StreamKind kind_;
  int mat_;
  Totals& totals_;
  bool opened_ = false;
  bool ended_ = false;
  bool ready0_ = false;
  bool chunked_ = false;
  std::uint64_t got_ = 0;
  std::int64_t lastSeq_ = 0;
  std::string line_;
  int cstate_ = 0;
  bool inExt_ = false;
  std::size_t left_ = 0;
  int skip_ = 0;
  std::vector<unsigned char> hdr_;
  std::uint64_t need_ = 0;
  bool inFrame_ = false;
  bool data_ = true;
};

// One keep-alive connection posting messages, with up to `depth` requests in flight. Replies
// come back in request order (HTTP/1.1), so each reply is matched to the mat it was posted to.
class Publisher {
 public:
  Publisher(asio::io_context& io, std::uint64_t& seq) : sock_(io), timer_(io), seq_(seq) {}

  asio::awaitable<bool> open(const Options& o) {
    auto [ec] = co_await sock_.async_connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.port)}, kTok);
    if (ec) co_return false;
    sock_.set_option(tcp::no_delay(true));
    o_ = &o;
    okPerMat_.assign(static_cast<std::size_t>(std::max(o.mats, 0) + 1), 0);
    co_return true;
  }

  // Sends one message; for the board case to the next mat in rotation.
  asio::awaitable<bool> send() {
    const bool hub = o_->server == "hub";
    const std::uint64_t seq = seq_++;
    ++sent_;
    std::string body, path;
    int mat = 0;
    if (o_->kind == "board") {
      mat = static_cast<int>(seq % static_cast<std::uint64_t>(o_->mats)) + 1;
      body = "{\"mat\":" + std::to_string(mat) + ",\"seq\":" + std::to_string(seq) + ",\"t\":" + std::to_string(nowNs()) +
             ",\"pad\":\"";
      body.resize(std::max(static_cast<std::size_t>(o_->size) - 2, body.size()), 'x');
      body += "\"}";
      path = hub ? "/board/" + std::to_string(mat) + "/k/" + o_->key : "/pub/" + o_->topic + "-m" + std::to_string(mat);
    } else {
      body = std::to_string(seq) + ":" + std::to_string(nowNs()) + ":";
      body.resize(std::max(static_cast<std::size_t>(o_->size), body.size()), 'x');
      path = hub ? "/" + o_->topic : "/pub/" + o_->topic;
    }
    std::string msg = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o_->port) + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    ++inflight_;
    mats_.push_back(mat);
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(msg), kTok);
    co_return !ec;
  }

  // Reads replies until the socket closes; counts 2xx replies and wakes a waiting sender.
  asio::awaitable<void> readReplies() {
    std::string buf;
    std::vector<char> tmp(65536);
    for (;;) {
      auto [ec, n] = co_await sock_.async_read_some(asio::buffer(tmp), kTok);
      if (ec) co_return;
      buf.append(tmp.data(), n);
      std::size_t at = 0;
      for (;;) {
        auto end = buf.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        std::string_view head(buf.data() + at, end - at);
        std::size_t len = 0;
        for (std::string_view name : {"Content-Length: ", "content-length: "})
          if (auto cl = head.find(name); cl != std::string_view::npos) len = std::stoul(std::string(head.substr(cl + 16, 12)));
        if (buf.size() < end + 4 + len) break;
        const bool ok = head.size() > 10 && head.compare(0, 9, "HTTP/1.1 ") == 0 && head[9] == '2';
        const int mat = mats_.empty() ? 0 : mats_.front();
        if (!mats_.empty()) mats_.pop_front();
        if (ok) {
          ++ok_;
          if (mat > 0 && static_cast<std::size_t>(mat) < okPerMat_.size()) ++okPerMat_[static_cast<std::size_t>(mat)];
        } else {
          if (failed_++ == 0)
            std::fprintf(stderr, "publish refused: %s\n", std::string(head.substr(0, head.find("\r\n"))).c_str());
        }
        at = end + 4 + len;
        --inflight_;
        timer_.cancel();
      }
      buf.erase(0, at);
    }
  }

  asio::awaitable<void> waitRoom(int depth) {
    while (inflight_ >= depth) {
      timer_.expires_at(Clock::time_point::max());
      co_await timer_.async_wait(kTok);
    }
  }

  // Forgets what the warm-up posted, once all of its replies are in.
  void resetCounts() {
    sent_ = ok_ = failed_ = 0;
    std::fill(okPerMat_.begin(), okPerMat_.end(), 0);
  }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t ok() const { return ok_; }
  std::uint64_t okOn(int mat) const { return okPerMat_[static_cast<std::size_t>(mat)]; }
  std::uint64_t failed() const { return failed_; }
  int inflight() const { return inflight_; }
  void close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::uint64_t& seq_;
  const Options* o_ = nullptr;
  std::deque<int> mats_;
  std::vector<std::uint64_t> okPerMat_;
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

// Key=value pairs collected for the one-line machine-readable result.
struct Result {
  std::string fields;
  void add(const char* k, double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.6g", v);
    fields += (fields.empty() ? "" : ",") + std::string("\"") + k + "\":" + b;
  }
  void print(const Options& o, const char* phase) const {
    if (o.json) std::printf("RESULT {\"phase\":\"%s\",%s}\n", phase, fields.c_str());
    std::fflush(stdout);
  }
};

// Opens every stream of the run: topic streams (WebSocket and NDJSON interleaved, so both kinds
// see the same conditions) and then the board streams, mat by mat.
asio::awaitable<bool> openAll(asio::io_context& io, const Options& o, Totals& totals,
                              std::vector<std::unique_ptr<Sub>>& subs) {
  const int topicSubs = o.kind == "board" && o.mode != "idle" ? 0 : o.subs;
  const int wsCount = static_cast<int>(topicSubs * o.wsShare + 0.5);
  for (int i = 0; i < topicSubs; ++i) {
    bool ws = wsCount > 0 &&
              (static_cast<long>(i) * wsCount / topicSubs) != (static_cast<long>(i + 1) * wsCount / topicSubs);
    subs.push_back(std::make_unique<Sub>(io, ws, StreamKind::kTopic, 0, totals));
  }
  for (int m = 1; m <= o.mats; ++m)
    for (int i = 0; i < o.perMat; ++i) subs.push_back(std::make_unique<Sub>(io, false, StreamKind::kBoard, m, totals));
  for (std::size_t i = 0; i < subs.size(); ++i) {
    if (!co_await subs[i]->open(o)) {
      std::fprintf(stderr, "subscriber %zu refused or failed\n", i);
      co_return false;
    }
    asio::co_spawn(io, subs[i]->run(16384), asio::detached);
  }
  for (int i = 0; i < 500 && !std::all_of(subs.begin(), subs.end(), [](auto& s) { return s->opened(); }); ++i)
    co_await sleepFor(io, std::chrono::milliseconds(10));
  // A subscriber is registered before its header or "open" record goes out, but give both
  // servers the same short pause before the first message all the same.
  co_await sleepFor(io, std::chrono::milliseconds(300));
  co_return true;
}

// One publishing phase: at a fixed rate (latency) or as fast as replies come back (throughput).
asio::awaitable<void> phase(asio::io_context& io, const Options& o, bool latency, Totals& totals,
                            std::vector<std::unique_ptr<Sub>>& subs, int& rc) {
  Publisher pub(io, totals.nextSeq);
  if (!co_await pub.open(o)) {
    std::fprintf(stderr, "publisher failed\n");
    rc = 1;
    co_return;
  }
  asio::co_spawn(io, pub.readReplies(), asio::detached);
  // Warm-up: a server may hand out a stream's header before the subscription has reached
  // every worker (nchan registers it with the channel's owner asynchronously). Messages go out
  // until each subscriber has received one, so no phase counts a subscriber that was not there.
  if (!totals.warmed) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until &&
           !std::all_of(subs.begin(), subs.end(), [](auto& s) { return s->got() > 0 || s->ended(); })) {
      for (int m = 0; m < std::max(o.mats, 1); ++m)
        if (!co_await pub.send()) break;
      co_await sleepFor(io, std::chrono::milliseconds(20));
    }
    for (std::uint64_t last = ~0ull; last != totals.delivered || pub.inflight() > 0;) {
      last = totals.delivered;
      co_await sleepFor(io, std::chrono::milliseconds(200));
    }
    const auto cold = std::count_if(subs.begin(), subs.end(), [](auto& s) { return s->got() == 0; });
    if (cold) std::fprintf(stderr, "%ld subscribers received nothing in the warm-up\n", static_cast<long>(cold));
    pub.resetCounts();
    totals.warmed = true;
  }
  totals.latencies.clear();
  totals.latencies.reserve(latency ? static_cast<std::size_t>(o.rate * o.seconds * 1.1) * subs.size() + 1024 : 0);
  totals.record = latency;
  totals.delivered = 0;
  totals.reordered = 0;
  std::vector<int> perMat(static_cast<std::size_t>(o.mats + 1), 0);
  for (auto& s : subs) ++perMat[static_cast<std::size_t>(s->mat())];
  const bool board = o.kind == "board";
  auto expected = [&] {
    if (!board) return pub.ok() * subs.size();
    std::uint64_t e = 0;
    for (int m = 1; m <= o.mats; ++m) e += pub.okOn(m) * static_cast<std::uint64_t>(perMat[static_cast<std::size_t>(m)]);
    return e;
  };

  std::vector<std::uint64_t> got0;
  for (auto& s : subs) got0.push_back(s->got());
  const double cpu0 = cpuSelf(), srv0 = cpuOf(o.pids);
  const auto t0 = Clock::now();
  const auto tEnd = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  if (latency) {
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
  // Drain: until every reply and every deliverable record is in, or 2 s without progress.
  std::uint64_t last = totals.delivered;
  for (int idle = 0; idle < 20;) {
    co_await sleepFor(io, std::chrono::milliseconds(100));
    if (totals.delivered == last && pub.inflight() == 0) ++idle;
    else idle = 0;
    last = totals.delivered;
    if (pub.inflight() == 0 && totals.delivered >= expected()) break;
  }
  const double cpu1 = cpuSelf(), srv1 = cpuOf(o.pids);

  const double pubSecs = std::chrono::duration<double>(tPubEnd - t0).count();
  const double recvSecs =
      std::max(static_cast<double>(totals.lastReceipt - t0.time_since_epoch().count()) / 1e9, pubSecs);
  const std::uint64_t exp = expected();
  const std::uint64_t lost = exp > totals.delivered ? exp - totals.delivered : 0;
  int shortSubs = 0;  // subscribers that missed at least one message of this phase
  for (std::size_t i = 0; i < subs.size(); ++i) {
    const std::uint64_t want = board ? pub.okOn(subs[i]->mat()) : pub.ok();
    if (subs[i]->got() - got0[i] < want) ++shortSubs;
  }
  const int ended = static_cast<int>(std::count_if(subs.begin(), subs.end(), [](auto& s) { return s->ended(); }));
  const char* name = latency ? "latency" : "throughput";
  std::printf("%s: %zu subscribers, message %d bytes\n", name, subs.size(), o.size);
  std::printf("  published %" PRIu64 " (%" PRIu64 " refused) in %.2f s = %.0f msg/s\n", pub.ok(), pub.failed(), pubSecs,
              static_cast<double>(pub.ok()) / pubSecs);
  std::printf("  delivered %" PRIu64 " of %" PRIu64 " (lost %" PRIu64 ", %.2f%%; reordered %" PRIu64
              "; streams ended %d, short %d) = %.0f records/s\n",
              totals.delivered, exp, lost, exp ? 100.0 * static_cast<double>(lost) / static_cast<double>(exp) : 0.0,
              totals.reordered, ended, shortSubs, static_cast<double>(totals.delivered) / recvSecs);
  Result res;
  res.add("posts_s", static_cast<double>(pub.ok()) / pubSecs);
  res.add("posts", static_cast<double>(pub.ok()));
  res.add("refused", static_cast<double>(pub.failed()));
  res.add("delivered_s", static_cast<double>(totals.delivered) / recvSecs);
  res.add("lost", static_cast<double>(lost));
  res.add("lost_pct", exp ? 100.0 * static_cast<double>(lost) / static_cast<double>(exp) : 0.0);
  res.add("reordered", static_cast<double>(totals.reordered));
  res.add("ended", ended);
  res.add("short_subs", shortSubs);
  if (latency) {
    const double p50 = pct(totals.latencies, 50), p99 = pct(totals.latencies, 99), mx = pct(totals.latencies, 100);
    std::printf("  latency publish->receipt: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", p50, p99, mx);
    res.add("p50_ms", p50);
    res.add("p99_ms", p99);
    res.add("max_ms", mx);
  }
  std::printf("  CPU: client %.2f s (%.0f%% of one core), server %.2f s (%.0f%%)\n", cpu1 - cpu0,
              100 * (cpu1 - cpu0) / recvSecs, srv1 - srv0, 100 * (srv1 - srv0) / recvSecs);
  res.add("client_cpu_pct", 100 * (cpu1 - cpu0) / recvSecs);
  res.add("server_cpu_pct", 100 * (srv1 - srv0) / recvSecs);
  res.print(o, name);
  pub.close();
}

asio::awaitable<void> streams(asio::io_context& io, Options o, int& rc) {
  Totals totals;
  std::vector<std::unique_ptr<Sub>> subs;
  const long rss0 = rssKb(o.pids);
  if (!co_await openAll(io, o, totals, subs)) {
    rc = 1;
    co_return;
  }
  if (o.mode == "idle") {
    co_await sleepFor(io, std::chrono::seconds(1));
    const long rss1 = rssKb(o.pids);
    const double per = static_cast<double>(rss1 - rss0) / static_cast<double>(subs.size());
    std::printf("idle: %zu streams; server RSS %ld kB -> %ld kB; %.2f kB per stream\n", subs.size(), rss0, rss1, per);
    Result res;
    res.add("streams", static_cast<double>(subs.size()));
    res.add("rss0_kb", static_cast<double>(rss0));
    res.add("rss1_kb", static_cast<double>(rss1));
    res.add("kb_per_stream", per);
    res.print(o, "idle");
  } else {
    if (o.mode == "latency" || o.mode == "both") co_await phase(io, o, true, totals, subs, rc);
    if (o.mode == "throughput" || o.mode == "both") co_await phase(io, o, false, totals, subs, rc);
  }
  for (auto& s : subs) s->close();
}

// The screen programme: screens follow the stream, one programme is posted on the app port;
// times to the reply and to the "ready" line of the new version at every screen.
asio::awaitable<void> screenRun(asio::io_context& io, Options o, int& rc) {
  Totals totals;
  std::vector<std::unique_ptr<Sub>> subs;
  for (int i = 0; i < o.screens; ++i) {
    subs.push_back(std::make_unique<Sub>(io, false, StreamKind::kScreen, 0, totals));
    if (!co_await subs.back()->open(o)) {
      rc = 1;
      co_return;
    }
    asio::co_spawn(io, subs.back()->run(262144), asio::detached);
  }
  for (int i = 0; i < 1000 && !std::all_of(subs.begin(), subs.end(), [](auto& s) { return s->ready0(); }); ++i)
    co_await sleepFor(io, std::chrono::milliseconds(10));
  const std::string body = readFile(o.programme);
  if (body.empty()) {
    std::fprintf(stderr, "no programme in %s\n", o.programme.c_str());
    rc = 1;
    co_return;
  }
  totals.readyVer = 1;  // the first post to a fresh hub
  tcp::socket sock(io);
  auto [cec] = co_await sock.async_connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.appPort)}, kTok);
  if (cec) {
    rc = 1;
    co_return;
  }
  const std::string head = "POST /hub/screen HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.appPort) + "\r\nX-BV-Hub: 1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const double cpu0 = cpuSelf(), srv0 = cpuOf(o.pids);
  const std::int64_t t0 = nowNs();
  auto [wec, wn] = co_await asio::async_write(sock, std::array{asio::buffer(head), asio::buffer(body)}, kTok);
  std::string reply;
  auto [rec, rn] = co_await asio::async_read_until(sock, asio::dynamic_buffer(reply), "}", kTok);
  const std::int64_t tReply = nowNs();
  if (wec || rec) {
    std::fprintf(stderr, "programme post failed: %s\n", (wec ? wec : rec).message().c_str());
    rc = 1;
    co_return;
  }
  for (int i = 0; i < 12000 && totals.readyCount < o.screens; ++i) co_await sleepFor(io, std::chrono::milliseconds(10));
  const double cpu1 = cpuSelf(), srv1 = cpuOf(o.pids);
  const auto b = reply.find("\r\n\r\n");
  std::printf("screen: %zu bytes posted, reply after %.1f ms: %s\n", body.size(), (tReply - t0) / 1e6,
              b == std::string::npos ? "" : reply.substr(b + 4, reply.find('}', b) - b - 3).c_str());
  std::printf("  ready at %d of %d screens; first %.1f ms, last %.1f ms after the post\n", totals.readyCount,
              o.screens, totals.readyCount ? (totals.firstReady - t0) / 1e6 : 0.0,
              totals.readyCount ? (totals.lastReady - t0) / 1e6 : 0.0);
  std::printf("  CPU: client %.2f s, server %.2f s\n", cpu1 - cpu0, srv1 - srv0);
  Result res;
  res.add("reply_ms", (tReply - t0) / 1e6);
  res.add("ready_screens", totals.readyCount);
  res.add("first_ready_ms", totals.readyCount ? (totals.firstReady - t0) / 1e6 : -1);
  res.add("last_ready_ms", totals.readyCount == o.screens ? (totals.lastReady - t0) / 1e6 : -1);
  // 64 screens each read the whole programme: the client copies as many bytes as the hub
  // sends, so its CPU share is shown beside the times.
  const double wall = static_cast<double>(std::max(totals.lastReady, tReply) - t0) / 1e9;
  res.add("client_cpu_pct", 100 * (cpu1 - cpu0) / wall);
  res.add("server_cpu_pct", 100 * (srv1 - srv0) / wall);
  res.print(o, "screen");
  if (totals.readyCount < o.screens) rc = 1;
  for (auto& s : subs) s->close();
}

std::vector<int> parsePids(const std::string& v) {
  std::vector<int> out;
  std::istringstream in(v);
  std::string p;
  while (std::getline(in, p, ','))
    if (!p.empty()) out.push_back(std::stoi(p));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--json") {
      o.json = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n", k.c_str());
      return 2;
    }
    std::string v = argv[i + 1];
    if (k == "--server") o.server = v;
    else if (k == "--port") o.port = std::stoi(v);
    else if (k == "--app-port") o.appPort = std::stoi(v);
    else if (k == "--pids" || k == "--hub-pid") o.pids = parsePids(v);
    else if (k == "--mode") o.mode = v;
    else if (k == "--kind") o.kind = v;
    else if (k == "--subs") o.subs = std::stoi(v);
    else if (k == "--ws-share") o.wsShare = std::stod(v);
    else if (k == "--mats") o.mats = std::stoi(v);
    else if (k == "--per-mat") o.perMat = std::stoi(v);
    else if (k == "--key") o.key = v;
    else if (k == "--rate") o.rate = std::stod(v);
    else if (k == "--seconds") o.seconds = std::stod(v);
    else if (k == "--size") o.size = std::stoi(v);
    else if (k == "--depth") o.depth = std::stoi(v);
    else if (k == "--topic") o.topic = v;
    else if (k == "--programme") o.programme = v;
    else if (k == "--screens") o.screens = std::stoi(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.server != "hub" && o.server != "nchan") {
    std::fprintf(stderr, "--server is hub or nchan\n");
    return 2;
  }
  if (o.kind == "board" && o.mats < 1) {
    std::fprintf(stderr, "the board case needs --mats\n");
    return 2;
  }
  if (o.kind == "relay" && o.mode != "idle") o.mats = 0;
  asio::io_context io(1);
  int rc = 0;
  auto done = [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "bench failed: %s\n", x.what());
      }
      rc = 1;
    }
    io.stop();
  };
  if (o.mode == "screen") asio::co_spawn(io, screenRun(io, o, rc), done);
  else asio::co_spawn(io, streams(io, o, rc), done);
  io.run();
  return rc;
}
