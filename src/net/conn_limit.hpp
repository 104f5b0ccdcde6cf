// Open connections of the hall port, per client address and overall, counted from accept to
// close (a connection moved to another loop or taken over for WebSocket keeps its count).
// Every connection holds a descriptor, and a file download a second one; the process has a
// limited number of them, shared with the app port, the log and the files the app reads.
// Without a cap one device that opens connections and never reads could take them all, and
// the app on this computer would stop with the hall.
//
// An address may hold at most `perAddress` connections. Overall the port holds at most
// `total`, and the last of those slots are kept for addresses that hold few: an address
// that holds n connections is refused unless more than min(8 n, total / 4) slots are free. A
// device that comes fresh onto a port that others have filled still gets in; the addresses
// that hold the most are refused first. A client this computer (loopback, unless the
// `test-ips` option is set) is counted only in the total, like the stream limits count it.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace net {

class ConnLimit : public std::enable_shared_from_this<ConnLimit> {
 public:
  struct Caps {
    std::size_t perAddress = 0;
    std::size_t total = 0;
  };

  // The caps for a process that may hold `descriptors` descriptors (nullopt: no limit).
  static Caps forDescriptors(std::optional<std::uint64_t> descriptors);

  static std::shared_ptr<ConnLimit> make(Caps caps, bool testMode);

  // A connection's place in the count, given back when it is destroyed. Empty: not counted.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept = default;
    Slot& operator=(Slot&& o) noexcept;
    ~Slot();
    explicit operator bool() const { return limit_ != nullptr; }

   private:
    friend class ConnLimit;
    std::shared_ptr<ConnLimit> limit_;
    std::array<unsigned char, 16> key_{};
    bool perAddress_ = false;
  };

  enum class Refused { none, address, port };

  // Counts a connection from `a`; its slot, or an empty one with `why` set when refused.
  Slot take(const boost::asio::ip::address& a, Refused& why);

  std::size_t open() const;
  const Caps& caps() const { return caps_; }

 private:
  ConnLimit(Caps caps, bool testMode) : caps_(caps), testMode_(testMode) {}
  void give(const Slot& s);

  struct KeyHash {
    std::size_t operator()(const std::array<unsigned char, 16>& k) const noexcept;
  };

  const Caps caps_;
  const bool testMode_;
  mutable std::mutex mu_;  // guards open_, counts_
  std::size_t open_ = 0;
  std::unordered_map<std::array<unsigned char, 16>, std::size_t, KeyHash> counts_;
};

}  // namespace net
