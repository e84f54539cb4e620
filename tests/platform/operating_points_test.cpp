// The face verdict's operating points from scored verifications: counts at a threshold, the
// threshold for a wanted false-accept rate, and its leave-one-person-out judgement, on small
// hand-made sets whose answers can be worked out.
#include <gtest/gtest.h>

#include <vector>

#include "operating_points.h"

namespace {

using sentrova_tools::Trial;

// Three people; each verified against itself once and against each other once.
const std::vector<Trial> kTrials = {
    {0, 0, 0.90}, {1, 1, 0.85}, {2, 2, 0.80},  // genuine
    {0, 1, 0.70}, {1, 0, 0.60}, {0, 2, 0.50},  // impostors
    {2, 0, 0.40}, {1, 2, 0.83}, {2, 1, 0.30},
};

TEST(OperatingPoints, CountsAtAThresholdAcceptAnEqualScore) {
  struct Case {
    double t;
    long fr, fa;
  };
  for (const Case& c :
       {Case{0.0, 0, 6}, Case{0.70, 0, 2}, Case{0.80, 0, 1}, Case{0.83, 1, 1}, Case{0.84, 1, 0}, Case{0.91, 3, 0}}) {
    const sentrova_tools::Counts n = sentrova_tools::CountAt(kTrials, c.t);
    EXPECT_EQ(n.gen, 3);
    EXPECT_EQ(n.imp, 6);
    EXPECT_EQ(n.fr, c.fr) << c.t;
    EXPECT_EQ(n.fa, c.fa) << c.t;
  }
}

TEST(OperatingPoints, ThresholdIsTheLowestOfTheGridWithinTheWantedRate) {
  auto all = [](const Trial&) { return true; };
  EXPECT_DOUBLE_EQ(sentrova_tools::ThresholdFor(kTrials, 0.0, all), 0.84);      // above the highest impostor
  EXPECT_DOUBLE_EQ(sentrova_tools::ThresholdFor(kTrials, 1.0 / 6, all), 0.71);  // one of six may pass
  EXPECT_DOUBLE_EQ(sentrova_tools::ThresholdFor(kTrials, 1.0, all), 0.0);
  // No impostor at all: any threshold keeps the rate.
  EXPECT_DOUBLE_EQ(sentrova_tools::ThresholdFor({{0, 0, 0.9}}, 0.0, all), 0.0);
}

TEST(OperatingPoints, LeaveOnePersonOutJudgesEachVerificationOnceWithoutItsPeople) {
  const sentrova_tools::CrossValidated cv = sentrova_tools::LeaveOnePersonOut(kTrials, 3, 0.0);
  // Every verification judged exactly once.
  EXPECT_EQ(cv.judged.gen, 3);
  EXPECT_EQ(cv.judged.imp, 6);
  // Person 0's fold chooses on {1,1},{2,2},{1,2} 0.83,{2,1}: 0.84, which person 0's own
  // verifications (0.90; impostors 0.70, 0.50) pass and fail rightly. Person 1's fold sees
  // only {0,0},{2,2},{0,2},{2,0}: 0.51, so 1's impostor 0.83 and 0.60 are accepted. Person
  // 2's fold sees {0,0},{1,1},{0,1},{1,0}: 0.71; 2's impostors 0.40, 0.30 are refused.
  EXPECT_DOUBLE_EQ(cv.lowest, 0.51);
  EXPECT_DOUBLE_EQ(cv.highest, 0.84);
  EXPECT_EQ(cv.judged.fa, 2);
  EXPECT_EQ(cv.judged.fr, 0);
}

}  // namespace
