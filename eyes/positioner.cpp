#include "positioner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace pupil {
namespace {
// Truncation toward zero, saturated to the int32 range (NaN gives 0).
int32_t SafeTruncScore(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return int32_t(v);
}
}  // namespace

CEyePositionClass::~CEyePositionClass() = default;

std::shared_ptr<const ModelSet> ParseSharedModel(const uint8_t* stream, size_t length) {
  auto set = std::make_shared<ModelSet>();
  if (!ParseCascadeModels(stream, length, set.get())) return nullptr;
  // The set is immutable from here on, so its flattened form is made once for every
  // positioner that shares it.
  set->derived.fast = BuildFastGroups(*set);
  return set;
}

int LoadEyeModels(EyePositionParams* params, std::shared_ptr<const ModelSet> models) {
  if (!params) return -2;
  if (!models) return -1;
  return SetDefaultParams(params, std::move(models)) ? 0 : -1;
}

CEyePositionClass* CreatePositioner(std::shared_ptr<const ModelSet> models) {
  CEyePositionClass* p = new (std::nothrow) CEyePositionClass();
  if (!p) return nullptr;
  if (LoadEyeModels(&p->params, std::move(models)) == 0) p->loaded = 1;
  if (!p->loaded) {
    delete p;
    return nullptr;
  }
  return p;
}

int DestroyPositioner(CEyePositionClass* p) {
  if (!p) return -1;
  delete p;
  return 0;
}

int FindPupils(EyePositionResult* result, CEyePositionClass* p, const uint8_t* image, int width, int height,
               const FaceRect& face) {
  if (!p || !result) return -1;
  EyePairResult r;
  InitEyePairResult(&r);
  int found = 0;
  // Widths up to 2^15 - 7 keep the widened row length inside the search's limits.
  if (image && width >= 1 && height >= 1 && width <= (1 << 15) - 8 && height <= (1 << 15)) {
    const int L = (width + 7) / 8 * 8;
    // The search reads the image with rows widened to L bytes (zero-filled); when the
    // width is already a multiple of 8 that is the caller's image as it is.
    const uint8_t* img = image;
    thread_local std::vector<uint8_t> buf;
    if (L != width) {
      buf.assign(static_cast<size_t>(L) * size_t(height), 0);
      CopyImageRows(buf.data(), image, width, height, L);
      img = buf.data();
    }
    found = LocateEyes(&p->params, &r, face.left, face.top, face.right, face.bottom, img, L, height, 0, true);
  }
  *result = ToPositionResult(r, found == 1);
  return found == 1 ? 0 : -2;
}

EyePositionResult ToPositionResult(const EyePairResult& r, bool found) {
  // Nothing found: the initial result of the search, whatever the reason.
  if (!found) return EyePositionResult{0, 0, 0, 0, 0, 0, 0, 0, INT32_MIN};
  EyePositionResult o;
  o.firstX = CentreOf(r.first.x0, r.first.x1);
  o.firstY = CentreOf(r.first.y0, r.first.y1);
  o.firstWidth = r.first.x1 - r.first.x0;
  o.firstHalfWidth = (r.first.x1 - r.first.x0) / 2;
  o.secondX = CentreOf(r.second.x0, r.second.x1);
  o.secondY = CentreOf(r.second.y0, r.second.y1);
  o.secondWidth = r.second.x1 - r.second.x0;
  o.secondHalfWidth = (r.second.x1 - r.second.x0) / 2;
  o.pairScore = SafeTruncScore(r.pairScore);
  return o;
}

int EyeOpenClose(double* share, CEyePositionClass* p, int x0, int y0, int x1, int y1, const uint8_t* image, int width,
                 int height, int firstEye, float sine, float cosine) {
  if (!p) return -1;
  const int64_t w = int64_t(x1) - x0;
  if (w < 1 || w > INT32_MAX) return -1;
  return ClassifyEyeState(share, CentreOf(x0, x1), CentreOf(y0, y1), int(w), image, width, height,
                          (firstEye & 0xff) != 0, sine, cosine, p->params);
}

int VerifyBothEyes(double* score, CEyePositionClass* p, s_POINT first, s_POINT second, const uint8_t* image, int width,
                   int height) {
  if (!p) return -1;
  double s = 0;
  const int r = VerifyEyePair(&s, first.x, first.y, second.x, second.y, image, width, height, p->params);
  if (score) *score = s;
  return r;
}

int SetSteps(CEyePositionClass* p, int xStep, int yStep) {
  if (!p || xStep < 1 || yStep < 1) return -1;
  p->params.xStep = xStep;
  p->params.yStep = yStep;
  return 1;
}

int RefineEye(bool first, CEyePositionClass* p, double* score, int32_t* rect, int x0, int y0, int x1, int y1,
              const uint8_t* image, int width, int height, double factor, int xStep, int yStep, double expandX,
              double expandY, int levels) {
  if (!p || !score || !rect) return -1;
  if (!first) {
    expandX = 1.5;
    expandY = 1.2;
    levels = 1;
  }
  Rect in{x0, y0, x1, y1}, out;
  double s = 0;
  RefineSteps steps;
  steps.factor = factor;
  steps.xStep = xStep;
  steps.yStep = yStep;
  steps.levels = levels;
  steps.expandX = expandX;
  steps.expandY = expandY;
  const int r = first ? RefineFirstEye(&s, &out, in, image, width, height, steps, p->params)
                      : RefineSecondEye(&s, &out, in, image, width, height, steps, p->params);
  *score = r == 1 ? s : 0;
  if (r != 1) out = Rect();
  rect[0] = out.x0;
  rect[1] = out.y0;
  rect[2] = out.x1;
  rect[3] = out.y1;
  return r;
}

}  // namespace pupil
