// Region measures of the blink features: centred boxes, crop-and-resize, covariance
// descriptors with their distance, the two rectangle layouts, changed-pixel ratios and
// the template search that tracks a region back into the previous frame.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "nictora_internal.h"

namespace nictora {

int truncInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT_MAX;
  if (v <= -2147483648.0) return INT_MIN;
  return static_cast<int>(v);
}

int nearestInt(double v) { return truncInt(v + 0.5); }

Box MakeCentredBox(const Box& b, double aspect, int W, int H, double f) {
  int cx = (b.x0 + b.x1 + 1) >> 1;
  int cy = (b.y0 + b.y1 + 1) >> 1;
  int g = nearestInt((b.x1 - b.x0) * f * 0.5);
  int h = nearestInt(g * aspect);
  Box r;
  r.x0 = cx - g;
  if (r.x0 <= 0) r.x0 = 0;
  r.y0 = cy - h;
  if (r.y0 <= 0) r.y0 = 0;
  r.x1 = std::min<long long>(static_cast<long long>(r.x0) + 2LL * g, W);
  r.y1 = std::min<long long>(static_cast<long long>(r.y0) + 2LL * h, H);
  return r;
}

int ChooseReduction(int t, int s) {
  int q = t > 0 ? s / t : 1;
  q = std::max(1, std::min(q, 8));
  int best = 1;
  long long bestCost = LLONG_MAX;
  for (int k = 1; k <= q; ++k) {
    long long cost = std::llabs(static_cast<long long>(s) - static_cast<long long>(k) * t) + 4LL * (s % k);
    if (cost < bestCost) {
      bestCost = cost;
      best = k;
    }
  }
  return best;
}

namespace {

// Fixed-point bilinear interpolation with 8 fraction bits; source at least 2 x 2.
void bilinear(const uint8_t* src, int sw, int sh, int dw, int dh, std::vector<uint8_t>& out) {
  out.assign(size_t(dw) * dh, 0);
  int stepx = (sw * 256) / dw, stepy = (sh * 256) / dh;
  for (int i = 0; i < dh; ++i) {
    int fy = i * stepy;
    int row = std::min(fy >> 8, sh - 2);
    int v = fy % 256;
    const uint8_t* r0 = src + size_t(row) * sw;
    const uint8_t* r1 = r0 + sw;
    for (int j = 0; j < dw; ++j) {
      int fx = j * stepx;
      int col = std::min(fx >> 8, sw - 2);
      int u = fx % 256;
      int a = ((256 - v) * (256 - u)) >> 8;
      int b = ((256 - v) * u) >> 8;
      int c = ((256 - u) * v) >> 8;
      int d = (u * v) >> 8;
      int p = (a * r0[col] + b * r0[col + 1] + c * r1[col] + d * r1[col + 1]) >> 8;
      out[size_t(i) * dw + j] = static_cast<uint8_t>(std::min(p, 255));
    }
  }
}

}  // namespace

bool CropResize(const uint8_t* img, int W, int H, const Box& box, int dw, int dh, std::vector<uint8_t>& out) {
  if (!img || dw < 1 || dh < 1 || box.x0 < 0 || box.y0 < 0 || box.x1 > W || box.y1 > H) return false;
  int sw = box.x1 - box.x0, sh = box.y1 - box.y0;
  if (sw < 1 || sh < 1) return false;
  // Guard the fixed-point arithmetic against absurd sizes.
  if (sw > 8192 || sh > 8192 || dw > 8192 || dh > 8192) return false;
  std::vector<uint8_t> copy(size_t(sw) * sh);
  for (int r = 0; r < sh; ++r) std::copy_n(img + size_t(box.y0 + r) * W + box.x0, sw, copy.begin() + size_t(r) * sw);
  if (sw == dw && sh == dh) {
    out = std::move(copy);
    return true;
  }
  int kx = ChooseReduction(dw, sw);
  int ky = (std::fabs(double(sw) / dw - double(sh) / dh) < 0.05) ? kx : ChooseReduction(dh, sh);
  if (kx <= 1 && ky <= 1) {
    if (sw < 2 || sh < 2) return false;
    bilinear(copy.data(), sw, sh, dw, dh, out);
    return true;
  }
  int mw = sw / kx, mh = sh / ky;
  int ox = (sw - mw * kx) >> 1, oy = (sh - mh * ky) >> 1;
  int area = kx * ky;
  std::vector<uint8_t> red(size_t(mw) * mh);
  for (int r = 0; r < mh; ++r) {
    for (int c = 0; c < mw; ++c) {
      int s = 0;
      for (int yy = 0; yy < ky; ++yy) {
        const uint8_t* p = copy.data() + size_t(oy + r * ky + yy) * sw + ox + c * kx;
        for (int xx = 0; xx < kx; ++xx) s += p[xx];
      }
      red[size_t(r) * mw + c] = static_cast<uint8_t>(std::min((s + (area >> 1)) / area, 255));
    }
  }
  if (mw == dw && mh == dh) {
    out = std::move(red);
    return true;
  }
  if (mw < 2 || mh < 2) return false;
  bilinear(red.data(), mw, mh, dw, dh, out);
  return true;
}

// Pair order of the fifteen products: upper triangle of (x, y, I, Gx, Gy), row by row.
static const int kPairI[15] = {0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 3, 3, 4};
static const int kPairJ[15] = {0, 1, 2, 3, 4, 1, 2, 3, 4, 2, 3, 4, 3, 4, 4};

void CovarianceTables::build(const uint8_t* p, int W, int H) {
  W_ = W;
  H_ = H;
  const size_t stride = size_t(W) + 1;
  for (auto& t : t_) t.assign(stride * (size_t(H) + 1), 0.0);
  double rowSum[20];
  for (int y = 0; y < H; ++y) {
    std::fill(rowSum, rowSum + 20, 0.0);
    for (int x = 0; x < W; ++x) {
      int I = p[size_t(y) * W + x];
      int gx = x > 0 ? std::abs(I - p[size_t(y) * W + x - 1]) : 0;
      int gy = y > 0 ? std::abs(I - p[size_t(y - 1) * W + x]) : 0;
      double ch[5] = {double(x), double(y), double(I), double(gx), double(gy)};
      for (int k = 0; k < 5; ++k) rowSum[k] += ch[k];
      for (int k = 0; k < 15; ++k) rowSum[5 + k] += ch[kPairI[k]] * ch[kPairJ[k]];
      size_t at = (size_t(y) + 1) * stride + size_t(x) + 1;
      size_t above = size_t(y) * stride + size_t(x) + 1;
      for (int k = 0; k < 20; ++k) t_[k][at] = t_[k][above] + rowSum[k];
    }
  }
}

double CovarianceTables::sum(int k, int x0, int y0, int x1, int y1) const {
  const size_t stride = size_t(W_) + 1;
  const std::vector<double>& t = t_[k];
  return t[size_t(y1) * stride + x1] - t[size_t(y0) * stride + x1] - t[size_t(y1) * stride + x0] +
         t[size_t(y0) * stride + x0];
}

void CovarianceTables::describe(const Box& r, int dx, int dy, double* out) const {
  // Rectangles are read only inside the tables; one with fewer than two pixels has
  // no sample covariance, its values are NaN and the distance using them never wins.
  int x0 = std::clamp(r.x0 + dx, 0, W_), x1 = std::clamp(r.x1 + dx, 0, W_);
  int y0 = std::clamp(r.y0 + dy, 0, H_), y1 = std::clamp(r.y1 + dy, 0, H_);
  double n = double(x1 - x0) * double(y1 - y0);
  if (x1 <= x0 || y1 <= y0 || n < 2.0) {
    std::fill(out, out + 15, std::numeric_limits<double>::quiet_NaN());
    return;
  }
  double s[5];
  for (int k = 0; k < 5; ++k) s[k] = sum(k, x0, y0, x1, y1);
  for (int k = 0; k < 15; ++k) out[k] = (sum(5 + k, x0, y0, x1, y1) - s[kPairI[k]] * s[kPairJ[k]] / n) / (n - 1);
}

std::vector<double> RegionCovariance(const uint8_t* patch, int W, int H, const Layout& layout) {
  CovarianceTables t;
  t.build(patch, W, H);
  std::vector<double> d(layout.size() * 15);
  for (size_t i = 0; i < layout.size(); ++i) t.describe(layout[i], 0, 0, d.data() + 15 * i);
  return d;
}

double DescriptorDistance(const double* a, const double* b, int m) {
  double s = 0.0;
  for (int k = 0; k < m; ++k) s += std::fabs(a[k] - b[k]) / (std::fabs(a[k]) + std::fabs(b[k]) + 1e-10);
  return s / m;
}

Layout TwoHalves(int W, int H, const Box& b) {
  int mid = (b.x0 + b.x1 + 1) >> 1;
  int y0 = std::max(b.y0, 1), y1 = std::min(b.y1, H - 1);
  return {Box{std::max(b.x0, 1), y0, mid, y1}, Box{mid, y0, std::min(b.x1, W - 1), y1}};
}

Layout TenRects(int H, int x0, int y0, int x1, int y1) {
  int mid = (x0 + x1 + 1) >> 1;
  return {Box{0, 0, x0, y0},   Box{x0, 0, mid, y0}, Box{mid, 0, x1, y0}, Box{x1, 0, 45, y0}, Box{0, y1, x0, H},
          Box{x0, y1, mid, H}, Box{mid, y1, x1, H}, Box{x1, y1, 45, H},  Box{0, y0, x0, y1}, Box{x1, y0, 45, y1}};
}

static inline bool changed(uint8_t a, uint8_t b) { return std::abs(int(a) - int(b)) >= 8; }

bool EyeRegionChange(const Box& e, const uint8_t* A, const uint8_t* B, int W, int H, EyeChange& out) {
  Box S = MakeCentredBox(e, 0.6, W, H, 1.6);
  int sw = S.x1 - S.x0, sh = S.y1 - S.y0;
  if (sw < 45 || sh < 27 || std::fabs(double(sh) / sw - 0.6) > 0.15) return false;
  double k = 45.0 / sw;
  int ex0 = nearestInt(k * (e.x0 - S.x0)), ex1 = nearestInt(k * (e.x1 - S.x0));
  int ey0 = nearestInt(k * (e.y0 - S.y0)), ey1 = nearestInt(k * (e.y1 - S.y0));
  // The eye box must lie inside the patch and leave corners to compare with.
  if (ex0 < 0 || ey0 < 0 || ex1 > 45 || ey1 > 27 || ex1 <= ex0 || ey1 <= ey0) return false;
  std::vector<uint8_t> PA, PB;
  if (!CropResize(A, W, H, S, 45, 27, PA) || !CropResize(B, W, H, S, 45, 27, PB)) return false;
  Layout ten = TenRects(27, ex0, ey0, ex1, ey1);
  std::vector<double> da = RegionCovariance(PA.data(), 45, 27, ten), db = RegionCovariance(PB.data(), 45, 27, ten);
  out.o1 = DescriptorDistance(da.data(), db.data(), 150);
  Layout two = TwoHalves(45, 27, Box{ex0, ey0, ex1, ey1});
  da = RegionCovariance(PA.data(), 45, 27, two);
  db = RegionCovariance(PB.data(), 45, 27, two);
  out.o2 = DescriptorDistance(da.data(), db.data(), 30);
  int area = (ex1 - ex0) * (ey1 - ey0);
  if (area >= 1215) return false;
  int inside = 0, corners = 0;
  for (int y = 0; y < 27; ++y) {
    bool rowIn = y >= ey0 && y < ey1;
    for (int x = 0; x < 45; ++x) {
      if (!changed(PA[size_t(y) * 45 + x], PB[size_t(y) * 45 + x])) continue;
      bool colIn = x >= ex0 && x < ex1;
      if (rowIn && colIn) ++inside;
      if (!rowIn && !colIn) ++corners;
    }
  }
  out.o4 = double(inside) / area;
  out.o3 = double(corners) / (1215 - area);
  return true;
}

bool RegionChange(const Box& r, int c, const uint8_t* A, const uint8_t* B, int W, int H, double& o1, double& o2) {
  int bw = r.x1 - r.x0, bh = r.y1 - r.y0;
  if (bw < 30 || bh < c || std::fabs(double(bh) / bw - c / 30.0) > 0.15) return false;
  std::vector<uint8_t> PA, PB;
  if (!CropResize(A, W, H, r, 30, c, PA) || !CropResize(B, W, H, r, 30, c, PB)) return false;
  Layout two = TwoHalves(30, c, Box{0, 0, 30, c});
  std::vector<double> da = RegionCovariance(PA.data(), 30, c, two), db = RegionCovariance(PB.data(), 30, c, two);
  o1 = DescriptorDistance(da.data(), db.data(), 30);
  int n = 0;
  for (size_t i = 0; i < PA.size(); ++i) n += changed(PA[i], PB[i]);
  o2 = double(n) / (30.0 * c);
  return true;
}

bool RegionSearch(const std::vector<double>& templ, const Layout& layout, int tw, int th, const uint8_t* P, int sw,
                  int sh, double& dist, Box& found) {
  const int m = int(layout.size()) * 15;
  if (int(templ.size()) != m || m == 0) return false;
  CovarianceTables t;
  t.build(P, sw, sh);
  std::vector<double> d(static_cast<size_t>(m));
  double best = 2147483647.0;
  int bx = 0, by = 0;
  bool tried = false;
  auto test = [&](int x, int y) {
    for (size_t i = 0; i < layout.size(); ++i) t.describe(layout[i], x, y, d.data() + 15 * i);
    double v = DescriptorDistance(templ.data(), d.data(), m);
    if (v < best) {
      best = v;
      bx = x;
      by = y;
    }
  };
  for (int y = 0; y < sh - th; y += 4)
    for (int x = 0; x < sw - tw; x += 4) {
      tried = true;
      test(x, y);
    }
  // No position at all, or none with a finite distance: the search found nothing.
  if (!tried || !(best < 2147483647.0)) return false;
  int cy = by, cx = bx;
  for (int y = std::max(0, cy - 4); y < std::min(sh - th, cy + 4); ++y)
    for (int x = std::max(0, cx - 4); x < std::min(sw - tw, cx + 4); ++x) test(x, y);
  dist = best;
  found = Box{bx, by, bx + tw, by + th};
  return true;
}

namespace {

Box mapBack(const Box& b, double scale, int ox, int oy) {
  return Box{nearestInt(b.x0 / scale) + ox, nearestInt(b.y0 / scale) + oy, nearestInt(b.x1 / scale) + ox,
             nearestInt(b.y1 / scale) + oy};
}

// Cuts the tw x th template at (tx, ty) out of a patch; false when it does not fit.
bool cutTemplate(const std::vector<uint8_t>& P, int sw, int sh, int tx, int ty, int tw, int th,
                 std::vector<uint8_t>& out) {
  if (tx < 0 || ty < 0 || tw < 2 || th < 2 || tx + tw > sw || ty + th > sh) return false;
  out.resize(size_t(tw) * th);
  for (int r = 0; r < th; ++r) std::copy_n(P.begin() + size_t(ty + r) * sw + tx, tw, out.begin() + size_t(r) * tw);
  return true;
}

}  // namespace

bool TrackRegion(const Box& r, const uint8_t* A, const uint8_t* B, int W, int H, double& dist, Box& found) {
  int bw = r.x1 - r.x0;
  if (bw <= 0 || r.y1 <= r.y0) return false;
  double scale = 30.0 / bw, aspect = double(r.y1 - r.y0) / bw;
  int th = nearestInt(30 * aspect);
  Box S = MakeCentredBox(r, aspect, W, H, 1.6);
  int sw = nearestInt(scale * (S.x1 - S.x0)), sh = nearestInt(scale * (S.y1 - S.y0));
  int tx = nearestInt(scale * (r.x0 - S.x0)), ty = nearestInt(scale * (r.y0 - S.y0));
  std::vector<uint8_t> PA, PB, T;
  if (!CropResize(B, W, H, S, sw, sh, PB) || !cutTemplate(PB, sw, sh, tx, ty, 30, th, T)) return false;
  Layout layout = TwoHalves(30, th, Box{0, 0, 30, th});
  std::vector<double> td = RegionCovariance(T.data(), 30, th, layout);
  if (!CropResize(A, W, H, S, sw, sh, PA)) return false;
  Box b;
  if (!RegionSearch(td, layout, 30, th, PA.data(), sw, sh, dist, b)) return false;
  found = mapBack(b, scale, S.x0, S.y0);
  return true;
}

bool TrackEyeSurround(const Box& e, const Box& s, const uint8_t* A, const uint8_t* B, int W, int H, double& dist,
                      Box& found) {
  int sW = s.x1 - s.x0;
  if (sW <= 0 || s.y1 <= s.y0) return false;
  double scale = 45.0 / sW, aspect = double(s.y1 - s.y0) / sW;
  int th = nearestInt(45 * aspect);
  Box SR = MakeCentredBox(s, aspect, W, H, 1.4);
  int sw = nearestInt(scale * (SR.x1 - SR.x0)), sh = nearestInt(scale * (SR.y1 - SR.y0));
  int ex0 = nearestInt(scale * (e.x0 - s.x0)), ey0 = nearestInt(scale * (e.y0 - s.y0));
  int ex1 = nearestInt(scale * (e.x1 - s.x0)), ey1 = nearestInt(scale * (e.y1 - s.y0));
  Layout layout = TenRects(th, ex0, ey0, ex1, ey1);
  int tx = nearestInt(scale * (s.x0 - SR.x0)), ty = nearestInt(scale * (s.y0 - SR.y0));
  std::vector<uint8_t> PA, PB, T;
  if (!CropResize(B, W, H, SR, sw, sh, PB) || !cutTemplate(PB, sw, sh, tx, ty, 45, th, T)) return false;
  std::vector<double> td = RegionCovariance(T.data(), 45, th, layout);
  if (!CropResize(A, W, H, SR, sw, sh, PA)) return false;
  Box b;
  if (!RegionSearch(td, layout, 45, th, PA.data(), sw, sh, dist, b)) return false;
  found = mapBack(b, scale, SR.x0, SR.y0);
  return true;
}

}  // namespace nictora
