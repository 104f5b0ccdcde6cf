// Sending one file by the conditional and range rules of HTTP/1.1 for a resource that has a
// modification time and no entity tag.
#pragma once

#include "net/http.hpp"

#include "host/platform.hpp"

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// 404 "404 page not found" when the file cannot be opened or is a folder. A non-empty
// `contentType` is sent as it is (never guessed); a non-empty `downloadName` makes the reply
// an attachment under that name.
asio::awaitable<void> serveFile(Response& w, Request& r, const std::string& path, std::string_view contentType,
                                std::string_view downloadName);

// A file opened for a reply: its descriptor (owned; kNoFile when the bytes come from the
// loop's small-file cache, then in `kept`) and what the system said of it.
struct OpenedFile {
  explicit OpenedFile(const std::string& p) : path(p) {}
  OpenedFile(OpenedFile&& o) noexcept;
  OpenedFile& operator=(OpenedFile&&) = delete;
  ~OpenedFile();

  const std::string& path;  // the caller's, which outlives the reply
  platform::File fd = platform::kNoFile;
  std::shared_ptr<const std::string> kept;
  platform::FileInfo info;
};

// The reply for a file already open: the headers, the preconditions, the ranges and the body.
// serveFile's second half, a function of its own so that a file that changes between its
// status and its reading can be served to a test.
asio::awaitable<void> serveOpened(Response& w, Request& r, OpenedFile f, std::string_view contentType,
                                  std::string_view downloadName);

// HTTP dates: IMF-fixdate out; IMF-fixdate, RFC 850 and asctime in.
std::string formatHttpDate(std::time_t t);
std::optional<std::time_t> parseHttpDate(std::string_view s);

struct ByteRange {
  std::uint64_t start = 0, length = 0;
};
enum class RangeParse { kIgnore, kUnsatisfiable, kOk };
// Parses a Range header against a resource of `size` bytes. kIgnore: no usable header
// (absent, another unit or malformed): send everything.
RangeParse parseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out);

// The conditional and range rules of RFC 9110 for a resource with a modification time (0 when
// it has none) and no entity tag, as functions of the request's fields and that time.

// The fields they read, each the first value of its header or nullopt when it is absent.
struct Conditions {
  std::string_view method;
  std::optional<std::string_view> ifMatch, ifUnmodifiedSince, ifNoneMatch, ifModifiedSince, ifRange, range;
};
Conditions conditionsOf(const Request& r);

// A precondition's result; kNone when its field is absent or is to be ignored.
enum class Cond { kNone, kTrue, kFalse };
// Without an entity tag only "*" matches, and only "*" fails If-None-Match.
Cond checkIfMatch(std::optional<std::string_view> field);
Cond checkIfNoneMatch(std::optional<std::string_view> field);
// An invalid date, or a file without a modification time, leaves these out.
Cond checkIfUnmodifiedSince(std::optional<std::string_view> field, std::time_t mtime);
Cond checkIfModifiedSince(std::optional<std::string_view> field, std::time_t mtime);
// Whether the Range applies: no If-Range, or one whose date is the modification time (an
// entity tag never matches).
bool checkIfRange(std::optional<std::string_view> field, std::time_t mtime);

enum class Precondition { kProceed, kNotModified, kFailed };
// The four preconditions in the order of RFC 9110 section 13.2.2.
Precondition checkPreconditions(const Conditions& c, std::time_t mtime);

// The ranges a GET is answered with: kIgnore (the whole file) without Range, when If-Range does
// not hold, for a malformed Range, and for ranges that together cost more than the file (more
// than kMaxRanges of them, or more bytes in all than it has). `out` holds the ranges for kOk
// and is empty otherwise.
inline constexpr std::size_t kMaxRanges = 64;
RangeParse selectRanges(const Conditions& c, std::time_t mtime, std::uint64_t size, std::vector<ByteRange>& out);

}  // namespace net
