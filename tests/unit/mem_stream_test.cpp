// One HTTP connection served from memory (net::serveOne over net::MemStream), as the fuzz
// targets drive it: the real connection code, request bytes in and reply bytes out.
#include "net/mem_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace asio = boost::asio;

namespace {

// Answers "<method> <path> ok=<0|1> large=<0|1> body=<body>" after reading the body with a
// limit of 10, and "hijack=<0|1>" for /hijack.
asio::awaitable<void> echo(net::Response& w, net::Request& r) {
  if (r.path() == "/hijack") {
    w.write(std::string("hijack=") + (w.hijack() ? "1" : "0"));
    co_return;
  }
  auto b = co_await r.readBody(10);
  w.write(r.method() + " " + r.path() + " ok=" + (b.ok ? "1" : "0") + " large=" + (b.tooLarge ? "1" : "0") +
          " body=" + b.data);
}

// Serves `input` as one connection; `chunk` bytes per read. The Date fields are blanked, so
// that replies made in different seconds compare equal.
std::string serve(const std::string& input, std::size_t chunk = SIZE_MAX) {
  asio::io_context io;
  std::string out;
  net::MemStream s(io.get_executor(), input, &out, {asio::ip::make_address("10.1.2.3"), 5000}, chunk);
  asio::co_spawn(io, net::serveOne(std::move(s), echo, net::ServerConfig{}), asio::detached);
  io.run();  // ends by itself: the input runs out
  return std::regex_replace(out, std::regex("Date: [^\r]*"), "Date: -");
}

TEST(MemStream, PipelinedRequestsAreAnsweredInOrderAndTheConnectionEndsWithTheInput) {
  const std::string in =
      "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz"
      "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n";
  const std::string out = serve(in);
  const auto a = out.find("GET /a ok=1 large=0 body=");
  const auto b = out.find("POST /b ok=1 large=0 body=xyz");
  const auto c = out.find("POST /c ok=1 large=0 body=abc");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(c, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST(MemStream, RepliesDoNotDependOnHowTheInputIsCut) {
  const std::string in =
      "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcde"
      "GET /x%20y HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n7\r\n56789ab\r\n0\r\n\r\n";
  const std::string whole = serve(in);
  EXPECT_NE(whole.find("POST /a ok=1 large=0 body=abcde"), std::string::npos) << whole;
  EXPECT_NE(whole.find("GET /x y ok=1"), std::string::npos) << whole;
  EXPECT_NE(whole.find("POST /b ok=1 large=1 body=0123456789"), std::string::npos) << whole;
  for (std::size_t chunk : {1u, 2u, 7u, 64u}) EXPECT_EQ(serve(in, chunk), whole) << "chunk " << chunk;
}

TEST(MemStream, TableOfCutAndMalformedInputs) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // a piece of the output; empty: no output at all
  };
  const Case cases[] = {
      {"body cut short", "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", "ok=0"},
      {"header cut short", "GET /a HTTP/1.1\r\nHost:", ""},
      {"nothing", "", ""},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no Host", "GET /a HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // The response stays usable when the connection cannot be taken over.
      {"no hijack in memory", "GET /hijack HTTP/1.1\r\nHost: h\r\n\r\n", "hijack=0"},
  };
  for (const auto& c : cases) {
    const std::string out = serve(c.in);
    if (c.want.empty())
      EXPECT_EQ(out, "") << c.name;
    else
      EXPECT_NE(out.find(c.want), std::string::npos) << c.name << ": " << out;
  }
}

}  // namespace
