#include "base/json.hpp"
#include "base/names.hpp"
#include "base/text.hpp"
#include "board/board_decode.hpp"
#include "board/board_records.hpp"
#include "board/board_routes.hpp"
#include "net/replies.hpp"

#include <chrono>

namespace board {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kAdsCfgMax = 262144;  // the advert configuration is cut here

}  // namespace

asio::awaitable<void> matPut(Ctx ctx, net::Response& w, net::Request& r) {
  const auto q = r.query("mat");
  const auto mat = q ? text::parseInt(*q) : std::nullopt;
  if (!mat || !validMat(*mat)) {
    net::jsonError(w, 400, "bad mat");
    co_return;
  }
  co_await boardPut(ctx, w, r, static_cast<int>(*mat));
}

asio::awaitable<void> adFilePut(Ctx ctx, net::Response& w, net::Request& r) {
  const auto id = r.query("id");
  if (!id || !names::valid(*id)) {
    net::jsonError(w, 400, "bad id");
    co_return;
  }
  // A declared length over the limit is refused before a byte of the body is read; with a
  // declared length the body is read into a buffer of exactly that size.
  if (auto cl = r.contentLength(); cl && *cl > kAdFileMax) {
    net::jsonError(w, 413, "too large");
    co_return;
  }
  auto b = co_await r.readBody(kAdFileMax);
  if (!b.ok || b.tooLarge) {
    net::jsonError(w, 413, "too large");
    co_return;
  }
  // Held for as long as the file is: room the reader left spare is given back.
  if (b.data.capacity() - b.data.size() > b.data.size() / 16 + 4096) b.data.shrink_to_fit();

  const std::string_view type = r.header("Content-Type");
  auto f = std::make_shared<adFile>();
  f->ctype = text::startsWith(type, "video/") || text::startsWith(type, "image/") ? std::string(type)
                                                                                   : "application/octet-stream";
  f->data = std::move(b.data);
  if (ctx.board.putAdFile(*id, std::move(f)) == BoardStore::AdPut::kFull) {
    net::jsonError(w, 507, "full");
    co_return;
  }
  net::writeOk(w);
}

asio::awaitable<void> adTestPut(Ctx ctx, net::Response& w, net::Request&) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::size_t screens = ctx.board.adTest(adTestLine(ms.count()));
  w.write(screensReply(screens));
  co_return;
}

asio::awaitable<void> adsPut(Ctx ctx, net::Response& w, net::Request& r) {
  auto b = co_await r.readBody(kAdsCfgMax);
  // A longer body is cut at the limit, which as a rule leaves it invalid.
  if (!b.ok || !json::valid(b.data)) {
    net::jsonError(w, 400, "bad json");
    co_return;
  }
  AdsView view = decodeAdsView(b.data);
  auto have = ctx.board.putAdCfg(std::make_shared<const std::string>(std::move(b.data)), view.count, view.keep);
  w.write(haveReply(have));
}

asio::awaitable<void> boardKeysPut(Ctx ctx, net::Response& w, net::Request& r) {
  auto b = co_await r.readBody(kStateMax);
  std::optional<KeyGrant> g;
  if (b.ok && !b.tooLarge) g = decodeKeyGrant(b.data);
  if (!g) {
    net::jsonError(w, 400, "bad json");
    co_return;
  }
  w.write(keysReply(ctx.board.grantKeys(*g, Clock::now())));
}

}  // namespace board
