#include "net/failure_log.hpp"

#include "base/log.hpp"

#include <string>

namespace net {

namespace {

constexpr std::size_t kMethodShown = 16;
constexpr std::size_t kPathShown = 256;

// Appends a space and `s`, control bytes as \xHH.
void appendShown(std::string& line, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  line.push_back(' ');
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      line.append("\\x");
      line.push_back(kHex[u >> 4]);
      line.push_back(kHex[u & 15]);
    } else {
      line.push_back(c);
    }
  }
}

}  // namespace

// Both run where nothing may escape (a loop's completion, a connection's catch), so a line
// that cannot even be built, for want of memory, is given up.

void logEscaped(const char* name, std::exception_ptr e) {
  try {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(std::move(e));
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
    hublog::line(std::string("task failed: ") + name + ": " + what);
  } catch (...) {
  }
}

void logHandlerFailure(std::string_view client, std::string_view method, std::string_view path,
                       std::string_view what) {
  try {
    std::string line = "http: handler failed: ";
    line.append(client);
    appendShown(line, method.substr(0, kMethodShown));
    appendShown(line, path.substr(0, kPathShown));
    if (path.size() > kPathShown) line.append("...");
    line.append(": ").append(what);
    hublog::line(line);
  } catch (...) {
  }
}

}  // namespace net
