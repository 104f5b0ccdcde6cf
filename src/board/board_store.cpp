#include "board/board_store.hpp"

#include "base/log.hpp"
#include "base/names.hpp"
#include "base/text.hpp"

#include <algorithm>

namespace board {

bool keyShapeOK(std::string_view key) {
  return key.size() >= kKeyMinLen && key.size() <= kKeyMaxLen && names::valid(key);
}

BoardStore::BoardStore(LogFn log) : log_(log ? log : hublog::line) {}

// ---- states and screens ----

boardMat& BoardStore::matLocked(int mat) { return boards_[mat]; }

bool BoardStore::offerLocked(boardMat& b, const Line& line, net::WakeBatch& wakes) {
  auto& subs = b.subs;
  wakes.reserve(subs.size());
  bool behind = false;
  for (std::size_t i = 0; i < subs.size();) {
    std::size_t depth = 0;
    if (subs[i]->offer(line, &depth, &wakes)) {
      behind = behind || depth >= kQueueLines / 4;
      ++i;
      continue;
    }
    // A screen that is 256 lines (or kQueueBytes) behind is dropped rather than waited for;
    // its stream still writes what it had queued, then ends.
    subs[i]->close(&wakes);
    subs[i] = std::move(subs.back());
    subs.pop_back();
  }
  return behind;
}

bool BoardStore::put(int mat, std::shared_ptr<const std::string> body, const Line& line) {
  net::WakeBatch wakes;  // the screens are woken once the mutex is released
  std::lock_guard lock(boardMu_);
  boardMat& b = matLocked(mat);
  b.last.swap(body);  // the old state is freed after the mutex is released
  b.at = Clock::now();
  return offerLocked(b, line, wakes);
}

bool BoardStore::subscribe(int mat, const Queue& q, std::optional<Snapshot>& snap) {
  std::lock_guard lock(boardMu_);
  boardMat& b = matLocked(mat);
  if (b.subs.size() >= kStreamsPerMat) return false;
  if (b.last) {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - b.at);
    snap = Snapshot{b.last, age.count()};
  } else {
    snap.reset();
  }
  b.subs.push_back(q);
  return true;
}

void BoardStore::unsubscribe(int mat, const Queue& q) {
  std::lock_guard lock(boardMu_);
  auto it = boards_.find(mat);
  if (it == boards_.end()) return;
  auto& subs = it->second.subs;
  auto pos = std::find(subs.begin(), subs.end(), q);
  if (pos == subs.end()) return;  // dropped by a fan-out, which closed it
  (*pos)->close();
  *pos = std::move(subs.back());
  subs.pop_back();
}

std::size_t BoardStore::adTest(const Line& line) {
  net::WakeBatch wakes;  // the screens are woken once the mutex is released
  std::lock_guard lock(boardMu_);
  std::size_t total = 0;
  for (auto& [mat, b] : boards_) {
    total += b.subs.size();
    offerLocked(b, line, wakes);
  }
  return total;
}

Summary BoardStore::boardInfo() const {
  Summary s;
  std::lock_guard lock(boardMu_);
  const auto now = Clock::now();
  s.mats.reserve(boards_.size());
  // The map is ordered by mat, so the rows come out sorted.
  for (const auto& [mat, b] : boards_) {
    mi row;
    row.n = mat;
    row.subs = static_cast<std::int64_t>(b.subs.size());
    row.state = b.last != nullptr;
    row.age = row.state ? std::chrono::duration_cast<std::chrono::seconds>(now - b.at).count() : -1;
    s.mats.push_back(row);
  }
  s.ads = adCfg_ != nullptr;
  s.count = adCount_;
  return s;
}

// ---- mat keys and refusals ----

bool matKeyEqual(std::string_view a, std::string_view b) {
  return text::equalConstantTime(a, b);
}

int BoardStore::grantKeys(const KeyGrant& g, Clock::time_point now) {
  const auto expiry = now + kKeyLife;
  std::lock_guard lock(boardMu_);
  if (g.drop) matKeys_.clear();
  for (const MatGrant& m : g.mats) {
    if (!validMat(m.mat)) continue;
    std::vector<KeyEntry>* set = nullptr;
    const std::size_t n = std::min(m.keys.size(), kKeysLookedAt);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& k = m.keys[i];
      if (!keyShapeOK(k)) continue;
      if (!set) set = &matKeys_[m.mat];
      auto it = std::find_if(set->begin(), set->end(), [&](const KeyEntry& e) { return e.key == k; });
      if (it != set->end())
        it->expiry = expiry;
      else
        set->push_back(KeyEntry{k, expiry});
    }
    if (!set) continue;
    // Over the limit, the key given longest ago goes first.
    while (set->size() > kKeysPerMat) {
      auto oldest = std::min_element(set->begin(), set->end(),
                                     [](const KeyEntry& a, const KeyEntry& b) { return a.expiry < b.expiry; });
      set->erase(oldest);
    }
  }
  int mats = 0;
  for (const auto& [mat, set] : matKeys_)
    if (!set.empty()) ++mats;
  return mats;
}

bool BoardStore::boardKeyOK(int mat, std::string_view key, Clock::time_point now) {
  std::lock_guard lock(boardMu_);
  bool ok = false;
  if (key.size() >= kKeyMinLen && key.size() <= kKeyMaxLen) {
    if (auto it = matKeys_.find(mat); it != matKeys_.end()) {
      auto& set = it->second;
      for (std::size_t i = 0; i < set.size();) {
        if (set[i].expiry < now) {
          set.erase(set.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        // Every live key is compared in full, and the walk goes on after a match, so the time
        // taken tells nothing about which key or how much of it matched.
        ok = matKeyEqual(set[i].key, key) | ok;
        ++i;
      }
    }
  }
  if (!ok) {
    ++denyN_;
    denyAt_ = now;
    denyMat_ = mat;
    if (logRefusal(denyN_))
      log_(text::format("табло ковра %d: счёт из сети зала без ключа ковра — отказ (всего %llu)", mat,
                        static_cast<unsigned long long>(denyN_)));
  }
  return ok;
}

DenyInfo BoardStore::boardDenyInfo(Clock::time_point now) const {
  std::lock_guard lock(boardMu_);
  DenyInfo d;
  d.n = denyN_;
  d.mat = denyMat_;
  d.ago = denyAt_ ? std::chrono::duration_cast<std::chrono::seconds>(now - *denyAt_).count() : -1;
  return d;
}

// ---- advert files and configuration ----

BoardStore::AdPut BoardStore::putAdFile(const std::string& id, std::shared_ptr<const adFile> f) {
  const std::uint64_t size = f->data.size();
  std::lock_guard lock(boardMu_);
  auto it = adFiles_.find(id);
  const std::uint64_t old = it == adFiles_.end() ? 0 : it->second->data.size();
  if (adBytes_ + size - old > kAdTotalMax) return AdPut::kFull;
  if (it == adFiles_.end())
    adFiles_.emplace(id, std::move(f));
  else
    it->second = std::move(f);
  adBytes_ = adBytes_ + size - old;
  return AdPut::kOk;
}

std::shared_ptr<const adFile> BoardStore::findAdFile(std::string_view id) const {
  std::lock_guard lock(boardMu_);
  auto it = adFiles_.find(id);
  return it == adFiles_.end() ? nullptr : it->second;
}

std::vector<std::string> BoardStore::adIDsLocked() const {
  std::vector<std::string> ids;
  ids.reserve(adFiles_.size());
  for (const auto& [id, f] : adFiles_) ids.push_back(id);  // the map keeps them in byte order
  return ids;
}

std::vector<std::string> BoardStore::putAdCfg(std::shared_ptr<const std::string> cfg, std::int64_t count,
                                              const std::set<std::string, std::less<>>& keep) {
  std::vector<std::shared_ptr<const adFile>> removed;  // freed after the mutex is released
  std::lock_guard lock(boardMu_);
  adCfg_ = std::move(cfg);
  adCount_ = count;
  for (auto it = adFiles_.begin(); it != adFiles_.end();) {
    if (keep.count(it->first)) {
      ++it;
      continue;
    }
    adBytes_ -= it->second->data.size();
    removed.push_back(std::move(it->second));
    it = adFiles_.erase(it);
  }
  return adIDsLocked();
}

BoardStore::AdsView BoardStore::adsView() const {
  std::lock_guard lock(boardMu_);
  return AdsView{adCfg_, adIDsLocked()};
}

std::uint64_t BoardStore::adBytes() const {
  std::lock_guard lock(boardMu_);
  return adBytes_;
}

}  // namespace board
