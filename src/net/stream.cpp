/*
 * Counts a remote client's stream and undoes it on destruction, registration first, slot second.
 */
#include "net/stream.hpp"

namespace net {

StreamAdmission::StreamAdmission(IpLimit& limit, const std::string& clientAddr, std::string key, int max,
                                 bool testMode)
    : limit_(limit) {
  if (isLocal(clientAddr, testMode)) return;
  if (!limit_.take(key, max)) {
    admitted_ = false;
    return;
  }
  // Kept only after take() has succeeded, so a refused stream frees nothing.
  key_ = std::move(key);
}

StreamAdmission::~StreamAdmission() {
  if (leave_) leave_();
  if (!key_.empty()) limit_.free(key_);
}

bool StreamAdmission::joined(bool joined, std::function<void()> leave) {
  if (joined) leave_ = std::move(leave);
  return joined;
}

}  // namespace net
