// Offline operations on stored containers and the threshold adaptation.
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
#include "operations.h"

namespace digivas {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Lower-case of ASCII letters only, whatever the locale.
inline unsigned char asciiLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Two 30-byte labels compared as zero-terminated texts, ignoring the case of ASCII letters.
bool sameLabel(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = asciiLower(a[i]);
    const unsigned char y = asciiLower(b[i]);
    if (x != y) return false;
    if (x == 0) return true;
  }
  return true;
}

}  // namespace

int capOfflineCore(uint8_t* templates, size_t templatesSize, uint8_t* images, size_t imagesSize, const uint8_t* user,
                   int slot, const CaptureSource& source) {
  Guard lock(algorithmLock());
  AlgLogSession log;
  log.write("KVL_Cap_Offline Begin");
  if (templates == nullptr || images == nullptr || user == nullptr) return KVL_ERR_NULL;
  SetLayout t, im;
  int rc = checkPair(templates, templatesSize, images, imagesSize, t, im);
  if (rc != KVL_OK) return rc;
  if (slot < 1 || slot > t.entries) return KVL_ERR_SAMPLE;

  std::vector<uint8_t> picture(kPictureBytes, 0);
  uint8_t feature[KVL_FEATURE_SIZE];
  rc = source(picture.data(), feature);
  if (rc != KVL_OK) return rc;
  std::memcpy(templates + KVL_OFF_USER, user, KVL_USER_SIZE);
  std::memcpy(images + KVL_OFF_USER, user, KVL_USER_SIZE);
  uint8_t* te = entryAt(templates, t, slot - 1);
  te[0] = 0;
  te[1] = static_cast<uint8_t>(slot);
  std::memcpy(te + KVL_ENTRY_HEAD, feature, KVL_FEATURE_SIZE);
  uint8_t* ie = entryAt(images, im, slot - 1);
  ie[0] = 0;
  ie[1] = static_cast<uint8_t>(slot);
  {
    const VeinCipher cipher;
    cipher.encrypt(ie + KVL_ENTRY_HEAD, picture.data(), KVL_IMAGE_PAYLOAD);
  }
  log.write("KVL_Cap_Offline End");
  return KVL_OK;
}

int remodelOfflineCore(int32_t* merged, const uint8_t* newTemplates, size_t newTemplatesSize, const uint8_t* newImages,
                       size_t newImagesSize, uint8_t* oldTemplates, size_t oldTemplatesSize, uint8_t* oldImages,
                       size_t oldImagesSize, int level) {
  Guard lock(algorithmLock());
  AlgLogSession log;
  log.write("FVKVL_Remodel_L Begin");
  if (merged != nullptr) *merged = 0;
  if (merged == nullptr || newTemplates == nullptr || newImages == nullptr || oldTemplates == nullptr ||
      oldImages == nullptr)
    return KVL_ERR_NULL;
  const int threshold = levelThreshold(level);
  if (threshold < 0) return KVL_ERR_LEVEL;
  SetLayout nt, ni, ot, oi;
  int rc = checkPair(newTemplates, newTemplatesSize, newImages, newImagesSize, nt, ni);
  if (rc != KVL_OK) return rc;
  rc = checkPair(oldTemplates, oldTemplatesSize, oldImages, oldImagesSize, ot, oi);
  if (rc != KVL_OK) return rc;
  if (totalSamples(newTemplates) < 1 || totalSamples(oldTemplates) < 1) return KVL_ERR_NOTHING;
  if (nt.entries != ot.entries) return KVL_ERR_SET_MISMATCH;
  const int n = nt.entries;

  // The old set's filled entries are deciphered once; the new set's one at a time.
  std::vector<PreparedFeature> old;
  std::vector<int> oldFilled;
  for (int j = 0; j < n; ++j) {
    const uint8_t* e = entryAt(oldTemplates, ot, j);
    if (e[1] == 0) continue;
    old.emplace_back();
    PrepareFeature(e + KVL_ENTRY_HEAD, old.back());
    oldFilled.push_back(j);
  }
  bool match = false;
  for (int i = 0; i < n && !match; ++i) {
    const uint8_t* e = entryAt(newTemplates, nt, i);
    if (e[1] == 0) continue;
    PreparedFeature probe;
    PrepareFeature(e + KVL_ENTRY_HEAD, probe);
    for (size_t j = 0; j < old.size(); ++j) {
      if (ScorePrepared(old[j], probe) > threshold) {
        match = true;
        break;
      }
    }
  }
  if (match) {
    *merged = 1;
    for (int slot = 1; slot <= KVL_FINGER_SLOTS; ++slot) {
      if (sampleCount(newTemplates, slot) > sampleCount(oldTemplates, slot)) {
        sampleCount(oldTemplates, slot) = sampleCount(newTemplates, slot);
        sampleCount(oldImages, slot) = sampleCount(newImages, slot);
      }
    }
    for (int e = 0; e < n; ++e) {
      const uint8_t* te = entryAt(newTemplates, nt, e);
      if (te[1] == 0) continue;
      std::memmove(entryAt(oldTemplates, ot, e), te, nt.entrySize);
      std::memmove(entryAt(oldImages, oi, e), entryAt(newImages, ni, e), ni.entrySize);
    }
  }
  log.write("FVKVL_Remodel_L End");
  return KVL_OK;
}

int authOfflineCore(int32_t* match, const uint8_t* newTemplates, size_t newTemplatesSize, const uint8_t* newImages,
                    size_t newImagesSize, uint8_t* refTemplates, size_t refTemplatesSize, uint8_t* refImages,
                    size_t refImagesSize, int level) {
  Guard lock(algorithmLock());
  if (match != nullptr) *match = 0;
  if (match == nullptr || newTemplates == nullptr || newImages == nullptr || refTemplates == nullptr ||
      refImages == nullptr)
    return KVL_ERR_NULL;
  const int threshold = levelThreshold(level);
  if (threshold < 0) return KVL_ERR_LEVEL;
  SetLayout nt, ni, rt, ri;
  int rc = checkPair(newTemplates, newTemplatesSize, newImages, newImagesSize, nt, ni);
  if (rc != KVL_OK) return rc;
  rc = checkPair(refTemplates, refTemplatesSize, refImages, refImagesSize, rt, ri);
  if (rc != KVL_OK) return rc;
  // Both sets are walked over the reference's entries: a smaller new set cannot be.
  const int n = rt.entries;
  if (nt.entries < n) return KVL_ERR_SET_MISMATCH;

  std::vector<PreparedFeature> ref(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) {
    const uint8_t* e = entryAt(refTemplates, rt, j);
    if (e[1] != 0) PrepareFeature(e + KVL_ENTRY_HEAD, ref[static_cast<size_t>(j)]);
  }
  int best = 0;
  for (int i = 0; i < n; ++i) {
    const uint8_t* ne = entryAt(newTemplates, nt, i);
    if (ne[1] == 0) continue;
    PreparedFeature probe;
    PrepareFeature(ne + KVL_ENTRY_HEAD, probe);
    for (int j = 0; j < n; ++j) {
      uint8_t* re = entryAt(refTemplates, rt, j);
      if (re[1] == 0) continue;
      const int score = ScorePrepared(ref[static_cast<size_t>(j)], probe);
      if (score > best) {
        best = score;
        if (score > KVL_REPLACE_SCORE) {
          // The reference takes the new material; later comparisons see it.
          std::memmove(re + KVL_ENTRY_HEAD, ne + KVL_ENTRY_HEAD, KVL_FEATURE_SIZE);
          std::memmove(entryAt(refImages, ri, j) + KVL_ENTRY_HEAD, entryAt(newImages, ni, i) + KVL_ENTRY_HEAD,
                       KVL_IMAGE_PAYLOAD);
          ref[static_cast<size_t>(j)] = probe;
        }
      }
    }
  }
  *match = best > threshold ? 1 : 0;
  return KVL_OK;
}

void deriveThresholds(const long impostor[128], const int32_t current[5], int32_t out[5]) {
  for (int level = 0; level < 5; ++level) out[level] = current[level];
  long impostors = 0;
  for (int t = 0; t < 128; ++t) impostors += impostor[t];
  if (impostors == 0) return;
  // far(t): share of impostor pairs scoring above t.
  double far[128];
  long above = impostors;
  for (int t = 0; t < 128; ++t) {
    above -= impostor[t];
    far[t] = static_cast<double>(above) / static_cast<double>(impostors);
  }
  const double target[5] = {0.0, 0.01, 0.001, 0.0001, 0.00001};
  for (int level = 0; level < 5; ++level) {
    for (int t = 0; t < 128; ++t) {
      if (far[t] <= target[level]) {
        out[level] = t;
        break;
      }
    }
  }
}

int adaptationCore(const uint8_t* sets, int count, size_t stride) {
  Guard lock(algorithmLock());
  if (count < 0) return KVL_ERR_BAD_SET;
  if (count == 0) return KVL_OK;
  if (sets == nullptr) return KVL_ERR_NULL;
  constexpr size_t kLabel = 30;
  struct Record {
    uint8_t label[kLabel];
    PreparedFeature feature;
  };
  std::vector<Record> records;
  std::vector<long> genuine(128, 0), impostor(128, 0);
  try {
    // Every set must lie within its stride; the header gives its own size.
    for (int k = 0; k < count; ++k) {
      const uint8_t* set = sets + static_cast<size_t>(k) * stride;
      SetLayout t;
      if (readSetHeader(set, SetKind::Templates, t) != KVL_OK) return KVL_ERR_BAD_SET;
      if (k + 1 < count && t.size > stride) return KVL_ERR_BAD_SET;
    }
    for (int k = 0; k < count; ++k) {
      const uint8_t* set = sets + static_cast<size_t>(k) * stride;
      SetLayout t;
      readSetHeader(set, SetKind::Templates, t);
      for (int e = 0; e < t.entries; ++e) {
        const uint8_t* entry = entryAt(set, t, e);
        if (entry[1] == 0) continue;
        records.emplace_back();
        Record& r = records.back();
        std::memset(r.label, 0, kLabel);
        std::memcpy(r.label, set + KVL_OFF_USER, KVL_USER_SIZE);
        PrepareFeature(entry + KVL_ENTRY_HEAD, r.feature);
      }
    }
  } catch (const std::bad_alloc&) {
    return KVL_ERR_MEMORY;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    for (size_t j = i + 1; j < records.size(); ++j) {
      const int score = ScorePrepared(records[j].feature, records[i].feature);
      if (sameLabel(records[i].label, records[j].label, kLabel)) {
        ++genuine[static_cast<size_t>(score)];
      } else {
        ++impostor[static_cast<size_t>(score)];
      }
    }
  }
  int32_t current[5];
  for (int level = 0; level < 5; ++level) current[level] = levelThreshold(level);
  int32_t thresholds[5];
  deriveThresholds(impostor.data(), current, thresholds);
  setLevelThresholds(thresholds);
  return KVL_OK;
}

}  // namespace digivas
