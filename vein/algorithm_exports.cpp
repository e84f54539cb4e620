// Exports of the algorithm side. Each one takes the library-wide algorithm lock (inside the
// operation it calls), works on containers whose header it has checked, and turns every
// exception into a result code: nothing is thrown across the library's boundary.
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "DigivasAlgorithms.h"
#include "cipher.h"
#include "containers.h"
#include "lock.h"
#include "operations.h"

using namespace digivas;

namespace {

template <typename F>
int32_t guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return KVL_ERR_MEMORY;
  } catch (...) {
    return KVL_ERR_INTERNAL;
  }
}

// The operations that encipher or decipher: refused while the key setting is malformed.
template <typename F>
int32_t keyed(F&& f) {
  if (!cipherKeySettingValid()) return KVL_ERR_SETTING;
  return guarded(std::forward<F>(f));
}

uint8_t* bytes(void* p) { return static_cast<uint8_t*>(p); }
const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }

}  // namespace

extern "C" {

DIGIVAS_API int32_t KVL_SetStruct(void** templates, int32_t* templatesSize, void** images, int32_t* imagesSize,
                                  const bool fingers[8], int32_t samples) {
  return guarded([&] { return setStructCore(templates, templatesSize, images, imagesSize, fingers, samples); });
}

DIGIVAS_API int32_t KVL_ReleaseStruct(void* templates, void* images) {
  std::free(templates);
  std::free(images);
  return KVL_OK;
}

DIGIVAS_API int32_t KVL_CheckStruct(const void* set, int32_t size) {
  return guarded([&]() -> int32_t {
    if (set == nullptr) return KVL_ERR_NULL;
    if (size < 0) return KVL_ERR_BAD_SET;
    SetKind kind;
    if (!setKindOf(bytes(set), static_cast<size_t>(size), kind)) return KVL_ERR_BAD_SET;
    SetLayout l;
    return checkSet(bytes(set), static_cast<size_t>(size), kind, l);
  });
}

DIGIVAS_API int32_t KVL_GetSDKInfo(char templatesVersion[6], char imagesVersion[6]) {
  if (templatesVersion == nullptr || imagesVersion == nullptr) return KVL_ERR_NULL;
  std::memcpy(templatesVersion, "V1.0\0\0", 6);
  std::memcpy(imagesVersion, "V3.0\0\0", 6);
  return KVL_OK;
}

DIGIVAS_API int32_t KVL_LoadVeinModel(void) { return KVL_OK; }
DIGIVAS_API int32_t KVL_UnloadVeinModel(void) { return KVL_OK; }

DIGIVAS_API int32_t KVL_Enroll(void* templates, void* images, int32_t* reserved, const uint8_t user[20], int32_t finger,
                               int32_t sample, int32_t samples, bool* /*flags*/, T_INFO info, int32_t threshold) {
  return keyed([&]() -> int32_t {
    if (reserved == nullptr) return enrollCore(nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, 0, readerSource(info));
    return enrollCore(bytes(templates), claimedSetSize(templates, true), bytes(images), claimedSetSize(images, false),
                      user, finger, sample, samples, threshold, readerSource(info));
  });
}

DIGIVAS_API int32_t KVL_ReEnroll(void* templates, void* images, int32_t* reserved, const uint8_t user[20],
                                 int32_t finger, int32_t sample, int32_t samples, bool* /*flags*/, T_INFO info) {
  return keyed([&]() -> int32_t {
    if (reserved == nullptr) return reEnrollCore(nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, readerSource(info));
    return reEnrollCore(bytes(templates), claimedSetSize(templates, true), bytes(images), claimedSetSize(images, false),
                        user, finger, sample, samples, readerSource(info));
  });
}

DIGIVAS_API int32_t KVL_Authentication(int32_t* match, uint8_t record[19222], int32_t* reserved, void* templates,
                                       int32_t level, bool update, bool* /*flags*/, T_INFO info) {
  return keyed([&]() -> int32_t {
    if (reserved == nullptr) {
      return authenticateCore(match, nullptr, nullptr, 0, level, update, readerSource(info));
    }
    return authenticateCore(match, record, bytes(templates), claimedSetSize(templates, true), level, update,
                            readerSource(info));
  });
}

DIGIVAS_API int32_t KVL_Authentication_E(int32_t* match, const uint8_t feature[736], const void* templates,
                                         int32_t level) {
  return keyed([&] {
    return authenticateFeatureCore(match, feature, bytes(templates), claimedSetSize(templates, true), level);
  });
}

DIGIVAS_API int32_t KVL_UpdateImg(void* images, const uint8_t record[19222]) {
  return guarded([&] { return updateImageCore(bytes(images), claimedSetSize(images, false), record); });
}

DIGIVAS_API int32_t KVL_Cap_Offline(void* templates, void* images, int32_t* reserved, const uint8_t user[20],
                                    int32_t slot, bool* /*flags*/, T_INFO info) {
  return keyed([&]() -> int32_t {
    if (reserved == nullptr) return capOfflineCore(nullptr, 0, nullptr, 0, nullptr, 0, readerSource(info));
    return capOfflineCore(bytes(templates), claimedSetSize(templates, true), bytes(images),
                          claimedSetSize(images, false), user, slot, readerSource(info));
  });
}

DIGIVAS_API int32_t KVL_Remodel_Offline(int32_t* merged, const void* newTemplates, const void* newImages,
                                        void* oldTemplates, void* oldImages, int32_t level) {
  return keyed([&] {
    return remodelOfflineCore(merged, bytes(newTemplates), claimedSetSize(newTemplates, true), bytes(newImages),
                              claimedSetSize(newImages, false), bytes(oldTemplates), claimedSetSize(oldTemplates, true),
                              bytes(oldImages), claimedSetSize(oldImages, false), level);
  });
}

DIGIVAS_API int32_t KVL_Auth_Offline(int32_t* match, const void* newTemplates, const void* newImages,
                                     void* refTemplates, void* refImages, int32_t level) {
  return keyed([&] {
    return authOfflineCore(match, bytes(newTemplates), claimedSetSize(newTemplates, true), bytes(newImages),
                           claimedSetSize(newImages, false), bytes(refTemplates), claimedSetSize(refTemplates, true),
                           bytes(refImages), claimedSetSize(refImages, false), level);
  });
}

DIGIVAS_API int32_t KVL_Adaptation(const void* sets, int32_t count, int32_t stride) {
  return keyed([&]() -> int32_t {
    if (stride < 0) return KVL_ERR_BAD_SET;
    return adaptationCore(bytes(sets), count, static_cast<size_t>(stride));
  });
}

}  // extern "C"
