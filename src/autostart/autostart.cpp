#include "autostart/autostart.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "host/platform.hpp"

namespace autostart {

std::optional<bool> AutostartCache::fresh(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (readAt_ && now - *readAt_ < kFresh) return on_;
  return std::nullopt;
}

void AutostartCache::store(bool on, Clock::time_point now) {
  std::lock_guard lock(mu_);
  on_ = on;
  readAt_ = now;
}

void AutostartCache::clear() {
  std::lock_guard lock(mu_);
  readAt_.reset();
}

bool autostartOn(AutostartCache& cache) {
  if (auto cached = cache.fresh(AutostartCache::Clock::now())) return *cached;
  // Read without holding the cache's mutex: two readers at once both ask the system, and
  // either answer is as good as the other.
  const bool on = platform::autostartEntryExists();
  cache.store(on, AutostartCache::Clock::now());
  return on;
}

std::optional<std::string> setAutostart(AutostartCache& cache, bool on) {
  cache.clear();
  std::optional<std::string> err;
  if (on) {
    err = platform::autostartEntryAdd(platform::exePath());
  } else if (autostartOn(cache)) {
    err = platform::autostartEntryRemove();
  }
  cache.clear();
  return err;
}

void applyInstallAutostart(AutostartCache& cache, const std::string& exeDir, const std::string& dataDir) {
  auto request = platform::readFile(platform::joinPath(exeDir, "autostart.on"));
  if (!request) return;
  const std::string token(text::trimSpace(*request));
  const std::string applied = platform::joinPath(dataDir, "autostart.applied");
  const auto done = platform::readFile(applied);
  if (token == (done ? text::trimSpace(*done) : std::string_view())) return;
  if (auto err = setAutostart(cache, true)) {
    hublog::line("автозапуск: " + *err);
    return;
  }
  // A failed write only means the request is applied once more at the next start.
  platform::writeFileAtomic(applied, token, 0644);
}

}  // namespace autostart
