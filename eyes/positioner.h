// The eye positioner and the behaviour behind the library's exports.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "PupilFinder.h"
#include "search.h"

namespace pupil {

class CEyePositionClass {
 public:
  CEyePositionClass() = default;
  virtual ~CEyePositionClass();
  int32_t loaded = 0;
  EyePositionParams params;
};

// Parses a model stream once into an immutable set; null when the stream is bad.
std::shared_ptr<const ModelSet> ParseSharedModel(const uint8_t* stream, size_t length);
// The compiled-in model, parsed at first use and shared; null when it does not parse.
std::shared_ptr<const ModelSet> DefaultModel();

// -2 without a settings block, -1 when the model is missing or unusable, 0 on success.
int LoadEyeModels(EyePositionParams* params, std::shared_ptr<const ModelSet> models);
// A loaded positioner on the given model, or null.
CEyePositionClass* CreatePositioner(std::shared_ptr<const ModelSet> models);
int DestroyPositioner(CEyePositionClass* p);

int FindPupils(EyePositionResult* result, CEyePositionClass* p, const uint8_t* image, int width, int height,
               const FaceRect& face);
// The exported record of a search result: centres ((a + b + 1) >> 1), widths, half widths
// and the pair score truncated toward zero (saturated); all zeros and INT32_MIN when
// nothing was found.
EyePositionResult ToPositionResult(const EyePairResult& r, bool found);
int EyeOpenClose(double* share, CEyePositionClass* p, int x0, int y0, int x1, int y1, const uint8_t* image, int width,
                 int height, int firstEye, float sine, float cosine);
int VerifyBothEyes(double* score, CEyePositionClass* p, s_POINT first, s_POINT second, const uint8_t* image, int width,
                   int height);
int SetSteps(CEyePositionClass* p, int xStep, int yStep);
int RefineEye(bool first, CEyePositionClass* p, double* score, int32_t* rect, int x0, int y0, int x1, int y1,
              const uint8_t* image, int width, int height, double factor, int xStep, int yStep, double expandX,
              double expandY, int levels);

}  // namespace pupil
