// The pieces that the load clients share (relay_bench for the single-workload runs, hall_bench
// for the whole hall at once): readings of /proc and of the client's own CPU, the subscriber
// connection with its incremental parser, the I/O threads and the way the control reaches
// them, the keep-alive publisher, latency percentiles and histograms, and the RESULT lines.
// Each program is one translation unit that includes this header once.
#pragma once

#include <boost/asio.hpp>

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

namespace bench {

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
  double idleSeconds = 0;  // idle mode: how long the open streams are then held without traffic
  int size = 100;
  int depth = 32;
  std::string topic = "bench";
  std::string programme;
  int screens = 64;
  int threads = 2;
  bool json = false;
};

inline std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline double cpuSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// User plus system time of one thread of this process, in seconds.
inline double cpuOfClock(clockid_t c) {
  timespec ts{};
  if (clock_gettime(c, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Fields of /proc/<pid>/stat after the command name (field 3 is the state).
inline std::vector<std::string> statFields(int pid) {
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
inline std::vector<int> processTree(const std::vector<int>& roots) {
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

inline double cpuOf(const std::vector<int>& roots) {
  double sum = 0;
  for (int pid : processTree(roots)) {
    auto f = statFields(pid);
    if (f.size() < 13) continue;
    sum += (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return sum;
}

// CPU time and scheduling of every thread of the given processes and their children, from
// /proc/<pid>/task/<tid>/schedstat: nanoseconds on a CPU and the times a thread was put on one
// (for a thread that sleeps in between, its wake-ups).
struct Sched {
  double cpuNs = 0;
  double slices = 0;
};
inline Sched schedOf(const std::vector<int>& roots) {
  Sched s;
  for (int pid : processTree(roots)) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      std::istringstream in(readFile(dir + "/" + e->d_name + "/schedstat"));
      double run = 0, wait = 0, slices = 0;
      if (in >> run >> wait >> slices) {
        s.cpuNs += run;
        s.slices += slices;
      }
    }
    closedir(d);
  }
  return s;
}

inline long rssKb(const std::vector<int>& roots) {
  long sum = 0;
  for (int pid : processTree(roots)) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) sum += std::stol(line.substr(6));
  }
  return sum;
}

// Open descriptors of the given processes and their children (entries of /proc/<pid>/fd).
inline long fdCount(const std::vector<int>& roots) {
  long n = 0;
  for (int pid : processTree(roots)) {
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
      closedir(d);
    }
  }
  return n;
}

inline bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Reads the decimal digits at the start of s; false when there are none.
inline bool digits(std::string_view s, std::int64_t& v, std::size_t& used) {
  v = 0;
  used = 0;
  while (used < s.size() && s[used] >= '0' && s[used] <= '9') v = v * 10 + (s[used++] - '0');
  return used > 0;
}

// Drops `lit` from the front of s; false (s unchanged) when s does not start with it.
inline bool eat(std::string_view& s, std::string_view lit) {
  if (!startsWith(s, lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

// Reads and drops the decimal number at the front of s.
inline bool number(std::string_view& s, std::int64_t& v) {
  std::size_t n = 0;
  if (!digits(s, v, n)) return false;
  s.remove_prefix(n);
  return true;
}

// Sequence number and send time of one message record of either server; false for records
// that carry no message (open, keepalive, a snapshot of an earlier run).
inline bool parseMessage(std::string_view r, std::int64_t& seq, std::int64_t& sent) {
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

// The message records as each server lays them out, read front to back without searching the
// line (the receive side does this hundreds of thousands of times a second). Anything in
// another shape (open, keepalive, a record whose layout changed) returns false and goes to
// parseMessage, so a layout change costs speed, never a receipt.
//   hub topic:   {"event":"message","id":"…","message":"<seq>:<ns>:…
//   hub board:   {"ageMs":N,"d":{"mat":M,"seq":S,"t":NS,…
//   nchan topic: <seq>:<ns>:…           nchan board: {"mat":M,"seq":S,"t":NS,…
inline bool quickMessage(std::string_view r, bool hub, bool board, std::int64_t& seq, std::int64_t& sent) {
  std::int64_t skip = 0;
  if (board) {
    if (hub && !(eat(r, R"({"ageMs":)") && number(r, skip) && eat(r, R"(,"d":)"))) return false;
    return eat(r, R"({"mat":)") && number(r, skip) && eat(r, R"(,"seq":)") && number(r, seq) && eat(r, R"(,"t":)") &&
           number(r, sent);
  }
  if (hub) {
    if (!eat(r, R"({"event":"message","id":")")) return false;
    const auto q = r.find('"');
    if (q == std::string_view::npos) return false;
    r.remove_prefix(q);
    if (!eat(r, R"(","message":")")) return false;
  }
  return number(r, seq) && eat(r, ":") && number(r, sent);
}

// Latencies of a long run in fixed buckets of 10 µs up to 2 s (the last bucket takes everything
// above), so that minutes of receipts cost no more memory than seconds and adding one is a
// store. Empty (and unused) until enable().
struct Histogram {
  static constexpr std::int64_t kStepNs = 10'000;
  static constexpr std::size_t kBuckets = 200'000;
  std::vector<std::uint32_t> n;
  std::uint64_t count = 0;
  std::int64_t max = 0;

  void enable() { n.assign(kBuckets, 0); }
  bool enabled() const { return !n.empty(); }
  void add(std::int64_t ns) {
    const auto b = static_cast<std::size_t>(std::max<std::int64_t>(ns, 0) / kStepNs);
    ++n[std::min(b, kBuckets - 1)];
    ++count;
    max = std::max(max, ns);
  }
  void clear() {
    std::fill(n.begin(), n.end(), 0);
    count = 0;
    max = 0;
  }
  void merge(const Histogram& h) {
    if (h.n.empty()) return;
    if (n.empty()) enable();
    for (std::size_t i = 0; i < kBuckets; ++i) n[i] += h.n[i];
    count += h.count;
    max = std::max(max, h.max);
  }
  // Takes away an earlier reading of the same histogram, leaving what came after it; the
  // maximum stays the one of the whole (no bucket tells the maximum of a part).
  void subtract(const Histogram& h) {
    if (h.n.empty() || n.empty()) return;
    for (std::size_t i = 0; i < kBuckets; ++i) n[i] -= h.n[i];
    count -= h.count;
  }
  // The p-th percentile in ms, as the upper edge of its bucket (the maximum itself for p 100 or
  // for a sample beyond the last bucket).
  double pctMs(double p) const {
    if (count == 0) return 0;
    if (p >= 100) return static_cast<double>(max) / 1e6;
    const auto want = static_cast<std::uint64_t>(p / 100.0 * static_cast<double>(count - 1)) + 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets - 1; ++i) {
      seen += n[i];
      if (seen >= want) return std::min(static_cast<double>((i + 1) * kStepNs), static_cast<double>(max)) / 1e6;
    }
    return static_cast<double>(max) / 1e6;
  }
};

// What one I/O thread's subscribers have received. Touched only by that thread; the control
// reads it by running a function on the thread (onWorker), so nothing here is atomic.
struct alignas(64) Totals {
  std::vector<std::int64_t> latencies;  // ns, one per delivered message record while `record`
  Histogram hist;                       // used instead of `latencies` once enabled
  std::uint64_t delivered = 0;
  std::uint64_t reordered = 0;  // a sequence number not above the subscriber's previous one
  std::uint64_t searched = 0;   // message records that only the general reader understood
  // With `consecutive`, every subscriber's sequence runs 1, 2, 3, … (one publisher per topic or
  // mat): `gaps` counts the numbers it skipped, so a loss shows at the subscriber that had it.
  bool consecutive = false;
  std::uint64_t gaps = 0;
  std::int64_t lastReceipt = 0;
  std::uint64_t keepalives = 0;  // keepalive records, of every stream
  bool record = false;
  // Screen programme: receipts of the "ready" line of the awaited version.
  std::int64_t readyVer = -1;
  int readyCount = 0;
  std::int64_t firstReady = 0, lastReady = 0;
  // Screen programme with `consecutive`: per version, how many screens of this thread gave its
  // "ready" line and when the last of them did.
  std::vector<int> readyN;
  std::vector<std::int64_t> readyAt;
};

enum class StreamKind { kTopic, kBoard, kScreen };

// One subscriber connection and its incremental parser (chunked or plain HTTP body split into
// lines, or WebSocket frames). It lives on one I/O thread: open, run and every accessor are
// called on that thread only.
class Sub {
 public:
  // `topicNo` -1 follows the topic --topic names; n >= 0 the topic "<topic>-<n>".
  Sub(asio::io_context& io, bool ws, StreamKind kind, int mat, bool hub, Totals& t, int topicNo = -1)
      : sock_(io), ws_(ws), kind_(kind), mat_(mat), hub_(hub), totals_(t), topicNo_(topicNo) {}

  asio::awaitable<bool> open(const Options& o) {
    auto [ec] = co_await sock_.async_connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.port)}, kTok);
    if (ec) co_return false;
    sock_.set_option(tcp::no_delay(true));
    std::string path;
    switch (kind_) {
      case StreamKind::kTopic: {
        const std::string topic = topicNo_ < 0 ? o.topic : o.topic + "-" + std::to_string(topicNo_);
        path = hub_ ? "/" + topic + (ws_ ? "/ws" : "/json") : (ws_ ? "/ws/" : "/sub/") + topic;
        break;
      }
      case StreamKind::kBoard:
        path = hub_ ? "/board/" + std::to_string(mat_) + "/json" : "/sub/" + o.topic + "-m" + std::to_string(mat_);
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
    opened_ = !hub_;
    feed(head.data() + end, head.size() - end, nowNs());
    co_return true;
  }

  // Reads until the connection ends, into one buffer allocated here for the whole run.
  asio::awaitable<void> run(std::size_t bufSize) {
    std::vector<char> buf(bufSize);
    for (;;) {
      auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf), kTok);
      if (ec) {
        ended_ = true;
        co_return;
      }
      bytes_ += n;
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
  int topicNo() const { return topicNo_; }
  StreamKind kind() const { return kind_; }
  std::uint64_t got() const { return got_; }
  std::uint64_t bytes() const { return bytes_; }  // read from the stream's body since it opened
  std::int64_t lastSeq() const { return lastSeq_; }
  // Screens: the version of the last "ready" line and how many versions came after the snapshot.
  std::int64_t lastVer() const { return lastVer_; }
  std::uint64_t versions() const { return versions_; }
  // Receipts since the last mark(): a phase marks every subscriber when it starts.
  void mark() { got0_ = got_; }
  std::uint64_t gotSinceMark() const { return got_ - got0_; }

 private:
  void onRecord(std::string_view r, std::int64_t at) {
    if (!opened_) {
      opened_ = startsWith(r, R"({"event":"open")");
      return;
    }
    if (r.size() < 256 && r.find(R"("event":"keepalive")") != std::string_view::npos) {
      ++totals_.keepalives;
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
        lastVer_ = ver;
        return;
      }
      if (ver == totals_.readyVer) {
        if (totals_.readyCount++ == 0) totals_.firstReady = at;
        totals_.lastReady = at;
      }
      // Every post that changes the programme makes a version, and every screen must see each.
      if (ver <= lastVer_) ++totals_.reordered;
      else totals_.gaps += static_cast<std::uint64_t>(ver - lastVer_ - 1);
      lastVer_ = ver;
      ++versions_;
      if (totals_.consecutive && ver >= 0) {
        const auto v = static_cast<std::size_t>(ver);
        if (totals_.readyN.size() <= v) {
          totals_.readyN.resize(v + 1, 0);
          totals_.readyAt.resize(v + 1, 0);
        }
        ++totals_.readyN[v];
        totals_.readyAt[v] = std::max(totals_.readyAt[v], at);
      }
      return;
    }
    std::int64_t seq = 0, sent = 0;
    if (!quickMessage(r, hub_, kind_ == StreamKind::kBoard, seq, sent)) {
      if (!parseMessage(r, seq, sent)) return;
      ++totals_.searched;
    }
    if (totals_.consecutive) {
      // Sequences start at 1, so a first record other than 1 counts what went before it.
      if (seq <= lastSeq_) ++totals_.reordered;
      else totals_.gaps += static_cast<std::uint64_t>(seq - lastSeq_ - 1);
    } else if (got_ > 0 && seq <= lastSeq_) {
      ++totals_.reordered;
    }
    lastSeq_ = seq;
    ++got_;
    ++totals_.delivered;
    totals_.lastReceipt = at;
    if (totals_.hist.enabled()) totals_.hist.add(at - sent);
    else if (totals_.record) totals_.latencies.push_back(at - sent);
  }

  // Splits body bytes into lines; only the first kLineKeep bytes of a line are kept. A line
  // that lies whole in the read buffer is parsed where it is; only one cut by a read boundary
  // is copied (into line_, whose capacity stays after clear(): no allocation per line).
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

  // Server frames are unmasked; each text or binary frame holds one record. The header (2 to
  // 10 bytes) is gathered in a fixed array, since it may be cut by a read boundary.
  void feedWs(const char* p, std::size_t n, std::int64_t at) {
    while (n > 0) {
      if (need_ == 0 && !inFrame_) {  // header
        hdr_[hdrLen_++] = static_cast<unsigned char>(*p++);
        --n;
        if (hdrLen_ < 2) continue;
        const std::size_t code = hdr_[1] & 0x7F;
        const std::size_t hl = code == 126 ? 4 : code == 127 ? 10 : 2;
        if (hdrLen_ < hl) continue;
        std::uint64_t len = code;
        if (code >= 126) {
          len = 0;
          for (std::size_t i = 2; i < hl; ++i) len = (len << 8) | hdr_[i];
        }
        const int op = hdr_[0] & 0x0F;
        hdrLen_ = 0;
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
  bool hub_;
  Totals& totals_;
  int topicNo_;
  bool opened_ = false;
  bool ended_ = false;
  bool ready0_ = false;
  bool chunked_ = false;
  std::uint64_t got_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t got0_ = 0;
  std::int64_t lastSeq_ = 0;
  std::int64_t lastVer_ = -1;
  std::uint64_t versions_ = 0;
  std::string line_;
  int cstate_ = 0;
  bool inExt_ = false;
  std::size_t left_ = 0;
  int skip_ = 0;
  std::array<unsigned char, 10> hdr_{};
  std::size_t hdrLen_ = 0;
  std::uint64_t need_ = 0;
  bool inFrame_ = false;
  bool data_ = true;
};

// One I/O thread: its io_context, the subscribers assigned to it and their totals.
struct Worker {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  Totals totals;
  // With `perKind`, each kind of stream counts into its own totals instead of `totals`, so that
  // a mix of topic, board and screen streams gives figures per kind.
  bool perKind = false;
  std::array<Totals, 3> kinds;
  Totals& totalsFor(StreamKind k) { return perKind ? kinds[static_cast<std::size_t>(k)] : totals; }
  std::vector<std::unique_ptr<Sub>> subs;
  std::thread thread;
  clockid_t cpuClock = CLOCK_THREAD_CPUTIME_ID;
};
using Workers = std::vector<std::unique_ptr<Worker>>;

// Runs f() on the worker's thread and gives back its result on the caller's thread; the
// caller's coroutine is suspended meanwhile, so f may use what the caller's frame holds.
template <class F>
auto onWorker(Worker& w, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      w.io, [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); }, asio::use_awaitable);
}

// The sum over all workers of f(worker), each term computed on its own thread.
template <class F>
inline asio::awaitable<std::uint64_t> sumOver(Workers& ws, F f) {
  std::uint64_t sum = 0;
  for (auto& w : ws)
    sum += co_await onWorker(*w, [&w = *w, &f] { return static_cast<std::uint64_t>(f(w)); });
  co_return sum;
}

inline std::uint64_t countSubs(Worker& w, bool (*pred)(const Sub&)) {
  return static_cast<std::uint64_t>(std::count_if(w.subs.begin(), w.subs.end(), [&](auto& s) { return pred(*s); }));
}

// One keep-alive connection posting messages, with up to `depth` requests in flight. Replies
// come back in request order (HTTP/1.1), so each reply is matched to the mat it was posted to.
// It runs on the control thread; a request is built in buffers kept from one send to the next.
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

  // Posts to this one mat, or this one topic, only, as a referee's phone posts to its own mat;
  // otherwise the kind and topic of the options decide, and board posts rotate over the mats.
  void onlyMat(int mat) { fixedMat_ = mat; }
  void onlyTopic(std::string topic) { topic_ = std::move(topic); }

  // Sends one message; for the board case to the next mat in rotation.
  asio::awaitable<bool> send() {
    const bool hub = o_->server == "hub";
    const std::uint64_t seq = seq_++;
    ++sent_;
    int mat = 0;
    body_.clear();
    path_.clear();
    const std::string& topic = topic_.empty() ? o_->topic : topic_;
    if (fixedMat_ > 0 || (topic_.empty() && o_->kind == "board")) {
      mat = fixedMat_ > 0 ? fixedMat_ : static_cast<int>(seq % static_cast<std::uint64_t>(o_->mats)) + 1;
      body_ += "{\"mat\":";
      put(body_, mat);
      body_ += ",\"seq\":";
      put(body_, seq);
      body_ += ",\"t\":";
      put(body_, nowNs());
      body_ += ",\"pad\":\"";
      body_.resize(std::max(static_cast<std::size_t>(o_->size) - 2, body_.size()), 'x');
      body_ += "\"}";
      if (hub) {
        path_ += "/board/";
        put(path_, mat);
        path_ += "/k/";
        path_ += o_->key;
      } else {
        path_ += "/pub/";
        path_ += topic;
        path_ += "-m";
        put(path_, mat);
      }
    } else {
      put(body_, seq);
      body_ += ':';
      put(body_, nowNs());
      body_ += ':';
      body_.resize(std::max(static_cast<std::size_t>(o_->size), body_.size()), 'x');
      path_ += hub ? "/" : "/pub/";
      path_ += topic;
    }
    msg_.clear();
    msg_ += "POST ";
    msg_ += path_;
    msg_ += " HTTP/1.1\r\nHost: 127.0.0.1:";
    put(msg_, o_->port);
    msg_ += "\r\nContent-Length: ";
    put(msg_, body_.size());
    msg_ += "\r\n\r\n";
    msg_ += body_;
    ++inflight_;
    mats_.push_back(mat);
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(msg_), kTok);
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
          if (auto cl = head.find(name); cl != std::string_view::npos) {
            const auto v = head.substr(cl + name.size());
            std::from_chars(v.data(), v.data() + v.size(), len);
          }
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
  const std::vector<std::uint64_t>& okPerMat() const { return okPerMat_; }
  std::uint64_t failed() const { return failed_; }
  int inflight() const { return inflight_; }
  void close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  template <class N>
  static void put(std::string& s, N v) {
    char b[24];
    const auto r = std::to_chars(b, b + sizeof b, v);
    s.append(b, r.ptr);
  }

  tcp::socket sock_;
  asio::steady_timer timer_;
  std::uint64_t& seq_;
  const Options* o_ = nullptr;
  int fixedMat_ = 0;
  std::string topic_;
  std::deque<int> mats_;
  std::vector<std::uint64_t> okPerMat_;
  std::uint64_t sent_ = 0, ok_ = 0, failed_ = 0;
  int inflight_ = 0;
  std::string body_, path_, msg_;
};

inline double pct(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1e6;
}

inline asio::awaitable<void> sleepFor(Clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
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

// CPU use of the client over one phase: the whole process (every thread, as getrusage counts
// it) and each of its threads, so that one saturated thread shows even when the sum does not.
// start() and stop() are called on the control thread, which is the publisher's.
struct CpuMeter {
  double proc = 0, ctl = 0;
  std::vector<double> io;  // per I/O thread
  void start(Workers& ws) {
    proc = -cpuSelf();
    ctl = -cpuOfClock(CLOCK_THREAD_CPUTIME_ID);
    io.clear();
    for (auto& w : ws) io.push_back(-cpuOfClock(w->cpuClock));
  }
  void stop(Workers& ws) {
    proc += cpuSelf();
    ctl += cpuOfClock(CLOCK_THREAD_CPUTIME_ID);
    for (std::size_t i = 0; i < ws.size(); ++i) io[i] += cpuOfClock(ws[i]->cpuClock);
  }
  // Prints the CPU line and adds the figures to res; `secs` is the phase's wall time.
  void report(double secs, double srvSecs, Result& res) const {
    std::string perThread;
    double busiestIo = 0;
    for (double t : io) {
      busiestIo = std::max(busiestIo, t);
      char b[32];
      std::snprintf(b, sizeof b, " %.0f%%", 100 * t / secs);
      perThread += b;
    }
    std::printf("  CPU: client %.2f s (%.0f%% of one core; control and publisher thread %.0f%%, I/O threads%s), "
                "server %.2f s (%.0f%%)\n",
                proc, 100 * proc / secs, 100 * ctl / secs, perThread.c_str(), srvSecs, 100 * srvSecs / secs);
    res.add("client_cpu_pct", 100 * proc / secs);
    res.add("client_cpu_ctl_pct", 100 * ctl / secs);
    res.add("client_cpu_io_max_pct", 100 * busiestIo / secs);
    res.add("client_threads", static_cast<double>(io.size()));
    res.add("server_cpu_pct", 100 * srvSecs / secs);
  }
};

// What one subscriber follows.
struct SubPlan {
  bool ws;
  StreamKind kind;
  int mat;
  int topicNo;  // -1: the topic of --topic; n: "<topic>-<n>"
};

// Makes, opens and starts one subscriber on the worker's own thread, so that its memory (the
// object, the socket's reactor state, the read buffer) comes from that thread's allocator
// arena: subscribers of different threads then share no cache line that every message writes.
inline asio::awaitable<bool> openOn(Worker& w, SubPlan p, const Options& o, std::size_t bufSize) {
  w.subs.push_back(std::make_unique<Sub>(w.io, p.ws, p.kind, p.mat, o.server == "hub", w.totalsFor(p.kind), p.topicNo));
  Sub& s = *w.subs.back();
  // Each co_await stands in a statement of its own: GCC 12 crashed with one inside the
  // arguments of a call.
  const bool ok = co_await s.open(o);
  if (!ok) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, s.run(bufSize), asio::detached);
  co_return true;
}

// Opens the streams one after the other, the i-th on worker i mod N.
inline asio::awaitable<bool> openPlanned(Workers& ws, const std::vector<SubPlan>& plans, const Options& o,
                                  std::size_t bufSize) {
  for (std::size_t i = 0; i < plans.size(); ++i) {
    Worker& w = *ws[i % ws.size()];
    const bool ok = co_await asio::co_spawn(w.io, openOn(w, plans[i], o, bufSize), asio::use_awaitable);
    if (!ok) {
      std::fprintf(stderr, "subscriber %zu refused or failed\n", i);
      co_return false;
    }
  }
  co_return true;
}

// Waits (bounded) until every stream opened so far has had its opening.
inline asio::awaitable<void> waitOpened(Workers& ws) {
  for (int i = 0; i < 500; ++i) {
    const auto closed =
        co_await sumOver(ws, [](Worker& w) { return countSubs(w, [](const Sub& s) { return !s.opened(); }); });
    if (closed == 0) break;
    co_await sleepFor(std::chrono::milliseconds(10));
  }
}


inline asio::awaitable<void> closeAll(Workers& ws) {
  for (auto& wp : ws)
    co_await onWorker(*wp, [&w = *wp] {
      for (auto& s : w.subs) s->close();
    });
}

// A comma-separated list of numbers ("12,34" or "500,1000").
template <class T>
std::vector<T> commaList(const std::string& v) {
  std::vector<T> out;
  std::istringstream in(v);
  std::string p;
  while (std::getline(in, p, ','))
    if (!p.empty()) out.push_back(static_cast<T>(std::stod(p)));
  return out;
}

// The command line of a load client: "--name value" pairs and the lone --json. Each pair goes
// first to `own` (the program's own options; true when it took the pair), then to the options
// every client shares. 0, or 2 after a message on an unknown option or a missing value.
inline int parseOptions(int argc, char** argv, Options& o,
                        const std::function<bool(const std::string&, const std::string&)>& own) {
  for (int i = 1; i < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--json") {
      o.json = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n", k.c_str());
      return 2;
    }
    const std::string v = argv[i + 1];
    if (own(k, v)) continue;
    if (k == "--port") o.port = std::stoi(v);
    else if (k == "--app-port") o.appPort = std::stoi(v);
    else if (k == "--pids" || k == "--hub-pid") o.pids = commaList<int>(v);
    else if (k == "--mats") o.mats = std::stoi(v);
    else if (k == "--per-mat") o.perMat = std::stoi(v);
    else if (k == "--key") o.key = v;
    else if (k == "--size") o.size = std::stoi(v);
    else if (k == "--depth") o.depth = std::stoi(v);
    else if (k == "--subs") o.subs = std::stoi(v);
    else if (k == "--topic") o.topic = v;
    else if (k == "--programme") o.programme = v;
    else if (k == "--screens") o.screens = std::stoi(v);
    else if (k == "--threads") o.threads = std::stoi(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.threads < 1 || o.threads > 64) {
    std::fprintf(stderr, "--threads is 1 to 64\n");
    return 2;
  }
  return 0;
}

// Runs every worker's I/O loop on a thread of its own, whose CPU clock the figures read.
inline void startWorkers(Workers& ws) {
  for (auto& wp : ws) {
    wp->thread = std::thread([&w = *wp] { w.io.run(); });
    pthread_getcpuclockid(wp->thread.native_handle(), &wp->cpuClock);
  }
}

}  // namespace bench
