// Linux and macOS side of the platform layer.
#include "host/platform.hpp"

#include "host/platform_rules.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/socket.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <pthread.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>

#include <csignal>
#endif

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cerrno>
#include <climits>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#else
#include <sys/random.h>
#endif

extern char** environ;

namespace platform {

std::string exePath() {
#if defined(__APPLE__)
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return {};
  std::error_code ec;
  auto p = std::filesystem::canonical(buf, ec);
  return ec ? std::string(buf) : p.string();
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
#endif
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string tempDir() {
  std::string t = env("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

namespace {

// Finds an executable on PATH.
std::string which(const std::string& name) {
  std::string path = env("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::string full = dir + "/" + name;
      if (::access(full.c_str(), X_OK) == 0) return full;
    }
    start = end + 1;
  }
  return {};
}

// Runs a program and waits for it; false when it could not be started.
bool runAndWait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

void messageBox(const std::string& text, int style) {
  // A desktop session gets a real dialog when zenity or kdialog is there; elsewhere the
  // text has already gone to the log, and standard error gets it too.
  bool desktop = !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty();
  if (desktop) {
    if (auto z = which("zenity"); !z.empty()) {
      if (runAndWait({z, style == 48 ? "--warning" : "--info", "--title=Brimvale", "--no-markup", "--text=" + text}))
        return;
    }
    if (auto k = which("kdialog"); !k.empty()) {
      if (runAndWait({k, "--title", "Brimvale", style == 48 ? "--sorry" : "--msgbox", text})) return;
    }
  }
  std::fprintf(stderr, "Brimvale: %s\n", text.c_str());
}

std::vector<std::string> browserCandidates() {
#if defined(__APPLE__)
  return {"/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
          "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
          "/Applications/Chromium.app/Contents/MacOS/Chromium", "/Applications/Yandex.app/Contents/MacOS/Yandex"};
#else
  return linuxBrowserSearch(env("PATH"));
#endif
}

bool fileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

File openRead(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

void closeFile(File f) {
  if (f >= 0) ::close(f);
}

bool readAt(File f, char* dst, std::size_t n, std::uint64_t off) {
  while (n > 0) {
    const ssize_t got = ::pread(f, dst, n, static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) errno = 0;  // the end of the file, which readError words itself
    if (got <= 0) return false;
    dst += got;
    n -= static_cast<std::size_t>(got);
    off += static_cast<std::uint64_t>(got);
  }
  return true;
}

std::string readError() {
  return errno == 0 ? std::string("the file ends before its size") : std::string(std::strerror(errno));
}

namespace {

FileInfo infoOf(const struct stat& st) {
  FileInfo i;
  i.regular = S_ISREG(st.st_mode);
  i.directory = S_ISDIR(st.st_mode);
  i.size = static_cast<std::uint64_t>(st.st_size);
  i.mtime = st.st_mtime;
  i.changed = std::max(st.st_mtime, st.st_ctime);
  const auto u = [](auto x) { return static_cast<std::uint64_t>(x); };
  i.stamp = FileStamp{{u(st.st_dev), u(st.st_ino), u(st.st_size), u(st.st_mode), u(st.st_mtim.tv_sec),
                       u(st.st_mtim.tv_nsec), u(st.st_ctim.tv_sec), u(st.st_ctim.tv_nsec)}};
  return i;
}

}  // namespace

std::optional<FileInfo> fileInfo(File f) {
  struct stat st{};
  if (::fstat(f, &st) != 0) return std::nullopt;
  return infoOf(st);
}

std::optional<FileInfo> pathInfo(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return infoOf(st);
}

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::FILE* openAppend(const std::string& path) { return std::fopen(path.c_str(), "a"); }

std::tm utcTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

bool startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSID;  // its own session: the browser outlives the hub
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only the standard handles pass on. The hub's sockets are not marked close-on-exec, and a
  // browser that kept the app port's listening socket would block the next start for hours.
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addinherit_np(&fa, fd);
#else
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // Reap it in the background when it ends, so that it never lingers as our zombie; a
  // SIGCHLD handler would be process-wide state.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

void openDefault(const std::string& address) {
#if defined(__APPLE__)
  std::string opener = "/usr/bin/open";
#else
  std::string opener = which("xdg-open");
#endif
  if (!opener.empty()) startDetached(opener, {address});
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool makeDirs(const std::string& path, int mode) {
  struct stat st{};
  if (path.empty()) return false;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  // Parents first; a parent that cannot be made makes the mkdir below fail too.
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    makeDirs(parent, mode);
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return true;
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

std::string errText(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

}  // namespace

std::optional<std::string> writeFileAtomic(const std::string& path, const std::string& data, int mode) {
  // A name of our own beside the target, so the rename stays within one file system.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 8; ++tries) {
    tmp = path + ".tmp" + std::to_string(rng() % 1000000000);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return errText("open", tmp, errno);
  auto fail = [&](const char* op) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return errText(op, tmp, err);
  };
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    off += static_cast<std::size_t>(n);
  }
  // Exactly `mode`, whatever the umask: the temporary file was made private on purpose.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errText("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errText("rename", path, err);
  }
  return std::nullopt;
}

std::optional<std::vector<NetIface>> interfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  // getifaddrs gives one entry per address; an interface is the run of entries of one name,
  // kept in the order in which its name first appears.
  std::vector<NetIface> out;
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetIface* it = nullptr;
    for (auto& i : out)
      if (i.name == a->ifa_name) it = &i;
    if (!it) {
      out.push_back(NetIface{a->ifa_name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
      it = &out.back();
    }
    if (!a->ifa_addr) continue;
    NetAddr ad;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ad.ip.assign(reinterpret_cast<const char*>(&sin->sin_addr), 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      ad.ip.assign(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
    } else {
      continue;  // link-layer entries
    }
    ad.hasPrefix = a->ifa_netmask != nullptr;
    it->addrs.push_back(std::move(ad));
  }
  ::freeifaddrs(list);
  return out;
}

namespace {

std::string desktopFile() { return desktopEntryPath(env("XDG_CONFIG_HOME"), env("HOME")); }

}  // namespace

bool autostartEntryExists() {
  const std::string f = desktopFile();
  return !f.empty() && fileExists(f);
}

std::optional<std::string> autostartEntryAdd(const std::string& exe) {
  const std::string f = desktopFile();
  if (f.empty()) return std::string("autostart: neither XDG_CONFIG_HOME nor HOME is set");
  const std::string dir = f.substr(0, f.find_last_of('/'));
  // The base-directory rules ask for private configuration folders when they are created.
  if (!makeDirs(dir, 0700)) return errText("mkdir", dir, errno);
  return writeFileAtomic(f, desktopEntry(exe), 0644);
}

std::optional<std::string> autostartEntryRemove() {
  const std::string f = desktopFile();
  if (f.empty()) return std::nullopt;
  if (::unlink(f.c_str()) != 0 && errno != ENOENT) return errText("remove", f, errno);
  return std::nullopt;
}

bool randomBytes(void* dst, std::size_t n) {
  auto* p = static_cast<unsigned char*>(dst);
#if defined(__APPLE__)
  // getentropy gives at most 256 bytes a call.
  while (n > 0) {
    const std::size_t k = std::min<std::size_t>(n, 256);
    if (getentropy(p, k) != 0) return false;
    p += k;
    n -= k;
  }
#else
  // A read may be cut short by a signal (or, past 256 bytes, return fewer bytes): go on
  // from where it stopped.
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
#endif
  return true;
}

bool prepareListener(Socket s) {
  const int on = 1;
  return ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

// Linux hands a connection's own pending network error to accept(2) as accept's failure;
// accept(2) asks for these to be taken like EAGAIN.
bool acceptLostOneClient(int code) {
  switch (code) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
#ifdef ENONET
    case ENONET:
#endif
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:  // a firewall rule refused the connection
      return true;
    default:
      return false;
  }
}

#if defined(MADV_HUGEPAGE)
void adviseLargeBuffer(void* p, std::size_t n) {
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t from = (a + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t to = (a + n) & ~(kLarge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);  // advice: failure is harmless
}
#else
void adviseLargeBuffer(void*, std::size_t) {}
#endif

bool canMoveSockets() { return true; }
void closeSocket(Socket s) { ::close(static_cast<int>(s)); }

void tuneAllocator() {
#if defined(__GLIBC__)
  // A fixed threshold also stops glibc from raising it (and the arena's trim threshold with it).
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

std::size_t residentBytes() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident > 0 ? static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

#if defined(__GLIBC__)
std::optional<std::size_t> idleHeapBytes() {
  // Resident bytes against what the allocator has handed out: its arenas' blocks in use and
  // the blocks it mapped on their own. The rest of the process (code, stacks) is a few MiB.
  const std::size_t rss = residentBytes();
  if (rss == 0) return std::nullopt;
  const struct mallinfo2 mi = ::mallinfo2();
  const std::size_t used = mi.uordblks + mi.hblkhd;
  return rss > used ? rss - used : 0;
}

// malloc_trim walks every arena (each I/O loop's thread has one of its own) and gives back
// the free pages inside them as well as the top of each heap; glibc trims only the top of
// the main arena by itself, so the pages freed in the middle of a loop's arena stay resident.
void giveBackMemory() { ::malloc_trim(0); }
#else
std::optional<std::size_t> idleHeapBytes() { return std::nullopt; }
void giveBackMemory() {}
#endif

#if defined(MSG_MORE)
int sendMoreFlags() { return MSG_MORE; }
#else
int sendMoreFlags() { return 0; }
#endif

#if defined(__linux__)
bool canSendFile() { return true; }

// A peer that has gone would raise SIGPIPE, which sendfile(2) cannot suppress the way send()
// does with MSG_NOSIGNAL: the signal is blocked on this thread for the call, and one it
// raised is taken off before the mask is restored. It can come with a partial count as well
// as with EPIPE (the peer went away during the call), so whatever is pending is looked at
// after every call.
std::int64_t sendFileSome(Socket s, File f, std::uint64_t off, std::uint64_t len, bool& wouldBlock) {
  wouldBlock = false;
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  off_t o = static_cast<off_t>(off);
  ssize_t n;
  do n = ::sendfile(static_cast<int>(s), f, &o, static_cast<std::size_t>(std::min<std::uint64_t>(len, 1u << 30)));
  while (n < 0 && errno == EINTR);
  const int err = errno;
  sigset_t pending;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    const timespec zero{};
    sigtimedwait(&pipe, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (n < 0) wouldBlock = err == EAGAIN || err == EWOULDBLOCK;
  return n;
}
#else
bool canSendFile() { return false; }

std::int64_t sendFileSome(Socket, File, std::uint64_t, std::uint64_t, bool& wouldBlock) {
  wouldBlock = false;
  return -1;
}
#endif

#if defined(__linux__)
std::optional<std::uint64_t> bytesTaken(Socket s) {
  // The C library's record stops before the count (the kernel's tcpi_bytes_acked, after the
  // two pacing rates); the kernel's own header cannot be included beside the C library's.
  struct {
    tcp_info base;
    std::uint64_t pacingRate, maxPacingRate, bytesAcked;
  } info{};
  static_assert(sizeof(tcp_info) % 8 == 0);
  socklen_t len = sizeof info;
  if (::getsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // Kernels before 4.1 fill a shorter record, without the count.
  if (len < sizeof info) return std::nullopt;
  return info.bytesAcked;
}
#else
std::optional<std::uint64_t> bytesTaken(Socket) { return std::nullopt; }
#endif

void prepareConnection(Socket s, std::chrono::milliseconds unacked) {
#if defined(TCP_USER_TIMEOUT)
  const unsigned int ms = static_cast<unsigned int>(unacked.count());
  ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
#else
  (void)s;
  (void)unacked;
#endif
}

DescriptorLimit raiseDescriptorLimit() {
  DescriptorLimit d;
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return d;
  // An unlimited value stands for "as many as the system has": counted as the most an int holds.
  const auto count = [](rlim_t v) -> std::uint64_t { return v == RLIM_INFINITY ? INT_MAX : static_cast<std::uint64_t>(v); };
  d.was = d.now = count(r.rlim_cur);
  d.hard = count(r.rlim_max);
  if (r.rlim_cur == r.rlim_max) return d;
  rlimit want = r;
  want.rlim_cur = r.rlim_max;
  // An unlimited hard limit is refused as a soft one on some systems (macOS: no more than
  // OPEN_MAX): then the most an int holds, and failing that the soft limit stays.
  if (::setrlimit(RLIMIT_NOFILE, &want) != 0 && r.rlim_max == RLIM_INFINITY) {
    want.rlim_cur = INT_MAX;
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0) return d;
  }
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) d.now = count(r.rlim_cur);
  return d;
}

std::vector<std::string> commandLine(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void watchStopRequests(std::function<void(StopRequest)>) {}

std::string errorText(const std::error_code& ec) { return ec.message(); }

// ---- keeping the system awake ----

namespace {

// What the command under systemd-inhibit writes once it runs, that is once logind has granted
// the inhibitor: systemd-inhibit starts its command only then.
constexpr std::string_view kHeldMark = "brimvale: held\n";
// How long logind may take to answer (systemd-inhibit asks it over D-Bus).
constexpr int kInhibitWaitMs = 10000;

// The first line of what a program said, for a log line.
std::string firstLine(const std::string& said) {
  std::string line = said.substr(0, said.find_first_of("\r\n"));
  while (!line.empty() && (line.back() == ' ' || line.back() == '.')) line.pop_back();
  return line;
}

// Waits for a child in the background, so that it never lingers as our zombie.
void reapLater(pid_t pid) {
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

// The inhibitor is logind's for as long as its "systemd-inhibit" lives, and that lives as long
// as its command, "cat" reading a pipe whose only writing end the hub holds: releasing closes
// that end, and so does the end of the hub however it comes (kill -9 included), so no
// inhibitor outlives the hub. (No D-Bus library: systemd-inhibit is logind's own client.)
struct KeepAwake::Impl {
  pid_t pid = -1;
  int hold = -1;  // the writing end of the pipe the inhibitor's command reads
  std::optional<std::string> failure;
};

namespace {

// Starts systemd-inhibit with `in` as its input and `out` as its output; 0 or the error number.
int spawnInhibitor(const std::string& inhibit, const std::string& why, int in, int out, pid_t& pid) {
  std::vector<std::string> argv{inhibit,        "--what=sleep:idle", "--who=Brimvale", "--why=" + why,
                                "--mode=block", "/bin/sh",           "-c",             "printf 'brimvale: held\\n'; exec cat"};
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Its input is the hold pipe; what it says (its mark, or systemd-inhibit's complaint) comes
  // back on the notice pipe. Nothing else of the hub's passes on: its sockets are not marked
  // close-on-exec.
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  const int rc = posix_spawn(&pid, inhibit.c_str(), &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

struct InhibitorSaid {
  std::string text;
  bool ended = false;  // its output closed: systemd-inhibit gave up (and said why)
  bool held() const { return text.find(kHeldMark) != std::string::npos; }
};

// Reads what the inhibitor says until its mark, its end or the time-out.
InhibitorSaid readUntilHeld(int notice) {
  InhibitorSaid said;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kInhibitWaitMs);
  while (!said.held() && said.text.size() < 4096) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{notice, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[512];
    const ssize_t n = ::read(notice, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      said.ended = true;
      break;
    }
    said.text.append(buf, static_cast<std::size_t>(n));
  }
  return said;
}

// Why the inhibitor was not held, once its process has been ended and waited for.
std::string inhibitorFailure(pid_t pid, const InhibitorSaid& said) {
  if (!said.ended) ::kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string line = firstLine(said.text);
  if (!said.ended) return "systemd-inhibit не ответил за " + std::to_string(kInhibitWaitMs / 1000) + " с";
  if (!line.empty()) return "systemd-inhibit: " + line;
  return "systemd-inhibit завершился с кодом " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace

KeepAwake::KeepAwake(const std::string& why) : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  const std::string inhibit = which("systemd-inhibit");
  if (inhibit.empty()) {
    i.failure = "нет logind (не найден systemd-inhibit)";
    return;
  }
  int hold[2], notice[2];
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    i.failure = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (::pipe2(notice, O_CLOEXEC) != 0) {
    i.failure = std::string("pipe: ") + std::strerror(errno);
    ::close(hold[0]);
    ::close(hold[1]);
    return;
  }
  pid_t pid;
  const int rc = spawnInhibitor(inhibit, why, hold[0], notice[1], pid);
  ::close(hold[0]);
  ::close(notice[1]);
  if (rc != 0) {
    i.failure = "systemd-inhibit: " + std::string(std::strerror(rc));
    ::close(hold[1]);
    ::close(notice[0]);
    return;
  }
  const InhibitorSaid said = readUntilHeld(notice[0]);
  ::close(notice[0]);
  if (said.held()) {
    i.pid = pid;
    i.hold = hold[1];
    return;
  }
  ::close(hold[1]);
  i.failure = inhibitorFailure(pid, said);
}

KeepAwake::~KeepAwake() { release(); }

const std::optional<std::string>& KeepAwake::failure() const { return impl_->failure; }

void KeepAwake::release() {
  Impl& i = *impl_;
  if (i.hold < 0) return;
  // The command reads the end of its input and ends, and systemd-inhibit with it.
  ::close(i.hold);
  i.hold = -1;
  reapLater(i.pid);
  i.pid = -1;
}

std::uint32_t KeepAwake::executionState() { return 0; }

std::chrono::microseconds loopAwakeAfterWork() { return std::chrono::microseconds(50); }

void exitNow(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace platform
