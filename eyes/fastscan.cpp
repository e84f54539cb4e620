#include "fastscan.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "platform/cpu.h"
#include "resample.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define PUPIL_HAVE_AVX2_PATH 1
#endif

namespace pupil {
namespace {

constexpr int kMaxSide = 1 << 15;

// RoundClampIndex(v, last) for last >= 0, with `top` = last + 0.5: the same clamps in
// the same order, done with the SSE2 min/max instructions, whose results equal
// std::max(0.0, x) and std::min(x, top) for every x (NaN included), so the compiler
// cannot turn them into a data-dependent branch.
inline int binIndex(double v, double top) {
#if defined(__SSE2__)
  const __m128d lo = _mm_max_sd(_mm_set_sd(v + 0.5), _mm_setzero_pd());
  return _mm_cvttsd_si32(_mm_min_sd(lo, _mm_set_sd(top)));
#else
  return int(std::min(std::max(0.0, v + 0.5), top));
#endif
}

bool flatten(const CascadeModel& c, int stride, FlatCascade* out) {
  FlatCascade f;
  f.width = c.width;
  f.height = c.height;
  for (const Stage& st : c.stages) {
    FlatStage fs;
    fs.threshold = st.threshold;
    fs.weakBegin = uint32_t(f.weaks.size());
    for (const WeakClassifier& w : st.weaks) {
      FlatWeak fw;
      fw.offset = w.offset;
      fw.scale = w.scale;
      fw.rectBegin = uint32_t(f.weights.size());
      for (const WeakRect& r : w.rects) {
        if (r.x0 < 0 || r.y0 < 0 || r.x0 > r.x1 || r.y0 > r.y1 || r.x1 > c.width || r.y1 > c.height) return false;
        f.weights.push_back(double(r.weight));
        f.corners.push_back(r.y1 * stride + r.x1);
        f.corners.push_back(r.y0 * stride + r.x0);
        f.corners.push_back(r.y0 * stride + r.x1);
        f.corners.push_back(r.y1 * stride + r.x0);
      }
      fw.rectEnd = uint32_t(f.weights.size());
      fw.tableBegin = uint32_t(f.tables.size());
      // An empty table gives 0, as does a one-entry table holding 0.
      if (w.table.empty()) {
        f.tables.push_back(0.0);
        fw.tableLast = 0;
      } else {
        f.tables.insert(f.tables.end(), w.table.begin(), w.table.end());
        fw.tableLast = int32_t(w.table.size()) - 1;
      }
      f.weaks.push_back(fw);
    }
    fs.weakEnd = uint32_t(f.weaks.size());
    fs.nestMinimum = st.nesting.minimum;
    fs.nestScale = st.nesting.scale;
    fs.nestBegin = uint32_t(f.tables.size());
    if (st.nesting.values.empty()) {
      f.tables.push_back(0.0);
      fs.nestLast = 0;
    } else {
      f.tables.insert(f.tables.end(), st.nesting.values.begin(), st.nesting.values.end());
      fs.nestLast = int32_t(st.nesting.values.size()) - 1;
    }
    f.stages.push_back(fs);
  }
  *out = std::move(f);
  return true;
}

// One weak classifier of NR rectangles over the n windows: s[i] += its output, in the
// arithmetic of weakAt, with the rectangles' offsets and weights held in registers.
template <int NR>
void weakOverWindows(const int32_t* o, const double* wt, double off, double scale, double top, const double* tab,
                     const double* sum, const int32_t* base, const double* norm, double* s, int n) {
  int32_t c[4 * NR];
  double w[NR];
  for (int r = 0; r < 4 * NR; ++r) c[r] = o[r];
  for (int r = 0; r < NR; ++r) w[r] = wt[r];
  for (int i = 0; i < n; ++i) {
    const double* p = sum + base[i];
    double f = 0;
    for (int r = 0; r < NR; ++r) f += w[r] * (p[c[4 * r]] + p[c[4 * r + 1]] - p[c[4 * r + 2]] - p[c[4 * r + 3]]);
    s[i] += tab[binIndex((f * norm[i] - off) * scale, top)];
  }
}

#if defined(PUPIL_HAVE_AVX2_PATH)
// weakOverWindows four windows at a time with AVX2, the scalar loop finishing the rest.
// Each lane does the scalar steps in the scalar order (adds, subtracts and multiplies of
// doubles, no fused multiply-add, the same max / min clamps and truncation), so every
// window's sum is bit for bit the scalar one. Where four consecutive windows are
// neighbours (bases b, b+1, b+2, b+3: all windows of a row at step 1 while none has been
// refused), each corner is one unaligned load; otherwise the four go one by one, which
// is quicker than gathering their corners.
template <int NR>
__attribute__((target("avx2"))) void weakOverWindowsAvx2(const int32_t* o, const double* wt, double off, double scale,
                                                         double top, const double* tab, const double* sum,
                                                         const int32_t* base, const double* norm, double* s, int n) {
  int32_t c[4 * NR];
  double w[NR];
  __m256d vw[NR];
  for (int r = 0; r < 4 * NR; ++r) c[r] = o[r];
  for (int r = 0; r < NR; ++r) {
    w[r] = wt[r];
    vw[r] = _mm256_set1_pd(wt[r]);
  }
  const __m256d zero = _mm256_setzero_pd(), half = _mm256_set1_pd(0.5), vtop = _mm256_set1_pd(top);
  const __m256d voff = _mm256_set1_pd(off), vscale = _mm256_set1_pd(scale);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256d f = zero;
    const int32_t b0 = base[i];
    if (base[i + 3] - b0 == 3) {
      const double* p = sum + b0;
      for (int r = 0; r < NR; ++r) {
        __m256d d = _mm256_add_pd(_mm256_loadu_pd(p + c[4 * r]), _mm256_loadu_pd(p + c[4 * r + 1]));
        d = _mm256_sub_pd(d, _mm256_loadu_pd(p + c[4 * r + 2]));
        d = _mm256_sub_pd(d, _mm256_loadu_pd(p + c[4 * r + 3]));
        f = _mm256_add_pd(f, _mm256_mul_pd(vw[r], d));
      }
    } else {
      for (int j = i; j < i + 4; ++j) {
        const double* p = sum + base[j];
        double g = 0;
        for (int r = 0; r < NR; ++r) g += w[r] * (p[c[4 * r]] + p[c[4 * r + 1]] - p[c[4 * r + 2]] - p[c[4 * r + 3]]);
        s[j] += tab[binIndex((g * norm[j] - off) * scale, top)];
      }
      continue;
    }
    __m256d v = _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(f, _mm256_loadu_pd(norm + i)), voff), vscale);
    // binIndex: max(v + 0.5, 0) (0 for NaN, as _mm_max_sd), then min with top, truncated.
    v = _mm256_min_pd(_mm256_max_pd(_mm256_add_pd(v, half), zero), vtop);
    alignas(16) int32_t idx[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(idx), _mm256_cvttpd_epi32(v));
    for (int j = 0; j < 4; ++j) s[i + j] += tab[idx[j]];
  }
  for (; i < n; ++i) {
    const double* p = sum + base[i];
    double f = 0;
    for (int r = 0; r < NR; ++r) f += w[r] * (p[c[4 * r]] + p[c[4 * r + 1]] - p[c[4 * r + 2]] - p[c[4 * r + 3]]);
    s[i] += tab[binIndex((f * norm[i] - off) * scale, top)];
  }
}

bool cpuHasAvx2() { return platform::cpuHas(platform::CpuFeature::Avx2); }
#endif

// Whether the AVX2 loops run: at start, on a processor that has them within the process's
// cap (platform::cpuCap()); then as switched.
std::atomic<bool>& vectorSwitch() {
#if defined(PUPIL_HAVE_AVX2_PATH)
  static std::atomic<bool> on{FastScanVectorisedUnder(platform::cpuCap())};
#else
  static std::atomic<bool> on{false};
#endif
  return on;
}

template <int NR>
void weakDispatch(bool vector, const int32_t* o, const double* wt, double off, double scale, double top,
                  const double* tab, const double* sum, const int32_t* base, const double* norm, double* s, int n) {
#if defined(PUPIL_HAVE_AVX2_PATH)
  if (vector) {
    weakOverWindowsAvx2<NR>(o, wt, off, scale, top, tab, sum, base, norm, s, n);
    return;
  }
#else
  (void)vector;
#endif
  weakOverWindows<NR>(o, wt, off, scale, top, tab, sum, base, norm, s, n);
}

// Adds the stage's weak classifiers to s[i] for the n windows at base[i]; with `nested`,
// s[i] first becomes the stage's nesting-table value of the previous stage's sum. The
// arithmetic per window is that of StageSum / NestedStageSum.
void applyStage(const FlatCascade& c, const FlatStage& st, const double* sum, const int32_t* base, const double* norm,
                double* s, int n, bool nested) {
  if (nested) {
    const double* nt = c.tables.data() + st.nestBegin;
    const double top = double(st.nestLast) + 0.5;
    for (int i = 0; i < n; ++i) s[i] = nt[binIndex((s[i] - st.nestMinimum) * st.nestScale, top)];
  }
  const bool vector = vectorSwitch().load(std::memory_order_relaxed);
  for (uint32_t wi = st.weakBegin; wi < st.weakEnd; ++wi) {
    const FlatWeak& w = c.weaks[wi];
    const double* tab = c.tables.data() + w.tableBegin;
    const double top = double(w.tableLast) + 0.5;
    const double off = w.offset, scale = w.scale;
    const uint32_t nr = w.rectEnd - w.rectBegin;
    const int32_t* o = c.corners.data() + size_t(w.rectBegin) * 4;
    const double* wt = c.weights.data() + w.rectBegin;
    if (nr == 2) {
      weakDispatch<2>(vector, o, wt, off, scale, top, tab, sum, base, norm, s, n);
    } else if (nr == 3) {
      weakDispatch<3>(vector, o, wt, off, scale, top, tab, sum, base, norm, s, n);
    } else {
      for (int i = 0; i < n; ++i) {
        const double* p = sum + base[i];
        double f = 0;
        for (uint32_t r = 0; r < nr; ++r)
          f += wt[r] * (p[o[4 * r]] + p[o[4 * r + 1]] - p[o[4 * r + 2]] - p[o[4 * r + 3]]);
        s[i] += tab[binIndex((f * norm[i] - off) * scale, top)];
      }
    }
  }
}

// Integral images of a w x h image (row length srcStride) with row length `stride`; the
// same values as BuildIntegralImages.
void buildIntegral(const uint8_t* image, int srcStride, int w, int h, int stride, FastScratch* sc) {
  const size_t total = size_t(stride) * (size_t(h) + 1);
  if (sc->sum.size() < total) {
    sc->sum.resize(total);
    sc->squared.resize(total);
  }
  double* S = sc->sum.data();
  double* Q = sc->squared.data();
  std::fill(S, S + size_t(w) + 1, 0.0);
  std::fill(Q, Q + size_t(w) + 1, 0.0);
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = image + size_t(y) * size_t(srcStride);
    double* s = S + (size_t(y) + 1) * size_t(stride);
    double* q = Q + (size_t(y) + 1) * size_t(stride);
    const double* sPrev = s - stride;
    const double* qPrev = q - stride;
    s[0] = 0.0;
    q[0] = 0.0;
    int64_t run = 0, runSq = 0;
    for (int x = 0; x < w; ++x) {
      run += p[x];
      runSq += int64_t(p[x]) * p[x];
      s[x + 1] = double(run) + sPrev[x + 1];
      q[x + 1] = double(runSq) + qPrev[x + 1];
    }
  }
}

// Keeps the windows i with keep(i), in order; the arrays listed move together.
template <typename Keep>
int compact(int n, FastScratch* sc, Keep keep) {
  int m = 0;
  for (int i = 0; i < n; ++i) {
    if (!keep(i)) continue;
    sc->base[size_t(m)] = sc->base[size_t(i)];
    sc->id[size_t(m)] = sc->id[size_t(i)];
    sc->norm[size_t(m)] = sc->norm[size_t(i)];
    sc->s[size_t(m)] = sc->s[size_t(i)];
    sc->e[size_t(m)] = sc->e[size_t(i)];
    sc->sc[size_t(m)] = sc->sc[size_t(i)];
    ++m;
  }
  return m;
}

// Branch evaluation over the n windows whose trunk sums are in e: the windows that pass
// every stage get `kind` and their score; the others are moved, in order, to the front of
// the list for the next branch. Returns how many failed.
int runBranch(const FlatCascade& b, int count, int k, int kind, const double* sum, int n, FastScratch* sc) {
  sc->lb.assign(sc->base.begin(), sc->base.begin() + n);
  sc->ln.assign(sc->norm.begin(), sc->norm.begin() + n);
  sc->ls.assign(sc->e.begin(), sc->e.begin() + n);
  sc->lc.assign(size_t(n), 0.0);
  sc->slot.resize(size_t(n));
  sc->failed.assign(size_t(n), 0);
  int32_t* lb = sc->lb.data();
  double* ln = sc->ln.data();
  double* ls = sc->ls.data();
  double* lc = sc->lc.data();
  int32_t* slot = sc->slot.data();
  for (int i = 0; i < n; ++i) slot[i] = i;
  int alive = n;
  for (int j = 0; j < count && alive > 0; ++j) {
    const FlatStage& st = b.stages[size_t(j)];
    applyStage(b, st, sum, lb, ln, ls, alive, true);
    const bool scores = j >= count - k;
    int m = 0;
    for (int i = 0; i < alive; ++i) {
      const double diff = ls[i] - st.threshold;
      if (diff < 0) {
        sc->failed[size_t(slot[i])] = 1;
        continue;
      }
      double c = lc[i];
      if (scores) c += diff;
      lb[m] = lb[i];
      ln[m] = ln[i];
      ls[m] = ls[i];
      lc[m] = c;
      slot[m] = slot[i];
      ++m;
    }
    alive = m;
  }
  for (int i = 0; i < alive; ++i) {
    const int32_t id = sc->id[size_t(slot[i])];
    sc->result[size_t(id)] = int8_t(kind);
    sc->score[size_t(id)] = lc[i];
  }
  int f = 0;
  for (int i = 0; i < n; ++i) {
    if (!sc->failed[size_t(i)]) continue;
    sc->base[size_t(f)] = sc->base[size_t(i)];
    sc->id[size_t(f)] = sc->id[size_t(i)];
    sc->norm[size_t(f)] = sc->norm[size_t(i)];
    sc->e[size_t(f)] = sc->e[size_t(i)];
    ++f;
  }
  return f;
}

int64_t scanLevel(CandidateList* list, const uint8_t* level, int levelStride, int width, int height, double s,
                  int xStep, int yStep, const FastGroup& g, const ScanLimits& limits, FastScratch* sc) {
  if (xStep < 1 || yStep < 1) return 0;
  const int trunkLimit = limits.trunk, k = limits.k;
  int limitA = limits.branchA, limitB = limits.branchB;
  const FlatCascade& T = g.trunk;
  const int ww = T.width, wh = T.height;
  if (width < ww || height < wh) return 0;
  if (width > kMaxSide || height > kMaxSide) return 0;
  const int stride = g.stride;
  buildIntegral(level, levelStride, width, height, stride, sc);
  const double* sum = sc->sum.data();
  const double* sq = sc->squared.data();
  limitA = std::min(limitA, g.hasA ? int(g.branchA.stages.size()) : 0);
  limitB = std::min(limitB, g.hasB ? int(g.branchB.stages.size()) : 0);
  const int nx = (width - ww) / xStep + 1, ny = (height - wh) / yStep + 1;
  const int n = nx * ny;
  for (std::vector<int32_t>* v : {&sc->base, &sc->id}) v->resize(size_t(n));
  for (std::vector<double>* v : {&sc->norm, &sc->s, &sc->e, &sc->sc, &sc->score}) v->resize(size_t(n));
  sc->result.assign(size_t(n), 0);
  // The window normaliser, as WindowNormaliser computes it.
  const double area = double(ww) * double(wh);
  const int32_t c11 = wh * stride + ww, c01 = wh * stride, c10 = ww;
  for (int yi = 0, i = 0; yi < ny; ++yi) {
    for (int xi = 0; xi < nx; ++xi, ++i) {
      const int32_t b = (yi * yStep) * stride + xi * xStep;
      sc->base[size_t(i)] = b;
      sc->id[size_t(i)] = i;
      const double mean = (sum[b + c11] + sum[b] - sum[b + c10] - sum[b + c01]) / area;
      const double meanSquare = (sq[b + c11] + sq[b] - sq[b + c10] - sq[b + c01]) / area;
      const double var = std::max(meanSquare - mean * mean, 0.0);
      sc->norm[size_t(i)] = 1.0 / (std::sqrt(var) + 1e-15);
      sc->s[size_t(i)] = 0.0;
      sc->sc[size_t(i)] = 0.0;
    }
  }
  const int stages = int(T.stages.size());
  int alive = n;
  if (limitA > 0 || limitB > 0) {
    const int trunkCount = std::min(std::max(trunkLimit, 1), stages);
    for (int i = 0; i < trunkCount && alive > 0; ++i) {
      const FlatStage& st = T.stages[size_t(i)];
      applyStage(T, st, sum, sc->base.data(), sc->norm.data(), sc->s.data(), alive, i > 0);
      const double thr = st.threshold;
      alive = compact(alive, sc, [&](int j) { return !(sc->s[size_t(j)] - thr < 0); });
    }
    for (int i = 0; i < alive; ++i) sc->e[size_t(i)] = sc->s[size_t(i)];
    if (limitA > 0 && alive > 0) alive = runBranch(g.branchA, limitA, k, 1, sum, alive, sc);
    if (limitB > 0 && alive > 0) {
      runBranch(g.branchB, limitB, k, 2, sum, alive, sc);
    } else if (limitA > 0) {
      // Windows that branch A refused, with no branch B stages: branch B's, score 0.
      for (int i = 0; i < alive; ++i) {
        sc->result[size_t(sc->id[size_t(i)])] = 2;
        sc->score[size_t(sc->id[size_t(i)])] = 0.0;
      }
    }
  } else {
    // The trunk alone, as EvaluateTrunk: the last kk stages add to the score and never reject.
    const int kk = std::min(std::max(k, 0), stages);
    const int count = std::min(std::max(trunkLimit, 1), stages);
    for (int i = 0; i < count && alive > 0; ++i) {
      const FlatStage& st = T.stages[size_t(i)];
      applyStage(T, st, sum, sc->base.data(), sc->norm.data(), sc->s.data(), alive, i > 0);
      const double thr = st.threshold;
      if (i == 0) {
        alive = compact(alive, sc, [&](int j) { return !(sc->s[size_t(j)] - thr < 0); });
        continue;
      }
      const bool scores = i >= count - kk;
      alive = compact(alive, sc, [&](int j) {
        const double diff = sc->s[size_t(j)] - thr;
        if (scores) {
          sc->sc[size_t(j)] += diff;
          return true;
        }
        return !(diff < 0);
      });
    }
    for (int i = 0; i < alive; ++i) {
      sc->result[size_t(sc->id[size_t(i)])] = 1;
      sc->score[size_t(sc->id[size_t(i)])] = sc->sc[size_t(i)];
    }
  }
  // Candidates in scan order, as ScanPyramidLevel inserts them.
  for (int i = 0; i < n; ++i) {
    const int r = sc->result[size_t(i)];
    if (r <= 0) continue;
    const int x = (i % nx) * xStep, y = (i / nx) * yStep;
    EyeCandidate c;
    c.valid = 1;
    c.x0 = SafeTrunc(x / s + 0.5);
    c.y0 = SafeTrunc(y / s + 0.5);
    c.x1 = SafeTrunc((x + ww) / s + 0.5);
    c.y1 = SafeTrunc((y + wh) / s + 0.5);
    c.score = sc->score[size_t(i)];
    c.mergeCount = 1;
    c.kind = r;
    c.fx0 = c.x0;
    c.fy0 = c.y0;
    c.fx1 = c.x1;
    c.fy1 = c.y1;
    InsertCandidate(list, c);
  }
  return n;
}

}  // namespace

bool SetFastScanVectorised(bool on) {
#if defined(PUPIL_HAVE_AVX2_PATH)
  if (on && !cpuHasAvx2()) on = false;
#else
  on = false;
#endif
  vectorSwitch().store(on);
  return on;
}

bool FastScanVectorised() { return vectorSwitch().load(); }

bool FastScanVectorisedUnder(platform::CpuLevel cap) {
#if defined(PUPIL_HAVE_AVX2_PATH)
  return platform::cpuAllows(platform::CpuFeature::Avx2, cap);
#else
  (void)cap;
  return false;
#endif
}

bool BuildFastGroup(const CascadeGroup& group, int stride, FastGroup* out) {
  *out = FastGroup();
  if (!group.trunk || group.trunk->stages.empty() || stride < group.trunk->width + 1 || stride > kMaxSide + 1)
    return false;
  const CascadeModel& t = *group.trunk;
  for (const CascadeModel* b : {group.branchA, group.branchB})
    if (b && (b->width != t.width || b->height != t.height)) return false;
  FastGroup g;
  g.stride = stride;
  if (!flatten(t, stride, &g.trunk)) return false;
  g.hasA = group.branchA != nullptr;
  g.hasB = group.branchB != nullptr;
  if (g.hasA && !flatten(*group.branchA, stride, &g.branchA)) return false;
  if (g.hasB && !flatten(*group.branchB, stride, &g.branchB)) return false;
  g.ok = true;
  *out = std::move(g);
  return true;
}

int64_t FastScanPyramid(CandidateList* list, const uint8_t* image, int srcStride, int width, int height,
                        const PyramidSteps& steps, const FastGroup& group, const ScanLimits& limits,
                        FastScratch* scratch) {
  const int levels = steps.levels;
  const double factor = steps.factor;
  if (!image || width < 1 || height < 1 || width > kMaxSide || height > kMaxSide || levels < 1 || !group.ok ||
      srcStride < width)
    return 0;
  if (width + 1 > group.stride) return -1;
  const uint8_t* cur = image;
  int curStride = srcStride;
  int w = width, h = height;
  double s = 1.0;
  int64_t total = 0;
  for (int i = 0; i < levels; ++i) {
    if (i > 0) {
      const int nw = SafeTrunc(factor * w + 0.5), nh = SafeTrunc(factor * h + 0.5);
      // Levels only shrink; once one cannot hold the window, no later one can.
      if (nw < group.trunk.width || nh < group.trunk.height || nw > w || nh > h) break;
      if (nw != w || nh != h) {
        // The buffer that does not hold the level being shrunk.
        std::vector<uint8_t>& next = cur == scratch->level[0].data() ? scratch->level[1] : scratch->level[0];
        next.resize(size_t(nw) * size_t(nh));
        if (!ResizeBilinearStride(cur, next.data(), w, h, curStride, nw, nh, nw)) break;
        cur = next.data();
        curStride = nw;
      }
      w = nw;
      h = nh;
      s *= factor;
    }
    total += scanLevel(list, cur, curStride, w, h, s, steps.xStep, steps.yStep, group, limits, scratch);
  }
  return total;
}

}  // namespace pupil
