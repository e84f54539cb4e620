#include <gtest/gtest.h>

#include "candidates.h"

using namespace pupil;

namespace {
EyeCandidate cand(int x0, int y0, int x1, int y1, double score) {
  EyeCandidate c;
  c.valid = 1;
  c.x0 = x0;
  c.y0 = y0;
  c.x1 = x1;
  c.y1 = y1;
  c.score = score;
  c.mergeCount = 1;
  c.kind = 1;
  return c;
}
}  // namespace

TEST(CandidateList, CapacityOneKeepsTheFirstOfEqualScores) {
  CandidateList l;
  InitCandidateList(&l, 0);
  EXPECT_EQ(GetCandidateCapacity(l), 1);
  EXPECT_TRUE(InsertCandidate(&l, cand(1, 0, 2, 1, 2.0)));
  EXPECT_FALSE(InsertCandidate(&l, cand(5, 0, 6, 1, 2.0)));
  EXPECT_EQ(GetCandidate(l, 0).x0, 1);
  EXPECT_TRUE(InsertCandidate(&l, cand(7, 0, 8, 1, 2.5)));
  EXPECT_EQ(GetCandidate(l, 0).x0, 7);
  EXPECT_EQ(GetCandidateCount(l), 1);
}

TEST(CandidateList, SortedInsertionPutsEqualScoresInFront) {
  CandidateList l;
  InitCandidateList(&l, 3);
  InsertCandidate(&l, cand(1, 0, 2, 1, 1.0));
  InsertCandidate(&l, cand(2, 0, 3, 1, 3.0));
  InsertCandidate(&l, cand(3, 0, 4, 1, 1.0));  // ahead of the older 1.0
  ASSERT_EQ(GetCandidateCount(l), 3);
  EXPECT_EQ(GetCandidate(l, 0).x0, 2);
  EXPECT_EQ(GetCandidate(l, 1).x0, 3);
  EXPECT_EQ(GetCandidate(l, 2).x0, 1);
  EXPECT_TRUE(InsertCandidate(&l, cand(4, 0, 5, 1, 2.0)));  // full: the last falls out
  EXPECT_EQ(GetCandidate(l, 2).x0, 3);
  const EyeCandidate none = GetCandidate(l, -1);
  EXPECT_EQ(none.valid, 0);
  EXPECT_EQ(none.x1, 0);
  EXPECT_EQ(none.score, 0.0);
  EXPECT_EQ(GetCandidate(l, 3).valid, 0);
  SetCandidate(&l, cand(9, 9, 9, 9, 9), 5);  // ignored
  EXPECT_EQ(GetCandidateCount(l), 3);
}

TEST(CandidateList, OverlapAndSameEyeTests) {
  EXPECT_TRUE(RectsOverlap(Rect{0, 0, 10, 10}, Rect{5, 0, 15, 10}, 0.5));
  EXPECT_FALSE(RectsOverlap(Rect{0, 0, 10, 10}, Rect{6, 0, 16, 10}, 0.5));
  EXPECT_FALSE(RectsOverlap(Rect{0, 0, 10, 10}, Rect{10, 0, 20, 10}, 0.0));
  EXPECT_FALSE(IsSameEye(Rect{0, 0, 10, 10}, Rect{0, 0, 21, 10}));
  // Widths 10 and 20, centres 4 apart: 0.3 x 15 = 4.5 >= 4.
  EXPECT_TRUE(IsSameEye(Rect{0, 0, 10, 10}, Rect{-1, 0, 19, 10}));
  EXPECT_FALSE(IsSameEye(Rect{0, 0, 10, 10}, Rect{0, 0, 20, 10}));  // centres 5 apart
}

TEST(CandidateList, MergeSumsScoresAndAveragesRectangles) {
  CandidateList l;
  InitCandidateList(&l, 100);
  for (int i = 0; i < 5; ++i) InsertCandidate(&l, cand(10, 20, 34, 52, 2.0));
  MergeCandidates(&l);
  ASSERT_EQ(GetCandidateCount(l), 1);
  const EyeCandidate c = GetCandidate(l, 0);
  EXPECT_DOUBLE_EQ(c.score, 10.0);
  EXPECT_EQ(c.x0, 10);
  EXPECT_EQ(c.y1, 52);
  EXPECT_EQ(c.mergeCount, 1);

  // Two detections of one eye average; a far one stays apart; an overlapping weaker group
  // (not the same eye by width) is suppressed.
  ResetCandidateList(&l);
  InsertCandidate(&l, cand(10, 10, 34, 42, 3.0));
  InsertCandidate(&l, cand(12, 10, 36, 42, 1.0));
  InsertCandidate(&l, cand(100, 10, 124, 42, 2.0));
  InsertCandidate(&l, cand(0, 0, 60, 60, 0.5));
  MergeCandidates(&l);
  ASSERT_EQ(GetCandidateCount(l), 2);
  EXPECT_DOUBLE_EQ(GetCandidate(l, 0).score, 4.0);
  EXPECT_EQ(GetCandidate(l, 0).x0, 11);
  EXPECT_EQ(GetCandidate(l, 0).x1, 35);
  EXPECT_EQ(GetCandidate(l, 1).x0, 100);
}

TEST(CandidateList, ScaleAndCopyValid) {
  CandidateList l, d;
  InitCandidateList(&l, 4);
  InsertCandidate(&l, cand(1, 2, 3, 4, 1.0));
  EyeCandidate bad = cand(5, 5, 6, 6, 2.0);
  bad.valid = 0;
  InsertCandidate(&l, bad);
  ScaleCandidates(&l, 2.0);
  EXPECT_EQ(GetCandidate(l, 1).x1, 6);
  EXPECT_DOUBLE_EQ(GetCandidate(l, 1).fy1, 8.0);
  CopyValidCandidates(&d, l);
  EXPECT_EQ(GetCandidateCapacity(d), 4);
  ASSERT_EQ(GetCandidateCount(d), 1);
  EXPECT_EQ(GetCandidate(d, 0).x0, 2);
}
