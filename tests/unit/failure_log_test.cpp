#include "net/failure_log.hpp"

#include "log_capture.hpp"
#include "net/spawn_logged.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace net {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> failsWith(int kind) {
  if (kind == 1) throw std::runtime_error("disk on fire");
  if (kind == 2) throw 42;
  co_return;
}

TEST(SpawnLogged, AnEscapedExceptionIsLoggedWithItsTasksName) {
  struct Case {
    int kind;
    std::string want;  // "": no line at all
  };
  const Case cases[] = {
      {0, ""},
      {1, "task failed: probe: disk on fire\n"},
      {2, "task failed: probe: unknown exception\n"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    asio::io_context io;
    spawnLogged(io, "probe", failsWith(c.kind));
    io.run();  // the task and its completion run here: nothing escapes into the loop
    const std::string text = log.text();
    if (c.want.empty()) {
      EXPECT_EQ(text, "") << c.kind;
    } else {
      // After the date and time prefix "YYYY/MM/DD HH:MM:SS ".
      ASSERT_EQ(text.size(), 20 + c.want.size()) << text;
      EXPECT_EQ(text.substr(20), c.want);
    }
  }
}

TEST(SpawnLogged, TakesAFunctionGivingTheTask) {
  LogCapture log;
  asio::io_context io;
  spawnLogged(io, "app listener", []() -> asio::awaitable<void> {
    throw std::runtime_error("bind");
    co_return;
  });
  io.run();
  EXPECT_NE(log.text().find("task failed: app listener: bind\n"), std::string::npos) << log.text();
}

TEST(HandlerFailureLine, NamesClientMethodAndPathInOneLine) {
  struct Case {
    std::string method, path, want;
  };
  const std::string longPath = "/" + std::string(300, 'a');
  const Case cases[] = {
      {"GET", "/board/3/json", "http: handler failed: 10.0.0.7:5123 GET /board/3/json: boom\n"},
      // A decoded path may hold any byte; the log keeps one line per event.
      {"POST", "/a\nb\r\x7f", "http: handler failed: 10.0.0.7:5123 POST /a\\x0ab\\x0d\\x7f: boom\n"},
      {"GET", longPath, "http: handler failed: 10.0.0.7:5123 GET " + longPath.substr(0, 256) + "...: boom\n"},
      {std::string(40, 'M'), "/", "http: handler failed: 10.0.0.7:5123 " + std::string(16, 'M') + " /: boom\n"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    logHandlerFailure("10.0.0.7:5123", c.method, c.path, "boom");
    const std::string text = log.text();
    ASSERT_GT(text.size(), 20u);
    EXPECT_EQ(text.substr(20), c.want);
  }
}

}  // namespace
}  // namespace net
