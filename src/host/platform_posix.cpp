// Linux and macOS side of the platform layer.
#include "host/platform.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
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
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
#if defined(__APPLE__)
  for (const char* app : {"/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
                          "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                          "/Applications/Chromium.app/Contents/MacOS/Chromium",
                          "/Applications/Yandex.app/Contents/MacOS/Yandex"})
    add(app);
#else
  for (const char* p : {"/opt/microsoft/msedge/msedge", "/opt/google/chrome/chrome", "/usr/lib/chromium/chromium",
                        "/opt/yandex/browser/yandex-browser"})
    add(p);
  for (const char* name : {"microsoft-edge", "microsoft-edge-stable", "google-chrome", "google-chrome-stable",
                           "chromium", "chromium-browser", "yandex-browser", "yandex-browser-stable"})
    add(which(name));
#endif
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  // Detach through a short-lived child so that the browser is never our zombie.
  pid_t pid;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, cargs.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // Reap it in the background when it ends; a SIGCHLD handler would be global state.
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

void exitNow(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace platform
