// Load client for live streams: many subscribers (NDJSON and WebSocket) and one publisher in one
// process, so that publish and receipt times come from the same clock. It speaks to the hub and
// to nginx with the nchan module, so that both are measured by the same code in the same run:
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
// Threads: the subscribers are spread round-robin over --threads I/O threads (default 2, one per
// core of the benchmark machine), each with its own io_context, counters and latency samples, so
// that one core's worth of receiving is not the ceiling of what the client can measure. The
// publisher and the control of the run live on the main thread. Subscriber state is touched only
// by its own thread: the control asks a thread for its figures by running a function on it, so
// the receive path needs no atomics or locks.
//
// Every message carries its sequence number and its send time (steady clock, ns, one clock for
// all threads):
//   relay: "<seq>:<ns>:xxx…" (the hub wraps it in a JSON record, nchan sends it as it is)
//   board: {"mat":M,"seq":S,"t":NS,"pad":"xxx…"} (the hub embeds it in a "state" record)
// so each receipt gives a latency sample without clock skew, and losses and reordering are
// counted per subscriber. With --pids the server's CPU time and resident memory are read from
// /proc (the listed processes and their children, so that nginx's workers count).
//
// With --json every result is also printed as one line "RESULT {...}" for the benchmark script.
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
  double idleSeconds = 0;  // idle mode: how long the open streams are then held without traffic
  int size = 100;
  int depth = 32;
  std::string topic = "bench";
  std::string programme;
  int screens = 64;
  int threads = 2;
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

// User plus system time of one thread of this process, in seconds.
double cpuOfClock(clockid_t c) {
  timespec ts{};
  if (clock_gettime(c, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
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

// CPU time and scheduling of every thread of the given processes and their children, from
// /proc/<pid>/task/<tid>/schedstat: nanoseconds on a CPU and the times a thread was put on one
// (for a thread that sleeps in between, its wake-ups).
struct Sched {
  double cpuNs = 0;
  double slices = 0;
};
Sched schedOf(const std::vector<int>& roots) {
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

// Drops `lit` from the front of s; false (s unchanged) when s does not start with it.
bool eat(std::string_view& s, std::string_view lit) {
  if (!startsWith(s, lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

// Reads and drops the decimal number at the front of s.
bool number(std::string_view& s, std::int64_t& v) {
  std::size_t n = 0;
  if (!digits(s, v, n)) return false;
  s.remove_prefix(n);
  return true;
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

// The message records as each server lays them out, read front to back without searching the
// line (the receive side does this hundreds of thousands of times a second). Anything in
// another shape (open, keepalive, a record whose layout changed) returns false and goes to
// parseMessage, so a layout change costs speed, never a receipt.
//   hub topic:   {"event":"message","id":"…","message":"<seq>:<ns>:…
//   hub board:   {"ageMs":N,"d":{"mat":M,"seq":S,"t":NS,…
//   nchan topic: <seq>:<ns>:…           nchan board: {"mat":M,"seq":S,"t":NS,…
bool quickMessage(std::string_view r, bool hub, bool board, std::int64_t& seq, std::int64_t& sent) {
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

// What one I/O thread's subscribers have received. Touched only by that thread; the control
// reads it by running a function on the thread (onWorker), so nothing here is atomic.
struct alignas(64) Totals {
  std::vector<std::int64_t> latencies;  // ns, one per delivered message record while `record`
  std::uint64_t delivered = 0;
  std::uint64_t reordered = 0;  // a sequence number not above the subscriber's previous one
  std::uint64_t searched = 0;   // message records that only the general reader understood
  std::int64_t lastReceipt = 0;
  std::uint64_t keepalives = 0;  // keepalive records, of every stream
  bool record = false;
  // Screen programme: receipts of the "ready" line of the awaited version.
  std::int64_t readyVer = -1;
  int readyCount = 0;
  std::int64_t firstReady = 0, lastReady = 0;
};

enum class StreamKind { kTopic, kBoard, kScreen };

// One subscriber connection and its incremental parser (chunked or plain HTTP body split into
// lines, or WebSocket frames). It lives on one I/O thread: open, run and every accessor are
// called on that thread only.
class Sub {
 public:
  Sub(asio::io_context& io, bool ws, StreamKind kind, int mat, bool hub, Totals& t)
      : sock_(io), ws_(ws), kind_(kind), mat_(mat), hub_(hub), totals_(t) {}

  asio::awaitable<bool> open(const Options& o) {
    auto [ec] = co_await sock_.async_connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.port)}, kTok);
    if (ec) co_return false;
    sock_.set_option(tcp::no_delay(true));
    std::string path;
    switch (kind_) {
      case StreamKind::kTopic:
        path = hub_ ? "/" + o.topic + (ws_ ? "/ws" : "/json") : (ws_ ? "/ws/" : "/sub/") + o.topic;
        break;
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
  std::uint64_t got() const { return got_; }
  std::uint64_t bytes() const { return bytes_; }  // read from the stream's body since it opened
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
      } else if (ver == totals_.readyVer) {
        if (totals_.readyCount++ == 0) totals_.firstReady = at;
        totals_.lastReady = at;
      }
      return;
    }
    std::int64_t seq = 0, sent = 0;
    if (!quickMessage(r, hub_, kind_ == StreamKind::kBoard, seq, sent)) {
      if (!parseMessage(r, seq, sent)) return;
      ++totals_.searched;
    }
    if (got_ > 0 && seq <= lastSeq_) ++totals_.reordered;
    lastSeq_ = seq;
    ++got_;
    ++totals_.delivered;
    totals_.lastReceipt = at;
    if (totals_.record) totals_.latencies.push_back(at - sent);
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
  bool opened_ = false;
  bool ended_ = false;
  bool ready0_ = false;
  bool chunked_ = false;
  std::uint64_t got_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t got0_ = 0;
  std::int64_t lastSeq_ = 0;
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
asio::awaitable<std::uint64_t> sumOver(Workers& ws, F f) {
  std::uint64_t sum = 0;
  for (auto& w : ws)
    sum += co_await onWorker(*w, [&w = *w, &f] { return static_cast<std::uint64_t>(f(w)); });
  co_return sum;
}

std::uint64_t countSubs(Worker& w, bool (*pred)(const Sub&)) {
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

  // Sends one message; for the board case to the next mat in rotation.
  asio::awaitable<bool> send() {
    const bool hub = o_->server == "hub";
    const std::uint64_t seq = seq_++;
    ++sent_;
    int mat = 0;
    body_.clear();
    path_.clear();
    if (o_->kind == "board") {
      mat = static_cast<int>(seq % static_cast<std::uint64_t>(o_->mats)) + 1;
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
        path_ += o_->topic;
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
      path_ += o_->topic;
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
  std::deque<int> mats_;
  std::vector<std::uint64_t> okPerMat_;
  std::uint64_t sent_ = 0, ok_ = 0, failed_ = 0;
  int inflight_ = 0;
  std::string body_, path_, msg_;
};

double pct(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1e6;
}

asio::awaitable<void> sleepFor(Clock::duration d) {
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
};

// Makes, opens and starts one subscriber on the worker's own thread, so that its memory (the
// object, the socket's reactor state, the read buffer) comes from that thread's allocator
// arena: subscribers of different threads then share no cache line that every message writes.
asio::awaitable<bool> openOn(Worker& w, SubPlan p, const Options& o, std::size_t bufSize) {
  w.subs.push_back(std::make_unique<Sub>(w.io, p.ws, p.kind, p.mat, o.server == "hub", w.totals));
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
asio::awaitable<bool> openPlanned(Workers& ws, const std::vector<SubPlan>& plans, const Options& o,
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
asio::awaitable<void> waitOpened(Workers& ws) {
  for (int i = 0; i < 500; ++i) {
    const auto closed =
        co_await sumOver(ws, [](Worker& w) { return countSubs(w, [](const Sub& s) { return !s.opened(); }); });
    if (closed == 0) break;
    co_await sleepFor(std::chrono::milliseconds(10));
  }
}

// Opens every stream of the run, one after the other in this order: topic streams (WebSocket
// and NDJSON interleaved, so both kinds see the same conditions) and then the board streams,
// mat by mat; consecutive streams go to different threads. With `warmed`, every eighth stream
// (so each kind) is opened first and `warmed` is called once those are open, before the rest.
asio::awaitable<bool> openAll(Workers& ws, const Options& o, std::vector<SubPlan>& plans,
                              std::function<void()> warmed = nullptr) {
  const int topicSubs = o.kind == "board" && o.mode != "idle" ? 0 : o.subs;
  const int wsCount = static_cast<int>(topicSubs * o.wsShare + 0.5);
  for (int i = 0; i < topicSubs; ++i) {
    bool wsProto = wsCount > 0 &&
                   (static_cast<long>(i) * wsCount / topicSubs) != (static_cast<long>(i + 1) * wsCount / topicSubs);
    plans.push_back({wsProto, StreamKind::kTopic, 0});
  }
  for (int m = 1; m <= o.mats; ++m)
    for (int i = 0; i < o.perMat; ++i) plans.push_back({false, StreamKind::kBoard, m});
  if (warmed) {
    std::vector<SubPlan> first, rest;
    for (std::size_t i = 0; i < plans.size(); ++i) (i % 8 == 0 ? first : rest).push_back(plans[i]);
    bool ok = co_await openPlanned(ws, first, o, 16384);
    if (!ok) co_return false;
    co_await waitOpened(ws);
    co_await sleepFor(std::chrono::milliseconds(500));
    warmed();
    ok = co_await openPlanned(ws, rest, o, 16384);
    if (!ok) co_return false;
  } else {
    const bool ok = co_await openPlanned(ws, plans, o, 16384);
    if (!ok) co_return false;
  }
  co_await waitOpened(ws);
  // A subscriber is registered before its header or "open" record goes out, but give both
  // servers the same short pause before the first message all the same.
  co_await sleepFor(std::chrono::milliseconds(300));
  co_return true;
}

// What the workers received in one phase, gathered from every thread.
struct Gathered {
  std::vector<std::int64_t> latencies;
  std::uint64_t delivered = 0, reordered = 0, searched = 0;
  std::int64_t lastReceipt = 0;
  int shortSubs = 0;  // subscribers that missed at least one message of this phase
  int ended = 0;
};

// Stops recording and takes each thread's figures; `okPerMat` (board) or `ok` (relay) is what
// every subscriber of that mat or topic should have received.
asio::awaitable<Gathered> gather(Workers& ws, bool board, std::uint64_t ok, std::vector<std::uint64_t> okPerMat) {
  Gathered g;
  for (auto& wp : ws) {
    co_await onWorker(*wp, [&, &w = *wp] {
      w.totals.record = false;
      g.latencies.insert(g.latencies.end(), w.totals.latencies.begin(), w.totals.latencies.end());
      w.totals.latencies = {};
      g.delivered += w.totals.delivered;
      g.reordered += w.totals.reordered;
      g.searched += w.totals.searched;
      g.lastReceipt = std::max(g.lastReceipt, w.totals.lastReceipt);
      for (auto& s : w.subs) {
        const std::uint64_t want = board ? okPerMat[static_cast<std::size_t>(s->mat())] : ok;
        if (s->gotSinceMark() < want) ++g.shortSubs;
        if (s->ended()) ++g.ended;
      }
    });
  }
  co_return g;
}

// One publishing phase: at a fixed rate (latency) or as fast as replies come back (throughput).
asio::awaitable<void> phase(const Options& o, bool latency, Workers& ws, std::size_t nSubs,
                            const std::vector<int>& perMat, std::uint64_t& nextSeq, bool& warmed, int& rc) {
  auto ex = co_await asio::this_coro::executor;
  auto& ctl = static_cast<asio::io_context&>(ex.context());
  Publisher pub(ctl, nextSeq);
  if (!co_await pub.open(o)) {
    std::fprintf(stderr, "publisher failed\n");
    rc = 1;
    co_return;
  }
  asio::co_spawn(ctl, pub.readReplies(), asio::detached);
  auto delivered = [&] { return sumOver(ws, [](Worker& w) { return w.totals.delivered; }); };
  // Warm-up: a server may hand out a stream's header before the subscription has reached
  // every worker (nchan registers it with the channel's owner asynchronously). Messages go out
  // until each subscriber has received one, so no phase counts a subscriber that was not there.
  if (!warmed) {
    auto coldSubs = [&] {
      return sumOver(ws, [](Worker& w) { return countSubs(w, [](const Sub& s) { return s.got() == 0 && !s.ended(); }); });
    };
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      const auto waiting = co_await coldSubs();
      if (waiting == 0) break;
      for (int m = 0; m < std::max(o.mats, 1); ++m)
        if (!co_await pub.send()) break;
      co_await sleepFor(std::chrono::milliseconds(20));
    }
    for (std::uint64_t last = ~0ull;;) {
      const std::uint64_t now = co_await delivered();
      if (now == last && pub.inflight() == 0) break;
      last = now;
      co_await sleepFor(std::chrono::milliseconds(200));
    }
    const auto cold = co_await sumOver(ws, [](Worker& w) { return countSubs(w, [](const Sub& s) { return s.got() == 0; }); });
    if (cold) std::fprintf(stderr, "%ld subscribers received nothing in the warm-up\n", static_cast<long>(cold));
    pub.resetCounts();
    warmed = true;
  }
  for (auto& wp : ws) {
    co_await onWorker(*wp, [&, &w = *wp] {
      w.totals.latencies.clear();
      if (latency) w.totals.latencies.reserve(static_cast<std::size_t>(o.rate * o.seconds * 1.1) * w.subs.size() + 1024);
      w.totals.record = latency;
      w.totals.delivered = 0;
      w.totals.reordered = 0;
      w.totals.searched = 0;
      for (auto& s : w.subs) s->mark();
    });
  }
  const bool board = o.kind == "board";
  auto expected = [&] {
    if (!board) return pub.ok() * nSubs;
    std::uint64_t e = 0;
    for (int m = 1; m <= o.mats; ++m) e += pub.okOn(m) * static_cast<std::uint64_t>(perMat[static_cast<std::size_t>(m)]);
    return e;
  };

  CpuMeter cpu;
  cpu.start(ws);
  const double srv0 = cpuOf(o.pids);
  const auto t0 = Clock::now();
  const auto tEnd = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  if (latency) {
    const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
    auto next = t0;
    asio::steady_timer t(ctl);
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
  std::uint64_t last = co_await delivered();
  for (int idle = 0; idle < 20;) {
    co_await sleepFor(std::chrono::milliseconds(100));
    const std::uint64_t now = co_await delivered();
    if (now == last && pub.inflight() == 0) ++idle;
    else idle = 0;
    last = now;
    if (pub.inflight() == 0 && now >= expected()) break;
  }
  cpu.stop(ws);
  const double srv1 = cpuOf(o.pids);
  const std::uint64_t okAll = pub.ok();
  std::vector<std::uint64_t> okPerMat = pub.okPerMat();
  Gathered g = co_await gather(ws, board, okAll, std::move(okPerMat));

  const double pubSecs = std::chrono::duration<double>(tPubEnd - t0).count();
  const double recvSecs =
      std::max(static_cast<double>(g.lastReceipt - t0.time_since_epoch().count()) / 1e9, pubSecs);
  const std::uint64_t exp = expected();
  const std::uint64_t lost = exp > g.delivered ? exp - g.delivered : 0;
  const char* name = latency ? "latency" : "throughput";
  std::printf("%s: %zu subscribers on %zu I/O threads, message %d bytes\n", name, nSubs, ws.size(), o.size);
  std::printf("  published %" PRIu64 " (%" PRIu64 " refused) in %.2f s = %.0f msg/s\n", pub.ok(), pub.failed(), pubSecs,
              static_cast<double>(pub.ok()) / pubSecs);
  std::printf("  delivered %" PRIu64 " of %" PRIu64 " (lost %" PRIu64 ", %.2f%%; reordered %" PRIu64
              "; streams ended %d, short %d) = %.0f records/s\n",
              g.delivered, exp, lost, exp ? 100.0 * static_cast<double>(lost) / static_cast<double>(exp) : 0.0,
              g.reordered, g.ended, g.shortSubs, static_cast<double>(g.delivered) / recvSecs);
  // The quick reader knows each server's record layout; records it did not recognise mean the
  // layout changed and the receive side is paying for a search per message.
  if (g.searched > 0)
    std::printf("  %" PRIu64 " message records were not in the expected layout (read by searching)\n", g.searched);
  Result res;
  res.add("posts_s", static_cast<double>(pub.ok()) / pubSecs);
  res.add("posts", static_cast<double>(pub.ok()));
  res.add("refused", static_cast<double>(pub.failed()));
  res.add("delivered_s", static_cast<double>(g.delivered) / recvSecs);
  res.add("lost", static_cast<double>(lost));
  res.add("lost_pct", exp ? 100.0 * static_cast<double>(lost) / static_cast<double>(exp) : 0.0);
  res.add("reordered", static_cast<double>(g.reordered));
  res.add("searched", static_cast<double>(g.searched));
  res.add("ended", g.ended);
  res.add("short_subs", g.shortSubs);
  if (latency) {
    const double p50 = pct(g.latencies, 50), p99 = pct(g.latencies, 99), mx = pct(g.latencies, 100);
    std::printf("  latency publish->receipt: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", p50, p99, mx);
    res.add("p50_ms", p50);
    res.add("p99_ms", p99);
    res.add("max_ms", mx);
  }
  cpu.report(recvSecs, srv1 - srv0, res);
  res.print(o, name);
  pub.close();
}

asio::awaitable<void> closeAll(Workers& ws) {
  for (auto& wp : ws)
    co_await onWorker(*wp, [&w = *wp] {
      for (auto& s : w.subs) s->close();
    });
}

asio::awaitable<void> streams(Workers& ws, Options o, int& rc) {
  std::vector<SubPlan> all;
  // Idle memory is the growth per stream once the server has served streams of every kind:
  // the first eighth of the streams pages in the code and the allocator's first arenas, which
  // no further stream costs again; RSS is read after them and after all.
  long rss0 = 0;
  std::function<void()> warmed;
  if (o.mode == "idle") warmed = [&] { rss0 = rssKb(o.pids); };
  if (!co_await openAll(ws, o, all, warmed)) {
    rc = 1;
    co_return;
  }
  if (o.mode == "idle") {
    co_await sleepFor(std::chrono::seconds(1));
    const long rss1 = rssKb(o.pids);
    const std::size_t measured = all.size() - (all.size() + 7) / 8;
    const double per = static_cast<double>(rss1 - rss0) / static_cast<double>(measured);
    std::printf("idle: %zu streams, %zu after the first eighth; server RSS %ld kB -> %ld kB; %.2f kB per stream\n",
                all.size(), measured, rss0, rss1, per);
    Result res;
    res.add("streams", static_cast<double>(all.size()));
    res.add("measured_streams", static_cast<double>(measured));
    res.add("rss0_kb", static_cast<double>(rss0));
    res.add("rss1_kb", static_cast<double>(rss1));
    res.add("kb_per_stream", per);
    if (o.idleSeconds > 0) {
      // The streams held with no traffic: what the server costs then (its CPU time and how
      // often its threads wake), beside the keepalive records that every stream must get.
      const Sched s0 = schedOf(o.pids);
      const std::uint64_t ka0 = co_await sumOver(ws, [](Worker& w) { return w.totals.keepalives; });
      const auto t0 = Clock::now();
      co_await sleepFor(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.idleSeconds)));
      const Sched s1 = schedOf(o.pids);
      const std::uint64_t ka1 = co_await sumOver(ws, [](Worker& w) { return w.totals.keepalives; });
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      const double cpuMs = (s1.cpuNs - s0.cpuNs) / 1e6;
      const double wakes = (s1.slices - s0.slices) / secs;
      const double kas = static_cast<double>(ka1 - ka0) / secs;
      std::printf("held idle %.0f s: server CPU %.1f ms, %.1f wake-ups/s; %.1f keepalive records/s received\n", secs,
                  cpuMs, wakes, kas);
      res.add("idle_s", secs);
      res.add("idle_cpu_ms", cpuMs);
      res.add("idle_wakeups_s", wakes);
      res.add("idle_keepalives_s", kas);
    }
    res.print(o, "idle");
  } else {
    std::vector<int> perMat(static_cast<std::size_t>(o.mats + 1), 0);
    for (const SubPlan& p : all) ++perMat[static_cast<std::size_t>(p.mat)];
    std::uint64_t nextSeq = 0;  // runs on across phases, so that every subscriber sees it rise
    bool warmed = false;
    if (o.mode == "latency" || o.mode == "both") co_await phase(o, true, ws, all.size(), perMat, nextSeq, warmed, rc);
    if (o.mode == "throughput" || o.mode == "both") co_await phase(o, false, ws, all.size(), perMat, nextSeq, warmed, rc);
  }
  co_await closeAll(ws);
}

// The screen programme: screens follow the stream, one programme is posted on the app port;
// times to the reply and to the "ready" line of the new version at every screen.
asio::awaitable<void> screenRun(Workers& ws, Options o, int& rc) {
  const std::vector<SubPlan> plans(static_cast<std::size_t>(o.screens), SubPlan{false, StreamKind::kScreen, 0});
  const bool opened = co_await openPlanned(ws, plans, o, 262144);
  if (!opened) {
    rc = 1;
    co_return;
  }
  auto readyCount = [&] { return sumOver(ws, [](Worker& w) { return w.totals.readyCount; }); };
  for (int i = 0; i < 1000; ++i) {
    const auto waiting =
        co_await sumOver(ws, [](Worker& w) { return countSubs(w, [](const Sub& s) { return !s.ready0(); }); });
    if (waiting == 0) break;
    co_await sleepFor(std::chrono::milliseconds(10));
  }
  const std::string body = readFile(o.programme);
  if (body.empty()) {
    std::fprintf(stderr, "no programme in %s\n", o.programme.c_str());
    rc = 1;
    co_return;
  }
  for (auto& wp : ws) co_await onWorker(*wp, [&w = *wp] { w.totals.readyVer = 1; });  // the first post to a fresh hub
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto [cec] = co_await sock.async_connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.appPort)}, kTok);
  if (cec) {
    rc = 1;
    co_return;
  }
  const std::string head = "POST /hub/screen HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.appPort) + "\r\nX-BV-Hub: 1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  auto bytesRead = [&] {
    return sumOver(ws, [](Worker& w) {
      std::uint64_t n = 0;
      for (const auto& s : w.subs) n += s->bytes();
      return n;
    });
  };
  const std::uint64_t bytes0 = co_await bytesRead();
  CpuMeter cpu;
  cpu.start(ws);
  const double srv0 = cpuOf(o.pids);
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
  for (int i = 0; i < 12000; ++i) {
    const auto ready = co_await readyCount();
    if (ready >= static_cast<std::uint64_t>(o.screens)) break;
    co_await sleepFor(std::chrono::milliseconds(10));
  }
  cpu.stop(ws);
  const double srv1 = cpuOf(o.pids);
  const std::uint64_t bytes1 = co_await bytesRead();
  int ready = 0;
  std::int64_t firstReady = 0, lastReady = 0;
  for (auto& wp : ws)
    co_await onWorker(*wp, [&, &w = *wp] {
      if (w.totals.readyCount == 0) return;
      firstReady = ready == 0 ? w.totals.firstReady : std::min(firstReady, w.totals.firstReady);
      lastReady = std::max(lastReady, w.totals.lastReady);
      ready += w.totals.readyCount;
    });
  const auto b = reply.find("\r\n\r\n");
  std::printf("screen: %zu bytes posted, reply after %.1f ms: %s\n", body.size(), (tReply - t0) / 1e6,
              b == std::string::npos ? "" : reply.substr(b + 4, reply.find('}', b) - b - 3).c_str());
  std::printf("  ready at %d of %d screens; first %.1f ms, last %.1f ms after the post\n", ready, o.screens,
              ready ? (firstReady - t0) / 1e6 : 0.0, ready ? (lastReady - t0) / 1e6 : 0.0);
  Result res;
  res.add("reply_ms", (tReply - t0) / 1e6);
  res.add("ready_screens", ready);
  res.add("first_ready_ms", ready ? (firstReady - t0) / 1e6 : -1);
  res.add("last_ready_ms", ready == o.screens ? (lastReady - t0) / 1e6 : -1);
  // What one screen received for the new version: the size of the file that a plain file
  // server sends to as many clients for comparison.
  res.add("screen_bytes", static_cast<double>(bytes1 - bytes0) / o.screens);
  // 64 screens each read the whole programme: the client copies as many bytes as the hub
  // sends, so its CPU share is shown beside the times.
  const double wall = static_cast<double>(std::max(lastReady, tReply) - t0) / 1e9;
  cpu.report(wall, srv1 - srv0, res);
  res.print(o, "screen");
  if (ready < o.screens) rc = 1;
  co_await closeAll(ws);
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
    else if (k == "--idle-seconds") o.idleSeconds = std::stod(v);
    else if (k == "--size") o.size = std::stoi(v);
    else if (k == "--depth") o.depth = std::stoi(v);
    else if (k == "--topic") o.topic = v;
    else if (k == "--programme") o.programme = v;
    else if (k == "--screens") o.screens = std::stoi(v);
    else if (k == "--threads") o.threads = std::stoi(v);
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
  if (o.threads < 1 || o.threads > 64) {
    std::fprintf(stderr, "--threads is 1 to 64\n");
    return 2;
  }
  if (o.kind == "relay" && o.mode != "idle") o.mats = 0;

  Workers ws;
  for (int i = 0; i < o.threads; ++i) ws.push_back(std::make_unique<Worker>());
  for (auto& wp : ws) {
    wp->thread = std::thread([&w = *wp] { w.io.run(); });
    pthread_getcpuclockid(wp->thread.native_handle(), &wp->cpuClock);
  }
  asio::io_context ctl(1);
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
    ctl.stop();
  };
  if (o.mode == "screen") asio::co_spawn(ctl, screenRun(ws, o, rc), done);
  else asio::co_spawn(ctl, streams(ws, o, rc), done);
  ctl.run();
  // Whatever way the run ended, every subscriber's read ends with its socket, and with the work
  // guard gone each thread's loop then runs dry and returns.
  for (auto& wp : ws) {
    asio::post(wp->io, [&w = *wp] {
      for (auto& s : w.subs) s->close();
    });
    wp->guard.reset();
  }
  for (auto& wp : ws) wp->thread.join();
  return rc;
}
