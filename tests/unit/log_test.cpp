#include "base/log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct BreakCase {
  std::string msg;
  std::string line;
};

// Each line break, whichever the system wrote, becomes exactly one space; nothing else moves.
const BreakCase kBreaks[] = {
    {"plain", "plain"},
    {"", ""},
    {"Порт 47815 занят другой программой.\nЕсли открыто окно", "Порт 47815 занят другой программой. Если открыто окно"},
    {"a\r\nb", "a b"},
    {"a\rb", "a b"},
    {"a\n\nb", "a  b"},
    {"a\r\n\r\nb", "a  b"},
    {"a\n\rb", "a  b"},  // LF CR is two breaks, not one
    {"a\r\r\nb", "a  b"},
    {"\nstarts", " starts"},
    {"ends\r\n", "ends "},
    {"ends\r", "ends "},
    {"\r\n", " "},
    {"tab\tstays", "tab\tstays"},
};

TEST(LogOneLine, EachLineBreakBecomesOneSpace) {
  for (const auto& c : kBreaks) {
    std::string out = "prefix ";
    hublog::appendOneLine(out, c.msg);
    EXPECT_EQ(out, "prefix " + c.line) << testing::PrintToString(c.msg);
  }
}

// Through the logger into a file: one line per message, each beginning with its date and
// time, whatever breaks the message carried.
TEST(LogOneLine, EveryLineOfTheFileBeginsWithItsDate) {
  const auto path = std::filesystem::path(testing::TempDir()) / "hub-log-one-line.log";
  std::FILE* f = std::fopen(path.string().c_str(), "wb");
  ASSERT_NE(f, nullptr);
  hublog::attach(f);
  for (const auto& c : kBreaks) hublog::line(c.msg);
  hublog::attach(nullptr);  // closes the file; later lines go to standard error

  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::filesystem::remove(path);
  const std::string text = all.str();
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);

  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(text.substr(from, at - from));
  ASSERT_EQ(lines.size(), std::size(kBreaks));
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(std::regex_search(lines[i], stamp)) << lines[i];
    EXPECT_EQ(lines[i].substr(20), kBreaks[i].line);
  }
}

}  // namespace
