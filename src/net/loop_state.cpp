#include "net/loop_state.hpp"

#include "net/serve_file.hpp"

#include <ctime>

namespace net {

const std::string& httpDateNow() {
  static thread_local std::time_t cachedAt = 0;
  static thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cached = formatHttpDate(now);
    cachedAt = now;
  }
  return cached;
}

}  // namespace net
