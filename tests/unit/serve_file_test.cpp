#include "net/serve_file.hpp"

#include "base/log.hpp"
#include "net/loop_state.hpp"
#include "net/mem_stream.hpp"
#include "log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace net {
namespace {

// The three forms a date may take in a request, exactly as written: the day and month names
// in their case, the digit counts, single separators and "GMT". Expected instants are those of
// the Unix clock.
TEST(HttpDate, ParseTable) {
  struct Case {
    const char* text;
    std::optional<std::time_t> want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},  // a two-digit day is allowed there too
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Wed, 29 Feb 2012 12:00:00 GMT", 1330516800},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Sat, 31 Dec 2005 23:59:60 GMT", 1136073600},  // a leap second runs into the next day
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},   // the day name is not held against the date
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},        // two-digit years: 69 to 99 are 19xx
      {"Friday, 01-Jan-38 00:00:00 GMT", 2145916800},  // ... and 00 to 68 are 20xx
      {"Sunday, 31-Dec-68 23:59:59 GMT", 3124223999},
      {"", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sun, 06 Nov +994 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},  // not a leap year
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  06 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"Sunday Nov  6 08:49:37 1994", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.want) << '"' << c.text << '"';
}

// What the hub writes in Last-Modified comes back as the same instant.
TEST(HttpDate, FormattedDatesParseBack) {
  for (std::time_t t : {std::time_t{0}, std::time_t{784111777}, std::time_t{951782400}, std::time_t{1330516800},
                        std::time_t{4102444800}, std::time_t{253402300799}}) {
    const std::string text = formatHttpDate(t);
    EXPECT_EQ(parseHttpDate(text), t) << text;
  }
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// ---- the conditional rules, RFC 9110 section 13, for a file without an entity tag ----

// 784111777 is Sun, 06 Nov 1994 08:49:37 GMT.
constexpr std::time_t kMtime = 784111777;
constexpr const char* kSame = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";  // one second older than the file
constexpr const char* kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";   // one second newer

std::optional<std::string_view> opt(const char* v) {
  return v ? std::optional<std::string_view>(v) : std::nullopt;
}

TEST(FilePreconditions, Rfc9110Table) {
  using P = Precondition;
  struct Case {
    const char* method;
    const char *ifMatch, *ifUnmodifiedSince, *ifNoneMatch, *ifModifiedSince;
    std::time_t mtime;
    P want;
  };
  const Case cases[] = {
      {"GET", nullptr, nullptr, nullptr, nullptr, kMtime, P::kProceed},
      // If-Match: only "*" matches a resource that has no entity tag, strong or weak.
      {"GET", "*", nullptr, nullptr, nullptr, kMtime, P::kProceed},
      {"PUT", " * ", nullptr, nullptr, nullptr, kMtime, P::kProceed},
      {"GET", "\"abc\"", nullptr, nullptr, nullptr, kMtime, P::kFailed},
      {"GET", "W/\"abc\"", nullptr, nullptr, nullptr, kMtime, P::kFailed},
      {"GET", "\"a\", \"b\"", nullptr, nullptr, nullptr, kMtime, P::kFailed},
      {"GET", "", nullptr, nullptr, nullptr, kMtime, P::kFailed},
      {"POST", "\"abc\"", nullptr, nullptr, nullptr, kMtime, P::kFailed},
      // If-Unmodified-Since: fails only for a file changed after the date; ignored when
      // If-Match is there, when the date is invalid and when the file has no time.
      {"GET", nullptr, kSame, nullptr, nullptr, kMtime, P::kProceed},
      {"GET", nullptr, kAfter, nullptr, nullptr, kMtime, P::kProceed},
      {"GET", nullptr, kBefore, nullptr, nullptr, kMtime, P::kFailed},
      {"POST", nullptr, kBefore, nullptr, nullptr, kMtime, P::kFailed},
      {"GET", nullptr, "Sunday, 06-Nov-94 08:49:36 GMT", nullptr, nullptr, kMtime, P::kFailed},
      {"GET", nullptr, "yesterday", nullptr, nullptr, kMtime, P::kProceed},
      {"GET", nullptr, kBefore, nullptr, nullptr, 0, P::kProceed},
      {"GET", "*", kBefore, nullptr, nullptr, kMtime, P::kProceed},
      {"GET", "\"abc\"", kAfter, nullptr, nullptr, kMtime, P::kFailed},
      // If-None-Match: "*" fails, as 304 for GET and HEAD and 412 for other methods; a list of
      // tags never matches (neither by the weak comparison), so the request goes on.
      {"GET", nullptr, nullptr, "*", nullptr, kMtime, P::kNotModified},
      {"HEAD", nullptr, nullptr, "*", nullptr, kMtime, P::kNotModified},
      {"POST", nullptr, nullptr, "*", nullptr, kMtime, P::kFailed},
      {"DELETE", nullptr, nullptr, " *", nullptr, kMtime, P::kFailed},
      {"GET", nullptr, nullptr, "\"abc\"", nullptr, kMtime, P::kProceed},
      {"GET", nullptr, nullptr, "W/\"abc\"", nullptr, kMtime, P::kProceed},
      {"GET", nullptr, nullptr, "\"a\", W/\"b\"", nullptr, kMtime, P::kProceed},
      // If-Modified-Since: 304 when the file is not newer than the date, in any of the three
      // date forms; only for GET and HEAD, only without If-None-Match, only with a valid date.
      {"GET", nullptr, nullptr, nullptr, kSame, kMtime, P::kNotModified},
      {"GET", nullptr, nullptr, nullptr, kAfter, kMtime, P::kNotModified},
      {"GET", nullptr, nullptr, nullptr, kBefore, kMtime, P::kProceed},
      {"HEAD", nullptr, nullptr, nullptr, kSame, kMtime, P::kNotModified},
      {"GET", nullptr, nullptr, nullptr, "Sunday, 06-Nov-94 08:49:37 GMT", kMtime, P::kNotModified},
      {"GET", nullptr, nullptr, nullptr, "Sun Nov  6 08:49:37 1994", kMtime, P::kNotModified},
      {"GET", nullptr, nullptr, nullptr, " Sun, 06 Nov 1994 08:49:37 GMT ", kMtime, P::kNotModified},
      {"GET", nullptr, nullptr, nullptr, "Sun, 06 Nov 1994 08:49:37 UTC", kMtime, P::kProceed},
      {"POST", nullptr, nullptr, nullptr, kSame, kMtime, P::kProceed},
      {"GET", nullptr, nullptr, nullptr, kSame, 0, P::kProceed},
      {"GET", nullptr, nullptr, "\"abc\"", kSame, kMtime, P::kProceed},
      // The order of section 13.2.2: a failed If-Match or If-Unmodified-Since answers 412
      // before If-None-Match or If-Modified-Since could answer 304.
      {"GET", "\"abc\"", nullptr, "*", nullptr, kMtime, P::kFailed},
      {"GET", nullptr, kBefore, nullptr, kSame, kMtime, P::kFailed},
      {"GET", "*", nullptr, "*", nullptr, kMtime, P::kNotModified},
      {"GET", nullptr, kSame, nullptr, kSame, kMtime, P::kNotModified},
  };
  for (const auto& c : cases) {
    Conditions in;
    in.method = c.method;
    in.ifMatch = opt(c.ifMatch);
    in.ifUnmodifiedSince = opt(c.ifUnmodifiedSince);
    in.ifNoneMatch = opt(c.ifNoneMatch);
    in.ifModifiedSince = opt(c.ifModifiedSince);
    EXPECT_EQ(checkPreconditions(in, c.mtime), c.want)
        << c.method << " If-Match=" << (c.ifMatch ? c.ifMatch : "-")
        << " If-Unmodified-Since=" << (c.ifUnmodifiedSince ? c.ifUnmodifiedSince : "-")
        << " If-None-Match=" << (c.ifNoneMatch ? c.ifNoneMatch : "-")
        << " If-Modified-Since=" << (c.ifModifiedSince ? c.ifModifiedSince : "-") << " mtime=" << c.mtime;
  }
}

// ---- the range rules, RFC 9110 section 14 ----

std::string show(RangeParse kind, const std::vector<ByteRange>& ranges) {
  std::ostringstream o;
  o << (kind == RangeParse::kOk ? "ok" : kind == RangeParse::kUnsatisfiable ? "416" : "whole");
  for (const auto& r : ranges) o << ' ' << r.start << '+' << r.length;
  return o.str();
}

// "n-n," for the byte positions from 0 to count-1: that many one-byte ranges.
std::string manyRanges(int count) {
  std::string s = "bytes=";
  for (int i = 0; i < count; ++i) s += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
  return s;
}

TEST(FileRanges, Rfc9110Table) {
  const std::string sixtyFour = manyRanges(64), sixtyFive = manyRanges(65);
  std::string sixtyFourWant = "ok";
  for (int i = 0; i < 64; ++i) sixtyFourWant += " " + std::to_string(i) + "+1";
  struct Case {
    const char* method;
    const char *range, *ifRange;
    std::uint64_t size;
    std::time_t mtime;
    std::string want;  // "whole", "416", or "ok" and each range as start+length
  };
  const Case cases[] = {
      {"GET", nullptr, nullptr, 1000, kMtime, "whole"},
      {"GET", "bytes=0-0", nullptr, 1000, kMtime, "ok 0+1"},
      {"GET", "bytes=-500", nullptr, 1000, kMtime, "ok 500+500"},
      {"GET", "bytes=500-", nullptr, 1000, kMtime, "ok 500+500"},
      {"GET", "bytes=999-999", nullptr, 1000, kMtime, "ok 999+1"},
      {"GET", " bytes=10-19 ", nullptr, 1000, kMtime, "ok 10+10"},
      {"GET", "bytes= 10 - 19 , 30-39", nullptr, 1000, kMtime, "ok 10+10 30+10"},
      // A last position past the end is cut to the end; a suffix longer than the file is all of it.
      {"GET", "bytes=900-5000", nullptr, 1000, kMtime, "ok 900+100"},
      {"GET", "bytes=-5000", nullptr, 1000, kMtime, "ok 0+1000"},
      {"GET", "bytes=0-99,200-299", nullptr, 1000, kMtime, "ok 0+100 200+100"},
      // Overlapping ranges are served as asked while they cost no more than the file.
      {"GET", "bytes=0-5,3-8", nullptr, 1000, kMtime, "ok 0+6 3+6"},
      {"GET", "bytes=0-599,400-999", nullptr, 1000, kMtime, "whole"},
      {"GET", "bytes=0-,0-", nullptr, 1000, kMtime, "whole"},
      {"GET", sixtyFour.c_str(), nullptr, 1000, kMtime, sixtyFourWant},
      {"GET", sixtyFive.c_str(), nullptr, 1000, kMtime, "whole"},
      // Ranges wholly outside the file are dropped; when none is left, 416.
      {"GET", "bytes=0-0,1000-", nullptr, 1000, kMtime, "ok 0+1"},
      {"GET", "bytes=1000-", nullptr, 1000, kMtime, "416"},
      {"GET", "bytes=1000-2000,5000-", nullptr, 1000, kMtime, "416"},
      {"GET", "bytes=-0", nullptr, 1000, kMtime, "416"},
      {"GET", "bytes=0-", nullptr, 0, kMtime, "416"},
      {"GET", "bytes=-5", nullptr, 0, kMtime, "416"},
      // Malformed or of another unit: the whole file, as if there were no Range.
      {"GET", "bytes=5-2", nullptr, 1000, kMtime, "whole"},
      {"GET", "bytes=abc", nullptr, 1000, kMtime, "whole"},
      {"GET", "bytes=1-2,x", nullptr, 1000, kMtime, "whole"},
      {"GET", "bytes=1-2,3", nullptr, 1000, kMtime, "whole"},
      {"GET", "bytes=", nullptr, 1000, kMtime, "whole"},
      {"GET", "bytes=,", nullptr, 1000, kMtime, "whole"},
      {"GET", "bytes=--5", nullptr, 1000, kMtime, "whole"},
      {"GET", "bytes=+1-2", nullptr, 1000, kMtime, "whole"},
      {"GET", "bytes=99999999999999999999-", nullptr, 1000, kMtime, "whole"},
      {"GET", "Bytes=0-0", nullptr, 1000, kMtime, "whole"},
      {"GET", "items=0-0", nullptr, 1000, kMtime, "whole"},
      // Only GET has ranges.
      {"HEAD", "bytes=0-0", nullptr, 1000, kMtime, "whole"},
      {"POST", "bytes=0-0", nullptr, 1000, kMtime, "whole"},
      // If-Range: the Range holds only for the file's own date; a changed file, an entity tag
      // (which never matches) or an invalid date mean the whole file, never 412.
      {"GET", "bytes=0-0", kSame, 1000, kMtime, "ok 0+1"},
      {"GET", "bytes=0-0", "Sunday, 06-Nov-94 08:49:37 GMT", 1000, kMtime, "ok 0+1"},
      {"GET", "bytes=0-0", kBefore, 1000, kMtime, "whole"},
      {"GET", "bytes=0-0", kAfter, 1000, kMtime, "whole"},
      {"GET", "bytes=0-0", "\"abc\"", 1000, kMtime, "whole"},
      {"GET", "bytes=0-0", "W/\"abc\"", 1000, kMtime, "whole"},
      {"GET", "bytes=0-0", "soon", 1000, kMtime, "whole"},
      {"GET", "bytes=0-0", kSame, 1000, 0, "whole"},
      {"GET", "bytes=1000-", kSame, 1000, kMtime, "416"},
      {"GET", "bytes=1000-", kBefore, 1000, kMtime, "whole"},
  };
  for (const auto& c : cases) {
    Conditions in;
    in.method = c.method;
    in.range = opt(c.range);
    in.ifRange = opt(c.ifRange);
    std::vector<ByteRange> got{{7, 7}};  // whatever was there before is not kept
    const RangeParse kind = selectRanges(in, c.mtime, c.size, got);
    EXPECT_EQ(show(kind, got), c.want) << c.method << " Range=" << (c.range ? c.range : "-")
                                        << " If-Range=" << (c.ifRange ? c.ifRange : "-") << " size=" << c.size;
  }
}

// ---- the reply of a file that cannot be read ----

// Serves the requests `in` over a connection in memory; `handler` answers each. The log lines
// written meanwhile come back in `log`.
std::string exchange(const std::string& in, const Handler& handler, std::string& log) {
  // A log file of this test's and process's own: ctest runs the tests side by side.
  const LogCapture capture;
  boost::asio::io_context io;
  std::string out;
  MemStream st(io.get_executor(), in, &out);
  boost::asio::co_spawn(io, serveOne(std::move(st), handler, ServerConfig{}), boost::asio::detached);
  io.run();
  log = capture.text();
  return out;
}

// A file that shrinks between its status and its reading (being rewritten, say) cannot give
// the bytes its status promised: the reply is a 500 that says so, without the file's headers,
// and the log names the file and why; the cache keeps nothing of it, so the next request gets
// the file as it is now. Both read paths: the one the cache may keep and the read buffer's.
TEST(FileReadFailure, ShrunkFileGets500AndALogLine) {
  const std::string dir = (std::filesystem::temp_directory_path() / ("serve_file_test_dir_" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  for (std::size_t size : {std::size_t{100}, SmallFileCache::kFileMax, SmallFileCache::kFileMax + 1, std::size_t{200000}}) {
    const std::string path = dir + "/f.txt";
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    const Handler handler = [&](Response& w, Request& r) -> asio::awaitable<void> {
      if (r.path() == "/now") co_return co_await serveFile(w, r, path, "text/plain", "f.txt");
      OpenedFile f(path);
      f.fd = platform::openRead(path);
      f.info = *platform::fileInfo(f.fd);
      std::filesystem::resize_file(path, 10);
      co_await serveOpened(w, r, std::move(f), "text/plain", "f.txt");
    };
    std::string log;
    const std::string out = exchange("GET /then HTTP/1.1\r\nHost: h\r\n\r\nGET /now HTTP/1.1\r\nHost: h\r\n\r\n", handler, log);
    const auto second = out.find("HTTP/1.1", 1);
    ASSERT_NE(second, std::string::npos) << size << ": " << out;
    const std::string first = out.substr(0, second), next = out.substr(second);
    EXPECT_EQ(first.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << size << ": " << first;
    EXPECT_NE(first.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\r\nContent-Length: 26\r\n"), std::string::npos) << first;
    for (const char* gone : {"Last-Modified", "Accept-Ranges", "Content-Disposition"})
      EXPECT_EQ(first.find(gone), std::string::npos) << gone << " in " << first;
    EXPECT_TRUE(first.ends_with("\r\n\r\n500 internal server error\n")) << first;
    EXPECT_NE(log.find("http: reading " + path + " failed: the file ends before its size\n"), std::string::npos)
        << size << ": " << log;
    EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next;
    EXPECT_TRUE(next.ends_with("\r\n\r\nxxxxxxxxxx")) << next;
  }
  std::filesystem::remove_all(dir);
}

// A read the system refuses is logged in the system's words: a folder's descriptor, whose
// status is taken for a plain file's, cannot be read.
TEST(FileReadFailure, SystemErrorIsLoggedInItsWords) {
  const std::string dir = (std::filesystem::temp_directory_path() / ("serve_file_test_folder_" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  if (const platform::File probe = platform::openRead(dir); probe == platform::kNoFile)
    GTEST_SKIP() << "folders cannot be opened for reading here";
  else
    platform::closeFile(probe);
  const Handler handler = [&](Response& w, Request& r) -> asio::awaitable<void> {
    OpenedFile f(dir);
    f.fd = platform::openRead(dir);
    f.info = *platform::fileInfo(f.fd);
    f.info.regular = true;
    f.info.directory = false;
    f.info.size = 100;
    co_await serveOpened(w, r, std::move(f), "", "");
  };
  std::string log;
  const std::string out = exchange("GET / HTTP/1.1\r\nHost: h\r\n\r\n", handler, log);
  EXPECT_EQ(out.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << out;
  EXPECT_NE(log.find("http: reading " + dir + " failed: " + std::strerror(EISDIR) + "\n"), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace net
