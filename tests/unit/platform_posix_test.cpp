#include "host/platform.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace platform {
namespace {

namespace fs = std::filesystem;

class PlatformFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hub-platform-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string put(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p.string();
  }

  fs::path dir_;
};

TEST_F(PlatformFiles, ReadsStretchesAtOffsets) {
  const std::string content = "0123456789abcdefghij";
  const std::string path = put("a.txt", content);
  const File f = openRead(path);
  ASSERT_NE(f, kNoFile);
  struct Case {
    std::uint64_t off;
    std::size_t n;
    bool ok;
  };
  const Case cases[] = {{0, 20, true}, {5, 3, true}, {19, 1, true}, {0, 0, true}, {15, 6, false}, {20, 1, false},
                        {1000, 1, false}};
  for (const auto& c : cases) {
    std::string buf(c.n, '\0');
    EXPECT_EQ(readAt(f, buf.data(), c.n, c.off), c.ok) << c.off << "+" << c.n;
    if (c.ok) {
      EXPECT_EQ(buf, content.substr(c.off, c.n));
    }
  }
  const auto info = fileInfo(f);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->regular);
  EXPECT_FALSE(info->directory);
  EXPECT_EQ(info->size, content.size());
  closeFile(f);
  EXPECT_EQ(openRead((dir_ / "missing").string()), kNoFile);
}

TEST_F(PlatformFiles, FoldersAndFifosAreNotRegularFiles) {
  const std::string sub = (dir_ / "sub").string();
  fs::create_directories(sub);
  EXPECT_TRUE(isDirectory(sub));
  EXPECT_FALSE(isDirectory(put("f", "x")));
  EXPECT_FALSE(isDirectory((dir_ / "missing").string()));
  const auto d = pathInfo(sub);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->directory);
  EXPECT_FALSE(d->regular);
  // A FIFO with no writer: opening it must not wait for one.
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const File f = openRead(fifo);
  ASSERT_NE(f, kNoFile);
  const auto info = fileInfo(f);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->regular);
  closeFile(f);
}

// The stamp stays while the file does, and moves with each kind of change the file cache
// must notice, taken one at a time; the modification time is the file's own.
TEST_F(PlatformFiles, StampFollowsChanges) {
  const std::string path = put("s.txt", "hello");
  auto prev = pathInfo(path);
  ASSERT_TRUE(prev);
  EXPECT_EQ(pathInfo(path)->stamp, prev->stamp);
  const File f = openRead(path);
  EXPECT_EQ(fileInfo(f)->stamp, prev->stamp);
  closeFile(f);

  const auto step = [&](const char* what, auto change) {
    change();
    const auto now = pathInfo(path);
    ASSERT_TRUE(now) << what;
    EXPECT_NE(now->stamp, prev->stamp) << what;
    prev = now;
  };
  step("permissions", [&] { ::chmod(path.c_str(), 0600); });
  step("modification time", [&] {
    // 2001-01-01 00:00:00 UTC, the same bytes
    fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(978307200))));
  });
  EXPECT_EQ(prev->mtime, 978307200);
  EXPECT_GE(prev->changed, std::time(nullptr) - 60);  // the status change is now
  step("replaced", [&] {
    put("other", "hello");
    fs::rename(dir_ / "other", path);
  });
  step("truncated", [&] { fs::resize_file(path, 2); });
  EXPECT_EQ(prev->size, 2u);
}

// Known instants and their calendar fields in UTC, weekday and day of the year included.
TEST(PlatformTime, UtcTable) {
  struct Case {
    std::time_t t;
    int year, mon, mday, hour, min, sec, wday, yday;
  };
  const Case cases[] = {
      {0, 70, 0, 1, 0, 0, 0, 4, 0},
      {-1, 69, 11, 31, 23, 59, 59, 3, 364},
      {784111777, 94, 10, 6, 8, 49, 37, 0, 309},
      {951782400, 100, 1, 29, 0, 0, 0, 2, 59},
      {4102444799, 199, 11, 31, 23, 59, 59, 4, 364},
  };
  for (const auto& c : cases) {
    const std::tm tm = utcTime(c.t);
    const std::array got{tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday, tm.tm_yday};
    const std::array want{c.year, c.mon, c.mday, c.hour, c.min, c.sec, c.wday, c.yday};
    EXPECT_EQ(got, want) << c.t;
  }
}

// Large requests come back whole, and the bytes look random: every byte value turns up in a
// mebibyte (about 4096 times each), and two draws differ.
TEST(PlatformRandom, FillsWholeBuffers) {
  std::string a(1 << 20, '\0'), b(1 << 20, '\0');
  ASSERT_TRUE(randomBytes(a.data(), a.size()));
  ASSERT_TRUE(randomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  std::array<int, 256> count{};
  for (unsigned char c : a) ++count[c];
  for (int v = 0; v < 256; ++v) EXPECT_GT(count[v], 3000) << v;
  EXPECT_TRUE(randomBytes(nullptr, 0));
}

}  // namespace
}  // namespace platform
