// Path handling of the file routes: percent-decoding, badPath, cleanPath and joinInside.
// - unescape never grows the text, is the identity on text without "%" (and "+"), and fails
//   exactly when a "%" lacks two hex digits;
// - badPath refuses every path holding : * ? " < > |, a control character or a device name;
// - cleanPath gives a rooted path without empty, "." or ".." segments, and is idempotent;
// - joinInside never leaves its folder, and gives what std::filesystem's lexical rules give
//   (the quick join of plain names must not differ from them on any input or folder).
#include "app/app_files.hpp"
#include "base/text.hpp"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

bool hexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool escapesWellFormed(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2])) return false;
      i += 2;
    }
  return true;
}

// The join as std::filesystem judges it, for any web path.
std::string lexicalJoin(const std::string& dir, std::string_view webPath) {
  namespace fs = std::filesystem;
  fs::path base(dir), full(dir);
  for (std::string_view seg : text::split(webPath, '/'))
    if (!seg.empty()) full /= fs::path(std::string(seg));
  fs::path rel = full.lexically_normal().lexically_relative(base.lexically_normal());
  if (rel.empty() && full.lexically_normal() != base.lexically_normal()) return {};
  if (rel.begin() != rel.end() && rel.begin()->string() == "..") return {};
  return full.string();
}

void checkJoin(std::string_view p) {
  static const std::string dirs[] = {"/srv/hub/app", "/srv/app/", "/", "", "app", "..", "/a/../b", "/x/."};
  for (const auto& d : dirs)
    if (app::joinInside(d, p) != lexicalJoin(d, p)) __builtin_trap();
}

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// A segment that is plainly a device name: the name alone or with an extension, any case.
bool plainDevice(std::string_view seg) {
  while (!seg.empty() && (seg.back() == ' ' || seg.back() == '.')) seg.remove_suffix(1);
  std::string u = upper(seg.substr(0, seg.find('.')));
  if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL" || u == "CONIN$" || u == "CONOUT$") return true;
  return u.size() == 4 && (u.compare(0, 3, "COM") == 0 || u.compare(0, 3, "LPT") == 0) && u[3] >= '0' && u[3] <= '9';
}

bool mustBeBad(std::string_view p) {
  for (unsigned char c : p)
    if (c < 32 || c == 127 || std::string_view(":*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
      return true;
  for (std::size_t start = 0; start <= p.size();) {
    std::size_t end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    if (end > start && plainDevice(p.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

void checkClean(std::string_view p) {
  const std::string c = app::cleanPath(p);
  if (c.empty() || c.front() != '/') __builtin_trap();
  if (c != "/" && c.back() == '/') __builtin_trap();
  if (c.find("//") != std::string::npos) __builtin_trap();
  for (auto seg : text::split(std::string_view(c).substr(1), '/'))
    if (seg == "." || seg == "..") __builtin_trap();
  if (app::cleanPath(c) != c) __builtin_trap();

  static const std::string dir = "/srv/hub/app";
  const std::string j = app::joinInside(dir, c);
  if (!j.empty() && j != dir && j.compare(0, dir.size() + 1, dir + "/") != 0) __builtin_trap();
  if (j.find("/../") != std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  for (bool plus : {false, true}) {
    auto u = text::unescape(in, plus);
    if (u.has_value() != escapesWellFormed(in)) __builtin_trap();
    if (u && u->size() > in.size()) __builtin_trap();
    if (u && in.find('%') == std::string_view::npos && (!plus || in.find('+') == std::string_view::npos) && *u != in)
      __builtin_trap();
  }

  if (mustBeBad(in) && !app::badPath(in)) __builtin_trap();

  checkJoin(in);
  checkJoin(app::cleanPath(in));
  checkClean(std::string("/") + std::string(in));
  if (auto u = text::unescape(in, false)) {
    checkClean("/" + *u);
    (void)app::badPath(*u);
  }
  (void)app::contentTypeFor(in);
  return 0;
}
