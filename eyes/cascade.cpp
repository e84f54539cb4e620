#include "cascade.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pupil {
namespace {

// Little-endian reader that refuses to read past the end.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool i32(int32_t* v) {
    uint8_t b[4];
    if (!bytes(b, 4)) return false;
    uint32_t u = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    std::memcpy(v, &u, 4);
    return true;
  }
  bool f64(double* v) {
    uint8_t b[8];
    if (!bytes(b, 8)) return false;
    uint64_t u = 0;
    for (int i = 7; i >= 0; --i) u = u << 8 | b[i];
    std::memcpy(v, &u, 8);
    return true;
  }
  bool u8(uint8_t* v) { return bytes(v, 1); }
  size_t remaining() const { return n_; }
  const uint8_t* cursor() const { return p_; }

 private:
  bool bytes(uint8_t* out, size_t k) {
    if (n_ < k) return false;
    std::memcpy(out, p_, k);
    p_ += k;
    n_ -= k;
    return true;
  }
  const uint8_t* p_;
  size_t n_;
};

// Smallest encodings, used to refuse counts that the remaining bytes cannot hold before
// anything is allocated for them.
constexpr size_t kMinStageBytes = 4 + 8 + 8 + 8 + 4;
constexpr size_t kMinWeakBytes = 8 + 8 + 4 + 1 + 8;
constexpr size_t kRectBytes = 20;
constexpr int32_t kMaxWindow = 4096;

bool countFits(int64_t count, size_t remaining, size_t each) {
  return count >= 0 && uint64_t(count) <= remaining / each;
}

bool parseCascade(Reader& r, CascadeModel* c) {
  if (!r.i32(&c->width) || !r.i32(&c->height) || !r.i32(&c->stageCount)) return false;
  if (c->width < 1 || c->height < 1 || c->width > kMaxWindow || c->height > kMaxWindow) return false;
  if (!countFits(c->stageCount, r.remaining(), kMinStageBytes)) return false;
  c->stages.resize(size_t(c->stageCount));
  for (Stage& s : c->stages) {
    if (!r.i32(&s.weakCount) || !r.f64(&s.threshold)) return false;
    if (!countFits(s.weakCount, r.remaining(), kMinWeakBytes)) return false;
    s.weaks.resize(size_t(s.weakCount));
    for (WeakClassifier& w : s.weaks) {
      if (!r.f64(&w.offset) || !r.f64(&w.scale) || !r.i32(&w.rectCount)) return false;
      if (!countFits(w.rectCount, r.remaining(), kRectBytes)) return false;
      w.rects.resize(size_t(w.rectCount));
      for (WeakRect& q : w.rects) {
        if (!r.i32(&q.weight) || !r.i32(&q.x0) || !r.i32(&q.y0) || !r.i32(&q.x1) || !r.i32(&q.y1)) return false;
        // A rectangle must lie inside the window, or its sums would be read outside the
        // integral images.
        if (q.x0 < 0 || q.y0 < 0 || q.x0 > q.x1 || q.y0 > q.y1 || q.x1 > c->width || q.y1 > c->height) return false;
      }
      if (!r.u8(&w.lastBin)) return false;
      size_t bins = size_t(w.lastBin) + 1;
      if (r.remaining() / 8 < bins) return false;
      w.table.resize(bins);
      for (double& t : w.table)
        if (!r.f64(&t)) return false;
    }
    NestingTable& n = s.nesting;
    if (!r.f64(&n.minimum) || !r.f64(&n.scale) || !r.i32(&n.lastIndex)) return false;
    // The entry count is formed in 64 bits: a last index of INT32_MAX must not overflow.
    const int64_t entries = int64_t(n.lastIndex) + 1;
    if (n.lastIndex < -1 || !countFits(entries, r.remaining(), 8)) return false;
    n.values.resize(size_t(entries));
    for (double& v : n.values)
      if (!r.f64(&v)) return false;
  }
  return true;
}

void putI32(std::vector<uint8_t>& o, int32_t v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  for (int i = 0; i < 4; ++i) o.push_back(uint8_t(u >> (8 * i)));
}
void putF64(std::vector<uint8_t>& o, double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  for (int i = 0; i < 8; ++i) o.push_back(uint8_t(u >> (8 * i)));
}

bool windowFits(const IntegralImages& ii, const CascadeModel& c, int x, int y) {
  return x >= 0 && y >= 0 && x <= ii.width - c.width && y <= ii.height - c.height;
}

}  // namespace

bool ParseCascadeModel(const uint8_t** cursor, size_t* remaining, CascadeModel* out) {
  if (!cursor || !*cursor || !remaining || !out) return false;
  Reader r(*cursor, *remaining);
  CascadeModel c;
  if (!parseCascade(r, &c)) return false;
  *out = std::move(c);
  *cursor = r.cursor();
  *remaining = r.remaining();
  return true;
}

bool ParseCascadeModels(const uint8_t* stream, size_t length, ModelSet* out) {
  if (!out) return false;
  FreeCascadeModels(out);
  if (!stream) return false;
  Reader r(stream, length);
  int32_t count = 0;
  if (!r.i32(&count)) return false;
  // Each cascade needs at least its three header fields.
  if (!countFits(count, r.remaining(), 12)) return false;
  ModelSet set;
  set.cascadeCount = count;
  set.cascades.resize(size_t(count));
  const uint8_t* cur = r.cursor();
  size_t rem = r.remaining();
  for (CascadeModel& c : set.cascades)
    if (!ParseCascadeModel(&cur, &rem, &c)) return false;
  *out = std::move(set);
  return true;
}

void FreeCascadeModel(CascadeModel* cascade) {
  if (cascade) *cascade = CascadeModel();
}

void FreeCascadeModels(ModelSet* set) {
  if (set) *set = ModelSet();
}

std::vector<uint8_t> SerializeCascadeModels(const ModelSet& set) {
  std::vector<uint8_t> o;
  putI32(o, int32_t(set.cascades.size()));
  for (const CascadeModel& c : set.cascades) {
    putI32(o, c.width);
    putI32(o, c.height);
    putI32(o, int32_t(c.stages.size()));
    for (const Stage& s : c.stages) {
      putI32(o, int32_t(s.weaks.size()));
      putF64(o, s.threshold);
      for (const WeakClassifier& w : s.weaks) {
        putF64(o, w.offset);
        putF64(o, w.scale);
        putI32(o, int32_t(w.rects.size()));
        for (const WeakRect& q : w.rects) {
          putI32(o, q.weight);
          putI32(o, q.x0);
          putI32(o, q.y0);
          putI32(o, q.x1);
          putI32(o, q.y1);
        }
        o.push_back(uint8_t(w.table.empty() ? 0 : w.table.size() - 1));
        for (double t : w.table) putF64(o, t);
      }
      putF64(o, s.nesting.minimum);
      putF64(o, s.nesting.scale);
      putI32(o, int32_t(s.nesting.values.size()) - 1);
      for (double v : s.nesting.values) putF64(o, v);
    }
  }
  return o;
}

bool GetCascadeGroup(const ModelSet& set, int kind, CascadeGroup* out) {
  if (!out) return false;
  *out = CascadeGroup();
  size_t first, n;
  switch (kind) {
    case 1:
      first = 0;
      n = 3;
      break;
    case 2:
      first = 3;
      n = 3;
      break;
    case 4:
      first = 6;
      n = 1;
      break;
    default:
      return false;
  }
  if (set.cascades.size() < first + n) return false;
  out->trunk = &set.cascades[first];
  if (n == 3) {
    out->branchA = &set.cascades[first + 1];
    out->branchB = &set.cascades[first + 2];
  }
  return true;
}

bool BuildIntegralImages(const uint8_t* image, int w, int h, IntegralImages* out) {
  if (!out) return false;
  FreeIntegralImages(out);
  if (!image || w < 1 || h < 1 || w > (1 << 15) || h > (1 << 15)) return false;
  const size_t row = size_t(w) + 1;
  out->width = w;
  out->height = h;
  out->sum.assign(row * (size_t(h) + 1), 0.0);
  out->squared.assign(row * (size_t(h) + 1), 0.0);
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = image + size_t(y) * size_t(w);
    int64_t run = 0, runSq = 0;
    double* s = &out->sum[(size_t(y) + 1) * row];
    double* q = &out->squared[(size_t(y) + 1) * row];
    const double* sPrev = s - row;
    const double* qPrev = q - row;
    for (int x = 0; x < w; ++x) {
      run += p[x];
      runSq += int64_t(p[x]) * p[x];
      s[x + 1] = double(run) + sPrev[x + 1];
      q[x + 1] = double(runSq) + qPrev[x + 1];
    }
  }
  return true;
}

void FreeIntegralImages(IntegralImages* ii) {
  if (ii) *ii = IntegralImages();
}

double RectSum(const double* t, int w, int x0, int y0, int x1, int y1) {
  const size_t row = size_t(w) + 1;
  return t[size_t(y1) * row + size_t(x1)] + t[size_t(y0) * row + size_t(x0)] - t[size_t(y0) * row + size_t(x1)] -
         t[size_t(y1) * row + size_t(x0)];
}

double WindowNormaliser(const IntegralImages& ii, int w, int h, int x, int y) {
  const double area = double(w) * double(h);
  const double mean = RectSum(ii.sum.data(), ii.width, x, y, x + w, y + h) / area;
  const double meanSquare = RectSum(ii.squared.data(), ii.width, x, y, x + w, y + h) / area;
  // Rounding can leave a flat window's variance a hair below zero; it is zero then.
  const double var = std::max(meanSquare - mean * mean, 0.0);
  return 1.0 / (std::sqrt(var) + 1e-15);
}

namespace {
// The weak classifier's output with the window's top-left corner at `base` in a sum table
// of row length `row`; the same arithmetic, in the same order, as RectSum.
inline __attribute__((always_inline)) double weakAt(const double* sum, size_t row, size_t base, double normaliser,
                                                    const WeakClassifier& weak) {
  double f = 0;
  const WeakRect* r = weak.rects.data();
  for (size_t i = 0, e = weak.rects.size(); i < e; ++i) {
    const double* top = sum + base + size_t(r[i].y0) * row;
    const double* bottom = sum + base + size_t(r[i].y1) * row;
    f += double(r[i].weight) * (bottom[r[i].x1] + top[r[i].x0] - top[r[i].x1] - bottom[r[i].x0]);
  }
  const double v = (f * normaliser - weak.offset) * weak.scale;
  const size_t bins = weak.table.size();
  if (bins == 0) return 0;
  return weak.table[size_t(RoundClampIndex(v, int(bins) - 1))];
}

inline double stageWeaks(const IntegralImages& ii, int x, int y, double normaliser, const Stage& stage, double s) {
  const size_t row = size_t(ii.width) + 1;
  const size_t base = size_t(y) * row + size_t(x);
  const double* sum = ii.sum.data();
  for (const WeakClassifier& w : stage.weaks) s += weakAt(sum, row, base, normaliser, w);
  return s;
}
}  // namespace

double WeakOutput(const IntegralImages& ii, int x, int y, double normaliser, const WeakClassifier& weak) {
  const size_t row = size_t(ii.width) + 1;
  return weakAt(ii.sum.data(), row, size_t(y) * row + size_t(x), normaliser, weak);
}

double StageSum(const IntegralImages& ii, int x, int y, double normaliser, const Stage& stage) {
  return stageWeaks(ii, x, y, normaliser, stage, 0.0);
}

double LookupNestingTable(const NestingTable& table, double value) {
  if (table.values.empty()) return 0;
  const int i = RoundClampIndex((value - table.minimum) * table.scale, int(table.values.size()) - 1);
  return table.values[size_t(i)];
}

double NestedStageSum(const IntegralImages& ii, int x, int y, double normaliser, const Stage& stage, double previous) {
  return stageWeaks(ii, x, y, normaliser, stage, LookupNestingTable(stage.nesting, previous));
}

int EvaluateTrunk(double* score, const IntegralImages& ii, int x, int y, const CascadeModel* cascade, int count,
                  int k) {
  *score = 0;
  if (!cascade || cascade->stages.empty() || !windowFits(ii, *cascade, x, y)) return -1;
  const int stages = int(cascade->stages.size());
  const int kk = std::min(std::max(k, 0), stages);
  // The requested count never runs past the cascade's stages; stage 0 is always evaluated.
  count = std::min(std::max(count, 1), stages);
  const double n = WindowNormaliser(ii, cascade->width, cascade->height, x, y);
  double s = StageSum(ii, x, y, n, cascade->stages[0]);
  if (s - cascade->stages[0].threshold < 0) return 0;
  for (int i = 1; i < count; ++i) {
    const Stage& st = cascade->stages[size_t(i)];
    s = NestedStageSum(ii, x, y, n, st, s);
    const double diff = s - st.threshold;
    if (i >= count - kk)
      *score += diff;
    else if (diff < 0)
      return 0;
  }
  return 1;
}

int EvaluateTrunkAndBranches(double* score, const IntegralImages& ii, int x, int y, const CascadeGroup* group,
                             int trunkCount, int countA, int countB, int k) {
  *score = 0;
  if (!group || !group->trunk || group->trunk->stages.empty() || !windowFits(ii, *group->trunk, x, y)) return -3;
  const CascadeModel& trunk = *group->trunk;
  trunkCount = std::min(std::max(trunkCount, 1), int(trunk.stages.size()));
  // A branch that is missing has no stages; a count never runs past a branch's stages.
  countA = group->branchA ? std::min(std::max(countA, 0), int(group->branchA->stages.size())) : 0;
  countB = group->branchB ? std::min(std::max(countB, 0), int(group->branchB->stages.size())) : 0;
  if ((countA > 0 && !windowFits(ii, *group->branchA, x, y)) || (countB > 0 && !windowFits(ii, *group->branchB, x, y)))
    return -3;
  const double n = WindowNormaliser(ii, trunk.width, trunk.height, x, y);
  double s = StageSum(ii, x, y, n, trunk.stages[0]);
  if (s - trunk.stages[0].threshold < 0) return -1;
  for (int i = 1; i < trunkCount; ++i) {
    const Stage& st = trunk.stages[size_t(i)];
    s = NestedStageSum(ii, x, y, n, st, s);
    if (s - st.threshold < 0) return -2;
  }
  const double e = s;
  if (countA > 0) {
    double sc = 0, sa = e;
    bool passed = true;
    for (int j = 0; j < countA; ++j) {
      const Stage& st = group->branchA->stages[size_t(j)];
      sa = NestedStageSum(ii, x, y, n, st, sa);
      const double diff = sa - st.threshold;
      if (diff < 0) {
        passed = false;
        break;
      }
      if (j >= countA - k) sc += diff;
    }
    if (passed) {
      *score = sc;
      return 1;
    }
    *score = 0;
  }
  if (countB > 0) {
    double sc = 0, sb = e;
    for (int j = 0; j < countB; ++j) {
      const Stage& st = group->branchB->stages[size_t(j)];
      sb = NestedStageSum(ii, x, y, n, st, sb);
      const double diff = sb - st.threshold;
      if (diff < 0) {
        *score = 0;
        return 0;
      }
      if (j >= countB - k) sc += diff;
    }
    *score = sc;
    return 2;
  }
  // Branch A stopped and branch B has no stages: the window counts as branch B's, with
  // score 0. With neither branch evaluated nothing accepted the window.
  return countA > 0 ? 2 : 0;
}

int EvaluateCascade(double* score, const IntegralImages& ii, int x, int y, const CascadeGroup* group, int trunkCount,
                    int countA, int countB, int k) {
  if (countA > 0 || countB > 0) return EvaluateTrunkAndBranches(score, ii, x, y, group, trunkCount, countA, countB, k);
  *score = 0;
  if (!group) return -1;
  return EvaluateTrunk(score, ii, x, y, group->trunk, trunkCount, k);
}

}  // namespace pupil
