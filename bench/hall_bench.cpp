// Load client for the whole hall at once: every kind of stream the hub serves, at its caps, in
// one process, while the scoreboards' post rate goes up step by step (capacity) or stays at a
// tournament's pace for a long time (soak):
//
//   hall_bench --mode capacity --port P --app-port A --pids PID --key K --programme FILE --apk NAME
//   hall_bench --mode soak --soak-seconds 600 --port P --app-port A --pids PID --key K --programme FILE --apk NAME
//
// What runs, all of it against one hub:
//   - 16 board streams on each of 30 mats (GET /board/<mat>/json), and one keep-alive connection
//     per mat posting that mat's states with its key (POST /board/<mat>/k/<key>), as the mat's
//     referee phone does; the posts rotate over the mats at the rate of the step;
//   - 400 topic subscribers over 20 topics ("<topic>-0" … "-19"), half NDJSON, half WebSocket,
//     each topic published at --topic-rate messages/s from a connection of its own;
//   - 64 hall screens (GET /screen/json) following a programme that is posted in full once and
//     then again every --screen-every seconds with one slide's date changed, so that each post
//     makes a version whose slide travels again and whose "ready" line every screen must see;
//   - the phone page (GET /) and an APK download (GET /apk/<name>) together at --phone-rate
//     requests/s, on two keep-alive connections, one request at a time on each.
//
// Every publisher numbers its own posts 1, 2, 3, …, so each subscriber checks that it saw every
// number of its mat or topic in order (a skipped number is a loss, one not above the previous a
// reordering), and each screen that its versions follow each other without a gap.
//
// capacity: board post rates from --steps (posts/s over all mats together), each for --step-seconds,
//   until a step fails: board p99 latency (from the POST's write to each screen's receipt) above
//   --p99-limit ms, any board state, relay message or programme version lost, a stream ended,
//   a post refused, or the rate not reached. Reports the largest rate that held, with the hub's
//   CPU and RSS and this client's CPU (all threads, and the busiest) at that step.
// soak: --soak-rate posts/s per mat for --soak-seconds; the hub's RSS and open descriptors every
//   --sample-every seconds, their largest deviation from the reading at the end of the first
//   minute, and what every stream received of what was accepted.
//
// Threads: the streams are spread over --threads I/O threads; the publishers, the screen
// programme, the phone requests and the control share the main thread (the CPU line shows
// each thread, so a saturated one shows). With --json the figures also go out as
// "RESULT {...}" lines for bench/bench.sh; each capacity step prints a "STEP {...}" line.
#include "bench_common.hpp"

#include <cmath>
#include <optional>

namespace {

using namespace bench;

struct HallOptions {
  Options o;  // port, app port, pids, mats, screens per mat, key, post size, depth, threads, topic
  std::string mode = "capacity";
  int topics = 20;
  double topicRate = 50;
  std::vector<double> steps = {500, 1000, 2000, 3000, 5000, 7000, 10000, 14000, 20000};
  double stepSeconds = 10;
  double p99Limit = 50;
  double soakRate = 5;
  double soakSeconds = 600;
  double sampleEvery = 10;
  double screenEvery = 10;
  double phoneRate = 10;
  std::string apk;
};

double secsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Waits until `until` in slices of at most 100 ms, so that a loop of long periods (a programme
// post every 10 s) ends soon after `going` turns false.
asio::awaitable<void> sleepWhile(Clock::time_point until, const bool& going) {
  while (going && Clock::now() < until)
    co_await sleepFor(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(100)));
}

// Posts at a set rate over a set of keep-alive connections, in turn, each with at most `depth`
// requests in flight. A post whose turn finds every connection full waits for room; more than
// 100 ms of waiting posts are given up (counted), so a rate that the hub or this client cannot
// take shows as a lower rate of posts, never as a backlog that grows without bound.
class Pacer {
 public:
  Pacer(asio::io_context& io, std::vector<Publisher*> pubs, int depth)
      : timer_(io), pubs_(std::move(pubs)), depth_(depth) {}

  void setRate(double r) {
    rate_ = r;
    base_ = Clock::now();
    done_ = 0;
  }
  void stop() { running_ = false; }
  bool finished() const { return finished_; }
  std::uint64_t givenUp() const { return givenUp_; }
  bool failed() const { return failed_; }

  asio::awaitable<void> run() {
    while (running_) {
      if (rate_ > 0) {
        const auto due = static_cast<std::uint64_t>(rate_ * secsSince(base_));
        const auto room = static_cast<std::uint64_t>(rate_ * 0.1) + 1;
        if (due > done_ + room) {
          givenUp_ += due - done_ - room;
          done_ = due - room;
        }
        while (done_ < due && running_ && rate_ > 0) {
          Publisher* p = nullptr;
          for (std::size_t i = 0; i < pubs_.size() && !p; ++i) {
            Publisher* c = pubs_[next_++ % pubs_.size()];
            if (c->inflight() < depth_) p = c;
          }
          if (!p) break;
          const bool ok = co_await p->send();
          if (!ok) failed_ = true;
          ++done_;
        }
      }
      // A tick of 1 ms while posting; a paused pacer looks again every 10 ms.
      timer_.expires_after(std::chrono::milliseconds(rate_ > 0 ? 1 : 10));
      co_await timer_.async_wait(kTok);
    }
    finished_ = true;
  }

 private:
  asio::steady_timer timer_;
  std::vector<Publisher*> pubs_;
  int depth_;
  double rate_ = 0;
  Clock::time_point base_ = Clock::now();
  std::uint64_t done_ = 0, givenUp_ = 0;
  std::size_t next_ = 0;
  bool running_ = true, finished_ = false, failed_ = false;
};

// One HTTP/1.1 reply read from a keep-alive connection: its status, its body's length, and the
// first `keep` bytes of the body. `buf` carries bytes read beyond one reply over to the next.
struct Reply {
  int status = 0;
  std::uint64_t bytes = 0;
  std::string body;
};

asio::awaitable<bool> readMore(tcp::socket& s, std::string& buf) {
  char tmp[65536];
  auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), kTok);
  if (ec) co_return false;
  buf.append(tmp, n);
  co_return true;
}

asio::awaitable<std::optional<Reply>> readReply(tcp::socket& s, std::string& buf, std::size_t keep) {
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!co_await readMore(s, buf)) co_return std::nullopt;
  Reply r;
  std::string head = buf.substr(0, end);
  std::transform(head.begin(), head.end(), head.begin(), [](char c) { return std::tolower(c); });
  if (head.size() > 12 && startsWith(head, "http/1.1 ")) r.status = std::atoi(head.c_str() + 9);
  std::size_t pos = end + 4;
  const auto take = [&](const char* p, std::size_t n) {
    r.bytes += n;
    if (r.body.size() < keep) r.body.append(p, std::min(n, keep - r.body.size()));
  };
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      std::size_t e;
      while ((e = buf.find("\r\n", pos)) == std::string::npos)
        if (!co_await readMore(s, buf)) co_return std::nullopt;
      const std::size_t size = std::strtoul(buf.c_str() + pos, nullptr, 16);
      pos = e + 2;
      while (buf.size() < pos + size + 2)
        if (!co_await readMore(s, buf)) co_return std::nullopt;
      take(buf.data() + pos, size);
      pos += size + 2;
      if (size == 0) break;
    }
    buf.erase(0, pos);
    co_return r;
  }
  std::uint64_t len = 0;
  if (auto cl = head.find("content-length:"); cl != std::string::npos)
    len = std::strtoull(head.c_str() + cl + 15, nullptr, 10);
  const std::size_t have = std::min<std::uint64_t>(len, buf.size() - pos);
  take(buf.data() + pos, have);
  buf.erase(0, pos + have);
  std::vector<char> tmp(65536);
  while (r.bytes < len) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), kTok);
    if (ec) co_return std::nullopt;
    const std::size_t use = std::min<std::uint64_t>(n, len - r.bytes);
    take(tmp.data(), use);
    if (use < n) buf.append(tmp.data() + use, n - use);
  }
  co_return r;
}

asio::awaitable<bool> connectTo(tcp::socket& s, int port) {
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, kTok);
  if (ec) co_return false;
  s.set_option(tcp::no_delay(true));
  co_return true;
}

// Requests of phones on the hall network: one path, one request at a time on a keep-alive
// connection (a new one after a failure), at a fixed rate. A reply counts when its status is
// 200, its body is whole and, when `mustHold` is given, the body's start holds it.
struct PhoneStats {
  std::uint64_t ok = 0, failed = 0, bytes = 0;
  std::int64_t maxNs = 0;
};

asio::awaitable<void> phoneLoop(int port, std::string path, std::string mustHold, double rate, const bool& running,
                                PhoneStats& st, bool& finished) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<tcp::socket> s;
  std::string buf;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAccept-Language: en-US\r\nUser-Agent: bench-phone\r\n\r\n";
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  auto next = Clock::now();
  asio::steady_timer t(ex);
  while (running) {
    t.expires_at(next);
    co_await t.async_wait(kTok);
    next += step;
    if (Clock::now() > next + std::chrono::seconds(1)) next = Clock::now();  // behind: no burst to catch up
    if (!s) {
      s.emplace(ex);
      buf.clear();
      const bool connected = co_await connectTo(*s, port);
      if (!connected) {
        ++st.failed;
        s.reset();
        continue;
      }
    }
    const std::int64_t t0 = nowNs();
    auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(req), kTok);
    std::optional<Reply> r;
    if (!wec) r = co_await readReply(*s, buf, 65536);
    const bool good = r && r->status == 200 && (mustHold.empty() || r->body.find(mustHold) != std::string::npos);
    if (good) {
      ++st.ok;
      st.bytes += r->bytes;
      st.maxNs = std::max(st.maxNs, nowNs() - t0);
    } else {
      if (st.failed++ == 0)
        std::fprintf(stderr, "phone request %s failed (status %d)\n", path.c_str(), r ? r->status : 0);
      if (!r) s.reset();
    }
  }
  finished = true;
}

// The hall screen's programme: posted in full once, then again and again with one slide's date
// changed, which makes a new version in which that slide's SVG travels again. The slides' "at"
// values are found once and rewritten in place, so a post costs no copy of the programme.
class Programme {
 public:
  bool load(const std::string& path) {
    body_ = readFile(path);
    constexpr std::string_view kAt = R"("at":")";
    for (std::size_t p = body_.find(kAt); p != std::string::npos; p = body_.find(kAt, p + 1)) {
      const std::size_t v = p + kAt.size();
      if (body_.find('"', v) == v + 20) at_.push_back(v);  // 2026-03-14T10:07:00Z
    }
    return !body_.empty() && !at_.empty();
  }
  std::size_t size() const { return body_.size(); }
  std::size_t slides() const { return at_.size(); }

  // Changes the date of slide n mod the slide count to one that post n alone gives it.
  void change(std::uint64_t n) {
    char d[64];
    std::snprintf(d, sizeof d, "2026-04-%02uT%02u:%02u:%02uZ", static_cast<unsigned>(1 + n / 86400 % 28),
                  static_cast<unsigned>(n / 3600 % 24), static_cast<unsigned>(n / 60 % 60), static_cast<unsigned>(n % 60));
    std::memcpy(body_.data() + at_[n % at_.size()], d, 20);
  }

  // Posts the programme on the app port; the version it made, or -1.
  asio::awaitable<std::int64_t> post(int appPort) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    const bool connected = co_await connectTo(s, appPort);
    if (!connected) co_return -1;
    const std::string head = "POST /hub/screen HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(appPort) +
                             "\r\nX-BV-Hub: 1\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body_.size()) + "\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(s, std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(body_)}, kTok);
    if (wec) co_return -1;
    std::string buf;
    auto r = co_await readReply(s, buf, 256);
    if (!r || r->status != 200) co_return -1;
    std::int64_t ver = -1;
    std::size_t n = 0;
    if (auto v = r->body.find("\"ver\":"); v != std::string::npos) digits(std::string_view(r->body).substr(v + 6), ver, n);
    co_return ver;
  }

 private:
  std::string body_;
  std::vector<std::size_t> at_;
};

// Gives the hub the mats' key on the app port, as the app does: a key stays valid for 10 minutes
// after it was last given, so a run longer than that gives it again every minute.
asio::awaitable<bool> grantKeys(const Options& o) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  const bool connected = co_await connectTo(s, o.appPort);
  if (!connected) co_return false;
  std::string body = "{\"keys\":{";
  for (int m = 1; m <= o.mats; ++m) body += (m > 1 ? ",\"" : "\"") + std::to_string(m) + "\":\"" + o.key + "\"";
  body += "}}";
  const std::string req = "POST /hub/boardkeys HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.appPort) +
                          "\r\nX-BV-Hub: 1\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), kTok);
  if (wec) co_return false;
  std::string buf;
  auto r = co_await readReply(s, buf, 256);
  co_return r && r->status == 200;
}

asio::awaitable<void> keysLoop(const Options& o, const bool& running, bool& finished) {
  for (auto next = Clock::now() + std::chrono::seconds(60); running; next += std::chrono::seconds(60)) {
    co_await sleepWhile(next, running);
    if (!running) break;
    const bool ok = co_await grantKeys(o);
    if (!ok) std::fprintf(stderr, "giving the board keys again failed\n");
  }
  finished = true;
}

// Versions of the programme and when each post was written, by version.
struct ScreenPosts {
  std::int64_t lastVer = 0;
  std::uint64_t posts = 0, failed = 0;
  std::vector<std::int64_t> postedAt;
  void note(std::int64_t ver, std::int64_t at) {
    if (ver < 0) {
      ++failed;
      return;
    }
    ++posts;
    lastVer = ver;
    if (postedAt.size() <= static_cast<std::size_t>(ver)) postedAt.resize(static_cast<std::size_t>(ver) + 1, 0);
    postedAt[static_cast<std::size_t>(ver)] = at;
  }
};

asio::awaitable<void> screenLoop(Programme& prog, const HallOptions& h, ScreenPosts& sp, const bool& running,
                                 bool& finished) {
  const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(h.screenEvery));
  auto next = Clock::now() + every;
  for (std::uint64_t n = 1; running; ++n) {
    co_await sleepWhile(next, running);
    next += every;
    if (!running) break;
    prog.change(n);
    const std::int64_t t0 = nowNs();
    const std::int64_t ver = co_await prog.post(h.o.appPort);
    sp.note(ver, t0);
  }
  finished = true;
}

// What the streams of one kind received over a window, gathered from every I/O thread.
struct KindFigures {
  Histogram hist;
  std::uint64_t delivered = 0, gaps = 0, reordered = 0, searched = 0;
  int ended = 0;
};

// Takes (and, with `reset`, clears) each thread's totals of one kind.
asio::awaitable<KindFigures> takeKind(Workers& ws, StreamKind k, bool reset) {
  KindFigures f;
  for (auto& wp : ws)
    co_await onWorker(*wp, [&, &w = *wp] {
      Totals& t = w.totalsFor(k);
      f.hist.merge(t.hist);
      f.delivered += t.delivered;
      f.gaps += t.gaps;
      f.reordered += t.reordered;
      f.searched += t.searched;
      for (auto& s : w.subs)
        if (s->kind() == k && s->ended()) ++f.ended;
      if (reset) {
        t.hist.clear();
        t.delivered = t.gaps = t.reordered = t.searched = 0;
      }
    });
  co_return f;
}

// Per version: screens that gave its "ready" line, and when the last of them did.
struct Readiness {
  std::vector<int> n;
  std::vector<std::int64_t> at;
};

asio::awaitable<Readiness> readiness(Workers& ws) {
  Readiness r;
  for (auto& wp : ws)
    co_await onWorker(*wp, [&, &w = *wp] {
      const Totals& t = w.totalsFor(StreamKind::kScreen);
      if (r.n.size() < t.readyN.size()) {
        r.n.resize(t.readyN.size(), 0);
        r.at.resize(t.readyN.size(), 0);
      }
      for (std::size_t v = 0; v < t.readyN.size(); ++v) {
        r.n[v] += t.readyN[v];
        r.at[v] = std::max(r.at[v], t.readyAt[v]);
      }
    });
  co_return r;
}

// Screens whose last "ready" line is older than version `ver`.
asio::awaitable<std::uint64_t> screensBehind(Workers& ws, std::int64_t ver) {
  std::uint64_t n = 0;
  for (auto& wp : ws)
    n += co_await onWorker(*wp, [&, &w = *wp] {
      std::uint64_t c = 0;
      for (auto& s : w.subs)
        if (s->kind() == StreamKind::kScreen && s->lastVer() < ver) ++c;
      return c;
    });
  co_return n;
}

// The longest time from a version's post to its "ready" line at the last screen, over the
// versions from..to that every screen has; -1 when there is none.
double slowestVersionMs(const Readiness& r, const ScreenPosts& sp, std::int64_t from, std::int64_t to, int screens) {
  double worst = -1;
  for (std::int64_t v = std::max<std::int64_t>(from, 1); v <= to; ++v) {
    const auto i = static_cast<std::size_t>(v);
    if (i >= r.n.size() || i >= sp.postedAt.size() || r.n[i] < screens || sp.postedAt[i] == 0) continue;
    worst = std::max(worst, static_cast<double>(r.at[i] - sp.postedAt[i]) / 1e6);
  }
  return worst;
}

std::uint64_t sumOk(const std::vector<std::unique_ptr<Publisher>>& pubs) {
  std::uint64_t n = 0;
  for (auto& p : pubs) n += p->ok();
  return n;
}
std::uint64_t sumFailed(const std::vector<std::unique_ptr<Publisher>>& pubs) {
  std::uint64_t n = 0;
  for (auto& p : pubs) n += p->failed();
  return n;
}
std::vector<std::uint64_t> counts(const std::vector<std::unique_ptr<Publisher>>& pubs) {
  std::vector<std::uint64_t> v;
  for (auto& p : pubs) v.push_back(p->ok());
  return v;
}
int sumInflight(const std::vector<std::unique_ptr<Publisher>>& pubs) {
  int n = 0;
  for (auto& p : pubs) n += p->inflight();
  return n;
}

struct Hall {
  HallOptions h;
  Workers& ws;
  // Publishers, each with its own sequence: board[m-1] posts to mat m, relay[i] to topic i.
  std::vector<std::uint64_t> boardSeq, relaySeq;
  std::vector<std::unique_ptr<Publisher>> board, relay;
  std::unique_ptr<Pacer> boardPacer, relayPacer;
  Programme prog;
  ScreenPosts sp;
  std::int64_t snapVer = 0;  // the version of the screens' snapshot, before the first post
  PhoneStats page, apk;
  // The background loops share `running`; each sets its flag when it has ended (a flag is
  // false only while its loop runs), so that nothing they use is gone before they end.
  bool running = true;
  bool pageDone = true, apkDone = true, screenDone = true, keysDone = true;
  std::vector<int> perMat;

  Hall(HallOptions ho, Workers& w) : h(std::move(ho)), ws(w) {}

  // Board states that every board stream should have received since the publishers' counts
  // were last reset, and the streams that received fewer.
  asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> boardExpected() {
    // The counts are copied here, on the control thread that updates them, for the I/O threads.
    const std::vector<std::uint64_t> ok = counts(board);
    std::uint64_t e = 0;
    for (int m = 1; m <= h.o.mats; ++m)
      e += ok[static_cast<std::size_t>(m - 1)] * static_cast<std::uint64_t>(perMat[static_cast<std::size_t>(m)]);
    std::uint64_t shortSubs = 0;
    for (auto& wp : ws)
      shortSubs += co_await onWorker(*wp, [&, &w = *wp] {
        std::uint64_t c = 0;
        for (auto& s : w.subs)
          if (s->kind() == StreamKind::kBoard && s->gotSinceMark() < ok[static_cast<std::size_t>(s->mat() - 1)]) ++c;
        return c;
      });
    co_return std::pair{e, shortSubs};
  }

  asio::awaitable<std::uint64_t> boardDelivered() {
    co_return co_await sumOver(ws, [](Worker& w) { return w.totalsFor(StreamKind::kBoard).delivered; });
  }

  // Until every board post has its reply and every state has reached its screens, or 2 s
  // without progress.
  asio::awaitable<void> drainBoard() {
    std::uint64_t last = co_await boardDelivered();
    for (int idle = 0; idle < 40;) {
      co_await sleepFor(std::chrono::milliseconds(50));
      const std::uint64_t now = co_await boardDelivered();
      const int inflight = sumInflight(board);
      if (now == last && inflight == 0) ++idle;
      else idle = 0;
      last = now;
      if (inflight == 0) {
        std::uint64_t want = 0;
        for (int m = 1; m <= h.o.mats; ++m)
          want += board[static_cast<std::size_t>(m - 1)]->ok() * static_cast<std::uint64_t>(perMat[static_cast<std::size_t>(m)]);
        if (now >= want) break;
      }
    }
  }

  asio::awaitable<bool> open() {
    Options& o = h.o;
    std::vector<SubPlan> streams, screens;
    // Each topic gets as many NDJSON as WebSocket subscribers: rounds over the topics alternate.
    for (int i = 0; i < o.subs; ++i) streams.push_back({(i / h.topics) % 2 == 1, StreamKind::kTopic, 0, i % h.topics});
    perMat.assign(static_cast<std::size_t>(o.mats + 1), 0);
    for (int m = 1; m <= o.mats; ++m)
      for (int i = 0; i < o.perMat; ++i) {
        streams.push_back({false, StreamKind::kBoard, m, -1});
        ++perMat[static_cast<std::size_t>(m)];
      }
    for (int i = 0; i < o.screens; ++i) screens.push_back({false, StreamKind::kScreen, 0, -1});
    bool ok = co_await openPlanned(ws, streams, o, 16384);
    if (ok) ok = co_await openPlanned(ws, screens, o, 262144);
    if (!ok) co_return false;
    co_await waitOpened(ws);
    for (int i = 0; i < 1000; ++i) {
      const auto waiting =
          co_await sumOver(ws, [](Worker& w) { return countSubs(w, [](const Sub& s) { return s.kind() == StreamKind::kScreen && !s.ready0(); }); });
      if (waiting == 0) break;
      co_await sleepFor(std::chrono::milliseconds(10));
    }
    std::printf("streams: %d topic subscribers on %d topics, %d board streams on %d mats, %d screens, on %zu I/O threads\n",
                o.subs, h.topics, o.mats * o.perMat, o.mats, o.screens, ws.size());

    auto ex = co_await asio::this_coro::executor;
    auto& ctl = static_cast<asio::io_context&>(ex.context());
    const bool keys = co_await grantKeys(o);
    if (!keys) {
      std::fprintf(stderr, "the board keys were not accepted\n");
      co_return false;
    }
    keysDone = false;
    asio::co_spawn(ctl, keysLoop(o, running, keysDone), asio::detached);
    boardSeq.assign(static_cast<std::size_t>(o.mats), 1);
    relaySeq.assign(static_cast<std::size_t>(h.topics), 1);
    for (int m = 1; m <= o.mats; ++m) {
      board.push_back(std::make_unique<Publisher>(ctl, boardSeq[static_cast<std::size_t>(m - 1)]));
      board.back()->onlyMat(m);
    }
    for (int i = 0; i < h.topics; ++i) {
      relay.push_back(std::make_unique<Publisher>(ctl, relaySeq[static_cast<std::size_t>(i)]));
      relay.back()->onlyTopic(o.topic + "-" + std::to_string(i));
    }
    for (auto* list : {&board, &relay})
      for (auto& p : *list) {
        const bool opened = co_await p->open(o);
        if (!opened) {
          std::fprintf(stderr, "publisher failed to connect\n");
          co_return false;
        }
        asio::co_spawn(ctl, p->readReplies(), asio::detached);
      }
    std::vector<Publisher*> bp, rp;
    for (auto& p : board) bp.push_back(p.get());
    for (auto& p : relay) rp.push_back(p.get());
    boardPacer = std::make_unique<Pacer>(ctl, bp, o.depth);
    relayPacer = std::make_unique<Pacer>(ctl, rp, o.depth);
    asio::co_spawn(ctl, boardPacer->run(), asio::detached);
    asio::co_spawn(ctl, relayPacer->run(), asio::detached);

    // The whole programme once, before anything else runs: 64 copies of it cross to the screens.
    if (!prog.load(o.programme)) {
      std::fprintf(stderr, "no programme with slides in %s\n", o.programme.c_str());
      co_return false;
    }
    const std::int64_t t0 = nowNs();
    const std::int64_t ver = co_await prog.post(o.appPort);
    sp.note(ver, t0);
    if (ver < 1) {
      std::fprintf(stderr, "the programme post failed\n");
      co_return false;
    }
    snapVer = ver - 1;
    for (int i = 0; i < 6000; ++i) {
      const auto behind = co_await screensBehind(ws, ver);
      if (behind == 0) break;
      co_await sleepFor(std::chrono::milliseconds(10));
    }
    const Readiness r = co_await readiness(ws);
    std::printf("programme: %zu bytes, %zu slides; version %" PRId64 " at every screen after %.0f ms\n", prog.size(),
                prog.slides(), ver, slowestVersionMs(r, sp, ver, ver, o.screens));

    relayPacer->setRate(h.topicRate * h.topics);
    screenDone = false;
    asio::co_spawn(ctl, screenLoop(prog, h, sp, running, screenDone), asio::detached);
    if (h.phoneRate > 0) {
      // The page must offer the APK that the other phone downloads.
      pageDone = false;
      asio::co_spawn(ctl, phoneLoop(o.port, "/", h.apk.empty() ? "" : "apk/" + h.apk, h.phoneRate / 2, running, page, pageDone),
                     asio::detached);
      if (!h.apk.empty()) {
        apkDone = false;
        asio::co_spawn(ctl, phoneLoop(o.port, "/apk/" + h.apk, "", h.phoneRate / 2, running, apk, apkDone), asio::detached);
      }
    }
    // The relay and the screens settle before the first measured window.
    co_await sleepFor(std::chrono::seconds(2));
    co_return true;
  }

  // One window of board posts at `rate` for `secs`, then the board drain; its figures go into
  // `res`. Answers why the window failed, or an empty text when it held.
  asio::awaitable<std::string> window(double rate, double secs, Result& res, const char* label) {
    Options& o = h.o;
    for (auto& p : board) p->resetCounts();
    for (auto& wp : ws)
      co_await onWorker(*wp, [&w = *wp] {
        for (auto& s : w.subs)
          if (s->kind() == StreamKind::kBoard) s->mark();
      });
    co_await takeKind(ws, StreamKind::kBoard, true);
    co_await takeKind(ws, StreamKind::kTopic, true);
    const KindFigures screen0 = co_await takeKind(ws, StreamKind::kScreen, false);
    const std::uint64_t relayOk0 = sumOk(relay), relayFailed0 = sumFailed(relay), boardGivenUp0 = boardPacer->givenUp();
    const PhoneStats page0 = page, apk0 = apk;
    const std::int64_t ver0 = sp.lastVer;
    const std::uint64_t screenFailed0 = sp.failed;

    CpuMeter cpu;
    cpu.start(ws);
    const double srv0 = cpuOf(o.pids);
    const auto t0 = Clock::now();
    boardPacer->setRate(rate);
    std::printf("%s: %.0f board posts/s for %.0f s\n", label, rate, secs);
    std::fflush(stdout);
    co_await sleepFor(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs)));
    boardPacer->setRate(0);
    const double pubSecs = secsSince(t0);
    co_await drainBoard();
    cpu.stop(ws);
    const double srv1 = cpuOf(o.pids);
    const double wall = secsSince(t0);
    const long rss = rssKb(o.pids), fds = fdCount(o.pids);

    const auto [boardWant, boardShort] = co_await boardExpected();
    const KindFigures b = co_await takeKind(ws, StreamKind::kBoard, false);
    const KindFigures t = co_await takeKind(ws, StreamKind::kTopic, false);
    const KindFigures sc = co_await takeKind(ws, StreamKind::kScreen, false);
    // A version is due at every screen once its post is a second old.
    std::int64_t due = 0;
    for (std::int64_t v = sp.lastVer; v >= 1; --v)
      if (static_cast<std::size_t>(v) < sp.postedAt.size() && nowNs() - sp.postedAt[static_cast<std::size_t>(v)] > 1'000'000'000) {
        due = v;
        break;
      }
    const std::uint64_t behind = co_await screensBehind(ws, due);
    const Readiness r = co_await readiness(ws);
    const double slowest = slowestVersionMs(r, sp, ver0 + 1, sp.lastVer, o.screens);

    const std::uint64_t boardOk = sumOk(board), boardRefused = sumFailed(board);
    // A skipped number is also missing from the count; the larger of the two is what was lost.
    const std::uint64_t boardLost = std::max<std::uint64_t>(boardWant > b.delivered ? boardWant - b.delivered : 0, b.gaps);
    const std::uint64_t relayOk = sumOk(relay) - relayOk0;
    const std::uint64_t relayRefused = sumFailed(relay) - relayFailed0;
    const std::uint64_t screenMissed = sc.gaps - screen0.gaps + behind;
    const std::uint64_t phoneOk = page.ok + apk.ok - page0.ok - apk0.ok;
    const std::uint64_t phoneFailed = page.failed + apk.failed - page0.failed - apk0.failed;
    const std::uint64_t givenUp = boardPacer->givenUp() - boardGivenUp0;
    const double postsS = static_cast<double>(boardOk) / pubSecs;

    std::printf("  board: %" PRIu64 " posts accepted (%.0f/s, %" PRIu64 " refused, %" PRIu64
                " given up by the client), %" PRIu64 " of %" PRIu64 " states delivered, lost %" PRIu64 " (skipped numbers %" PRIu64
                ", streams short %" PRIu64 "), reordered %" PRIu64 ", ended %d; latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                boardOk, postsS, boardRefused, givenUp, b.delivered, boardWant, boardLost, b.gaps, boardShort, b.reordered,
                b.ended, b.hist.pctMs(50), b.hist.pctMs(99), b.hist.pctMs(100));
    std::printf("  relay: %" PRIu64 " messages published (%" PRIu64 " refused), %" PRIu64
                " delivered (%.0f/s), skipped numbers %" PRIu64 ", reordered %" PRIu64 ", ended %d; latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                relayOk, relayRefused, t.delivered, static_cast<double>(t.delivered) / wall, t.gaps, t.reordered, t.ended,
                t.hist.pctMs(50), t.hist.pctMs(99), t.hist.pctMs(100));
    if (sp.lastVer > ver0)
      std::printf("  screens: versions %" PRId64 "..%" PRId64 ", slowest at the last screen %.1f ms", ver0 + 1, sp.lastVer, slowest);
    else
      std::printf("  screens: no new version");
    std::printf(" (%" PRIu64 " posts failed), missed %" PRIu64 ", ended %d\n", sp.failed - screenFailed0, screenMissed, sc.ended);
    std::printf("  phones: %" PRIu64 " requests (%.1f/s), %" PRIu64 " failed; hub RSS %.1f MB, %ld descriptors\n", phoneOk,
                static_cast<double>(phoneOk) / wall, phoneFailed, static_cast<double>(rss) / 1024, fds);
    if (b.searched + t.searched > 0)
      std::printf("  %" PRIu64 " message records were not in the expected layout (read by searching)\n", b.searched + t.searched);

    res.add("posts_s", postsS);
    res.add("board_posts", static_cast<double>(boardOk));
    res.add("board_refused", static_cast<double>(boardRefused));
    res.add("board_given_up", static_cast<double>(givenUp));
    res.add("board_delivered_s", static_cast<double>(b.delivered) / wall);
    res.add("board_lost", static_cast<double>(boardLost));
    res.add("board_reordered", static_cast<double>(b.reordered));
    res.add("board_p50_ms", b.hist.pctMs(50));
    res.add("board_p99_ms", b.hist.pctMs(99));
    res.add("board_max_ms", b.hist.pctMs(100));
    res.add("relay_posts_s", static_cast<double>(relayOk) / wall);
    res.add("relay_delivered_s", static_cast<double>(t.delivered) / wall);
    res.add("relay_lost", static_cast<double>(t.gaps));
    res.add("relay_p99_ms", t.hist.pctMs(99));
    res.add("screen_versions", static_cast<double>(sp.lastVer - ver0));
    res.add("screen_missed", static_cast<double>(screenMissed));
    if (slowest >= 0) res.add("screen_ready_ms", slowest);
    res.add("phone_req_s", static_cast<double>(phoneOk) / wall);
    res.add("phone_failed", static_cast<double>(phoneFailed));
    res.add("ended", b.ended + t.ended + sc.ended);
    res.add("rss_mb", static_cast<double>(rss) / 1024);
    res.add("fds", static_cast<double>(fds));
    cpu.report(wall, srv1 - srv0, res);

    std::string why;
    auto fail = [&](const std::string& w) { why += (why.empty() ? "" : ", ") + w; };
    if (b.hist.count == 0) fail("no board state arrived");
    if (b.hist.pctMs(99) > h.p99Limit) fail("board p99 above " + std::to_string(static_cast<int>(h.p99Limit)) + " ms");
    if (boardLost > 0 || b.reordered > 0 || boardShort > 0) fail("board states lost or reordered");
    if (t.gaps > 0 || t.reordered > 0) fail("relay messages lost or reordered");
    if (screenMissed > 0 || sc.reordered > screen0.reordered) fail("programme versions missed");
    if (b.ended + t.ended + sc.ended > 0) fail("streams ended");
    if (boardRefused + relayRefused > 0 || sp.failed > screenFailed0) fail("posts refused");
    if (boardPacer->failed() || relayPacer->failed()) fail("a post could not be written");
    if (postsS < 0.95 * rate) {
      // Say whose limit it was: a saturated thread of this client, or the machine's cores all
      // taken by the client and the hub together, or else the hub's own replies.
      const double ctlPct = 100 * cpu.ctl / wall;
      double ioPct = 0;
      for (double x : cpu.io) ioPct = std::max(ioPct, 100 * x / wall);
      const double both = 100 * (cpu.proc + srv1 - srv0) / wall;
      const long cores = sysconf(_SC_NPROCESSORS_ONLN);
      char b[160];
      if (std::max(ctlPct, ioPct) >= 90)
        std::snprintf(b, sizeof b, "rate not reached (a client thread at %.0f%% of a core)", std::max(ctlPct, ioPct));
      else if (both >= 90.0 * static_cast<double>(cores))
        std::snprintf(b, sizeof b, "rate not reached (client and hub together at %.0f%% of %ld cores)", both, cores);
      else
        std::snprintf(b, sizeof b, "rate not reached (the hub's replies: %" PRIu64 " posts waited for room and were given up)",
                      givenUp);
      fail(b);
    }
    co_return why;
  }

  asio::awaitable<void> capacity() {
    double held = 0, failedAt = 0;
    Result best;
    std::string why;
    for (double rate : h.steps) {
      Result res;
      char label[64];
      std::snprintf(label, sizeof label, "step %.0f", rate);
      why = co_await window(rate, h.stepSeconds, res, label);
      std::printf("STEP {\"rate\":%.0f,\"held\":%d,%s}\n", rate, why.empty() ? 1 : 0, res.fields.c_str());
      if (!why.empty()) {
        failedAt = rate;
        std::printf("  step %.0f failed: %s\n", rate, why.c_str());
        break;
      }
      held = rate;
      best = std::move(res);
    }
    std::printf("capacity: %.0f board posts/s held", held);
    if (failedAt > 0) std::printf("; %.0f failed (%s)\n", failedAt, why.c_str());
    else std::printf("; no step failed\n");
    Result out;
    out.add("held_posts_s", held);
    if (failedAt > 0) out.add("failed_posts_s", failedAt);
    if (!best.fields.empty()) out.fields += "," + best.fields;
    out.print(h.o, "capacity");
  }

  asio::awaitable<void> soak() {
    Options& o = h.o;
    // Readings of the hub every sampleEvery seconds; the reference is the reading at the end of
    // the first minute (half the run for a run shorter than two minutes).
    const double refAt = h.soakSeconds >= 120 ? 60 : h.soakSeconds / 2;
    struct Sample {
      double at;
      long rss, fds;
    };
    std::vector<Sample> samples;
    bool sampling = true, samplerDone = false;
    auto ex = co_await asio::this_coro::executor;
    const auto t0 = Clock::now();
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(h.sampleEvery));
          // Latencies and the hub's CPU per interval too, with the machine's load, so that a
          // slow stretch shows when it happened and what else ran then.
          Histogram boardBefore, relayBefore;
          double srvBefore = cpuOf(o.pids);
          for (auto next = t0 + every; sampling; next += every) {
            co_await sleepWhile(next, sampling);
            if (!sampling) break;
            samples.push_back({secsSince(t0), rssKb(o.pids), fdCount(o.pids)});
            const double srv = cpuOf(o.pids);
            KindFigures b = co_await takeKind(ws, StreamKind::kBoard, false);
            KindFigures t = co_await takeKind(ws, StreamKind::kTopic, false);
            Histogram bi = b.hist, ti = t.hist;
            bi.subtract(boardBefore);
            ti.subtract(relayBefore);
            boardBefore = std::move(b.hist);
            relayBefore = std::move(t.hist);
            const std::string load = readFile("/proc/loadavg");
            std::printf("  sample at %.0f s: hub RSS %.1f MB, %ld descriptors; last %.0f s: board p99 %.2f ms, relay p99 %.2f ms, "
                        "hub CPU %.0f%%; load average %s\n",
                        samples.back().at, static_cast<double>(samples.back().rss) / 1024, samples.back().fds, h.sampleEvery,
                        bi.pctMs(99), ti.pctMs(99), 100 * (srv - srvBefore) / h.sampleEvery,
                        load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1)).c_str());
            srvBefore = srv;
            std::fflush(stdout);
          }
          samplerDone = true;
        },
        asio::detached);
    Result res;
    const std::string why = co_await window(h.soakRate * o.mats, h.soakSeconds, res, "soak");
    sampling = false;
    while (!samplerDone) co_await sleepFor(std::chrono::milliseconds(20));

    // The reading closest to the reference time, and the largest deviation from it after it.
    const Sample* ref = nullptr;
    for (const Sample& s : samples)
      if (!ref || std::abs(s.at - refAt) < std::abs(ref->at - refAt)) ref = &s;
    double rssDev = 0, fdDev = 0;
    if (ref)
      for (const Sample& s : samples) {
        if (s.at < ref->at) continue;
        rssDev = std::max(rssDev, 100.0 * std::abs(static_cast<double>(s.rss - ref->rss)) / static_cast<double>(ref->rss));
        fdDev = std::max(fdDev, 100.0 * std::abs(static_cast<double>(s.fds - ref->fds)) / static_cast<double>(ref->fds));
      }
    if (ref)
      std::printf("soak: RSS %.1f MB at %.0f s, %.1f MB at the end, largest deviation %.2f%%; descriptors %ld at %.0f s, "
                  "%ld at the end, largest deviation %.2f%%\n",
                  static_cast<double>(ref->rss) / 1024, ref->at, static_cast<double>(samples.back().rss) / 1024, rssDev,
                  ref->fds, ref->at, samples.back().fds, fdDev);
    if (!why.empty()) std::printf("soak: %s\n", why.c_str());
    Result out;
    out.add("seconds", h.soakSeconds);
    if (ref) {
      out.add("rss_ref_mb", static_cast<double>(ref->rss) / 1024);
      out.add("rss_end_mb", static_cast<double>(samples.back().rss) / 1024);
      out.add("rss_dev_pct", rssDev);
      out.add("fds_ref", static_cast<double>(ref->fds));
      out.add("fds_end", static_cast<double>(samples.back().fds));
      out.add("fd_dev_pct", fdDev);
    }
    out.fields += "," + res.fields;
    soakOut = std::move(out);
  }
  Result soakOut;

  // Stops the background load and checks, per stream, that it got all that was accepted for it:
  // every number of its mat or topic (its count equals the accepted posts and its last number
  // is the last one posted, with no number going backwards) and every programme version.
  asio::awaitable<void> finish(bool boardWhole) {
    running = false;
    relayPacer->setRate(0);
    boardPacer->setRate(0);
    while (!screenDone || !pageDone || !apkDone || !keysDone) co_await sleepFor(std::chrono::milliseconds(20));
    // Drain the relay: replies in and no receipt for 2 s, or every subscriber complete.
    auto relayDelivered = [&] { return sumOver(ws, [](Worker& w) { return w.totalsFor(StreamKind::kTopic).delivered; }); };
    std::uint64_t last = co_await relayDelivered();
    for (int idle = 0; idle < 40;) {
      co_await sleepFor(std::chrono::milliseconds(50));
      const std::uint64_t now = co_await relayDelivered();
      if (now == last && sumInflight(relay) == 0) ++idle;
      else idle = 0;
      last = now;
    }
    co_await drainBoard();
    for (int i = 0; i < 200; ++i) {
      const auto behind = co_await screensBehind(ws, sp.lastVer);
      if (behind == 0) break;
      co_await sleepFor(std::chrono::milliseconds(10));
    }
    const std::vector<std::uint64_t> relayOk = counts(relay), boardOk = counts(board);
    struct Check {
      std::uint64_t relayIncomplete = 0, relayMissing = 0, boardIncomplete = 0, boardMissing = 0, screenIncomplete = 0,
                    versionsMissing = 0;
    } c;
    for (auto& wp : ws)
      co_await onWorker(*wp, [&, &w = *wp] {
        for (auto& s : w.subs) {
          if (s->kind() == StreamKind::kTopic) {
            const auto i = static_cast<std::size_t>(s->topicNo());
            const auto lastPosted = static_cast<std::int64_t>(relaySeq[i] - 1);
            if (s->got() != relayOk[i] || s->lastSeq() != lastPosted) {
              ++c.relayIncomplete;
              c.relayMissing += relayOk[i] > s->got() ? relayOk[i] - s->got() : 0;
            }
          } else if (s->kind() == StreamKind::kBoard && boardWhole) {
            const auto i = static_cast<std::size_t>(s->mat() - 1);
            const auto lastPosted = static_cast<std::int64_t>(boardSeq[i] - 1);
            if (s->got() != boardOk[i] || s->lastSeq() != lastPosted) {
              ++c.boardIncomplete;
              c.boardMissing += boardOk[i] > s->got() ? boardOk[i] - s->got() : 0;
            }
          } else if (s->kind() == StreamKind::kScreen) {
            // Versions after the snapshot: every post made one.
            const auto want = static_cast<std::uint64_t>(sp.lastVer - snapVer);
            if (s->lastVer() != sp.lastVer || s->versions() != want) {
              ++c.screenIncomplete;
              c.versionsMissing += want > s->versions() ? want - s->versions() : 0;
            }
          }
        }
      });
    const KindFigures t = co_await takeKind(ws, StreamKind::kTopic, false);
    std::printf("end: relay %" PRIu64 " messages accepted, %" PRIu64 " subscribers incomplete (%" PRIu64
                " receipts missing); programme %" PRId64 " versions, %" PRIu64 " screens incomplete (%" PRIu64 " versions missing)",
                sumOk(relay), c.relayIncomplete, c.relayMissing, sp.lastVer, c.screenIncomplete, c.versionsMissing);
    if (boardWhole)
      std::printf("; board %" PRIu64 " posts accepted, %" PRIu64 " streams incomplete (%" PRIu64 " states missing)",
                  sumOk(board), c.boardIncomplete, c.boardMissing);
    std::printf("; phones %" PRIu64 " pages and %" PRIu64 " APKs (%.0f MB), %" PRIu64 " failed\n", page.ok, apk.ok,
                static_cast<double>(apk.bytes) / 1e6, page.failed + apk.failed);
    Result res;
    res.add("relay_incomplete_subs", static_cast<double>(c.relayIncomplete));
    res.add("relay_missing", static_cast<double>(c.relayMissing));
    res.add("screen_incomplete", static_cast<double>(c.screenIncomplete));
    res.add("versions_missing", static_cast<double>(c.versionsMissing));
    if (boardWhole) {
      res.add("board_incomplete_subs", static_cast<double>(c.boardIncomplete));
      res.add("board_missing", static_cast<double>(c.boardMissing));
    }
    res.add("relay_reordered", static_cast<double>(t.reordered));
    if (h.mode == "soak") {
      soakOut.fields += "," + res.fields;
      soakOut.print(h.o, "soak");
    } else {
      res.print(h.o, "capacity-end");
    }
    co_await stop();
  }

  // Ends every background loop and waits for it, then closes every connection.
  asio::awaitable<void> stop() {
    running = false;
    for (Pacer* p : {boardPacer.get(), relayPacer.get()})
      if (p) p->stop();
    for (Pacer* p : {boardPacer.get(), relayPacer.get()})
      while (p && !p->finished()) co_await sleepFor(std::chrono::milliseconds(5));
    while (!screenDone || !pageDone || !apkDone || !keysDone) co_await sleepFor(std::chrono::milliseconds(20));
    for (auto* list : {&board, &relay})
      for (auto& p : *list) p->close();
    co_await closeAll(ws);
  }
};

asio::awaitable<void> hallRun(Workers& ws, HallOptions h, int& rc) {
  Hall hall(std::move(h), ws);
  const bool opened = co_await hall.open();
  if (!opened) {
    rc = 1;
    co_await hall.stop();
    co_return;
  }
  if (hall.h.mode == "soak") {
    co_await hall.soak();
    co_await hall.finish(true);
  } else {
    co_await hall.capacity();
    co_await hall.finish(false);
  }
}

}  // namespace

int main(int argc, char** argv) {
  HallOptions h;
  Options& o = h.o;
  o.mats = 30;
  o.perMat = 16;
  o.subs = 400;
  o.screens = 64;
  o.topic = "hall";
  o.depth = 8;
  const int bad = parseOptions(argc, argv, o, [&h](const std::string& k, const std::string& v) {
    if (k == "--mode") h.mode = v;
    else if (k == "--topics") h.topics = std::stoi(v);
    else if (k == "--topic-rate") h.topicRate = std::stod(v);
    else if (k == "--screen-every") h.screenEvery = std::stod(v);
    else if (k == "--apk") h.apk = v;
    else if (k == "--phone-rate") h.phoneRate = std::stod(v);
    else if (k == "--steps") h.steps = commaList<double>(v);
    else if (k == "--step-seconds") h.stepSeconds = std::stod(v);
    else if (k == "--p99-limit") h.p99Limit = std::stod(v);
    else if (k == "--soak-rate") h.soakRate = std::stod(v);
    else if (k == "--soak-seconds") h.soakSeconds = std::stod(v);
    else if (k == "--sample-every") h.sampleEvery = std::stod(v);
    else return false;
    return true;
  });
  if (bad) return bad;
  if (h.mode != "capacity" && h.mode != "soak") {
    std::fprintf(stderr, "--mode is capacity or soak\n");
    return 2;
  }
  if (o.mats < 1 || o.mats > 30 || h.topics < 1 || o.subs < 0 || o.key.empty() || o.programme.empty() || o.appPort == 0 ||
      h.steps.empty() || h.screenEvery <= 0 || h.sampleEvery <= 0 || o.depth < 1) {
    std::fprintf(stderr, "need --mats 1..30, --topics, --key, --programme, --app-port, --steps and positive periods\n");
    return 2;
  }
  o.server = "hub";
  o.kind = "board";

  Workers ws;
  for (int i = 0; i < o.threads; ++i) {
    ws.push_back(std::make_unique<Worker>());
    Worker& w = *ws.back();
    w.perKind = true;
    for (Totals& t : w.kinds) t.consecutive = true;
    w.totalsFor(StreamKind::kTopic).hist.enable();
    w.totalsFor(StreamKind::kBoard).hist.enable();
  }
  startWorkers(ws);
  asio::io_context ctl(1);
  int rc = 0;
  asio::co_spawn(ctl, hallRun(ws, h, rc), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "bench failed: %s\n", x.what());
      }
      rc = 1;
    }
    ctl.stop();
  });
  ctl.run();
  for (auto& wp : ws) {
    asio::post(wp->io, [&w = *wp] {
      for (auto& s : w.subs) s->close();
    });
    wp->guard.reset();
  }
  for (auto& wp : ws) wp->thread.join();
  return rc;
}
