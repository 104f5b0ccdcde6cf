// The hub's I/O loops, and where a stream's connection is served. Connections are accepted
// onto the loops in turn; a stream (a mat's board, a topic, the hall screen) is then moved to
// the loop chosen for what it follows, so that the streams of one mat sit together and a post
// wakes few loops instead of every loop that happens to serve one of them. A key's streams fill
// one loop up to kGroup before the next loop takes more of them, so a topic with hundreds of
// subscribers is still written by several loops side by side.
#pragma once

#include "net/loop_state.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace net {

// An I/O loop that serves connections: its executor and what it keeps for its requests.
struct Loop {
  boost::asio::any_io_executor ex;
  std::shared_ptr<LoopState> state;
};

// Made with std::make_shared: each seat holds on to its set, for a stream (a WebSocket taken
// over from its connection) may end after the loops' owner has let go of it.
class LoopSet : public std::enable_shared_from_this<LoopSet> {
 public:
  // Streams of one key a loop takes before another loop gets some of them. A mat's 16 screens
  // sit on two loops: one post wakes two loops, which write eight sockets each side by side.
  // Measured on 30 mats x 16 (bench/PERF.md): a whole mat on one loop delivers more at full
  // speed, but at the few posts a second of live scoring each post waits for 16 writes in a row.
  static constexpr std::uint32_t kGroup = 8;

  explicit LoopSet(std::vector<Loop> loops);
  LoopSet(const LoopSet&) = delete;
  LoopSet& operator=(const LoopSet&) = delete;

  std::size_t size() const { return loops_.size(); }
  const Loop& operator[](std::size_t i) const { return loops_[i]; }

  // One stream's place on a loop, held while it runs; letting go of it frees the place.
  class Seat {
   public:
    Seat() = default;
    Seat(Seat&& o) noexcept : set_(std::move(o.set_)), key_(std::move(o.key_)), loop_(o.loop_) {}
    Seat& operator=(Seat&& o) noexcept;
    ~Seat() { release(); }
    explicit operator bool() const { return set_ != nullptr; }
    std::size_t loop() const { return loop_; }
    void release();

   private:
    friend class LoopSet;
    Seat(std::shared_ptr<LoopSet> set, std::string key, std::size_t loop)
        : set_(std::move(set)), key_(std::move(key)), loop_(loop) {}
    std::shared_ptr<LoopSet> set_;
    std::string key_;
    std::size_t loop_ = 0;
  };

  // The loop for one more stream of `key`: a loop that holds some of the key's streams and
  // has room in its group; else, of the loops that hold none, the one with the fewest groups
  // begun; else the one that holds the fewest.
  Seat take(std::string_view key);
  // A place on loop `at` for a stream that cannot move there from where it is.
  Seat sitAt(std::string_view key, std::size_t at);

  // How many seats loop `i` holds, of every key (for tests).
  std::size_t seated(std::size_t i) const;

 private:
  void leave(const std::string& key, std::size_t loop);
  // The key's seats per loop, made (all none) for a new key; under m_.
  std::vector<std::uint32_t>& seatsOf(const std::string& key);
  // One more seat of a key (its seats `per`) on loop `at`; under m_.
  void seat(std::vector<std::uint32_t>& per, std::size_t at);

  std::vector<Loop> loops_;
  mutable std::mutex m_;
  std::vector<std::size_t> load_;  // seats per loop
  std::vector<std::size_t> groups_;  // groups begun per loop, of every key
  std::unordered_map<std::string, std::vector<std::uint32_t>> keys_;  // seats per loop of each key
};

}  // namespace net
