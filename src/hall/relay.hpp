// The topic relay: devices post short texts to a topic name and every subscriber of that
// topic at that moment receives them as one event record. Nothing is stored; a subscriber
// that falls behind loses records rather than slowing the sender.
#pragma once

#include "net/queue.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hall {

// One subscriber: one open subscription stream.
struct Sub {
  // Topic event records without line feed; many publishers, one reader (the stream task).
  std::shared_ptr<net::SubQueue> ch;
  // As parseTopics gave them: non-empty, no duplicates. Never changed after add.
  std::vector<std::string> topics;
};

// Record ids: 6 bytes of the system's cryptographic random source each, as 12 lower-case
// hexadecimal digits. Every published record takes an id, and one call into the random source
// (a system call) costs more than building the rest of the record, so the bytes are drawn in
// batches; a batch serves every thread, behind a mutex held only to take six bytes.
class RecordIds {
 public:
  std::string next();

 private:
  static constexpr std::size_t kId = 6, kBatch = 64 * kId;
  std::mutex mu_;  // guards pool_ and used_
  unsigned char pool_[kBatch] = {};
  std::size_t used_ = kBatch;
};

class Relay {
 public:
  static constexpr int kMaxSubs = 400;
  static constexpr std::size_t kQueueCapacity = 64;
  // Bytes a subscriber may fall behind, its write under way included: two of the largest
  // records (64 KiB of control bytes, each escaped to six, make 393,360 bytes), 64 records
  // of up to 16 KiB. Without it one stalled subscriber could pin 64 such records, 24 MiB.
  static constexpr std::size_t kQueueBytes = std::size_t{1} << 20;

  // Registers a subscriber of `topics` whose queue wakes its reader on `ex`. Null means
  // "too many subscribers": kMaxSubs are registered already and nothing was registered.
  std::shared_ptr<Sub> add(boost::asio::any_io_executor ex, std::vector<std::string> topics);
  // Unregisters a subscriber that add returned; exactly once per subscriber. Its queue is
  // left as it is (not closed, not drained).
  void remove(const Sub& s);
  // Builds one "message" record and offers the same bytes to every subscriber of `topic`
  // without waiting; a full queue (64 records, or no room for the record's bytes) loses this
  // record for its subscriber only. Answers whether
  // some subscriber has a quarter of its queue or more waiting (a reader falling behind).
  bool publish(std::string_view topic, std::string_view message);
  // Subscribers registered now, each counted once however many topics it has.
  int relSubs() const;
  // Topics with at least one subscriber (for checks that nothing is left behind).
  std::size_t topicCount() const;
  // The ids of the records this relay's topics carry (messages, and the streams' open and
  // keepalive records).
  RecordIds& ids() { return ids_; }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  mutable std::mutex mu_;  // guards subs_ and count_
  // A topic is present only while it has subscribers. A vector rather than a set: a
  // subscriber is in a topic's list at most once (topics are unique per subscriber), a
  // publish walks the list, and a removal scans at most kMaxSubs entries.
  std::unordered_map<std::string, std::vector<Sub*>, NameHash, std::equal_to<>> subs_;
  int count_ = 0;
  RecordIds ids_;
};

// One topic event record, compact JSON without line feed, members in byte order of their
// names: "event", "id", "message" (only for the kind "message"), "time", "topic". Strings
// are escaped HTML-safe ("<", ">", "&", U+2028, U+2029); invalid UTF-8 becomes \ufffd.
// The id comes from `ids`.
std::string event(RecordIds& ids, std::string_view kind, std::string_view topic, std::string_view message);

// The topic names of a comma-separated list, in order of first occurrence; pieces that are
// not names, and repeats, are dropped. Possibly empty.
std::vector<std::string> parseTopics(std::string_view list);

}  // namespace hall
