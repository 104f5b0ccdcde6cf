// Live streams: one stream's admission, and the pump that writes what its source gives to its
// client until the source ends, a write fails or the client goes away.
//
// Every stream kind (topic NDJSON and WebSocket, board, hall screen, forwarded) is
//   admission (counted per address, registered with its producer; undone on every way out)
//   → its header and open line → its snapshot → pump(source, out)
// and says only what is its own: the open line, the snapshot, the keepalive record, how its
// records are framed. A source is either a subscriber queue with a keepalive tick
// (QueueSource) or a body read from another server (the forwarded stream). An out is the
// HTTP body (BodyOut) or WebSocket frames.
#pragma once

#include "net/guards.hpp"
#include "net/http.hpp"
#include "net/queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

// One stream's hold on the hub's capacity, given back when it goes out of scope: first the
// registration with the producer that feeds the stream (relay, board, hall screen) is undone,
// then the client's count under its key. A client that is this computer is not counted.
class StreamAdmission {
 public:
  StreamAdmission(IpLimit& limit, const std::string& clientAddr, std::string key, int max, bool testMode);
  ~StreamAdmission();
  StreamAdmission(const StreamAdmission&) = delete;
  StreamAdmission& operator=(const StreamAdmission&) = delete;

  // False: the client already has `max` streams under the key.
  bool admitted() const { return admitted_; }
  // Records the producer's answer to the registration: when it took the stream (`joined`),
  // `leave` undoes that at the end. Answers `joined`.
  bool joined(bool joined, std::function<void()> leave);

 private:
  IpLimit& limit_;
  std::string key_;  // empty: not counted (a local client, or refused)
  bool admitted_ = true;
  std::function<void()> leave_;
};

// How the records taken from a queue go out.
enum class Batching {
  kEach,  // one record per write, sent the moment it is taken
  kAll,   // everything queued by then in one gathered write
};

// A stream's keepalive clock: a fixed-rate tick that starts with the stream and is not reset
// by other traffic. Ticks missed while a write was blocked are skipped, not sent in a burst.
//
// A period of whole seconds ticks on whole seconds of the clock (the first tick up to a second
// late), so that the keepalives of all the streams on a loop that are due in the same second
// go out on one wake-up of that loop: a laptop holding a thousand idle streams wakes about
// once a second, not once for every stream's own phase.
class Ticker {
 public:
  static constexpr Clock::duration kGrid = std::chrono::seconds(1);
  explicit Ticker(Clock::duration period)
      : period_(period), next_(period % kGrid == Clock::duration::zero() ? onGrid(Clock::now() + period) : Clock::now() + period) {}
  Clock::time_point next() const { return next_; }
  void advance() {
    const auto now = Clock::now();
    do next_ += period_;
    while (next_ <= now);
  }

 private:
  // The first grid point at or after `t`. The period is whole seconds, so every later tick
  // stays on the grid.
  static Clock::time_point onGrid(Clock::time_point t) {
    const auto since = t.time_since_epoch();
    const auto rest = since % kGrid;
    return rest == Clock::duration::zero() ? t : t + (kGrid - rest);
  }

  Clock::duration period_;
  Clock::time_point next_;
};

// A subscriber queue as a stream's source: its records, and the stream's keepalive record
// (made by `keepalive()`) on every tick. Ends once the queue is closed and everything queued
// before the close has been given. The records it gave stay counted in the queue's bytes
// until they have been written (the pump waits again only after its write), so that a client
// that reads nothing holds no more than the queue's byte bound, its write included.
template <class MakeKeepalive>
class QueueSource {
 public:
  QueueSource(SubQueue& q, Clock::duration keepalive, Batching batching, MakeKeepalive make)
      : q_(q), tick_(keepalive), batching_(batching), keepalive_(std::move(make)) {}
  ~QueueSource() { settle(); }
  QueueSource(const QueueSource&) = delete;
  QueueSource& operator=(const QueueSource&) = delete;

  // (The records written since the last wait are given back by the wait itself.)
  asio::awaitable<SubQueue::Wake> wait() { return q_.waitUntil(tick_.next(), std::exchange(held_, 0)); }

  template <class Out>
  bool take(SubQueue::Wake wake, Out& out) {
    switch (wake) {
      case SubQueue::Wake::kItem:
        while (auto rec = q_.take(&more_)) {
          held_ += SubQueue::bytesOf(*rec);
          out.put(std::move(*rec));  // shared with other subscribers: referenced, never copied
          if (batching_ == Batching::kEach) break;
        }
        return true;
      case SubQueue::Wake::kTimeout:
        more_ = false;
        out.put(keepalive_());
        tick_.advance();
        return true;
      case SubQueue::Wake::kClosed:
        break;
    }
    return false;
  }
  // Whether the queue held more records after the last take: the pump writes again at once.
  bool more() const { return more_; }

 private:
  void settle() {
    if (held_ > 0) q_.written(std::exchange(held_, 0));
  }

  SubQueue& q_;
  std::size_t held_ = 0;  // bytes of the records given and not yet written
  bool more_ = false;
  Ticker tick_;
  Batching batching_;
  MakeKeepalive keepalive_;
};

// The stream's writer: waits for its source, writes what it gave, and stops once the source
// has ended (after writing its last records) or a write fails. Its end on the client's leaving
// comes from outside: the runner cancels the pending wait or write.
//   Source: wait() → awaitable<W>; take(W, Out&) → bool (false: ended); more() → bool
//   Out: put(record); pending(); send(more) → awaitable<bool> (false: the client is gone)
//
// Each take is written at once. While the source still holds records that the next take
// gives without waiting (a flood of records, each written on its own), the write says so
// (`more`): the system may then merge it with the next write's bytes into fuller segments,
// and the last write of the run, without it, pushes them all out. A run of records costs the
// client fewer segments and reads, and no record waits for anything but the writes before it.
template <class Source, class Out>
asio::awaitable<void> pump(Source& src, Out& out) {
  for (;;) {
    const bool goesOn = src.take(co_await src.wait(), out);
    if (out.pending() && !co_await out.send(goesOn && src.more())) co_return;
    if (!goesOn) co_return;
  }
}

// Records written as an HTTP response body, each followed by `end` (a line feed for records
// that are shared without one); one flush per send.
class BodyOut {
 public:
  explicit BodyOut(Response& w, std::string_view end = {}) : w_(w), end_(end) {}
  void put(SubQueue::Item rec) {
    w_.write(std::move(rec));
    putEnd();
  }
  void put(std::string_view rec) {
    w_.write(rec);
    putEnd();
  }
  bool pending() const { return pending_; }
  asio::awaitable<bool> send(bool more = false) {
    pending_ = false;
    return w_.flush(more);
  }

 private:
  void putEnd() {
    if (!end_.empty()) w_.write(end_);
    pending_ = true;
  }
  Response& w_;
  std::string_view end_;
  bool pending_ = false;
};

// An HTTP stream: the source pumped into the response's body until it ends or the client goes
// away (which cancels the pump's pending wait or write). The connection closes afterwards.
template <class Source>
asio::awaitable<void> streamBody(Request& r, Response& w, Source& src, std::string_view end = {}) {
  BodyOut out(w, end);
  co_await r.whileConnected(pump(src, out));
}

// For a stream whose producer may drop it (a board or the hall screen, when its queue is
// full): from the drop on, every write must finish within `timeout`. The dropped stream still
// gets the records queued before the drop, but one that has stopped reading for good must not
// keep its connection and its address slot.
class WriteTimeoutOnClose {
 public:
  WriteTimeoutOnClose(std::shared_ptr<SubQueue> q, Response& w, Clock::duration timeout) : q_(std::move(q)) {
    q_->onClose([&w, timeout] { w.setWriteTimeout(timeout); });
  }
  ~WriteTimeoutOnClose() { q_->onClose(nullptr); }
  WriteTimeoutOnClose(const WriteTimeoutOnClose&) = delete;
  WriteTimeoutOnClose& operator=(const WriteTimeoutOnClose&) = delete;

 private:
  std::shared_ptr<SubQueue> q_;
};

}  // namespace net
