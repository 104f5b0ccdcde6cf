#include "screen/screen_routes.hpp"

#include "net/guards.hpp"
#include "net/replies.hpp"
#include "net/stream.hpp"
#include "screen/screen_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>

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

// Tasks started on the worker pool.
parallel::Spawn onPool(asio::thread_pool& pool) {
  return [&pool](std::function<void()> f) { asio::post(pool, std::move(f)); };
}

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
  co_return prepareGuarded(store, body, onPool(pool));
}

// A large post of declared length is read by the pool while it arrives: each piece the I/O
// loop receives is handed, in order, to a reader on a strand of the pool, and each slide it
// has read is hashed and encoded by another pool task, so that by the body's last byte most
// of the work is done. Owned jointly by the handler and the pieces still queued on the strand.
struct Incoming {
  Incoming(std::size_t size, const ScreenStore& store, asio::thread_pool& pool)
      : body(new char[size]), size(size), early(store, onPool(pool)),
        feed(size, [this](const scrItem& it) { early.add(it); }) {}
  // The slides' work views the feed's texts: it ends first, whichever way the post ended.
  ~Incoming() { early.drop(); }
  // Filled by the I/O loop; bytes handed on are only read from then on. Never zero-filled:
  // 24 MiB written once more would be touched for nothing.
  std::unique_ptr<char[]> body;
  std::size_t size;
  EarlySlides early;
  ProgrammeFeed feed;
};

// Runs on the strand after the last piece: the rest of the post's preparation.
asio::awaitable<std::optional<preparedPost>> finishOnPool(const ScreenStore& store, std::shared_ptr<Incoming> in,
                                                          asio::thread_pool& pool) {
  try {
    auto decoded = in->feed.finish();
    in->early.finish();
    if (!decoded) decoded = decodeRepaired(std::string_view(in->body.get(), in->size));
    in->body.reset();  // nothing reads it any more
    if (!decoded) co_return std::nullopt;
    co_return store.prepare(std::move(*decoded), onPool(pool), &in->early);
  } catch (const std::exception&) {
    co_return std::nullopt;  // out of memory on a hostile body: refused like a bad one
  }
}

// Reads a post of `size` declared bytes while the pool decodes it.
asio::awaitable<std::optional<preparedPost>> prepareArriving(Ctx ctx, net::Request& r, std::size_t size, bool& read) {
  auto in = std::make_shared<Incoming>(size, ctx.screen, *ctx.pool);
  auto strand = asio::make_strand(*ctx.pool);
  std::size_t handed = 0;
  auto b = co_await r.readBodyInto(kBodyMax, std::span<char>(in->body.get(), size), [&](std::size_t n) {
    const std::string_view piece(in->body.get() + handed, n - handed);
    handed = n;
    asio::post(strand, [in, piece] { in->feed.write(piece); });
  });
  read = b.ok && !b.tooLarge;
  if (!read) co_return std::nullopt;
  co_return co_await asio::co_spawn(strand, finishOnPool(ctx.screen, in, *ctx.pool), asio::use_awaitable);
}

}  // namespace

// GCC 12 reports -Wmismatched-new-delete for this coroutine's frame once the reading on the
// strand is inlined into it, pairing the frame's operator delete with Asio's aligned_new (a
// false report, as for net::fetch). Silenced for this one function only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> scrPut(Ctx ctx, net::Response& w, net::Request& r) {
  std::optional<preparedPost> p;
  const auto declared = r.contentLength();
  if (ctx.pool && declared && *declared >= kPoolFrom && *declared <= kBodyMax) {
    bool read = false;
    p = co_await prepareArriving(ctx, r, static_cast<std::size_t>(*declared), read);
    if (!read) {
      net::jsonError(w, 413, "too large");
      co_return;
    }
  } else {
    auto b = co_await r.readBody(kBodyMax);
    if (!b.ok || b.tooLarge) {
      net::jsonError(w, 413, "too large");
      co_return;
    }
    if (b.data.size() >= kPoolFrom && ctx.pool)
      p = co_await asio::co_spawn(*ctx.pool, prepareOnPool(ctx.screen, std::move(b.data), *ctx.pool), asio::use_awaitable);
    else
      p = prepareGuarded(ctx.screen, b.data);
  }
  if (!p) {
    net::jsonError(w, 400, "bad json");
    co_return;
  }
  const putResult res = ctx.screen.put(std::move(*p));
  w.write(putReply(res.changed, res.screens, res.ver));
}
#pragma GCC diagnostic pop

asio::awaitable<void> scrStream(Ctx ctx, net::Response& w, net::Request& r) {
  // The hall's screens are served together, on as few loops as their number needs.
  if (!r.settleOn("screen")) co_return;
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
  auto q = net::SubQueue::make(co_await asio::this_coro::executor, kQueueLines, kQueueBytes);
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
