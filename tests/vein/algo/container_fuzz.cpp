// Fuzz target: a container from outside. The first byte picks the operation, the rest is the
// container. Every container is checked against its real size first; only accepted ones reach
// the operations, which must then stay inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DigivasAlgorithms.h"
#include "containers.h"
#include "operations.h"

using namespace digivas;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const int op = data[0] % 5;
  // An exact-size heap copy, so that any read or write past the container is caught.
  const size_t n = size - 1;
  uint8_t* set = static_cast<uint8_t*>(std::calloc(n == 0 ? 1 : n, 1));
  if (set == nullptr) return 0;
  if (n > 0) std::memcpy(set, data + 1, n);
  const int32_t checked = KVL_CheckStruct(set, static_cast<int32_t>(n));
  if (checked != KVL_OK) {
    // Refused containers are refused by every sized operation as well.
    int32_t match = 0;
    const std::vector<uint8_t> feature(KVL_FEATURE_SIZE, 0x11);
    if (n >= 8 && std::memcmp(set + 2, "V1.0", 4) == 0 &&
        authenticateFeatureCore(&match, feature.data(), set, n, 0) == KVL_OK)
      std::abort();
    std::free(set);
    return 0;
  }
  SetKind kind = SetKind::Templates;
  setKindOf(set, n, kind);
  std::vector<uint8_t> feature(KVL_FEATURE_SIZE);
  for (size_t i = 0; i < feature.size(); ++i) feature[i] = static_cast<uint8_t>(i * 31 + n);
  std::vector<uint8_t> record(KVL_AUTH_RECORD_SIZE, 0);
  if (n > 60) {
    record[20] = set[56];
    record[21] = set[57];
  }
  int32_t match = 0;
  switch (op) {
    case 0:
      if (kind == SetKind::Templates) authenticateFeatureCore(&match, feature.data(), set, n, static_cast<int>(n % 6));
      break;
    case 1:
      if (kind == SetKind::Images) updateImageCore(set, n, record.data());
      break;
    case 2:
      if (kind == SetKind::Templates) adaptationCore(set, 1, n);
      break;
    case 3:
      if (kind == SetKind::Templates) {
        // The container against a copy of itself, as old and new set of the offline merge.
        std::vector<uint8_t> copy(set, set + n);
        int32_t merged = 0;
        SetLayout l;
        readSetHeader(set, SetKind::Templates, l);
        const size_t iSize = setSize(SetKind::Images, l.fingers, l.samples);
        if (iSize <= (1u << 22)) {
          std::vector<uint8_t> images(iSize, 0);
          std::vector<uint8_t> images2(iSize, 0);
          bool flags[8];
          for (int i = 0; i < 8; ++i) flags[i] = set[KVL_OFF_FLAGS + i] != 0;
          initSet(images.data(), SetKind::Images, flags, l.fingers, l.samples);
          initSet(images2.data(), SetKind::Images, flags, l.fingers, l.samples);
          remodelOfflineCore(&merged, copy.data(), n, images.data(), iSize, set, n, images2.data(), iSize, 1);
          authOfflineCore(&match, copy.data(), n, images.data(), iSize, set, n, images2.data(), iSize, 2);
        }
      }
      break;
    default:
      KVL_Authentication_E(&match, feature.data(), set, 0);
      break;
  }
  if (match < 0 || match > 2) std::abort();
  std::free(set);
  return 0;
}
