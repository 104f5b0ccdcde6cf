/*
 * Tests the store of the identity record, in memory and on disk. Who::set answers a change number
 * when the record really changed, and that number goes with the record into Who::save, which uses
 * it to drop writes that arrive out of order. The tests write below a folder of their own and read
 * the file back. Failed saves are judged by the captured log and by the record still held in
 * memory.
 */
#include "identity/who.hpp"

#include "host/platform.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace identity {
namespace {

namespace fs = std::filesystem;

// A path of its own for each test and process, cleared before and after use. The folder itself is
// not created, so a test that needs it must do so. The name comes from the running test, so this
// must be built inside a test body.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("who_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(WhoStore, SetAnswersAChangeNumberOnlyWhenTheRecordDiffers) {
  Who who;
  EXPECT_EQ(who.get(), whoT{});
  // A new store already holds the default record, so setting it again is no change.
  EXPECT_FALSE(who.set({}).has_value());
  auto a = who.set({"hub", 0, "x"});
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(who.set({"hub", 0, "x"}).has_value());
  auto b = who.set({"mat", 2, "x"});
  ASSERT_TRUE(b.has_value());
  EXPECT_GT(*b, *a);
  EXPECT_EQ(who.get(), (whoT{"mat", 2, "x"}));
}

TEST(WhoStore, SaveCreatesTheFolderAndWritesTheFileForm) {
  TempDir d;
  const std::string file = (d.path / "Brimvale" / "who.json").string();
  // The umask belongs to the whole process, so the old value is put back at the end. With 022 the
  // expected modes are 0644 for the file and 0755 for the folder.
  const mode_t oldMask = ::umask(022);  // the folder's bits pass through the umask
  Who who;
  auto n = who.set({"mat", 3, "a&b"});
  who.save(file, who.get(), *n);
  EXPECT_EQ(platform::readFile(file), R"({"role":"mat","mat":3,"name":"a\u0026b"})");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(fs::status(d.path / "Brimvale").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  // Only the file itself is left: the temporary name was renamed away.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path / "Brimvale"), fs::directory_iterator{}), 1);
  ::umask(oldMask);
}

TEST(WhoStore, AnEarlierChangeNeverOverwritesALaterOne) {
  TempDir d;
  fs::create_directories(d.path);
  const std::string file = (d.path / "who.json").string();
  Who who;
  auto first = who.set({"hub", 0, "first"});
  auto second = who.set({"hub", 0, "second"});
  // Saved in reverse order: the higher number reaches the file first, so the lower one must leave
  // it alone. The expected text also shows that a mat of 0 is left out.
  who.save(file, {"hub", 0, "second"}, *second);
  who.save(file, {"hub", 0, "first"}, *first);  // arrives late
  EXPECT_EQ(platform::readFile(file), R"({"role":"hub","name":"second"})");
}

TEST(WhoStore, UnwritableFolderIsNotAnError) {
  TempDir d;
  fs::create_directories(d.path);
  // A plain file stands where a parent folder is needed, so the folder cannot be created.
  std::ofstream(d.path / "plain-file") << "x";
  const std::string file = (d.path / "plain-file" / "Brimvale" / "who.json").string();
  Who who;
  auto n = who.set({"hub", 0, "kept"});
  who.save(file, who.get(), *n);
  EXPECT_EQ(who.get(), (whoT{"hub", 0, "kept"}));
  EXPECT_FALSE(platform::readFile(file).has_value());
}

TEST(WhoStore, AFailedSaveIsLoggedWithThePathAndTheSystemsError) {
  struct Case {
    const char* what;
    std::string file;
    std::string error;  // the system's text, as the log must carry it
  };
  TempDir d;
  fs::create_directories(d.path / "folder" / "who.json");  // a folder where the file belongs
  std::ofstream(d.path / "plain-file") << "x";  // root ignores permission bits, not these
  const Case cases[] = {
      {"below a file", (d.path / "plain-file" / "Brimvale" / "who.json").string(), std::strerror(ENOTDIR)},
      {"over a folder", (d.path / "folder" / "who.json").string(), std::strerror(EISDIR)},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that the count of one line below covers this save alone.
    LogCapture log;
    Who who;
    auto n = who.set({"mat", 4, "kept"});
    who.save(c.file, who.get(), *n);
    const std::string text = log.text();
    EXPECT_NE(text.find("who: saving " + c.file + " failed: "), std::string::npos) << c.what << ": " << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << c.what << ": " << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.what << ": " << text;
    EXPECT_EQ(who.get(), (whoT{"mat", 4, "kept"}));
  }
  // A save that works leaves no line.
  LogCapture log;
  Who who;
  auto n = who.set({"hub", 0, "ok"});
  who.save((d.path / "who.json").string(), who.get(), *n);
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace identity
