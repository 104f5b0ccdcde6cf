#include "app/app_files.hpp"

#include "base/paths.hpp"
#include "base/text.hpp"
#include "unicode/unicode.hpp"


#include <array>
#include <filesystem>
#include <utility>
#include <vector>

namespace app {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kMimeTypes{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
}};

bool badSegment(std::string_view seg) {
  if (seg.find_first_of(":*?\"<>|") != std::string_view::npos) return true;
  std::string_view base = seg;
  while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.remove_suffix(1);
  // Only what comes before the first dot names the device, whatever the extension holds
  // (matched as UTF-8, an extension with bytes that are not UTF-8 would hide the device).
  // Every name the pattern can match is 3 to 7 bytes long and begins with "co", "pr", "au",
  // "nu" or "lp" in either case (none of these letters has a case form outside ASCII): other
  // names, nearly all, are not handed to the matcher at all.
  const std::string_view stem = base.substr(0, base.find('.'));
  if (stem.size() >= 3 && stem.size() <= 7) {
    const char lead[2] = {static_cast<char>(stem[0] | 0x20), static_cast<char>(stem[1] | 0x20)};
    const std::string_view two(lead, 2);
    if ((two == "co" || two == "pr" || two == "au" || two == "nu" || two == "lp") && deviceName(stem))
      return true;
  }
  for (std::size_t i = 0; i < seg.size();) {
    char32_t r = unicode::next(seg, i);
    if (r < 32 || r == 127) return true;
  }
  return false;
}

}  // namespace

bool deviceName(std::string_view s) {
  // Matched code point by code point under the pattern's case folding (which for these
  // letters is ASCII's). The digits are ASCII or the Latin-1 superscripts one to three.
  if (s.size() > 7) return false;  // "conout$" is the longest name
  static constexpr std::u32string_view kWhole[] = {U"con", U"prn", U"aux", U"nul", U"conin$", U"conout$"};
  for (std::u32string_view w : kWhole) {
    std::size_t end = 0;
    if (unicode::matchFoldedAt(s, 0, w, &end) && end == s.size()) return true;
  }
  for (std::u32string_view w : {std::u32string_view(U"com"), std::u32string_view(U"lpt")}) {
    std::size_t i = 0;
    if (!unicode::matchFoldedAt(s, 0, w, &i) || i >= s.size()) continue;
    const char32_t d = unicode::next(s, i);
    if (i == s.size() && ((d >= '0' && d <= '9') || d == 0xB9 || d == 0xB2 || d == 0xB3)) return true;
  }
  return false;
}

std::string_view contentTypeFor(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find_first_of("/\\", dot) != std::string_view::npos)
    return "application/octet-stream";
  std::string ext = text::lower(path.substr(dot));
  for (const auto& [e, t] : kMimeTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

bool badPath(std::string_view path) {
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start && badSegment(path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

std::string cleanPath(std::string_view path) {
  // The output is its own stack of segments: ".." cuts it back to its last slash. One string,
  // no list of pieces: every request for an app file comes through here.
  std::string out;
  out.reserve(path.size() + 1);
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.resize(out.rfind('/'));
      continue;
    }
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) out.push_back('/');
  return out;
}

namespace {

// The general case: any web path, "." and ".." included, judged by std::filesystem's lexical
// rules.
std::string joinInsideLexical(const std::string& dir, std::string_view webPath) {
  namespace fs = std::filesystem;
  fs::path base = paths::fromUtf8(dir);
  std::string rel(webPath);
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  fs::path full = base;
  // Slashes become the platform's separator; on Windows a backslash inside a segment then
  // separates folders too, which the relative-path test below catches.
  for (std::string_view seg : text::split(rel, '/'))
    if (!seg.empty()) full /= paths::fromUtf8(seg);
  std::error_code ec;
  fs::path relPath = full.lexically_normal().lexically_relative(base.lexically_normal());
  if (relPath.empty() && full.lexically_normal() != base.lexically_normal()) return {};
  auto first = relPath.begin();
  if (first != relPath.end() && *first == "..") return {};
  return paths::toUtf8(full);
}

}  // namespace

std::string joinInside(const std::string& dir, std::string_view webPath) {
  // A path of plain names (what cleanPath gives, other than "/") cannot climb out of `dir`:
  // the join is a string append with the separator rules of std::filesystem (one only where
  // `dir` does not already end with one). Anything else takes the lexical route.
  bool plain = true, any = false;
  for (std::size_t start = 0; start <= webPath.size() && plain;) {
    std::size_t end = webPath.find('/', start);
    if (end == std::string_view::npos) end = webPath.size();
    const std::string_view seg = webPath.substr(start, end - start);
    start = end + 1;
    if (seg.empty()) continue;
    any = true;
    plain = seg != "." && seg != "..";
  }
  // Where the separator is not "/" (Windows), a backslash or a drive name inside a segment
  // means more than a name: only the lexical route judges those.
  if (std::filesystem::path::preferred_separator != '/' || !plain || !any) return joinInsideLexical(dir, webPath);
  std::string out;
  out.reserve(dir.size() + webPath.size() + 1);
  out.append(dir);
  for (std::size_t start = 0; start <= webPath.size();) {
    std::size_t end = webPath.find('/', start);
    if (end == std::string_view::npos) end = webPath.size();
    const std::string_view seg = webPath.substr(start, end - start);
    start = end + 1;
    if (seg.empty()) continue;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(seg);
  }
  return out;
}

}  // namespace app
