#include "net/conn_limit.hpp"

#include <algorithm>
#include <cstring>

namespace net {

namespace {

// Descriptors kept outside the hall port's connections: the app port's connections and
// their files, the forwarded streams and hub searches (up to 64 probes at once), the log,
// the loops' pollers and wake-ups, and a margin for the accept that refuses a connection
// (a quarter of a smaller limit).
constexpr std::uint64_t kReserve = 256;
// A hall connection holds its socket and, while it sends a file, the open file.
constexpr std::uint64_t kPerConnection = 2;
// The busiest device of a hall: another laptop's hub forwarding what its app follows (up to
// 40 topic streams, 8 screen streams and board streams of several mats at 6 each), or a
// television's streams and page loads and a phone's download, behind one address (a guest
// Wi-Fi behind its own router puts many phones on one): well below this.
constexpr std::size_t kPerAddress = 256;
// A hall has some dozens of screens and a few hundred phones; every connection costs some
// kilobytes of memory and of the system's buffers.
constexpr std::uint64_t kMostTotal = 8192;
constexpr std::uint64_t kLeastTotal = 16;
// How many slots each connection an address holds keeps free for others (see the header).
constexpr std::size_t kShareStep = 8;

std::array<unsigned char, 16> keyOf(const boost::asio::ip::address& a) {
  const auto v6 = a.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
  return v6.to_bytes();
}

bool loopback(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  const auto v6 = a.to_v6();
  return v6.is_loopback() ||
         (v6.is_v4_mapped() && boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback());
}

}  // namespace

ConnLimit::Caps ConnLimit::forDescriptors(std::optional<std::uint64_t> descriptors) {
  std::uint64_t total = kMostTotal;
  if (descriptors) total = (*descriptors - std::min(kReserve, *descriptors / 4)) / kPerConnection;
  total = std::clamp(total, kLeastTotal, kMostTotal);
  return Caps{std::min<std::size_t>(kPerAddress, static_cast<std::size_t>(total)), static_cast<std::size_t>(total)};
}

std::shared_ptr<ConnLimit> ConnLimit::make(Caps caps, bool testMode) {
  return std::shared_ptr<ConnLimit>(new ConnLimit(caps, testMode));
}

std::size_t ConnLimit::KeyHash::operator()(const std::array<unsigned char, 16>& k) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  return static_cast<std::size_t>(a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (a << 6) + (a >> 2)));
}

ConnLimit::Slot ConnLimit::take(const boost::asio::ip::address& a, Refused& why) {
  Slot s;
  const bool perAddress = testMode_ || !loopback(a);
  const auto key = keyOf(a);
  std::lock_guard lock(mu_);
  std::size_t held = 0;
  std::unordered_map<std::array<unsigned char, 16>, std::size_t, KeyHash>::iterator it;
  if (perAddress) {
    it = counts_.find(key);
    if (it != counts_.end()) held = it->second;
    if (held >= caps_.perAddress) {
      why = Refused::address;
      return s;
    }
  }
  const std::size_t keep = std::min(kShareStep * held, caps_.total / 4);
  if (open_ >= caps_.total || caps_.total - open_ <= keep) {
    why = Refused::port;
    return s;
  }
  ++open_;
  if (perAddress) {
    if (it == counts_.end())
      counts_.emplace(key, 1);
    else
      ++it->second;
  }
  why = Refused::none;
  s.limit_ = shared_from_this();
  s.key_ = key;
  s.perAddress_ = perAddress;
  return s;
}

std::size_t ConnLimit::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

void ConnLimit::give(const Slot& s) {
  std::lock_guard lock(mu_);
  if (open_ > 0) --open_;
  if (!s.perAddress_) return;
  auto it = counts_.find(s.key_);
  if (it == counts_.end()) return;
  if (it->second > 1)
    --it->second;
  else
    counts_.erase(it);
}

ConnLimit::Slot& ConnLimit::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    if (limit_) limit_->give(*this);
    limit_ = std::move(o.limit_);
    key_ = o.key_;
    perAddress_ = o.perAddress_;
  }
  return *this;
}

ConnLimit::Slot::~Slot() {
  if (limit_) limit_->give(*this);
}

}  // namespace net
