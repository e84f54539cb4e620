// The eye search inside a face rectangle, the eye-pair window and its verification, the
// eye-state test and the single-eye refinement.
#pragma once
#include <cstdint>
#include <memory>

#include "candidates.h"
#include "cascade.h"
#include "fastscan.h"
#include "resample.h"

namespace pupil {

struct EyePositionParams {
  double bandCentreOffset = 0;
  double bandWidthFactor = 0;
  double bandHeightFactor = 0;
  double bandWidthScale = 0;
  double bandHeightScale = 0;
  double windowShare = 0;
  double maxPairTilt = 0;
  int32_t bandWidth = 0, bandHeight = 0;
  Rect bandRegion, firstRegion, secondRegion;
  int32_t xStep = 1, yStep = 1;
  std::shared_ptr<const ModelSet> models;  // immutable, shared by every positioner
  int32_t stageLimit[6] = {0, 0, 0, 0, 0, 0};
  int32_t pairStageLimit = 0;
  int32_t firstK = 0, secondK = 0, pairK = 0;
  int32_t listCapacity = 0;
  CandidateList firstList, secondList, pairList;
  // The two eye groups flattened for the band halves' integral images (derived from the
  // shared model). With referenceSearch set the search takes the straightforward path
  // (ScanPyramid on copied halves); the results are the same.
  std::shared_ptr<const FastGroupSet> fast;
  bool referenceSearch = false;
  // Band halves scanned so far on the fast path and on the straightforward one. The fast
  // path is skipped silently (same results, slower) when the flattened groups do not fit
  // the halves; these counts let a caller see which path ran.
  int64_t fastHalves = 0, plainHalves = 0;
};

// The band's settings and everything derived from them for an eye window `windowWidth`
// wide: the band's size, its two halves and its place in the face. The search, the
// flattened groups' row length and the model builder's view of a face all take the band
// from here, so that they cannot disagree.
void SetBandGeometry(EyePositionParams* p, int windowWidth);
// Row length of integral images that hold either band half (and every smaller level).
int32_t HalfStride(const EyePositionParams& p);

// How one eye kind (1 the first eye, 2 the second) is scanned: its cascade group, the stage
// limits capped at the cascades' stage counts with its k, and the flattened group of the
// fast path. Made by MakeEyeScan alone, from the settings as they are at the call.
struct EyeScan {
  CascadeGroup group;
  ScanLimits limits;
  const FastGroup* fast = nullptr;  // null or unusable: the straightforward path
  bool ok = false;                  // false when the model lacks the group
};
EyeScan MakeEyeScan(const EyePositionParams& p, int kind);

// How the pair cascade is evaluated: its group (trunk only), its stage limit capped at its
// stage count, and its k.
struct PairScan {
  CascadeGroup group;
  int limit = 0, k = 0;
  bool ok = false;  // false when the model lacks the pair cascade
};
PairScan MakePairScan(const EyePositionParams& p);

// The refinement's pyramid, steps and expansion of the given rectangle.
struct RefineSteps {
  double factor = 0.8;
  int xStep = 1, yStep = 1, levels = 1;
  double expandX = 1.5, expandY = 1.2;
};

struct EyePairResult {
  double pairScore = 0, firstScore = 0, secondScore = 0;
  Rect first, second;
};

void InitEyePairResult(EyePairResult* r);
// Fills the settings from a parsed model; false when the model lacks the seven cascades
// with non-empty stage lists and consistent windows.
bool SetDefaultParams(EyePositionParams* p, std::shared_ptr<const ModelSet> models);

int LocateEyes(EyePositionParams* p, EyePairResult* result, int l, int t, int r, int b, const uint8_t* image, int width,
               int height, int angleIndex, bool enabled);
int SearchEyesInFace(EyePairResult* result, int l, int t, int r, int b, const uint8_t* image, int width, int height,
                     int angleIndex, EyePositionParams* p);
// The eye groups flattened for the integral images of the band halves SetDefaultParams
// chooses for this set; null when the set lacks the groups.
std::shared_ptr<const FastGroupSet> BuildFastGroups(const ModelSet& models);
Rect GetEyeBandRect(const Rect& face, const EyePositionParams& p);
void SearchFirstEye(const uint8_t* band, int bandW, int bandH, EyePositionParams* p);
void SearchSecondEye(const uint8_t* band, int bandW, int bandH, EyePositionParams* p);
int64_t ScanPyramid(CandidateList* list, const uint8_t* image, int width, int height, const PyramidSteps& steps,
                    const EyeScan& scan);
int64_t ScanPyramidLevel(CandidateList* list, const uint8_t* level, int width, int height, double levelScale, int xStep,
                         int yStep, const EyeScan& scan);
int SelectBestEyePair(EyePairResult* result, const uint8_t* image, int width, int height, EyePositionParams* p,
                      int faceWidth);
bool IsPlausibleEyePair(int x1, int y1, int x2, int y2, int faceWidth, double maxTilt);
int WarpEyePair(uint8_t* window, int w, int h, int x1, int y1, int x2, int y2, const uint8_t* image, int width,
                int height, double sizeFactor, int type);
// 1 accepted, 0 rejected, -2 when the pair cannot be sampled (coincident points, no image).
int VerifyEyePair(double* score, int x1, int y1, int x2, int y2, const uint8_t* image, int width, int height,
                  const EyePositionParams& p);

// 1 branch A, 2 branch B, 0 neither, -1 when the eye cannot be sampled.
int ClassifyEyeState(double* share, int cx, int cy, int eyeWidth, const uint8_t* image, int width, int height,
                     bool firstEye, float sine, float cosine, const EyePositionParams& p);
// 1 found, 0 not found, -1 empty rectangle, -2 sampling failure, -3 arguments out of range
// (factor outside (0, 1], steps or levels below 1, expansions not positive, region too big).
// The region is always sampled upright.
int RefineSingleEye(double* score, Rect* out, const Rect& rect, const uint8_t* image, int width, int height,
                    const RefineSteps& steps, const EyeScan& scan);
int RefineFirstEye(double* score, Rect* out, const Rect& rect, const uint8_t* image, int width, int height,
                   const RefineSteps& steps, const EyePositionParams& p);
int RefineSecondEye(double* score, Rect* out, const Rect& rect, const uint8_t* image, int width, int height,
                    const RefineSteps& steps, const EyePositionParams& p);

}  // namespace pupil
