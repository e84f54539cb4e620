// The flat exports of the library.
#include "PupilFinder.h"
#include "positioner.h"

using pupil::CEyePositionClass;

namespace {
CEyePositionClass* cast(void* p) { return static_cast<CEyePositionClass*>(p); }
}  // namespace

extern "C" {

PUPILFINDER_API void* CreateEyePositionerVLight(void) { return pupil::CreatePositioner(pupil::DefaultModel()); }

PUPILFINDER_API int DestroyEyePositionerVLight(void* positioner) { return pupil::DestroyPositioner(cast(positioner)); }

PUPILFINDER_API int PupilFinder(EyePositionResult* result, void* positioner, const uint8_t* image, int width,
                                int height, FaceRect face) {
  return pupil::FindPupils(result, cast(positioner), image, width, height, face);
}

PUPILFINDER_API int DoesEyeOpenCloseVLight(double* share, void* positioner, int x0, int y0, int x1, int y1,
                                           const uint8_t* image, int width, int height, int firstEye, float sine,
                                           float cosine) {
  return pupil::EyeOpenClose(share, cast(positioner), x0, y0, x1, y1, image, width, height, firstEye, sine, cosine);
}

PUPILFINDER_API int VerifyBothEyeVLight(double* score, void* positioner, s_POINT first, s_POINT second,
                                        const uint8_t* image, int width, int height) {
  return pupil::VerifyBothEyes(score, cast(positioner), first, second, image, width, height);
}

PUPILFINDER_API int SetStepDeltaPara(void* positioner, int xStep, int yStep) {
  return pupil::SetSteps(cast(positioner), xStep, yStep);
}

PUPILFINDER_API int VerifyLeftEyesVLight(void* positioner, double* score, int32_t* rect, int x0, int y0, int x1, int y1,
                                         const uint8_t* image, int width, int height, double factor, int xStep,
                                         int yStep, double expandX, double expandY, int levels) {
  return pupil::RefineEye(true, cast(positioner), score, rect, x0, y0, x1, y1, image, width, height, factor, xStep,
                          yStep, expandX, expandY, levels);
}

PUPILFINDER_API int VerifyRightEyesVLight(void* positioner, double* score, int32_t* rect, int x0, int y0, int x1,
                                          int y1, const uint8_t* image, int width, int height, double factor, int xStep,
                                          int yStep, double expandX, double expandY, int levels) {
  return pupil::RefineEye(false, cast(positioner), score, rect, x0, y0, x1, y1, image, width, height, factor, xStep,
                          yStep, expandX, expandY, levels);
}

}  // extern "C"
