/*
 * Checks LineReader against a scripted body. PieceBody hands out fixed pieces however they cut the
 * lines, and readAll drives the reader to its end and collects the whole lines, the unfinished
 * rest and the error.
 */
#include "net/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A body that arrives in the given pieces, then ends (or fails with `endError`).
class PieceBody final : public ClientResponse {
 public:
  PieceBody(std::deque<std::string> pieces, error_code endError = {})
      : pieces_(std::move(pieces)), endError_(endError) {}
  asio::awaitable<std::pair<error_code, std::size_t>> readSome(char* dst, std::size_t n) override {
    ++reads;
    maxAsked = std::max(maxAsked, n);
    // Zero bytes mark the end; the code beside them tells a normal end from a failed one.
    if (pieces_.empty()) co_return std::pair{endError_, std::size_t{0}};
    std::string& p = pieces_.front();
    // Gives no more than was asked for; the rest of the piece waits for the next read.
    const std::size_t k = std::min(n, p.size());
    std::memcpy(dst, p.data(), k);
    p.erase(0, k);
    if (p.empty()) pieces_.pop_front();
    co_return std::pair{error_code{}, k};
  }
  void close() override {}
  int reads = 0;
  std::size_t maxAsked = 0;

 private:
  std::deque<std::string> pieces_;
  error_code endError_;
};

struct Read {
  std::vector<std::string> lines;  // whole lines, then the last piece
  std::string last;
  error_code ec;
};

Read readAll(ClientResponse& body, std::uint64_t limit, std::size_t buf) {
  asio::io_context io;
  Read out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        LineReader lr(body, limit, buf);
        std::string line;
        while (co_await lr.next(line)) out.lines.push_back(line);
        // When next returns false, `line` holds what came after the last newline, possibly
        // nothing.
        out.last = line;
        out.ec = lr.error();
      },
      asio::detached);
  // Returns only once the coroutine has finished, so its references to locals stay valid.
  io.run();
  return out;
}

TEST(LineReader, LinesAcrossPiecesAndTheLastPiece) {
  PieceBody body({"a\nbb", "b\n\nc", "cc"});
  auto r = readAll(body, 1 << 20, 4096);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"a\n", "bbb\n", "\n"}));
  EXPECT_EQ(r.last, "ccc");
  EXPECT_FALSE(r.ec);
}

TEST(LineReader, LineLongerThanTheBufferComesWhole) {
  const std::string longLine(10000, 'x');
  PieceBody body({longLine + "\nshort\n"});
  auto r = readAll(body, 1 << 20, 16);
  EXPECT_EQ(r.lines, (std::vector<std::string>{longLine + "\n", "short\n"}));
  EXPECT_EQ(r.last, "");
  // The line has to be put together from many reads, as none may ask for more than the 16-byte
  // buffer.
  EXPECT_LE(body.maxAsked, 16u);
}

TEST(LineReader, StopsAtTheLimit) {
  PieceBody body({"12345\n67890\nabc"});
  auto r = readAll(body, 9, 4);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"12345\n"}));
  // "12345\n" takes 6 of the 9 bytes, leaving 3 for "678". Reaching the limit sets no error, so it
  // looks like a normal end.
  EXPECT_EQ(r.last, "678");
  EXPECT_FALSE(r.ec);
}

TEST(LineReader, ReadErrorEndsWithWhatArrived) {
  PieceBody body({"one\ntw"}, asio::error::connection_reset);
  auto r = readAll(body, 1 << 20, 4096);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"one\n"}));
  EXPECT_EQ(r.last, "tw");
  EXPECT_EQ(r.ec, asio::error::connection_reset);
}

}  // namespace
}  // namespace net
