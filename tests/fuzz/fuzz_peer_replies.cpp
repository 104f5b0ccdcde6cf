// What the hub reads from other hubs: the body of a ping reply (discovery's hub test) and a
// forwarded stream read line by line (net::LineReader), and the client's readUpTo. The input
// is a reply body, handed out in pieces of several sizes, some ending in a read error.
// Checks: the lines are exactly the body up to the limit, split after each line feed; the
// error that ended reading is reported; readUpTo gives exactly the first bytes; the hub test
// matches its rule on the first 256 bytes.
#include "net/client.hpp"
#include "peers/discovery.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A reply body from memory: at most `piece` bytes per read, then either the end of the body
// (0 bytes, no error) or `fail` as the read error.
class MemBody : public net::ClientResponse {
 public:
  MemBody(std::string_view body, std::size_t piece, error_code fail) : body_(body), piece_(piece), fail_(fail) {}
  asio::awaitable<std::pair<error_code, std::size_t>> readSome(char* dst, std::size_t n) override {
    if (pos_ == body_.size()) co_return std::pair{fail_, std::size_t{0}};
    const std::size_t k = std::min({n, piece_, body_.size() - pos_});
    std::memcpy(dst, body_.data() + pos_, k);
    pos_ += k;
    co_return std::pair{error_code{}, k};
  }
  void close() override {}

 private:
  std::string_view body_;
  std::size_t piece_;
  error_code fail_;
  std::size_t pos_ = 0;
};

asio::io_context& io() {
  static asio::io_context c;
  return c;
}

void run(auto task) {
  asio::co_spawn(io(), std::move(task), asio::detached);
  io().restart();
  io().run();
}

void checkLines(std::string_view in, std::size_t piece, std::size_t bufSize, std::uint64_t limit, error_code fail) {
  MemBody body(in, piece, fail);
  std::string joined;
  bool ended = false;
  error_code got;
  run([&]() -> asio::awaitable<void> {
    net::LineReader lr(body, limit, bufSize);
    std::string line;
    for (int guard = 0; guard <= static_cast<int>(in.size()) + 1; ++guard) {
      const bool more = co_await lr.next(line);
      if (more) {
        // A whole line: one line feed, at its end.
        if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) __builtin_trap();
      } else if (line.find('\n') != std::string::npos) {
        __builtin_trap();
      }
      joined += line;
      if (!more) {
        ended = true;
        got = lr.error();
        co_return;
      }
    }
  });
  if (!ended) __builtin_trap();  // every body ends within one call per byte (and one more)
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, in.size()));
  if (joined != in.substr(0, want)) __builtin_trap();
  // The read error shows only when reading got as far as it.
  const bool reachedEnd = limit > in.size();
  if (reachedEnd && got != fail) __builtin_trap();
  if (!reachedEnd && got) __builtin_trap();
}

void checkPing(std::string_view in, std::size_t piece) {
  MemBody body(in, piece, {});
  std::string head;
  run([&]() -> asio::awaitable<void> { co_await body.readUpTo(head, peers::kPingRead); });
  if (head != in.substr(0, peers::kPingRead)) __builtin_trap();
  const bool hub = in.substr(0, peers::kPingRead).find("\"hub\"") != std::string_view::npos;
  if (peers::pingFromHub(200, head) != hub) __builtin_trap();
  if (peers::pingFromHub(404, head) || peers::pingFromHub(204, head)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkLines(in, 4096, 4096, UINT64_MAX, {});
  checkLines(in, 7, 4, UINT64_MAX, asio::error::connection_reset);
  checkLines(in, 1, 1, size / 2, asio::error::timed_out);
  checkLines(in, 300, 16, size == 0 ? 0 : size - 1, {});
  checkPing(in, 100);
  checkPing(in, 1);
  return 0;
}
