// Containers, enrolment, authentication, offline operations and threshold adaptation, with
// pictures and features handed in directly.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DigivasAlgorithms.h"
#include "cipher.h"
#include "containers.h"
#include "match.h"
#include "operations.h"
#include "vein_test_util.h"

using namespace digivas;
using vein_test::block;
using vein_test::featureOf;
using vein_test::Map;

namespace {

using Bytes = std::vector<uint8_t>;

// Hand-made features with a chosen score against a reference: map 1 is the same block on
// both sides (term 127); map 2 of the reference is the full 44-cell line in row 20 of the
// central window, map 2 of the other holds its first k cells.
struct ScoredPair {
  Bytes reference;
  Bytes other;
};

Bytes lineFeature(int k) {
  Map m2 = vein_test::emptyMap();
  if (k > 0) vein_test::fill(m2, 20, 20, 11, 10 + k);
  return featureOf(block(20, 22, 30, 32), m2);
}

// Reference line of m cells, other line of k <= m cells: both similarities are k / (k + m).
bool pairWithScore(int target, ScoredPair& out) {
  for (int m = 44; m >= 1; --m) {
    const Bytes ref = lineFeature(m);
    for (int k = 1; k <= m; ++k) {
      const Bytes f = lineFeature(k);
      int32_t s = -1;
      MatchVeinFeatures(ref.data(), &s, f.data());
      if (s == target) {
        out = {ref, f};
        return true;
      }
    }
  }
  return false;
}

int scoreOf(const Bytes& a, const Bytes& b) {
  int32_t s = -1;
  MatchVeinFeatures(a.data(), &s, b.data());
  return s;
}

// The picture source of a test: a queue of prepared captures; counts its calls.
struct FakeCapture {
  struct Shot {
    int rc = 0;
    Bytes picture;
    Bytes feature;
  };
  std::deque<Shot> shots;
  int calls = 0;

  void add(const Bytes& picture, const Bytes& feature) { shots.push_back({0, picture, feature}); }
  void addFailure(int rc) { shots.push_back({rc, {}, {}}); }
  CaptureSource source() {
    return [this](uint8_t* picture, uint8_t* feature) {
      ++calls;
      if (shots.empty()) return KVL_ERR_NO_FINGER;
      Shot s = shots.front();
      shots.pop_front();
      if (s.rc != 0) return s.rc;
      std::memcpy(picture, s.picture.data(), kPictureBytes);
      std::memcpy(feature, s.feature.data(), KVL_FEATURE_SIZE);
      return 0;
    };
  }
};

struct Sets {
  uint8_t* t = nullptr;
  uint8_t* i = nullptr;
  size_t tSize = 0;
  size_t iSize = 0;
  Sets(std::initializer_list<int> slots, int samples) {
    bool flags[8] = {};
    for (int s : slots) flags[s - 1] = true;
    void *tp = nullptr, *ip = nullptr;
    int32_t ts = 0, is = 0;
    EXPECT_EQ(setStructCore(&tp, &ts, &ip, &is, flags, samples), 0);
    t = static_cast<uint8_t*>(tp);
    i = static_cast<uint8_t*>(ip);
    tSize = static_cast<size_t>(ts);
    iSize = static_cast<size_t>(is);
  }
  ~Sets() { KVL_ReleaseStruct(t, i); }
  Sets(const Sets&) = delete;
  Sets& operator=(const Sets&) = delete;
  SetLayout tl() const {
    SetLayout l;
    readSetHeader(t, SetKind::Templates, l);
    return l;
  }
  SetLayout il() const {
    SetLayout l;
    readSetHeader(i, SetKind::Images, l);
    return l;
  }
  uint8_t* tEntry(int index) { return entryAt(t, tl(), index); }
  uint8_t* iEntry(int index) { return entryAt(i, il(), index); }
  Bytes tCopy() const { return Bytes(t, t + tSize); }
  Bytes iCopy() const { return Bytes(i, i + iSize); }
  // Puts a feature into the template entry `index` as (slot, sample) and counts it.
  void put(int index, int slot, int sample, const Bytes& feature) {
    uint8_t* e = tEntry(index);
    e[0] = static_cast<uint8_t>(slot);
    e[1] = static_cast<uint8_t>(sample);
    std::memcpy(e + 2, feature.data(), KVL_FEATURE_SIZE);
    uint8_t* ie = iEntry(index);
    ie[0] = static_cast<uint8_t>(slot);
    ie[1] = static_cast<uint8_t>(sample);
    ++t[KVL_OFF_COUNTS + slot - 1];
    ++i[KVL_OFF_COUNTS + slot - 1];
  }
};

const uint8_t kUser[20] = {'U', 's', 'e', 'r', '0', '1'};

class VeinOperations : public ::testing::Test {
 protected:
  void TearDown() override { resetLevelThresholds(); }
  static const Bytes& picture(int identity, int sample) {
    static std::map<std::pair<int, int>, Bytes> cache;
    auto key = std::make_pair(identity, sample);
    auto it = cache.find(key);
    if (it == cache.end())
      it = cache.emplace(key, vein_test::fingerPicture(static_cast<uint64_t>(identity), sample)).first;
    return it->second;
  }
  static Bytes feature(int identity, int sample) { return vein_test::featureOfPicture(picture(identity, sample)); }
  FakeCapture cap;
};

int enroll(Sets& s, int finger, int sample, int threshold, FakeCapture& cap) {
  return enrollCore(s.t, s.tSize, s.i, s.iSize, kUser, finger, sample, 2, threshold, cap.source());
}

}  // namespace

TEST(VeinContainers, SetStructSizesAndGroups) {
  Sets s({1, 2, 3, 4, 5, 6}, 2);
  EXPECT_EQ(s.tSize, 8928u);
  EXPECT_EQ(s.iSize, 921696u);
  const size_t groups[6] = {56, 1532, 3008, 4484, 5960, 7436};
  for (int g = 0; g < 6; ++g) {
    EXPECT_EQ(s.t[groups[g]], g + 1);
    EXPECT_EQ(s.t[groups[g] + 738], 0);  // second entry of the group
    EXPECT_EQ(s.i[56 + static_cast<size_t>(g) * 2 * 76802], g + 1);
  }
  const uint8_t head[16] = {0x31, 0, 'V', '1', '.', '0', 0, 0, 0xE0, 0x02, 0, 0, 6, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(s.t, head, 16));
  EXPECT_EQ(s.t[16], 2);
  EXPECT_EQ(0, std::memcmp(s.i + 2, "V3.0", 4));
  EXPECT_EQ(readInt32(s.i + 8), 76800);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(s.t[40 + k], k < 6 ? 1 : 0);
  EXPECT_EQ(KVL_CheckStruct(s.t, static_cast<int32_t>(s.tSize)), 0);
  EXPECT_EQ(KVL_CheckStruct(s.i, static_cast<int32_t>(s.iSize)), 0);
}

TEST(VeinContainers, NoFingersGivesHeaderOnlySets) {
  Sets s({}, 2);
  EXPECT_EQ(s.tSize, 72u);
  EXPECT_EQ(s.iSize, 72u);
  FakeCapture cap;
  int32_t match = 5;
  uint8_t record[KVL_AUTH_RECORD_SIZE];
  EXPECT_EQ(authenticateCore(&match, record, s.t, s.tSize, 0, false, cap.source()), KVL_ERR_NOTHING);
  EXPECT_EQ(match, 0);
  EXPECT_EQ(cap.calls, 0);
}

TEST(VeinContainers, SetStructRefusesBadArguments) {
  bool flags[8] = {true};
  void *t = nullptr, *i = nullptr;
  int32_t ts = 0, is = 0;
  EXPECT_EQ(KVL_SetStruct(nullptr, &ts, &i, &is, flags, 2), KVL_ERR_NULL);
  EXPECT_EQ(KVL_SetStruct(&t, &ts, &i, &is, nullptr, 2), KVL_ERR_NULL);
  EXPECT_EQ(KVL_SetStruct(&t, &ts, &i, &is, flags, -1), KVL_ERR_BAD_SET);
  EXPECT_EQ(KVL_SetStruct(&t, &ts, &i, &is, flags, 16), KVL_ERR_BAD_SET);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(KVL_ReleaseStruct(nullptr, nullptr), 0);
}

TEST(VeinContainers, CheckStructRefusesDamagedHeaders) {
  Sets s({2, 5}, 2);
  const Bytes good = s.tCopy();
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  const Case cases[] = {
      {"magic", 0, 0x32},
      {"second byte", 1, 1},
      {"version", 3, '3'},
      {"reserved", 6, 1},
      {"payload", 8, 0xE1},
      {"finger count", 12, 3},
      {"finger count high", 15, 0x80},
      {"samples", 16, 16},
      {"samples negative", 19, 0xFF},
      {"flag value", 41, 2},
      {"flag missing", 44, 0},
      {"extra flag", 47, 1},
      {"count above samples", 49, 3},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    b[c.offset] = c.value;
    EXPECT_EQ(KVL_CheckStruct(b.data(), static_cast<int32_t>(b.size())), KVL_ERR_BAD_SET) << c.what;
  }
  EXPECT_EQ(KVL_CheckStruct(good.data(), static_cast<int32_t>(good.size()) - 1), KVL_ERR_BAD_SET);
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(KVL_CheckStruct(longer.data(), static_cast<int32_t>(longer.size())), KVL_ERR_BAD_SET);
  EXPECT_EQ(KVL_CheckStruct(good.data(), 10), KVL_ERR_BAD_SET);
  EXPECT_EQ(KVL_CheckStruct(good.data(), -5), KVL_ERR_BAD_SET);
  EXPECT_EQ(KVL_CheckStruct(nullptr, 100), KVL_ERR_NULL);
  // A template header on an image set's payload size is refused too.
  Bytes mixed = good;
  std::memcpy(mixed.data() + 2, "V3.0", 4);
  EXPECT_EQ(KVL_CheckStruct(mixed.data(), static_cast<int32_t>(mixed.size())), KVL_ERR_BAD_SET);
}

TEST(VeinContainers, SdkInfoAndModelCalls) {
  char a[6], b[6];
  std::memset(a, 'x', 6);
  std::memset(b, 'x', 6);
  EXPECT_EQ(KVL_GetSDKInfo(a, b), 0);
  EXPECT_EQ(0, std::memcmp(a, "V1.0\0\0", 6));
  EXPECT_EQ(0, std::memcmp(b, "V3.0\0\0", 6));
  EXPECT_EQ(KVL_LoadVeinModel(), 0);
  EXPECT_EQ(KVL_UnloadVeinModel(), 0);
}

TEST_F(VeinOperations, EnrolTwoSamples) {
  Sets s({1, 2, 3, 4, 5, 6}, 2);
  cap.add(picture(31, 0), feature(31, 0));
  cap.add(picture(31, 1), feature(31, 1));
  ASSERT_EQ(enroll(s, 2, 1, 65, cap), 0);
  ASSERT_EQ(enroll(s, 2, 2, 65, cap), 0);
  EXPECT_EQ(0, std::memcmp(s.t + 20, kUser, 20));
  EXPECT_EQ(0, std::memcmp(s.i + 20, kUser, 20));
  EXPECT_EQ(s.t[KVL_OFF_COUNTS + 1], 2);
  EXPECT_EQ(s.i[KVL_OFF_COUNTS + 1], 2);
  // Group of slot 2 is the second: entries 2 and 3.
  EXPECT_EQ(s.tEntry(2)[0], 2);
  EXPECT_EQ(s.tEntry(2)[1], 1);
  EXPECT_EQ(s.tEntry(3)[0], 2);
  EXPECT_EQ(s.tEntry(3)[1], 2);
  EXPECT_EQ(Bytes(s.tEntry(3) + 2, s.tEntry(3) + 2 + 736), feature(31, 1));
  // The image entry holds the enciphered picture.
  Bytes plain(kPictureBytes);
  VeinCipher().decrypt(plain.data(), s.iEntry(2) + 2, kPictureBytes);
  EXPECT_EQ(plain, picture(31, 0));
  EXPECT_EQ(s.iEntry(3)[1], 2);
}

TEST_F(VeinOperations, EnrolArgumentFaultsComeBeforeTheCapture) {
  Sets s({1, 2, 3, 4, 5, 6}, 2);
  cap.add(picture(31, 0), feature(31, 0));
  ASSERT_EQ(enroll(s, 1, 1, 65, cap), 0);
  const Bytes t0 = s.tCopy(), i0 = s.iCopy();
  struct Case {
    int finger, sample, samples, rc;
  };
  const Case cases[] = {
      {1, 0, 2, KVL_ERR_SAMPLE}, {1, 3, 2, KVL_ERR_SAMPLE}, {1, 2, 1, KVL_ERR_SAMPLE}, {0, 1, 2, KVL_ERR_FINGER},
      {9, 1, 2, KVL_ERR_FINGER}, {7, 1, 2, KVL_ERR_FINGER}, {1, 1, 2, KVL_ERR_STORED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enrollCore(s.t, s.tSize, s.i, s.iSize, kUser, c.finger, c.sample, c.samples, 65, cap.source()), c.rc)
        << c.finger << "/" << c.sample;
  }
  EXPECT_EQ(enrollCore(nullptr, 0, s.i, s.iSize, kUser, 1, 1, 2, 65, cap.source()), KVL_ERR_NULL);
  Sets empty({1}, 2);
  EXPECT_EQ(enrollCore(empty.t, empty.tSize, empty.i, empty.iSize, nullptr, 1, 1, 2, 65, cap.source()), KVL_ERR_NULL);
  EXPECT_EQ(enrollCore(s.t, s.tSize - 1, s.i, s.iSize, kUser, 1, 2, 2, 65, cap.source()), KVL_ERR_BAD_SET);
  EXPECT_EQ(cap.calls, 1);
  EXPECT_EQ(s.tCopy(), t0);
  EXPECT_EQ(s.iCopy(), i0);
}

TEST_F(VeinOperations, EnrolIntoEmptySetNeedsSampleOneAndAnEnabledSlot) {
  Sets s({1, 2}, 2);
  const Bytes t0 = s.tCopy();
  EXPECT_EQ(enroll(s, 1, 2, 65, cap), KVL_ERR_SAMPLE);
  // A slot that is not enabled stores nothing: refused, not reported as done.
  EXPECT_EQ(enroll(s, 5, 1, 65, cap), KVL_ERR_FINGER);
  EXPECT_EQ(cap.calls, 0);
  EXPECT_EQ(s.tCopy(), t0);
}

TEST_F(VeinOperations, LaterSampleWithoutFirstIsReportedAfterTheCapture) {
  Sets s({1, 2}, 2);
  cap.add(picture(31, 0), feature(31, 0));
  ASSERT_EQ(enroll(s, 1, 1, 65, cap), 0);
  const Bytes t0 = s.tCopy();
  cap.add(picture(31, 1), feature(31, 1));
  EXPECT_EQ(enroll(s, 2, 2, 65, cap), KVL_ERR_NOTHING);
  EXPECT_EQ(cap.calls, 2);
  EXPECT_EQ(s.tCopy(), t0);
}

TEST_F(VeinOperations, SecondSampleThresholdIsInclusive) {
  const Bytes f0 = feature(31, 0), f1 = feature(31, 1);
  int32_t score = 0;
  MatchVeinFeatures(f0.data(), &score, f1.data());
  for (int delta : {0, 1}) {
    Sets s({1}, 2);
    cap.add(picture(31, 0), f0);
    ASSERT_EQ(enroll(s, 1, 1, 65, cap), 0);
    const Bytes t0 = s.tCopy();
    cap.add(picture(31, 1), f1);
    const int rc = enroll(s, 1, 2, score + delta, cap);
    if (delta == 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(s.t[KVL_OFF_COUNTS], 2);
    } else {
      EXPECT_EQ(rc, KVL_ERR_NO_MATCH);
      EXPECT_EQ(s.tCopy(), t0);
    }
  }
}

TEST_F(VeinOperations, CaptureFailuresLeaveTheSetsUnchanged) {
  for (int code : {KVL_ERR_NO_FINGER, KVL_ERR_NO_TIP, KVL_ERR_NO_PAD, KVL_ERR_READER, KVL_ERR_BLURRED,
                   KVL_ERR_OVEREXPOSED, KVL_ERR_NOT_ACROSS, KVL_ERR_LITTLE_VEIN, KVL_ERR_MUCH_VEIN, KVL_ERR_ASKEW}) {
    Sets s({1}, 2);
    const Bytes t0 = s.tCopy(), i0 = s.iCopy();
    cap.addFailure(code);
    EXPECT_EQ(enroll(s, 1, 1, 65, cap), code);
    EXPECT_EQ(s.tCopy(), t0);
    EXPECT_EQ(s.iCopy(), i0);
  }
}

TEST_F(VeinOperations, ReEnrolSampleOneStartsTheFingerAgain) {
  Sets s({1, 2}, 2);
  cap.add(picture(31, 0), feature(31, 0));
  cap.add(picture(31, 1), feature(31, 1));
  ASSERT_EQ(enroll(s, 2, 1, 65, cap), 0);
  ASSERT_EQ(enroll(s, 2, 2, 65, cap), 0);
  // A failed capture keeps both samples.
  const Bytes t0 = s.tCopy();
  cap.addFailure(KVL_ERR_NO_FINGER);
  EXPECT_EQ(reEnrollCore(s.t, s.tSize, s.i, s.iSize, kUser, 2, 1, 2, cap.source()), KVL_ERR_NO_FINGER);
  EXPECT_EQ(s.tCopy(), t0);
  // A good one clears them and stores the new sample 1.
  cap.add(picture(32, 0), feature(32, 0));
  ASSERT_EQ(reEnrollCore(s.t, s.tSize, s.i, s.iSize, kUser, 2, 1, 2, cap.source()), 0);
  EXPECT_EQ(s.t[KVL_OFF_COUNTS + 1], 1);
  EXPECT_EQ(s.tEntry(2)[1], 1);
  EXPECT_EQ(Bytes(s.tEntry(2) + 2, s.tEntry(2) + 738), feature(32, 0));
  EXPECT_EQ(s.tEntry(3)[0], 2);  // heads stay, payload cleared
  EXPECT_EQ(Bytes(s.tEntry(3) + 2, s.tEntry(3) + 738), Bytes(736, 0));
  // Sample 2 without comparison: count := 2.
  cap.add(picture(40, 1), feature(40, 1));
  ASSERT_EQ(reEnrollCore(s.t, s.tSize, s.i, s.iSize, kUser, 2, 2, 2, cap.source()), 0);
  EXPECT_EQ(s.t[KVL_OFF_COUNTS + 1], 2);
}

TEST_F(VeinOperations, AuthenticationThresholdsAndReplacement) {
  struct Case {
    int score, threshold;
    bool update;
    int match;
  };
  const Case cases[] = {
      {70, 70, true, 0}, {71, 70, false, 1}, {85, 61, true, 1}, {86, 61, true, 2}, {86, 61, false, 1}};
  for (const Case& c : cases) {
    ScoredPair pair;
    ASSERT_TRUE(pairWithScore(c.score, pair)) << c.score;
    const int32_t levels[5] = {c.threshold, 61, 62, 65, 70};
    setLevelThresholds(levels);
    Sets s({1, 3}, 2);
    std::memcpy(s.t + 20, kUser, 20);
    s.put(2, 3, 1, pair.reference);
    cap.add(picture(31, 0), pair.other);
    int32_t match = -1;
    Bytes record(KVL_AUTH_RECORD_SIZE, 0xEE);
    ASSERT_EQ(authenticateCore(&match, record.data(), s.t, s.tSize, 0, c.update, cap.source()), 0);
    EXPECT_EQ(match, c.match) << c.score;
    EXPECT_EQ(0, std::memcmp(record.data(), kUser, 20));
    EXPECT_EQ(record[20], c.match ? 3 : 0);
    EXPECT_EQ(record[21], c.match == 0 ? 0 : (c.match == 2 ? 0xF1 : 1));
    const Bytes stored(s.tEntry(2) + 2, s.tEntry(2) + 738);
    EXPECT_EQ(stored, c.match == 2 ? pair.other : pair.reference);
    // The record's picture is the capture reduced to 160 x 120.
    cv::Mat full(240, 320, CV_8UC1, const_cast<uint8_t*>(picture(31, 0).data())), small;
    cv::resize(full, small, cv::Size(160, 120), 0, 0, cv::INTER_LINEAR);
    Bytes plain(19200);
    VeinCipher().decrypt(plain.data(), record.data() + 22, 19200);
    EXPECT_EQ(0, std::memcmp(plain.data(), small.ptr<uint8_t>(0), 19200));
  }
}

TEST_F(VeinOperations, EqualBestScoresReportTheEarlierEntry) {
  ScoredPair pair;
  ASSERT_TRUE(pairWithScore(90, pair));
  Sets s({1, 2}, 2);
  s.put(0, 1, 1, pair.reference);
  s.put(2, 2, 1, pair.reference);
  cap.add(picture(31, 0), pair.other);
  int32_t match = -1;
  Bytes record(KVL_AUTH_RECORD_SIZE);
  ASSERT_EQ(authenticateCore(&match, record.data(), s.t, s.tSize, 1, true, cap.source()), 0);
  EXPECT_EQ(match, 2);
  EXPECT_EQ(record[20], 1);
  EXPECT_EQ(Bytes(s.tEntry(0) + 2, s.tEntry(0) + 738), pair.other);
  EXPECT_EQ(Bytes(s.tEntry(2) + 2, s.tEntry(2) + 738), pair.reference);
}

TEST_F(VeinOperations, AuthenticationRefusals) {
  Sets s({1}, 2);
  int32_t match = 7;
  Bytes record(KVL_AUTH_RECORD_SIZE);
  EXPECT_EQ(authenticateCore(&match, nullptr, s.t, s.tSize, 0, false, cap.source()), KVL_ERR_NULL);
  EXPECT_EQ(authenticateCore(&match, record.data(), s.t, s.tSize, 0, false, cap.source()), KVL_ERR_NOTHING);
  s.put(0, 1, 1, feature(31, 0));
  for (int level : {-1, 5, 1000}) {
    EXPECT_EQ(authenticateCore(&match, record.data(), s.t, s.tSize, level, false, cap.source()), KVL_ERR_LEVEL);
    EXPECT_EQ(authenticateFeatureCore(&match, feature(31, 1).data(), s.t, s.tSize, level), KVL_ERR_LEVEL);
  }
  EXPECT_EQ(match, 0);
  EXPECT_EQ(cap.calls, 0);
  cap.addFailure(KVL_ERR_NOT_ACROSS);
  EXPECT_EQ(authenticateCore(&match, record.data(), s.t, s.tSize, 0, false, cap.source()), KVL_ERR_NOT_ACROSS);
}

TEST_F(VeinOperations, AuthenticationWithAGivenFeature) {
  Sets s({1}, 2);
  int32_t match = 5;
  EXPECT_EQ(authenticateFeatureCore(&match, feature(31, 1).data(), s.t, s.tSize, 0), KVL_ERR_NOTHING);
  s.put(0, 1, 1, feature(31, 0));
  EXPECT_EQ(authenticateFeatureCore(&match, feature(31, 1).data(), s.t, s.tSize, 0), 0);
  EXPECT_EQ(match, 1);
  EXPECT_EQ(authenticateFeatureCore(&match, feature(33, 0).data(), s.t, s.tSize, 0), 0);
  EXPECT_EQ(match, 0);
  EXPECT_EQ(KVL_Authentication_E(&match, nullptr, s.t, 0), KVL_ERR_NULL);
  EXPECT_EQ(KVL_Authentication_E(&match, feature(31, 1).data(), s.t, 0), 0);
  EXPECT_EQ(match, 1);
}

// A model enrolled under one key and verified under another cannot match; the library says
// why in the operation's log (every time) and on standard error (once), and says nothing of
// the kind for a model of its own key.
TEST_F(VeinOperations, AModelOfAnotherKeyIsSaidToBeSo) {
  const std::string log = std::string(std::getenv("SENTROVA_STATE_DIR") ? std::getenv("SENTROVA_STATE_DIR") : "/tmp") +
                          "/vein_foreign_key_" + std::to_string(::getpid()) + ".log";
  ::setenv("SENTROVA_VEIN_LOG", log.c_str(), 1);
  const std::string why = "none of the stored templates deciphers under this library's key";
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find(why); at != std::string::npos; at = text.find(why, at + 1)) ++n;
    return n;
  };
  struct Case {
    const char* verifiedUnder;  // SENTROVA_VEIN_KEY at verification; the model is enrolled under the default
    int32_t match;
    size_t logLines;  // per verification
    size_t stderrLines;
  } cases[] = {{"", 1, 0, 0}, {"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", 0, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verifiedUnder);
    ::unsetenv("SENTROVA_VEIN_KEY");
    std::remove(log.c_str());
    Sets s({1}, 2);
    s.put(0, 1, 1, feature(31, 0));
    if (*c.verifiedUnder) ::setenv("SENTROVA_VEIN_KEY", c.verifiedUnder, 1);
    const Bytes probe = feature(31, 1);
    int32_t match = -1;
    testing::internal::CaptureStderr();
    for (int twice = 0; twice < 2; ++twice) {
      EXPECT_EQ(authenticateFeatureCore(&match, probe.data(), s.t, s.tSize, 0), 0);
      EXPECT_EQ(match, c.match);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    std::ifstream in(log);
    const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(count(logged), 2 * c.logLines) << logged;
    EXPECT_EQ(count(said), c.stderrLines) << said;
  }
  ::unsetenv("SENTROVA_VEIN_KEY");
  ::unsetenv("SENTROVA_VEIN_LOG");
  std::remove(log.c_str());
}

TEST_F(VeinOperations, UpdateImageFollowsTheRecord) {
  Sets s({1, 2}, 2);
  s.put(2, 2, 1, feature(31, 0));
  s.put(3, 2, 2, feature(31, 1));
  Bytes record(KVL_AUTH_RECORD_SIZE, 0);
  for (size_t k = 22; k < record.size(); ++k) record[k] = static_cast<uint8_t>(k * 13);
  record[20] = 2;
  record[21] = 0xF2;
  ASSERT_EQ(updateImageCore(s.i, s.iSize, record.data()), 0);
  EXPECT_EQ(s.iEntry(3)[0], 2);
  EXPECT_EQ(s.iEntry(3)[1], 0xF2);
  EXPECT_EQ(0, std::memcmp(s.iEntry(3) + 2, record.data() + 22, 19200));
  EXPECT_EQ(s.iEntry(3)[2 + 19200], 0);
  EXPECT_EQ(updateImageCore(s.i, s.iSize, record.data()), KVL_ERR_NO_IMAGE);
  // A record without a match names no entry.
  Bytes none(KVL_AUTH_RECORD_SIZE, 0);
  EXPECT_EQ(updateImageCore(s.i, s.iSize, none.data()), KVL_ERR_NO_IMAGE);
  EXPECT_EQ(updateImageCore(nullptr, 0, record.data()), KVL_ERR_NULL);
}

TEST_F(VeinOperations, OfflineCaptureFillsNumberedEntries) {
  Sets s({1, 2, 3, 4, 5, 6}, 2);
  for (int slot : {0, 13})
    EXPECT_EQ(capOfflineCore(s.t, s.tSize, s.i, s.iSize, kUser, slot, cap.source()), KVL_ERR_SAMPLE);
  EXPECT_EQ(cap.calls, 0);
  cap.add(picture(31, 0), feature(31, 0));
  ASSERT_EQ(capOfflineCore(s.t, s.tSize, s.i, s.iSize, kUser, 12, cap.source()), 0);
  EXPECT_EQ(s.tEntry(11)[0], 0);
  EXPECT_EQ(s.tEntry(11)[1], 12);
  EXPECT_EQ(s.iEntry(11)[1], 12);
  EXPECT_EQ(0, std::memcmp(s.t + 20, kUser, 20));
  int32_t match = 0;
  Bytes record(KVL_AUTH_RECORD_SIZE);
  EXPECT_EQ(authenticateCore(&match, record.data(), s.t, s.tSize, 0, false, cap.source()), KVL_ERR_NOTHING);
}

TEST_F(VeinOperations, RemodelMergesMatchingSets) {
  {
    Sets a({1, 2, 3, 4, 5, 6}, 2), b({1, 2, 3, 4}, 2);
    a.put(0, 1, 1, feature(31, 0));
    b.put(0, 1, 1, feature(31, 1));
    int32_t merged = 5;
    EXPECT_EQ(remodelOfflineCore(&merged, a.t, a.tSize, a.i, a.iSize, b.t, b.tSize, b.i, b.iSize, 0),
              KVL_ERR_SET_MISMATCH);
    EXPECT_EQ(merged, 0);
  }
  Sets fresh({1, 2}, 2), old({1, 2}, 2);
  int32_t merged = 5;
  EXPECT_EQ(
      remodelOfflineCore(&merged, fresh.t, fresh.tSize, fresh.i, fresh.iSize, old.t, old.tSize, old.i, old.iSize, 0),
      KVL_ERR_NOTHING);
  old.put(0, 1, 1, feature(31, 0));
  fresh.put(0, 1, 1, feature(33, 0));  // another finger: no merge
  const Bytes old0 = old.tCopy();
  EXPECT_EQ(
      remodelOfflineCore(&merged, fresh.t, fresh.tSize, fresh.i, fresh.iSize, old.t, old.tSize, old.i, old.iSize, 0),
      0);
  EXPECT_EQ(merged, 0);
  EXPECT_EQ(old.tCopy(), old0);
  fresh.put(2, 2, 1, feature(31, 1));  // the same finger under slot 2
  fresh.put(3, 2, 2, feature(31, 2));
  EXPECT_EQ(
      remodelOfflineCore(&merged, fresh.t, fresh.tSize, fresh.i, fresh.iSize, old.t, old.tSize, old.i, old.iSize, 0),
      0);
  EXPECT_EQ(merged, 1);
  EXPECT_EQ(old.t[KVL_OFF_COUNTS + 1], 2);
  EXPECT_EQ(0, std::memcmp(old.tEntry(3), fresh.tEntry(3), 738));
  EXPECT_EQ(0, std::memcmp(old.tEntry(0), fresh.tEntry(0), 738));  // filled new entries win
}

TEST_F(VeinOperations, OfflineAuthenticationReplacesOnlyOnRisingStrongScores) {
  // One new entry N; reference entries R1 (90 against N) and R2 (88 against N).
  const Bytes n = lineFeature(8), r1 = lineFeature(30), r2 = lineFeature(33);
  ASSERT_EQ(scoreOf(r1, n), 90);
  ASSERT_EQ(scoreOf(r2, n), 88);
  Sets fresh({1}, 2), ref({1}, 2);
  fresh.put(0, 1, 1, n);
  for (size_t k = 0; k < 76800; ++k) fresh.iEntry(0)[2 + k] = 0x5A;
  ref.put(0, 1, 1, r1);
  ref.put(1, 1, 2, r2);
  int32_t match = 0;
  ASSERT_EQ(authOfflineCore(&match, fresh.t, fresh.tSize, fresh.i, fresh.iSize, ref.t, ref.tSize, ref.i, ref.iSize, 1),
            0);
  EXPECT_EQ(match, 1);
  EXPECT_EQ(Bytes(ref.tEntry(0) + 2, ref.tEntry(0) + 738), n);
  EXPECT_EQ(ref.iEntry(0)[2], 0x5A);
  EXPECT_EQ(ref.tEntry(0)[1], 1);  // heads stay
  EXPECT_EQ(Bytes(ref.tEntry(1) + 2, ref.tEntry(1) + 738), r2);
  EXPECT_EQ(ref.iEntry(1)[2], 0);
  // A new set smaller than the reference is refused.
  Sets small({}, 2);
  EXPECT_EQ(authOfflineCore(&match, small.t, small.tSize, small.i, small.iSize, ref.t, ref.tSize, ref.i, ref.iSize, 1),
            KVL_ERR_SET_MISMATCH);
}

TEST(VeinAdaptation, ThresholdsFromImpostorScores) {
  long impostor[128] = {};
  impostor[10] = impostor[20] = impostor[30] = 1;
  const int32_t current[5] = {72, 61, 62, 65, 70};
  int32_t out[5];
  deriveThresholds(impostor, current, out);
  for (int l = 0; l < 5; ++l) EXPECT_EQ(out[l], 30);
  // 1000 impostors, ten of them above 50 and one above 60.
  long many[128] = {};
  many[20] = 989;
  many[55] = 10;
  many[65] = 1;
  deriveThresholds(many, current, out);
  // far is 1.1 % from 20 to 54, 0.1 % from 55 to 64, 0 from 65.
  const int32_t expected[5] = {65, 55, 55, 65, 65};
  for (int l = 0; l < 5; ++l) EXPECT_EQ(out[l], expected[l]) << l;
  long none[128] = {};
  deriveThresholds(none, current, out);
  for (int l = 0; l < 5; ++l) EXPECT_EQ(out[l], current[l]);
}

TEST_F(VeinOperations, AdaptationOverStoredSets) {
  // Three sets laid out one after another; labels differ only in case for the first two.
  Sets a({1}, 2), b({1}, 2), c({1}, 2);
  a.put(0, 1, 1, feature(31, 0));
  a.put(1, 1, 2, feature(31, 1));
  b.put(0, 1, 1, feature(31, 2));
  c.put(0, 1, 1, feature(34, 0));
  std::memcpy(a.t + 20, "A123", 4);
  std::memcpy(b.t + 20, "a123", 4);
  std::memcpy(c.t + 20, "B7", 2);
  const size_t stride = a.tSize;
  Bytes block3;
  for (Sets* s : {&a, &b, &c}) block3.insert(block3.end(), s->t, s->t + s->tSize);
  // Only the first two: one user, no impostor pair, nothing changes.
  ASSERT_EQ(adaptationCore(block3.data(), 2, stride), 0);
  const int initial[5] = {72, 61, 62, 65, 70};
  for (int l = 0; l < 5; ++l) EXPECT_EQ(levelThreshold(l), initial[l]);
  // With the third set: impostor pairs exist and every level moves to just above them.
  ASSERT_EQ(adaptationCore(block3.data(), 3, stride), 0);
  int32_t maxImpostor = 0;
  for (int k = 0; k < 3; ++k) {
    int32_t sc = 0;
    const Bytes f = k < 2 ? feature(31, k) : feature(31, 2);
    MatchVeinFeatures(feature(34, 0).data(), &sc, f.data());
    maxImpostor = std::max(maxImpostor, sc);
  }
  for (int l = 0; l < 5; ++l) EXPECT_EQ(levelThreshold(l), maxImpostor);
  // A stride shorter than a set, and null sets, are refused without a change.
  resetLevelThresholds();
  EXPECT_EQ(KVL_Adaptation(block3.data(), 3, static_cast<int32_t>(stride) - 1), KVL_ERR_BAD_SET);
  EXPECT_EQ(KVL_Adaptation(nullptr, 3, static_cast<int32_t>(stride)), KVL_ERR_NULL);
  EXPECT_EQ(levelThreshold(0), 72);
}

TEST_F(VeinOperations, ConcurrentCallsGiveTheSequentialResults) {
  // Operations from several threads queue on the library lock and each uses its own cipher
  // context, so the answers equal the ones of one thread.
  Sets s({1, 2}, 2);
  s.put(0, 1, 1, feature(31, 0));
  s.put(2, 2, 1, feature(33, 0));
  const Bytes probes[2] = {feature(31, 1), feature(34, 1)};
  int expected[2];
  for (int k = 0; k < 2; ++k) {
    int32_t m = -1;
    ASSERT_EQ(KVL_Authentication_E(&m, probes[k].data(), s.t, 0), 0);
    expected[k] = m;
  }
  ASSERT_EQ(expected[0], 1);
  ASSERT_EQ(expected[1], 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < 4; ++th) {
    threads.emplace_back([&, th] {
      for (int n = 0; n < 10; ++n) {
        const int k = (th + n) % 2;
        int32_t m = -1;
        if (KVL_Authentication_E(&m, probes[k].data(), s.t, 0) != 0 || m != expected[k]) ++wrong;
        int32_t score = -1;
        MatchVeinFeatures(probes[0].data(), &score, probes[1].data());
        if (score < 0 || score > 127) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(VeinExports, NullAndDamagedArgumentsAreRefused) {
  Sets s({1}, 2);
  T_INFO info{};
  int32_t reserved = 0, match = 0;
  bool flags[8] = {};
  Bytes record(KVL_AUTH_RECORD_SIZE, 0);
  EXPECT_EQ(KVL_Enroll(nullptr, s.i, &reserved, kUser, 1, 1, 2, flags, info, 65), KVL_ERR_NULL);
  EXPECT_EQ(KVL_Enroll(s.t, s.i, nullptr, kUser, 1, 1, 2, flags, info, 65), KVL_ERR_NULL);
  EXPECT_EQ(KVL_ReEnroll(s.t, nullptr, &reserved, kUser, 1, 1, 2, flags, info), KVL_ERR_NULL);
  EXPECT_EQ(KVL_Authentication(nullptr, record.data(), &reserved, s.t, 0, false, flags, info), KVL_ERR_NULL);
  EXPECT_EQ(KVL_Authentication(&match, record.data(), nullptr, s.t, 0, false, flags, info), KVL_ERR_NULL);
  EXPECT_EQ(KVL_Authentication_E(&match, record.data(), nullptr, 0), KVL_ERR_NULL);
  EXPECT_EQ(KVL_UpdateImg(s.i, nullptr), KVL_ERR_NULL);
  EXPECT_EQ(KVL_Cap_Offline(s.t, s.i, nullptr, kUser, 1, flags, info), KVL_ERR_NULL);
  EXPECT_EQ(KVL_Remodel_Offline(&match, s.t, s.i, nullptr, s.i, 0), KVL_ERR_NULL);
  EXPECT_EQ(KVL_Auth_Offline(&match, s.t, nullptr, s.t, s.i, 0), KVL_ERR_NULL);
  EXPECT_EQ(KVL_GetSDKInfo(nullptr, nullptr), KVL_ERR_NULL);
  // A forged header is refused before any entry is touched.
  s.t[KVL_OFF_FINGERS] = 3;
  EXPECT_EQ(KVL_Authentication_E(&match, record.data(), s.t, 0), KVL_ERR_BAD_SET);
  EXPECT_EQ(KVL_Enroll(s.t, s.i, &reserved, kUser, 1, 1, 2, flags, info, 65), KVL_ERR_BAD_SET);
  // Template set and image set that do not belong together.
  s.t[KVL_OFF_FINGERS] = 1;
  Sets other({2}, 2);
  EXPECT_EQ(KVL_Cap_Offline(s.t, other.i, &reserved, kUser, 1, flags, info), KVL_ERR_BAD_SET);
  // Levels outside 0..4 in the offline operations.
  EXPECT_EQ(KVL_Remodel_Offline(&match, s.t, s.i, s.t, s.i, 5), KVL_ERR_LEVEL);
  EXPECT_EQ(KVL_Auth_Offline(&match, s.t, s.i, s.t, s.i, -1), KVL_ERR_LEVEL);
}
