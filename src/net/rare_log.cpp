/*
 * Chooses under mu_ whether to log, then writes after releasing it.
 */
#include "net/rare_log.hpp"

#include "base/log.hpp"

namespace net {

void RareLog::say(const std::string& line) {
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t skipped = 0;
  {
    std::lock_guard lock(mu_);
    // Without said_, the zero last_ could swallow the first line while the clock is under a
    // minute.
    if (said_ && now - last_ < std::chrono::minutes(1)) {
      ++skipped_;
      return;
    }
    said_ = true;
    last_ = now;
    skipped = skipped_;
    skipped_ = 0;
  }
  if (skipped == 0)
    hublog::line(line);
  else
    hublog::line(line + " (and " + std::to_string(skipped) + " more like it in the minute before)");
}

}  // namespace net
