#include "screen/screen_store.hpp"

#include <algorithm>
#include <unordered_set>

namespace screen {

ScreenStore::ScreenStore() {
  std::lock_guard lock(mu_);
  stateLine_ = scrMetaLine();
  readyLine_ = readyLine(version_);
}

std::optional<preparedPost> ScreenStore::prepare(std::string_view body, const parallel::Spawn& spread) const {
  auto in = decodeProgramme(body);
  if (!in) return std::nullopt;
  return prepare(std::move(*in), spread);
}

void EarlySlides::add(const scrItem& it) {
  Slide& s = slides_.emplace_back(Slide{it.k, it.label, it.svg, {}});
  byKey_.emplace(it.k, &s);
  work_.add([&s, &store = store_] {
    s.found.h = slideHash(s.label, s.svg);
    if (!store.holds(s.k, s.found.h)) s.found.lines = scrItemLines(scrItem{s.k, {}, 0, {}, s.svg, s.found.h});
  });
}

EarlySlides::Found* EarlySlides::find(const scrItem& it) {
  for (auto [f, end] = byKey_.equal_range(it.k); f != end; ++f) {
    Slide& s = *f->second;
    if (s.label == it.label && s.svg.data() == it.svg.data() && s.svg.size() == it.svg.size()) return &s.found;
  }
  return nullptr;
}

bool ScreenStore::holds(const std::string& k, std::string_view h) const {
  std::lock_guard lock(mu_);
  return holdsLocked(k, h);
}

bool ScreenStore::holdsLocked(const std::string& k, std::string_view h) const {
  auto f = slides_.find(k);
  return f != slides_.end() && f->second.h == h;
}

preparedPost ScreenStore::prepare(scrIn decoded, const parallel::Spawn& spread, EarlySlides* early) const {
  std::optional<scrIn> in(std::move(decoded));
  preparedPost p;
  p.on = in->on;
  p.title = std::move(in->title);
  p.sub = std::move(in->sub);
  p.interval = intervalOf(in->interval);
  if (!p.on) return p;  // an off programme holds no slides: nothing to hash

  std::unordered_set<std::string> seen;
  p.slides.reserve(std::min(in->items.size(), kMaxSlides));
  for (scrItem& it : in->items) {
    if (p.slides.size() >= kMaxSlides) break;
    if (it.k.empty() || !seen.insert(it.k).second) continue;
    p.slides.push_back({std::move(it), {}});
  }
  p.texts = std::move(in->texts);
  in.reset();
  // Each slide's fingerprint, and below its records, depend on that slide alone: a large
  // programme's are shared out between this thread and the one `spread` starts.
  // (A post read while it arrived has most of them already.)
  std::vector<EarlySlides::Found*> found(p.slides.size());
  if (early)
    for (std::size_t i = 0; i < p.slides.size(); ++i) found[i] = early->find(p.slides[i].item);
  parallel::forEachIndex(
      p.slides.size(),
      [&p, &found](std::size_t i) {
        scrItem& it = p.slides[i].item;
        it.h = found[i] ? std::move(found[i]->h) : slideHash(it.label, it.svg);
      },
      spread);

  // Which slides will need their svg records: those the store does not hold with this hash.
  // A slide held with the same hash is either unchanged or changed in `at` alone, and then
  // its stored records are the same bytes.
  std::vector<bool> need(p.slides.size());
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < p.slides.size(); ++i) need[i] = !holdsLocked(p.slides[i].item.k, p.slides[i].item.h);
  }
  parallel::forEachIndex(
      p.slides.size(),
      [&p, &need, &found](std::size_t i) {
        if (!need[i]) return;
        auto& s = p.slides[i];
        s.lines = found[i] && !found[i]->lines.empty() ? std::move(found[i]->lines) : scrItemLines(s.item);
      },
      spread);
  return p;
}

putResult ScreenStore::put(preparedPost p) {
  net::WakeBatch wakes;  // the screens are woken once the mutex is released
  std::lock_guard lock(mu_);
  std::int64_t changed = 0;
  std::vector<std::string> newKeys;
  newKeys.reserve(p.slides.size());
  std::vector<Line> changeLines;
  for (auto& s : p.slides) {
    scrItem& it = s.item;
    newKeys.push_back(it.k);
    auto f = slides_.find(it.k);
    if (f != slides_.end() && f->second.h == it.h && f->second.at == it.at) continue;  // label and mat stay as stored
    std::vector<Line> lines;
    if (f != slides_.end() && f->second.h == it.h)
      lines = f->second.lines;
    else if (!s.lines.empty())
      lines = std::move(s.lines);
    else
      lines = scrItemLines(it);  // another post changed the store after prepare() looked
    changeLines.insert(changeLines.end(), lines.begin(), lines.end());
    slides_.insert_or_assign(it.k, storedSlide{it.k, std::move(it.label), it.mat, std::move(it.at), std::move(it.h),
                                               std::move(lines)});
    ++changed;
  }
  {
    const std::unordered_set<std::string_view> keep(newKeys.begin(), newKeys.end());
    std::erase_if(slides_, [&](const auto& kv) { return !keep.contains(kv.first); });
  }

  const bool same = changed == 0 && p.on == on_ && p.title == title_ && p.sub == sub_ && p.interval == interval_ &&
                    newKeys == keys_;
  if (!same) {
    ++version_;
    on_ = p.on;
    title_ = std::move(p.title);
    sub_ = std::move(p.sub);
    interval_ = p.interval;
    keys_ = std::move(newKeys);
    stateLine_ = scrMetaLine();
    readyLine_ = readyLine(version_);

    std::vector<Line> lines;
    lines.reserve(changeLines.size() + 2);
    lines.push_back(stateLine_);
    lines.insert(lines.end(), std::make_move_iterator(changeLines.begin()), std::make_move_iterator(changeLines.end()));
    lines.push_back(readyLine_);
    // The same bytes go to every screen; a screen without room for the whole change (its
    // lines or its bytes) is dropped, and its stream ends after writing what it already had.
    wakes.reserve(screens_.size());
    const std::size_t bytes = net::SubQueue::bytesOf(lines);
    std::erase_if(screens_, [&](const Queue& q) {
      if (q->offerAll(lines, bytes, &wakes)) return false;
      q->close(&wakes);
      return true;
    });
  }
  return putResult{changed, static_cast<std::int64_t>(screens_.size()), version_};
}

Line ScreenStore::scrMetaLine() const {
  std::vector<scrMeta> items;
  items.reserve(keys_.size());
  for (const std::string& k : keys_) {
    auto f = slides_.find(k);
    if (f == slides_.end()) continue;
    const storedSlide& s = f->second;
    items.push_back(scrMeta{s.k, s.label, s.mat, s.at, s.h});
  }
  return stateLine(stateFields{on_, title_, sub_, interval_, version_}, items);
}

std::vector<Line> ScreenStore::scrSnapshot() const {
  std::size_t n = 2;
  for (const auto& [k, s] : slides_) n += s.lines.size();
  std::vector<Line> out;
  out.reserve(n);
  out.push_back(stateLine_);
  for (const std::string& k : keys_) {
    auto f = slides_.find(k);
    if (f != slides_.end()) out.insert(out.end(), f->second.lines.begin(), f->second.lines.end());
  }
  out.push_back(readyLine_);
  return out;
}

bool ScreenStore::subscribe(const Queue& q, std::vector<Line>& snapshot) {
  std::lock_guard lock(mu_);
  if (screens_.size() >= kMaxScreens) return false;
  snapshot = scrSnapshot();
  screens_.push_back(q);
  return true;
}

void ScreenStore::unsubscribe(const Queue& q) {
  std::lock_guard lock(mu_);
  auto f = std::find(screens_.begin(), screens_.end(), q);
  if (f == screens_.end()) return;  // dropped by a post, which closed it
  screens_.erase(f);
  q->close();
}

scrCounts ScreenStore::scrCount() const {
  std::lock_guard lock(mu_);
  return scrCounts{static_cast<std::int64_t>(screens_.size()), version_};
}

std::vector<Line> ScreenStore::snapshot() const {
  std::lock_guard lock(mu_);
  return scrSnapshot();
}

}  // namespace screen
