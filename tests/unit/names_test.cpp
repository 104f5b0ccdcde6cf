#include "base/names.hpp"

#include "re2_oracle.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace names {
namespace {

// Names at both length limits and with every kind of character, and their near misses, as
// the pattern judges them.
TEST(Names, AgreeWithPattern) {
  const RE2 pattern("^[A-Za-z0-9_-]{1,64}$");
  const std::vector<std::string> seeds = {
      "a", "Z", "0", "_", "-", "topic-1_X", std::string(63, 'x'), std::string(64, 'y'), std::string(65, 'z'),
      "AZaz09_-", "", "a\n", "ö",
  };
  for (const auto& seed : seeds) {
    for (const auto& s : oracle::nearMisses(seed, std::string("@[`{/:. \n\x7f\xc3") + '\0')) {
      EXPECT_EQ(valid(s), RE2::FullMatch(s, pattern)) << s;
    }
  }
}

}  // namespace
}  // namespace names
