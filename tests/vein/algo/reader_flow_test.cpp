// Enrolment and authentication end to end on the simulated reader serving synthetic fingers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DigivasAlgorithms.h"
#include "containers.h"
#include "operations.h"
#include "sim_fixture.h"
#include "synth_finger.h"

namespace {

class VeinReaderFlow : public digivas_test::SimReaderTest {
 protected:
  void SetUp() override {
    SimReaderTest::SetUp();
    auto source = std::make_unique<digivas::synth::SynthFingerSource>(501);
    source_ = source.get();
    info_ = openReader(1, {}, std::move(source));
    reader()->setFingerState(3);
  }
  void TearDown() override {
    digivas::resetLevelThresholds();
    SimReaderTest::TearDown();
  }
  // Lift the finger and put it down again: the source shows its next sample.
  void replaceFinger() { reader()->setFingerScript({{0, 1}, {3, 0}}); }

  digivas::synth::SynthFingerSource* source_ = nullptr;
  T_INFO info_{};
};

const uint8_t kUser[20] = {'P', 'e', 'r', 's', 'o', 'n', '7'};

}  // namespace

TEST_F(VeinReaderFlow, EnrolThenAuthenticateSameAndOtherFinger) {
  const bool fingers[8] = {true, true, true, true, true, true, false, false};
  void *templates = nullptr, *images = nullptr;
  int32_t ts = 0, is = 0;
  ASSERT_EQ(KVL_SetStruct(&templates, &ts, &images, &is, fingers, 2), 0);
  int32_t reserved = 0;
  bool flags[8] = {};
  ASSERT_EQ(KVL_Enroll(templates, images, &reserved, kUser, 2, 1, 2, flags, info_, KVL_ENROLL_THRESHOLD), 0);
  replaceFinger();
  ASSERT_EQ(KVL_Enroll(templates, images, &reserved, kUser, 2, 2, 2, flags, info_, KVL_ENROLL_THRESHOLD), 0);
  const uint8_t* t = static_cast<const uint8_t*>(templates);
  EXPECT_EQ(t[KVL_OFF_COUNTS + 1], 2);
  EXPECT_EQ(0, std::memcmp(t + KVL_OFF_USER, kUser, 20));
  EXPECT_EQ(KVL_CheckStruct(templates, ts), 0);
  EXPECT_EQ(KVL_CheckStruct(images, is), 0);

  // The same finger, placed again.
  replaceFinger();
  int32_t match = -1;
  std::vector<uint8_t> record(KVL_AUTH_RECORD_SIZE, 0xEE);
  ASSERT_EQ(KVL_Authentication(&match, record.data(), &reserved, templates, 0, false, flags, info_), 0);
  EXPECT_EQ(match, 1);
  EXPECT_EQ(0, std::memcmp(record.data(), kUser, 20));
  EXPECT_EQ(record[20], 2);
  EXPECT_TRUE(record[21] == 1 || record[21] == 2);
  // The record's picture updates the matched image entry.
  EXPECT_EQ(KVL_UpdateImg(images, record.data()), 0);

  // Another finger.
  source_->setIdentity(777);
  replaceFinger();
  std::vector<uint8_t> other(KVL_AUTH_RECORD_SIZE, 0xEE);
  ASSERT_EQ(KVL_Authentication(&match, other.data(), &reserved, templates, 0, true, flags, info_), 0);
  EXPECT_EQ(match, 0);
  EXPECT_EQ(other[20], 0);
  EXPECT_EQ(other[21], 0);
  EXPECT_EQ(0, std::memcmp(other.data(), kUser, 20));
  KVL_ReleaseStruct(templates, images);
}

TEST_F(VeinReaderFlow, ReaderStatesBecomeResultCodes) {
  const bool fingers[8] = {true};
  void *templates = nullptr, *images = nullptr;
  int32_t ts = 0, is = 0;
  ASSERT_EQ(KVL_SetStruct(&templates, &ts, &images, &is, fingers, 2), 0);
  int32_t reserved = 0;
  bool flags[8] = {};
  struct Case {
    int state;
    int rc;
  };
  for (const Case& c : {Case{0, KVL_ERR_NO_FINGER}, Case{1, KVL_ERR_NO_PAD}, Case{2, KVL_ERR_NO_TIP}}) {
    reader()->setFingerState(c.state);
    EXPECT_EQ(KVL_Enroll(templates, images, &reserved, kUser, 1, 1, 2, flags, info_, 65), c.rc) << c.state;
  }
  EXPECT_EQ(KVL_Enroll(templates, images, nullptr, kUser, 1, 1, 2, flags, info_, 65), KVL_ERR_NULL);
  EXPECT_EQ(static_cast<const uint8_t*>(templates)[KVL_OFF_COUNTS], 0);

  // A reader whose control endpoint stops answering is given up after its first silent
  // attempt (seconds on the fake clock, not hours): the enrolment and the authentication
  // both report the device fault -13 (a black picture must not read as a stranger's finger).
  reader()->setFingerState(3);
  digivas::sim::Faults dead;
  dead.deadControl = true;
  reader()->setFaults(dead);
  int64_t t0 = clock().nowMicros();
  EXPECT_EQ(KVL_Enroll(templates, images, &reserved, kUser, 1, 1, 2, flags, info_, 65), KVL_ERR_READER);
  EXPECT_LE(clock().nowMicros() - t0, int64_t(21) * 1000 * 1000);
  uint8_t* t = static_cast<uint8_t*>(templates);
  t[KVL_OFF_COUNTS] = 1;  // one stored sample, so that the authentication captures
  t[56 + 1] = 1;
  int32_t match = -1;
  std::vector<uint8_t> record(KVL_AUTH_RECORD_SIZE, 0);
  t0 = clock().nowMicros();
  EXPECT_EQ(KVL_Authentication(&match, record.data(), &reserved, templates, 0, false, flags, info_), KVL_ERR_READER);
  EXPECT_LE(clock().nowMicros() - t0, int64_t(21) * 1000 * 1000);
  EXPECT_EQ(match, 0);
  KVL_ReleaseStruct(templates, images);
}
