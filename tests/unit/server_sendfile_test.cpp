// Response::sendFile over a connection in memory: the path that goes through a buffer (the
// socket path is exercised end to end by the file-sending tests against the binary).
#include "net/http.hpp"
#include "net/mem_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

namespace asio = boost::asio;

namespace {

// A temporary file with `n` bytes that differ position by position.
class TempFile {
 public:
  explicit TempFile(std::size_t n) {
    char name[] = "/tmp/sendfile_testXXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    for (std::size_t i = 0; i < n; ++i) bytes_.push_back(static_cast<char>(i % 251));
    EXPECT_EQ(::write(fd_, bytes_.data(), n), static_cast<ssize_t>(n));
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& bytes() const { return bytes_; }

 private:
  int fd_ = -1;
  std::string path_, bytes_;
};

struct Sent {
  std::string out;  // what went onto the connection, Date blanked
  bool ok = false;  // what sendFile answered
};

// Serves one GET whose handler writes `prefix`, then sends [off, off+len) of `fd`, and (when
// `declare`) declares the Content-Length of both first.
Sent serve(int fd, std::uint64_t off, std::uint64_t len, bool declare, const std::string& prefix = "") {
  asio::io_context io;
  Sent s;
  const std::string in = "GET /f HTTP/1.1\r\nHost: h\r\n\r\n";
  net::MemStream st(io.get_executor(), in, &s.out);
  auto handler = [&](net::Response& w, net::Request&) -> asio::awaitable<void> {
    if (declare) w.header().set("Content-Length", std::to_string(prefix.size() + len));
    w.write(prefix);
    s.ok = co_await w.sendFile(fd, off, len);
  };
  asio::co_spawn(io, net::serveOne(std::move(st), handler, net::ServerConfig{}), asio::detached);
  io.run();
  s.out = std::regex_replace(s.out, std::regex("Date: [^\r]*"), "Date: -");
  return s;
}

TEST(SendFile, DeclaredLengthSendsTheSpanAfterWhatWasWritten) {
  TempFile f(700 * 1024);  // more than one piece of the buffered path
  struct Case {
    std::uint64_t off, len;
    std::string prefix;
  };
  const Case cases[] = {{0, 700 * 1024, ""}, {5, 10, "head:"}, {300000, 400000, "x"}, {0, 0, "only"}};
  for (const auto& c : cases) {
    const Sent s = serve(f.fd(), c.off, c.len, true, c.prefix);
    EXPECT_TRUE(s.ok) << c.off << "+" << c.len;
    const std::string want = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.prefix.size() + c.len) +
                             "\r\nDate: -\r\n\r\n" + c.prefix + f.bytes().substr(c.off, c.len);
    EXPECT_EQ(s.out, want) << c.off << "+" << c.len;
  }
}

TEST(SendFile, WithoutDeclaredLengthTheBytesGoInChunks) {
  TempFile f(1000);
  const Sent s = serve(f.fd(), 10, 20, false);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.out, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: -\r\n\r\n14\r\n" + f.bytes().substr(10, 20) +
                       "\r\n0\r\n\r\n");
}

// A file shorter than the promised span cannot keep the declared length: sendFile fails and
// the connection ends after what could be sent, rather than waiting for bytes that never come.
TEST(SendFile, FileEndingEarlyFailsAndEndsTheConnection) {
  TempFile f(100);
  asio::io_context io;
  std::string out;
  const std::string in = "GET /f HTTP/1.1\r\nHost: h\r\n\r\nGET /g HTTP/1.1\r\nHost: h\r\n\r\n";
  net::MemStream st(io.get_executor(), in, &out);
  int calls = 0;
  bool ok = true;
  auto handler = [&](net::Response& w, net::Request&) -> asio::awaitable<void> {
    ++calls;
    w.header().set("Content-Length", "200");
    ok = co_await w.sendFile(f.fd(), 0, 200);
  };
  asio::co_spawn(io, net::serveOne(std::move(st), handler, net::ServerConfig{}), asio::detached);
  io.run();
  EXPECT_FALSE(ok);
  EXPECT_EQ(calls, 1);  // the pipelined second request is not served on a broken reply
  EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;
}

}  // namespace
