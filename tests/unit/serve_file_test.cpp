#include "net/serve_file.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace net {
namespace {

// The three forms a date may take in a request, exactly as written: the day and month names
// in their case, the digit counts, single separators and "GMT". Expected instants are those of
// the Unix clock.
TEST(HttpDate, ParseTable) {
  struct Case {
    const char* text;
    std::optional<std::time_t> want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},  // a two-digit day is allowed there too
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Wed, 29 Feb 2012 12:00:00 GMT", 1330516800},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Sat, 31 Dec 2005 23:59:60 GMT", 1136073600},  // a leap second runs into the next day
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},   // the day name is not held against the date
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},        // two-digit years: 69 to 99 are 19xx
      {"Friday, 01-Jan-38 00:00:00 GMT", 2145916800},  // ... and 00 to 68 are 20xx
      {"Sunday, 31-Dec-68 23:59:59 GMT", 3124223999},
      {"", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sun, 06 Nov +994 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},  // not a leap year
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  06 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"Sunday Nov  6 08:49:37 1994", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.want) << '"' << c.text << '"';
}

// What the hub writes in Last-Modified comes back as the same instant.
TEST(HttpDate, FormattedDatesParseBack) {
  for (std::time_t t : {std::time_t{0}, std::time_t{784111777}, std::time_t{951782400}, std::time_t{1330516800},
                        std::time_t{4102444800}, std::time_t{253402300799}}) {
    const std::string text = formatHttpDate(t);
    EXPECT_EQ(parseHttpDate(text), t) << text;
  }
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace net
