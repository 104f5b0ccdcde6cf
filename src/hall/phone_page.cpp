/*
 * Builds the hall's phone page: an HTML document with a download button for each Android app found
 * in a folder, followed by joining steps and an iPhone note. phonePage chooses one of two constant
 * text tables from the browser's language, then asks apks for the files. apks matches file names
 * against kKinds and returns a kind's key, which phonePage turns back into labels through kindOf.
 * The whole page is assembled in memory before the headers and body are written.
 */
#include "hall/phone_page.hpp"

#include "base/paths.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

namespace hall {

namespace fs = std::filesystem;

namespace {

// Where iPhone users get the app (needs internet); "/app" follows it on the page.
constexpr std::string_view kSiteAddress = "brimvale.app";

// filePart is what a file name must contain after a hyphen. The descriptions end with a separator
// or are empty, because the page puts "Android" straight after them.
struct Kind {
  std::string_view key, filePart, ru, en, descRu, descEn;
};
// The order here is the order of the buttons, since apks goes through this table in its outer
// loop.
constexpr std::array<Kind, 4> kKinds{{
    {"tour", "turnir", "Турнир", "Tournament", "взвешивание и ковры турнира · ", "weigh-in and mats · "},
    {"coach", "trener", "Тренер", "Coach", "", ""},
    {"par", "roditel", "Родитель", "Parent", "", ""},
    {"screen", "ekran", "B&V Экран", "B&V Screen", "экран зала и табло ковров · Android TV · ",
     "hall screen and mat scoreboards · Android TV · "},
}};

// The result points into the constant table, so it stays valid for the program's life; an unknown
// key gives null.
const Kind* kindOf(std::string_view key) {
  for (const auto& k : kKinds)
    if (k.key == key) return &k;
  return nullptr;
}

// Both tables below are filled by position and every field has the same type, so a swapped pair of
// texts would still compile. Keep the field order and both tables in step. step4, iphoneFirst and
// iphoneLast are joined directly to an address, hence their spaces at the edge.
struct Texts {
  std::string_view lang, subtitle, heading, intro, noApk, step1, step2, step3, step4, iphoneFirst, iphoneLast, mb;
};

constexpr Texts kRu{
    "ru",
    "Программа турнира на ноутбуке секретаря",
    "Приложение для телефона",
    "Скачивается с ноутбука по Wi-Fi зала — интернет не нужен. Выберите издание:",
    "На ноутбуке нет файлов приложения для Android.",
    "Откройте скачанный файл и разрешите установку из этого источника.",
    "Если браузер предупредит о файле — нажмите «Всё равно скачать» или «Сохранить».",
    "Рабочее место: в приложении «Рабочее место турнира» → «Сканировать QR-код» на экране главного секретаря.",
    "Телевизор: приложение «B&V Экран» для Android TV само найдёт этот ноутбук — экран зала с сетками или табло "
    "ковра с рекламой в паузах. На другом телевизоре или мониторе откройте в браузере адрес ",
    "Приложение ставится с сайта ",
    " — для этого нужен интернет.",
    "МБ",
};

constexpr Texts kEn{
    "en",
    "Tournament program on the secretary’s laptop",
    "App for your phone",
    "Downloads from the laptop over the hall Wi-Fi — no internet needed. Choose the edition:",
    "No Android app files on this laptop.",
    "Open the downloaded file and allow installing from this source.",
    "If the browser warns about the file, tap “Download anyway” or “Keep”.",
    "Workstation: in the app, “Tournament workstation” → “Scan QR code” on the chief secretary’s screen.",
    "TV: the B&V Screen app for Android TV finds this laptop by itself — the hall screen with brackets or a mat "
    "scoreboard with ads between bouts. On another TV or monitor open this address in the browser: ",
    "Install the app from ",
    " — this needs internet.",
    "MB",
};

// Dark navy page, light text, golden download blocks: readable in a dim hall, thumb-sized
// targets, no external fonts or images besides the logo.
constexpr std::string_view kStyle = R"css(
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%}
body{margin:0;background:#0c1630;color:#eef2fa;font:16px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,Arial,sans-serif}
main{max-width:520px;margin:0 auto;padding:20px 16px 40px}
.top{display:flex;align-items:center;gap:12px;margin:0 0 22px}
.top img{width:48px;height:48px;border-radius:12px;flex:none;background:#1a2a50}
.top b{display:block;font-size:20px;line-height:1.2}
.top small{display:block;color:#97a5c3;font-size:13px;line-height:1.3}
h1{font-size:23px;line-height:1.25;margin:0 0 8px}
p{margin:0 0 16px;color:#c9d2e6}
.b{display:block;position:relative;margin:12px 0;padding:14px 60px 14px 18px;border-radius:16px;background:linear-gradient(180deg,#f8cd55,#e4a92c);color:#1d1606;text-decoration:none;box-shadow:0 3px 12px rgba(0,0,0,.35)}
.b:active{transform:translateY(1px);box-shadow:0 1px 6px rgba(0,0,0,.35)}
.b b{display:block;font-size:21px;line-height:1.25}
.b span{display:block;font-size:13px;opacity:.78;margin-top:2px}
.b::after{content:"\2193";position:absolute;right:14px;top:50%;width:34px;height:34px;margin-top:-17px;border-radius:50%;background:rgba(29,22,6,.12);font:700 20px/34px system-ui,sans-serif;text-align:center}
li:last-child{overflow-wrap:anywhere}
ol{margin:22px 0;padding-left:22px;color:#c9d2e6}
li{margin:10px 0;padding-left:4px}
li::marker{color:#f2bf45;font-weight:700}
.note{background:#18284d;border-radius:16px;padding:14px 16px;color:#c9d2e6;font-size:15px}
.note b{color:#eef2fa}
)css";

}  // namespace

std::vector<apkInfo> apks(const std::string& apkDir) {
  struct Entry {
    std::string name;
    fs::path path;
    bool dir = false;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  // With an error code the constructor does not throw: a missing or unreadable folder skips the
  // loop and leaves the list empty.
  fs::directory_iterator it(paths::fromUtf8(apkDir), ec), end;
  // A failure part-way keeps what was listed so far.
  for (; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so that one entry whose type cannot be read does not end the listing.
    // Such an entry counts as not being a directory.
    std::error_code tec;
    entries.push_back({paths::toUtf8(it->path().filename()), it->path(), it->is_directory(tec)});
  }
  // Directory order is unspecified; sorting by bytes makes the choice among several matches
  // repeatable. Of "a-trener.apk" and "b-trener.apk", the first is offered.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  std::vector<apkInfo> out;
  for (const auto& k : kKinds) {
    // The hyphen is part of the match: for "turnir" the search is for "-turnir", so "x-turnir.apk"
    // fits and "turnir.apk" does not.
    std::string part(1, '-');
    part.append(k.filePart);
    for (const auto& e : entries) {
      if (e.dir || !text::endsWith(e.name, ".apk") || e.name.find(part) == std::string::npos) continue;
      std::error_code sec;
      auto size = fs::file_size(e.path, sec);
      if (!sec) out.push_back({std::string(k.key), e.name, static_cast<std::int64_t>(size)});
      break;  // the first match decides, even when its size cannot be read
    }
  }
  return out;
}

// Works in one pass over the input, so the ampersands it inserts are not escaped again: "B&V"
// becomes "B&amp;V". Bytes of multi-byte UTF-8 characters match no case and are copied unchanged.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Only the start of the header counts, and quality values are not weighed: "ru-RU,en" gives
// Russian, while "en-US,ru;q=0.9" gives English.
bool russianPage(std::string_view acceptLanguage) {
  const std::string l = text::lower(acceptLanguage);
  if (l.empty()) return true;
  for (std::string_view p : {"ru", "kk", "uz", "be", "uk"})
    if (text::startsWith(l, p)) return true;
  return false;
}

// The parameters are references and an awaitable starts only when awaited, so the folder name,
// response and request must outlive the whole call.
net::asio::awaitable<void> phonePage(const std::string& apkDir, net::Response& w, net::Request& r) {
  const Texts& t = russianPage(r.header("Accept-Language")) ? kRu : kEn;
  // Comparing addresses is enough, because t is bound to one of the two tables and never to a
  // copy.
  const bool ru = &t == &kRu;

  std::string buttons;
  for (const auto& a : apks(apkDir)) {
    const Kind* k = kindOf(a.key);
    if (!k) continue;
    // The formatter takes C strings, and a string_view promises no terminating zero, hence the
    // std::string copies; these temporaries last until the statement ends. File names come from
    // the disk and labels contain "&", so both are escaped. Megabytes are decimal: 12345678 bytes
    // show as 12.3.
    buttons += text::format("<a class=\"b\" href=\"apk/%s\" download><b>%s</b><span>%s%s · %.1f %s</span></a>\n",
                            htmlEscape(a.file).c_str(), htmlEscape(ru ? k->ru : k->en).c_str(),
                            std::string(ru ? k->descRu : k->descEn).c_str(), "Android",
                            static_cast<double>(a.size) / 1e6, std::string(t.mb).c_str());
  }
  if (buttons.empty()) buttons.append("<p>").append(t.noApk).append("</p>\n");

  // The Host header is the name under which this phone reached the laptop, port included, so the
  // same address is shown for the TV. It comes from the client and must be escaped before it
  // enters the page.
  const std::string tvAddress = htmlEscape("http://" + std::string(r.header("Host")) + "/tv");

  std::string page;
  page.reserve(4096 + buttons.size());
  page.append("<!DOCTYPE html>\n<html lang=\"").append(t.lang).append("\">\n<head>\n");
  page.append("<meta charset=\"utf-8\">\n");
  page.append("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
  page.append("<meta name=\"theme-color\" content=\"#0c1630\">\n");
  page.append("<title>Brimvale</title>\n<style>").append(kStyle).append("</style>\n</head>\n<body>\n<main>\n");
  page.append("<header class=\"top\"><img src=\"logo.png\" width=\"48\" height=\"48\" alt=\"\">");
  page.append("<div><b>Brimvale</b><small>").append(t.subtitle).append("</small></div></header>\n");
  page.append("<h1>").append(t.heading).append("</h1>\n");
  page.append("<p>").append(t.intro).append("</p>\n");
  page.append(buttons);
  page.append("<ol>\n");
  page.append("<li>").append(t.step1).append("</li>\n");
  page.append("<li>").append(t.step2).append("</li>\n");
  page.append("<li>").append(t.step3).append("</li>\n");
  // Keep this item last: the style's li:last-child rule is what lets a long address wrap on a
  // narrow screen.
  page.append("<li>").append(t.step4).append(tvAddress).append("</li>\n");
  page.append("</ol>\n");
  page.append("<div class=\"note\"><b>iPhone</b><br>")
      .append(t.iphoneFirst)
      .append(kSiteAddress)
      .append("/app")
      .append(t.iphoneLast)
      .append("</div>\n");
  page.append("</main>\n</body>\n</html>\n");

  w.header().set("Content-Type", "text/html; charset=utf-8");
  // A browser may keep a copy but has to check back before using it, so a changed set of files is
  // not hidden by an old page.
  w.header().set("Cache-Control", "no-cache");
  w.writeHeader(200);
  w.write(page);
  // Nothing here is awaited, so this statement is what makes the function a coroutine.
  co_return;
}

}  // namespace hall
