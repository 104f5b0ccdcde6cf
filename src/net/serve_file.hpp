// Sending one file by the conditional and range rules of HTTP/1.1 for a resource that has a
// modification time and no entity tag.
#pragma once

#include "net/http.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// 404 "404 page not found" when the file cannot be opened or is a folder. A non-empty
// `contentType` is sent as it is (never guessed); a non-empty `downloadName` makes the reply
// an attachment under that name.
asio::awaitable<void> serveFile(Response& w, Request& r, const std::string& path, std::string_view contentType,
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

}  // namespace net
