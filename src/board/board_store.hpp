// The mat scoreboards' shared state: each mat's last state and its screens, the mat keys with
// the refusal record, and the advert files with the advert configuration. One mutex guards all
// of it; nothing here knows HTTP, so every rule is testable without sockets.
#pragma once

#include "net/queue.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace board {

using Clock = std::chrono::steady_clock;
// One ready-made stream line, shared by every screen that receives it.
using Line = std::shared_ptr<const std::string>;
using Queue = std::shared_ptr<net::SubQueue>;

inline constexpr int kMatMin = 1;
inline constexpr int kMatMax = 30;
inline constexpr std::size_t kStateMax = 65536;      // bytes of one posted state
inline constexpr std::size_t kQueueLines = 256;      // lines a screen may fall behind
// Bytes a screen may fall behind, its write under way included: 16 state lines of the largest
// state (a line is the state and some 50 bytes), 256 lines of up to 4 KiB. Without it a stalled
// screen could pin 256 lines of 64 KiB, 16 MiB.
inline constexpr std::size_t kQueueBytes = std::size_t{1} << 20;
inline constexpr std::size_t kStreamsPerMat = 16;    // screens of one mat, from anywhere
inline constexpr int kStreamsPerAddrMat = 6;         // screens of one mat from one hall address
inline constexpr std::size_t kKeysPerMat = 16;       // keys a mat keeps after a grant
inline constexpr std::size_t kKeysLookedAt = 8;      // entries of one grant list that count
inline constexpr std::size_t kKeyMinLen = 16;
inline constexpr std::size_t kKeyMaxLen = 64;
inline constexpr auto kKeyLife = std::chrono::minutes(10);
inline constexpr std::size_t kAdFileMax = std::size_t{40} << 20;   // 41,943,040 bytes
inline constexpr std::size_t kAdTotalMax = std::size_t{400} << 20; // 419,430,400 bytes

inline bool validMat(std::int64_t mat) { return mat >= kMatMin && mat <= kMatMax; }

// A presented or granted key has 16 to 64 characters of the name pattern.
bool keyShapeOK(std::string_view key);

// Whether two mat keys are equal, in a time that depends only on their lengths: no branch and
// no memory access depends on the bytes, so the time taken tells nothing of how much of a
// guess matched.
bool matKeyEqual(std::string_view a, std::string_view b);

// Refusals are logged one by one up to the 20th, then only every 500th, so a device that
// keeps posting with a stale key cannot flood the log.
inline bool logRefusal(std::uint64_t n) { return n <= 20 || n % 500 == 0; }

// One mat's board.
struct boardMat {
  std::shared_ptr<const std::string> last;  // the last posted state as received; null until the first post
  Clock::time_point at{};                    // when `last` was stored
  std::vector<Queue> subs;                   // the open live streams of this mat
};

// One advert file. Never changed once stored: an upload replaces the whole record, so its bytes
// may be written to a screen after the mutex is released.
struct adFile {
  std::string ctype;
  std::string data;
};

// One row of the board summary.
struct mi {
  int n = 0;
  std::int64_t subs = 0;
  std::int64_t age = -1;  // whole seconds since the last state; -1 without one
  bool state = false;
};

// The board summary.
struct Summary {
  bool ads = false;
  std::int64_t count = 0;
  std::vector<mi> mats;
};

// The refusal summary.
struct DenyInfo {
  std::int64_t ago = -1;  // whole seconds since the last refusal; -1 before the first
  int mat = 0;
  std::uint64_t n = 0;
};

// A new screen's starting point: the mat's state at the moment it was registered.
struct Snapshot {
  std::shared_ptr<const std::string> last;
  std::int64_t ageMs = 0;
};

// One mat's part of a key grant: the first entries of its list, where an entry that is not a
// string stands as "".
struct MatGrant {
  int mat = 0;
  std::vector<std::string> keys;
};

struct KeyGrant {
  bool drop = false;
  std::vector<MatGrant> mats;
};

class BoardStore {
 public:
  // The refusal log goes through this function (the hub's log unless a test replaces it).
  using LogFn = void (*)(std::string_view);
  explicit BoardStore(LogFn log = nullptr);

  // --- states and screens ---

  // Stores `body` as the mat's state and offers `line` to each of its screens without
  // waiting; a screen whose queue is full is removed and its queue closed. Answers whether
  // some screen has a quarter of its queue or more waiting (a reader falling behind).
  bool put(int mat, std::shared_ptr<const std::string> body, const Line& line);

  // Registers a screen's queue with the mat. False (nothing registered) when the mat already
  // has its 16 screens. `snap` gets the mat's state and its age when it has one, taken in the
  // same critical section as the registration, so that each later post reaches the queue and
  // no earlier one does.
  bool subscribe(int mat, const Queue& q, std::optional<Snapshot>& snap);

  // Removes the queue from the mat and closes it, unless a fan-out has done so already.
  void unsubscribe(int mat, const Queue& q);

  // Offers `line` to every screen of every mat (the same drop rule as a post) and answers
  // how many screens there were before the offers.
  std::size_t adTest(const Line& line);

  Summary boardInfo() const;

  // --- mat keys and refusals ---

  // Applies a grant expiring at `now` plus 10 minutes; answers the number of mats whose key
  // set is not empty afterwards.
  int grantKeys(const KeyGrant& g, Clock::time_point now);

  // Whether `key` opens the mat's board at `now`. Every live key of the mat is compared in
  // constant time; expired keys met on the way are removed. A refusal is counted (and logged
  // at the limited rate).
  bool boardKeyOK(int mat, std::string_view key, Clock::time_point now);

  DenyInfo boardDenyInfo(Clock::time_point now) const;

  // --- advert files and configuration ---

  enum class AdPut { kOk, kFull };
  // Stores the file under `id`, replacing an older one, unless the total would pass 400 MiB
  // (kFull, and the older file stays).
  AdPut putAdFile(const std::string& id, std::shared_ptr<const adFile> f);
  std::shared_ptr<const adFile> findAdFile(std::string_view id) const;

  // Stores a new advert configuration (with its `count`, read once here rather than on every
  // summary), removes every file whose id is not in `keep`, and answers the ids left.
  std::vector<std::string> putAdCfg(std::shared_ptr<const std::string> cfg, std::int64_t count,
                                    const std::set<std::string, std::less<>>& keep);

  // The configuration (null when none was posted) and the stored ids, read together.
  struct AdsView {
    std::shared_ptr<const std::string> cfg;
    std::vector<std::string> files;
  };
  AdsView adsView() const;

  std::uint64_t adBytes() const;

 private:
  boardMat& matLocked(int mat);
  bool offerLocked(boardMat& b, const Line& line, net::WakeBatch& wakes);
  std::vector<std::string> adIDsLocked() const;

  struct KeyEntry {
    std::string key;
    Clock::time_point expiry;
  };

  LogFn log_;
  // Guards everything below: the boards with their screen sets, the mat keys, the refusal
  // record, the advert files, their total and the advert configuration.
  mutable std::mutex boardMu_;
  std::map<int, boardMat> boards_;
  std::map<int, std::vector<KeyEntry>> matKeys_;
  std::uint64_t denyN_ = 0;
  std::optional<Clock::time_point> denyAt_;
  int denyMat_ = 0;
  std::map<std::string, std::shared_ptr<const adFile>, std::less<>> adFiles_;
  std::uint64_t adBytes_ = 0;
  std::shared_ptr<const std::string> adCfg_;
  std::int64_t adCount_ = 0;
};

}  // namespace board
