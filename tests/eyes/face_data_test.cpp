// The split of the face sets' people into cross-validation folds and the lighting groups.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "face_data.h"

using namespace pupiltool;

TEST(IdentityFolds, EveryPersonInOneFoldAndBothSetsInEveryFold) {
  for (int folds : {2, 3, 5, 10}) {
    std::set<std::pair<std::string, int>> seen;
    std::vector<int> orl(size_t(folds), 0), yale(size_t(folds), 0);
    for (int s = 1; s <= 40; ++s) {
      const int f = IdentityFold("orl", s, folds);
      ASSERT_GE(f, 0);
      ASSERT_LT(f, folds);
      ++orl[size_t(f)];
    }
    for (int s = 1; s <= 10; ++s) {
      const int f = IdentityFold("yale", s, folds);
      ASSERT_GE(f, 0);
      ASSERT_LT(f, folds);
      ++yale[size_t(f)];
    }
    for (int f = 0; f < folds; ++f) {
      // Dealt in turn: the folds' sizes differ by at most one person per set.
      EXPECT_GE(orl[size_t(f)], 40 / folds) << folds;
      EXPECT_GE(yale[size_t(f)], 10 / folds) << folds;
    }
  }
  EXPECT_EQ(IdentityFold("orl", 7, 5), IdentityFold("orl", 7, 5));
  EXPECT_NE(IdentityFold("orl", 1, 5), IdentityFold("orl", 2, 5));
  EXPECT_EQ(IdentityFold("orl", 1, 1), -1);
  EXPECT_EQ(IdentityFold("orl", 1, 0), -1);
}

TEST(Lighting, FromTheSetAndTheCondition) {
  struct Case {
    const char *set, *name, *lighting;
  };
  const Case cases[] = {{"yale", "subject01.centerlight.png", "centre"}, {"yale", "subject02.leftlight.png", "side"},
                        {"yale", "subject03.rightlight.png", "side"},    {"yale", "subject04.normal.png", "even"},
                        {"yale", "subject05.sleepy.png", "even"},        {"orl", "s3/1.pgm", "even"}};
  for (const Case& c : cases) {
    FaceSample s;
    s.set = c.set;
    s.name = c.name;
    EXPECT_EQ(LightingOf(s), c.lighting) << c.name;
  }
}
