/*
 * Serves repeat requests from memory: a small file's body is reused while its stamp matches, and
 * date text while the second it was made for is unchanged. The dates are handed out by reference,
 * so a call with another time overwrites what an earlier caller still holds.
 */
#include "net/loop_state.hpp"

#include "net/serve_file.hpp"

namespace net {

std::shared_ptr<const std::string> SmallFileCache::find(const std::string& path, const platform::FileInfo& st) {
  auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  if (it->second.stamp == st.stamp) return it->second.body;
  // The size comes off before the erase, while the body is still reachable, so bytes_ stays the
  // sum of the kept bodies.
  bytes_ -= it->second.body->size();
  entries_.erase(it);
  return nullptr;
}

void SmallFileCache::keep(const std::string& path, const platform::FileInfo& st,
                          std::shared_ptr<const std::string> body) {
  // With the clock at 1000 this is 999: a file changed at 999 is refused, one changed at 998 is
  // kept.
  const std::time_t settled = std::time(nullptr) - 1;  // whole seconds: 1 to 2 s ago
  if (body->size() > kFileMax || st.changed >= settled) return;
  if (entries_.size() >= kEntriesMax || bytes_ + body->size() > kBytesMax) {
    entries_.clear();  // a working set this large is not what the cache is for
    bytes_ = 0;
  }
  bytes_ += body->size();
  auto& e = entries_[path];
  // Replacing a 10-byte body by one of 30 adds 30 above and takes 10 off here; a new entry has no
  // body yet.
  if (e.body) bytes_ -= e.body->size();
  e = Entry{st.stamp, std::move(body)};
}

const std::string& LoopState::dateNow() {
  const std::time_t now = std::time(nullptr);
  if (now != nowAt_ || now_.empty()) {
    now_ = formatHttpDate(now);
    nowAt_ = now;
  }
  return now_;
}

const std::string& LoopState::httpDate(std::time_t t) {
  // The empty check covers the first call, since 0 is itself a valid file time.
  if (t != dateAt_ || date_.empty()) {
    date_ = formatHttpDate(t);
    dateAt_ = t;
  }
  return date_;
}

void LoopState::doneReading() {
  if (readBuf_.capacity() > kKeepRead) std::string().swap(readBuf_);
}

}  // namespace net
