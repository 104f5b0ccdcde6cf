#include "base/json.hpp"
#include "base/names.hpp"
#include "base/text.hpp"
#include "board/board_decode.hpp"
#include "board/board_records.hpp"
#include "board/board_routes.hpp"

#include <chrono>

namespace board {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kAdsCfgMax = 262144;  // the advert configuration is cut here

asio::awaitable<void> putMat(Ctx ctx, net::Response& w, net::Request& r) {
  const auto q = r.query("mat");
  const auto mat = q ? text::parseInt(*q) : std::nullopt;
  if (!mat || !validMat(*mat)) {
    net::httpError(w, 400, R"({"err":"bad mat"})");
    co_return;
  }
  co_await boardPut(ctx, w, r, static_cast<int>(*mat));
}

asio::awaitable<void> putAdFile(Ctx ctx, net::Response& w, net::Request& r) {
  const auto id = r.query("id");
  if (!id || !names::valid(*id)) {
    net::httpError(w, 400, R"({"err":"bad id"})");
    co_return;
  }
  // A declared length over the limit is refused before a byte of the body is read; with a
  // declared length the body is read into a buffer of exactly that size.
  if (auto cl = r.contentLength(); cl && *cl > kAdFileMax) {
    net::httpError(w, 413, R"({"err":"too large"})");
    co_return;
  }
  auto b = co_await r.readBody(kAdFileMax);
  if (!b.ok || b.tooLarge) {
    net::httpError(w, 413, R"({"err":"too large"})");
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
    net::httpError(w, 507, R"({"err":"full"})");
    co_return;
  }
  w.write(std::string_view(R"({"ok":1})"));
}

void adTest(Ctx ctx, net::Response& w) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::size_t screens = ctx.board.adTest(adTestLine(ms.count()));
  w.write(screensReply(screens));
}

asio::awaitable<void> putAds(Ctx ctx, net::Response& w, net::Request& r) {
  auto b = co_await r.readBody(kAdsCfgMax);
  // A longer body is cut at the limit, which as a rule leaves it invalid.
  if (!b.ok || !json::valid(b.data)) {
    net::httpError(w, 400, R"({"err":"bad json"})");
    co_return;
  }
  AdsView view = decodeAdsView(b.data);
  auto have = ctx.board.putAdCfg(std::make_shared<const std::string>(std::move(b.data)), view.count, view.keep);
  w.write(haveReply(have));
}

}  // namespace

asio::awaitable<void> boardHubAPI(Ctx ctx, net::Response& w, net::Request& r, std::string_view op) {
  if (op == "board") {
    co_await putMat(ctx, w, r);
  } else if (op == "adfile") {
    co_await putAdFile(ctx, w, r);
  } else if (op == "adtest") {
    adTest(ctx, w);
  } else if (op == "ads") {
    co_await putAds(ctx, w, r);
  } else {
    net::httpError(w, 404, R"({"err":"unknown"})");
  }
}

asio::awaitable<void> boardKeysPut(Ctx ctx, net::Response& w, net::Request& r) {
  auto b = co_await r.readBody(kStateMax);
  std::optional<KeyGrant> g;
  if (b.ok && !b.tooLarge) g = decodeKeyGrant(b.data);
  if (!g) {
    net::httpError(w, 400, R"({"err":"bad json"})");
    co_return;
  }
  w.write(keysReply(ctx.board.grantKeys(*g, Clock::now())));
}

}  // namespace board
