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
#include "bench_common.hpp"

namespace {

using namespace bench;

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
    plans.push_back({wsProto, StreamKind::kTopic, 0, -1});
  }
  for (int m = 1; m <= o.mats; ++m)
    for (int i = 0; i < o.perMat; ++i) plans.push_back({false, StreamKind::kBoard, m, -1});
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
  std::vector<std::int64_t> latencies;  // the latency phase: every sample
  Histogram hist;                       // the throughput phase: too many samples to keep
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
      g.hist.merge(w.totals.hist);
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
      // At a fixed rate every sample is kept; a flood's latencies (several million) go into
      // 10 µs buckets instead.
      if (latency) {
        w.totals.latencies.reserve(static_cast<std::size_t>(o.rate * o.seconds * 1.1) * w.subs.size() + 1024);
        w.totals.hist = Histogram{};
      } else {
        w.totals.hist.enable();
      }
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
  {
    const double p50 = latency ? pct(g.latencies, 50) : g.hist.pctMs(50);
    const double p99 = latency ? pct(g.latencies, 99) : g.hist.pctMs(99);
    const double mx = latency ? pct(g.latencies, 100) : g.hist.pctMs(100);
    std::printf("  latency publish->receipt: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", p50, p99, mx);
    res.add("p50_ms", p50);
    res.add("p99_ms", p99);
    res.add("max_ms", mx);
  }
  cpu.report(recvSecs, srv1 - srv0, res);
  res.print(o, name);
  pub.close();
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
  const std::vector<SubPlan> plans(static_cast<std::size_t>(o.screens), SubPlan{false, StreamKind::kScreen, 0, -1});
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


}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int bad = parseOptions(argc, argv, o, [&o](const std::string& k, const std::string& v) {
    if (k == "--server") o.server = v;
    else if (k == "--mode") o.mode = v;
    else if (k == "--kind") o.kind = v;
    else if (k == "--ws-share") o.wsShare = std::stod(v);
    else if (k == "--rate") o.rate = std::stod(v);
    else if (k == "--seconds") o.seconds = std::stod(v);
    else if (k == "--idle-seconds") o.idleSeconds = std::stod(v);
    else return false;
    return true;
  });
  if (bad) return bad;
  if (o.server != "hub" && o.server != "nchan") {
    std::fprintf(stderr, "--server is hub or nchan\n");
    return 2;
  }
  if (o.kind == "board" && o.mats < 1) {
    std::fprintf(stderr, "the board case needs --mats\n");
    return 2;
  }
  if (o.kind == "relay" && o.mode != "idle") o.mats = 0;

  Workers ws;
  for (int i = 0; i < o.threads; ++i) ws.push_back(std::make_unique<Worker>());
  startWorkers(ws);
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
