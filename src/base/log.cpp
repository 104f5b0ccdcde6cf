#include "base/log.hpp"

#include "host/platform.hpp"

#include <ctime>
#include <mutex>
#include <string>

namespace hublog {
namespace {

// Guards `out` and serialises writes, so lines from different tasks never interleave.
std::mutex mu;
std::FILE* out = nullptr;

}  // namespace

void appendOneLine(std::string& dst, std::string_view msg) {
  // Every line of the file begins with its date: a message of several lines (a fatal text,
  // a program's complaint) is written as one, each line break (CR, LF or CR LF) one space.
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = msg.find_first_of("\r\n", from);
    if (at == std::string_view::npos) break;
    dst.append(msg.substr(from, at - from)).push_back(' ');
    from = at + 1;
    if (msg[at] == '\r' && from < msg.size() && msg[from] == '\n') ++from;
  }
  dst.append(msg.substr(from));
}

void attach(std::FILE* f) {
  std::lock_guard lock(mu);
  // Standard error is not owned here, so it stays open.
  if (out && out != stderr) std::fclose(out);
  out = f;
}

void line(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  const std::tm tm = platform::localTime(now);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string text;
  text.reserve(n + msg.size() + 1);
  text.append(stamp, n);
  appendOneLine(text, msg);
  text.push_back('\n');
  std::lock_guard lock(mu);
  std::FILE* f = out ? out : stderr;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace hublog
