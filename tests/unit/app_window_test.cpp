#include "start/app_window.hpp"

#include <gtest/gtest.h>

#include <set>

namespace start {
namespace {

// A system where `present` files exist and `starting` ones start; records what was done.
struct FakeSystem {
  std::vector<std::string> candidates;
  std::set<std::string> present, starting;
  std::vector<std::string> started;  // path and its arguments, "|"-joined
  std::vector<std::string> events;

  WindowOps ops() {
    return WindowOps{
        [this] { return candidates; },
        [this](const std::string& p) { return present.count(p) > 0; },
        [this](const std::string& p, const std::vector<std::string>& args) {
          std::string rec = p;
          for (const auto& a : args) rec += "|" + a;
          started.push_back(rec);
          events.push_back("start");
          return starting.count(p) > 0;
        },
        [this](const std::string& text, int style) { events.push_back("box " + std::to_string(style) + " " + text); },
        [this](const std::string& a) { events.push_back("default " + a); },
    };
  }
};

const std::string kAddr = "http://localhost:47815/";

TEST(OpenApp, FirstCandidateThatExistsAndStarts) {
  struct Case {
    std::set<std::string> present, starting;
    std::vector<std::string> wantStarted;
  };
  const Case cases[] = {
      {{"e1", "c1", "y1"}, {"e1", "c1", "y1"}, {"e1|--app=" + kAddr}},
      // Only the per-user Chrome: the missing paths before it are not started at all.
      {{"c2"}, {"c2"}, {"c2|--app=" + kAddr}},
      // A start that fails sends us on.
      {{"e1", "c1"}, {"c1"}, {"e1|--app=" + kAddr, "c1|--app=" + kAddr}},
      // Only Yandex: started like the others, no notice.
      {{"y1"}, {"y1"}, {"y1|--app=" + kAddr}},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.candidates = {"e1", "e2", "c1", "c2", "y1"};
    sys.present = c.present;
    sys.starting = c.starting;
    openApp(kAddr, sys.ops());
    EXPECT_EQ(sys.started, c.wantStarted);
    for (const auto& e : sys.events) EXPECT_EQ(e, "start");
  }
}

TEST(OpenApp, NoBrowserGivesTheNoticeThenTheDefaultHandler) {
  FakeSystem sys;
  sys.candidates = {"e1", "c1"};
  sys.present = {"c1"};  // exists but will not start
  openApp(kAddr, sys.ops());
  ASSERT_EQ(sys.events.size(), 3u);
  EXPECT_EQ(sys.events[0], "start");
  EXPECT_EQ(sys.events[1], "box 64 " + browserNotice(kAddr));
  EXPECT_EQ(sys.events[2], "default " + kAddr);
}

TEST(OpenApp, NoticeText) {
  std::string want =
      "Для программы нужен браузер Microsoft Edge или Google Chrome.\n\nНа Windows 7 подходит версия 109 — последняя "
      "для этой системы. Скачайте браузер при интернете: ";
  want += kEdgeDownload;
  want += " или ";
  want += kChromeDownload;
  want +=
      ", установите и снова откройте Brimvale значком на рабочем столе.\n\nInternet Explorer не подходит. Программа "
      "уже работает: адрес приложения — http://localhost:5/";
  EXPECT_EQ(browserNotice("http://localhost:5/"), want);
}

}  // namespace
}  // namespace start
