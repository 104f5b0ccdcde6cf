#include "host/platform_rules.hpp"

#include "unicode/unicode.hpp"

#include <cstdint>

namespace platform {

namespace {

// Where each browser lies under an install root, and the roots in the order they are tried.
struct BrowserRow {
  const char* rel;  // with "\" between the parts; replaced by the separator asked for
  const char* roots[4];
};
constexpr BrowserRow kBrowsers[] = {
    {"Microsoft\\Edge\\Application\\msedge.exe", {"ProgramFiles(x86)", "ProgramW6432", "ProgramFiles", "LOCALAPPDATA"}},
    {"Google\\Chrome\\Application\\chrome.exe", {"ProgramW6432", "ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}},
    {"Yandex\\YandexBrowser\\Application\\browser.exe",
     {"LOCALAPPDATA", "ProgramW6432", "ProgramFiles", "ProgramFiles(x86)"}},
};
constexpr const char* kRootVars[] = {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "LOCALAPPDATA"};

// The folded code point of `s` at `i` (advanced past it); a byte that does not start a valid
// UTF-8 sequence comes back as 0x110000 + the byte, so it only ever equals itself.
std::uint32_t foldedAt(std::string_view s, std::size_t& i) {
  const std::size_t at = i;
  const char32_t c = unicode::next(s, i);
  if (c == 0xFFFD && i - at == 1) return 0x110000u + static_cast<unsigned char>(s[at]);
  return unicode::foldCase(c);
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (foldedAt(a, i) != foldedAt(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

std::vector<std::string> browserSearch(const std::function<std::string(const char*)>& env, char sep) {
  // Each variable is read once, as the whole search sees one environment.
  std::string roots[std::size(kRootVars)];
  for (std::size_t k = 0; k < std::size(kRootVars); ++k) roots[k] = env(kRootVars[k]);
  auto rootOf = [&](std::string_view var) -> const std::string& {
    for (std::size_t k = 0; k < std::size(kRootVars); ++k)
      if (var == kRootVars[k]) return roots[k];
    return roots[0];  // not reached: every row names one of the four
  };

  std::vector<std::string> out;
  for (const BrowserRow& row : kBrowsers) {
    std::string rel = row.rel;
    for (char& c : rel)
      if (c == '\\') c = sep;
    for (const char* var : row.roots) {
      const std::string& root = rootOf(var);
      if (root.empty()) continue;
      std::string path = root;
      if (path.back() != sep && path.back() != '/') path.push_back(sep);
      path += rel;
      bool seen = false;
      for (const auto& p : out) seen = seen || equalFold(p, path);
      if (!seen) out.push_back(std::move(path));
    }
  }
  return out;
}

namespace {

// A browser on Linux: the names its packages put on the command path, and where they install it.
struct LinuxBrowser {
  std::vector<const char*> names;
  std::vector<const char*> installed;
};

const LinuxBrowser kLinuxBrowsers[] = {
    {{"microsoft-edge", "microsoft-edge-stable"}, {"/opt/microsoft/msedge/msedge"}},
    {{"google-chrome", "google-chrome-stable"}, {"/opt/google/chrome/chrome"}},
    {{"chromium", "chromium-browser"},
     {"/usr/lib/chromium/chromium", "/usr/lib/chromium-browser/chromium-browser", "/snap/bin/chromium"}},
    {{"yandex-browser", "yandex-browser-stable"},
     {"/opt/yandex/browser/yandex-browser", "/opt/yandex/browser/yandex_browser"}},
};

}  // namespace

std::vector<std::string> linuxBrowserSearch(std::string_view pathEnv) {
  // Only absolute folders: an empty or relative entry would mean the current folder, and the
  // hub must not start whatever lies there.
  std::vector<std::string_view> dirs;
  for (std::size_t start = 0; start <= pathEnv.size();) {
    std::size_t end = pathEnv.find(':', start);
    if (end == std::string_view::npos) end = pathEnv.size();
    std::string_view dir = pathEnv.substr(start, end - start);
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    if (!dir.empty() && dir.front() == '/') dirs.push_back(dir);
    start = end + 1;
  }
  std::vector<std::string> out;
  auto add = [&](std::string p) {
    for (const auto& q : out)
      if (q == p) return;
    out.push_back(std::move(p));
  };
  for (const LinuxBrowser& b : kLinuxBrowsers) {
    for (const char* name : b.names)
      for (std::string_view dir : dirs) add(std::string(dir) + (dir == "/" ? "" : "/") + name);
    for (const char* p : b.installed) add(p);
  }
  return out;
}

std::string windowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  // Inside quotes, backslashes are literal unless they come before a quote (or the closing
  // quote): there each of them is doubled, and a quote of the text gets one more.
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out.push_back(' ');
    out += windowsArg(a);
  }
  return out;
}

std::string runValueData(const std::string& exe) { return "\"" + exe + "\" --hidden"; }

std::vector<std::string> regArgs(bool on, const std::string& exe) {
  if (on) return {"add", kRunKey, "/v", kRunValue, "/t", "REG_SZ", "/d", runValueData(exe), "/f"};
  return {"delete", kRunKey, "/v", kRunValue, "/f"};
}

std::string desktopEntryPath(const std::string& xdgConfigHome, const std::string& home) {
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
  std::string config;
  if (!xdgConfigHome.empty() && xdgConfigHome.front() == '/') {
    config = xdgConfigHome;
  } else if (!home.empty()) {
    config = home;
    if (config.back() != '/') config.push_back('/');
    config += ".config";
  } else {
    return {};
  }
  if (config.back() != '/') config.push_back('/');
  return config + "autostart/BrimvaleHub.desktop";
}

std::string desktopExecArg(std::string_view arg) {
  // Two layers: the Exec quoting (inside double quotes, " ` $ \ take a backslash), then the
  // key-file string escapes (a backslash doubled, control characters written as escapes),
  // so a literal backslash ends up as four. "%" starts a field code and is doubled.
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out.push_back(c);
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string desktopEntry(const std::string& exe) {
  std::string out =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Brimvale\n"
      "Comment=Brimvale hub, started with the session without a window\n"
      "Exec=";
  out += desktopExecArg(exe);
  out +=
      " --hidden\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return out;
}

}  // namespace platform
