// The hall screen's programme in memory, its change detection, and the open screens that
// receive each change. Knows nothing of HTTP, so every rule is testable without sockets.
//
// A post is taken in two steps so that the heavy part can run away from the I/O thread:
// prepare() decodes, walks and hashes the slides and encodes the svg records of slides the
// store does not hold with that hash (a large programme: on the worker pool); put() then
// compares with the store, stores and hands the lines to the screens under the mutex, which
// is cheap because every line it needs is ready.
#pragma once

#include "base/parallel.hpp"
#include "net/queue.hpp"
#include "screen/screen_records.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace screen {

using Queue = std::shared_ptr<net::SubQueue>;

inline constexpr std::size_t kQueueLines = 4096;  // lines a screen may fall behind
// Bytes a screen may fall behind, its write under way included. A change of the largest
// programme (24 MiB of body) makes about as many bytes of lines as the body holds, plus some
// 80 bytes and the slide's key per chunk of 30,000; where every character takes a longer
// escape than it was posted with (a raw U+2028 becomes \u2028) up to twice that. 64 MiB takes
// the whole of such a change into an empty queue; before, 4096 chunks could pin 123 MB.
inline constexpr std::size_t kQueueBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxScreens = 64;    // open screens, from anywhere
inline constexpr int kScreensPerAddr = 8;         // open screens from one hall address

// A decoded post after the walk: at most 300 slides with distinct non-empty keys (none when
// the programme is off), each hashed.
struct preparedPost {
  bool on = false;
  std::string title, sub;
  std::int64_t interval = 0;  // already 5..60
  struct slide {
    scrItem item;
    // The slide's svg records when prepare() found them needed; else empty, and put() makes
    // them from item.svg if another post changed the store in between.
    std::vector<Line> lines;
  };
  std::vector<slide> slides;
  SvgTexts texts;  // what the slides' svg view
};

struct putResult {
  std::int64_t changed = 0;
  std::int64_t screens = 0;
  std::int64_t ver = 0;
};

struct scrCounts {
  std::int64_t screens = 0;
  std::int64_t ver = 0;
};

class ScreenStore;

// The slides of a post still being read, each hashed on the pool as soon as the reader has it
// and, when the store does not hold it with that hash, encoded into its svg records; prepare()
// takes what was found. Slides come from one reading thread (add), the work is shared out over
// `spawn`'s tasks, and finish() ends it: after it every slide added has been done.
class EarlySlides {
 public:
  EarlySlides(const ScreenStore& store, parallel::Spawn spawn) : store_(store), work_(std::move(spawn)) {}

  // A slide the feed told of; its svg must stay where it is viewed until finish() or drop().
  void add(const scrItem& it);
  void finish() { work_.finish(); }
  void drop() { work_.drop(); }

  struct Found {
    std::string h;
    std::vector<Line> lines;  // empty: not encoded (the store held it when it was looked at)
  };
  // What was found for `it`, when the same slide was added: the same key and label, and its
  // svg the same bytes in the same place. Only after finish().
  Found* find(const scrItem& it);

 private:
  struct Slide {
    std::string k, label;
    std::string_view svg;
    Found found;
  };
  const ScreenStore& store_;
  std::deque<Slide> slides_;                          // never moved: the work holds pointers
  std::unordered_multimap<std::string, Slide*> byKey_;
  parallel::Backlog work_;                            // last: ends before the slides go
};

class ScreenStore {
 public:
  ScreenStore();

  // Decodes and walks a posted body; nullopt when it is not a programme. Safe on any thread.
  // With `spread`, the slides' hashing and encoding are shared with a task it starts.
  std::optional<preparedPost> prepare(std::string_view body, const parallel::Spawn& spread = {}) const;
  // The same for a programme decoded already, taking what `early` found for its slides.
  preparedPost prepare(scrIn decoded, const parallel::Spawn& spread = {}, EarlySlides* early = nullptr) const;
  // Whether a slide of key `k` is held with hash `h` (so its records are held too).
  bool holds(const std::string& k, std::string_view h) const;
  // Takes a prepared post: finds what changed, stores it, raises the version and offers the
  // change's lines to every screen, dropping screens whose queue has no room for them all.
  putResult put(preparedPost p);

  // Registers a screen and gives the lines it must receive first; false (nothing changes)
  // when 64 screens are open already. One hold of the mutex, so the screen misses no change
  // and receives none twice.
  bool subscribe(const Queue& q, std::vector<Line>& snapshot);
  // Removes and closes the screen's queue if a post has not dropped it already.
  void unsubscribe(const Queue& q);

  scrCounts scrCount() const;
  // What a screen opening now would receive first (for tests and benchmarks).
  std::vector<Line> snapshot() const;

 private:
  struct storedSlide {
    std::string k, label;
    std::int64_t mat = 0;
    std::string at, h;
    std::vector<Line> lines;  // its svg records; the SVG text itself is not kept
  };

  bool holdsLocked(const std::string& k, std::string_view h) const;
  // The state record of the current programme. Caller holds mu_.
  Line scrMetaLine() const;
  // State record, every slide's svg records in showing order, ready record. Caller holds mu_.
  std::vector<Line> scrSnapshot() const;

  mutable std::mutex mu_;  // guards everything below
  std::int64_t version_ = 0;
  bool on_ = false;
  std::string title_, sub_;
  std::int64_t interval_ = 0;
  std::vector<std::string> keys_;                        // showing order, at most 300
  std::unordered_map<std::string, storedSlide> slides_;  // exactly the keys of keys_
  std::vector<Queue> screens_;                           // at most 64
  // The state and ready records of the current version, built once per change and shared by
  // every snapshot.
  Line stateLine_, readyLine_;
};

}  // namespace screen
