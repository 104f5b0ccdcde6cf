#include "screen/screen_routes.hpp"

#include "net/guards.hpp"
#include "net/stream.hpp"
#include "screen/screen_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace screen {

namespace asio = boost::asio;

namespace {

constexpr auto kKeepalive = std::chrono::seconds(25);
// As long as a WebSocket frame may take.
constexpr auto kDroppedWriteTimeout = std::chrono::seconds(15);

// Bodies from this size on are decoded, hashed and encoded on the worker pool. Below it the
// work takes well under a millisecond and the trip to the pool and back costs more than it
// saves.
constexpr std::size_t kPoolFrom = 64 * 1024;

std::optional<preparedPost> prepareGuarded(const ScreenStore& store, std::string_view body,
                                           const parallel::Spawn& spread = {}) {
  try {
    return store.prepare(body, spread);
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory on a hostile body: refused like a bad one
  }
}

// Takes the body by value: the frame owns it while a pool thread works on it.
// The slides are shared out with one more task on the same pool.
asio::awaitable<std::optional<preparedPost>> prepareOnPool(const ScreenStore& store, std::string body,
                                                           asio::thread_pool& pool) {
  co_return prepareGuarded(store, body, [&pool](std::function<void()> f) { asio::post(pool, std::move(f)); });
}

}  // namespace

asio::awaitable<void> scrPut(Ctx ctx, net::Response& w, net::Request& r) {
  auto b = co_await r.readBody(kBodyMax);
  if (!b.ok || b.tooLarge) {
    net::httpError(w, 413, R"({"err":"too large"})");
    co_return;
  }
  std::optional<preparedPost> p;
  if (b.data.size() >= kPoolFrom && ctx.pool)
    p = co_await asio::co_spawn(*ctx.pool, prepareOnPool(ctx.screen, std::move(b.data), *ctx.pool), asio::use_awaitable);
  else
    p = prepareGuarded(ctx.screen, b.data);
  if (!p) {
    net::httpError(w, 400, R"({"err":"bad json"})");
    co_return;
  }
  const putResult res = ctx.screen.put(std::move(*p));
  w.write(putReply(res.changed, res.screens, res.ver));
}

asio::awaitable<void> scrStream(Ctx ctx, net::Response& w, net::Request& r) {
  net::cors(w);
  w.header().set("Content-Type", "application/x-ndjson; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Accel-Buffering", "no");

  // Counted per address, then registered with the hall screen.
  const std::string addr = r.clientAddr();
  net::StreamAdmission adm(ctx.streams, addr, addr, kScreensPerAddr, ctx.testMode);
  if (!adm.admitted()) {
    net::httpError(w, 503, "too many screens");
    co_return;
  }
  auto q = net::SubQueue::make(co_await asio::this_coro::executor, kQueueLines);
  std::vector<Line> snapshot;
  if (!adm.joined(ctx.screen.subscribe(q, snapshot), [&screen = ctx.screen, q] { screen.unsubscribe(q); })) {
    net::httpError(w, 503, "too many screens");
    co_return;
  }
  // A post drops a screen that cannot keep up; its writes are bounded from then on.
  net::WriteTimeoutOnClose bounded(q, w, kDroppedWriteTimeout);

  // The snapshot goes out directly, as one gathered write of the stored records.
  w.write(openLine());
  for (Line& l : snapshot) w.write(std::move(l));
  snapshot = {};
  if (!co_await w.flush()) co_return;

  // Everything queued by now goes out with one flush.
  net::QueueSource src(*q, kKeepalive, net::Batching::kAll, keepaliveLine);
  co_await net::streamBody(r, w, src);
}

}  // namespace screen
