#include "search.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace pupil {
namespace {

constexpr int kMaxModelWindow = 256;
constexpr int kMaxRefineSide = 4096;
constexpr int kMaxLevels = 64;

bool imageOk(const uint8_t* image, int width, int height) {
  return image && width >= 1 && height >= 1 && width <= (1 << 15) && height <= (1 << 15);
}

void shiftCandidates(CandidateList* list, int dx, int dy) {
  for (int i = 0; i < list->count; ++i) {
    EyeCandidate& c = list->items[size_t(i)];
    c.x0 += dx;
    c.x1 += dx;
    c.y0 += dy;
    c.y1 += dy;
    c.fx0 = c.x0;
    c.fx1 = c.x1;
    c.fy0 = c.y0;
    c.fy1 = c.y1;
  }
}

void mapCandidates(CandidateList* list, int outCx, int outCy, int srcCx, int srcCy, float scale) {
  for (int i = 0; i < list->count; ++i) {
    EyeCandidate& c = list->items[size_t(i)];
    const Rect m = RotatedRectBounds(CandidateRect(c), outCx, outCy, srcCx, srcCy, scale);
    c.x0 = m.x0;
    c.y0 = m.y0;
    c.x1 = m.x1;
    c.y1 = m.y1;
  }
}

int stagesOf(const CascadeModel* c) { return c ? int(c->stages.size()) : 0; }

int32_t clampCoord(int64_t v) { return int32_t(std::min<int64_t>(std::max<int64_t>(v, -(1 << 30)), 1 << 30)); }

// Buffers of the fast scan, reused by every search on this thread.
FastScratch& scanScratch() {
  thread_local FastScratch scratch;
  return scratch;
}

void searchHalf(const uint8_t* band, int bandW, int bandH, const Rect& region, const EyeScan& scan, CandidateList* list,
                EyePositionParams* p) {
  if (!scan.ok) return;
  const int w = region.x1 - region.x0, h = region.y1 - region.y0;
  if (w < 1 || h < 1) return;
  PyramidSteps steps;
  steps.xStep = p->xStep;
  steps.yStep = p->yStep;
  if (!p->referenceSearch && scan.fast && scan.fast->ok && w + 1 <= scan.fast->stride) {
    // The half is read in place from the band (the bounds CopySubImage checks).
    if (region.x0 < 0 || region.y0 < 0 || int64_t(region.x0) + w > bandW || region.y1 > bandH) return;
    FastScanPyramid(list, band + size_t(region.y0) * size_t(bandW) + size_t(region.x0), bandW, w, h, steps, *scan.fast,
                    scan.limits, &scanScratch());
    ++p->fastHalves;
    shiftCandidates(list, region.x0, region.y0);
    return;
  }
  std::vector<uint8_t> half(static_cast<size_t>(w) * size_t(h));
  if (!CopySubImage(half.data(), w, h, band, bandW, bandH, region.x0, region.y0, region.x1, region.y1, 1)) return;
  ScanPyramid(list, half.data(), w, h, steps, scan);
  ++p->plainHalves;
  shiftCandidates(list, region.x0, region.y0);
}

}  // namespace

void InitEyePairResult(EyePairResult* r) {
  r->pairScore = r->firstScore = r->secondScore = -2147483648.0;
  r->first = Rect();
  r->second = Rect();
}

void SetBandGeometry(EyePositionParams* p, int windowWidth) {
  p->bandCentreOffset = -0.2;
  p->bandWidthFactor = 1.0;
  p->bandHeightFactor = 0.6;
  p->bandWidthScale = 1.0;
  p->bandHeightScale = 1.0;
  p->windowShare = 0.3;
  p->maxPairTilt = 25.0;
  p->xStep = 1;
  p->yStep = 1;
  p->bandWidth = int32_t(windowWidth / p->windowShare + 0.5);
  p->bandHeight = int32_t(p->bandWidth * p->bandHeightFactor + 0.5);
  const int half = int(p->bandWidth * 0.5 + 0.5);
  p->bandRegion = Rect{0, 0, p->bandWidth, p->bandHeight};
  p->firstRegion = Rect{0, 0, half, p->bandHeight};
  p->secondRegion = Rect{half, 0, p->bandWidth, p->bandHeight};
}

int32_t HalfStride(const EyePositionParams& p) {
  return std::max(p.firstRegion.x1 - p.firstRegion.x0, p.secondRegion.x1 - p.secondRegion.x0) + 1;
}

bool SetDefaultParams(EyePositionParams* p, std::shared_ptr<const ModelSet> models) {
  if (!p || !models || models->cascades.size() < 7) return false;
  const auto& c = models->cascades;
  for (size_t i = 0; i < 7; ++i)
    if (c[i].stages.empty()) return false;
  // Each eye group is evaluated on one window, so its three cascades must share its size.
  for (size_t i : {1, 2, 3, 4, 5})
    if (c[i].width != c[0].width || c[i].height != c[0].height) return false;
  if (c[0].width > kMaxModelWindow || c[0].height > kMaxModelWindow || c[6].width > kMaxModelWindow ||
      c[6].height > kMaxModelWindow)
    return false;
  SetBandGeometry(p, c[0].width);
  p->listCapacity = 100;
  InitCandidateList(&p->firstList, p->listCapacity);
  InitCandidateList(&p->secondList, p->listCapacity);
  InitCandidateList(&p->pairList, 1);
  for (int i = 0; i < 6; ++i) p->stageLimit[i] = int32_t(c[size_t(i)].stages.size());
  p->pairStageLimit = int32_t(c[6].stages.size());
  p->firstK = std::min({p->stageLimit[1], p->stageLimit[2], 4});
  p->secondK = std::min({p->stageLimit[4], p->stageLimit[5], 4});
  p->pairK = std::min(p->pairStageLimit, 35);
  // The flattened groups: those made once for a shared parsed set, else made here.
  const int stride = HalfStride(*p);
  p->fast = models->derived.fast;
  if (!p->fast || p->fast->stride != stride) p->fast = BuildFastGroups(*models);
  p->models = std::move(models);
  return true;
}

EyeScan MakeEyeScan(const EyePositionParams& p, int kind) {
  EyeScan s;
  if (!p.models || (kind != 1 && kind != 2) || !GetCascadeGroup(*p.models, kind, &s.group)) return s;
  const int base = kind == 1 ? 0 : 3;
  s.limits.trunk = std::min(p.stageLimit[base], stagesOf(s.group.trunk));
  s.limits.branchA = std::min(p.stageLimit[base + 1], stagesOf(s.group.branchA));
  s.limits.branchB = std::min(p.stageLimit[base + 2], stagesOf(s.group.branchB));
  s.limits.k = kind == 1 ? p.firstK : p.secondK;
  s.fast = p.fast ? &p.fast->group[kind - 1] : nullptr;
  s.ok = true;
  return s;
}

PairScan MakePairScan(const EyePositionParams& p) {
  PairScan s;
  if (!p.models || !GetCascadeGroup(*p.models, 4, &s.group)) return s;
  s.limit = std::min(p.pairStageLimit, stagesOf(s.group.trunk));
  s.k = p.pairK;
  s.ok = true;
  return s;
}

std::shared_ptr<const FastGroupSet> BuildFastGroups(const ModelSet& models) {
  if (models.cascades.empty()) return nullptr;
  // The band geometry SetDefaultParams derives from the set.
  EyePositionParams p;
  SetBandGeometry(&p, models.cascades[0].width);
  auto set = std::make_shared<FastGroupSet>();
  set->stride = HalfStride(p);
  for (int kind : {1, 2}) {
    CascadeGroup g;
    if (GetCascadeGroup(models, kind, &g)) BuildFastGroup(g, set->stride, &set->group[kind - 1]);
  }
  return set;
}

Rect GetEyeBandRect(const Rect& face, const EyePositionParams& p) {
  const double fw = double(face.x1) - face.x0, fh = double(face.y1) - face.y0;
  const int cx = CentreOf(face.x0, face.x1), fcy = CentreOf(face.y0, face.y1);
  const int cy = RoundHalfAway(fh * p.bandCentreOffset + fcy);
  const int hw = RoundHalfAway(fw * p.bandWidthFactor * p.bandWidthScale * 0.5);
  const int hh = RoundHalfAway(fh * (p.bandHeightScale * p.bandHeightFactor) * 0.5);
  return Rect{cx - hw, cy - hh, cx + hw, cy + hh};
}

int64_t ScanPyramidLevel(CandidateList* list, const uint8_t* level, int width, int height, double s, int xStep,
                         int yStep, const EyeScan& scan) {
  const CascadeGroup& group = scan.group;
  if (!group.trunk || xStep < 1 || yStep < 1) return 0;
  const int ww = group.trunk->width, wh = group.trunk->height;
  if (width < ww || height < wh) return 0;
  IntegralImages ii;
  if (!BuildIntegralImages(level, width, height, &ii)) return 0;
  const int limitA = std::min(scan.limits.branchA, stagesOf(group.branchA));
  const int limitB = std::min(scan.limits.branchB, stagesOf(group.branchB));
  int64_t n = 0;
  for (int y = 0; y <= height - wh; y += yStep) {
    for (int x = 0; x <= width - ww; x += xStep) {
      double score = 0;
      const int r = EvaluateCascade(&score, ii, x, y, &group, scan.limits.trunk, limitA, limitB, scan.limits.k);
      ++n;
      if (r <= 0) continue;
      EyeCandidate c;
      c.valid = 1;
      c.x0 = SafeTrunc(x / s + 0.5);
      c.y0 = SafeTrunc(y / s + 0.5);
      c.x1 = SafeTrunc((x + ww) / s + 0.5);
      c.y1 = SafeTrunc((y + wh) / s + 0.5);
      c.score = score;
      c.mergeCount = 1;
      c.kind = r;
      c.fx0 = c.x0;
      c.fy0 = c.y0;
      c.fx1 = c.x1;
      c.fy1 = c.y1;
      InsertCandidate(list, c);
    }
  }
  return n;
}

int64_t ScanPyramid(CandidateList* list, const uint8_t* image, int width, int height, const PyramidSteps& steps,
                    const EyeScan& scan) {
  const CascadeGroup& group = scan.group;
  const int levels = steps.levels;
  const double factor = steps.factor;
  if (!imageOk(image, width, height) || levels < 1 || !group.trunk) return 0;
  // Two buffers alternate: even levels in the first, odd levels in the second.
  std::vector<uint8_t> buf[2];
  buf[0].assign(image, image + size_t(width) * size_t(height));
  int w = width, h = height;
  double s = 1.0;
  int64_t total = 0;
  for (int i = 0; i < levels; ++i) {
    if (i > 0) {
      const int nw = SafeTrunc(factor * w + 0.5), nh = SafeTrunc(factor * h + 0.5);
      // Levels only shrink; once one cannot hold the window, no later one can.
      if (nw < group.trunk->width || nh < group.trunk->height || nw > w || nh > h) break;
      const std::vector<uint8_t>& prev = buf[(i - 1) & 1];
      std::vector<uint8_t>& cur = buf[i & 1];
      cur.resize(size_t(nw) * size_t(nh));
      if (nw == w && nh == h)
        std::memcpy(cur.data(), prev.data(), cur.size());
      else if (!ResizeBilinear(prev.data(), cur.data(), w, h, nw, nh))
        break;
      w = nw;
      h = nh;
      s *= factor;
    }
    total += ScanPyramidLevel(list, buf[i & 1].data(), w, h, s, steps.xStep, steps.yStep, scan);
  }
  return total;
}

void SearchFirstEye(const uint8_t* band, int bandW, int bandH, EyePositionParams* p) {
  searchHalf(band, bandW, bandH, p->firstRegion, MakeEyeScan(*p, 1), &p->firstList, p);
}

void SearchSecondEye(const uint8_t* band, int bandW, int bandH, EyePositionParams* p) {
  searchHalf(band, bandW, bandH, p->secondRegion, MakeEyeScan(*p, 2), &p->secondList, p);
}

bool IsPlausibleEyePair(int x1, int y1, int x2, int y2, int faceWidth, double maxTilt) {
  const double dx = double(x2) - x1, dy = double(y1) - y2;
  const double d = std::sqrt(dx * dx + dy * dy);
  if (!(dx / d > 0)) return false;
  if (!(std::fabs(dy / dx) < std::tan(maxTilt * 3.1415926536 / 180))) return false;
  return d > 0.25 * faceWidth && d < faceWidth;
}

namespace {
struct PairWarp {
  float sine = 0, cosine = 1, scale = 1;
  int scx = 0, scy = 0;
};

// The turn, scale and centre that bring the eye pair onto a w-wide window; false for
// coincident points (no eye line to turn to) or an empty window.
bool pairWarp(int w, int x1, int y1, int x2, int y2, double sizeFactor, PairWarp* pw) {
  // In double: the squared distance of two int32 points does not fit an int64.
  const double dx = double(x1) - x2, dy = double(y1) - y2;
  const double d2 = dx * dx + dy * dy;
  if (d2 == 0 || w < 1) return false;
  const double d = std::sqrt(d2);
  pw->sine = float((double(y2) - y1) / d);
  pw->cosine = float((double(x2) - x1) / d);
  pw->scale = (2.0f * float(sizeFactor) * float(std::floor(d))) / float(w);
  pw->scx = clampCoord((int64_t(x1) + x2 + 1) / 2);
  pw->scy = clampCoord((int64_t(y1) + y2 + 1) / 2);
  return true;
}
}  // namespace

int WarpEyePair(uint8_t* window, int w, int h, int x1, int y1, int x2, int y2, const uint8_t* image, int width,
                int height, double sizeFactor, int type) {
  PairWarp pw;
  if (!pairWarp(w, x1, y1, x2, y2, sizeFactor, &pw)) return -1;
  return RotateScaleCrop(window, w, h, (w + 1) >> 1, (h + 1) >> 1, image, width, height, pw.scx, pw.scy, pw.sine,
                         pw.cosine, pw.scale, 1, type);
}

namespace {
// The frame shrunk for the search, computed only where the search reads it: each warp
// first asks for its source rectangle. The pixels come from ResizeBilinearRegion, which
// gives exactly what the whole-frame shrink gives.
struct ShrunkFrame {
  const uint8_t* src = nullptr;
  int srcW = 0, srcH = 0, srcStride = 0;
  uint8_t* dst = nullptr;
  int dstW = 0, dstH = 0, dstStride = 0;
  Rect done;  // empty until the first request

  void fill(int x0, int y0, int x1, int y1) {
    ResizeBilinearRegion(src, dst, srcW, srcH, srcStride, dstW, dstH, dstStride, x0, y0, x1, y1);
  }
  void ensure(Rect r) {
    r.x0 = std::max(r.x0, 0);
    r.y0 = std::max(r.y0, 0);
    r.x1 = std::min(r.x1, dstW);
    r.y1 = std::min(r.y1, dstH);
    if (r.x0 >= r.x1 || r.y0 >= r.y1) return;
    if (done.x0 >= done.x1 || done.y0 >= done.y1) {
      fill(r.x0, r.y0, r.x1, r.y1);
      done = r;
      return;
    }
    if (r.x0 >= done.x0 && r.y0 >= done.y0 && r.x1 <= done.x1 && r.y1 <= done.y1) return;
    // Grow to the bounding box of both: the rows above and below across its whole width,
    // then the columns left and right beside the rows already done.
    const Rect u{std::min(r.x0, done.x0), std::min(r.y0, done.y0), std::max(r.x1, done.x1), std::max(r.y1, done.y1)};
    fill(u.x0, u.y0, u.x1, done.y0);
    fill(u.x0, done.y1, u.x1, u.y1);
    fill(u.x0, done.y0, done.x0, done.y1);
    fill(done.x1, done.y0, u.x1, done.y1);
    done = u;
  }
};

int selectBestEyePair(EyePairResult* result, const uint8_t* image, int width, int height, EyePositionParams* p,
                      int faceWidth, ShrunkFrame* lazy) {
  ResetCandidateList(&p->pairList);
  const PairScan pair = MakePairScan(*p);
  if (!pair.ok) return 0;
  const CascadeGroup& g = pair.group;
  const int pw = g.trunk->width, ph = g.trunk->height;
  std::vector<uint8_t> win(static_cast<size_t>(pw) * size_t(ph));
  for (int i = 0; i < p->firstList.count; ++i) {
    const EyeCandidate& a = p->firstList.items[size_t(i)];
    const int ax = CentreOf(a.x0, a.x1), ay = CentreOf(a.y0, a.y1);
    for (int j = 0; j < p->secondList.count; ++j) {
      const EyeCandidate& b = p->secondList.items[size_t(j)];
      const int bx = CentreOf(b.x0, b.x1), by = CentreOf(b.y0, b.y1);
      if (!IsPlausibleEyePair(ax, ay, bx, by, faceWidth, p->maxPairTilt)) continue;
      PairWarp warp;
      if (lazy && pairWarp(pw, ax, ay, bx, by, 1.0, &warp))
        lazy->ensure(RotateScaleCropReadBounds(pw, ph, (pw + 1) >> 1, (ph + 1) >> 1, width, height, warp.scx, warp.scy,
                                               warp.sine, warp.cosine, warp.scale, kWarpAreaMean));
      if (WarpEyePair(win.data(), pw, ph, ax, ay, bx, by, image, width, height, 1.0, kWarpAreaMean) < 0) continue;
      IntegralImages ii;
      if (!BuildIntegralImages(win.data(), pw, ph, &ii)) continue;
      double score = 0;
      const int r = EvaluateCascade(&score, ii, 0, 0, &g, pair.limit, 0, 0, pair.k);
      if (r > 0 && score > 0) {
        EyeCandidate e;
        e.valid = 1;
        e.x0 = i;
        e.y0 = j;
        e.score = score;
        e.mergeCount = 1;
        InsertCandidate(&p->pairList, e);
      }
    }
  }
  if (p->pairList.count == 0) return 0;
  const EyeCandidate& best = p->pairList.items[0];
  const EyeCandidate& a = p->firstList.items[size_t(best.x0)];
  const EyeCandidate& b = p->secondList.items[size_t(best.y0)];
  result->pairScore = best.score;
  result->firstScore = a.score;
  result->secondScore = b.score;
  result->first = CandidateRect(a);
  result->second = CandidateRect(b);
  return 1;
}

int searchEyesInFace(EyePairResult* result, int l, int t, int r, int b, const uint8_t* image, int width, int height,
                     int angleIndex, EyePositionParams* p, ShrunkFrame* lazy) {
  ResetCandidateList(&p->firstList);
  ResetCandidateList(&p->secondList);
  ResetCandidateList(&p->pairList);
  InitEyePairResult(result);
  if (!imageOk(image, width, height)) return -4;
  Rect face{l, t, r, b};
  if (!ClampRect(&face, 0, 0, width, height)) return -1;
  const Rect band = GetEyeBandRect(face, *p);
  const int bw = p->bandWidth, bh = p->bandHeight;
  std::vector<uint8_t> bandImg(static_cast<size_t>(bw) * size_t(bh));
  const int outCx = (bw + 1) / 2, outCy = (bh + 1) / 2;
  const int srcCx = CentreOf(band.x0, band.x1), srcCy = CentreOf(band.y0, band.y1);
  const float scale = float(band.x1 - band.x0) / float(bw);
  const double angle = -double(((angleIndex % 12) + 12) % 12) * 30.0 * 3.1415926536 / 180.0;
  const float sine = angleIndex % 12 == 0 ? 0.0f : float(std::sin(angle));
  const float cosine = angleIndex % 12 == 0 ? 1.0f : float(std::cos(angle));
  if (lazy)
    lazy->ensure(RotateScaleCropReadBounds(bw, bh, outCx, outCy, width, height, srcCx, srcCy, sine, cosine, scale,
                                           kWarpAreaMean));
  if (RotateScaleCrop(bandImg.data(), bw, bh, outCx, outCy, image, width, height, srcCx, srcCy, sine, cosine, scale, 1,
                      kWarpAreaMean) < 0)
    return -5;
  SearchFirstEye(bandImg.data(), bw, bh, p);
  if (p->firstList.count == 0) return -2;
  SearchSecondEye(bandImg.data(), bw, bh, p);
  if (p->secondList.count == 0) return -3;
  mapCandidates(&p->firstList, outCx, outCy, srcCx, srcCy, scale);
  mapCandidates(&p->secondList, outCx, outCy, srcCx, srcCy, scale);
  MergeCandidates(&p->firstList);
  MergeCandidates(&p->secondList);
  return selectBestEyePair(result, image, width, height, p, face.x1 - face.x0, lazy) == 1 ? 1 : -6;
}
}  // namespace

int SelectBestEyePair(EyePairResult* result, const uint8_t* image, int width, int height, EyePositionParams* p,
                      int faceWidth) {
  return selectBestEyePair(result, image, width, height, p, faceWidth, nullptr);
}

int SearchEyesInFace(EyePairResult* result, int l, int t, int r, int b, const uint8_t* image, int width, int height,
                     int angleIndex, EyePositionParams* p) {
  return searchEyesInFace(result, l, t, r, b, image, width, height, angleIndex, p, nullptr);
}

int LocateEyes(EyePositionParams* p, EyePairResult* result, int l, int t, int r, int b, const uint8_t* image, int width,
               int height, int angleIndex, bool enabled) {
  if (!enabled) return -1;
  if (!imageOk(image, width, height)) {
    InitEyePairResult(result);
    return -4;
  }
  if (height < 480 && width < 640) return SearchEyesInFace(result, l, t, r, b, image, width, height, angleIndex, p);
  const int g = GetDownscaleFactor(width, height);
  const int sw = (width + 1) / g, sh = (height + 1) / g;
  const int stride1 = (width + 7) / 8 * 8, stride2 = (sw + 7) / 8 * 8;
  // The shrink needs a source of at least 2 x 2; a one-pixel strip cannot be searched.
  if (width < 2 || height < 2 || sw < 1 || sh < 1) {
    ResetCandidateList(&p->firstList);
    ResetCandidateList(&p->secondList);
    ResetCandidateList(&p->pairList);
    InitEyePairResult(result);
    return -4;
  }
  const int sl = clampCoord((int64_t(l) + 1) / g), st = clampCoord((int64_t(t) + 1) / g);
  const int sr = clampCoord((int64_t(r) + 1) / g), sb = clampCoord((int64_t(b) + 1) / g);
  // Per-thread scratch: a search per frame then reuses its buffers instead of mapping
  // fresh pages each time.
  thread_local std::vector<uint8_t> full, small;
  small.assign(static_cast<size_t>(stride2) * size_t(sh), 0);
  int res;
  if (!p->referenceSearch) {
    // Only the parts the search reads are shrunk. The shrink reads no column at or past
    // `width`, so the image serves as it is, without the row-widened copy.
    ShrunkFrame lazy;
    lazy.src = image;
    lazy.srcW = width;
    lazy.srcH = height;
    lazy.srcStride = width;
    lazy.dst = small.data();
    lazy.dstW = sw;
    lazy.dstH = sh;
    lazy.dstStride = stride2;
    res = searchEyesInFace(result, sl, st, sr, sb, small.data(), stride2, sh, angleIndex, p, &lazy);
  } else {
    // The row-widened copy is the image itself when its width is already a multiple of 8.
    const uint8_t* src = image;
    if (stride1 != width) {
      full.assign(static_cast<size_t>(stride1) * size_t(height), 0);
      CopyImageRows(full.data(), image, width, height, stride1);
      src = full.data();
    }
    ResizeBilinearStride(src, small.data(), width, height, stride1, sw, sh, stride2);
    res = SearchEyesInFace(result, sl, st, sr, sb, small.data(), stride2, sh, angleIndex, p);
  }
  if (res == 1) {
    for (Rect* q : {&result->first, &result->second}) {
      q->x0 = clampCoord(int64_t(q->x0) * g);
      q->y0 = clampCoord(int64_t(q->y0) * g);
      q->x1 = clampCoord(int64_t(q->x1) * g);
      q->y1 = clampCoord(int64_t(q->y1) * g);
    }
    ScaleCandidates(&p->firstList, g);
    ScaleCandidates(&p->secondList, g);
  }
  return res;
}

int VerifyEyePair(double* score, int x1, int y1, int x2, int y2, const uint8_t* image, int width, int height,
                  const EyePositionParams& p) {
  *score = 0;
  if (!imageOk(image, width, height)) return -2;
  const PairScan pair = MakePairScan(p);
  if (!pair.ok) return 0;
  const CascadeGroup& g = pair.group;
  const int pw = g.trunk->width, ph = g.trunk->height;
  std::vector<uint8_t> win(static_cast<size_t>(pw) * size_t(ph));
  if (WarpEyePair(win.data(), pw, ph, x1, y1, x2, y2, image, width, height, 1.0, kWarpAreaMean) < 0) return -2;
  IntegralImages ii;
  if (!BuildIntegralImages(win.data(), pw, ph, &ii)) return -2;
  return EvaluateCascade(score, ii, 0, 0, &g, pair.limit, 0, 0, pair.k) > 0 ? 1 : 0;
}

int ClassifyEyeState(double* share, int cx, int cy, int eyeWidth, const uint8_t* image, int width, int height,
                     bool firstEye, float sine, float cosine, const EyePositionParams& p) {
  if (!imageOk(image, width, height)) return -1;
  const EyeScan scan = MakeEyeScan(p, firstEye ? 1 : 2);
  const CascadeGroup& g = scan.group;
  if (!scan.ok || !g.branchA || !g.branchB) return -1;
  // Wider than a few images cannot be an eye of this image; refusing it bounds the sampling cost.
  if (eyeWidth < 1 || int64_t(eyeWidth) > 4 * int64_t(std::max(width, height))) return -1;
  const int k = scan.limits.k;
  const CascadeModel& A = *g.branchA;
  const int ww = A.width, wh = A.height;
  std::vector<uint8_t> win(static_cast<size_t>(ww) * size_t(wh));
  const float scale = float(eyeWidth) / float(ww);
  if (RotateScaleCrop(win.data(), ww, wh, (ww + 1) >> 1, (wh + 1) >> 1, image, width, height, cx, cy, sine, cosine,
                      scale, 1, kWarpAreaMean) < 0)
    return -1;
  IntegralImages ii;
  if (!BuildIntegralImages(win.data(), ww, wh, &ii)) return -1;
  double sA = 0, sB = 0;
  const int tA = EvaluateTrunk(&sA, ii, 0, 0, g.branchA, stagesOf(g.branchA), k);
  const int tB = EvaluateTrunk(&sB, ii, 0, 0, g.branchB, stagesOf(g.branchB), k);
  const double a = std::max(sA, 0.0), bb = std::max(sB, 0.0);
  if (share) *share = a / (a + bb + 1e-20);
  const bool accA = tA > 0, accB = tB > 0;
  if (!accA && !accB) return 0;
  if (accA && !accB) return 1;
  if (!accA && accB) return 2;
  return bb < a ? 1 : 2;
}

int RefineSingleEye(double* score, Rect* out, const Rect& rect, const uint8_t* image, int width, int height,
                    const RefineSteps& steps, const EyeScan& scan) {
  *score = 0;
  const double factor = steps.factor, expandX = steps.expandX, expandY = steps.expandY;
  const int levels = steps.levels;
  if (!(factor > 0 && factor <= 1) || steps.xStep < 1 || steps.yStep < 1 || levels < 1 || levels > kMaxLevels ||
      !(expandX > 0) || !(expandY > 0) || !std::isfinite(expandX) || !std::isfinite(expandY) || !scan.group.trunk)
    return -3;
  if (!imageOk(image, width, height)) return -2;
  Rect r = ExpandRect(expandX, expandY, rect);
  if (!ClampRect(&r, 0, 0, width, height)) return -1;
  const double D = std::pow(factor, 1 - levels);
  const double ed = scan.group.trunk->width * expandX * D + 0.5, cd = scan.group.trunk->height * expandY * D + 0.5;
  if (!(ed >= 1 && cd >= 1 && ed < kMaxRefineSide && cd < kMaxRefineSide)) return -3;
  const int E = int(ed), C = int(cd);
  const int outCx = (E + 1) / 2, outCy = (C + 1) / 2;
  const int srcCx = CentreOf(r.x0, r.x1), srcCy = CentreOf(r.y0, r.y1);
  const float scale = float(r.x1 - r.x0) / float(E);
  std::vector<uint8_t> region(static_cast<size_t>(E) * size_t(C));
  if (RotateScaleCrop(region.data(), E, C, outCx, outCy, image, width, height, srcCx, srcCy, 0.0f, 1.0f, scale, 1,
                      kWarpNearest) < 0)
    return -2;
  CandidateList list;
  InitCandidateList(&list, 10);
  PyramidSteps pyramid;
  pyramid.levels = levels;
  pyramid.factor = factor;
  pyramid.xStep = steps.xStep;
  pyramid.yStep = steps.yStep;
  ScanPyramid(&list, region.data(), E, C, pyramid, scan);
  MergeCandidates(&list);
  mapCandidates(&list, outCx, outCy, srcCx, srcCy, scale);
  if (list.count == 0) return 0;
  *out = CandidateRect(list.items[0]);
  *score = list.items[0].score;
  return 1;
}

namespace {
int refine(int kind, double* score, Rect* out, const Rect& rect, const uint8_t* image, int width, int height,
           const RefineSteps& steps, const EyePositionParams& p) {
  const EyeScan scan = MakeEyeScan(p, kind);
  if (!scan.ok) {
    *score = 0;
    return -2;
  }
  return RefineSingleEye(score, out, rect, image, width, height, steps, scan);
}
}  // namespace

int RefineFirstEye(double* score, Rect* out, const Rect& rect, const uint8_t* image, int width, int height,
                   const RefineSteps& steps, const EyePositionParams& p) {
  return refine(1, score, out, rect, image, width, height, steps, p);
}

int RefineSecondEye(double* score, Rect* out, const Rect& rect, const uint8_t* image, int width, int height,
                    const RefineSteps& steps, const EyePositionParams& p) {
  return refine(2, score, out, rect, image, width, height, steps, p);
}

}  // namespace pupil
