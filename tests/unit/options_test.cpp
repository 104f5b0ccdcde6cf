/*
 * Checks parseOptions on argument lists given without a program name. An exitCode of -1 means that
 * parsing succeeded and the program may go on; 0 is help and 2 a usage error, both with the option
 * list in message.
 */
#include "options.hpp"

#include <gtest/gtest.h>

using options::parseOptions;

TEST(Options, DefaultsWithNoArguments) {
  auto r = parseOptions({});
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.opts.appPort, 47815);
  EXPECT_EQ(r.opts.lanPort, 47816);
  EXPECT_EQ(r.opts.lanBind, "0.0.0.0");
  EXPECT_FALSE(r.opts.hidden);
  EXPECT_FALSE(r.opts.noBrowser);
  EXPECT_EQ(r.opts.root, "");
}

TEST(Options, SyntaxForms) {
  // One or two dashes mean the same, and a value follows "=" or comes as the next argument. Only
  // the first "=" splits, so "-apk=a=b" gives "a=b".
  auto r = parseOptions({"-app-port", "1", "--lan-port=2", "--hidden", "-no-browser=false", "--root", "r", "-apk=a=b",
                         "--test-ips", "", "-lan-bind=127.0.0.1", "--test-find=1.2.3.4"});
  ASSERT_EQ(r.exitCode, -1) << r.message;
  EXPECT_EQ(r.opts.appPort, 1);
  EXPECT_EQ(r.opts.lanPort, 2);
  EXPECT_TRUE(r.opts.hidden);
  EXPECT_FALSE(r.opts.noBrowser);
  EXPECT_EQ(r.opts.root, "r");
  EXPECT_EQ(r.opts.apk, "a=b");
  EXPECT_EQ(r.opts.testIps, "");
  EXPECT_EQ(r.opts.lanBind, "127.0.0.1");
  EXPECT_EQ(r.opts.testFind, "1.2.3.4");
}

TEST(Options, BooleanTakesValueOnlyAfterEquals) {
  // "--hidden false": the boolean stands alone, and "false" is the first non-option: parsing stops.
  auto r = parseOptions({"--hidden", "false", "--app-port", "x"});
  // "x" is no number and would give 2 if it were parsed; -1 shows that it was never reached.
  ASSERT_EQ(r.exitCode, -1);
  EXPECT_TRUE(r.opts.hidden);
  EXPECT_EQ(r.opts.appPort, 47815);
  EXPECT_EQ(parseOptions({"--hidden=1"}).opts.hidden, true);
  EXPECT_EQ(parseOptions({"--hidden=0"}).opts.hidden, false);
  EXPECT_EQ(parseOptions({"--hidden=yes"}).exitCode, 2);
}

TEST(Options, StopsAtFirstNonOptionAndDoubleDash) {
  auto r = parseOptions({"--app-port=5", "rest", "--lan-port=9"});
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.opts.appPort, 5);
  EXPECT_EQ(r.opts.lanPort, 47816);
  r = parseOptions({"--", "--lan-port=9"});
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.opts.lanPort, 47816);
  // A lone dash counts as a non-option, so it too ends the parsing and lanPort keeps its default.
  r = parseOptions({"-", "--lan-port=9"});
  EXPECT_EQ(r.opts.lanPort, 47816);
}

TEST(Options, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // Numbers may carry a sign and leading zeros, and no port range is applied here: -1 passes.
  // 99999999999 fails because it does not fit a 32-bit int.
  const Case cases[] = {
      {{"--unknown"}, 2},  {{"--app-port"}, 2},      {{"--app-port=abc"}, 2}, {{"--app-port", "1.5"}, 2},
      {{"---x"}, 2},       {{"-=x"}, 2},             {{"-h"}, 0},             {{"--help"}, 0},
      {{"-help=1"}, 0},    {{"--app-port=+07"}, -1}, {{"--lan-port=-1"}, -1}, {{"--app-port=99999999999"}, 2},
  };
  for (const auto& c : cases) {
    auto r = parseOptions(c.args);
    EXPECT_EQ(r.exitCode, c.code) << c.args[0];
    if (c.code >= 0) {
      EXPECT_NE(r.message.find("-app-port int"), std::string::npos);
    }
  }
}
