// The measuring tools' 95% Wilson interval against values worked by hand, at the edges that
// matter for the published tables: no successes, all successes, rare events, no trials.
#include <gtest/gtest.h>

#include "wilson.h"

namespace {

TEST(WilsonInterval, MatchesWorkedValues) {
  struct Case {
    long k, n;
    double lo, hi;
  };
  const Case cases[] = {
      {0, 200, 0.0, 0.018845},                                      // 0 of 200 still allows about 1.9%
      {12, 12, 0.757506, 1.0},                                      // all of 12
      {6, 792, 0.003477, 0.016429},                                 // a rare event
      {1, 72, 0.002456, 0.074566},  {50, 100, 0.403832, 0.596168},  // symmetric about one half
  };
  for (const Case& c : cases) {
    const sentrova_tools::Interval ci = sentrova_tools::Wilson(c.k, c.n);
    EXPECT_NEAR(ci.lo, c.lo, 1e-6) << c.k << "/" << c.n;
    EXPECT_NEAR(ci.hi, c.hi, 1e-6) << c.k << "/" << c.n;
  }
  // No trials tell nothing: the whole range.
  EXPECT_EQ(sentrova_tools::Wilson(0, 0).lo, 0.0);
  EXPECT_EQ(sentrova_tools::Wilson(0, 0).hi, 1.0);
}

TEST(WilsonInterval, TextGivesCountRateAndInterval) {
  EXPECT_EQ(sentrova_tools::RateText(6, 792, 2), "6/792 = 0.76% [0.35-1.64%]");
  EXPECT_EQ(sentrova_tools::RateText(0, 72), "0/72 = 0.0% [0.0-5.1%]");
  EXPECT_EQ(sentrova_tools::RateText(0, 0), "0/0 = 0.0% [0.0-100.0%]");
}

}  // namespace
