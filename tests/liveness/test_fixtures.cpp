// The frame-sequence fixtures, and whole attempts on them through the export.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include "Nictora.h"
#include "nictora_internal.h"
#include "liveness_fixtures.h"
#include "platform/clock.h"

using namespace nictora_fixtures;

namespace {

const std::vector<FaceSource>& faces() {
  static const std::vector<FaceSource> f = LoadFaces(SENTROVA_DATA_DIR);
  return f;
}

const FaceSource* heldOut(bool yale) {
  for (const FaceSource& s : faces())
    if (HeldOut(s) && s.yale == yale) return &s;
  return nullptr;
}

int runAttempt(const SequenceGenerator& g, int level) {
  std::string d = SENTROVA_MODEL_DIR, p[5];
  for (int k = 0; k < 5; ++k) p[k] = d + "/QuvoModel" + std::to_string(k) + ".dat";
  NictoraHandle h = InitBlinkModel(p[0].c_str(), p[1].c_str(), p[2].c_str(), p[3].c_str(), p[4].c_str());
  EXPECT_NE(h, nullptr);
  platform::ScopedFakeClock clock(1'000'000, false);
  int status = -1;
  Frame prev = g.frame(0);
  for (int i = 0; i < g.frameCount() && status == -1; ++i) {
    Frame cur = i ? g.frame(i) : prev;
    NictoraEyeRecord e;
    std::memcpy(&e, cur.eyes, sizeof e);
    NictoraFaceRect f;
    std::memcpy(&f, cur.face, sizeof f);
    int32_t hint = -1;
    uint8_t flag = 0;
    DetectAliveStatus(h, i + 1, i == 0, &hint, &flag, &status, cur.grey.data, prev.grey.data, 640, 480, e, f,
                      cur.normFace.data, 112, 144, level, nullptr);
    clock.clock().advanceMicros(66'667);
    prev = std::move(cur);
  }
  ReleaseBlinkModel(h);
  return status;
}

}  // namespace

TEST(NictoraFixtures, FacesLoadWithHeldOutSubjects) {
  ASSERT_GT(faces().size(), 400u);
  ASSERT_NE(heldOut(true), nullptr);
  ASSERT_NE(heldOut(false), nullptr);
  for (const FaceSource& s : faces()) EXPECT_EQ(s.name.find("wink"), std::string::npos);
}

TEST(NictoraFixtures, LiveSequenceBlinksAndReportsBoxes) {
  SequenceSpec spec;
  spec.frames = 30;
  spec.blinkStarts = {10};
  SequenceGenerator g(*heldOut(true), spec);
  for (int i : {0, 9, 10, 11, 12, 13, 14}) {
    Frame f = g.frame(i);
    ASSERT_EQ(f.grey.cols, 640);
    ASSERT_EQ(f.grey.rows, 480);
    ASSERT_EQ(f.normFace.cols, 112);
    ASSERT_EQ(f.normFace.rows, 144);
    // Eyes inside the face box, first eye on the left, widths from the eye distance.
    EXPECT_LT(f.face[0], f.eyes[0]);
    EXPECT_LT(f.eyes[0], f.eyes[4]);
    EXPECT_LT(f.eyes[4], f.face[2]);
    EXPECT_GT(f.eyes[1], f.face[1]);
    EXPECT_LT(f.eyes[1], f.face[3]);
    // Eye widths in the eye localiser's proportion to the eye distance (not 0.45).
    const double D = std::hypot(f.eyeCentre[1].x - f.eyeCentre[0].x, f.eyeCentre[1].y - f.eyeCentre[0].y);
    EXPECT_GT(f.eyes[2], 0.55 * D);
    EXPECT_LT(f.eyes[2], 1.0 * D);
    EXPECT_NEAR(f.eyes[3], f.eyes[2] / 2, 1);
  }
  EXPECT_EQ(g.frame(9).openness[0], 1.0f);
  EXPECT_EQ(g.frame(11).openness[0], 0.0f);
  EXPECT_EQ(g.frame(14).openness[0], 1.0f);
  // A closed eye changes the eye region, not the rest of the face.
  Frame open = g.frame(9), closed = g.frame(11);
  cv::Rect eye(open.eyes[0] - 15, open.eyes[1] - 6, 30, 12), cheek(open.eyes[0] - 15, open.eyes[1] + 50, 30, 12);
  double dEye = cv::norm(open.grey(eye), closed.grey(eye), cv::NORM_L1) / eye.area();
  double dCheek = cv::norm(open.grey(cheek), closed.grey(cheek), cv::NORM_L1) / cheek.area();
  EXPECT_GT(dEye, 3 * dCheek);
}

TEST(NictoraFixtures, YaleFacesCloseTheWinkedEyeFromTheWinkPicture) {
  int withWink = 0, yale = 0;
  for (const FaceSource& s : faces()) {
    if (!s.yale) continue;
    ++yale;
    if (s.winkEye < 0) continue;
    ++withWink;
    EXPECT_EQ(s.winkImage.size(), s.image.size());
  }
  EXPECT_GT(withWink, yale / 2);
  const FaceSource* src = nullptr;
  for (const FaceSource& s : faces())
    if (s.yale && s.winkEye >= 0 && !HeldOut(s)) src = &s;
  ASSERT_NE(src, nullptr);
  SequenceSpec spec;
  spec.frames = 20;
  spec.blinkStarts = {10};
  SequenceGenerator g(*src, spec);
  Frame open = g.frame(9), closed = g.frame(11);
  // The winked eye loses its dark pupil: the darkest pixels around it get brighter.
  const int k = src->winkEye;
  cv::Rect eye(open.eyes[4 * k] - 12, open.eyes[4 * k + 1] - 6, 24, 12);
  double minOpen, minClosed;
  cv::Mat a, b;
  cv::blur(open.grey(eye), a, cv::Size(3, 3));
  cv::blur(closed.grey(eye), b, cv::Size(3, 3));
  cv::minMaxLoc(a, &minOpen);
  cv::minMaxLoc(b, &minClosed);
  EXPECT_GT(minClosed, minOpen + 10);
}

TEST(NictoraFixtures, DroppedFramesSkipCameraFrameNumbers) {
  SequenceSpec spec;
  spec.frames = 200;
  SequenceGenerator clean(*heldOut(false), spec);
  spec.condition = Condition::Dropped;
  SequenceGenerator dropped(*heldOut(false), spec);
  int gaps[4] = {0, 0, 0, 0};
  for (int i = 1; i < 200; ++i) {
    EXPECT_EQ(clean.cameraFrameOf(i) - clean.cameraFrameOf(i - 1), 1);
    int gap = dropped.cameraFrameOf(i) - dropped.cameraFrameOf(i - 1);
    ASSERT_GE(gap, 1);
    ASSERT_LE(gap, 3);
    gaps[gap]++;
  }
  EXPECT_GT(gaps[1], 20);
  EXPECT_GT(gaps[3], 20);
  // The frame ratio of such an attempt is below 0.7.
  EXPECT_LT(199.0 / (dropped.cameraFrameOf(199) - dropped.cameraFrameOf(0)), 0.7);
  EXPECT_EQ(dropped.frame(5).cameraFrame, dropped.cameraFrameOf(5));
}

TEST(NictoraFixtures, BorderlessAttacksShowNoPhotoEdges) {
  // The photo with its margin and the screen with its bezel show edges in most frames;
  // cut out, held close, bent or filling the view they show none.
  for (Kind k : kAllKinds) {
    if (k == Kind::Live) continue;
    SequenceSpec spec;
    spec.kind = k;
    spec.frames = 12;
    spec.seed = 5;
    SequenceGenerator g(*heldOut(false), spec);
    int edges = 0;
    for (int i = 0; i < 12; i += 3) {
      Frame f = g.frame(i);
      nictora::FaceInput face{f.face[0], f.face[1], f.face[2], f.face[3]};
      edges += nictora::DetectBorderLines(face, f.grey.data, 640, 480) == 0;
    }
    if (k == Kind::Photo || k == Kind::Screen)
      EXPECT_GE(edges, 2) << KindName(k);
    else
      EXPECT_EQ(edges, 0) << KindName(k);
  }
}

TEST(NictoraFixtures, ConditionsChangeTheFramesReproducibly) {
  SequenceSpec spec;
  spec.seed = 9;
  spec.frames = 8;
  Frame base = SequenceGenerator(*heldOut(true), spec).frame(6);
  for (Condition c : kAllConditions) {
    if (c == Condition::Clean) continue;
    spec.condition = c;
    SequenceGenerator a(*heldOut(true), spec), b(*heldOut(true), spec);
    Frame fa = a.frame(6), fb = b.frame(6);
    EXPECT_EQ(cv::norm(fa.grey, fb.grey, cv::NORM_INF), 0.0) << ConditionName(c);
    EXPECT_GT(cv::norm(fa.grey, base.grey, cv::NORM_L1) / (640.0 * 480.0), 0.5) << ConditionName(c);
  }
}

TEST(NictoraFixtures, SequencesAreReproducible) {
  SequenceSpec spec;
  spec.kind = Kind::Photo;
  spec.seed = 42;
  SequenceGenerator a(*heldOut(false), spec), b(*heldOut(false), spec);
  Frame fa = a.frame(17), fb = b.frame(17);
  EXPECT_EQ(cv::norm(fa.grey, fb.grey, cv::NORM_INF), 0.0);
  EXPECT_EQ(std::memcmp(fa.eyes, fb.eyes, sizeof fa.eyes), 0);
}

TEST(NictoraFixtures, WritesFramesAndCsv) {
  SequenceSpec spec;
  spec.kind = Kind::Screen;
  spec.light = Light::Dark;
  spec.frames = 3;
  SequenceGenerator g(*heldOut(true), spec);
  std::string dir = (std::filesystem::temp_directory_path() / ("nictora_seq_" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(dir);
  std::string err;
  ASSERT_TRUE(WriteSequence(g, dir, &err)) << err;
  EXPECT_TRUE(std::filesystem::exists(dir + "/frame0002.png"));
  std::ifstream csv(dir + "/frames.csv");
  std::string line;
  int lines = 0;
  while (std::getline(csv, line)) ++lines;
  EXPECT_EQ(lines, 4);
  std::filesystem::remove_all(dir);
}

TEST(NictoraFixtures, LiveIsLiveAndPhotoIsNotAtLevelTwo) {
  SequenceSpec spec;
  spec.frames = 200;
  spec.seed = 7;
  EXPECT_EQ(runAttempt(SequenceGenerator(*heldOut(true), spec), 2), 0);
  spec.kind = Kind::Photo;
  EXPECT_EQ(runAttempt(SequenceGenerator(*heldOut(true), spec), 2), 1);
}
