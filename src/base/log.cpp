/*
 * Builds each stamped line before taking the mutex, which then covers one write and flush;
 * attach() swaps the destination under the same mutex, so no line goes to a file already closed.
 */
#include "base/log.hpp"

#include "host/platform.hpp"

#include <ctime>
#include <mutex>
#include <string>

namespace hublog {
namespace {

// Guards `out` and serialises writes, so lines from different tasks never interleave.
std::mutex mu;
std::FILE* out = nullptr;

}  // namespace

void attach(std::FILE* f) {
  std::lock_guard lock(mu);
  // Standard error is not owned here, so it stays open.
  if (out && out != stderr) std::fclose(out);
  out = f;
}

void line(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  const std::tm tm = platform::localTime(now);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string text;
  text.reserve(n + msg.size() + 1);
  text.append(stamp, n).append(msg).push_back('\n');
  std::lock_guard lock(mu);
  std::FILE* f = out ? out : stderr;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace hublog
