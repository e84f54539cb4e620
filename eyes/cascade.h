// Boosted look-up-table cascades: the model stream, its parsed form, integral images and
// the evaluation of a cascade (or a trunk with two branches) at one window position.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pupil {

struct WeakRect {
  int32_t weight, x0, y0, x1, y1;
};

struct WeakClassifier {
  double offset = 0;
  double scale = 0;
  int32_t rectCount = 0;
  std::vector<WeakRect> rects;
  std::vector<double> table;
  uint8_t lastBin = 0;
};

struct NestingTable {
  double minimum = 0;
  double scale = 0;
  int32_t lastIndex = -1;
  std::vector<double> values;  // empty: the lookup gives 0
};

struct Stage {
  int32_t weakCount = 0;
  std::vector<WeakClassifier> weaks;
  double threshold = 0;
  NestingTable nesting;
};

struct CascadeModel {
  int32_t width = 0, height = 0, stageCount = 0;
  std::vector<Stage> stages;
};

struct FastGroupSet;

// A form of a model set derived for the search, attached once by whoever makes the set
// immutable (ParseSharedModel). Copies and moves of a set leave it behind, since a copy
// may then be changed.
struct DerivedModelHandle {
  std::shared_ptr<const FastGroupSet> fast;
  DerivedModelHandle() = default;
  DerivedModelHandle(const DerivedModelHandle&) {}
  DerivedModelHandle& operator=(const DerivedModelHandle&) {
    fast.reset();
    return *this;
  }
};

struct ModelSet {
  int32_t cascadeCount = 0;
  std::vector<CascadeModel> cascades;
  DerivedModelHandle derived;
};

// Trunk and two branches; null members are missing cascades.
struct CascadeGroup {
  const CascadeModel* trunk = nullptr;
  const CascadeModel* branchA = nullptr;
  const CascadeModel* branchB = nullptr;
};

// Sum and squared-sum tables of a window image, (W + 1) x (H + 1), row length W + 1.
struct IntegralImages {
  int32_t width = 0, height = 0;
  std::vector<double> sum;
  std::vector<double> squared;
};

// Parses the whole stream; false (and an empty set) when it is short or holds counts or
// rectangles that do not fit. Bytes after the last cascade are ignored.
bool ParseCascadeModels(const uint8_t* stream, size_t length, ModelSet* out);
// Parses one cascade at *cursor, advancing it; false when the remaining bytes do not hold it.
bool ParseCascadeModel(const uint8_t** cursor, size_t* remaining, CascadeModel* out);
void FreeCascadeModels(ModelSet* set);
void FreeCascadeModel(CascadeModel* cascade);

// Kind 1: cascades 0-2, kind 2: cascades 3-5, kind 4: cascade 6 (trunk only). False for
// any other kind or when the set lacks the cascades.
bool GetCascadeGroup(const ModelSet& set, int kind, CascadeGroup* out);

bool BuildIntegralImages(const uint8_t* image, int w, int h, IntegralImages* out);
void FreeIntegralImages(IntegralImages* ii);

double RectSum(const double* table, int w, int x0, int y0, int x1, int y1);
double WindowNormaliser(const IntegralImages& ii, int w, int h, int x, int y);
// Nearest integer with halves away from zero, clamped to 0..last; NaN gives 0. The clamp
// is applied before the conversion, so huge values never reach an integer conversion.
inline int RoundClampIndex(double v, int last) {
  if (last <= 0) return 0;
  // For v <= 0 the rounded value (v - 0.5 truncated) is never above 0, so only v > 0 needs
  // the half added; the clamps are in floating point and without branches (a NaN falls to
  // 0 in the first one), which keeps the weak classifiers' bin choice cheap.
  const double r = std::min(std::max(0.0, v + 0.5), double(last) + 0.5);
  return int(r);
}
double WeakOutput(const IntegralImages& ii, int x, int y, double normaliser, const WeakClassifier& weak);
double StageSum(const IntegralImages& ii, int x, int y, double normaliser, const Stage& stage);
double LookupNestingTable(const NestingTable& table, double value);
double NestedStageSum(const IntegralImages& ii, int x, int y, double normaliser, const Stage& stage, double previous);

int EvaluateTrunk(double* score, const IntegralImages& ii, int x, int y, const CascadeModel* cascade, int count, int k);
int EvaluateTrunkAndBranches(double* score, const IntegralImages& ii, int x, int y, const CascadeGroup* group,
                             int trunkCount, int countA, int countB, int k);
int EvaluateCascade(double* score, const IntegralImages& ii, int x, int y, const CascadeGroup* group, int trunkCount,
                    int countA, int countB, int k);

// The serialised form of a model set (the inverse of ParseCascadeModels).
std::vector<uint8_t> SerializeCascadeModels(const ModelSet& set);

}  // namespace pupil
