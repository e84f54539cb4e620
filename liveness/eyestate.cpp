// Eye-state vote: 27 moved and scaled windows per eye, each resized to 32 x 16,
// described by 473 multi-block LBP codes and scored with the eye's look-up tables.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "nictora_internal.h"

namespace nictora {

Box EyeWindow(const Box& eye, int i, int j, int k) {
  int w0 = eye.x1 - eye.x0 + 1, h0 = eye.y1 - eye.y0 + 1;
  double s = 1 + 0.2 * i;
  int tx = truncInt(w0 * 0.2 * k), ty = truncInt(h0 * 0.1 * j);
  Box b = eye;
  if (std::fabs(s - 1) >= 0.0001) {
    int w = truncInt(w0 * s), h = truncInt(h0 * s);
    b.x0 += (w0 - w) / 2;
    b.y0 += (h0 - h) / 2;
    b.x1 = b.x0 + w - 1;
    b.y1 = b.y0 + h - 1;
  }
  b.x0 += tx;
  b.x1 += tx;
  b.y0 += ty;
  b.y1 += ty;
  return b;
}

void EyeWindowPatch(const uint8_t* frame, int W, int H, const Box& win, uint8_t patch[32 * 16]) {
  long long cwl = ((long long)win.x1 - win.x0 + 4) / 4 * 4, hl = (long long)win.y1 - win.y0 + 1;
  // A window without pixels (or an absurd one) is scored as an all-zero patch.
  if (cwl <= 0 || hl <= 0 || cwl > 16384 || hl > 16384) {
    std::memset(patch, 0, 32 * 16);
    return;
  }
  int cw = int(cwl), h = int(hl);
  std::vector<uint8_t> crop(size_t(cw) * h, 0);
  for (int r = 0; r < h; ++r) {
    long long y = (long long)win.y0 + r;
    if (y < 0 || y >= H) break;
    for (int c = 0; c < cw; ++c) {
      long long x = (long long)win.x0 + c;
      if (x < 0 || x >= W) break;
      crop[size_t(r) * cw + c] = frame[size_t(y) * W + size_t(x)];
    }
  }
  double sx = cw / 32.0, sy = h / 16.0;
  for (int r = 0; r < 16; ++r) {
    double by = r * sy;
    int iy = int(by);
    int iy1 = std::min(iy + 1, h - 1);
    double fy = by - iy;
    for (int c = 0; c < 32; ++c) {
      double bx = c * sx;
      int ix = int(bx);
      int ix1 = std::min(ix + 1, cw - 1);
      double fx = bx - ix;
      auto p = [&](int yy, int xx) { return double(crop[size_t(yy) * cw + xx]); };
      double e = p(iy, ix) + fy * (p(iy1, ix) - p(iy, ix));
      double f = p(iy, ix1) + fy * (p(iy1, ix1) - p(iy, ix1));
      int v = int(e + (f - e) * fx + 0.5);
      patch[r * 32 + c] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  }
}

static const int kBlockW[10] = {2, 3, 3, 4, 4, 4, 5, 5, 5, 5};
static const int kBlockH[10] = {2, 2, 3, 2, 3, 4, 2, 3, 4, 5};

void MbLbpCodes(const uint8_t patch[32 * 16], uint8_t codes[kEyeCodeCount]) {
  double I[17][33];
  for (int x = 0; x < 33; ++x) I[0][x] = 0.0;
  for (int y = 1; y < 17; ++y) {
    I[y][0] = 0.0;
    double row = 0.0;
    for (int x = 1; x < 33; ++x) {
      row += patch[(y - 1) * 32 + (x - 1)];
      I[y][x] = I[y - 1][x] + row;
    }
  }
  auto block = [&](int x, int y, int bw, int bh) { return I[y + bh][x + bw] - I[y][x + bw] - I[y + bh][x] + I[y][x]; };
  int n = 0;
  for (int b = 0; b < 10; ++b) {
    int bw = kBlockW[b], bh = kBlockH[b];
    for (int y = 0; y <= 16 - 3 * bh; y += 2)
      for (int x = 0; x <= 32 - 3 * bw; x += 2) {
        double s[3][3];
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c < 3; ++c) s[r][c] = block(x + c * bw, y + r * bh, bw, bh);
        double ctr = s[1][1];
        int code = (s[0][1] >= ctr) << 7 | (s[1][0] >= ctr) << 6 | (s[1][2] >= ctr) << 5 | (s[2][1] >= ctr) << 4 |
                   (s[0][0] >= ctr) << 3 | (s[0][2] >= ctr) << 2 | (s[2][0] >= ctr) << 1 | (s[2][2] >= ctr);
        codes[n++] = static_cast<uint8_t>(code);
      }
  }
}

double CascadeCodeScore(const Cascade& c, const uint8_t codes[kEyeCodeCount]) {
  double score = 0.0;
  for (const LutStage& st : c.stages)
    for (const LutWeakLearner& w : st.weak) score += w.table[codes[w.feature]];
  return score;
}

double ComputeEyeWindowScore(const Cascade& c, const uint8_t* frame, int W, int H, const Box& win) {
  uint8_t patch[32 * 16];
  uint8_t codes[kEyeCodeCount];
  EyeWindowPatch(frame, W, H, win, patch);
  MbLbpCodes(patch, codes);
  return CascadeCodeScore(c, codes);
}

bool DetectEyeState(const CBlinkDetection* d, const uint8_t* frame, int W, int H, const EyeInput& eyes,
                    double& meanScore) {
  if (!d || !d->eyesReady || !frame) return false;
  Box e1, e2;
  // An eye box with no pixels left inside the frame margin gives a negative vote.
  if (!MakeEyeBox(eyes.v[0], eyes.v[1], eyes.v[2], eyes.v[3], 0.5, W, H, e1) ||
      !MakeEyeBox(eyes.v[4], eyes.v[5], eyes.v[6], eyes.v[7], 0.5, W, H, e2))
    return false;
  int above = 0;
  double sum = 0.0;
  for (int i = -1; i <= 1; ++i)
    for (int j = -1; j <= 1; ++j)
      for (int k = -1; k <= 1; ++k) {
        double a = ComputeEyeWindowScore(d->eye1, frame, W, H, EyeWindow(e1, i, j, k));
        double b = ComputeEyeWindowScore(d->eye2, frame, W, H, EyeWindow(e2, i, j, k));
        above += (a > d->eye1Threshold) + (b > d->eye2Threshold);
        sum += a + b;
      }
  meanScore = sum / 54;
  return above <= 27;
}

}  // namespace nictora
