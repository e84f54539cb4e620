// Gabor part: 40 complex kernels (5 scales x 8 orientations) evaluated at the 414 points of
// an 18 x 23 grid of the normalised face, weighted by the face mask, centred per filter,
// the model mean removed and projected onto 200 trained rows.
//
// Each window is folded once per scale (pair sums for the point-symmetric real kernel, pair
// differences for the antisymmetric imaginary kernel), so a kernel pair costs one pass over
// half of the window. The folded window is stored in chunks of eight floats, four sums then
// four differences, and every kernel pair the same way (four real taps, four imaginary taps):
// the four-lane path runs the real and imaginary sums in two 4-lane registers, the eight-lane
// path runs both in one register. Lane l always accumulates the terms s = l, l + 4, ... in the
// same order, so both paths give bit-identical responses.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <immintrin.h>

#include "mien_internal.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "model files are read as little-endian float32 in place"
#endif

namespace mienmatch {

namespace {

float* AlignedFloats(size_t n) {
  void* p = nullptr;
  size_t bytes = ((n * sizeof(float) + 63) / 64) * 64;
  if (bytes == 0) bytes = 64;
  if (posix_memalign(&p, 64, bytes) != 0) return nullptr;
  return static_cast<float*>(p);
}

}  // namespace

namespace {
platform::CpuFeature FeatureOf(ConvPath path) {
  switch (path) {
    case ConvPath::Avx512:
      return platform::CpuFeature::Avx512f;
    case ConvPath::Avx:
      return platform::CpuFeature::Avx;
    default:
      return platform::CpuFeature::Sse;
  }
}
}  // namespace

ConvPath SelectConvPath(platform::CpuLevel cap) {
  for (ConvPath path : {ConvPath::Avx512, ConvPath::Avx, ConvPath::Sse})
    if (platform::cpuAllows(FeatureOf(path), cap)) return path;
  return ConvPath::Scalar;
}

ConvPath SelectConvPath() { return SelectConvPath(platform::cpuCap()); }

bool ConvPathAvailable(ConvPath path) { return path == ConvPath::Scalar || platform::cpuHas(FeatureOf(path)); }

bool AllocGaborScratch(GaborScratch* s) {
  s->folded = AlignedFloats(kFoldedFloats);
  s->window = static_cast<uint8_t*>(std::malloc(10000));
  s->planes = AlignedFloats(2 * size_t(kPlaneFloats));
  s->folded2 = AlignedFloats(kFoldedFloats);
  if (!s->folded || !s->window || !s->planes || !s->folded2) {
    FreeGaborScratch(s);
    return false;
  }
  std::memset(s->folded, 0, kFoldedFloats * sizeof(float));
  return true;
}

void FreeGaborScratch(GaborScratch* s) {
  std::free(s->folded);
  std::free(s->window);
  std::free(s->planes);
  std::free(s->folded2);
  s->folded2 = nullptr;
  s->folded = nullptr;
  s->window = nullptr;
  s->planes = nullptr;
}

int MakeGaborKernel(int v, int u, GaborKernel* out) {
  const float pi = 3.14159265358979f;
  const float sqrt2 = std::sqrt(2.0f);
  const float sigma = 2.0f * pi / sqrt2;
  const float k = (pi / 2.0f) / std::pow(sqrt2, float(v)) / sqrt2;
  const float phi = float(u) * pi / 8.0f;
  const int size = 2 * int(3.0f * sigma / k + 0.5f) + 1;
  const int n = size * size;
  const int half = (n - 1) / 2;
  out->size = size;
  out->half = half;
  out->real = AlignedFloats(n);
  out->imag = AlignedFloats(n);
  out->packed = AlignedFloats(size_t(half) * 2);
  if (!out->real || !out->imag || !out->packed) {
    std::free(out->real);
    std::free(out->imag);
    std::free(out->packed);
    out->real = out->imag = out->packed = nullptr;
    return -2;
  }
  const float k2 = k * k, s2 = sigma * sigma;
  const float dc = std::exp(-s2 / 2.0f);
  const float cphi = std::cos(phi), sphi = std::sin(phi);
  for (int r = 0; r < size; ++r) {
    for (int c = 0; c < size; ++c) {
      const float x = float(c - size / 2), y = float(r - size / 2);
      const float env = (k2 / s2) * std::exp(-k2 * (x * x + y * y) / (2.0f * s2));
      const float t = k * (x * cphi + y * sphi);
      out->real[r * size + c] = env * (std::cos(t) - dc);
      out->imag[r * size + c] = env * std::sin(t);
    }
  }
  for (int c = 0; c < half / 4; ++c)
    for (int j = 0; j < 4; ++j) {
      out->packed[8 * c + j] = out->real[4 * c + j];
      out->packed[8 * c + 4 + j] = out->imag[4 * c + j];
    }
  return 0;
}

void ReleaseGaborBank(GaborBank* bank) {
  for (auto& scale : bank->pairs)
    for (float*& p : scale) {
      std::free(p);
      p = nullptr;
    }
  for (auto& k : bank->k) {
    std::free(k.real);
    std::free(k.imag);
    std::free(k.packed);
    k = GaborKernel();
  }
  bank->built = false;
}

int CreateGaborBank(GaborBank* bank) {
  for (int v = 0; v < kGaborScales; ++v)
    for (int u = 0; u < kGaborOrients; ++u)
      if (MakeGaborKernel(v, u, &bank->k[8 * v + u]) != 0) {
        ReleaseGaborBank(bank);
        return -2;
      }
  for (int v = 0; v < kGaborScales; ++v) {
    const int chunks = bank->k[8 * v].half / 4;
    for (int q = 0; q < 4; ++q) {
      float* p = AlignedFloats(size_t(chunks) * 16);
      if (!p) {
        ReleaseGaborBank(bank);
        return -2;
      }
      const float* a = bank->k[8 * v + 2 * q].packed;
      const float* b = bank->k[8 * v + 2 * q + 1].packed;
      for (int c = 0; c < chunks; ++c) {
        std::memcpy(p + 16 * c, a + 8 * c, 8 * sizeof(float));
        std::memcpy(p + 16 * c + 8, b + 8 * c, 8 * sizeof(float));
      }
      bank->pairs[v][q] = p;
    }
  }
  bank->built = true;
  return 0;
}

// ---------------------------------------------------------------- projection layout

namespace {
// G groups of eight outputs (rows rb .. rb + 8G - 1 of the blocked matrix) in registers over
// the whole input: each lane is one output's own sum, k upwards.
template <int G>
__attribute__((target("avx"))) void ProjectGroupsAvx(const float* blocked, int r8, int rb, int len, const float* x,
                                                     bool reversed, float* acc) {
  __m256 s[G];
  for (int g = 0; g < G; ++g) s[g] = _mm256_setzero_ps();
  const float* w = blocked + rb;
  for (int k = 0; k < len; ++k) {
    const __m256 xv = _mm256_set1_ps(x[reversed ? len - 1 - k : k]);
    const float* wk = w + size_t(k) * r8;
    for (int g = 0; g < G; ++g) s[g] = _mm256_add_ps(s[g], _mm256_mul_ps(_mm256_load_ps(wk + 8 * g), xv));
  }
  for (int g = 0; g < G; ++g) _mm256_storeu_ps(acc + rb + 8 * g, s[g]);
}

bool HasAvx() {
  static const bool yes = platform::cpuAllows(platform::CpuFeature::Avx);
  return yes;
}
}  // namespace

void ProjectBlocked(const float* blocked, int rowCount, int len, const float* x, bool reversed, float* out) {
  const int r8 = (rowCount + 7) / 8 * 8;
  float* acc = AlignedFloats(r8);
  if (!acc) {
    // Fall back to the plain form, same order of operations.
    for (int r = 0; r < rowCount; ++r) {
      float s = 0.0f;
      for (int k = 0; k < len; ++k) s += blocked[size_t(k) * r8 + r] * x[reversed ? len - 1 - k : k];
      out[r] = s;
    }
    return;
  }
  if (HasAvx()) {
    // Up to 64 outputs at a time stay in registers for the whole input.
    for (int rb = 0; rb < r8; rb += 64) {
      switch ((r8 - rb) / 8 < 8 ? (r8 - rb) / 8 : 8) {
        case 1:
          ProjectGroupsAvx<1>(blocked, r8, rb, len, x, reversed, acc);
          break;
        case 2:
          ProjectGroupsAvx<2>(blocked, r8, rb, len, x, reversed, acc);
          break;
        case 3:
          ProjectGroupsAvx<3>(blocked, r8, rb, len, x, reversed, acc);
          break;
        case 4:
          ProjectGroupsAvx<4>(blocked, r8, rb, len, x, reversed, acc);
          break;
        case 5:
          ProjectGroupsAvx<5>(blocked, r8, rb, len, x, reversed, acc);
          break;
        case 6:
          ProjectGroupsAvx<6>(blocked, r8, rb, len, x, reversed, acc);
          break;
        case 7:
          ProjectGroupsAvx<7>(blocked, r8, rb, len, x, reversed, acc);
          break;
        default:
          ProjectGroupsAvx<8>(blocked, r8, rb, len, x, reversed, acc);
          break;
      }
    }
    for (int r = 0; r < rowCount; ++r) out[r] = acc[r];
    std::free(acc);
    return;
  }
  for (int r = 0; r < r8; ++r) acc[r] = 0.0f;
  // Every output keeps its own sum, k upwards; the lanes only run outputs side by side.
  for (int k = 0; k < len; ++k) {
    const __m128 xv = _mm_set1_ps(x[reversed ? len - 1 - k : k]);
    const float* wk = blocked + size_t(k) * r8;
    for (int r = 0; r < r8; r += 4) {
      __m128 a = _mm_load_ps(acc + r);
      a = _mm_add_ps(a, _mm_mul_ps(_mm_load_ps(wk + r), xv));
      _mm_store_ps(acc + r, a);
    }
  }
  for (int r = 0; r < rowCount; ++r) out[r] = acc[r];
  std::free(acc);
}

Projection* MakeProjection(const float* rows, int rowCount, int len) {
  Projection* p = new (std::nothrow) Projection;
  if (!p) return nullptr;
  p->rows = rowCount;
  p->len = len;
  p->index = static_cast<int*>(std::malloc(sizeof(int) * size_t(rowCount > 0 ? rowCount : 1)));
  if (!p->index) {
    FreeProjection(p);
    return nullptr;
  }
  for (int r = 0; r < rowCount; ++r) {
    const float* row = rows + size_t(r) * len;
    bool zero = true;
    for (int k = 0; k < len && zero; ++k) zero = row[k] == 0.0f;
    if (!zero) p->index[p->active++] = r;
  }
  const int r8 = (p->active + 7) / 8 * 8;
  p->blocked = AlignedFloats(size_t(len) * (r8 > 0 ? r8 : 8));
  if (!p->blocked) {
    FreeProjection(p);
    return nullptr;
  }
  for (int k = 0; k < len; ++k) {
    float* dst = p->blocked + size_t(k) * r8;
    for (int r = 0; r < r8; ++r) dst[r] = r < p->active ? rows[size_t(p->index[r]) * len + k] : 0.0f;
  }
  return p;
}

void FreeProjection(Projection* p) {
  if (!p) return;
  std::free(p->index);
  std::free(p->blocked);
  delete p;
}

void Project(const Projection& p, const float* x, bool reversed, float* out) {
  float outActive[kLbpMaxOutPerBlock > kGaborOut ? kLbpMaxOutPerBlock : kGaborOut];
  for (int r = 0; r < p.rows; ++r) out[r] = 0.0f;
  if (p.active == 0) return;
  ProjectBlocked(p.blocked, p.active, p.len, x, reversed, outActive);
  for (int i = 0; i < p.active; ++i) out[p.index[i]] = outActive[i];
}

// ---------------------------------------------------------------- model file

void ReleaseGaborModel(GaborModel* model, GaborBank* bank) {
  std::free(model->mean);
  std::free(model->proj);
  FreeProjection(model->projection);
  *model = GaborModel();
  if (bank) ReleaseGaborBank(bank);
}

int LoadGaborModel(const std::string& modelPath, GaborModel* model, GaborBank* bank) {
  if (model->loaded) return -3;
  const std::string path = modelPath + "Quvo_VIS_3.dat";
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  // The projection needs exactly D = 16560 inputs: any other size is refused before
  // anything is read.
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size < 0 || size_t(size) != kGaborFileSize || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return -4;
  }
  const int d = int(size_t(size) / 804);
  model->inputLen = d;
  model->mean = AlignedFloats(d);
  model->proj = AlignedFloats(size_t(kGaborOut) * d);
  if (!model->mean || !model->proj) {
    std::fclose(f);
    ReleaseGaborModel(model, nullptr);
    return -2;
  }
  const bool ok = std::fread(model->mean, sizeof(float), d, f) == size_t(d) &&
                  std::fread(model->proj, sizeof(float), size_t(kGaborOut) * d, f) == size_t(kGaborOut) * d;
  std::fclose(f);
  if (!ok) {
    ReleaseGaborModel(model, nullptr);
    return -4;
  }
  model->projection = MakeProjection(model->proj, kGaborOut, d);
  // Only the blocked form is read from here on: the 13 MB of rows as stored go.
  std::free(model->proj);
  model->proj = nullptr;
  if (!model->projection || CreateGaborBank(bank) != 0) {
    ReleaseGaborModel(model, bank);
    return -2;
  }
  model->loaded = true;
  return 0;
}

// ---------------------------------------------------------------- point responses

namespace {

// Copies the size x size window whose top-left pixel is win (row stride `stride`) into the flat
// window buffer, row by row.
inline void CopyWindow(const uint8_t* win, int stride, int size, uint8_t* flat) {
  for (int r = 0; r < size; ++r) std::memcpy(flat + size_t(r) * size, win + size_t(r) * stride, size_t(size));
}

// Folds the flat window of n pixels: pair sums and differences of s and n - 1 - s for
// s < (n - 1) / 2, in chunks of four sums then four differences.
inline void FoldFlat(const uint8_t* flat, int n, float* folded) {
  const int half = (n - 1) / 2;
  for (int s = 0; s < half; ++s) {
    const float a = flat[s], b = flat[n - 1 - s];
    float* chunk = folded + (s >> 2) * 8 + (s & 3);
    chunk[0] = a + b;
    chunk[4] = b - a;
  }
}

// Lane sums of `count` kernels (count <= 8) over `chunks` chunks: lanes[8 * i + l].
__attribute__((target("avx"))) void LanesAvx(const float* folded, int chunks, const float* const* kern, int count,
                                             float* lanes) {
  const float* k[8];
  for (int i = 0; i < 8; ++i) k[i] = kern[i < count ? i : 0];
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  for (int c = 0; c < chunks; ++c) {
    const __m256 d = _mm256_load_ps(folded + 8 * c);
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(d, _mm256_load_ps(k[0] + 8 * c)));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(d, _mm256_load_ps(k[1] + 8 * c)));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(d, _mm256_load_ps(k[2] + 8 * c)));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(d, _mm256_load_ps(k[3] + 8 * c)));
    a4 = _mm256_add_ps(a4, _mm256_mul_ps(d, _mm256_load_ps(k[4] + 8 * c)));
    a5 = _mm256_add_ps(a5, _mm256_mul_ps(d, _mm256_load_ps(k[5] + 8 * c)));
    a6 = _mm256_add_ps(a6, _mm256_mul_ps(d, _mm256_load_ps(k[6] + 8 * c)));
    a7 = _mm256_add_ps(a7, _mm256_mul_ps(d, _mm256_load_ps(k[7] + 8 * c)));
  }
  __m256 all[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
  for (int i = 0; i < count; ++i) _mm256_storeu_ps(lanes + 8 * i, all[i]);
}

// The fold of the window whose top-left corner is (x0, y0) of the padded face, read from the
// float copy `a` and its mirror `m` (m[y][x] = a[y][pw - 1 - x]): flat index s = r size + c
// pairs with n - 1 - s, the pixel (size - 1 - c, size - 1 - r), which the mirror holds in
// forward order. Sums to sums[s], differences to diffs[s], s < half; the same values as the
// fold of the copied window (sums and differences of two bytes are exact in float).
__attribute__((target("avx"))) void FoldPlanesAvx(const float* a, const float* m, int x0, int y0, int size, float* sums,
                                                  float* diffs) {
  const int pw = kPaddedW, mid = size / 2, xr = pw - x0 - size;
  for (int r = 0; r <= mid; ++r) {
    const float* pa = a + size_t(y0 + r) * pw + x0;
    const float* pb = m + size_t(y0 + size - 1 - r) * pw + xr;
    float* so = sums + r * size;
    float* dout = diffs + r * size;
    const int cols = r < mid ? size : mid;  // the centre row up to the centre
    // Eight at a time, past the row's end into the next row's places (written over by
    // the next row, or beyond the last pair, which the arrays leave room for).
    for (int c = 0; c < cols; c += 8) {
      const __m256 va = _mm256_loadu_ps(pa + c), vb = _mm256_loadu_ps(pb + c);
      _mm256_storeu_ps(so + c, _mm256_add_ps(va, vb));
      _mm256_storeu_ps(dout + c, _mm256_sub_ps(vb, va));
    }
  }
}

// The same fold sixteen pairs at a time (the arrays and planes leave room for the overrun).
__attribute__((target("avx512f"))) void FoldPlanesAvx512(const float* a, const float* m, int x0, int y0, int size,
                                                         float* sums, float* diffs) {
  const int pw = kPaddedW, mid = size / 2, xr = pw - x0 - size;
  for (int r = 0; r <= mid; ++r) {
    const float* pa = a + size_t(y0 + r) * pw + x0;
    const float* pb = m + size_t(y0 + size - 1 - r) * pw + xr;
    float* so = sums + r * size;
    float* dout = diffs + r * size;
    const int cols = r < mid ? size : mid;
    for (int c = 0; c < cols; c += 16) {
      const __m512 va = _mm512_loadu_ps(pa + c), vb = _mm512_loadu_ps(pb + c);
      _mm512_storeu_ps(so + c, _mm512_add_ps(va, vb));
      _mm512_storeu_ps(dout + c, _mm512_sub_ps(vb, va));
    }
  }
}

// LanesAvx over separate sum and difference arrays: each register takes four sums and the
// four differences of the same s, as the chunked layout does.
__attribute__((target("avx"))) void LanesAvxSplit(const float* sums, const float* diffs, int chunks,
                                                  const float* const* kern, float* lanes) {
  const float *k0 = kern[0], *k1 = kern[1], *k2 = kern[2], *k3 = kern[3];
  const float *k4 = kern[4], *k5 = kern[5], *k6 = kern[6], *k7 = kern[7];
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  for (int c = 0; c < chunks; ++c) {
    const __m256 d =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(sums + 4 * c)), _mm_load_ps(diffs + 4 * c), 1);
    const int o = 8 * c;
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(d, _mm256_load_ps(k0 + o)));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(d, _mm256_load_ps(k1 + o)));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(d, _mm256_load_ps(k2 + o)));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(d, _mm256_load_ps(k3 + o)));
    a4 = _mm256_add_ps(a4, _mm256_mul_ps(d, _mm256_load_ps(k4 + o)));
    a5 = _mm256_add_ps(a5, _mm256_mul_ps(d, _mm256_load_ps(k5 + o)));
    a6 = _mm256_add_ps(a6, _mm256_mul_ps(d, _mm256_load_ps(k6 + o)));
    a7 = _mm256_add_ps(a7, _mm256_mul_ps(d, _mm256_load_ps(k7 + o)));
  }
  _mm256_storeu_ps(lanes + 0, a0);
  _mm256_storeu_ps(lanes + 8, a1);
  _mm256_storeu_ps(lanes + 16, a2);
  _mm256_storeu_ps(lanes + 24, a3);
  _mm256_storeu_ps(lanes + 32, a4);
  _mm256_storeu_ps(lanes + 40, a5);
  _mm256_storeu_ps(lanes + 48, a6);
  _mm256_storeu_ps(lanes + 56, a7);
}

// GCC 12 takes the undefined upper half inside _mm512_broadcast_f64x4 for a use of an
// uninitialised value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Sixteen lanes, two points at once: register q holds kernel 2q in lanes 0-7 and kernel 2q + 1
// in lanes 8-15, both against the same four sums and four differences, and each kernel chunk is
// loaded once for both points' folds. Every lane adds the same terms in the same order as in
// the eight-lane path.
__attribute__((target("avx512f"))) void LanesAvx512Two(const float* s0, const float* d0, const float* s1,
                                                       const float* d1, int chunks, const float* const* pairs,
                                                       float* lanes0, float* lanes1) {
  const float *p0 = pairs[0], *p1 = pairs[1], *p2 = pairs[2], *p3 = pairs[3];
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
  for (int c = 0; c < chunks; ++c) {
    const __m256 h0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(s0 + 4 * c)), _mm_load_ps(d0 + 4 * c), 1);
    const __m256 h1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(s1 + 4 * c)), _mm_load_ps(d1 + 4 * c), 1);
    const __m512 x0 = _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(h0)));
    const __m512 x1 = _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(h1)));
    const int o = 16 * c;
    const __m512 k0 = _mm512_load_ps(p0 + o), k1 = _mm512_load_ps(p1 + o);
    const __m512 k2 = _mm512_load_ps(p2 + o), k3 = _mm512_load_ps(p3 + o);
    a0 = _mm512_add_ps(a0, _mm512_mul_ps(x0, k0));
    b0 = _mm512_add_ps(b0, _mm512_mul_ps(x1, k0));
    a1 = _mm512_add_ps(a1, _mm512_mul_ps(x0, k1));
    b1 = _mm512_add_ps(b1, _mm512_mul_ps(x1, k1));
    a2 = _mm512_add_ps(a2, _mm512_mul_ps(x0, k2));
    b2 = _mm512_add_ps(b2, _mm512_mul_ps(x1, k2));
    a3 = _mm512_add_ps(a3, _mm512_mul_ps(x0, k3));
    b3 = _mm512_add_ps(b3, _mm512_mul_ps(x1, k3));
  }
  _mm512_storeu_ps(lanes0 + 0, a0);
  _mm512_storeu_ps(lanes0 + 16, a1);
  _mm512_storeu_ps(lanes0 + 32, a2);
  _mm512_storeu_ps(lanes0 + 48, a3);
  _mm512_storeu_ps(lanes1 + 0, b0);
  _mm512_storeu_ps(lanes1 + 16, b1);
  _mm512_storeu_ps(lanes1 + 32, b2);
  _mm512_storeu_ps(lanes1 + 48, b3);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void LanesSse(const float* folded, int chunks, const float* const* kern, int count, float* lanes) {
  for (int base = 0; base < count; base += 4) {
    const float* k[4];
    for (int i = 0; i < 4; ++i) k[i] = kern[base + i < count ? base + i : base];
    __m128 r0 = _mm_setzero_ps(), r1 = r0, r2 = r0, r3 = r0, i0 = r0, i1 = r0, i2 = r0, i3 = r0;
    for (int c = 0; c < chunks; ++c) {
      const __m128 s = _mm_load_ps(folded + 8 * c);
      const __m128 d = _mm_load_ps(folded + 8 * c + 4);
      r0 = _mm_add_ps(r0, _mm_mul_ps(s, _mm_load_ps(k[0] + 8 * c)));
      i0 = _mm_add_ps(i0, _mm_mul_ps(d, _mm_load_ps(k[0] + 8 * c + 4)));
      r1 = _mm_add_ps(r1, _mm_mul_ps(s, _mm_load_ps(k[1] + 8 * c)));
      i1 = _mm_add_ps(i1, _mm_mul_ps(d, _mm_load_ps(k[1] + 8 * c + 4)));
      r2 = _mm_add_ps(r2, _mm_mul_ps(s, _mm_load_ps(k[2] + 8 * c)));
      i2 = _mm_add_ps(i2, _mm_mul_ps(d, _mm_load_ps(k[2] + 8 * c + 4)));
      r3 = _mm_add_ps(r3, _mm_mul_ps(s, _mm_load_ps(k[3] + 8 * c)));
      i3 = _mm_add_ps(i3, _mm_mul_ps(d, _mm_load_ps(k[3] + 8 * c + 4)));
    }
    const __m128 rr[4] = {r0, r1, r2, r3}, ii[4] = {i0, i1, i2, i3};
    for (int i = 0; i < 4 && base + i < count; ++i) {
      _mm_storeu_ps(lanes + 8 * (base + i), rr[i]);
      _mm_storeu_ps(lanes + 8 * (base + i) + 4, ii[i]);
    }
  }
}

inline float LaneTotal(const float* l) { return ((l[0] + l[1]) + l[2]) + l[3]; }

// Responses of `count` kernels of one scale at one folded window; magnitudes to mags.
void Responses(const float* folded, int half, float centre, const GaborKernel* const* ks, int count, ConvPath path,
               float* mags, float* res, float* ims) {
  if (path == ConvPath::Scalar) {
    for (int i = 0; i < count; ++i) {
      const GaborKernel& k = *ks[i];
      float re = 0.0f, im = 0.0f;
      for (int s = 0; s < half; ++s) {
        const float* chunk = folded + (s >> 2) * 8 + (s & 3);
        re += chunk[0] * k.real[s];
        im += chunk[4] * k.imag[s];
      }
      re += centre * k.real[half];
      im += centre * k.imag[half];
      mags[i] = std::sqrt(re * re + im * im);
      if (res) res[i] = re;
      if (ims) ims[i] = im;
    }
    return;
  }
  const float* kern[8];
  for (int i = 0; i < count; ++i) kern[i] = ks[i]->packed;
  float lanes[64];
  if (path == ConvPath::Avx)
    LanesAvx(folded, half / 4, kern, count, lanes);
  else
    LanesSse(folded, half / 4, kern, count, lanes);
  for (int i = 0; i < count; ++i) {
    const float re = LaneTotal(lanes + 8 * i) + centre * ks[i]->real[half];
    const float im = LaneTotal(lanes + 8 * i + 4) + centre * ks[i]->imag[half];
    mags[i] = std::sqrt(re * re + im * im);
    if (res) res[i] = re;
    if (ims) ims[i] = im;
  }
}

}  // namespace

float ConvolveGaborAtPoint(const float* folded, int half, float centre, const GaborKernel& k, ConvPath path, float* re,
                           float* im) {
  const GaborKernel* ks[1] = {&k};
  float mag = 0.0f;
  Responses(folded, half, centre, ks, 1, path, &mag, re, im);
  return mag;
}

int SampleGaborGrid(const uint8_t* image, const GaborBank& bank, const float* mask, float* samples, ConvPath path,
                    GaborScratch* scratch) {
  GaborScratch local;
  if (!scratch) {
    if (!AllocGaborScratch(&local)) return -1;
    scratch = &local;
  }
  // Window pixels outside the face read as the floor of the face's mean intensity: the
  // face is padded once with that value on every side by half the largest kernel.
  unsigned long sum = 0;
  for (int i = 0; i < kFacePixels; ++i) sum += image[i];
  const uint8_t fill = uint8_t(sum / kFacePixels);
  const int pw = kFaceW + 2 * kGaborPad, ph = kFaceH + 2 * kGaborPad;
  uint8_t* padded = static_cast<uint8_t*>(std::malloc(size_t(pw) * ph));
  if (!padded) {
    if (scratch == &local) FreeGaborScratch(&local);
    return -1;
  }
  std::memset(padded, fill, size_t(pw) * ph);
  for (int y = 0; y < kFaceH; ++y)
    std::memcpy(padded + size_t(y + kGaborPad) * pw + kGaborPad, image + size_t(y) * kFaceW, kFaceW);

  if (path == ConvPath::Avx || path == ConvPath::Avx512) {
    // Float copies of the padded face and of its mirror image, made once per face.
    float* a = scratch->planes;
    float* m = scratch->planes + kPlaneFloats;
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x) {
        const float v = float(padded[size_t(y) * pw + x]);
        a[size_t(y) * pw + x] = v;
        m[size_t(y) * pw + (pw - 1 - x)] = v;
      }
    for (int t = pw * ph; t < kPlaneFloats; ++t) a[t] = m[t] = 0.0f;
    float* sums = scratch->folded;
    float* diffs = scratch->folded + kFoldedFloats / 2;
    if (path == ConvPath::Avx512) {
      float* sums2 = scratch->folded2;
      float* diffs2 = scratch->folded2 + kFoldedFloats / 2;
      static_assert(kGridCols % 2 == 0, "points go in pairs along a row");
      for (int j = 0; j < kGridRows; ++j)
        for (int i = 0; i < kGridCols; i += 2) {
          const int y = 6 * j + 9, xa = 6 * i + 5, xb = xa + 6;
          const int pa = kGridCols * j + i, pb = pa + 1;
          const float wa = mask[y * kFaceW + xa], wb = mask[y * kFaceW + xb];
          const float ca = a[size_t(y + kGaborPad) * pw + xa + kGaborPad];
          const float cb = a[size_t(y + kGaborPad) * pw + xb + kGaborPad];
          for (int v = 0; v < kGaborScales; ++v) {
            const GaborKernel* ks = &bank.k[8 * v];
            const int size = ks[0].size, half = ks[0].half;
            const int y0 = y + kGaborPad - size / 2;
            FoldPlanesAvx512(a, m, xa + kGaborPad - size / 2, y0, size, sums, diffs);
            FoldPlanesAvx512(a, m, xb + kGaborPad - size / 2, y0, size, sums2, diffs2);
            float la[64], lb[64];
            LanesAvx512Two(sums, diffs, sums2, diffs2, half / 4, bank.pairs[v], la, lb);
            for (int u = 0; u < 8; ++u) {
              const float rea = LaneTotal(la + 8 * u) + ca * ks[u].real[half];
              const float ima = LaneTotal(la + 8 * u + 4) + ca * ks[u].imag[half];
              samples[40 * pa + 8 * v + u] = std::sqrt(rea * rea + ima * ima) * wa;
              const float reb = LaneTotal(lb + 8 * u) + cb * ks[u].real[half];
              const float imb = LaneTotal(lb + 8 * u + 4) + cb * ks[u].imag[half];
              samples[40 * pb + 8 * v + u] = std::sqrt(reb * reb + imb * imb) * wb;
            }
          }
        }
      std::free(padded);
      if (scratch == &local) FreeGaborScratch(&local);
      return 0;
    }
    for (int j = 0; j < kGridRows; ++j)
      for (int i = 0; i < kGridCols; ++i) {
        const int x = 6 * i + 5, y = 6 * j + 9;
        const int p = kGridCols * j + i;
        const float weight = mask[y * kFaceW + x];
        const float centre = a[size_t(y + kGaborPad) * pw + x + kGaborPad];
        for (int v = 0; v < kGaborScales; ++v) {
          const GaborKernel* ks = &bank.k[8 * v];
          const int size = ks[0].size, half = ks[0].half;
          const int x0 = x + kGaborPad - size / 2, y0 = y + kGaborPad - size / 2;
          FoldPlanesAvx(a, m, x0, y0, size, sums, diffs);
          const float* kern[8];
          for (int u = 0; u < 8; ++u) kern[u] = ks[u].packed;
          float lanes[64];
          LanesAvxSplit(sums, diffs, half / 4, kern, lanes);
          for (int u = 0; u < 8; ++u) {
            const float re = LaneTotal(lanes + 8 * u) + centre * ks[u].real[half];
            const float im = LaneTotal(lanes + 8 * u + 4) + centre * ks[u].imag[half];
            samples[40 * p + 8 * v + u] = std::sqrt(re * re + im * im) * weight;
          }
        }
      }
    std::free(padded);
    if (scratch == &local) FreeGaborScratch(&local);
    return 0;
  }

  for (int j = 0; j < kGridRows; ++j) {
    for (int i = 0; i < kGridCols; ++i) {
      const int x = 6 * i + 5, y = 6 * j + 9;
      const int p = kGridCols * j + i;
      const float weight = mask[y * kFaceW + x];
      for (int v = 0; v < kGaborScales; ++v) {
        const GaborKernel* ks[8];
        for (int u = 0; u < 8; ++u) ks[u] = &bank.k[8 * v + u];
        const int size = ks[0]->size;
        const uint8_t* win = padded + size_t(y + kGaborPad - size / 2) * pw + (x + kGaborPad - size / 2);
        CopyWindow(win, pw, size, scratch->window);
        const int n = size * size;
        FoldFlat(scratch->window, n, scratch->folded);
        const float centre = scratch->window[(n - 1) / 2];
        float mags[8];
        Responses(scratch->folded, ks[0]->half, centre, ks, 8, path, mags, nullptr, nullptr);
        for (int u = 0; u < 8; ++u) samples[40 * p + 8 * v + u] = mags[u] * weight;
      }
    }
  }
  std::free(padded);
  if (scratch == &local) FreeGaborScratch(&local);
  return 0;
}

int GaborCenteredSamples(const uint8_t* image, const GaborBank& bank, const float* mask, float* samples, ConvPath path,
                         GaborScratch* scratch) {
  const int rc = SampleGaborGrid(image, bank, mask, samples, path, scratch);
  if (rc != 0) return rc;
  for (int f = 0; f < kGaborFilters; ++f) {
    float sum = 0.0f;
    for (int p = 0; p < kGridPoints; ++p) sum += samples[40 * p + f];
    const float mean = sum / float(kGridPoints);
    for (int p = 0; p < kGridPoints; ++p) samples[40 * p + f] -= mean;
  }
  return 0;
}

int ProjectGaborFeature(const uint8_t* image, int w, int h, const GaborModel& model, const GaborBank& bank,
                        const float* mask, float* feature, ConvPath path, GaborScratch* scratch) {
  if (w != kFaceW || h != kFaceH) return -4;
  if (!model.loaded) return -1;
  float* samples = static_cast<float*>(std::malloc(sizeof(float) * kGaborSamples));
  float* diff = static_cast<float*>(std::malloc(sizeof(float) * kGaborSamples));
  if (!samples || !diff) {
    std::free(samples);
    std::free(diff);
    return -3;
  }
  int rc = GaborCenteredSamples(image, bank, mask, samples, path, scratch);
  if (rc == 0) {
    for (int i = 0; i < kGaborSamples; ++i) diff[i] = samples[i] - model.mean[i];
    // Row element k meets the difference vector in reverse order (element D - 1 - k).
    Project(*model.projection, diff, true, feature);
  }
  std::free(samples);
  std::free(diff);
  return rc;
}

int ExtractGaborPart(const uint8_t* face, uint8_t* normalised, const GaborModel& model, const GaborBank& bank,
                     const float* mask, float* feature, ConvPath path, GaborScratch* scratch) {
  if (NormalizeIllumination(face, kFaceW, kFaceH, normalised) != 0) return -1;
  EqualizeHistogram(normalised, kFaceW, kFaceH);
  return ProjectGaborFeature(normalised, kFaceW, kFaceH, model, bank, mask, feature, path, scratch);
}

}  // namespace mienmatch
