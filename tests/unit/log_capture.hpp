// The process-wide log sent to a file of the test's own while it runs, and read back.
#pragma once

#include "base/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

class LogCapture {
 public:
  LogCapture() {
    // One file per test and process: ctest runs each test in a process of its own, side by side.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = ::testing::TempDir() + "log_" + info->test_suite_name() + "_" + info->name() + "_" +
            std::to_string(::getpid()) + ".log";
    std::remove(path_.c_str());
    hublog::attach(std::fopen(path_.c_str(), "w"));
  }
  ~LogCapture() {
    hublog::attach(nullptr);
    std::remove(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written so far (the log flushes each line).
  std::string text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};
