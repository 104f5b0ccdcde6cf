#include "identity/who.hpp"

#include "host/platform.hpp"
#include "host/start.hpp"
#include "hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace identity {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kMaxBody = 1024;
}

whoT Who::get() const {
  std::lock_guard lock(mu_);
  return cur_;
}

std::optional<std::uint64_t> Who::set(const whoT& w) {
  std::lock_guard lock(mu_);
  if (w == cur_) return std::nullopt;
  cur_ = w;
  return ++seq_;
}

void Who::save(const std::string& path, const whoT& w, std::uint64_t seq) {
  std::lock_guard lock(fileMu_);
  if (seq <= written_) return;
  written_ = seq;
  const auto cut = path.find_last_of("/\\");
  if (cut != std::string::npos) platform::makeDirs(path.substr(0, cut), 0755);
  platform::writeFileAtomic(path, whoEncode(w), 0644);
}

std::string whoFile() { return platform::joinPath(host::dataDir(), "who.json"); }

void whoLoad(Hub& hub) {
  auto text = platform::readFile(whoFile());
  if (!text) return;
  auto in = whoDecode(*text);
  if (!in) return;
  hub.who.set(whoClean(in->role, in->mat, in->name));
}

whoT whoGet(Hub& hub) { return hub.who.get(); }

std::string whoPing(Hub& hub) { return whoPingBody(whoGet(hub)); }

net::asio::awaitable<void> whoPut(Hub& hub, net::Response& w, net::Request& r) {
  auto body = co_await r.readBody(kMaxBody);
  std::optional<whoIn> in;
  if (body.ok && !body.tooLarge) in = whoDecode(body.data);
  if (!in) {
    net::httpError(w, 400, R"({"err":"bad json"})");
    co_return;
  }
  const whoT rec = whoClean(in->role, in->mat, in->name);
  if (auto seq = hub.who.set(rec)) {
    // The disk may be slow: write on the pool so the I/O thread goes on serving.
    auto write = [&hub, path = whoFile(), rec, s = *seq]() -> asio::awaitable<void> {
      hub.who.save(path, rec, s);
      co_return;
    };
    if (hub.pool) {
      co_await asio::co_spawn(*hub.pool, write(), asio::use_awaitable);
    } else {
      hub.who.save(whoFile(), rec, *seq);
    }
  }
  json::Writer j(json::Html::kEscape);
  whoWrite(j, rec);
  std::string out = j.take();
  out.push_back('\n');
  w.write(out);
}

}  // namespace identity
