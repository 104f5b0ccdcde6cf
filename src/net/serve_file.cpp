#include "net/serve_file.hpp"

#include "net/loop_state.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "host/platform.hpp"
#include "net/read_at.hpp"
#include "net/replies.hpp"

#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <unordered_map>
#include <utility>

namespace net {

namespace {

// Files up to this size are read whole and go out with the header in one write; larger
// bodies and ranges are sent from the file by Response::sendFile.
constexpr std::size_t kChunk = 256 * 1024;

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

// ---- the conditional and range rules ----

Conditions conditionsOf(const Request& r) {
  Conditions c;
  c.method = r.method();
  // One pass over the fields for all six; the first of a repeated field is its value.
  const auto take = [](std::optional<std::string_view>& slot, std::string_view value) {
    if (!slot) slot = value;
  };
  for (const auto& [name, value] : r.headers().all()) {
    if (iequals(name, "Range")) take(c.range, value);
    else if (iequals(name, "If-Match")) take(c.ifMatch, value);
    else if (iequals(name, "If-None-Match")) take(c.ifNoneMatch, value);
    else if (iequals(name, "If-Modified-Since")) take(c.ifModifiedSince, value);
    else if (iequals(name, "If-Unmodified-Since")) take(c.ifUnmodifiedSince, value);
    else if (iequals(name, "If-Range")) take(c.ifRange, value);
  }
  return c;
}

Cond checkIfMatch(std::optional<std::string_view> field) {
  if (!field) return Cond::kNone;
  return trimOws(*field) == "*" ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfNoneMatch(std::optional<std::string_view> field) {
  if (!field) return Cond::kNone;
  return trimOws(*field) == "*" ? Cond::kFalse : Cond::kTrue;
}

Cond checkIfUnmodifiedSince(std::optional<std::string_view> field, std::time_t mtime) {
  if (!field || mtime <= 0) return Cond::kNone;
  const auto since = parseHttpDate(trimOws(*field));
  if (!since) return Cond::kNone;
  return mtime > *since ? Cond::kFalse : Cond::kTrue;
}

Cond checkIfModifiedSince(std::optional<std::string_view> field, std::time_t mtime) {
  if (!field || mtime <= 0) return Cond::kNone;
  const auto since = parseHttpDate(trimOws(*field));
  if (!since) return Cond::kNone;
  return mtime <= *since ? Cond::kFalse : Cond::kTrue;
}

bool checkIfRange(std::optional<std::string_view> field, std::time_t mtime) {
  if (!field) return true;
  const auto date = parseHttpDate(trimOws(*field));
  return date && mtime > 0 && *date == mtime;
}

Precondition checkPreconditions(const Conditions& c, std::time_t mtime) {
  const bool getOrHead = c.method == "GET" || c.method == "HEAD";
  // If-Unmodified-Since counts only without If-Match, If-Modified-Since only without
  // If-None-Match and only for GET and HEAD.
  Cond unchanged = checkIfMatch(c.ifMatch);
  if (unchanged == Cond::kNone) unchanged = checkIfUnmodifiedSince(c.ifUnmodifiedSince, mtime);
  if (unchanged == Cond::kFalse) return Precondition::kFailed;
  switch (checkIfNoneMatch(c.ifNoneMatch)) {
    case Cond::kFalse:
      return getOrHead ? Precondition::kNotModified : Precondition::kFailed;
    case Cond::kNone:
      if (getOrHead && checkIfModifiedSince(c.ifModifiedSince, mtime) == Cond::kFalse)
        return Precondition::kNotModified;
      break;
    case Cond::kTrue:
      break;
  }
  return Precondition::kProceed;
}

RangeParse selectRanges(const Conditions& c, std::time_t mtime, std::uint64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (c.method != "GET" || !c.range || !checkIfRange(c.ifRange, mtime)) return RangeParse::kIgnore;
  RangeParse rp = parseRange(*c.range, size, out);
  if (rp == RangeParse::kOk) {
    std::uint64_t total = 0;
    for (const auto& br : out) total += br.length;
    // Overlapping or excessive ranges would cost more than the file itself: send it whole.
    if (out.size() > kMaxRanges || total > size) rp = RangeParse::kIgnore;
  }
  if (rp != RangeParse::kOk) out.clear();
  return rp;
}

// ---- the reply ----

OpenedFile::OpenedFile(OpenedFile&& o) noexcept
    : path(o.path), fd(std::exchange(o.fd, platform::kNoFile)), kept(std::move(o.kept)), info(o.info) {}

OpenedFile::~OpenedFile() { platform::closeFile(fd); }

namespace {

// The file at `path`, or nullopt when it cannot be opened or is no plain file. A whole small
// file kept from an earlier request needs no descriptor at all; a ranged GET never takes it,
// as it sends from the file.
std::optional<OpenedFile> openFile(SmallFileCache& cache, const std::string& path, bool ranged) {
  OpenedFile f(path);
  if (!ranged && cache.known(path)) {
    if (auto info = platform::pathInfo(path)) {
      f.kept = cache.find(path, *info);
      f.info = *info;
    }
    if (f.kept) return f;
  }
  f.fd = platform::openRead(path);
  if (f.fd == platform::kNoFile) return std::nullopt;
  auto info = platform::fileInfo(f.fd);
  if (!info || !info->regular) return std::nullopt;
  f.info = *info;
  return f;
}

void setFileHeaders(Response& w, LoopState& loop, const platform::FileInfo& info, std::string_view contentType,
                    std::string_view downloadName) {
  if (!contentType.empty()) w.header().set("Content-Type", contentType);
  if (!downloadName.empty()) {
    std::string cd = "attachment; filename=\"";
    cd.append(downloadName).push_back('"');
    w.header().set("Content-Disposition", cd);
  }
  w.header().set("Cache-Control", "no-cache");
  if (info.mtime > 0) w.header().set("Last-Modified", loop.httpDate(info.mtime));
}

void notModified(Response& w) {
  w.header().del("Content-Type");
  w.header().del("Content-Length");
  w.writeHeader(304);
}

std::string contentRange(const ByteRange& br, std::uint64_t size) {
  return text::format("bytes %llu-%llu/%llu", static_cast<unsigned long long>(br.start),
                      static_cast<unsigned long long>(br.start + br.length - 1),
                      static_cast<unsigned long long>(size));
}

asio::awaitable<void> sendOneRange(Response& w, const OpenedFile& f, const ByteRange& br, bool head) {
  w.header().set("Content-Range", contentRange(br, f.info.size));
  w.header().set("Content-Length", std::to_string(br.length));
  w.writeHeader(206);
  if (!head) co_await w.sendFile(f.fd, br.start, br.length);
}

// The boundary must not occur in the file; 96 random bits make that as good as certain.
std::string multipartBoundary() {
  unsigned char rnd[12];
  if (!platform::randomBytes(rnd, sizeof rnd)) {
    std::random_device rd;
    for (auto& c : rnd) c = static_cast<unsigned char>(rd());
  }
  return text::hex(rnd, sizeof rnd);
}

asio::awaitable<void> sendRanges(Response& w, const OpenedFile& f, const std::vector<ByteRange>& ranges,
                                 std::string_view contentType, bool head) {
  const std::string boundary = multipartBoundary();
  std::vector<std::string> partHeads;
  std::uint64_t total = 0;
  for (const auto& br : ranges) {
    std::string ph = "\r\n--" + boundary + "\r\n";
    if (!contentType.empty()) ph.append("Content-Type: ").append(contentType).append("\r\n");
    ph.append("Content-Range: ").append(contentRange(br, f.info.size)).append("\r\n\r\n");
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
    if (!co_await w.sendFile(f.fd, ranges[i].start, ranges[i].length)) co_return;
  }
  w.write(tail);
}

// A file that was there a moment ago and cannot be read now (it shrank, or the disk failed):
// nothing of it has gone yet, so the reply can still say so.
void readFailed(Response& w, const OpenedFile& f, const std::string& why) {
  hublog::line("http: reading " + f.path + " failed: " + why);
  w.header().del("Content-Disposition");
  w.header().del("Last-Modified");
  w.header().del("Accept-Ranges");
  httpError(w, 500, "500 internal server error");
}

void sendWholeHeader(Response& w, std::uint64_t size) {
  w.header().set("Content-Length", std::to_string(size));
  w.writeHeader(200);
}

// The whole file: from the cache; read into bytes the cache may keep; or read into the loop's
// buffer to go out with the header in one write. True when it is too large for either and is
// to be sent from the file. Not a coroutine: the small-file reply takes no frame of its own.
bool sendWholeNow(Response& w, LoopState& loop, const OpenedFile& f, bool head) {
  const std::uint64_t size = f.info.size;
  if (head || f.kept) {
    sendWholeHeader(w, size);
    if (!head) w.write(f.kept);
    return false;
  }
  if (size <= SmallFileCache::kFileMax) {
    // Bytes of its own, which the cache may keep and the reply references.
    auto body = std::make_shared<std::string>(static_cast<std::size_t>(size), '\0');
    if (size != 0 && !readAt(f.fd, body->data(), body->size(), 0)) {
      readFailed(w, f, platform::readError());
      return false;
    }
    loop.files().keep(f.path, f.info, body);
    sendWholeHeader(w, size);
    w.write(std::shared_ptr<const std::string>(std::move(body)));
    return false;
  }
  if (size > kChunk) {
    sendWholeHeader(w, size);
    return true;
  }
  std::string& readBuf = loop.readBuffer();
  readBuf.resize(static_cast<std::size_t>(size));
  const bool read = readAt(f.fd, readBuf.data(), readBuf.size(), 0);
  const std::string why = read ? std::string() : platform::readError();
  if (read) {
    sendWholeHeader(w, size);
    w.write(readBuf);
  }
  loop.doneReading();
  if (!read) readFailed(w, f, why);
  return false;
}

asio::awaitable<void> nothingMore() { co_return; }

}  // namespace

asio::awaitable<void> serveOpened(Response& w, Request& r, OpenedFile f, std::string_view contentType,
                                  std::string_view downloadName) {
  const Conditions c = conditionsOf(r);
  setFileHeaders(w, r.loop(), f.info, contentType, downloadName);
  switch (checkPreconditions(c, f.info.mtime)) {
    case Precondition::kNotModified:
      co_return notModified(w);
    case Precondition::kFailed:
      co_return httpError(w, 412, "412 precondition failed");
    case Precondition::kProceed:
      break;
  }
  w.header().set("Accept-Ranges", "bytes");
  std::vector<ByteRange> ranges;
  const bool head = c.method == "HEAD";
  switch (selectRanges(c, f.info.mtime, f.info.size, ranges)) {
    case RangeParse::kUnsatisfiable:
      w.header().set("Content-Range", "bytes */" + std::to_string(f.info.size));
      co_return httpError(w, 416, "416 requested range not satisfiable");
    case RangeParse::kOk:
      if (ranges.size() == 1) co_return co_await sendOneRange(w, f, ranges[0], head);
      co_return co_await sendRanges(w, f, ranges, contentType, head);
    case RangeParse::kIgnore:
      break;
  }
  if (sendWholeNow(w, r.loop(), f, head)) co_await w.sendFile(f.fd, 0, f.info.size);
}

// Not a coroutine itself: the open file moves into serveOpened's frame, the one frame a file
// reply takes.
asio::awaitable<void> serveFile(Response& w, Request& r, const std::string& path, std::string_view contentType,
                                std::string_view downloadName) {
  const bool ranged = r.method() == "GET" && r.headers().has("Range");
  std::optional<OpenedFile> f = openFile(r.loop().files(), path, ranged);
  if (!f) {
    notFound(w);
    return nothingMore();
  }
  return serveOpened(w, r, std::move(*f), contentType, downloadName);
}

}  // namespace net
