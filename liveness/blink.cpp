// Blink-event classifier: the 100-value description of how each eye region changed
// and moved compared with its brow, under-eye, surround and the bridge between the
// eyes, scored by the boosted look-up-table stage of the blink model.
#include <algorithm>
#include <cmath>

#include "nictora_internal.h"

namespace nictora {

bool MakeEyeBox(int cx, int cy, int w, int h, double ratio, int W, int H, Box& out) {
  if (w < 0 || h < 0) return false;
  long long x0 = (long long)cx - (w >> 1), x1 = (long long)cx + (w >> 1);
  long long y0 = (long long)cy - (h >> 1), y1 = (long long)cy + (h >> 1);
  // The height follows the width the eye record gives; only then is the box kept
  // 10 pixels inside the frame.
  long long t = truncInt(double(x1 - x0 + 1) * ratio);
  long long h0 = y1 - y0 + 1;
  y0 += (h0 - t) / 2;
  y1 = y0 + t - 1;
  x0 = std::max<long long>(x0, 10);
  y0 = std::max<long long>(y0, 10);
  x1 = std::min<long long>(x1, (long long)W - 10);
  y1 = std::min<long long>(y1, (long long)H - 10);
  if (x1 < x0 || y1 < y0) return false;
  out = Box{int(x0), int(y0), int(x1), int(y1)};
  return true;
}

int IntSqrt(int64_t v) {
  if (v <= 0) return 0;
  int64_t r = static_cast<int64_t>(std::sqrt(double(v)));
  while (r * r > v) --r;
  while ((r + 1) * (r + 1) <= v) ++r;
  return int(r);
}

static inline int centreX(const Box& b) { return (b.x0 + b.x1 + 1) >> 1; }
static inline int centreY(const Box& b) { return (b.y0 + b.y1 + 1) >> 1; }

bool BridgeBox(const Box& e1, const Box& e2, int W, int H, Box& out) {
  long long c1x = centreX(e1), c1y = centreY(e1);
  long long dx = centreX(e2) - c1x, dy = centreY(e2) - c1y;
  long long px = c1x + (418 * dx - 242 * dy + 418) / 836, py = c1y + (418 * dy + 242 * dx + 418) / 836;
  long long qx = c1x + (11 * dx - 19 * dy + 11) / 22, qy = c1y + (11 * dy + 19 * dx + 11) / 22;
  long long mx = (px + qx + 1) / 2, my = (py + qy + 1) / 2;
  int d = IntSqrt(dx * dx + dy * dy);
  int w = nearestInt(0.6 * d), h = nearestInt(0.6 * w);
  long long x0 = mx - (w + 1) / 2, y0 = my - (h + 1) / 2, x1 = x0 + w, y1 = y0 + h;
  x0 = std::max<long long>(x0, 0);
  y0 = std::max<long long>(y0, 0);
  x1 = std::min<long long>(x1, W);
  y1 = std::min<long long>(y1, H);
  if (x1 <= x0 || y1 <= y0) return false;
  out = Box{int(x0), int(y0), int(x1), int(y1)};
  return true;
}

namespace {

struct Vec {
  double L = 0, A = 0;
};

Vec motion(const Box& tracked, const Box& ref) {
  int dx = centreX(ref) - centreX(tracked), dy = centreY(ref) - centreY(tracked);
  Vec v;
  v.L = std::sqrt(double(dx) * dx + double(dy) * dy);
  if (dx > 0)
    v.A = std::atan(double(dy) / dx);
  else if (dx < 0)
    v.A = std::atan(double(dy) / dx) + 3.1415926536;
  else
    v.A = dy == 0 ? 0.0 : (dy > 0 ? 1.5707963268 : 4.7123889804);
  return v;
}

inline double mean2(double x1, double x2) { return (x2 + x1) * 0.5; }
inline double rr(double a, double b) { return a / (b + 0.5); }

struct EyeMeasures {
  double TEN, TWO, OUT, IN, TR, SUR, BRC, BRP, BTR, URC, URP, UTR;
  Vec e, s, b, u;
};

bool measureEye(const uint8_t* A, const uint8_t* B, int W, int H, const Box& E, EyeMeasures& m) {
  EyeChange ch;
  if (!EyeRegionChange(E, A, B, W, H, ch)) return false;
  m.TEN = 100 * ch.o1;
  m.TWO = 100 * ch.o2;
  m.OUT = 1000 * ch.o3;
  m.IN = 1000 * ch.o4;
  double dist;
  Box tr, sur, btr, utr;
  if (!TrackRegion(E, A, B, W, H, dist, tr)) return false;
  m.TR = 100 * dist;
  Box S = MakeCentredBox(E, 0.6, W, H, 1.6);
  if (!TrackEyeSurround(E, S, A, B, W, H, dist, sur)) return false;
  m.SUR = 100 * dist;
  // Brow above the eye, under-eye below it.
  int hb = nearestInt(0.6 * (E.x1 - E.x0));
  int b = E.y0 - (hb >> 2);
  if (b < 0) b = 0;
  Box Bk{E.x0, std::max(b - hb, 0), E.x1, b};
  int hu = nearestInt(0.8 * (E.x1 - E.x0));
  int t = std::min(E.y1 + (hu >> 2), H);
  Box Uk{E.x0, t, E.x1, std::min(t + hu, H)};
  double o1, o2;
  if (!RegionChange(Bk, 18, A, B, W, H, o1, o2)) return false;
  m.BRC = 100 * o1;
  m.BRP = 1000 * o2;
  if (!TrackRegion(Bk, A, B, W, H, dist, btr)) return false;
  m.BTR = 100 * dist;
  if (!RegionChange(Uk, 24, A, B, W, H, o1, o2)) return false;
  m.URC = 100 * o1;
  m.URP = 1000 * o2;
  if (!TrackRegion(Uk, A, B, W, H, dist, utr)) return false;
  m.UTR = 100 * dist;
  m.e = motion(tr, E);
  m.s = motion(sur, S);
  m.b = motion(btr, Bk);
  m.u = motion(utr, Uk);
  return true;
}

}  // namespace

bool ComputeBlinkFeatures(const uint8_t* A, const uint8_t* B, int W, int H, const Box& e1, const Box& e2,
                          double F[kBlinkFeatureCount]) {
  if (!A || !B || W < 1 || H < 1) return false;
  EyeMeasures m1, m2;
  if (!measureEye(A, B, W, H, e1, m1) || !measureEye(A, B, W, H, e2, m2)) return false;
  Box M;
  if (!BridgeBox(e1, e2, W, H, M)) return false;
  double MRC, MRP, MTR, dist;
  {
    double o1, o2;
    if (!RegionChange(M, 18, A, B, W, H, o1, o2)) return false;
    MRC = 100 * o1;
    MRP = 1000 * o2;
    Box mb;
    if (!TrackRegion(M, A, B, W, H, dist, mb)) return false;
    MTR = 100 * dist;
  }
  double ddx = double(centreX(e2) - centreX(e1)), ddy = double(centreY(e2) - centreY(e1));
  double D = std::sqrt(ddx * ddx + ddy * ddy);
  // Two eyes on one spot give no usable scale for the motion features.
  if (!(D > 0)) return false;

  double mTWO = mean2(m1.TWO, m2.TWO), mIN = mean2(m1.IN, m2.IN), mTR = mean2(m1.TR, m2.TR),
         mTEN = mean2(m1.TEN, m2.TEN), mOUT = mean2(m1.OUT, m2.OUT), mSUR = mean2(m1.SUR, m2.SUR),
         mBRC = mean2(m1.BRC, m2.BRC), mBTR = mean2(m1.BTR, m2.BTR), mBRP = mean2(m1.BRP, m2.BRP),
         mURC = mean2(m1.URC, m2.URC), mURP = mean2(m1.URP, m2.URP), mUTR = mean2(m1.UTR, m2.UTR);
  double* f = F;
  *f++ = m1.TEN, *f++ = m1.TWO, *f++ = m1.OUT, *f++ = m1.IN, *f++ = m1.TR, *f++ = m1.BRC, *f++ = m1.BRP, *f++ = m1.BTR,
  *f++ = m1.SUR;
  *f++ = m2.TEN, *f++ = m2.TWO, *f++ = m2.OUT, *f++ = m2.IN, *f++ = m2.TR, *f++ = m2.SUR, *f++ = m2.BRC, *f++ = m2.BRP,
  *f++ = m2.BTR;
  *f++ = MRC, *f++ = MTR;
  *f++ = m1.URC, *f++ = m1.URP, *f++ = m1.UTR, *f++ = m2.URC, *f++ = m2.URP, *f++ = m2.UTR;
  *f++ = mTWO, *f++ = mIN, *f++ = mTR, *f++ = mTEN, *f++ = mOUT, *f++ = mSUR;
  *f++ = mBRC, *f++ = mBTR, *f++ = mBRP;
  *f++ = mURC, *f++ = mURP, *f++ = mUTR;
  *f++ = rr(m1.TWO, m1.TEN), *f++ = rr(m2.TWO, m2.TEN), *f++ = rr(mTWO, mTEN);
  *f++ = rr(m1.IN, m1.OUT), *f++ = rr(m2.IN, m2.OUT), *f++ = rr(mIN, mOUT);
  *f++ = rr(m1.TR, m1.SUR), *f++ = rr(m2.TR, m2.SUR), *f++ = rr(mTR, mSUR);
  *f++ = rr(m1.TWO, m1.BRC), *f++ = rr(m2.TWO, m2.BRC), *f++ = rr(mTWO, mBRC);
  *f++ = rr(m1.IN, m1.BRP), *f++ = rr(m2.IN, m2.BRP), *f++ = rr(mIN, mBRP);
  *f++ = rr(m1.TR, m1.BTR), *f++ = rr(m2.TR, m2.BTR), *f++ = rr(mTR, mBTR);
  *f++ = rr(m1.TWO, m1.URC), *f++ = rr(m2.TWO, m2.URC), *f++ = rr(mTWO, mURC);
  *f++ = rr(m1.IN, m1.URP), *f++ = rr(m2.IN, m2.URP), *f++ = rr(mIN, mURP);
  *f++ = rr(m1.TR, m1.UTR), *f++ = rr(m2.TR, m2.UTR), *f++ = rr(mTR, mUTR);
  *f++ = rr(mTWO, MRC), *f++ = rr(mIN, MRP), *f++ = rr(mTR, MTR);
  auto pair = [&](const Vec& a, const Vec& b) {
    *f++ = std::fabs(a.L - b.L) / D;
    *f++ = std::cos(a.A - b.A);
  };
  for (const EyeMeasures* m : {&m1, &m2}) {
    pair(m->e, m->s);
    pair(m->e, m->b);
    pair(m->e, m->u);
    pair(m->b, m->s);
    pair(m->u, m->s);
    pair(m->u, m->b);
  }
  pair(m1.e, m2.e);
  pair(m1.s, m2.s);
  pair(m1.u, m2.u);
  pair(m1.b, m2.b);
  return f - F == kBlinkFeatureCount;
}

int QuantiseFeature(double f, double offset, double scale) {
  double v = (f - offset) * scale + 0.5;
  // Limit before converting: a NaN or huge value has no integer part.
  if (!(v >= 0.0)) return 0;
  if (v >= 63.0) return 63;
  return static_cast<int>(v);
}

bool EvaluateBlinkClassifier(const BlinkModel& m, const double* F, double& confidence) {
  if (!m.loaded || m.cascades.empty() || m.cascades[0].stages.empty()) return false;
  const Cascade& c = m.cascades[0];
  const LutStage& st = c.stages[0];
  double sum = 0.0;
  for (const LutWeakLearner& w : st.weak) {
    int i = w.feature;
    int bin = QuantiseFeature(F[i], m.offsets[size_t(i)], m.scales[size_t(i)]);
    sum += w.table[size_t(bin)];
  }
  confidence = (sum - st.threshold) / 5 + 1 - c.stageCount;
  return sum >= st.threshold;
}

bool DetectBlinkEvent(const CBlinkDetection* d, const uint8_t* cur, const uint8_t* prev, int W, int H,
                      const EyeInput& eyes, double& confidence) {
  if (!d || !d->blinkReady) return false;
  Box e1, e2;
  if (!MakeEyeBox(eyes.v[0], eyes.v[1], eyes.v[2], eyes.v[3], 0.6, W, H, e1) ||
      !MakeEyeBox(eyes.v[4], eyes.v[5], eyes.v[6], eyes.v[7], 0.6, W, H, e2))
    return false;
  if (!d->alive.model.loaded) return false;
  double F[kBlinkFeatureCount];
  if (!ComputeBlinkFeatures(prev, cur, W, H, e1, e2, F)) return false;
  return EvaluateBlinkClassifier(d->alive.model, F, confidence);
}

}  // namespace nictora
