#include "net/serve_file.hpp"

#include "net/loop_state.hpp"

#include "base/text.hpp"
#include "host/platform.hpp"
#include "net/read_at.hpp"

#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <unordered_map>

namespace net {

namespace {

// Files up to this size are read whole and go out with the header in one write; larger
// bodies and ranges are sent from the file by Response::sendFile.
constexpr std::size_t kChunk = 256 * 1024;
// More ranges than this in one request are not worth a multipart reply; the whole file goes.
constexpr std::size_t kMaxRanges = 64;

class Fd {
 public:
  explicit Fd(platform::File fd) : fd_(fd) {}
  ~Fd() { platform::closeFile(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  platform::File get() const { return fd_; }

 private:
  platform::File fd_;
};

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parseUint(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::string formatHttpDate(std::time_t t) {
  const std::tm tm = platform::utcTime(t);
  char b[64];
  const std::size_t n = std::strftime(b, sizeof b, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(b, n);
}

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the text of an HTTP date from the front, piece by piece; any piece that is not there
// exactly (letter case, digit count and single separators included) fails the whole date.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  bool literal(std::string_view l) {
    if (s_.substr(0, l.size()) != l) return false;
    s_.remove_prefix(l.size());
    return true;
  }
  // Exactly `n` ASCII digits.
  bool digits(int n, int& out) {
    if (s_.size() < static_cast<std::size_t>(n)) return false;
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      out = out * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    return true;
  }
  template <std::size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i)
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    return false;
  }
  // hour ":" minute ":" second
  bool timeOfDay(int& h, int& m, int& sec) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec);
  }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The instant of a date and time in UTC, when the fields make one. The day name is checked
// for its form only, as it says nothing the date does not. A second of 60 (a leap second)
// counts as the first second of the next minute.
std::optional<std::time_t> instant(int year, int month, int day, int h, int m, int sec) {
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int monthDays = kMonthDays[month] + (month == 1 && leapYear(year));
  if (day < 1 || day > monthDays || h > 23 || m > 59 || sec > 60) return std::nullopt;
  return static_cast<std::time_t>(daysFromCivil(year, month + 1, day) * 86400 + h * 3600 + m * 60 + sec);
}

}  // namespace

std::optional<std::time_t> parseHttpDate(std::string_view s) {
  int dayName = 0, day = 0, month = 0, year = 0, h = 0, m = 0, sec = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (DateReader r(s); r.oneOf(kDays, dayName) && r.literal(", ") && r.digits(2, day) && r.literal(" ") &&
                       r.oneOf(kMonths, month) && r.literal(" ") && r.digits(4, year) && r.literal(" ") &&
                       r.timeOfDay(h, m, sec) && r.literal(" GMT") && r.done())
    return instant(year, month, day, h, m, sec);
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT". A two-digit year is read as POSIX reads
  // one: 69 to 99 in the 1900s, 00 to 68 in the 2000s.
  if (DateReader r(s); r.oneOf(kLongDays, dayName) && r.literal(", ") && r.digits(2, day) && r.literal("-") &&
                       r.oneOf(kMonths, month) && r.literal("-") && r.digits(2, year) && r.literal(" ") &&
                       r.timeOfDay(h, m, sec) && r.literal(" GMT") && r.done())
    return instant(year + (year >= 69 ? 1900 : 2000), month, day, h, m, sec);
  // asctime: "Sun Nov  6 08:49:37 1994", a day below 10 after two spaces
  if (DateReader r(s); r.oneOf(kDays, dayName) && r.literal(" ") && r.oneOf(kMonths, month) && r.literal(" ") &&
                       (r.literal(" ") ? r.digits(1, day) : r.digits(2, day)) && r.literal(" ") &&
                       r.timeOfDay(h, m, sec) && r.literal(" ") && r.digits(4, year) && r.done())
    return instant(year, month, day, h, m, sec);
  return std::nullopt;
}

RangeParse parseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
  out.clear();
  header = trimOws(header);
  if (!text::startsWith(header, "bytes=")) return RangeParse::kIgnore;
  bool anyValid = false;
  for (std::string_view spec : text::split(header.substr(6), ',')) {
    spec = trimOws(spec);
    if (spec.empty()) continue;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeParse::kIgnore;
    std::string_view a = trimOws(spec.substr(0, dash)), b = trimOws(spec.substr(dash + 1));
    if (a.empty()) {
      // Suffix form: the last b bytes.
      auto n = parseUint(b);
      if (!n) return RangeParse::kIgnore;
      anyValid = true;
      if (*n == 0 || size == 0) continue;
      std::uint64_t len = std::min(*n, size);
      out.push_back({size - len, len});
      continue;
    }
    auto first = parseUint(a);
    if (!first) return RangeParse::kIgnore;
    std::optional<std::uint64_t> last;
    if (!b.empty()) {
      last = parseUint(b);
      if (!last || *last < *first) return RangeParse::kIgnore;
    }
    anyValid = true;
    if (*first >= size) continue;
    std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
    out.push_back({*first, end - *first + 1});
  }
  if (!anyValid) return RangeParse::kIgnore;
  if (out.empty()) return RangeParse::kUnsatisfiable;
  return RangeParse::kOk;
}

asio::awaitable<void> serveFile(Response& w, Request& r, const std::string& path, std::string_view contentType,
                                std::string_view downloadName) {
  // A whole small file kept from an earlier request needs no descriptor at all.
  LoopState& loop = r.loop();
  SmallFileCache& cache = loop.files();
  std::shared_ptr<const std::string> kept;
  std::optional<platform::FileInfo> info;
  const bool ranged = r.method() == "GET" && r.headers().has("Range");
  if (!ranged && cache.known(path) && (info = platform::pathInfo(path))) kept = cache.find(path, *info);
  Fd fd(kept ? platform::kNoFile : platform::openRead(path));
  if (!kept && (fd.get() == platform::kNoFile || !(info = platform::fileInfo(fd.get())) || !info->regular)) {
    httpError(w, 404, "404 page not found");
    co_return;
  }
  const platform::FileInfo& st = *info;
  const std::uint64_t size = st.size;
  const std::time_t mtime = st.mtime;

  if (!contentType.empty()) w.header().set("Content-Type", contentType);
  if (!downloadName.empty()) {
    std::string cd = "attachment; filename=\"";
    cd.append(downloadName).push_back('"');
    w.header().set("Content-Disposition", cd);
  }
  w.header().set("Cache-Control", "no-cache");
  if (mtime > 0) w.header().set("Last-Modified", loop.httpDate(mtime));

  const bool getOrHead = r.method() == "GET" || r.method() == "HEAD";
  auto notModified = [&] {
    w.header().del("Content-Type");
    w.header().del("Content-Length");
    w.writeHeader(304);
  };
  auto preconditionFailed = [&] { httpError(w, 412, "412 precondition failed"); };

  // Preconditions in the order HTTP/1.1 evaluates them. With no entity tag, If-Match holds
  // only as "*" and If-None-Match fails only as "*".
  if (r.headers().has("If-Match")) {
    if (trimOws(r.header("If-Match")) != "*") {
      preconditionFailed();
      co_return;
    }
  } else if (auto ius = parseHttpDate(trimOws(r.header("If-Unmodified-Since"))); ius && mtime > 0) {
    if (mtime > *ius) {
      preconditionFailed();
      co_return;
    }
  }
  if (r.headers().has("If-None-Match")) {
    if (trimOws(r.header("If-None-Match")) == "*") {
      if (getOrHead)
        notModified();
      else
        preconditionFailed();
      co_return;
    }
  } else if (getOrHead && mtime > 0) {
    if (auto ims = parseHttpDate(trimOws(r.header("If-Modified-Since"))); ims && mtime <= *ims) {
      notModified();
      co_return;
    }
  }

  w.header().set("Accept-Ranges", "bytes");

  std::vector<ByteRange> ranges;
  RangeParse rp = RangeParse::kIgnore;
  if (r.method() == "GET" && r.headers().has("Range")) {
    bool rangeApplies = true;
    if (r.headers().has("If-Range")) {
      // Only a date equal to the modification time validates; an entity tag never matches.
      auto d = parseHttpDate(trimOws(r.header("If-Range")));
      rangeApplies = d && mtime > 0 && *d == mtime;
    }
    if (rangeApplies) rp = parseRange(r.header("Range"), size, ranges);
    if (rp == RangeParse::kOk) {
      std::uint64_t total = 0;
      for (const auto& br : ranges) total += br.length;
      // Overlapping or excessive ranges would cost more than the file itself: send it whole.
      if (ranges.size() > kMaxRanges || total > size) rp = RangeParse::kIgnore;
    }
  }

  if (rp == RangeParse::kUnsatisfiable) {
    w.header().set("Content-Range", "bytes */" + std::to_string(size));
    httpError(w, 416, "416 requested range not satisfiable");
    co_return;
  }

  const bool head = r.method() == "HEAD";

  if (rp == RangeParse::kOk && ranges.size() == 1) {
    const auto& br = ranges[0];
    w.header().set("Content-Range",
                   text::format("bytes %llu-%llu/%llu", static_cast<unsigned long long>(br.start),
                                static_cast<unsigned long long>(br.start + br.length - 1),
                                static_cast<unsigned long long>(size)));
    w.header().set("Content-Length", std::to_string(br.length));
    w.writeHeader(206);
    if (!head) co_await w.sendFile(fd.get(), br.start, br.length);
    co_return;
  }

  if (rp == RangeParse::kOk) {
    // The boundary must not occur in the file; 96 random bits make that as good as certain.
    unsigned char rnd[12];
    if (!platform::randomBytes(rnd, sizeof rnd)) {
      std::random_device rd;
      for (auto& c : rnd) c = static_cast<unsigned char>(rd());
    }
    const std::string boundary = text::hex(rnd, sizeof rnd);
    std::vector<std::string> partHeads;
    std::uint64_t total = 0;
    for (const auto& br : ranges) {
      std::string ph = "\r\n--" + boundary + "\r\n";
      if (!contentType.empty()) ph.append("Content-Type: ").append(contentType).append("\r\n");
      ph += text::format("Content-Range: bytes %llu-%llu/%llu\r\n\r\n", static_cast<unsigned long long>(br.start),
                         static_cast<unsigned long long>(br.start + br.length - 1),
                         static_cast<unsigned long long>(size));
      total += ph.size() + br.length;
      partHeads.push_back(std::move(ph));
    }
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    total += tail.size();
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.header().set("Content-Length", std::to_string(total));
    w.writeHeader(206);
    if (head) co_return;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      w.write(partHeads[i]);
      if (!co_await w.sendFile(fd.get(), ranges[i].start, ranges[i].length)) co_return;
    }
    w.write(tail);
    co_return;
  }

  w.header().set("Content-Length", std::to_string(size));
  w.writeHeader(200);
  if (head) co_return;
  if (kept) {
    w.write(std::move(kept));
    co_return;
  }
  if (size <= SmallFileCache::kFileMax) {
    // Read into bytes of its own, which the cache may keep and the reply references.
    auto body = std::make_shared<std::string>(static_cast<std::size_t>(size), '\0');
    if (size != 0 && !readAt(fd.get(), body->data(), body->size(), 0)) co_return;
    cache.keep(path, st, body);
    w.write(std::shared_ptr<const std::string>(std::move(body)));
    co_return;
  }
  if (size <= kChunk) {
    // Small files go out with the header in one write at the end of the handler.
    std::string& readBuf = loop.readBuffer();
    readBuf.resize(static_cast<std::size_t>(size));
    const bool read = size == 0 || readAt(fd.get(), readBuf.data(), readBuf.size(), 0);
    if (read) w.write(readBuf);
    loop.doneReading();
    co_return;
  }
  co_await w.sendFile(fd.get(), 0, size);
}

}  // namespace net
