// One connection to the hall port per input: relay publish and streams, boards and their
// keys, the screen programme, the phone page, the TV pages and app files, each request of
// the input served by the real connection code and the hall router. A stream ends as soon as
// the input does (the client is then gone), so every input finishes. Checks that the
// replies are well-formed HTTP and that no stream count or subscriber outlives the connection.
#include "hub_harness.hpp"

#include "board/board_store.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Mat keys for boards 1 and 2 (as the app grants them), renewed before every input since a
// grant lasts ten minutes; the seed inputs post with them.
void grantKeys(Hub& hub) {
  board::KeyGrant g;
  g.mats.push_back({1, {"fuzzkey-0123456789abcdef"}});
  g.mats.push_back({2, {"fuzzkey-0123456789abcdef", "second-key-0123456789"}});
  hub.board.grantKeys(g, board::Clock::now());
}

// What the app sets up before hall devices come: a screen programme and an advert file.
void prepare(fuzz::HubHarness& h) {
  const auto post = [&](std::string_view op, std::string_view extra, std::string_view body) {
    std::string req = "POST /hub/" + std::string(op) + " HTTP/1.1\r\nHost: localhost:47815\r\nX-BV-Hub: 1\r\n" +
                      std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      std::string(body);
    const std::string out = h.serve(fuzz::Port::kApp, req);
    if (out.compare(0, 12, "HTTP/1.1 200") != 0) __builtin_trap();
  };
  post("screen", "",
       R"({"on":true,"title":"T","sub":"S","interval":10,"items":[{"k":"a","label":"A","mat":1,)"
       R"("at":"2024-05-01T10:00:00Z","svg":"<svg><text>A</text></svg>"}]})");
  post("adfile?id=small", "Content-Type: image/png\r\n", "\x89PNG....");
  post("board?mat=2", "", R"({"a":{"score":1}})");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& h = fuzz::HubHarness::get();
  static const bool prepared = (prepare(h), true);
  (void)prepared;
  grantKeys(h.hub());
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  fuzz::checkReplies(in, h.serve(fuzz::Port::kHall, in));
  h.checkNothingLeft();
  return 0;
}
