#include "identity/who.hpp"

#include "base/log.hpp"
#include "host/platform.hpp"
#include "net/replies.hpp"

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
  // An equal record takes no number, so posting the current identity again touches no file.
  if (w == cur_) return std::nullopt;
  cur_ = w;
  return ++seq_;
}

void Who::save(const std::string& path, const whoT& w, std::uint64_t seq) {
  std::lock_guard lock(fileMu_);
  if (seq <= written_) return;
  written_ = seq;
  const auto cut = path.find_last_of("/\\");
  if (cut != std::string::npos) platform::makeDirs(path.substr(0, cut), 0755);  // a failure shows in the write
  // The reply does not change (the new identity holds until the hub exits); the log says
  // that the next start will not find it.
  if (auto err = platform::writeFileAtomic(path, whoEncode(w), 0644))
    hublog::line("who: saving " + path + " failed: " + *err);
}

std::string whoFile(const std::string& dataDir) { return platform::joinPath(dataDir, "who.json"); }

void whoLoad(Who& who, const std::string& dataDir) {
  auto text = platform::readFile(whoFile(dataDir));
  if (!text) return;
  auto in = whoDecode(*text);
  if (!in) return;
  who.set(whoClean(in->role, in->mat, in->name));
}

whoT whoGet(const Who& who) { return who.get(); }

std::string whoPing(const Who& who) { return whoPingBody(who.get()); }

net::asio::awaitable<void> whoPut(Who& who, const std::string& dataDir, asio::thread_pool* pool, net::Response& w,
                                  net::Request& r) {
  auto body = co_await r.readBody(kMaxBody);
  std::optional<whoIn> in;
  if (body.ok && !body.tooLarge) in = whoDecode(body.data);
  if (!in) {
    net::jsonError(w, 400, "bad json");
    co_return;
  }
  const whoT rec = whoClean(in->role, in->mat, in->name);
  if (auto seq = who.set(rec)) {
    // The disk may be slow: write on the pool so the I/O thread goes on serving.
    auto write = [&who, path = whoFile(dataDir), rec, s = *seq]() -> asio::awaitable<void> {
      who.save(path, rec, s);
      co_return;
    };
    if (pool) {
      co_await asio::co_spawn(*pool, write(), asio::use_awaitable);
    } else {
      who.save(whoFile(dataDir), rec, *seq);
    }
  }
  json::Writer j(json::Html::kEscape);
  whoWrite(j, rec);
  std::string out = j.take();
  out.push_back('\n');
  w.write(out);
}

}  // namespace identity
