#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "positioner.h"
#include "search.h"
#include "test_models.h"

using namespace pupil;

namespace {
struct Positioner {
  explicit Positioner(std::shared_ptr<const ModelSet> m) : p(CreatePositioner(std::move(m))) {}
  ~Positioner() { DestroyPositioner(p); }
  CEyePositionClass* p;
};

std::vector<uint8_t> noise(int w, int h, unsigned seed = 1) {
  std::vector<uint8_t> v(size_t(w) * size_t(h));
  for (auto& x : v) {
    seed = seed * 1103515245u + 12345u;
    x = uint8_t(seed >> 16);
  }
  return v;
}
}  // namespace

TEST(SearchSettings, DefaultsFromTheModel) {
  Positioner pos(pupiltest::acceptAllModel(4, 18, 34));
  ASSERT_NE(pos.p, nullptr);
  const EyePositionParams& p = pos.p->params;
  EXPECT_EQ(p.bandWidth, 80);
  EXPECT_EQ(p.bandHeight, 48);
  EXPECT_EQ(p.firstRegion.x1, 40);
  EXPECT_EQ(p.secondRegion.x0, 40);
  EXPECT_EQ(p.secondRegion.x1, 80);
  EXPECT_EQ(p.stageLimit[1], 18);
  EXPECT_EQ(p.pairStageLimit, 34);
  EXPECT_EQ(p.firstK, 4);
  EXPECT_EQ(p.pairK, 34);
  EXPECT_EQ(p.firstList.capacity, 100);
  EXPECT_EQ(p.pairList.capacity, 1);
  EXPECT_EQ(p.xStep, 1);
}

TEST(SearchSettings, UnusableModelsFailCreation) {
  auto few = pupiltest::acceptAllModel();
  few->cascades.resize(6);
  EXPECT_EQ(CreatePositioner(few), nullptr);
  auto empty = pupiltest::acceptAllModel();
  empty->cascades[2].stages.clear();
  EXPECT_EQ(CreatePositioner(empty), nullptr);
  auto mismatched = pupiltest::acceptAllModel();
  mismatched->cascades[4].width = 20;
  EXPECT_EQ(CreatePositioner(mismatched), nullptr);
  EXPECT_EQ(CreatePositioner(nullptr), nullptr);
  EXPECT_EQ(ParseSharedModel(nullptr, 0), nullptr);
}

TEST(EyeBand, Geometry) {
  Positioner pos(pupiltest::acceptAllModel());
  const Rect b = GetEyeBandRect(Rect{110, 60, 210, 180}, pos.p->params);
  EXPECT_EQ(b.x0, 110);
  EXPECT_EQ(b.y0, 60);
  EXPECT_EQ(b.x1, 210);
  EXPECT_EQ(b.y1, 132);
}

TEST(EyePair, Plausibility) {
  EXPECT_TRUE(IsPlausibleEyePair(100, 100, 150, 100, 100, 25.0));
  EXPECT_FALSE(IsPlausibleEyePair(150, 100, 100, 100, 100, 25.0));  // second left of the first
  const int dy = int(std::lround(50 * std::tan(30 * 3.1415926536 / 180)));
  EXPECT_FALSE(IsPlausibleEyePair(100, 100, 150, 100 + dy, 100, 25.0));  // tilted 30 degrees
  EXPECT_TRUE(IsPlausibleEyePair(100, 100, 150, 120, 100, 25.0));        // about 21.8 degrees
  EXPECT_FALSE(IsPlausibleEyePair(100, 100, 210, 100, 100, 25.0));       // 1.1 face widths
  EXPECT_FALSE(IsPlausibleEyePair(100, 100, 125, 100, 100, 25.0));       // 0.25 face widths exactly
  EXPECT_FALSE(IsPlausibleEyePair(100, 100, 100, 100, 100, 25.0));       // coincident
}

TEST(Pyramid, LevelsAndWindowCounts) {
  auto m = pupiltest::acceptAllModel();
  CascadeGroup g;
  ASSERT_TRUE(GetCascadeGroup(*m, 1, &g));
  const std::vector<uint8_t> img = noise(40, 48);
  CandidateList l;
  InitCandidateList(&l, 100);
  EyeScan scan;
  scan.group = g;
  scan.limits = ScanLimits{2, 5, 5, 4};
  scan.ok = true;
  auto steps = [](int levels, int xStep, int yStep) {
    PyramidSteps s;
    s.levels = levels;
    s.factor = 0.8;
    s.xStep = xStep;
    s.yStep = yStep;
    return s;
  };
  // 40 x 48 and 32 x 38 hold windows: 17 x 17 + 9 x 7.
  EXPECT_EQ(ScanPyramid(&l, img.data(), 40, 48, steps(4, 1, 1), scan), 17 * 17 + 9 * 7);
  EXPECT_EQ(GetCandidateCount(l), 100);
  EXPECT_DOUBLE_EQ(GetCandidate(l, 0).score, 4.0);  // margins of the last 4 branch A stages
  EXPECT_EQ(GetCandidate(l, 0).kind, 1);
  // The refinement region of 36 x 38 at one level: 13 x 7 windows.
  const std::vector<uint8_t> r = noise(36, 38);
  ResetCandidateList(&l);
  EXPECT_EQ(ScanPyramid(&l, r.data(), 36, 38, steps(1, 1, 1), scan), 13 * 7);
  EXPECT_EQ(ScanPyramid(&l, r.data(), 36, 38, steps(1, 2, 3), scan), 7 * 3);
  // Level 1 candidates are mapped to level 0 by 1 / 0.8.
  CandidateList one;
  InitCandidateList(&one, 1000);
  ScanPyramid(&one, img.data(), 40, 48, steps(2, 1, 1), scan);
  bool sawLevel1 = false;
  for (int i = 0; i < one.count; ++i)
    if (one.items[size_t(i)].x1 - one.items[size_t(i)].x0 == 30) sawLevel1 = true;
  EXPECT_TRUE(sawLevel1);
}

TEST(Search, FaceOutsideTheImageKeepsTheInitialResult) {
  Positioner pos(pupiltest::acceptAllModel());
  const std::vector<uint8_t> img = noise(320, 240);
  EyePairResult r;
  EXPECT_EQ(SearchEyesInFace(&r, 400, 300, 500, 400, img.data(), 320, 240, 0, &pos.p->params), -1);
  EXPECT_EQ(r.pairScore, -2147483648.0);
  EXPECT_EQ(r.first.x1, 0);
  EXPECT_EQ(LocateEyes(&pos.p->params, &r, 10, 10, 100, 100, img.data(), 320, 240, 0, false), -1);
}

TEST(Search, AcceptingModelFindsAPairInsideTheBand) {
  Positioner pos(pupiltest::acceptAllModel());
  const std::vector<uint8_t> img = noise(320, 240);
  EyePairResult r;
  ASSERT_EQ(SearchEyesInFace(&r, 110, 60, 210, 180, img.data(), 320, 240, 0, &pos.p->params), 1);
  EXPECT_DOUBLE_EQ(r.pairScore, 33.0);
  EXPECT_LT(r.first.x1, r.second.x1);
  EXPECT_GE(r.first.x0, 105);
  EXPECT_LE(r.second.x1, 215);
  EXPECT_GE(r.first.y0, 55);
  EXPECT_LE(r.first.y1, 137);
}

TEST(Search, LargeFramesAreShrunk) {
  // The same content searched directly at 320 x 240 and as a 640 x 480 frame gives
  // rectangles twice as large.
  Positioner pos(pupiltest::acceptAllModel());
  const std::vector<uint8_t> small(320 * 240, 128);
  std::vector<uint8_t> big(640 * 480, 128);
  EyePairResult a, b;
  ASSERT_EQ(LocateEyes(&pos.p->params, &a, 110, 60, 210, 180, small.data(), 320, 240, 0, true), 1);
  ASSERT_EQ(LocateEyes(&pos.p->params, &b, 219, 119, 419, 359, big.data(), 640, 480, 0, true), 1);
  EXPECT_EQ(b.first.x0, 2 * a.first.x0);
  EXPECT_EQ(b.second.y1, 2 * a.second.y1);
  EXPECT_EQ(GetCandidate(pos.p->params.firstList, 0).x0 % 2, 0);
}

TEST(Search, NoCandidatesOrPairGiveTheirCodes) {
  const std::vector<uint8_t> img = noise(320, 240);
  EyePairResult r;
  auto noFirst = pupiltest::acceptAllModel();
  noFirst->cascades[0].stages[0] = pupiltest::constStage(0, 1);
  Positioner a(noFirst);
  EXPECT_EQ(SearchEyesInFace(&r, 110, 60, 210, 180, img.data(), 320, 240, 0, &a.p->params), -2);
  auto noSecond = pupiltest::acceptAllModel();
  noSecond->cascades[3].stages[0] = pupiltest::constStage(0, 1);
  Positioner b(noSecond);
  EXPECT_EQ(SearchEyesInFace(&r, 110, 60, 210, 180, img.data(), 320, 240, 0, &b.p->params), -3);
  auto noPair = pupiltest::acceptAllModel();
  noPair->cascades[6].stages[0] = pupiltest::constStage(0, 1);
  Positioner c(noPair);
  EXPECT_EQ(SearchEyesInFace(&r, 110, 60, 210, 180, img.data(), 320, 240, 0, &c.p->params), -6);
  EXPECT_EQ(r.firstScore, -2147483648.0);
}

// Each eye kind takes its own stage limits and k: the second eye's from entries 3 to 5 and
// secondK, never the first eye's.
TEST(SearchSettings, EachEyeScanTakesItsOwnLimits) {
  // Group 1: trunk 2, branches 5 and 5 stages; group 2: trunk 3, branches 3 and 6.
  auto m = pupiltest::acceptAllModel();
  auto stages = [](int n) { return std::vector<Stage>(size_t(n), pupiltest::constStage(1.0, 0.0)); };
  m->cascades[3].stages = stages(3);
  m->cascades[4].stages = stages(3);
  m->cascades[5].stages = stages(6);
  Positioner pos(m);
  ASSERT_NE(pos.p, nullptr);
  struct Case {
    int limits[6];  // -1 keeps the model's default
    ScanLimits first, second;
  };
  const Case cases[] = {
      {{-1, -1, -1, -1, -1, -1}, {2, 5, 5, 4}, {3, 3, 6, 3}},
      {{1, -1, -1, -1, -1, -1}, {1, 5, 5, 4}, {3, 3, 6, 3}},
      {{-1, -1, -1, 1, 2, 4}, {2, 5, 5, 4}, {1, 2, 4, 3}},
      {{9, 9, 9, 9, 9, 9}, {2, 5, 5, 4}, {3, 3, 6, 3}},  // capped at the stage counts
  };
  for (const Case& c : cases) {
    EyePositionParams p = pos.p->params;
    for (int i = 0; i < 6; ++i)
      if (c.limits[i] >= 0) p.stageLimit[i] = c.limits[i];
    const EyeScan a = MakeEyeScan(p, 1), b = MakeEyeScan(p, 2);
    ASSERT_TRUE(a.ok && b.ok);
    for (const auto& [got, want] : {std::make_pair(a.limits, c.first), std::make_pair(b.limits, c.second)}) {
      EXPECT_EQ(got.trunk, want.trunk);
      EXPECT_EQ(got.branchA, want.branchA);
      EXPECT_EQ(got.branchB, want.branchB);
      EXPECT_EQ(got.k, want.k);
    }
    EXPECT_EQ(b.group.trunk, &p.models->cascades[3]);
  }
  EXPECT_FALSE(MakeEyeScan(pos.p->params, 3).ok);
}

// The second eye's trunk refuses at its second stage; with its limit at one stage the
// search finds a pair on both paths, which it cannot when the second eye is scanned with
// the first eye's limit of two stages.
TEST(Search, SecondEyeSearchedWithItsOwnLimits) {
  auto m = pupiltest::acceptAllModel(2);
  m->cascades[3].stages[1] = pupiltest::constStage(0, 1);
  Positioner pos(m);
  const std::vector<uint8_t> img = noise(320, 240);
  for (bool reference : {false, true}) {
    EyePositionParams& p = pos.p->params;
    p.referenceSearch = reference;
    EyePairResult r;
    p.stageLimit[3] = 2;
    EXPECT_EQ(SearchEyesInFace(&r, 110, 60, 210, 180, img.data(), 320, 240, 0, &p), -3);
    p.stageLimit[3] = 1;
    EXPECT_EQ(SearchEyesInFace(&r, 110, 60, 210, 180, img.data(), 320, 240, 0, &p), 1) << reference;
  }
}

// The band follows from the eye window alone, and the flattened groups made for the shared
// model fit its halves: every search of a positioner takes the fast path.
TEST(EyeBand, GeometryFromTheWindowAndTheFastPathTaken) {
  struct Case {
    int window, bandW, bandH, half, stride;
  };
  for (const Case& c : {Case{24, 80, 48, 40, 41}, Case{20, 67, 40, 34, 35}, Case{30, 100, 60, 50, 51}}) {
    EyePositionParams p;
    SetBandGeometry(&p, c.window);
    EXPECT_EQ(p.bandWidth, c.bandW);
    EXPECT_EQ(p.bandHeight, c.bandH);
    EXPECT_EQ(p.firstRegion.x1, c.half);
    EXPECT_EQ(p.secondRegion.x0, c.half);
    EXPECT_EQ(p.secondRegion.x1, c.bandW);
    EXPECT_EQ(HalfStride(p), c.stride);
  }
  const std::vector<uint8_t> stream = SerializeCascadeModels(*pupiltest::acceptAllModel());
  const std::shared_ptr<const ModelSet> m = ParseSharedModel(stream.data(), stream.size());
  ASSERT_NE(m, nullptr);
  Positioner pos(m);
  EyePositionParams& p = pos.p->params;
  ASSERT_NE(p.fast, nullptr);
  EXPECT_EQ(p.fast, m->derived.fast);  // the shared flattened groups, not a copy made for a different band
  EXPECT_EQ(p.fast->stride, HalfStride(p));
  const std::vector<uint8_t> img = noise(640, 480);
  EyePairResult r;
  ASSERT_EQ(SearchEyesInFace(&r, 110, 60, 210, 180, img.data(), 320, 240, 0, &p), 1);
  ASSERT_EQ(LocateEyes(&p, &r, 219, 119, 419, 359, img.data(), 640, 480, 0, true), 1);
  EXPECT_EQ(p.fastHalves, 4);
  EXPECT_EQ(p.plainHalves, 0);
  p.referenceSearch = true;
  ASSERT_EQ(SearchEyesInFace(&r, 110, 60, 210, 180, img.data(), 320, 240, 0, &p), 1);
  EXPECT_EQ(p.plainHalves, 2);
}

TEST(EyeState, BranchCodes) {
  const std::vector<uint8_t> img = noise(100, 100);
  struct Case {
    double aSum, bSum;  // stage sums; threshold 0 (negative sums reject)
    int code;
    double share;
  };
  const Case cases[] = {{-1, -1, 0, 0.0}, {2, -1, 1, 1.0}, {-1, 2, 2, 0.0}, {3, 1, 1, 0.75}, {1, 1, 2, 0.5}};
  for (const Case& c : cases) {
    auto m = pupiltest::acceptAllModel();
    for (int i : {1, 2}) {
      const double s = i == 1 ? c.aSum : c.bSum;
      for (auto& st : m->cascades[size_t(i)].stages) st = pupiltest::constStage(s, 0);
    }
    Positioner pos(m);
    double share = -1;
    EXPECT_EQ(EyeOpenClose(&share, pos.p, 40, 40, 64, 72, img.data(), 100, 100, 1, 0.0f, 1.0f), c.code)
        << c.aSum << " " << c.bSum;
    EXPECT_NEAR(share, c.share, 1e-12);
  }
}

TEST(EyeState, UnsampleableEyesFail) {
  Positioner pos(pupiltest::acceptAllModel());
  const std::vector<uint8_t> img = noise(100, 100);
  double share = 7;
  EXPECT_EQ(EyeOpenClose(&share, pos.p, 40, 40, 40, 72, img.data(), 100, 100, 1, 0, 1), -1);  // zero width
  EXPECT_EQ(EyeOpenClose(&share, pos.p, 64, 40, 40, 72, img.data(), 100, 100, 1, 0, 1), -1);  // negative width
  EXPECT_EQ(EyeOpenClose(&share, pos.p, 40, 40, 64, 72, img.data(), 100, 100, 1, NAN, 1), -1);
  EXPECT_EQ(EyeOpenClose(&share, pos.p, 40, 40, 64, 72, nullptr, 100, 100, 1, 0, 1), -1);
  EXPECT_EQ(EyeOpenClose(&share, pos.p, INT32_MIN, 0, INT32_MAX, 10, img.data(), 100, 100, 1, 0, 1), -1);
  EXPECT_EQ(share, 7.0);
  EXPECT_EQ(EyeOpenClose(&share, nullptr, 40, 40, 64, 72, img.data(), 100, 100, 1, 0, 1), -1);
}

TEST(Refinement, FindsTheBestWindowAndChecksItsArguments) {
  Positioner pos(pupiltest::acceptAllModel());
  const std::vector<uint8_t> img = noise(200, 200);
  double score = -1;
  int32_t rect[4] = {9, 9, 9, 9};
  EXPECT_EQ(RefineEye(true, pos.p, &score, rect, 80, 80, 104, 112, img.data(), 200, 200, 0.8, 1, 1, 1.5, 1.2, 1), 1);
  EXPECT_GT(score, 0.0);  // the summed margins of the best merged group
  EXPECT_GT(rect[2], rect[0]);
  struct Bad {
    double factor;
    int xs, ys;
    double ex, ey;
    int levels;
  };
  const Bad bad[] = {{0.0, 1, 1, 1.5, 1.2, 1},  {1.5, 1, 1, 1.5, 1.2, 1},  {NAN, 1, 1, 1.5, 1.2, 1},
                     {0.8, 0, 1, 1.5, 1.2, 1},  {0.8, 1, -1, 1.5, 1.2, 1}, {0.8, 1, 1, 0.0, 1.2, 1},
                     {0.8, 1, 1, 1.5, -1, 1},   {0.8, 1, 1, 1.5, 1.2, 0},  {0.1, 1, 1, 1.5, 1.2, 30},
                     {0.8, 1, 1, 1e300, 1.2, 1}};
  for (const Bad& b : bad) {
    EXPECT_EQ(RefineEye(true, pos.p, &score, rect, 80, 80, 104, 112, img.data(), 200, 200, b.factor, b.xs, b.ys, b.ex,
                        b.ey, b.levels),
              -3);
    EXPECT_EQ(score, 0.0);
    EXPECT_EQ(rect[0], 0);
  }
  EXPECT_EQ(RefineEye(true, pos.p, &score, rect, 300, 300, 324, 332, img.data(), 200, 200, 0.8, 1, 1, 1.5, 1.2, 1), -1);
  EXPECT_EQ(RefineEye(true, pos.p, &score, rect, 80, 80, 104, 112, nullptr, 200, 200, 0.8, 1, 1, 1.5, 1.2, 1), -2);
  EXPECT_EQ(RefineEye(true, nullptr, &score, rect, 80, 80, 104, 112, img.data(), 200, 200, 0.8, 1, 1, 1.5, 1.2, 1), -1);
  // The second eye always uses 1.5, 1.2 and one level.
  int32_t a[4], b[4];
  double sa, sb;
  const int ra = RefineEye(false, pos.p, &sa, a, 80, 80, 104, 112, img.data(), 200, 200, 0.8, 1, 1, 2.0, 2.0, 3);
  const int rb = RefineEye(false, pos.p, &sb, b, 80, 80, 104, 112, img.data(), 200, 200, 0.8, 1, 1, 1.5, 1.2, 1);
  EXPECT_EQ(ra, rb);
  EXPECT_EQ(sa, sb);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a[i], b[i]);
}

TEST(PairVerification, CoincidentPointsAndBadImages) {
  Positioner pos(pupiltest::acceptAllModel());
  const std::vector<uint8_t> img = noise(200, 200);
  double score = -1;
  EXPECT_EQ(VerifyBothEyes(&score, pos.p, s_POINT{50, 50}, s_POINT{100, 50}, img.data(), 200, 200), 1);
  EXPECT_DOUBLE_EQ(score, 33.0);
  EXPECT_EQ(VerifyBothEyes(&score, pos.p, s_POINT{50, 50}, s_POINT{50, 50}, img.data(), 200, 200), -2);
  EXPECT_EQ(score, 0.0);
  EXPECT_EQ(VerifyBothEyes(&score, pos.p, s_POINT{50, 50}, s_POINT{100, 50}, nullptr, 200, 200), -2);
  EXPECT_EQ(
      VerifyBothEyes(&score, pos.p, s_POINT{INT32_MIN, INT32_MIN}, s_POINT{INT32_MAX, INT32_MAX}, img.data(), 200, 200),
      1);  // far outside: sampled as zeros, no overflow
  EXPECT_EQ(VerifyBothEyes(&score, nullptr, s_POINT{50, 50}, s_POINT{100, 50}, img.data(), 200, 200), -1);
}

TEST(Steps, SetStepDeltaRefusesNonPositiveSteps) {
  Positioner pos(pupiltest::acceptAllModel());
  EXPECT_EQ(SetSteps(pos.p, 2, 0), -1);
  EXPECT_EQ(pos.p->params.xStep, 1);
  EXPECT_EQ(pos.p->params.yStep, 1);
  EXPECT_EQ(SetSteps(pos.p, 2, 3), 1);
  EXPECT_EQ(pos.p->params.yStep, 3);
  EXPECT_EQ(SetSteps(nullptr, 2, 3), -1);
}

TEST(Search, ShrinkDecisionFollowsTheWidenedRowLength) {
  // With a model that accepts every window the found rectangles depend on the face's
  // position only. 632 x 479 is searched as it is; 633 x 479 is widened to 640 and so goes
  // through the shrink path, where factor 1 moves the face by (v + 1) / 1 and the image
  // grows to 641 x 480: the rectangles come out one pixel further right and down.
  Positioner pos(pupiltest::acceptAllModel());
  const FaceRect face{200, 100, 400, 340, 0, 0};
  EyePositionResult a, b;
  const std::vector<uint8_t> img632(632 * 479, 90), img633(633 * 479, 90);
  ASSERT_EQ(FindPupils(&a, pos.p, img632.data(), 632, 479, face), 0);
  ASSERT_EQ(FindPupils(&b, pos.p, img633.data(), 633, 479, face), 0);
  EXPECT_EQ(b.firstX, a.firstX + 1);
  EXPECT_EQ(b.firstY, a.firstY + 1);
  EXPECT_EQ(b.secondX, a.secondX + 1);
  EXPECT_EQ(b.firstWidth, a.firstWidth);
  EXPECT_EQ(b.pairScore, 33);
  // 640 x 480 is shrunk by 2: the same face searched at half size, coordinates doubled.
  const std::vector<uint8_t> img640(640 * 480, 90), img320(320 * 240, 90);
  EyePositionResult c, d;
  ASSERT_EQ(FindPupils(&c, pos.p, img640.data(), 640, 480, FaceRect{219, 119, 419, 359, 0, 0}), 0);
  ASSERT_EQ(FindPupils(&d, pos.p, img320.data(), 320, 240, FaceRect{110, 60, 210, 180, 0, 0}), 0);
  EXPECT_EQ(c.firstWidth, 2 * d.firstWidth);
  EXPECT_EQ(c.firstHalfWidth, d.firstWidth);
}

TEST(ResultRecord, CentresAndWidthsFromTheFoundRectangles) {
  // First eye (100, 80, 124, 104): centre (112, 92), width 24, half width 12. An odd width
  // halves by integer division; a negative centre shifts arithmetically; the pair score
  // truncates toward zero and saturates.
  EyePairResult r;
  InitEyePairResult(&r);
  r.first = Rect{100, 80, 124, 104};
  r.second = Rect{-8, 81, 17, 107};
  struct Case {
    double pairScore;
    int32_t expected;
  };
  const Case cases[] = {{12.9, 12}, {-3.9, -3}, {1e12, INT32_MAX}, {-1e12, INT32_MIN}, {NAN, 0}};
  for (const Case& c : cases) {
    r.pairScore = c.pairScore;
    const EyePositionResult o = ToPositionResult(r, true);
    EXPECT_EQ(o.firstX, 112);
    EXPECT_EQ(o.firstY, 92);
    EXPECT_EQ(o.firstWidth, 24);
    EXPECT_EQ(o.firstHalfWidth, 12);
    EXPECT_EQ(o.secondX, 5);   // (-8 + 17 + 1) >> 1
    EXPECT_EQ(o.secondY, 94);  // (81 + 107 + 1) >> 1
    EXPECT_EQ(o.secondWidth, 25);
    EXPECT_EQ(o.secondHalfWidth, 12);
    EXPECT_EQ(o.pairScore, c.expected) << c.pairScore;
  }
  const EyePositionResult none = ToPositionResult(r, false);
  const EyePositionResult zeros{0, 0, 0, 0, 0, 0, 0, 0, INT32_MIN};
  EXPECT_EQ(std::memcmp(&none, &zeros, sizeof none), 0);
  EXPECT_EQ(CentreOf(-5, -2), -3);  // arithmetic shift: (-6) >> 1
}
