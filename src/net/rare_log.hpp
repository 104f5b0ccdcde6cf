// A log line for an event that an attack can repeat thousands of times a second (a refused
// connection, a client cut for not reading): said at most once a minute, with how many like
// it were passed over since, so that the log stays readable and its disk is not filled.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace net {

class RareLog {
 public:
  // Writes `line` (and the count of lines passed over before it) unless a line of this log
  // was written less than a minute ago. Safe from any thread.
  void say(const std::string& line);

 private:
  std::mutex mu_;  // guards last_, skipped_, said_
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t skipped_ = 0;
  bool said_ = false;
};

}  // namespace net
