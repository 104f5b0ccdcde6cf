#include "start/start.hpp"

#include "base/paths.hpp"
#include "routes/app_port.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "routes/hall_port.hpp"
#include "start/app_window.hpp"
#include "start/give_back.hpp"
#include "options.hpp"
#include "host/platform.hpp"
#include "hub.hpp"
#include "net/client.hpp"
#include "net/server.hpp"
#include "net/spawn_logged.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace start {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string dataDir() {
  std::string base = platform::env("LOCALAPPDATA");
  if (base.empty()) base = platform::tempDir();
  return paths::join(base, "Brimvale");
}

void setupLog() {
  const fs::path dir = paths::fromUtf8(dataDir());
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path log = dir / "hub.log";
  if (auto size = fs::file_size(log, ec); !ec && size > 1048576) {
    fs::rename(log, dir / "hub.log.old", ec);
  }
  if (std::FILE* f = platform::openAppend(paths::toUtf8(log))) hublog::attach(f);
}

void fatal(const std::string& text) {
  hublog::line(text);
  platform::messageBox(text, 48);
  platform::exitNow(1);
}

namespace {

// How many I/O loops serve the connections: one per core, at most 8. Every fan-out (a board
// post, a publish, a programme change) wakes each loop that serves one of its streams, and a
// wake-up costs a loop a sleep and a switch; the streams of one mat (or topic) are therefore
// moved together onto one loop (net/loop_set.hpp), so more loops serve more files without
// making a post wake more of them. Where sockets cannot move between loops (Windows), at most
// 4: past four loops a mat's 16 board streams spread over them cost more in wake-ups than the
// parallel writing brings (measured on 15 cores in bench/PERF.md). HUB_IO_THREADS (1 to 64)
// sets another count, for tests and measurements.
std::size_t ioLoopCount() {
  if (const std::string v = platform::env("HUB_IO_THREADS"); !v.empty()) {
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (end && *end == '\0' && n >= 1 && n <= 64) return static_cast<std::size_t>(n);
  }
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, platform::canMoveSockets() ? 8 : 4);
}

// Runs a loop until it is stopped (or, as run() would, until it has no work left). After
// work the loop keeps looking for more for the platform's while before it sleeps: a client
// whose next request comes within that time finds the loop awake, so its send does not have
// to wake the loop's thread (on loopback the sender pays for that wake-up, and a busy client,
// a television, a phone or a load generator, pays it at every reply). A loop that has nothing
// to do for that long sleeps as before, so an idle hub wakes no more often than it did.
// Between two looks the loop yields its core: a thread waiting for that core (the worker
// pool's, on a laptop of few cores) runs, and the looks stay few, since each is a call into the
// kernel that takes the lock a sender's delivery takes too (looking without a pause made the
// 24 MiB programme's post arrive slower).
void runLoop(asio::io_context& io) {
  const auto awakeAfterWork = platform::loopAwakeAfterWork();
  if (awakeAfterWork.count() <= 0) {
    io.run();
    return;
  }
  using clock = std::chrono::steady_clock;
  auto lastWork = clock::now();
  for (;;) {
    const std::size_t ran = io.poll();
    if (io.stopped()) return;
    const auto now = clock::now();
    if (ran > 0) {
      lastWork = now;
    } else if (now - lastWork >= awakeAfterWork) {
      if (io.run_one() == 0) return;
      lastWork = clock::now();
    } else {
      std::this_thread::yield();
    }
  }
}

// The I/O loops besides the main one, each an io_context run by its own thread. The
// connections are spread over all loops; the stores they share guard themselves with their
// mutexes, and a stream's queue wakes its reader on the reader's own loop.
class ExtraLoops {
 public:
  explicit ExtraLoops(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>());
    for (auto& l : loops_) l->thread = std::thread([&io = l->io] { runLoop(io); });
  }
  ExtraLoops(const ExtraLoops&) = delete;
  ExtraLoops& operator=(const ExtraLoops&) = delete;
  ~ExtraLoops() { stop(); }

  void addExecutors(std::vector<asio::any_io_executor>& to) {
    for (auto& l : loops_) to.push_back(l->io.get_executor());
  }

  // Stops every loop and waits for its thread. The connections' tasks are unwound when the
  // io_contexts are destroyed, after all threads have ended.
  void stop() {
    for (auto& l : loops_) {
      l->work.reset();
      l->io.stop();
    }
    for (auto& l : loops_)
      if (l->thread.joinable()) l->thread.join();
  }

 private:
  struct Loop {
    // The reactor (its epoll, timer and wake-up descriptors) is made with the first socket
    // service; making it here keeps the hub's descriptors steady once it is serving.
    Loop() { asio::ip::tcp::socket makesReactor(io); }
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
};

net::ServerConfig appServerConfig() {
  net::ServerConfig c;
  c.headerTimeout = 10s;
  c.idleTimeout.reset();
  c.headerLimit = 64 * 1024;
  return c;
}

net::ServerConfig lanServerConfig(std::shared_ptr<net::ConnLimit> limit) {
  net::ServerConfig c;
  c.headerTimeout = 10s;
  c.idleTimeout = 90s;
  c.headerLimit = 16384;
  c.connLimit = std::move(limit);
  return c;
}

// The hall port's share of the process's descriptors, the soft limit raised to the hard one
// first (on Windows nothing is raised: see platform::raiseDescriptorLimit). What is left
// beside the hall's connections keeps the app port and the hub's own files working while the
// hall port is full.
std::shared_ptr<net::ConnLimit> hallConnLimit(bool testMode) {
  const platform::DescriptorLimit fds = platform::raiseDescriptorLimit();
  const net::ConnLimit::Caps caps = net::ConnLimit::forDescriptors(fds.now);
  hublog::line("descriptors: " + std::to_string(fds.now) + " (was " + std::to_string(fds.was) + ", the system's most " +
               std::to_string(fds.hard) + "); hall port: at most " + std::to_string(caps.total) + " connections, " +
               std::to_string(caps.perAddress) + " from one address");
  return net::ConnLimit::make(caps, testMode);
}

// Whether a hub already answers the status request on the app port.
bool probeRunningHub(int port) {
  asio::io_context io;
  bool found = false;
  net::spawnLogged(
      io, "running hub probe",
      [&]() -> asio::awaitable<void> {
        net::ClientRequest req;
        req.method = "GET";
        req.url.host = "127.0.0.1";
        req.url.port = static_cast<std::uint16_t>(port);
        req.url.target = "/hub/info";
        req.url.hostHeader = "localhost:" + std::to_string(port);
        net::ClientOptions o;
        o.connectTimeout = 2s;
        o.totalTimeout = 2s;
        auto res = co_await net::fetch(io.get_executor(), std::move(req), o);
        if (!res.ec && res.resp) {
          found = res.resp->status == 200;
          res.resp->close();
        }
      });
  io.run();
  return found;
}

// Keeps the system awake while the hall port serves: a laptop that only shows a scoreboard
// would otherwise sleep after its idle time, and every television and phone of its hall
// would lose it. The hold is taken on the pool (taking it may wait some seconds for logind)
// while the port already serves, and given back when serving ends or the hub ends, whichever
// comes first, also when that is before the hold was taken. What came of it is said on the
// hub's loop, where serving runs: once the hub has been asked to stop, that loop runs no more,
// so no report of a hold comes after the stop line, and the hold goes with the loop's queue.
class AwakeWhileServing {
 public:
  AwakeWhileServing(asio::thread_pool& pool, asio::io_context& io) : slot_(std::make_shared<Slot>()) {
    asio::post(pool, [slot = slot_, &io] {
      auto hold = std::make_unique<platform::KeepAwake>("хаб обслуживает сеть зала");
      asio::post(io, [slot, hold = std::move(hold)]() mutable {
        if (slot->over) return;
        if (const auto& why = hold->failure())
          hublog::line("сон: хаб не может удержать систему от сна: " + *why);
        else
          hublog::line("сон: система не уснёт, пока хаб обслуживает сеть зала");
        slot->hold = std::move(hold);
      });
    });
  }
  AwakeWhileServing(const AwakeWhileServing&) = delete;
  AwakeWhileServing& operator=(const AwakeWhileServing&) = delete;
  ~AwakeWhileServing() {
    slot_->over = true;
    slot_->hold.reset();
  }

 private:
  // Touched on the hub's loop only.
  struct Slot {
    bool over = false;
    std::unique_ptr<platform::KeepAwake> hold;
  };
  std::shared_ptr<Slot> slot_;
};

asio::awaitable<void> lanServe(Hub& hub, std::shared_ptr<net::LoopSet> loops, std::shared_ptr<net::ConnLimit> limit) {
  asio::ip::tcp::acceptor acc(*hub.io);
  if (auto ec = net::listen(acc, hub.opts.lanBind, hub.opts.lanPort)) {
    hublog::line(text::format("сеть зала: порт %d занят: %s", hub.opts.lanPort, platform::errorText(ec).c_str()));
    co_return;
  }
  hub.lanUp = true;
  const AwakeWhileServing awake(*hub.pool, *hub.io);
  auto ec = co_await net::serve(
      acc, [&hub](net::Response& w, net::Request& r) { return routes::lanHandler(hub, w, r); }, lanServerConfig(std::move(limit)),
      std::move(loops));
  hublog::line(platform::errorText(ec));
  hub.lanUp = false;
}

// The log line of a stop the system asked for.
std::string stopSignalText(int sig) {
  switch (sig) {
    case SIGINT: return "выход по сигналу SIGINT";
    case SIGTERM: return "выход по сигналу SIGTERM";
    default: return "выход по сигналу " + std::to_string(sig);
  }
}

std::string stopRequestText(platform::StopRequest why) {
  switch (why) {
    case platform::StopRequest::windowClose: return "выход: окну хаба пришло WM_CLOSE";
    case platform::StopRequest::signOut: return "выход: Windows завершает сеанс (пользователь выходит из системы)";
    case platform::StopRequest::shutdown: return "выход: Windows завершает сеанс (компьютер выключается или перезагружается)";
  }
  return "выход: Windows завершает сеанс";
}

asio::awaitable<void> openAppLater(Hub& hub, std::string address) {
  asio::steady_timer t(*hub.io, 300ms);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  // The browser search and the notice may block (a modal box): keep them off the I/O thread.
  asio::post(*hub.pool, [address] { openApp(address); });
}

// The program folder, and the app and APK folders as absolute paths (from the options, or
// beside the program).
void resolveFolders(Hub& hub) {
  hub.exeDir = paths::toUtf8(paths::fromUtf8(platform::exePath()).parent_path());
  hub.appDir = !hub.opts.root.empty() ? hub.opts.root : paths::join(hub.exeDir, "app");
  hub.apkDir = !hub.opts.apk.empty() ? hub.opts.apk : paths::join(hub.exeDir, "apk");
  std::error_code ec;
  if (auto abs = fs::absolute(paths::fromUtf8(hub.appDir), ec); !ec) hub.appDir = paths::toUtf8(abs.lexically_normal());
  if (auto abs = fs::absolute(paths::fromUtf8(hub.apkDir), ec); !ec) hub.apkDir = paths::toUtf8(abs.lexically_normal());
  // lexically_normal keeps a trailing separator for "dir/"; the folder is the same without it.
  for (std::string* d : {&hub.appDir, &hub.apkDir})
    while (d->size() > 1 && d->back() == '/') d->pop_back();
}

// The data folder, the log, the identity, the start line and a pending autostart request;
// then the app folder must hold the app.
void prepareData(Hub& hub) {
  hub.dataDir = dataDir();
  setupLog();
  identity::whoLoad(hub.who, hub.dataDir);
  hublog::line(text::format("хаб %s: приложение %s, посредник :%d", hub.hubVersion.c_str(), hub.appDir.c_str(),
                            hub.opts.lanPort));
  autostart::applyInstallAutostart(hub.autostart, hub.exeDir, hub.dataDir);
  if (!platform::fileExists(paths::join(hub.appDir, "index.html")))
    fatal("Не найдена папка приложения: " + hub.appDir + "\nПереустановите Brimvale.");
}

// One hub per computer: when the app port is taken by a hub that answers, this start opens
// that hub's window (unless hidden or no-browser) and ends; taken by anything else, it is fatal.
void bindAppPortOrHandOver(asio::ip::tcp::acceptor& appAcc, const Hub& hub, const std::string& appAddress) {
  if (!net::listen(appAcc, "127.0.0.1", hub.opts.appPort)) return;
  if (hub.opts.appPort >= 1 && hub.opts.appPort <= 65535 && probeRunningHub(hub.opts.appPort)) {
    if (hub.opts.hidden) platform::exitNow(0);
    if (!hub.opts.noBrowser) openApp(appAddress);
    platform::exitNow(0);
  }
  fatal(text::format("Порт %d занят другой программой.\nЕсли открыто окно старого запуска (синее окно PowerShell) — "
                     "закройте его и запустите снова.",
                     hub.opts.appPort));
}

// Loop 0 is this thread's: it also runs the listeners, the signals and the timers of the hub's
// own tasks. Each loop keeps its caches and buffers for both ports' requests; streams of both
// ports share their loops' places.
std::shared_ptr<net::LoopSet> makeLoops(Hub& hub, asio::io_context& io, ExtraLoops& extra) {
  std::vector<asio::any_io_executor> executors{io.get_executor()};
  extra.addExecutors(executors);
  hub.loops = executors;
  std::vector<net::Loop> each;
  for (const auto& ex : executors) each.push_back({ex, std::make_shared<net::LoopState>()});
  return std::make_shared<net::LoopSet>(std::move(each));
}

// The hub is there for the app: whichever way serving the app port ends, the hub ends.
asio::awaitable<void> appServe(Hub& hub, asio::ip::tcp::acceptor& appAcc, std::shared_ptr<net::LoopSet> loops) {
  std::string why;
  try {
    auto ec = co_await net::serve(
        appAcc, [&hub](net::Response& w, net::Request& r) { return routes::appHandler(hub, w, r); }, appServerConfig(),
        std::move(loops));
    why = platform::errorText(ec);
  } catch (const std::exception& e) {
    why = std::string("app listener failed: ") + e.what();
  }
  hublog::line(why);
  platform::exitNow(1);
}

// An interrupt or a termination request from the system ends the hub in order: every
// connection's task is unwound, so its clean-up runs, and the process exits with status 0.
// The same for the system's other ways of asking (on Windows: signing out, shutting down,
// taskkill), which come from a thread of their own, possibly after the loop has ended.
class StopOnRequest {
 public:
  explicit StopOnRequest(asio::io_context& io) : signals_(io, SIGINT, SIGTERM) {
    signals_.async_wait([&io](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      hublog::line(stopSignalText(sig));
      io.stop();
    });
    {
      std::lock_guard lock(target().mu);
      target().io = &io;
    }
    platform::watchStopRequests([](platform::StopRequest why) {
      hublog::line(stopRequestText(why));
      std::lock_guard lock(target().mu);
      if (target().io) target().io->stop();
    });
  }
  StopOnRequest(const StopOnRequest&) = delete;
  StopOnRequest& operator=(const StopOnRequest&) = delete;
  ~StopOnRequest() {
    std::lock_guard lock(target().mu);
    target().io = nullptr;
  }

 private:
  struct Target {
    std::mutex mu;  // guards io
    asio::io_context* io = nullptr;
  };
  static Target& target() {
    static Target t;
    return t;
  }
  asio::signal_set signals_;
};

}  // namespace

int runHub(int argc, char** argv) {
  platform::tuneAllocator();
  Hub hub;
  hub.startTime = std::chrono::steady_clock::now();

  std::vector<std::string> args = platform::commandLine(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  auto parsed = options::parseOptions(args);
  if (parsed.exitCode >= 0) {
    std::cerr << parsed.message;
    return parsed.exitCode;
  }
  hub.opts = parsed.opts;
  resolveFolders(hub);
  prepareData(hub);
  const std::string appAddress = "http://localhost:" + std::to_string(hub.opts.appPort) + "/";

  // The extra I/O loops come first so that they outlive the main loop: a pending accept of
  // the listeners (on the main loop) holds a socket of the loop it accepts onto.
  ExtraLoops extra(ioLoopCount() - 1);
  asio::io_context io(1);
  asio::thread_pool pool(2);
  hub.io = &io;
  hub.pool = &pool;

  asio::ip::tcp::acceptor appAcc(io);
  bindAppPortOrHandOver(appAcc, hub, appAddress);
  const auto loops = makeLoops(hub, io, extra);

  // (After the app port is bound: a start that only finds another hub there says nothing more.)
  net::spawnLogged(io, "hall listener", lanServe(hub, loops, hallConnLimit(!hub.opts.testIps.empty())));
  net::spawnLogged(io, "memory give-back", giveBackFreedMemory(pool));
  if (!hub.opts.hidden && !hub.opts.noBrowser) net::spawnLogged(io, "app window", openAppLater(hub, appAddress));
  net::spawnLogged(io, "app listener", appServe(hub, appAcc, loops));

  {
    const StopOnRequest stops(io);
    runLoop(io);
  }
  extra.stop();
  pool.join();
  return 0;
}

}  // namespace start
