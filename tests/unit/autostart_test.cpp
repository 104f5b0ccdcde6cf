/*
 * Checks a cached yes-or-no answer at made-up time points, so that no test has to wait for the
 * twenty seconds to pass.
 */
#include "autostart/autostart.hpp"

#include <gtest/gtest.h>

namespace autostart {
namespace {

using namespace std::chrono_literals;

TEST(AutostartCache, FreshForTwentySeconds) {
  AutostartCache c;
  const auto t0 = AutostartCache::Clock::time_point{} + 1000s;
  EXPECT_FALSE(c.fresh(t0).has_value());  // never read
  c.store(true, t0);
  EXPECT_EQ(c.fresh(t0), true);
  EXPECT_EQ(c.fresh(t0 + 19999ms), true);
  EXPECT_FALSE(c.fresh(t0 + 20s).has_value());
  // A stored false must come back as a filled optional, distinct from an empty one, which means
  // there is no usable answer.
  c.store(false, t0 + 20s);
  EXPECT_EQ(c.fresh(t0 + 25s), false);
}

TEST(AutostartCache, ClearMarksNeverRead) {
  AutostartCache c;
  const auto t0 = AutostartCache::Clock::time_point{} + 5s;
  c.store(true, t0);
  c.clear();
  EXPECT_FALSE(c.fresh(t0).has_value());
}

}  // namespace
}  // namespace autostart
