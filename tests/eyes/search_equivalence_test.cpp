// The eye search's fast path against its straightforward path (ScanPyramid on copied band
// halves, the whole frame shrunk): on every shared face image, with several face boxes,
// turns, steps and stage limits, both must give the same return codes, eyes, scores and
// candidate lists, bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "face_data.h"
#include "positioner.h"
#include "search.h"

using namespace pupil;

namespace {

struct Sample {
  std::string name;
  cv::Mat grey;
  FaceRect face{};
};

std::vector<Sample> loadFaces() {
  std::vector<Sample> out;
  for (const pupiltool::FaceSample& f : pupiltool::LoadFaceSet(std::string(SENTROVA_DATA_DIR) + "/faces")) {
    Sample s;
    s.name = f.set + "/" + f.name;
    s.grey = f.grey;
    s.face = FaceRect{f.face.x, f.face.y, f.face.x + f.face.width, f.face.y + f.face.height, 0, 0};
    out.push_back(std::move(s));
  }
  return out;
}

std::shared_ptr<const ModelSet> shippedModel() {
  std::ifstream in(std::string(SENTROVA_MODEL_DIR) + "/pupilfinder_model.bin", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseSharedModel(bytes.data(), bytes.size());
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

::testing::AssertionResult sameLists(const CandidateList& a, const CandidateList& b) {
  if (a.count != b.count) return ::testing::AssertionFailure() << "counts " << a.count << " vs " << b.count;
  for (int i = 0; i < a.count; ++i) {
    const EyeCandidate &x = a.items[size_t(i)], &y = b.items[size_t(i)];
    if (x.valid != y.valid || x.x0 != y.x0 || x.y0 != y.y0 || x.x1 != y.x1 || x.y1 != y.y1 ||
        !sameBits(x.score, y.score) || x.mergeCount != y.mergeCount || !sameBits(x.fx0, y.fx0) ||
        !sameBits(x.fy0, y.fy0) || !sameBits(x.fx1, y.fx1) || !sameBits(x.fy1, y.fy1) || x.kind != y.kind)
      return ::testing::AssertionFailure() << "candidate " << i << " differs";
  }
  return ::testing::AssertionSuccess();
}

class Pair {
 public:
  explicit Pair(const std::shared_ptr<const ModelSet>& m) : fast(CreatePositioner(m)), ref(CreatePositioner(m)) {
    if (ref) ref->params.referenceSearch = true;
  }
  ~Pair() {
    DestroyPositioner(fast);
    DestroyPositioner(ref);
  }
  bool ok() const { return fast && ref; }
  // Runs both searches; counts the calls that found eyes.
  void compare(const std::string& what, const uint8_t* img, int w, int h, const FaceRect& f, int angle) {
    EyePairResult a, b;
    const int ra = LocateEyes(&fast->params, &a, f.left, f.top, f.right, f.bottom, img, w, h, angle, true);
    const int rb = LocateEyes(&ref->params, &b, f.left, f.top, f.right, f.bottom, img, w, h, angle, true);
    ++calls;
    found += ra == 1;
    ASSERT_EQ(ra, rb) << what;
    ASSERT_TRUE(sameBits(a.pairScore, b.pairScore) && sameBits(a.firstScore, b.firstScore) &&
                sameBits(a.secondScore, b.secondScore))
        << what;
    ASSERT_TRUE(a.first.x0 == b.first.x0 && a.first.y0 == b.first.y0 && a.first.x1 == b.first.x1 &&
                a.first.y1 == b.first.y1 && a.second.x0 == b.second.x0 && a.second.y0 == b.second.y0 &&
                a.second.x1 == b.second.x1 && a.second.y1 == b.second.y1)
        << what;
    ASSERT_TRUE(sameLists(fast->params.firstList, ref->params.firstList)) << what << " first list";
    ASSERT_TRUE(sameLists(fast->params.secondList, ref->params.secondList)) << what << " second list";
    ASSERT_TRUE(sameLists(fast->params.pairList, ref->params.pairList)) << what << " pair list";
  }
  void findPupils(const std::string& what, const uint8_t* img, int w, int h, const FaceRect& f) {
    EyePositionResult a{}, b{};
    const int ra = FindPupils(&a, fast, img, w, h, f), rb = FindPupils(&b, ref, img, w, h, f);
    ASSERT_EQ(ra, rb) << what;
    ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << what;
  }
  CEyePositionClass* fast;
  CEyePositionClass* ref;
  int calls = 0, found = 0;
};

const std::vector<Sample>& faces() {
  static const std::vector<Sample> f = loadFaces();
  return f;
}

}  // namespace

TEST(SearchEquivalence, EveryFaceImageGivesTheReferenceResults) {
  const auto& all = faces();
  ASSERT_GT(all.size(), 400u);
  auto model = shippedModel();
  ASSERT_NE(model, nullptr);
  Pair pair(model);
  ASSERT_TRUE(pair.ok());
  for (size_t i = 0; i < all.size(); ++i) {
    const Sample& s = all[i];
    const int w = s.grey.cols, h = s.grey.rows;
    const FaceRect& f = s.face;
    const int fw = f.right - f.left, fh = f.bottom - f.top;
    pair.compare(s.name, s.grey.data, w, h, f, 0);
    // The rest on a share of the images, to keep the test quick.
    if (i % 8 != 0) continue;
    pair.findPupils(s.name, s.grey.data, w, h, f);
    // Boxes moved and resized, as a face detector's boxes are.
    const FaceRect moved[] = {{f.left + fw / 10, f.top + fh / 8, f.right + fw / 10, f.bottom + fh / 8, 0, 0},
                              {f.left - fw / 6, f.top - fh / 6, f.right + fw / 6, f.bottom + fh / 6, 0, 0},
                              {f.left + fw / 8, f.top + fh / 8, f.right - fw / 8, f.bottom - fh / 8, 0, 0}};
    for (const FaceRect& m : moved) pair.compare(s.name + " moved box", s.grey.data, w, h, m, 0);
    pair.compare(s.name + " turned", s.grey.data, w, h, f, int(i / 8 % 12));
    // An odd width: the frame is searched from a row-widened copy.
    const int cw = w - 3;
    std::vector<uint8_t> crop(size_t(cw) * size_t(h));
    for (int y = 0; y < h; ++y) std::memcpy(&crop[size_t(y) * size_t(cw)], s.grey.ptr(y), size_t(cw));
    pair.findPupils(s.name + " odd width", crop.data(), cw, h, f);
    pair.compare(s.name + " odd width", crop.data(), cw, h, f, 0);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Most searches find eyes, so the comparison covers the whole path.
  EXPECT_GT(pair.found, pair.calls / 2);
}

TEST(SearchEquivalence, LargeFramesStepsAndStageLimits) {
  const auto& all = faces();
  ASSERT_GT(all.size(), 400u);
  auto model = shippedModel();
  ASSERT_NE(model, nullptr);
  // Stage limits that leave out branches (the trunk alone, or branch B alone), a short
  // trunk, and coarser steps.
  struct Setting {
    const char* name;
    int limits[6];
    int xStep, yStep;
  };
  const Setting settings[] = {{"steps", {-1, -1, -1, -1, -1, -1}, 2, 3},
                              {"trunk only", {-1, 0, 0, -1, 0, 0}, 1, 1},
                              {"branch B only", {2, 0, -1, 3, 0, -1}, 1, 1},
                              {"short branches", {1, 3, 2, 2, 4, 1}, 1, 1},
                              {"no branch B", {-1, -1, 0, -1, -1, 0}, 1, 1}};
  for (const Setting& st : settings) {
    Pair pair(model);
    ASSERT_TRUE(pair.ok());
    for (CEyePositionClass* p : {pair.fast, pair.ref}) {
      for (int j = 0; j < 6; ++j)
        if (st.limits[j] >= 0) p->params.stageLimit[j] = st.limits[j];
      SetSteps(p, st.xStep, st.yStep);
    }
    for (size_t i = 0; i < all.size(); i += 7) {
      const Sample& s = all[i];
      pair.compare(s.name + " " + st.name, s.grey.data, s.grey.cols, s.grey.rows, s.face, 0);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // A frame larger than 640 x 480 (shrunk by 4 before the search), face in the middle.
  Pair pair(model);
  ASSERT_TRUE(pair.ok());
  for (size_t i = 0; i < all.size(); i += 11) {
    const Sample& s = all[i];
    cv::Mat big(1080, 1920, CV_8U, cv::Scalar(70));
    cv::Mat scaled;
    cv::resize(s.grey, scaled, cv::Size(), 1.5, 1.5, cv::INTER_LINEAR);
    const int ox = 1920 / 2 - scaled.cols / 2, oy = 1080 / 2 - scaled.rows / 2;
    scaled.copyTo(big(cv::Rect(ox, oy, scaled.cols, scaled.rows)));
    const FaceRect f{ox + int(s.face.left * 1.5),
                     oy + int(s.face.top * 1.5),
                     ox + int(s.face.right * 1.5),
                     oy + int(s.face.bottom * 1.5),
                     0,
                     0};
    pair.compare(s.name + " large frame", big.data, big.cols, big.rows, f, 0);
    pair.findPupils(s.name + " large frame", big.data, big.cols, big.rows, f);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The fast scan's nesting arithmetic: every stage after the first gets a table whose value
// depends on the previous stage's sum (clamped at both ends for the sums the model
// reaches), so a fault in the lookup, its rounding or its clamp changes the results.
TEST(SearchEquivalence, LongNestingTablesCarryThePreviousSum) {
  const auto& all = faces();
  ASSERT_GT(all.size(), 400u);
  auto shipped = shippedModel();
  ASSERT_NE(shipped, nullptr);
  ModelSet copy;
  copy.cascadeCount = shipped->cascadeCount;
  copy.cascades = shipped->cascades;
  // Tables that carry a sum already get a small wiggle (so that the model still finds
  // eyes); tables of zeros become a gentle ramp.
  for (CascadeModel& c : copy.cascades)
    for (size_t i = 1; i < c.stages.size(); ++i) {
      NestingTable& n = c.stages[i].nesting;
      bool carries = false;
      for (double v : n.values) carries = carries || v != 0.0;
      if (carries) {
        for (size_t j = 0; j < n.values.size(); ++j) n.values[j] += (j % 3 == 0 ? 0.011 : 0.0) - 0.004;
        continue;
      }
      n.minimum = -1.7;
      n.scale = 9.3;
      n.lastIndex = 32;
      n.values.resize(33);
      for (int j = 0; j <= 32; ++j) n.values[size_t(j)] = 0.02 * (j - 12) + (j % 3 == 0 ? 0.011 : 0.0);
    }
  const auto serialised = SerializeCascadeModels(copy);
  auto nested = ParseSharedModel(serialised.data(), serialised.size());
  ASSERT_NE(nested, nullptr);
  Pair pair(nested);
  ASSERT_TRUE(pair.ok());
  CEyePositionClass* plain = CreatePositioner(shipped);
  ASSERT_NE(plain, nullptr);
  int differ = 0;
  for (size_t i = 0; i < all.size(); i += 3) {
    const Sample& s = all[i];
    pair.compare(s.name + " nested", s.grey.data, s.grey.cols, s.grey.rows, s.face, 0);
    if (::testing::Test::HasFatalFailure()) break;
    EyePairResult r;
    LocateEyes(&plain->params, &r, s.face.left, s.face.top, s.face.right, s.face.bottom, s.grey.data, s.grey.cols,
               s.grey.rows, 0, true);
    differ += !sameLists(plain->params.firstList, pair.fast->params.firstList);
  }
  DestroyPositioner(plain);
  // The tables are consulted: the candidates differ from those of the shipped tables.
  EXPECT_GT(differ, 0);
  EXPECT_GT(pair.found, 0);
}

// Every face through the fast scan with its AVX2 loops switched on or off, against the
// reference.
namespace {
void scanEveryFaceWith(bool vectorised) {
  const auto& all = faces();
  ASSERT_GT(all.size(), 400u);
  auto model = shippedModel();
  ASSERT_NE(model, nullptr);
  struct Restore {
    bool was = FastScanVectorised();
    ~Restore() { SetFastScanVectorised(was); }
  } restore;
  EXPECT_EQ(SetFastScanVectorised(vectorised), vectorised);
  Pair pair(model);
  ASSERT_TRUE(pair.ok());
  for (size_t i = 0; i < all.size(); ++i) {
    const Sample& s = all[i];
    pair.compare(s.name, s.grey.data, s.grey.cols, s.grey.rows, s.face, int(i % 3 == 0 ? i / 3 % 12 : 0));
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(pair.found, pair.calls / 2);
}
}  // namespace

// The fast scan's one-window-at-a-time loops, which run where the processor lacks AVX2,
// against the reference on every face (on such a processor this repeats the first test).
TEST(SearchEquivalence, ScalarScanLoopsGiveTheReferenceResults) { scanEveryFaceWith(false); }

// The AVX2 loops where the processor has them but the dispatch was capped below them (the
// first test runs them otherwise).
TEST(SearchEquivalence, VectorScanLoopsGiveTheReferenceResultsUnderACap) {
  if (FastScanVectorised()) GTEST_SKIP() << "the dispatch runs the AVX2 loops: the first test covers them";
  if (!platform::cpuHas(platform::CpuFeature::Avx2)) GTEST_SKIP() << "the processor has no AVX2";
  scanEveryFaceWith(true);
}

// The dispatch's start follows the cap: the AVX2 loops only within it.
TEST(SearchEquivalence, ScanStartsWithinTheCap) {
  using platform::CpuLevel;
  const bool avx2 = platform::cpuHas(platform::CpuFeature::Avx2);
  EXPECT_FALSE(FastScanVectorisedUnder(CpuLevel::Portable));
  EXPECT_EQ(FastScanVectorisedUnder(CpuLevel::Avx2), avx2);
  // The widest cap only where the processor has it; the scan has no AVX-512 loops of its own.
  if (!platform::cpuHas(platform::CpuFeature::Avx512f)) GTEST_SKIP() << "the processor has no AVX-512";
  EXPECT_EQ(FastScanVectorisedUnder(CpuLevel::Avx512), avx2);
}
