#include "host/autostart.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "host/platform.hpp"
#include "host/start.hpp"
#include "hub.hpp"

namespace host {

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

bool autostartOn(Hub& hub) {
  if (auto cached = hub.autostart.fresh(AutostartCache::Clock::now())) return *cached;
  // Read without holding the cache's mutex: two readers at once both ask the system, and
  // either answer is as good as the other.
  const bool on = platform::autostartEntryExists();
  hub.autostart.store(on, AutostartCache::Clock::now());
  return on;
}

std::optional<std::string> setAutostart(Hub& hub, bool on) {
  hub.autostart.clear();
  std::optional<std::string> err;
  if (on) {
    err = platform::autostartEntryAdd(platform::exePath());
  } else if (autostartOn(hub)) {
    err = platform::autostartEntryRemove();
  }
  hub.autostart.clear();
  return err;
}

void applyInstallAutostart(Hub& hub) {
  auto request = platform::readFile(platform::joinPath(hub.exeDir, "autostart.on"));
  if (!request) return;
  const std::string token(text::trimSpace(*request));
  const std::string applied = platform::joinPath(dataDir(), "autostart.applied");
  const auto done = platform::readFile(applied);
  if (token == (done ? text::trimSpace(*done) : std::string_view())) return;
  if (auto err = setAutostart(hub, true)) {
    hublog::line("автозапуск: " + *err);
    return;
  }
  // A failed write only means the request is applied once more at the next start.
  platform::writeFileAtomic(applied, token, 0644);
}

}  // namespace host
