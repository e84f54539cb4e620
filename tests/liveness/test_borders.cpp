// Eyes and faces along all four frame borders, degenerate and inverted boxes, tiny
// faces and small frames, through the export with the built models: every call counts
// as one analysed frame of the running attempt and, while the clock stands still, leaves
// it undecided (the sanitizer build checks that nothing reads outside a buffer).
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "Nictora.h"
#include "nictora_internal.h"
#include "platform/clock.h"

namespace {

NictoraHandle builtModels() {
  std::string d = SENTROVA_MODEL_DIR, p[5];
  for (int k = 0; k < 5; ++k) p[k] = d + "/QuvoModel" + std::to_string(k) + ".dat";
  return InitBlinkModel(p[0].c_str(), p[1].c_str(), p[2].c_str(), p[3].c_str(), p[4].c_str());
}

struct Frames {
  int W, H;
  std::vector<uint8_t> a, b;  // exactly W x H: any read past the end is caught
  Frames(int w, int h) : W(w), H(h), a(size_t(w) * h), b(size_t(w) * h) {
    std::mt19937 rng(11);
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = uint8_t(rng() % 256);
      b[i] = uint8_t((a[i] + rng() % 40) % 256);
    }
  }
};

void call(NictoraHandle h, const Frames& f, NictoraEyeRecord e, NictoraFaceRect face, int level,
          const uint8_t* norm = nullptr) {
  int32_t hint = -1, status = -1;
  uint8_t flag = 0;
  ASSERT_EQ(DetectAliveStatus(h, 1, 0, &hint, &flag, &status, f.a.data(), f.b.data(), f.W, f.H, e, face, norm, 112, 144,
                              level, nullptr),
            0);
  // The fake clock never moves, so the decision gate stays shut: undecided, hint 0.
  ASSERT_EQ(status, -1);
  ASSERT_EQ(hint, 0);
  ASSERT_TRUE(flag == 0 || flag == 1);
}

int analysedFrames(NictoraHandle h) { return static_cast<nictora::CBlinkDetection*>(h)->session.n; }

NictoraEyeRecord eyesAt(int x1, int y1, int x2, int y2, int w) {
  return NictoraEyeRecord{x1, y1, w, w / 2, x2, y2, w, w / 2, {0, 0, 0}};
}

}  // namespace

TEST(NictoraBorders, EyesAndFacesSweptAlongEveryBorder) {
  platform::ScopedFakeClock clock;
  NictoraHandle h = builtModels();
  ASSERT_NE(h, nullptr);
  Frames f(640, 480);
  int32_t hint, status;
  uint8_t flag;
  DetectAliveStatus(h, 0, 1, &hint, &flag, &status, f.a.data(), f.b.data(), 640, 480, eyesAt(0, 0, 0, 0, 0),
                    NictoraFaceRect{0, 0, 0, 0, {0, 0}}, nullptr, 112, 144, 2, nullptr);
  const int offsets[] = {-120, -30, -1, 0, 4, 10, 14, 22, 35};
  for (int d : offsets) {
    // Eye pairs near the left, right, top and bottom borders, with faces around them.
    const int L = d, R = 639 - d, T = d, B = 479 - d;
    call(h, f, eyesAt(L, 240, L + 100, 240, 45), NictoraFaceRect{L - 60, 160, L + 160, 400, {0, 0}}, 2);
    call(h, f, eyesAt(R - 100, 240, R, 240, 45), NictoraFaceRect{R - 160, 160, R + 60, 400, {0, 0}}, 3);
    call(h, f, eyesAt(270, T, 370, T, 45), NictoraFaceRect{210, T - 80, 430, T + 140, {0, 0}}, 4);
    call(h, f, eyesAt(270, B, 370, B, 45), NictoraFaceRect{210, B - 80, 430, B + 140, {0, 0}}, 1);
    // Face boxes touching or crossing each edge with the eyes inside the frame.
    call(h, f, eyesAt(270, 200, 370, 200, 45), NictoraFaceRect{d, 100, 400, 400, {0, 0}}, 2);
    call(h, f, eyesAt(270, 200, 370, 200, 45), NictoraFaceRect{200, 100, 640 - d, 400, {0, 0}}, 2);
    call(h, f, eyesAt(270, 200, 370, 200, 45), NictoraFaceRect{200, d, 440, 400, {0, 0}}, 2);
    call(h, f, eyesAt(270, 200, 370, 200, 45), NictoraFaceRect{200, 100, 440, 480 - d, {0, 0}}, 2);
  }
  EXPECT_EQ(analysedFrames(h), 1 + 8 * 9);  // the resetting call and the sweep
  ReleaseBlinkModel(h);
}

TEST(NictoraBorders, DegenerateBoxesAndTinyFaces) {
  platform::ScopedFakeClock clock;
  NictoraHandle h = builtModels();
  ASSERT_NE(h, nullptr);
  Frames f(640, 480);
  std::vector<uint8_t> norm(112 * 144, 90);
  const NictoraEyeRecord eyes[] = {
      eyesAt(300, 200, 300, 200, 45),                       // both eyes on one spot
      eyesAt(370, 200, 270, 200, 45),                       // eyes swapped
      eyesAt(270, 200, 370, 200, 0),                        // zero width
      eyesAt(270, 200, 370, 200, -40),                      // negative width
      eyesAt(270, 200, 370, 200, 4),                        // tiny eyes
      eyesAt(270, 200, 370, 200, 2000),                     // huge eyes
      eyesAt(INT_MAX, INT_MIN, INT_MIN, INT_MAX, INT_MAX),  // absurd values
      NictoraEyeRecord{270, 200, 45, -5, 370, 200, 45, INT_MIN, {0, 0, 0}},
  };
  const NictoraFaceRect faces[] = {{200, 100, 440, 400, {0, 0}},
                                   {300, 300, 300, 300, {0, 0}},
                                   {440, 400, 200, 100, {0, 0}},
                                   {310, 210, 312, 213, {0, 0}},
                                   {0, 0, 640, 480, {0, 0}},
                                   {INT_MIN, INT_MIN, INT_MAX, INT_MAX, {0, 0}},
                                   {INT_MAX, INT_MAX, INT_MIN, INT_MIN, {0, 0}}};
  for (const auto& e : eyes)
    for (const auto& fc : faces)
      for (int level : {1, 2}) call(h, f, e, fc, level, norm.data());
  EXPECT_EQ(analysedFrames(h), 8 * 7 * 2);
  ReleaseBlinkModel(h);
}

TEST(NictoraBorders, SmallFramesAndFrameSizesNotMultipleOfFour) {
  platform::ScopedFakeClock clock;
  NictoraHandle h = builtModels();
  ASSERT_NE(h, nullptr);
  for (auto [w, hgt] : {std::pair{64, 48}, std::pair{30, 20}, std::pair{642, 481}, std::pair{1, 1}}) {
    Frames f(w, hgt);
    call(h, f, eyesAt(w / 3, hgt / 2, 2 * w / 3, hgt / 2, w / 4), NictoraFaceRect{0, 0, w, hgt, {0, 0}}, 2);
    call(h, f, eyesAt(w / 3, hgt / 2, 2 * w / 3, hgt / 2, w / 4), NictoraFaceRect{-5, -5, w + 5, hgt + 5, {0, 0}}, 1);
  }
  Frames f(640, 480);
  int32_t hint = -1, status = -1;
  uint8_t flag = 0;
  // Missing frames or sizes: a frame without evidence, not a crash.
  EXPECT_EQ(
      DetectAliveStatus(h, 1, 0, &hint, &flag, &status, nullptr, nullptr, 640, 480, eyesAt(270, 200, 370, 200, 45),
                        NictoraFaceRect{200, 100, 440, 400, {0, 0}}, nullptr, 112, 144, 2, nullptr),
      0);
  EXPECT_EQ(
      DetectAliveStatus(h, 1, 0, &hint, &flag, &status, f.a.data(), f.b.data(), 0, -3, eyesAt(270, 200, 370, 200, 45),
                        NictoraFaceRect{200, 100, 440, 400, {0, 0}}, nullptr, 0, 0, 2, nullptr),
      0);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(analysedFrames(h), 4 * 2 + 2);
  ReleaseBlinkModel(h);
}
