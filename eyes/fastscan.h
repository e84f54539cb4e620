// The eye search's window scan in a form laid out for speed: each cascade flattened into
// contiguous arrays at load time, with its rectangles' corners as offsets into integral
// images of one fixed row length, and the windows of a pyramid level evaluated weak
// classifier by weak classifier over the list of windows still alive. Every window sees
// exactly the arithmetic of EvaluateCascade, in the same order, so the candidates, scores
// and kinds are the same as those of ScanPyramid.
#pragma once
#include <cstdint>
#include <vector>

#include "candidates.h"
#include "platform/cpu.h"
#include "cascade.h"

namespace pupil {

struct FlatStage {
  uint32_t weakBegin = 0, weakEnd = 0;
  double threshold = 0;
  uint32_t nestBegin = 0;  // into FlatCascade::tables; an empty nesting table is one 0 entry
  int32_t nestLast = 0;
  double nestMinimum = 0, nestScale = 0;
};

struct FlatWeak {
  double offset = 0, scale = 0;
  uint32_t rectBegin = 0, rectEnd = 0;  // into weights (and corners, four per rectangle)
  uint32_t tableBegin = 0;              // an empty table is one 0 entry
  int32_t tableLast = 0;
};

struct FlatCascade {
  int32_t width = 0, height = 0;
  std::vector<FlatStage> stages;
  std::vector<FlatWeak> weaks;
  std::vector<double> weights;
  // Per rectangle, offsets from the window's corner of (x1, y1), (x0, y0), (x1, y0), (x0, y1).
  std::vector<int32_t> corners;
  std::vector<double> tables;
};

// A trunk and its two branches, flattened for integral images of row length `stride`.
struct FastGroup {
  bool ok = false;
  int32_t stride = 0;
  FlatCascade trunk, branchA, branchB;
  bool hasA = false, hasB = false;
};

// The two eye groups (kinds 1 and 2) of a model set, for one row length.
struct FastGroupSet {
  int32_t stride = 0;
  FastGroup group[2];
};

// The pyramid a scan walks and its window steps.
struct PyramidSteps {
  int levels = 4;
  double factor = 0.8;
  int xStep = 1, yStep = 1;
};

// The stage counts a scan evaluates (trunk, branch A, branch B; each at most the cascade's
// stage count) and k, the number of last branch stages whose margins make the score.
struct ScanLimits {
  int trunk = 0, branchA = 0, branchB = 0, k = 0;
};

// Buffers the fast scan reuses from call to call (per thread); no result depends on what
// they held before.
struct FastScratch {
  std::vector<uint8_t> level[2];
  std::vector<double> sum, squared;
  std::vector<int32_t> base, id;
  std::vector<double> norm, s, e, sc;
  std::vector<int8_t> result;
  std::vector<double> score;
  // A branch's live windows.
  std::vector<int32_t> lb, slot;
  std::vector<double> ln, ls, lc;
  std::vector<uint8_t> failed;
};

// The scan's weak classifiers run four windows at a time with AVX2 where the processor
// has it within the process's cap (found at start-up), else one by one; both give the same
// bits. Set(false) keeps the one-by-one loops, Set(true) asks for AVX2 (granted where the
// processor has it, whatever the cap); it returns whether AVX2 now runs.
bool SetFastScanVectorised(bool on);
bool FastScanVectorised();
// Whether the scan starts with the AVX2 loops under `cap`.
bool FastScanVectorisedUnder(platform::CpuLevel cap);

// False (and an unusable group) when the group's branches differ from the trunk's window,
// or a rectangle does not fit the window, or the stride cannot hold the window.
bool BuildFastGroup(const CascadeGroup& group, int stride, FastGroup* out);

// ScanPyramid on an image of row length srcStride, using the flattened group. The image
// must be at most stride - 1 pixels wide (else nothing is scanned and -1 is returned).
int64_t FastScanPyramid(CandidateList* list, const uint8_t* image, int srcStride, int width, int height,
                        const PyramidSteps& steps, const FastGroup& group, const ScanLimits& limits,
                        FastScratch* scratch);

}  // namespace pupil
