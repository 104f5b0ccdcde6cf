// The bounded queue between a producer (publish, board post, screen change) and one
// stream's writer task. offer() never waits; close() acts once; items queued before the
// close can still be taken.
//
// Two bounds hold at once: a count of items and a count of bytes. The records are shared
// between subscribers, so what one stalled subscriber can make the hub keep is what its
// queue references: the bytes of the items waiting in it and of those its writer has taken
// and not yet written (take() keeps them counted until written()). An item is counted by the
// room its string holds (capacity(), what its allocation pins), not only by its size.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace net {

class SubQueue;

// Gathers the wake-ups that one fan-out (a publish, a board post, a programme change) gives
// to the queues it offers to or closes (the fan-out passes it to each call) and hands them
// over when it ends: one handler per I/O loop instead of one per woken queue, so a loop
// serving hundreds of the fan-out's streams is interrupted once per fan-out and not once per
// stream. Declared before the store's lock, it also wakes nobody while that lock is held.
class WakeBatch {
 public:
  WakeBatch() = default;
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  // Room for `n` wake-ups per loop, so that a fan-out to many streams grows no list.
  void reserve(std::size_t n) { expected_ = n; }

 private:
  friend class SubQueue;
  void add(std::shared_ptr<SubQueue> q, const boost::asio::any_io_executor& loop);
  struct Group {
    boost::asio::any_io_executor loop;
    std::vector<std::shared_ptr<SubQueue>> queues;
  };
  std::vector<Group> groups_;  // one per loop of the woken readers
  std::size_t expected_ = 0;
};

class SubQueue : public std::enable_shared_from_this<SubQueue> {
 public:
  using Item = std::shared_ptr<const std::string>;
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kNoByteBound = static_cast<std::size_t>(-1);

  // Room for `capacity` items of `byteCapacity` bytes together.
  static std::shared_ptr<SubQueue> make(boost::asio::any_io_executor ex, std::size_t capacity,
                                        std::size_t byteCapacity = kNoByteBound) {
    // One allocation for the queue and its reference count.
    struct Made : SubQueue {
      Made(boost::asio::any_io_executor ex, std::size_t capacity, std::size_t bytes)
          : SubQueue(std::move(ex), capacity, bytes) {}
    };
    return std::make_shared<Made>(std::move(ex), capacity, byteCapacity);
  }

  // The bytes an item counts for.
  static std::size_t bytesOf(const Item& item) { return item ? item->capacity() : 0; }
  static std::size_t bytesOf(std::span<const Item> items) {
    std::size_t n = 0;
    for (const Item& it : items) n += bytesOf(it);
    return n;
  }

  // False when the queue is full (its count of items, or its bytes with this one) or closed;
  // nothing is added then. `depth`, when given, is set to the number of items waiting after
  // the offer. The reader is woken at once, or when `wakes` ends when one is given.
  bool offer(Item item, std::size_t* depth = nullptr, WakeBatch* wakes = nullptr);
  // All items or none: false (nothing added) when they do not all fit or the queue is closed.
  // `bytes` is bytesOf(items), which a fan-out offering the same items to many queues works
  // out once.
  bool offerAll(std::span<const Item> items, WakeBatch* wakes = nullptr) {
    return offerAll(items, bytesOf(items), wakes);
  }
  bool offerAll(std::span<const Item> items, std::size_t bytes, WakeBatch* wakes = nullptr);
  // Closes the queue; later offers fail. Answers false when it was closed already.
  bool close(WakeBatch* wakes = nullptr);
  bool closed() const;
  // Runs `f` on the queue's executor once the queue is closed (soon, when it is closed
  // already), so that its reader hears of a close that comes while it is not waiting. The
  // reader clears it (nullptr) before whatever `f` refers to goes away.
  void onClose(std::function<void()> f);
  std::size_t size() const;
  // Takes the oldest item, if any. `more`, when given, is set to whether items are left.
  std::optional<Item> pop(bool* more = nullptr);
  // As pop(), but the item's bytes stay counted until its writer calls written() with them:
  // a record being written to a client that does not read is still held.
  std::optional<Item> take(bool* more = nullptr);
  void written(std::size_t bytes);
  // The bytes counted now: waiting, and taken but not yet written.
  std::size_t bytes() const;

  enum class Wake { kItem, kClosed, kTimeout };
  // Waits until an item is there (kItem, also after a close), the queue is closed and empty
  // (kClosed), or the deadline passes (kTimeout). Only the queue's reader calls it, on the
  // queue's executor. A cancelled wait answers kClosed.
  // `written`: the bytes of items taken before that have been written since (as written(),
  // without a lock of its own: the wait's first look takes it anyway).
  boost::asio::awaitable<Wake> waitUntil(Clock::time_point deadline, std::size_t written = 0);

 private:
  SubQueue(boost::asio::any_io_executor ex, std::size_t capacity, std::size_t byteCapacity)
      : ex_(ex),
        timer_(ex, Clock::time_point::max()),
        capacity_(capacity),
        byteCapacity_(byteCapacity),
        items_(capacity) {}
  void wakeLocked(WakeBatch* wakes);
  std::optional<Item> takeLocked(bool* more);
  // Cancels the reader's timer; runs on the queue's executor.
  void wakeNow() { timer_.cancel(); }
  friend class WakeBatch;

  // A FIFO that allocates nothing until its first item and then grows by doubling up to the
  // queue's capacity. Most streams sit idle with nothing queued, and a std::deque would hold
  // a map and a 512-byte block for each of them from the start.
  class Ring {
   public:
    explicit Ring(std::size_t max) : max_(max) {}
    bool empty() const { return n_ == 0; }
    std::size_t size() const { return n_; }
    Item& front() { return slots_[head_]; }
    void pop_front() {
      slots_[head_].reset();
      head_ = head_ + 1 == cap_ ? 0 : head_ + 1;
      --n_;
    }
    // The caller has checked that the queue's capacity allows one more.
    void push_back(Item it) {
      if (n_ == cap_) grow();
      std::size_t tail = head_ + n_;
      if (tail >= cap_) tail -= cap_;
      slots_[tail] = std::move(it);
      ++n_;
    }

   private:
    void grow() {
      const std::size_t cap = std::min(max_, std::max<std::size_t>(4, cap_ * 2));
      auto next = std::make_unique<Item[]>(cap);
      for (std::size_t i = 0; i < n_; ++i) next[i] = std::move(slots_[(head_ + i) % cap_]);
      slots_ = std::move(next);
      cap_ = cap;
      head_ = 0;
    }
    std::unique_ptr<Item[]> slots_;
    std::size_t max_;
    std::size_t cap_ = 0, head_ = 0, n_ = 0;
  };
  void runOnCloseLater();

  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer timer_;  // touched only on ex_; a cancel is the wake-up
  const std::size_t capacity_;
  const std::size_t byteCapacity_;
  mutable std::mutex mu_;  // guards items_, bytes_, closed_, waiting_, onClose_
  Ring items_;
  std::size_t bytes_ = 0;  // never above byteCapacity_
  std::function<void()> onClose_;
  bool closed_ = false;
  bool waiting_ = false;
};

}  // namespace net
