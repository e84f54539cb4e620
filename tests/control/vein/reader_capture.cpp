// Stand-in, for these tests only, for the finger-vein library's link from its enrol and
// authenticate operations to the reader capture, which the library does not make yet (its
// own version answers every capture with "reader did not answer"). It does what that link
// is to do: the device side's waiting capture, the final finger state turned into a result
// code, then the picture quality test. Being defined here, the library's own version is not
// linked into the test binaries.
#include "capture.h"
#include "operations.h"

namespace digivas {

int captureFromReader(const T_INFO& info, uint8_t* picture, bool silentReaderIsError) {
  const int32_t state = CaptureWithRetry(picture, info);
  if (silentReaderIsError && state == KVL_FINGER_NO_ANSWER) return KVL_ERR_READER;
  if (state == KVL_FINGER_NONE) return KVL_ERR_NO_FINGER;
  if (state == KVL_FINGER_NO_TIP) return KVL_ERR_NO_TIP;
  if (state == KVL_FINGER_NO_PAD) return KVL_ERR_NO_PAD;
  float share = 0.0f, coherence = 0.0f;
  return CheckImageQuality(&share, &coherence, picture, KVL_IMAGE_HEIGHT, KVL_IMAGE_WIDTH, kOverExposureShare,
                           kCoherenceLimit);
}

}  // namespace digivas
