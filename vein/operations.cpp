// Containers, enrolment and authentication operations, and their exports.
#include "operations.h"

#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "alg_log.h"
#include "cipher.h"
#include "containers.h"
#include "feature.h"
#include "lock.h"
#include "match.h"
#include "setting_error.h"

namespace digivas {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr int32_t kInitialThresholds[5] = {72, 61, 62, 65, 70};
int32_t g_thresholds[5] = {72, 61, 62, 65, 70};

// One accepted capture: picture and feature. 0 or the first failure's code.
int acquire(const CaptureSource& source, std::vector<uint8_t>& picture, uint8_t* feature) {
  picture.assign(kPictureBytes, 0);
  return source(picture.data(), feature);
}

void storeTemplate(uint8_t* entry, int finger, int sample, const uint8_t* feature) {
  entry[0] = static_cast<uint8_t>(finger);
  entry[1] = static_cast<uint8_t>(sample);
  std::memcpy(entry + KVL_ENTRY_HEAD, feature, KVL_FEATURE_SIZE);
}

void storePicture(uint8_t* entry, int finger, int sample, const uint8_t* picture) {
  entry[0] = static_cast<uint8_t>(finger);
  entry[1] = static_cast<uint8_t>(sample);
  const VeinCipher cipher;
  cipher.encrypt(entry + KVL_ENTRY_HEAD, picture, KVL_IMAGE_PAYLOAD);
}

// The steps that enrolment and re-enrolment share.

// Checks before anything is captured: both sets present and sound, the sample and the finger
// within the sets.
int checkEnrolCall(const uint8_t* templates, size_t templatesSize, const uint8_t* images, size_t imagesSize, int finger,
                   int sample, int samples, SetLayout& t, SetLayout& im) {
  if (templates == nullptr || images == nullptr) return KVL_ERR_NULL;
  const int rc = checkPair(templates, templatesSize, images, imagesSize, t, im);
  if (rc != KVL_OK) return rc;
  if (sample < 1 || sample > samples || sample > t.samples) return KVL_ERR_SAMPLE;
  if (finger < 1 || finger > KVL_FINGER_SLOTS) return KVL_ERR_FINGER;
  // A slot without a group in the set could store nothing: refuse it instead of reporting
  // success.
  if (findGroup(templates, t, finger) < 0) return KVL_ERR_FINGER;
  return KVL_OK;
}

// The person's user block, written by the first sample stored into an empty set.
void storeUser(uint8_t* templates, uint8_t* images, const uint8_t* user) {
  std::memcpy(templates + KVL_OFF_USER, user, KVL_USER_SIZE);
  std::memcpy(images + KVL_OFF_USER, user, KVL_USER_SIZE);
}

// An accepted sample as entry `sample` of the finger's group in both sets (a set without a
// group for the finger keeps nothing).
void storeSample(uint8_t* templates, const SetLayout& t, uint8_t* images, const SetLayout& im, int finger, int sample,
                 const uint8_t* feature, const uint8_t* picture) {
  const int tg = findGroup(templates, t, finger);
  const int ig = findGroup(images, im, finger);
  if (tg >= 0) storeTemplate(entryAt(templates, t, tg * t.samples + sample - 1), finger, sample, feature);
  if (ig >= 0) storePicture(entryAt(images, im, ig * im.samples + sample - 1), finger, sample, picture);
}

}  // namespace

int levelThreshold(int level) {
  Guard lock(algorithmLock());
  if (level < 0 || level > 4) return -1;
  return g_thresholds[level];
}

void setLevelThresholds(const int32_t thresholds[5]) {
  Guard lock(algorithmLock());
  for (int i = 0; i < 5; ++i) g_thresholds[i] = thresholds[i];
}

void resetLevelThresholds() { setLevelThresholds(kInitialThresholds); }

size_t claimedSetSize(const void* set, bool templates) {
  if (set == nullptr) return 0;
  SetLayout l;
  if (readSetHeader(static_cast<const uint8_t*>(set), templates ? SetKind::Templates : SetKind::Images, l) != KVL_OK)
    return 0;
  return l.size;
}

CaptureSource withFeatures(PictureSource source) {
  return [source = std::move(source)](uint8_t* picture, uint8_t* feature) {
    const int rc = source(picture);
    if (rc != KVL_OK) return rc;
    const cv::Mat capture(kCaptureRows, kCaptureCols, CV_8UC1, picture);
    return ExtractVeinFeature(capture, feature);
  };
}

CaptureSource readerSource(const T_INFO& info) {
  return withFeatures([info](uint8_t* picture) { return captureFromReader(info, picture); });
}

int setStructCore(void** templates, int32_t* templatesSize, void** images, int32_t* imagesSize, const bool fingers[8],
                  int32_t samples) {
  // Touches only the two new blocks: no lock, so it never waits for a running capture.
  if (templates == nullptr || templatesSize == nullptr || images == nullptr || imagesSize == nullptr ||
      fingers == nullptr)
    return KVL_ERR_NULL;
  if (samples < 0 || samples > KVL_MAX_SAMPLES) return KVL_ERR_BAD_SET;
  bool flags[8];
  int count = 0;
  for (int i = 0; i < 8; ++i) {
    flags[i] = fingers[i];
    count += flags[i] ? 1 : 0;
  }
  const size_t tSize = setSize(SetKind::Templates, count, samples);
  void* t = std::malloc(tSize);
  if (t == nullptr) return KVL_ERR_MEMORY;
  initSet(static_cast<uint8_t*>(t), SetKind::Templates, flags, count, samples);
  *templates = t;
  *templatesSize = static_cast<int32_t>(tSize);
  const size_t iSize = setSize(SetKind::Images, count, samples);
  void* im = std::malloc(iSize);
  if (im == nullptr) {
    *images = nullptr;
    return KVL_ERR_MEMORY;
  }
  initSet(static_cast<uint8_t*>(im), SetKind::Images, flags, count, samples);
  *images = im;
  *imagesSize = static_cast<int32_t>(iSize);
  return KVL_OK;
}

int enrollCore(uint8_t* templates, size_t templatesSize, uint8_t* images, size_t imagesSize, const uint8_t* user,
               int finger, int sample, int samples, int threshold, const CaptureSource& source) {
  Guard lock(algorithmLock());
  AlgLogSession log;
  log.write("FVEnrollBegin");
  SetLayout t, im;
  int rc = checkEnrolCall(templates, templatesSize, images, imagesSize, finger, sample, samples, t, im);
  if (rc != KVL_OK) return rc;

  const int total = totalSamples(templates);
  const int count = sampleCount(templates, finger);
  if (total == 0 && sample != 1) return KVL_ERR_SAMPLE;
  if (total > 0 && count >= sample) return KVL_ERR_STORED;
  // The user block is read only by the first sample of an empty set.
  if (total == 0 && user == nullptr) return KVL_ERR_NULL;

  std::vector<uint8_t> picture;
  uint8_t feature[KVL_FEATURE_SIZE];
  rc = acquire(source, picture, feature);
  if (rc != KVL_OK) return rc;

  const int tg = findGroup(templates, t, finger);
  if (sample == 1) {
    if (total == 0) storeUser(templates, images, user);
    sampleCount(templates, finger) = 1;
    sampleCount(images, finger) = 1;
  } else {
    if (tg < 0) return KVL_ERR_NOTHING;
    const uint8_t* first = entryAt(templates, t, tg * t.samples);
    if (first[0] != finger || first[1] != 1) return KVL_ERR_NOTHING;
    int32_t score = 0;
    MatchVeinFeatures(first + KVL_ENTRY_HEAD, &score, feature);
    if (score < threshold) return KVL_ERR_NO_MATCH;
    sampleCount(templates, finger) = static_cast<uint8_t>(count + 1);
    sampleCount(images, finger) = static_cast<uint8_t>(sampleCount(images, finger) + 1);
  }
  storeSample(templates, t, images, im, finger, sample, feature, picture.data());
  log.write("FVEnrollEnd");
  return KVL_OK;
}

int reEnrollCore(uint8_t* templates, size_t templatesSize, uint8_t* images, size_t imagesSize, const uint8_t* user,
                 int finger, int sample, int samples, const CaptureSource& source) {
  Guard lock(algorithmLock());
  AlgLogSession log;
  log.write("FVReEnrollBegin");
  SetLayout t, im;
  int rc = checkEnrolCall(templates, templatesSize, images, imagesSize, finger, sample, samples, t, im);
  if (rc != KVL_OK) return rc;

  // Sample 1 starts the finger again: its samples no longer count.
  int total = totalSamples(templates);
  if (sample == 1) total -= sampleCount(templates, finger);
  if (total == 0 && sample != 1) return KVL_ERR_SAMPLE;
  if (total == 0 && user == nullptr) return KVL_ERR_NULL;

  std::vector<uint8_t> picture;
  uint8_t feature[KVL_FEATURE_SIZE];
  rc = acquire(source, picture, feature);
  if (rc != KVL_OK) return rc;

  const int tg = findGroup(templates, t, finger);
  const int ig = findGroup(images, im, finger);
  if (sample == 1) {
    // The finger's old samples are cleared only now that the new one has been accepted, so
    // that a failed capture leaves the finger as it was.
    const int clear = std::min(samples, t.samples);
    for (int j = 0; j < clear; ++j) {
      if (tg >= 0)
        std::memset(entryAt(templates, t, tg * t.samples + j) + KVL_ENTRY_HEAD, 0, static_cast<size_t>(t.payload));
      if (ig >= 0)
        std::memset(entryAt(images, im, ig * im.samples + j) + KVL_ENTRY_HEAD, 0, static_cast<size_t>(im.payload));
    }
    if (total == 0) storeUser(templates, images, user);
  }
  sampleCount(templates, finger) = static_cast<uint8_t>(sample);
  sampleCount(images, finger) = static_cast<uint8_t>(sample);
  storeSample(templates, t, images, im, finger, sample, feature, picture.data());
  log.write("FVReEnrollEnd");
  return KVL_OK;
}

namespace {

// What both authentications check before they look at a finger: a sound template set with
// at least one sample, and a known security level (its threshold goes to `threshold`).
int checkAuthArguments(const uint8_t* templates, size_t templatesSize, int level, SetLayout& t, int& threshold) {
  int rc = checkSet(templates, templatesSize, SetKind::Templates, t);
  if (rc != KVL_OK) return rc;
  if (totalSamples(templates) < 1) return KVL_ERR_NOTHING;
  threshold = levelThreshold(level);
  if (threshold < 0) return KVL_ERR_LEVEL;
  return KVL_OK;
}

// Says why a model cannot match when none of its stored templates deciphers under the
// library's key (it was enrolled under another one): in the operation's log, and once on
// standard error.
void reportForeignKey(AlgLogSession& log, int filled, int deciphered) {
  if (filled == 0 || deciphered > 0) return;
  const char* line =
      "finger-vein library: none of the stored templates deciphers under this library's key: the model was "
      "enrolled under another SENTROVA_VEIN_KEY or SENTROVA_VEIN_KEY_FILE and cannot match (enrol again, or "
      "set the key it was enrolled under)";
  log.write(line);
  reportBadSetting(line);
}

}  // namespace

int authenticateCore(int32_t* match, uint8_t* record, uint8_t* templates, size_t templatesSize, int level, bool update,
                     const CaptureSource& source) {
  Guard lock(algorithmLock());
  AlgLogSession log;
  log.write("FVAuthenticationBegin");
  if (match != nullptr) *match = 0;
  if (match == nullptr || templates == nullptr || record == nullptr) return KVL_ERR_NULL;
  SetLayout t;
  int threshold = 0;
  int rc = checkAuthArguments(templates, templatesSize, level, t, threshold);
  if (rc != KVL_OK) return rc;

  std::vector<uint8_t> picture;
  uint8_t feature[KVL_FEATURE_SIZE];
  rc = acquire(source, picture, feature);
  if (rc != KVL_OK) return rc;

  // The record: user block, best entry's head, the picture reduced to 160 x 120, enciphered.
  std::memset(record, 0, KVL_AUTH_RECORD_SIZE);
  std::memcpy(record + KVL_AUTH_OFF_USER, templates + KVL_OFF_USER, KVL_USER_SIZE);
  {
    const cv::Mat full(kCaptureRows, kCaptureCols, CV_8UC1, picture.data());
    cv::Mat small;
    cv::resize(full, small, cv::Size(160, 120), 0, 0, cv::INTER_LINEAR);
    const VeinCipher cipher;
    cipher.encrypt(record + KVL_AUTH_OFF_PICTURE, small.ptr<uint8_t>(0), KVL_AUTH_PICTURE_SIZE);
  }

  // Each entry is deciphered and packed once, with one key schedule for the whole call.
  const VeinCipher cipher;
  PreparedFeature probe;
  PrepareFeature(cipher, feature, probe);
  int best = 0;
  int bestEntry = -1;
  int filled = 0, deciphered = 0;
  for (int e = 0; e < t.entries; ++e) {
    const uint8_t* entry = entryAt(templates, t, e);
    if (entry[1] == 0) continue;
    PreparedFeature stored;
    PrepareFeature(cipher, entry + KVL_ENTRY_HEAD, stored);
    ++filled;
    deciphered += stored.deciphered ? 1 : 0;
    const int score = ScorePrepared(stored, probe);
    // The first entry reaching the highest score is kept; a later equal score does not
    // replace it.
    if (score > best) {
      best = score;
      bestEntry = e;
    }
  }
  reportForeignKey(log, filled, deciphered);
  if (bestEntry >= 0 && best > threshold) {
    *match = 1;
    log.write("FVAuthentication success");
    uint8_t* entry = entryAt(templates, t, bestEntry);
    record[KVL_AUTH_OFF_SLOT] = entry[0];
    record[KVL_AUTH_OFF_SAMPLE] = entry[1];
    if (best > KVL_REPLACE_SCORE && update) {
      *match = 2;
      std::memcpy(entry + KVL_ENTRY_HEAD, feature, KVL_FEATURE_SIZE);
      record[KVL_AUTH_OFF_SAMPLE] |= KVL_AUTH_REPLACED;
      log.write("FVAuthentication update");
    }
  }
  log.write("FVAuthenticationEnd");
  return KVL_OK;
}

int authenticateFeatureCore(int32_t* match, const uint8_t* feature, const uint8_t* templates, size_t templatesSize,
                            int level) {
  Guard lock(algorithmLock());
  AlgLogSession log;
  log.write("FVKVL_Authentication_E_Begin");
  if (match != nullptr) *match = 0;
  if (match == nullptr || templates == nullptr || feature == nullptr) return KVL_ERR_NULL;
  SetLayout t;
  int threshold = 0;
  int rc = checkAuthArguments(templates, templatesSize, level, t, threshold);
  if (rc != KVL_OK) return rc;
  const VeinCipher cipher;
  PreparedFeature probe;
  PrepareFeature(cipher, feature, probe);
  int best = 0;
  int filled = 0, deciphered = 0;
  for (int e = 0; e < t.entries; ++e) {
    const uint8_t* entry = entryAt(templates, t, e);
    if (entry[1] == 0) continue;
    PreparedFeature stored;
    PrepareFeature(cipher, entry + KVL_ENTRY_HEAD, stored);
    ++filled;
    deciphered += stored.deciphered ? 1 : 0;
    const int score = ScorePrepared(stored, probe);
    if (score > best) best = score;
  }
  reportForeignKey(log, filled, deciphered);
  *match = best > threshold ? 1 : 0;
  log.write("FVKVL_Authentication_E_End");
  return KVL_OK;
}

int updateImageCore(uint8_t* images, size_t imagesSize, const uint8_t* record) {
  Guard lock(algorithmLock());
  if (images == nullptr || record == nullptr) return KVL_ERR_NULL;
  SetLayout im;
  const int rc = checkSet(images, imagesSize, SetKind::Images, im);
  if (rc != KVL_OK) return rc;
  const int finger = record[KVL_AUTH_OFF_SLOT];
  const int sample = record[KVL_AUTH_OFF_SAMPLE] & 0x0F;
  // A record without a match names no entry (slot 0, sample 0).
  if (finger < 1 || finger > KVL_FINGER_SLOTS || sample < 1) return KVL_ERR_NO_IMAGE;
  for (int e = 0; e < im.entries; ++e) {
    uint8_t* entry = entryAt(images, im, e);
    if (entry[0] == finger && entry[1] == sample) {
      std::memset(entry, 0, im.entrySize);
      std::memcpy(entry, record + KVL_AUTH_OFF_SLOT, KVL_AUTH_RECORD_SIZE - KVL_AUTH_OFF_SLOT);
      return KVL_OK;
    }
  }
  return KVL_ERR_NO_IMAGE;
}

}  // namespace digivas
