// Bounded candidate lists sorted by score, and the grouping of overlapping detections.
#pragma once
#include <cstdint>
#include <vector>

#include "resample.h"

namespace pupil {

struct EyeCandidate {
  uint8_t valid = 0;
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double score = 0;
  int32_t mergeCount = 0;
  double fx0 = 0, fy0 = 0, fx1 = 0, fy1 = 0;
  int32_t kind = 0;
};

struct CandidateList {
  std::vector<EyeCandidate> items;
  int32_t capacity = 0;
  int32_t count = 0;
};

void InitCandidateList(CandidateList* list, int capacity);
void FreeCandidateList(CandidateList* list);
void ResetCandidateList(CandidateList* list);
int GetCandidateCapacity(const CandidateList& list);
int GetCandidateCount(const CandidateList& list);
EyeCandidate GetCandidate(const CandidateList& list, int index);
void SetCandidate(CandidateList* list, const EyeCandidate& c, int index);
bool InsertCandidate(CandidateList* list, const EyeCandidate& c);
void ScaleCandidates(CandidateList* list, double factor);
void CandidatesToReal(CandidateList* list);
void CopyValidCandidates(CandidateList* dst, const CandidateList& src);
void CompactCandidates(CandidateList* list);
bool RectsOverlap(const Rect& a, const Rect& b, double ratio);
bool IsSameEye(const Rect& a, const Rect& b);
void MergeCandidates(CandidateList* list);

inline Rect CandidateRect(const EyeCandidate& c) { return Rect{c.x0, c.y0, c.x1, c.y1}; }

}  // namespace pupil
