#include "peers/discovery.hpp"

#include "app/lan_ips.hpp"
#include "base/text.hpp"
#include "net/client.hpp"
#include "net/spawn_logged.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

namespace peers {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectLimit = 600ms;
constexpr auto kProbeLimit = 1200ms;
constexpr int kSubnetHosts = 254;
constexpr std::size_t kSweptAddresses = 3;

// One search. The search and its probes all run on one strand, so its members need no lock.
struct Search {
  explicit Search(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  std::size_t running = 0;          // probes started and not yet ended: the gate of 64 places
  std::vector<std::string> found;   // base addresses that answered as hubs
  // Never expires; cancelled whenever a probe ends, so the search can wait for a free place
  // or for the last probe.
  asio::steady_timer wake;
};

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Asks one candidate for the identity reply; a failure of any kind just ends the probe.
asio::awaitable<void> probe(std::shared_ptr<Search> s, std::string base) {
  try {
    if (auto url = net::parseUrl(base + "/hub/ping")) {
      net::ClientRequest req;
      req.url = std::move(*url);
      net::ClientOptions o;
      o.connectTimeout = kConnectLimit;
      o.totalTimeout = kProbeLimit;
      auto res = co_await net::fetch(co_await asio::this_coro::executor, std::move(req), o);
      if (!res.ec && res.resp) {
        std::string head;
        // A reply cut short or timed out is judged by what did arrive.
        co_await res.resp->readUpTo(head, kPingRead);
        if (pingFromHub(res.resp->status, head)) s->found.push_back(base);
        res.resp->close();
      }
    }
  } catch (const std::exception&) {
    // Only an allocation failure lands here; the candidate simply is not listed.
  }
  --s->running;
  s->wake.cancel();
}

asio::awaitable<std::vector<std::string>> search(const std::atomic<bool>& lanUp, std::vector<std::string> candidates,
                                                 std::vector<std::string> own, int port) {
  const auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<Search>(ex);
  for (const auto& c : candidates) {
    // This hub answers its own ping only while its hall server runs; asking it is pointless.
    if (lanUp.load() && contains(own, c)) continue;
    while (s->running >= kProbesAtOnce) co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    ++s->running;
    net::spawnLogged(ex, "hub search probe", probe(s, text::format("http://%s:%d", c.c_str(), port)));
  }
  while (s->running > 0) co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  std::vector<std::string> hubs = std::move(s->found);
  std::sort(hubs.begin(), hubs.end());
  if (hubs.size() > kMaxHubs) hubs.resize(kMaxHubs);
  co_return hubs;
}

}  // namespace

bool pingFromHub(int status, std::string_view head) {
  return status == 200 && head.substr(0, kPingRead).find("\"hub\"") != std::string_view::npos;
}

std::vector<std::string> findCandidates(std::string_view testFind, std::string_view testIps,
                                        const std::vector<std::string>& own) {
  std::vector<std::string> out;
  if (!testFind.empty()) {
    for (auto piece : text::split(testFind, ',')) out.emplace_back(piece);
    return out;
  }
  if (!testIps.empty()) return own;
  std::vector<std::string> prefixes;
  for (std::size_t i = 0; i < own.size() && i < kSweptAddresses; ++i) {
    boost::system::error_code ec;
    const auto a = asio::ip::make_address(own[i], ec);
    if (ec) continue;
    asio::ip::address_v4 v4;
    if (a.is_v4()) {
      v4 = a.to_v4();
    } else if (a.to_v6().is_v4_mapped()) {
      v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    } else {
      continue;
    }
    const auto b = v4.to_bytes();
    std::string prefix = text::format("%u.%u.%u.", b[0], b[1], b[2]);
    if (contains(prefixes, prefix)) continue;
    for (int n = 1; n <= kSubnetHosts; ++n) out.push_back(prefix + std::to_string(n));
    prefixes.push_back(std::move(prefix));
  }
  return out;
}

asio::awaitable<std::vector<std::string>> findHubs(const std::atomic<bool>& lanUp, const std::string& testFind,
                                                   const std::string& testIps, int port) {
  std::vector<std::string> own = app::lanIPs(testIps);
  std::vector<std::string> candidates = findCandidates(testFind, testIps, own);
  // A strand of the I/O context keeps the search and its probes off each other's toes even
  // if the context ever runs on more than one thread.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, search(lanUp, std::move(candidates), std::move(own), port),
                                    asio::use_awaitable);
}

}  // namespace peers
