// The three exports of the liveness detector.
#define NICTORA_BUILD 1
#include "Nictora.h"
#include "nictora_internal.h"

extern "C" {

NICTORA_API NictoraHandle InitBlinkModel(const char* p0, const char* p1, const char* p2, const char* p3,
                                         const char* p4) {
  return nictora::CreateDetector(p0, p1, p2, p3, p4);
}

NICTORA_API int ReleaseBlinkModel(NictoraHandle handle) {
  if (!handle) return -1;
  nictora::DestroyDetector(static_cast<nictora::CBlinkDetection*>(handle));
  return 0;
}

NICTORA_API int DetectAliveStatus(NictoraHandle handle, int32_t cameraFrameNumber, int32_t reset, int32_t* hint,
                                  uint8_t* frameFlag, int32_t* status, const uint8_t* currentFrame,
                                  const uint8_t* previousFrame, int32_t width, int32_t height, NictoraEyeRecord eyes,
                                  NictoraFaceRect face, const uint8_t* normFace, int32_t normFaceWidth,
                                  int32_t normFaceHeight, int32_t level, void* reserved) {
  (void)reserved;
  nictora::EyeInput e;
  const int32_t v[8] = {eyes.firstX,  eyes.firstY,  eyes.firstWidth,  eyes.firstHeight,
                        eyes.secondX, eyes.secondY, eyes.secondWidth, eyes.secondHeight};
  for (int i = 0; i < 8; ++i) e.v[i] = v[i];
  nictora::FaceInput f{face.left, face.top, face.right, face.bottom};
  return nictora::DetectStep(static_cast<nictora::CBlinkDetection*>(handle), cameraFrameNumber, reset, hint, frameFlag,
                             status, currentFrame, previousFrame, width, height, e, f, normFace, normFaceWidth,
                             normFaceHeight, level);
}

}  // extern "C"
