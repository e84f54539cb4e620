// Attempt and verdict: the decision gate, the extension, event counting, the level
// rules with their float boundaries, and per-handle attempts, on a fake clock.
#include <gtest/gtest.h>

#include "Nictora.h"
#include "model_files.h"
#include "nictora_internal.h"
#include "platform/clock.h"

using namespace nictora_test;

namespace {

constexpr int kW = 640, kH = 480;

// A smooth frame: no edges for the border test, but regions every measure can use.
std::vector<uint8_t> smoothFrame(int shift) {
  std::vector<uint8_t> f(size_t(kW) * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) f[size_t(y) * kW + x] = uint8_t(100 + (x + y + shift) / 20);
  return f;
}

NictoraHandle handleWith(const std::string& name, double blinkValue) {
  ModelSet s = WriteModels(TempDir(name), ConstantBlinkCascade(blinkValue, 0.5), Vector(100, 0.0), Vector(100, 1.0),
                           EyeCascade(255, 0.0, -10.0), EyeCascade(255, 0.0, -10.0));
  return InitBlinkModel(s.paths[0].c_str(), s.paths[1].c_str(), s.paths[2].c_str(), s.paths[3].c_str(),
                        s.paths[4].c_str());
}

const NictoraEyeRecord kEyes{260, 200, 50, 25, 370, 200, 50, 25, {0, 0, 0}};
const NictoraFaceRect kFace{200, 120, 440, 400, {0, 0}};

struct Out {
  int ret, hint, status;
  uint8_t flag;
};

struct Runner {
  NictoraHandle h;
  std::vector<uint8_t> a = smoothFrame(0), b = smoothFrame(7);
  int calls = 0;
  Out step(int level, bool reset = false, int frameNumber = -1) {
    Out o{0, -1, -1, 0};
    const std::vector<uint8_t>& cur = calls % 2 ? b : a;
    const std::vector<uint8_t>& prev = calls % 2 ? a : b;
    o.ret = DetectAliveStatus(h, frameNumber < 0 ? 1000 + calls : frameNumber, reset, &o.hint, &o.flag, &o.status,
                              cur.data(), prev.data(), kW, kH, kEyes, kFace, nullptr, 112, 144, level, nullptr);
    ++calls;
    return o;
  }
  nictora::LivenessSession& session() { return static_cast<nictora::CBlinkDetection*>(h)->session; }
};

}  // namespace

TEST(NictoraAttempt, FirstDecisionAfterSixSecondsWithTwoBlinks) {
  platform::ScopedFakeClock clock(5'000'000, false);
  Runner r{handleWith("always", 1.0)};
  ASSERT_NE(r.h, nullptr);
  // 30 frames per second: elapsed time at call k (from 1) is (k - 1) * 33.333 ms.
  for (int k = 1; k <= 181; ++k) {
    Out o = r.step(1, k == 1);
    ASSERT_EQ(o.ret, 0);
    ASSERT_EQ(o.status, -1) << k;
    ASSERT_EQ(o.hint, 0) << k;
    clock.clock().advanceMicros(33'333);
  }
  Out o = r.step(1);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.hint, -1);  // left untouched once decided
  EXPECT_EQ(r.session().blinkEvents, 182 / 3);
  ReleaseBlinkModel(r.h);
}

TEST(NictoraAttempt, NoBlinkGetsOneExtensionOfFourSeconds) {
  platform::ScopedFakeClock clock(5'000'000, false);
  Runner r{handleWith("never", 0.0)};
  ASSERT_NE(r.h, nullptr);
  int firstDecided = 0, undecided = 0;
  for (int k = 1; k <= 400 && !firstDecided; ++k) {
    Out o = r.step(1, k == 1);
    if (o.status != -1)
      firstDecided = k;
    else
      ++undecided;
    if (k == 212) {
      EXPECT_FALSE(r.session().extensionAvailable);
    }
    if (k == 211) {
      EXPECT_TRUE(r.session().extensionAvailable);
    }
    clock.clock().advanceMicros(33'333);
  }
  // Gate first open at call 212 (7.03 s): extended; decided at 11.03 s, call 332.
  EXPECT_EQ(firstDecided, 332);
  Out o = r.step(1);  // keeps deciding after the decision, without a second extension
  EXPECT_EQ(o.status, 1);
  ReleaseBlinkModel(r.h);
}

TEST(NictoraAttempt, FewerThanSixtySixFramesNeverDecide) {
  platform::ScopedFakeClock clock(5'000'000, false);
  Runner r{handleWith("slow", 1.0)};
  for (int k = 1; k <= 65; ++k) {
    Out o = r.step(2, k == 1);
    EXPECT_EQ(o.status, -1);
    clock.clock().advanceMicros(500'000);  // far beyond 7 s of time
  }
  EXPECT_NE(r.step(2).status, -1);  // the 66th frame may decide
  ReleaseBlinkModel(r.h);
}

TEST(NictoraAttempt, EventsNeedMoreThanTwoFramesBetween) {
  platform::ScopedFakeClock clock;
  Runner r{handleWith("count", 1.0)};
  Out o = r.step(1, true);
  EXPECT_EQ(o.flag, 1);  // the frame's own result is reported even when not counted
  EXPECT_EQ(r.session().blinkEvents, 0);
  r.step(1);
  EXPECT_EQ(r.session().blinkEvents, 0);
  r.step(1);
  EXPECT_EQ(r.session().blinkEvents, 1);
  EXPECT_EQ(r.session().lastBlinkFrame, 3);
  for (int k = 4; k <= 10; ++k) r.step(1);
  EXPECT_EQ(r.session().blinkEvents, 3);  // frames 3, 6, 9
  ReleaseBlinkModel(r.h);
}

TEST(NictoraAttempt, LevelZeroPassesAtOnceAndTouchesNothing) {
  platform::ScopedFakeClock clock;
  Runner r{handleWith("zero", 1.0)};
  for (int k = 0; k < 5; ++k) r.step(1, k == 0);
  ASSERT_EQ(r.session().n, 5);
  Out o{0, 7, -1, 9};
  o.ret = DetectAliveStatus(r.h, 1, 0, &o.hint, &o.flag, &o.status, r.a.data(), r.b.data(), kW, kH, kEyes, kFace,
                            nullptr, 112, 144, 0, nullptr);
  EXPECT_EQ(o.ret, 0);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.hint, 7);
  EXPECT_EQ(o.flag, 9);
  EXPECT_EQ(r.session().n, 5);
  // A reset in the same call still clears the attempt first.
  o.ret = DetectAliveStatus(r.h, 1, 0x100 | 1, &o.hint, &o.flag, &o.status, r.a.data(), r.b.data(), kW, kH, kEyes,
                            kFace, nullptr, 112, 144, 0, nullptr);
  EXPECT_EQ(r.session().n, 0);
  EXPECT_EQ(r.session().blinkEvents, 0);
  // Only the low byte of the reset is tested.
  r.step(1);
  DetectAliveStatus(r.h, 1, 0x100, &o.hint, &o.flag, &o.status, r.a.data(), r.b.data(), kW, kH, kEyes, kFace, nullptr,
                    112, 144, 0, nullptr);
  EXPECT_EQ(r.session().n, 1);
  ReleaseBlinkModel(r.h);
}

TEST(NictoraAttempt, NullHandleReturnsMinusOneAndWritesNothing) {
  Out o{0, 5, 6, 7};
  std::vector<uint8_t> f = smoothFrame(0);
  for (int reset : {0, 1}) {
    o.ret = DetectAliveStatus(nullptr, 1, reset, &o.hint, &o.flag, &o.status, f.data(), f.data(), kW, kH, kEyes, kFace,
                              nullptr, 112, 144, 2, nullptr);
    EXPECT_EQ(o.ret, -1);
    EXPECT_EQ(o.hint, 5);
    EXPECT_EQ(o.status, 6);
    EXPECT_EQ(o.flag, 7);
  }
}

TEST(NictoraAttempt, OutOfRangeLevelsActAsTheNearestLevel) {
  platform::ScopedFakeClock clock(5'000'000, false);
  for (auto [odd, even] : {std::pair{9, 4}, std::pair{-3, 1}}) {
    Runner r1{handleWith("lvA", 1.0)}, r2{handleWith("lvB", 1.0)};
    for (int k = 1; k <= 240; ++k) {
      Out a = r1.step(odd, k == 1), b = r2.step(even, k == 1);
      ASSERT_EQ(a.status, b.status) << k;
      ASSERT_EQ(a.hint, b.hint) << k;
      ASSERT_EQ(a.flag, b.flag) << k;
      clock.clock().advanceMicros(33'333);
    }
    ReleaseBlinkModel(r1.h);
    ReleaseBlinkModel(r2.h);
  }
}

TEST(NictoraAttempt, EachHandleRunsItsOwnAttempt) {
  platform::ScopedFakeClock clock;
  Runner r1{handleWith("own1", 1.0)}, r2{handleWith("own2", 1.0)};
  for (int k = 0; k < 6; ++k) r1.step(1, k == 0);
  r2.step(1, true);
  EXPECT_EQ(r1.session().n, 6);
  EXPECT_EQ(r2.session().n, 1);
  ReleaseBlinkModel(r2.h);  // releasing one handle leaves the other working
  r1.step(1);
  EXPECT_EQ(r1.session().n, 7);
  EXPECT_EQ(r1.session().blinkEvents, 2);
  ReleaseBlinkModel(r1.h);
}

TEST(NictoraAttempt, FrameRatio) {
  platform::ScopedFakeClock clock;
  Runner r{handleWith("ratio", 0.0)};
  // The counter stays at the resetting call's number: n frames over one camera frame.
  for (int k = 0; k < 4; ++k) r.step(1, k == 0, 77);
  EXPECT_EQ(r.session().frameRatio, 4.0f);
  // The counter falls back to the base (no camera frame at all since the reset): the
  // ratio is taken as 1 instead of dividing by zero.
  r.step(1, false, 76);
  EXPECT_EQ(r.session().frameRatio, 1.0f);
  r.step(1, false, 10);
  EXPECT_EQ(r.session().frameRatio, 1.0f);
  // Every second camera frame analysed.
  for (int k = 0; k < 4; ++k) r.step(1, k == 0, 100 + 2 * k);
  EXPECT_FLOAT_EQ(r.session().frameRatio, 4.0f / 7.0f);
  ReleaseBlinkModel(r.h);
}

TEST(NictoraAttempt, VerdictRules) {
  struct Case {
    int level, blink, combined, motion;
    float border, bright, dark, texture, eye, frame;
    int status;
  };
  const Case cases[] = {
      // level 1, other face
      {1, 1, 0, 4, 0.149f, 0, 0, 0, 0, 1, 0},
      {1, 1, 0, 4, 0.15f, 0, 0, 0, 0, 1, 1},  // 0.15f is above 0.15
      {1, 1, 0, 5, 0.0f, 0, 0, 0, 0, 1, 1},
      {1, 0, 0, 9, 0.09f, 0, 0.76f, 0, 0, 1, 0},
      {1, 0, 0, 0, 0.0f, 0, 0.75f, 0, 0, 1, 1},  // dark must exceed 0.75
      {1, 0, 0, 0, 0.1f, 0, 0.9f, 0, 0, 1, 1},   // 0.1f is above 0.1
      // level 1, over-bright
      {1, 1, 0, 0, 0.0f, 0.76f, 0, 0, 0, 1, 1},
      {1, 2, 0, 4, 0.09f, 0.76f, 0, 0, 0, 1, 0},
      {1, 1, 0, 0, 0.0f, 0.75f, 0, 0, 0, 1, 0},  // 0.75 is not over-bright
      // level 2
      {2, 2, 0, 9, 0.09f, 0, 0, 0, 0, 1, 0},
      {2, 2, 0, 0, 0.1f, 0, 0, 0, 0, 1, 1},
      {2, 0, 0, 0, 0.9f, 0, 0.75f, 0, 0, 1, 0},  // dark at least 0.75, border not looked at
      {2, 2, 0, 0, 0.0f, 0.8f, 0, 0.5f, 0, 1, 1},
      {2, 2, 0, 0, 0.0f, 0.8f, 0, 0.51f, 0, 1, 0},
      // level 3, other face
      {3, 2, 1, 0, 0.05f, 0, 0, 0, 0, 1, 0},
      {3, 25, 1, 0, 0.05f, 0, 0, 0, 0, 1, 1},
      {3, 2, 0, 0, 0.05f, 0, 0, 0, 0, 1, 1},
      {3, 1, 0, 0, 0.5f, 0, 0, 0, 0, 0.7f, 0},  // 0.7f is below 0.7
      {3, 1, 0, 0, 0.5f, 0, 0, 0, 0, 0.71f, 1},
      {3, 0, 0, 0, 0.09f, 0, 0.75f, 0, 0, 1, 0},
      // level 3, over-bright
      {3, 1, 0, 0, 0.0f, 0.9f, 0, 0.6f, 0.76f, 1, 0},
      {3, 1, 0, 0, 0.0f, 0.9f, 0, 0.6f, 0.75f, 1, 1},
      {3, 2, 1, 0, 0.0f, 0.9f, 0, 0.5f, 0, 1, 1},
      {3, 0, 0, 0, 0.0f, 0.9f, 0.9f, 0.9f, 0.9f, 1, 1},  // dark rule only for other faces
      // level 4, other face
      {4, 3, 0, 0, 0.07f, 0, 0, 0, 0, 0.75f, 0},
      {4, 3, 0, 0, 0.08f, 0, 0, 0, 0, 1, 0},  // 0.08f is below 0.08
      {4, 2, 0, 0, 0.0f, 0, 0, 0, 0, 1, 1},
      {4, 24, 0, 0, 0.0f, 0, 0, 0, 0, 1, 0},
      {4, 25, 0, 0, 0.0f, 0, 0, 0, 0, 1, 1},
      {4, 3, 0, 0, 0.0f, 0, 0, 0, 0, 0.74f, 1},
      {4, 0, 0, 0, 0.0f, 0, 0.99f, 0, 0, 1, 1},  // no dark rule at level 4
      // level 4, over-bright
      {4, 2, 0, 0, 0.0f, 0.8f, 0, 0.75f, 0, 0.6f, -2},
      {4, 2, 0, 0, 0.0f, 0.8f, 0, 0.7f, 0, 0.6f, 1},  // 0.7f is below 0.7
      {4, 2, 0, 0, 0.0f, 0.8f, 0, 0.75f, 0, 0.7f, -2},
      {4, 2, 0, 0, 0.0f, 0.8f, 0, 0.75f, 0, 0.71f, 1},
      {4, 3, 0, 0, 0.07f, 0.8f, 0, 0.75f, 0, 0.6f, 0},
      {4, 3, 2, 0, 0.07f, 0.8f, 0, 0.51f, 0, 0.6f, 0},
      {4, 3, 1, 0, 0.07f, 0.8f, 0, 0.51f, 0, 0.6f, 1},
      {4, 3, 0, 0, 0.07f, 0.8f, 0, 0.51f, 0.76f, 0.76f, 0},
      {4, 3, 0, 0, 0.07f, 0.8f, 0, 0.51f, 0.76f, 0.75f, 1},
  };
  for (const Case& c : cases) {
    nictora::LivenessSession s;
    s.blinkEvents = c.blink;
    s.combinedEvents = c.combined;
    s.motionEvents = c.motion;
    s.borderRatio = c.border;
    s.brightRatio = c.bright;
    s.darkRatio = c.dark;
    s.textureRatio = c.texture;
    s.eyeRatio = c.eye;
    s.frameRatio = c.frame;
    EXPECT_EQ(nictora::Verdict(s, c.level), c.status)
        << "level " << c.level << " blink " << c.blink << " border " << c.border << " frame " << c.frame;
  }
}

TEST(NictoraAttempt, FrameFlagFollowsEyeVoteChangesFromTheThirdFrame) {
  platform::ScopedFakeClock clock;
  NictoraHandle h = handleWith("flag", 1.0);
  ASSERT_NE(h, nullptr);
  // Frame A: uniform eye regions (every window scores above the threshold: negative
  // vote). Frame B: the eye regions rise to the right (no window above: positive vote).
  std::vector<uint8_t> a(size_t(kW) * kH, 120), b = a;
  for (int y = 0; y < kH; ++y)
    for (int x = 200; x < 440; ++x) b[size_t(y) * kW + x] = uint8_t(60 + (x - 200) / 2);
  auto* d = static_cast<nictora::CBlinkDetection*>(h);
  for (int k = 1; k <= 9; ++k) {
    const std::vector<uint8_t>& cur = k % 2 ? a : b;
    const std::vector<uint8_t>& prev = k % 2 ? b : a;
    int32_t hint = -1, status = -1;
    uint8_t flag = 5;
    DetectAliveStatus(h, k, k == 1, &hint, &flag, &status, cur.data(), prev.data(), kW, kH, kEyes, kFace, nullptr, 112,
                      144, 2, nullptr);
    EXPECT_EQ(flag, k <= 2 ? 5 : 1) << k;
    EXPECT_EQ(d->session.positiveEyeVotes, k / 2) << k;
  }
  // Vote changes with a blink on every frame: combined events at frames 3, 6 and 9.
  EXPECT_EQ(d->session.combinedEvents, 3);
  EXPECT_FLOAT_EQ(d->session.eyeRatio, 4.0f / 9.0f);
  ReleaseBlinkModel(h);
}

TEST(NictoraAttempt, NullHandleResetLeavesOtherAttemptsAlone) {
  platform::ScopedFakeClock clock;
  Runner r{handleWith("nullreset", 1.0)};
  for (int k = 0; k < 4; ++k) r.step(1, k == 0);
  int32_t hint = 0, status = 0;
  uint8_t flag = 0;
  EXPECT_EQ(DetectAliveStatus(nullptr, 1, 1, &hint, &flag, &status, r.a.data(), r.b.data(), kW, kH, kEyes, kFace,
                              nullptr, 112, 144, 1, nullptr),
            -1);
  EXPECT_EQ(r.session().n, 4);
  EXPECT_EQ(r.session().blinkEvents, 1);
  ReleaseBlinkModel(r.h);
}
