#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "cascade.h"
#include "test_models.h"

using namespace pupil;
using pupiltest::cascade;
using pupiltest::constStage;

namespace {

IntegralImages flatIntegral(int w, int h, uint8_t v) {
  std::vector<uint8_t> img(size_t(w * h), v);
  IntegralImages ii;
  EXPECT_TRUE(BuildIntegralImages(img.data(), w, h, &ii));
  return ii;
}

}  // namespace

TEST(CascadeStream, RoundTripKeepsEveryField) {
  auto m = pupiltest::acceptAllModel();
  m->cascades[1].stages[2].nesting.minimum = -1.5;
  m->cascades[1].stages[2].nesting.scale = 2.25;
  m->cascades[1].stages[2].nesting.values = {0.5, -0.25, 3.0};
  m->cascades[1].stages[2].weaks[0].offset = 0.125;
  m->cascades[1].stages[2].weaks[0].table = {1, 2, 3, 4};
  m->cascades[1].stages[2].weaks[0].lastBin = 3;
  const std::vector<uint8_t> bytes = SerializeCascadeModels(*m);
  ModelSet back;
  ASSERT_TRUE(ParseCascadeModels(bytes.data(), bytes.size(), &back));
  ASSERT_EQ(back.cascadeCount, 7);
  EXPECT_EQ(SerializeCascadeModels(back), bytes);
  const Stage& s = back.cascades[1].stages[2];
  EXPECT_EQ(s.nesting.lastIndex, 2);
  EXPECT_EQ(s.nesting.values[2], 3.0);
  EXPECT_EQ(s.weaks[0].lastBin, 3);
  EXPECT_EQ(s.weaks[0].table[3], 4.0);
  EXPECT_EQ(back.cascades[6].width, 28);
  EXPECT_EQ(back.cascades[6].height, 16);
  // Bytes after the last cascade are ignored.
  std::vector<uint8_t> longer = bytes;
  longer.insert(longer.end(), {1, 2, 3});
  EXPECT_TRUE(ParseCascadeModels(longer.data(), longer.size(), &back));
}

TEST(CascadeStream, EveryTruncationFails) {
  const std::vector<uint8_t> bytes = SerializeCascadeModels(*pupiltest::acceptAllModel(1, 1, 1));
  for (size_t n = 0; n < bytes.size(); ++n) {
    ModelSet out;
    EXPECT_FALSE(ParseCascadeModels(bytes.data(), n, &out)) << "prefix of " << n << " bytes";
    EXPECT_TRUE(out.cascades.empty());
  }
}

TEST(CascadeStream, CountsAndRectanglesThatDoNotFitFail) {
  auto base = *pupiltest::acceptAllModel(1, 1, 1);
  struct Case {
    const char* what;
    void (*mutate)(ModelSet&);
  };
  const Case cases[] = {
      {"rectangle right of the window", [](ModelSet& m) { m.cascades[0].stages[0].weaks[0].rects[0].x1 = 25; }},
      {"rectangle above the window", [](ModelSet& m) { m.cascades[0].stages[0].weaks[0].rects[0].y0 = -1; }},
      {"inverted rectangle", [](ModelSet& m) { m.cascades[0].stages[0].weaks[0].rects[0].x0 = 3; }},
      {"zero window", [](ModelSet& m) { m.cascades[2].width = 0; }},
  };
  for (const Case& c : cases) {
    ModelSet m = base;
    c.mutate(m);
    const std::vector<uint8_t> bytes = SerializeCascadeModels(m);
    ModelSet out;
    EXPECT_FALSE(ParseCascadeModels(bytes.data(), bytes.size(), &out)) << c.what;
  }
  // Counts patched in the stream: cascade count, stage count, weak count, rectangle count,
  // nesting last index, each negative or far beyond the bytes that follow.
  const std::vector<uint8_t> good = SerializeCascadeModels(base);
  const size_t offsets[] = {0, 4 + 8, 4 + 12, 4 + 12 + 4 + 8 + 16};
  for (size_t off : offsets)
    for (int32_t v : {-1, -100, 0x7fffffff}) {
      std::vector<uint8_t> b = good;
      std::memcpy(&b[off], &v, 4);
      ModelSet out;
      EXPECT_FALSE(ParseCascadeModels(b.data(), b.size(), &out)) << "offset " << off << " value " << v;
    }
  EXPECT_FALSE(ParseCascadeModels(nullptr, 100, nullptr));
}

TEST(CascadeEvaluation, FlatWindowNormaliserAndBin) {
  const IntegralImages ii = flatIntegral(24, 32, 77);
  const double n = WindowNormaliser(ii, 24, 32, 0, 0);
  EXPECT_DOUBLE_EQ(n, 1e15);
  // Weighted areas cancel: f = 0, so v = -offset x scale.
  WeakClassifier w = pupiltest::constWeak(0);
  w.offset = 0.75;
  w.scale = 1.0;
  w.lastBin = 63;
  w.table.assign(64, 0.0);
  for (int i = 0; i < 64; ++i) w.table[size_t(i)] = i;
  EXPECT_EQ(WeakOutput(ii, 0, 0, n, w), 0.0);  // v = -0.75 -> -1 -> clamped to 0
  w.offset = -10.4;
  EXPECT_EQ(WeakOutput(ii, 0, 0, n, w), 10.0);
  // A rectangle that does not cancel on a flat window: f x 1e15 is huge, never undefined.
  w.rects = {{1, 0, 0, 24, 32}, {0, 0, 0, 1, 1}};
  EXPECT_EQ(WeakOutput(ii, 0, 0, n, w), 63.0);
  w.rects = {{-1, 0, 0, 24, 32}, {0, 0, 0, 1, 1}};
  EXPECT_EQ(WeakOutput(ii, 0, 0, n, w), 0.0);
}

TEST(CascadeEvaluation, BinRounding) {
  struct Case {
    double v;
    int bin;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {{-0.5, 0},  {-0.49, 0},  {0.49, 0},   {0.5, 1},  {62.49, 62}, {62.5, 63},
                        {63.5, 63}, {1e300, 63}, {-1e300, 0}, {inf, 63}, {-inf, 0},   {std::nan(""), 0}};
  for (const Case& c : cases) EXPECT_EQ(RoundClampIndex(c.v, 63), c.bin) << c.v;
  NestingTable t;
  EXPECT_EQ(LookupNestingTable(t, 5.0), 0.0);  // no values
  t.minimum = -1;
  t.scale = 2;
  t.lastIndex = 2;
  t.values = {10, 20, 30};
  EXPECT_EQ(LookupNestingTable(t, -1.0), 10.0);
  EXPECT_EQ(LookupNestingTable(t, -0.75), 20.0);  // 0.5 -> 1
  EXPECT_EQ(LookupNestingTable(t, 100.0), 30.0);
}

TEST(CascadeEvaluation, TrunkMarginsOfTheLastStages) {
  const IntegralImages ii = flatIntegral(28, 16, 10);
  std::vector<Stage> st;
  st.push_back(constStage(1.0, 0.5));
  for (int i = 1; i < 34; ++i) st.push_back(constStage(2.0, 1.0));  // margin 1 each
  st[5] = constStage(0.0, 1.0);                                     // margin -1: rejects only when stage 5 may reject
  CascadeModel c = cascade(28, 16, st);
  double score = 0;
  // k = stage count: only stage 0 can reject; stages 1 to 33 are summed.
  EXPECT_EQ(EvaluateTrunk(&score, ii, 0, 0, &c, 34, 34), 1);
  EXPECT_DOUBLE_EQ(score, 32 - 1);
  EXPECT_EQ(EvaluateTrunk(&score, ii, 0, 0, &c, 34, 4), 0);
  EXPECT_EQ(EvaluateTrunk(&score, ii, 0, 0, &c, 5, 4), 1);  // stage 5 not reached
  EXPECT_DOUBLE_EQ(score, 4);
  // A count past the stages is capped, a missing cascade or a window off the image fails.
  EXPECT_EQ(EvaluateTrunk(&score, ii, 0, 0, &c, 1000, 1000), 1);
  EXPECT_EQ(EvaluateTrunk(&score, ii, 0, 0, nullptr, 34, 4), -1);
  EXPECT_EQ(EvaluateTrunk(&score, ii, 1, 0, &c, 34, 4), -1);
  c.stages[0] = constStage(0.0, 0.5);
  EXPECT_EQ(EvaluateTrunk(&score, ii, 0, 0, &c, 34, 34), 0);
  EXPECT_EQ(score, 0.0);
}

TEST(CascadeEvaluation, BranchesAndTheirResults) {
  const IntegralImages ii = flatIntegral(24, 32, 10);
  // Nesting: each branch stage starts from the previous sum looked up in its table, which
  // here returns the previous sum's integer value (0..40).
  auto nested = [](double sum, double thr) {
    Stage s = constStage(sum, thr);
    s.nesting.minimum = 0;
    s.nesting.scale = 1;
    s.nesting.lastIndex = 40;
    s.nesting.values.resize(41);
    for (int i = 0; i <= 40; ++i) s.nesting.values[size_t(i)] = i;
    return s;
  };
  CascadeModel trunk = cascade(24, 32, {constStage(3, 0), nested(2, 0)});  // trunk sum 3 + 2 = 5
  CascadeModel a = cascade(24, 32, {nested(1, 5.5), nested(1, 100)});      // 6 passes, 7 fails
  CascadeModel b = cascade(24, 32, {nested(1, 5.5)});                      // from 5: 6 passes
  CascadeGroup g{&trunk, &a, &b};
  double score = -1;
  // Branch B starts from the trunk's sum (5), not from branch A's (6).
  EXPECT_EQ(EvaluateTrunkAndBranches(&score, ii, 0, 0, &g, 2, 2, 1, 4), 2);
  EXPECT_DOUBLE_EQ(score, 0.5);
  b.stages[0].threshold = 6.5;
  EXPECT_EQ(EvaluateTrunkAndBranches(&score, ii, 0, 0, &g, 2, 2, 1, 4), 0);
  EXPECT_EQ(score, 0.0);
  // Branch A passing its first stage only.
  EXPECT_EQ(EvaluateTrunkAndBranches(&score, ii, 0, 0, &g, 2, 1, 1, 4), 1);
  EXPECT_DOUBLE_EQ(score, 0.5);
  // A branch A that stops with an empty (or missing) branch B gives branch B with score 0.
  score = -1;
  EXPECT_EQ(EvaluateTrunkAndBranches(&score, ii, 0, 0, &g, 2, 2, 0, 4), 2);
  EXPECT_EQ(score, 0.0);
  CascadeGroup noB{&trunk, &a, nullptr};
  score = -1;
  EXPECT_EQ(EvaluateCascade(&score, ii, 0, 0, &noB, 2, 2, 5, 4), 2);
  EXPECT_EQ(score, 0.0);
  // Trunk rejections.
  trunk.stages[1].threshold = 100;
  EXPECT_EQ(EvaluateTrunkAndBranches(&score, ii, 0, 0, &g, 2, 2, 1, 4), -2);
  trunk.stages[0].threshold = 100;
  EXPECT_EQ(EvaluateTrunkAndBranches(&score, ii, 0, 0, &g, 2, 2, 1, 4), -1);
  EXPECT_EQ(EvaluateTrunkAndBranches(&score, ii, 0, 0, nullptr, 2, 2, 1, 4), -3);
  // Without branch counts the trunk alone decides.
  trunk.stages[0].threshold = 0;
  trunk.stages[1].threshold = 0;
  EXPECT_EQ(EvaluateCascade(&score, ii, 0, 0, &g, 2, 0, 0, 2), 1);
  EXPECT_DOUBLE_EQ(score, 5.0);
}

TEST(CascadeEvaluation, IntegralImagesAndRectSum) {
  const uint8_t img[6] = {1, 2, 3, 4, 5, 6};  // 3 x 2
  IntegralImages ii;
  ASSERT_TRUE(BuildIntegralImages(img, 3, 2, &ii));
  EXPECT_EQ(RectSum(ii.sum.data(), 3, 0, 0, 3, 2), 21.0);
  EXPECT_EQ(RectSum(ii.sum.data(), 3, 1, 1, 3, 2), 11.0);
  EXPECT_EQ(RectSum(ii.squared.data(), 3, 0, 0, 2, 2), 1 + 4 + 16 + 25.0);
  EXPECT_FALSE(BuildIntegralImages(nullptr, 3, 2, &ii));
  EXPECT_FALSE(BuildIntegralImages(img, 0, 2, &ii));
}

TEST(CascadeGroups, Kinds) {
  auto m = pupiltest::acceptAllModel();
  CascadeGroup g;
  ASSERT_TRUE(GetCascadeGroup(*m, 2, &g));
  EXPECT_EQ(g.trunk, &m->cascades[3]);
  EXPECT_EQ(g.branchB, &m->cascades[5]);
  ASSERT_TRUE(GetCascadeGroup(*m, 4, &g));
  EXPECT_EQ(g.trunk, &m->cascades[6]);
  EXPECT_EQ(g.branchA, nullptr);
  EXPECT_FALSE(GetCascadeGroup(*m, 3, &g));
  m->cascades.resize(6);
  EXPECT_FALSE(GetCascadeGroup(*m, 4, &g));
}
