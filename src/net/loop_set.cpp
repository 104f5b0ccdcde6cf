#include "net/loop_set.hpp"

#include <limits>

namespace net {

LoopSet::LoopSet(std::vector<Loop> loops)
    : loops_(std::move(loops)), load_(loops_.size(), 0), groups_(loops_.size(), 0) {}

LoopSet::Seat& LoopSet::Seat::operator=(Seat&& o) noexcept {
  if (this != &o) {
    release();
    set_ = std::move(o.set_);
    key_ = std::move(o.key_);
    loop_ = o.loop_;
  }
  return *this;
}

void LoopSet::Seat::release() {
  if (!set_) return;
  set_->leave(key_, loop_);
  set_.reset();
}

std::vector<std::uint32_t>& LoopSet::seatsOf(const std::string& key) {
  auto& per = keys_[key];
  if (per.empty()) per.assign(loops_.size(), 0);
  return per;
}

LoopSet::Seat LoopSet::take(std::string_view key) {
  std::string k(key);
  std::lock_guard lock(m_);
  auto& per = seatsOf(k);
  constexpr auto kNone = std::numeric_limits<std::size_t>::max();
  // Fill the fullest group that still has room: the key's streams stay on as few loops as
  // their count needs.
  std::size_t at = kNone;
  for (std::size_t i = 0; i < per.size(); ++i)
    if (per[i] > 0 && per[i] < kGroup && (at == kNone || per[i] > per[at])) at = i;
  // A new group goes where the fewest groups are begun: a group begun counts whole, for the
  // rest of its streams are on their way (a mat's screens come in one by one, and in turn
  // with other mats').
  if (at == kNone)
    for (std::size_t i = 0; i < per.size(); ++i)
      if (per[i] == 0 &&
          (at == kNone || groups_[i] < groups_[at] || (groups_[i] == groups_[at] && load_[i] < load_[at])))
        at = i;
  if (at == kNone)
    for (std::size_t i = 0; i < per.size(); ++i)
      if (at == kNone || per[i] < per[at] || (per[i] == per[at] && load_[i] < load_[at])) at = i;
  seat(per, at);
  return Seat(shared_from_this(), std::move(k), at);
}

LoopSet::Seat LoopSet::sitAt(std::string_view key, std::size_t at) {
  std::string k(key);
  std::lock_guard lock(m_);
  seat(seatsOf(k), at);
  return Seat(shared_from_this(), std::move(k), at);
}

void LoopSet::seat(std::vector<std::uint32_t>& per, std::size_t at) {
  if (per[at]++ % kGroup == 0) ++groups_[at];
  ++load_[at];
}

std::size_t LoopSet::seated(std::size_t i) const {
  std::lock_guard lock(m_);
  return load_[i];
}

void LoopSet::leave(const std::string& key, std::size_t loop) {
  std::lock_guard lock(m_);
  --load_[loop];
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  if (--it->second[loop] % kGroup == 0) --groups_[loop];
  for (auto n : it->second)
    if (n) return;
  keys_.erase(it);
}

}  // namespace net
