// Starting with the user's session: the entry that starts the hub with --hidden at sign-in
// (platform layer), a short cache of whether it exists, the app's switch, and the installer's
// one-time request.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace autostart {

// The last answer to "does the entry exist" and when it was read. The status record is
// polled often; the cache keeps the system's entry from being read more than once per 20 s.
class AutostartCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFresh{20};

  // The cached answer when it was read less than kFresh before `now`.
  std::optional<bool> fresh(Clock::time_point now) const;
  void store(bool on, Clock::time_point now);
  // Marks the cache as never read.
  void clear();

 private:
  mutable std::mutex mu_;  // guards on_ and readAt_
  bool on_ = false;
  std::optional<Clock::time_point> readAt_;
};

// Whether the autostart entry exists, from the cache when it is fresh.
bool autostartOn(AutostartCache& cache);

// Writes (`on`) or removes the entry; nullopt on success, else the failure's text.
// Switching off an entry that is not there does nothing and succeeds. The cache is cleared
// before and after, so the next autostartOn reads the system.
std::optional<std::string> setAutostart(AutostartCache& cache, bool on);

// The installer's request: "autostart.on" beside the program holds a token; a token not yet
// recorded in "autostart.applied" in the data folder switches autostart on once.
void applyInstallAutostart(AutostartCache& cache, const std::string& exeDir, const std::string& dataDir);

}  // namespace autostart
