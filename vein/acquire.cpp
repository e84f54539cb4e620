// The capture of the enrol, authenticate and offline operations: the device side's waiting
// capture, its final finger state turned into a result code, then the quality test.
#include "capture.h"
#include "operations.h"

namespace digivas {

int captureFromReader(const T_INFO& info, uint8_t* picture) {
  const int32_t state = CaptureWithRetry(picture, info);
  // A reader that did not answer is a device fault for every operation, the authentication
  // included: its black picture would otherwise fail the quality test and read as a
  // stranger's finger.
  if (state == KVL_FINGER_NO_ANSWER) return KVL_ERR_READER;
  if (state == KVL_FINGER_NONE) return KVL_ERR_NO_FINGER;
  if (state == KVL_FINGER_NO_TIP) return KVL_ERR_NO_TIP;
  if (state == KVL_FINGER_NO_PAD) return KVL_ERR_NO_PAD;
  float share = 0.0f;
  float coherence = 0.0f;
  return CheckImageQuality(&share, &coherence, picture, 240, 320, kOverExposureShare, kCoherenceLimit);
}

}  // namespace digivas
