#include "hall/relay.hpp"

#include "base/json.hpp"
#include "base/names.hpp"
#include "base/text.hpp"
#include "host/platform.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <unordered_set>

namespace hall {

std::shared_ptr<Sub> Relay::add(boost::asio::any_io_executor ex, std::vector<std::string> topics) {
  // Built before the lock: the queue's allocation need not hold up publishers.
  auto s = std::make_shared<Sub>();
  s->ch = net::SubQueue::make(std::move(ex), kQueueCapacity, kQueueBytes);
  s->topics = std::move(topics);

  std::lock_guard lock(mu_);
  if (count_ >= kMaxSubs) return nullptr;
  for (const auto& t : s->topics) {
    auto it = subs_.find(t);
    if (it == subs_.end()) it = subs_.emplace(t, std::vector<Sub*>{}).first;
    it->second.push_back(s.get());
  }
  ++count_;
  return s;
}

void Relay::remove(const Sub& s) {
  std::lock_guard lock(mu_);
  for (const auto& t : s.topics) {
    auto it = subs_.find(t);
    if (it == subs_.end()) continue;
    auto& v = it->second;
    if (auto pos = std::find(v.begin(), v.end(), &s); pos != v.end()) {
      *pos = v.back();
      v.pop_back();
    }
    if (v.empty()) subs_.erase(it);
  }
  --count_;
}

bool Relay::publish(std::string_view topic, std::string_view message) {
  auto rec = std::make_shared<const std::string>(event(ids_, "message", topic, message));
  net::WakeBatch wakes;  // the readers are woken once the mutex is released
  std::lock_guard lock(mu_);
  auto it = subs_.find(topic);
  if (it == subs_.end()) return false;
  bool behind = false;
  wakes.reserve(it->second.size());
  for (Sub* s : it->second) {
    std::size_t depth = 0;
    s->ch->offer(rec, &depth, &wakes);  // a full queue (records or bytes) loses this record, nothing else
    behind = behind || depth >= kQueueCapacity / 4;
  }
  return behind;
}

int Relay::relSubs() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::size_t Relay::topicCount() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

std::string RecordIds::next() {
  unsigned char b[kId];
  {
    std::lock_guard lock(mu_);
    if (used_ == kBatch) {
      if (!platform::randomBytes(pool_, sizeof pool_)) {
        // The random source failed (it practically never does); an id need only be unlikely
        // to repeat, so the library's own device is good enough then.
        std::random_device rd;
        for (auto& c : pool_) c = static_cast<unsigned char>(rd());
      }
      used_ = 0;
    }
    std::memcpy(b, pool_ + used_, kId);
    used_ += kId;
  }
  return text::hex(b, kId);
}

std::string event(RecordIds& ids, std::string_view kind, std::string_view topic, std::string_view message) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const bool isMessage = kind == "message";
  json::Writer j(json::Html::kEscape);
  j.reserve(64 + kind.size() + topic.size() + (isMessage ? message.size() + message.size() / 8 : 0));
  j.beginObject();
  j.key("event").str(kind);
  j.key("id").str(ids.next());
  if (isMessage) j.key("message").str(message);
  j.key("time").num(now);
  j.key("topic").str(topic);
  j.endObject();
  std::string out = j.take();
  // A message whose escapes outgrew the room made for it (control bytes take six each) has
  // doubled its string on the way and would hold up to half as much again unused in every
  // queue it waits in.
  if (out.capacity() - out.size() > out.size() / 8 + 64) out.shrink_to_fit();
  return out;
}

std::vector<std::string> parseTopics(std::string_view list) {
  std::vector<std::string> out;
  // The request line allows thousands of names; a set keeps the repeat test linear.
  std::unordered_set<std::string_view> seen;
  for (std::string_view piece : text::split(list, ',')) {
    if (!names::valid(piece) || !seen.insert(piece).second) continue;
    out.emplace_back(piece);
  }
  return out;
}

}  // namespace hall
