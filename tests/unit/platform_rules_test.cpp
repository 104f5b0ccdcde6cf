/*
 * Pins, character for character, what a set of string rules returns: where to look for browsers on
 * Windows and Linux, which names count as equal, and how autostart is written into the registry or
 * a desktop entry. The rules get their surroundings as arguments, a lookup callback or the text of
 * a search path, so one machine can check both platforms. Search results are compared as whole
 * ordered lists, which makes a changed order fail just like a missing path. The argument quoting
 * and the registry data belong together, since the data is a quoted command line that becomes a
 * single argument again.
 */
#include "host/platform_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace platform {
namespace {

// A variable missing from the map reads as an empty string, so a test names only the roots it
// needs. Passing the backslash explicitly gives Windows paths whatever system runs the test.
std::vector<std::string> search(const std::map<std::string, std::string>& vars) {
  return browserSearch(
      [&](const char* name) {
        // Keys match exactly, letter case included, so a test must spell a variable just as
        // browserSearch asks for it.
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
      },
      '\\');
}

TEST(BrowserSearch, EveryRootInItsRowsOrder) {
  auto got = search({{"ProgramFiles", "C:\\PF"}, {"ProgramFiles(x86)", "C:\\PF86"}, {"ProgramW6432", "C:\\W64"},
                     {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}});
  // The root order differs per browser: Edge starts with the x86 folder, Chrome with ProgramW6432,
  // and the Yandex row with the per-user folder. All four roots of one browser come before the
  // next browser begins.
  const std::vector<std::string> want = {
      "C:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe",
      "C:\\W64\\Microsoft\\Edge\\Application\\msedge.exe",
      "C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe",
      "C:\\Users\\u\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe",
      "C:\\W64\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\PF\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\PF86\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\Users\\u\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\Users\\u\\AppData\\Local\\Yandex\\YandexBrowser\\Application\\browser.exe",
      "C:\\W64\\Yandex\\YandexBrowser\\Application\\browser.exe",
      "C:\\PF\\Yandex\\YandexBrowser\\Application\\browser.exe",
      "C:\\PF86\\Yandex\\YandexBrowser\\Application\\browser.exe",
  };
  EXPECT_EQ(got, want);
}

TEST(BrowserSearch, SameFolderInOtherLetterCaseIsTriedOnce) {
  auto got = search({{"ProgramFiles", "C:\\Program Files"}, {"ProgramW6432", "c:\\PROGRAM FILES"},
                     {"ProgramFiles(x86)", "C:\\Program Files (x86)"}, {"LOCALAPPDATA", "C:\\Users\\Иван\\AppData\\Local"}});
  // ProgramW6432 comes before ProgramFiles in each row, so its spelling survives and the other is
  // dropped. Three distinct roots for three browsers leave nine paths, not twelve.
  const std::vector<std::string> want = {
      "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
      "c:\\PROGRAM FILES\\Microsoft\\Edge\\Application\\msedge.exe",
      "C:\\Users\\Иван\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe",
      "c:\\PROGRAM FILES\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\Users\\Иван\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\Users\\Иван\\AppData\\Local\\Yandex\\YandexBrowser\\Application\\browser.exe",
      "c:\\PROGRAM FILES\\Yandex\\YandexBrowser\\Application\\browser.exe",
      "C:\\Program Files (x86)\\Yandex\\YandexBrowser\\Application\\browser.exe",
  };
  EXPECT_EQ(got, want);
}

TEST(BrowserSearch, CyrillicFoldersFoldToo) {
  auto got = search({{"LOCALAPPDATA", "C:\\Users\\Иван\\AppData\\Local"},
                     {"ProgramFiles", "C:\\USERS\\ИВАН\\APPDATA\\LOCAL"}});
  // Both variables name one folder, which leaves one path per browser. An ASCII-only comparison
  // would keep the two Cyrillic spellings apart and return six.
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "C:\\USERS\\ИВАН\\APPDATA\\LOCAL\\Microsoft\\Edge\\Application\\msedge.exe");
}

TEST(BrowserSearch, EmptyRootsSkippedAndNoDoubleSeparator) {
  EXPECT_TRUE(search({}).empty());
  // The root already ends in a backslash, so the join must not add a second. The parentheses
  // around the vector keep the commas in its braces from splitting the macro's arguments.
  EXPECT_EQ(search({{"LOCALAPPDATA", "D:\\L\\"}}),
            (std::vector<std::string>{"D:\\L\\Microsoft\\Edge\\Application\\msedge.exe",
                                      "D:\\L\\Google\\Chrome\\Application\\chrome.exe",
                                      "D:\\L\\Yandex\\YandexBrowser\\Application\\browser.exe"}));
}

TEST(EqualFold, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool eq;
  };
  // The Kelvin sign takes three bytes and the K it equals takes one, so unequal byte lengths do
  // not prove that two texts differ. The final sigma must match the capital one as well. Bytes
  // that are not UTF-8 compare as themselves: reading each as the same replacement character would
  // make 0xFF equal 0xFE.
  const Case cases[] = {
      {"Program Files", "PROGRAM FILES", true}, {"ИВАН", "иван", true},      {"Ёлка", "ёЛКА", true},
      {"ÀÉÎ", "àéî", true},                     {"ΣΊΣΥΦΟΣ", "σίσυφος", true}, {"Łódź", "ŁÓDŹ", true},
      {"KELVIN", "\u212Aelvin", true},          {"abc", "abd", false},        {"abc", "abcd", false},
      {"ab\xff", "AB\xff", true},               {"\xff", "\xfe", false},      {"Иван", "Ивам", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.eq) << c.a << " / " << c.b;
}

TEST(WindowsArg, QuotingTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"C:\\Program Files\\hub.exe", "\"C:\\Program Files\\hub.exe\""},
      {"a\\b", "a\\b"},
      {"a\"b", "\"a\\\"b\""},
      {"a b\\", "\"a b\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"\"C:\\Program Files\\Brimvale\\hub.exe\" --hidden", "\"\\\"C:\\Program Files\\Brimvale\\hub.exe\\\" --hidden\""},
      {"url.dll,FileProtocolHandler", "url.dll,FileProtocolHandler"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(windowsArg(in), want) << in;
  // The empty argument has to show up as a pair of quotes, or the program started would receive
  // two arguments instead of three.
  EXPECT_EQ(windowsCommandLine({"reg", "a b", ""}), "reg \"a b\" \"\"");
}

TEST(RunEntry, ValueDataAndRegArguments) {
  const std::string exe = "C:\\Program Files\\Brimvale\\brimvale-hub.exe";
  // Windows runs this data as a command line, so the path, which holds a space, carries its own
  // quotes and the flag stands outside them.
  EXPECT_EQ(runValueData(exe), "\"C:\\Program Files\\Brimvale\\brimvale-hub.exe\" --hidden");
  // These are plain arguments, not yet quoted for a command line; the quotes inside the /d element
  // are part of the stored data. The /f at the end keeps reg from asking before it overwrites an
  // existing value.
  EXPECT_EQ(regArgs(true, exe),
            (std::vector<std::string>{"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                                      "BrimvaleHub", "/t", "REG_SZ", "/d",
                                      "\"C:\\Program Files\\Brimvale\\brimvale-hub.exe\" --hidden", "/f"}));
  // Naming the value with /v limits the deletion to that one entry; without it the command would
  // be aimed at the whole Run key.
  EXPECT_EQ(regArgs(false, exe), (std::vector<std::string>{"delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                                           "/v", "BrimvaleHub", "/f"}));
}

TEST(DesktopEntry, PathTable) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
  };
  // Only an absolute first argument is used; a relative one counts as unset and the path falls
  // back to .config under the home folder. With neither given the result is empty rather than a
  // path starting at the root.
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/autostart/BrimvaleHub.desktop"},
      {"/x/cfg/", "/home/u", "/x/cfg/autostart/BrimvaleHub.desktop"},
      {"", "/home/u", "/home/u/.config/autostart/BrimvaleHub.desktop"},
      {"relative/cfg", "/home/u/", "/home/u/.config/autostart/BrimvaleHub.desktop"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopEntryPath(c.xdg, c.home), c.want) << c.xdg << " " << c.home;
}

// A reader undoes the key-file escapes first and the Exec quoting second, so a backslash meant for
// the second step is written twice. The dollar sign becomes \$ and then \\$, while a real
// backslash grows to four. Percent is doubled because Exec uses it for field codes. A line break
// or tab needs only the key-file escape.
TEST(DesktopEntry, ExecArgumentQuoting) {
  // Key-file escapes on top of the Exec quoting: \\" for a quote, \\\\ for a backslash.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/hub", R"("/opt/hub")"},
      {"/opt/My Apps/hub", R"("/opt/My Apps/hub")"},
      {"/a$HOME", R"("/a\\$HOME")"},
      {"/a`b", R"("/a\\`b")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/50%/hub", R"("/50%%/hub")"},
      {"/a\nb\tc", R"("/a\nb\tc")"},
      {"/a'b;c&d|e", R"("/a'b;c&d|e")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(desktopExecArg(in), want) << in;
}

TEST(DesktopEntry, WholeEntry) {
  const std::string e = desktopEntry("/opt/My Apps/brimvale-hub");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(e.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(e.find("\nType=Application\n"), std::string::npos);
  // The line breaks on both sides make the needle a whole line, so extra text before or after the
  // command fails.
  EXPECT_NE(e.find("\nExec=\"/opt/My Apps/brimvale-hub\" --hidden\n"), std::string::npos);
  // An entry marked hidden would be an entry switched off.
  EXPECT_EQ(e.find("Hidden="), std::string::npos);
  EXPECT_EQ(e.back(), '\n');
}

TEST(LinuxBrowserSearch, CommandPathFirstThenInstallPathsPerBrowser) {
  // Each command name is tried in all folders of the path before the next name, and a browser's
  // fixed install paths follow its last name. A match on the path therefore comes before the fixed
  // location of the same browser.
  const std::vector<std::string> want = {
      "/home/u/bin/microsoft-edge", "/usr/bin/microsoft-edge",
      "/home/u/bin/microsoft-edge-stable", "/usr/bin/microsoft-edge-stable",
      "/opt/microsoft/msedge/msedge",
      "/home/u/bin/google-chrome", "/usr/bin/google-chrome",
      "/home/u/bin/google-chrome-stable", "/usr/bin/google-chrome-stable",
      "/opt/google/chrome/chrome",
      "/home/u/bin/chromium", "/usr/bin/chromium",
      "/home/u/bin/chromium-browser", "/usr/bin/chromium-browser",
      "/usr/lib/chromium/chromium", "/usr/lib/chromium-browser/chromium-browser", "/snap/bin/chromium",
      "/home/u/bin/yandex-browser", "/usr/bin/yandex-browser",
      "/home/u/bin/yandex-browser-stable", "/usr/bin/yandex-browser-stable",
      "/opt/yandex/browser/yandex-browser", "/opt/yandex/browser/yandex_browser",
  };
  // Empty and relative entries (the current folder) are never searched; a trailing "/" and
  // a folder named twice change nothing.
  EXPECT_EQ(linuxBrowserSearch("/home/u/bin/::.:bin:/usr/bin:/home/u/bin"), want);
}

TEST(LinuxBrowserSearch, InstallPathsEvenWithoutPath) {
  EXPECT_EQ(linuxBrowserSearch(""),
            (std::vector<std::string>{"/opt/microsoft/msedge/msedge", "/opt/google/chrome/chrome",
                                      "/usr/lib/chromium/chromium", "/usr/lib/chromium-browser/chromium-browser",
                                      "/snap/bin/chromium", "/opt/yandex/browser/yandex-browser",
                                      "/opt/yandex/browser/yandex_browser"}));
  // "/snap/bin" on the path names the same file as the install path: listed once.
  auto got = linuxBrowserSearch("/snap/bin");
  EXPECT_EQ(std::count(got.begin(), got.end(), "/snap/bin/chromium"), 1);
  // Dropping a trailing slash must not turn the root folder into an empty entry, nor may the join
  // give two slashes.
  EXPECT_EQ(linuxBrowserSearch("/")[0], "/microsoft-edge");
}

}  // namespace
}  // namespace platform
