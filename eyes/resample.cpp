#include "resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace pupil {
namespace {
constexpr int kMaxSide = 1 << 15;
constexpr double kSat = 1073741824.0;  // 2^30

bool sizeOk(int w, int h) { return w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide; }
}  // namespace

int32_t CentreOf(int32_t a, int32_t b) {
  const int64_t s = int64_t(a) + int64_t(b) + 1;
  return int32_t(s >= 0 ? s / 2 : -((-s + 1) / 2));
}

int32_t SafeTrunc(double v) {
  if (!(v == v)) return -int32_t(kSat);
  if (v >= kSat) return int32_t(kSat);
  if (v <= -kSat) return -int32_t(kSat);
  return int32_t(v);
}

int32_t RoundHalfAway(double v) { return SafeTrunc(v > 0 ? v + 0.5 : v - 0.5); }

int WarpImage(double A, double B, double C, double D, uint8_t* out, int outW, int outH, const uint8_t* src, int srcW,
              int srcH, int colOffset, int rowOffset, int channels, int type) {
  if (type != kWarpNearest && type != kWarpBilinear && type != kWarpAreaMean) return -1;
  if (!out || !src || !sizeOk(outW, outH) || !sizeOk(srcW, srcH) || channels < 1 || channels > 4) return -1;
  if (!std::isfinite(A) || !std::isfinite(B) || !std::isfinite(C) || !std::isfinite(D)) return -1;
  const int tn = std::max(outW, outH) + 1;
  std::vector<double> at(static_cast<size_t>(tn)), bt(static_cast<size_t>(tn), 0.0);
  for (int t = 0; t < tn; ++t) at[size_t(t)] = A * t;
  if (B != 0)
    for (int t = 0; t < tn; ++t) bt[size_t(t)] = B * t;
  const size_t rowBytes = size_t(srcW) * size_t(channels);
  int outside = 0;
  int boxN = 1;
  if (type == kWarpAreaMean) boxN = std::max(1, std::min(SafeTrunc(std::sqrt(A * A + B * B) + 0.5), kMaxSide));
  for (int i = 0; i < outH; ++i) {
    uint8_t* o = out + (size_t(i) * size_t(outW)) * size_t(channels);
    for (int j = 0; j < outW; ++j, o += channels) {
      const double x = C + at[size_t(j)] - bt[size_t(i)] + colOffset;
      const double y = D + at[size_t(i)] + bt[size_t(j)] + rowOffset;
      if (type == kWarpNearest) {
        const int ix = SafeTrunc(x + 0.5), iy = SafeTrunc(y + 0.5);
        if (ix < 0 || iy < 0 || ix > srcW - 1 || iy > srcH - 1) {
          std::memset(o, 0, size_t(channels));
          ++outside;
          continue;
        }
        std::memcpy(o, src + size_t(iy) * rowBytes + size_t(ix) * size_t(channels), size_t(channels));
      } else if (type == kWarpBilinear) {
        const int x0 = SafeTrunc(x), y0 = SafeTrunc(y);
        if (!(x0 >= 0 && y0 >= 0 && x0 + 1 <= srcW - 1 && y0 + 1 <= srcH - 1)) {
          std::memset(o, 0, size_t(channels));
          ++outside;
          continue;
        }
        const double fx = x - x0, fy = y - y0;
        for (int c = 0; c < channels; ++c) {
          const uint8_t* p = src + size_t(y0) * rowBytes + size_t(x0) * size_t(channels) + size_t(c);
          const double v = (1 - fx) * (1 - fy) * p[0] + fx * (1 - fy) * p[channels] + (1 - fx) * fy * p[rowBytes] +
                           fx * fy * p[rowBytes + size_t(channels)];
          o[c] = uint8_t(std::min(std::max(RoundHalfAway(v), 0), 255));
        }
      } else {
        const int rx = SafeTrunc(x + 0.5), ry = SafeTrunc(y + 0.5);
        const int cx0 = std::min(std::max(rx, 0), srcW);
        const int cx1 = int(std::min<int64_t>(std::max<int64_t>(int64_t(rx) + boxN, 0), srcW));
        const int cy0 = std::min(std::max(ry, 0), srcH);
        const int cy1 = int(std::min<int64_t>(std::max<int64_t>(int64_t(ry) + boxN, 0), srcH));
        const int64_t count = int64_t(cx1 - cx0) * int64_t(cy1 - cy0);
        if (count <= 0) {
          std::memset(o, 0, size_t(channels));
          ++outside;
          continue;
        }
        for (int c = 0; c < channels; ++c) {
          int64_t sum = 0;
          for (int yy = cy0; yy < cy1; ++yy) {
            const uint8_t* p = src + size_t(yy) * rowBytes + size_t(c);
            for (int xx = cx0; xx < cx1; ++xx) sum += p[size_t(xx) * size_t(channels)];
          }
          o[c] = uint8_t(std::min<int64_t>(sum / count, 255));
        }
      }
    }
  }
  return outside;
}

namespace {
struct Affine {
  double A, B, C, D;
};
// The warp's coefficients; false when the scale or turn cannot be sampled.
bool rotateScaleAffine(int outCx, int outCy, int srcCx, int srcCy, float sine, float cosine, float scale, Affine* m) {
  // A scale that is not a positive finite number, or a non-finite turn, cannot be sampled.
  if (!(scale > 0) || !std::isfinite(scale) || !std::isfinite(sine) || !std::isfinite(cosine)) return false;
  m->A = cosine * scale;
  m->B = sine * scale;
  m->C = m->B * outCy - m->A * outCx + srcCx;
  m->D = srcCy - (m->A * outCy + m->B * outCx);
  return true;
}
}  // namespace

int RotateScaleCrop(uint8_t* out, int outW, int outH, int outCx, int outCy, const uint8_t* src, int srcW, int srcH,
                    int srcCx, int srcCy, float sine, float cosine, float scale, int channels, int type) {
  Affine m;
  if (!rotateScaleAffine(outCx, outCy, srcCx, srcCy, sine, cosine, scale, &m)) return -1;
  return WarpImage(m.A, m.B, m.C, m.D, out, outW, outH, src, srcW, srcH, 0, 0, channels, type);
}

Rect RotateScaleCropReadBounds(int outW, int outH, int outCx, int outCy, int srcW, int srcH, int srcCx, int srcCy,
                               float sine, float cosine, float scale, int type) {
  Affine m;
  if (!rotateScaleAffine(outCx, outCy, srcCx, srcCy, sine, cosine, scale, &m) || !sizeOk(outW, outH) ||
      !sizeOk(srcW, srcH) || !std::isfinite(m.A) || !std::isfinite(m.B) || !std::isfinite(m.C) || !std::isfinite(m.D))
    return Rect();
  // WarpImage's sample positions, by the same expressions; they are monotonic in the
  // output row and column, so the corners of the output bound them.
  double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
  bool first = true;
  for (int i : {0, outH - 1})
    for (int j : {0, outW - 1}) {
      const double bi = m.B != 0 ? m.B * i : 0.0, bj = m.B != 0 ? m.B * j : 0.0;
      const double x = m.C + m.A * j - bi, y = m.D + m.A * i + bj;
      if (first) {
        xmin = xmax = x;
        ymin = ymax = y;
        first = false;
      } else {
        xmin = std::min(xmin, x);
        xmax = std::max(xmax, x);
        ymin = std::min(ymin, y);
        ymax = std::max(ymax, y);
      }
    }
  // Every type reads from about trunc(x) to trunc(x + 0.5) + box; two pixels more each way.
  int64_t box = 2;
  if (type == kWarpAreaMean)
    box = std::max<int64_t>(box, std::max(1, std::min(SafeTrunc(std::sqrt(m.A * m.A + m.B * m.B) + 0.5), kMaxSide)));
  Rect r;
  r.x0 = int32_t(std::min<int64_t>(std::max<int64_t>(int64_t(SafeTrunc(xmin)) - 2, 0), srcW));
  r.y0 = int32_t(std::min<int64_t>(std::max<int64_t>(int64_t(SafeTrunc(ymin)) - 2, 0), srcH));
  r.x1 = int32_t(std::min<int64_t>(std::max<int64_t>(int64_t(SafeTrunc(xmax + 0.5)) + box + 2, 0), srcW));
  r.y1 = int32_t(std::min<int64_t>(std::max<int64_t>(int64_t(SafeTrunc(ymax + 0.5)) + box + 2, 0), srcH));
  if (r.x0 >= r.x1 || r.y0 >= r.y1) return Rect();
  return r;
}

bool CopySubImage(uint8_t* dst, int width, int rows, const uint8_t* src, int srcW, int srcH, int x0, int y0, int x1,
                  int y1, int channels) {
  (void)x1;
  if (!dst || !src || width < 1 || channels < 1 || rows != int64_t(y1) - int64_t(y0) || rows < 1) return false;
  if (x0 < 0 || y0 < 0 || int64_t(x0) + width > srcW || int64_t(y1) > srcH) return false;
  const size_t rb = size_t(width) * size_t(channels);
  for (int r = 0; r < rows; ++r)
    std::memcpy(dst + size_t(r) * rb, src + (size_t(y0 + r) * size_t(srcW) + size_t(x0)) * size_t(channels), rb);
  return true;
}

bool ResizeBilinearStride(const uint8_t* src, uint8_t* dst, int srcW, int srcH, int srcStride, int dstW, int dstH,
                          int dstStride) {
  if (!src || !dst || srcW < 2 || srcH < 2 || dstW < 1 || dstH < 1 || srcW > kMaxSide || srcH > kMaxSide ||
      dstW > kMaxSide || dstH > kMaxSide || srcStride < srcW || dstStride < dstW)
    return false;
  const int stepX = srcW * 256 / dstW;
  const int stepY = srcH * 256 / dstH;
  // Column positions and fractions are the same for every row.
  thread_local std::vector<int> colX, colF;
  colX.resize(size_t(dstW));
  colF.resize(size_t(dstW));
  for (int j = 0, acc = 0; j < dstW; ++j, acc += stepX) {
    colX[size_t(j)] = std::min(acc >> 8, srcW - 2);
    colF[size_t(j)] = acc & 255;
  }
  const int* const cxs = colX.data();
  const int* const cfs = colF.data();
  int rowAcc = 0;
  for (int i = 0; i < dstH; ++i, rowAcc += stepY) {
    const int sy = std::min(rowAcc >> 8, srcH - 2);
    const int fy = rowAcc & 255;
    const uint8_t* r0 = src + size_t(sy) * size_t(srcStride);
    const uint8_t* r1 = r0 + srcStride;
    uint8_t* o = dst + size_t(i) * size_t(dstStride);
    for (int j = 0; j < dstW; ++j) {
      const int sx = cxs[j];
      const int fx = cfs[j];
      const int w00 = ((256 - fx) * (256 - fy)) >> 8, w10 = (fx * (256 - fy)) >> 8;
      const int w01 = ((256 - fx) * fy) >> 8, w11 = (fx * fy) >> 8;
      const int v = (w00 * r0[sx] + w10 * r0[sx + 1] + w01 * r1[sx] + w11 * r1[sx + 1]) >> 8;
      o[j] = uint8_t(std::min(v, 255));
    }
  }
  return true;
}

bool ResizeBilinearRegion(const uint8_t* src, uint8_t* dst, int srcW, int srcH, int srcStride, int dstW, int dstH,
                          int dstStride, int x0, int y0, int x1, int y1) {
  if (!src || !dst || srcW < 2 || srcH < 2 || dstW < 1 || dstH < 1 || srcW > kMaxSide || srcH > kMaxSide ||
      dstW > kMaxSide || dstH > kMaxSide || srcStride < srcW || dstStride < dstW)
    return false;
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, dstW);
  y1 = std::min(y1, dstH);
  if (x0 >= x1 || y0 >= y1) return true;
  const int stepX = srcW * 256 / dstW;
  const int stepY = srcH * 256 / dstH;
  for (int i = y0; i < y1; ++i) {
    // The accumulated positions of the whole-image loops, i * step and j * step.
    const int rowAcc = i * stepY;
    const int sy = std::min(rowAcc >> 8, srcH - 2);
    const int fy = rowAcc & 255;
    const uint8_t* r0 = src + size_t(sy) * size_t(srcStride);
    const uint8_t* r1 = r0 + srcStride;
    uint8_t* o = dst + size_t(i) * size_t(dstStride);
    for (int j = x0; j < x1; ++j) {
      const int acc = j * stepX;
      const int sx = std::min(acc >> 8, srcW - 2);
      const int fx = acc & 255;
      const int w00 = ((256 - fx) * (256 - fy)) >> 8, w10 = (fx * (256 - fy)) >> 8;
      const int w01 = ((256 - fx) * fy) >> 8, w11 = (fx * fy) >> 8;
      const int v = (w00 * r0[sx] + w10 * r0[sx + 1] + w01 * r1[sx] + w11 * r1[sx + 1]) >> 8;
      o[j] = uint8_t(std::min(v, 255));
    }
  }
  return true;
}

bool ResizeBilinear(const uint8_t* src, uint8_t* dst, int srcW, int srcH, int dstW, int dstH) {
  return ResizeBilinearStride(src, dst, srcW, srcH, srcW, dstW, dstH, dstW);
}

bool CopyImageRows(uint8_t* dst, const uint8_t* src, int width, int rows, int dstStride) {
  if (!dst || !src || width <= 0 || rows <= 0 || dstStride <= 0) return false;
  // Rows longer than the destination row would overrun it.
  if (dstStride < width) return false;
  for (int r = 0; r < rows; ++r)
    std::memcpy(dst + size_t(r) * size_t(dstStride), src + size_t(r) * size_t(width), size_t(width));
  return true;
}

int GetDownscaleFactor(int width, int height) {
  const double area = double(std::max(width, 0)) * double(std::max(height, 0));
  const int a = SafeTrunc(std::sqrt(area / 307200.0));
  const int b = a + 1;
  if (b > 8) return ((a + 8) / 8) * 8;
  int f = 1;
  while (f < b) f *= 2;
  return f;
}

bool ClampRect(Rect* r, int minX, int minY, int maxX, int maxY) {
  auto cl = [](int32_t v, int lo, int hi) { return std::min(std::max(v, lo), hi); };
  r->x0 = cl(r->x0, minX, maxX);
  r->x1 = cl(r->x1, minX, maxX);
  r->y0 = cl(r->y0, minY, maxY);
  r->y1 = cl(r->y1, minY, maxY);
  return r->x0 < r->x1 && r->y0 < r->y1;
}

Rect ExpandRect(double fx, double fy, const Rect& r) {
  Rect o = r;
  if (std::fabs(fx - 1) > 1e-20) {
    const double e = (fx - 1) * (double(r.x1) - double(r.x0)) * 0.5;
    o.x0 = SafeTrunc(r.x0 - e + 0.5);
    o.x1 = SafeTrunc(r.x1 + e + 0.5);
  }
  if (std::fabs(fy - 1) > 1e-20) {
    const double e = (fy - 1) * (double(r.y1) - double(r.y0)) * 0.5;
    o.y0 = SafeTrunc(r.y0 - e + 0.5);
    o.y1 = SafeTrunc(r.y1 + e + 0.5);
  }
  return o;
}

Rect RotatedRectBounds(const Rect& w, int outCx, int outCy, int srcCx, int srcCy, float scale) {
  const int xs[4] = {w.x0, w.x1 - 1, w.x1 - 1, w.x0};
  const int ys[4] = {w.y0, w.y0, w.y1 - 1, w.y1 - 1};
  Rect o;
  for (int i = 0; i < 4; ++i) {
    const int x = SafeTrunc(double(srcCx) + SafeTrunc(scale * float(xs[i] - outCx)));
    const int y = SafeTrunc(double(srcCy) + SafeTrunc(scale * float(ys[i] - outCy)));
    if (i == 0) {
      o.x0 = o.x1 = x;
      o.y0 = o.y1 = y;
    } else {
      o.x0 = std::min(o.x0, x);
      o.x1 = std::max(o.x1, x);
      o.y0 = std::min(o.y0, y);
      o.y1 = std::max(o.y1, y);
    }
  }
  o.x1 = SafeTrunc(double(o.x1) + 1);
  o.y1 = SafeTrunc(double(o.y1) + 1);
  return o;
}

}  // namespace pupil
