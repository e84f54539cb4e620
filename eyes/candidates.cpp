#include "candidates.h"

#include <algorithm>
#include <cmath>

namespace pupil {

void InitCandidateList(CandidateList* list, int capacity) {
  list->capacity = std::max(capacity, 1);
  list->items.assign(size_t(list->capacity), EyeCandidate());
  list->count = 0;
}

void FreeCandidateList(CandidateList* list) {
  list->items.clear();
  list->items.shrink_to_fit();
  list->capacity = 0;
  list->count = 0;
}

void ResetCandidateList(CandidateList* list) { list->count = 0; }
int GetCandidateCapacity(const CandidateList& list) { return list.capacity; }
int GetCandidateCount(const CandidateList& list) { return list.count; }

EyeCandidate GetCandidate(const CandidateList& list, int index) {
  if (index < 0 || index >= list.count) return EyeCandidate();
  return list.items[size_t(index)];
}

void SetCandidate(CandidateList* list, const EyeCandidate& c, int index) {
  if (index < 0 || index >= list->count) return;
  list->items[size_t(index)] = c;
}

bool InsertCandidate(CandidateList* list, const EyeCandidate& c) {
  if (list->capacity < 1 || list->items.size() < size_t(list->capacity)) return false;
  const bool full = list->count >= list->capacity;
  if (full && !(list->items[size_t(list->count - 1)].score < c.score)) return false;
  int pos = 0;
  while (pos < list->count && list->items[size_t(pos)].score > c.score) ++pos;
  const int last = full ? list->count - 1 : list->count;
  for (int i = last; i > pos; --i) list->items[size_t(i)] = list->items[size_t(i - 1)];
  list->items[size_t(pos)] = c;
  if (!full) ++list->count;
  return true;
}

void ScaleCandidates(CandidateList* list, double factor) {
  for (int i = 0; i < list->count; ++i) {
    EyeCandidate& c = list->items[size_t(i)];
    c.x0 = SafeTrunc(factor * c.x0 + 0.5);
    c.y0 = SafeTrunc(factor * c.y0 + 0.5);
    c.x1 = SafeTrunc(factor * c.x1 + 0.5);
    c.y1 = SafeTrunc(factor * c.y1 + 0.5);
    c.fx0 = c.x0;
    c.fy0 = c.y0;
    c.fx1 = c.x1;
    c.fy1 = c.y1;
  }
}

void CandidatesToReal(CandidateList* list) {
  for (int i = 0; i < list->count; ++i) {
    EyeCandidate& c = list->items[size_t(i)];
    c.fx0 = c.x0;
    c.fy0 = c.y0;
    c.fx1 = c.x1;
    c.fy1 = c.y1;
  }
}

void CopyValidCandidates(CandidateList* dst, const CandidateList& src) {
  InitCandidateList(dst, src.capacity);
  for (int i = 0; i < src.count; ++i)
    if (src.items[size_t(i)].valid) InsertCandidate(dst, src.items[size_t(i)]);
}

void CompactCandidates(CandidateList* list) {
  CandidateList tmp;
  CopyValidCandidates(&tmp, *list);
  ResetCandidateList(list);
  for (int i = 0; i < tmp.count; ++i) InsertCandidate(list, tmp.items[size_t(i)]);
}

bool RectsOverlap(const Rect& a, const Rect& b, double ratio) {
  const int64_t left = std::max(a.x0, b.x0), right = std::min(a.x1, b.x1);
  const int64_t top = std::max(a.y0, b.y0), bottom = std::min(a.y1, b.y1);
  if (left >= right || top >= bottom) return false;
  const int64_t areaA = (int64_t(a.x1) - a.x0) * (int64_t(a.y1) - a.y0);
  const int64_t areaB = (int64_t(b.x1) - b.x0) * (int64_t(b.y1) - b.y0);
  const int64_t smaller = std::min(areaA, areaB);
  const double need = std::trunc(ratio * double(smaller) + 0.5);
  return double((right - left) * (bottom - top)) >= need;
}

bool IsSameEye(const Rect& a, const Rect& b) {
  const double w1 = double(a.x1) - a.x0, w2 = double(b.x1) - b.x0;
  if (!(0.5 * w1 <= w2 && w2 <= 2 * w1)) return false;
  const int64_t dx = int64_t(CentreOf(a.x0, a.x1)) - CentreOf(b.x0, b.x1);
  const int64_t dy = int64_t(CentreOf(a.y0, a.y1)) - CentreOf(b.y0, b.y1);
  const double d = std::floor(std::sqrt(double(dx * dx + dy * dy)));
  return (w1 + w2) * 0.5 * 0.3 >= d;
}

void MergeCandidates(CandidateList* list) {
  if (list->count < 2) return;
  CandidatesToReal(list);
  for (int i = 0; i < list->count; ++i) {
    EyeCandidate& s = list->items[size_t(i)];
    if (!s.valid) continue;
    const Rect rs = CandidateRect(s);
    for (int j = i + 1; j < list->count; ++j) {
      EyeCandidate& t = list->items[size_t(j)];
      if (!t.valid || !IsSameEye(rs, CandidateRect(t))) continue;
      s.mergeCount += t.mergeCount;
      s.fx0 += t.fx0;
      s.fy0 += t.fy0;
      s.fx1 += t.fx1;
      s.fy1 += t.fy1;
      s.score += t.score;
      t.valid = 0;
    }
  }
  CompactCandidates(list);
  for (int i = 0; i < list->count; ++i) {
    EyeCandidate& s = list->items[size_t(i)];
    if (!s.valid) continue;
    for (int j = i + 1; j < list->count; ++j) {
      EyeCandidate& t = list->items[size_t(j)];
      if (!t.valid || !RectsOverlap(CandidateRect(s), CandidateRect(t), 0.5)) continue;
      if (t.score > s.score)
        s.valid = 0;
      else
        t.valid = 0;
    }
  }
  CandidateList tmp;
  CopyValidCandidates(&tmp, *list);
  ResetCandidateList(list);
  for (int i = 0; i < tmp.count; ++i) {
    EyeCandidate c = tmp.items[size_t(i)];
    const double n = c.mergeCount > 0 ? double(c.mergeCount) : 1.0;
    c.x0 = SafeTrunc(c.fx0 / n + 0.5);
    c.y0 = SafeTrunc(c.fy0 / n + 0.5);
    c.x1 = SafeTrunc(c.fx1 / n + 0.5);
    c.y1 = SafeTrunc(c.fy1 / n + 0.5);
    c.mergeCount = 1;
    InsertCandidate(list, c);
  }
}

}  // namespace pupil
