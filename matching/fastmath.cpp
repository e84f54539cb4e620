// The polynomial forms are the classic ones of fdlibm: log from the series of
// log((1 + s) / (1 - s)) on [sqrt(2)/2, sqrt(2)), exp from a rational form on
// [-ln 2 / 2, ln 2 / 2] after reduction by k ln 2 with a two-part ln 2.
#include "fastmath.h"

#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/cpu.h"

namespace mienmatch {

namespace {

constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
constexpr double kInvLn2 = 1.44269504088896338700e+00;
constexpr double kLg1 = 6.666666666666735130e-01, kLg2 = 3.999999999940941908e-01, kLg3 = 2.857142874366239149e-01,
                 kLg4 = 2.222219843214978396e-01, kLg5 = 1.818357216161805012e-01, kLg6 = 1.531383769920937332e-01,
                 kLg7 = 1.479819860511658591e-01;
constexpr double kP1 = 1.66666666666666019037e-01, kP2 = -2.77777777770155933842e-03, kP3 = 6.61375632143793436117e-05,
                 kP4 = -1.65339022054652515390e-06, kP5 = 4.13813679705723846039e-08;
constexpr double kSqrt2 = 1.41421356237309504880;
// 10 tanh(x / 10) is 10 in double for |x| / 10 above 22; the exponent argument is capped at 44.
constexpr double kTanhCap = 44.0;

inline uint64_t Bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}
inline double FromBits(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// log(x) for a positive normal x.
inline double LogNormal(double x) {
  const uint64_t b = Bits(x);
  double e = double(int((b >> 52) & 0x7FF) - 1023);
  double m = FromBits((b & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);  // [1, 2)
  if (m > kSqrt2) {
    m = m * 0.5;
    e = e + 1.0;
  }
  const double f = m - 1.0;
  const double s = f / (2.0 + f);
  const double z = s * s, w = z * z;
  const double t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  const double t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  const double r = t2 + t1;
  const double hfsq = 0.5 * f * f;
  return e * kLn2Hi - ((hfsq - (s * (hfsq + r) + e * kLn2Lo)) - f);
}

// exp(y) for |y| <= 700.
inline double ExpSmall(double y) {
  const double k = std::nearbyint(kInvLn2 * y);
  const double hi = y - k * kLn2Hi, lo = k * kLn2Lo;
  const double r = hi - lo;
  const double t = r * r;
  const double c = r - t * (kP1 + t * (kP2 + t * (kP3 + t * (kP4 + t * kP5))));
  const double v = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
  return v * FromBits(uint64_t(int64_t(k) + 1023) << 52);
}

inline bool Covered(double a) { return a >= DBL_MIN && a <= DBL_MAX; }

inline double TanhCore(double x) {
  const double a = std::fabs(x) / 10.0;
  double u = a + a;
  if (u > kTanhCap) u = kTanhCap;
  const double t = 1.0 - 2.0 / (ExpSmall(u) + 1.0);
  return 10.0 * (x < 0.0 ? -t : t);
}

bool HasAvx2() {
  static const bool yes = platform::cpuAllows(platform::CpuFeature::Avx2);
  return yes;
}

// ---- four lanes, operation for operation the scalar forms above

__attribute__((target("avx2"))) inline __m256d NearbyInt4(__m256d v) {
  return _mm256_round_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

__attribute__((target("avx2"))) inline __m256d LogNormal4(__m256d x) {
  const __m256i b = _mm256_castpd_si256(x);
  // Exponent as a double: the biased exponent placed in the low mantissa bits of 2^52
  // gives 2^52 + e exactly.
  const __m256i ebits = _mm256_srli_epi64(b, 52);  // x is positive: no sign bit
  const __m256d magic = _mm256_set1_pd(4503599627370496.0);
  __m256d e = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(ebits, _mm256_castpd_si256(magic))), magic);
  e = _mm256_sub_pd(e, _mm256_set1_pd(1023.0));
  __m256d m = _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(b, _mm256_set1_epi64x(0x000FFFFFFFFFFFFFll)),
                                                  _mm256_set1_epi64x(0x3FF0000000000000ll)));
  const __m256d big = _mm256_cmp_pd(m, _mm256_set1_pd(kSqrt2), _CMP_GT_OQ);
  m = _mm256_blendv_pd(m, _mm256_mul_pd(m, _mm256_set1_pd(0.5)), big);
  e = _mm256_blendv_pd(e, _mm256_add_pd(e, _mm256_set1_pd(1.0)), big);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d f = _mm256_sub_pd(m, one);
  const __m256d s = _mm256_div_pd(f, _mm256_add_pd(_mm256_set1_pd(2.0), f));
  const __m256d z = _mm256_mul_pd(s, s), w = _mm256_mul_pd(z, z);
  const __m256d t1 = _mm256_mul_pd(
      w, _mm256_add_pd(_mm256_set1_pd(kLg2),
                       _mm256_mul_pd(w, _mm256_add_pd(_mm256_set1_pd(kLg4), _mm256_mul_pd(w, _mm256_set1_pd(kLg6))))));
  const __m256d t2 = _mm256_mul_pd(
      z, _mm256_add_pd(
             _mm256_set1_pd(kLg1),
             _mm256_mul_pd(w, _mm256_add_pd(_mm256_set1_pd(kLg3),
                                            _mm256_mul_pd(w, _mm256_add_pd(_mm256_set1_pd(kLg5),
                                                                           _mm256_mul_pd(w, _mm256_set1_pd(kLg7))))))));
  const __m256d r = _mm256_add_pd(t2, t1);
  const __m256d hfsq = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), f), f);
  const __m256d inner = _mm256_sub_pd(
      hfsq, _mm256_add_pd(_mm256_mul_pd(s, _mm256_add_pd(hfsq, r)), _mm256_mul_pd(e, _mm256_set1_pd(kLn2Lo))));
  return _mm256_sub_pd(_mm256_mul_pd(e, _mm256_set1_pd(kLn2Hi)), _mm256_sub_pd(inner, f));
}

__attribute__((target("avx2"))) inline __m256d ExpSmall4(__m256d y) {
  const __m256d kk = NearbyInt4(_mm256_mul_pd(_mm256_set1_pd(kInvLn2), y));
  const __m256d hi = _mm256_sub_pd(y, _mm256_mul_pd(kk, _mm256_set1_pd(kLn2Hi))),
                lo = _mm256_mul_pd(kk, _mm256_set1_pd(kLn2Lo));
  const __m256d r = _mm256_sub_pd(hi, lo);
  const __m256d t = _mm256_mul_pd(r, r);
  const __m256d c = _mm256_sub_pd(
      r, _mm256_mul_pd(
             t, _mm256_add_pd(
                    _mm256_set1_pd(kP1),
                    _mm256_mul_pd(
                        t, _mm256_add_pd(
                               _mm256_set1_pd(kP2),
                               _mm256_mul_pd(
                                   t, _mm256_add_pd(
                                          _mm256_set1_pd(kP3),
                                          _mm256_mul_pd(t, _mm256_add_pd(_mm256_set1_pd(kP4),
                                                                         _mm256_mul_pd(t, _mm256_set1_pd(kP5)))))))))));
  const __m256d v = _mm256_sub_pd(
      _mm256_set1_pd(1.0),
      _mm256_sub_pd(_mm256_sub_pd(lo, _mm256_div_pd(_mm256_mul_pd(r, c), _mm256_sub_pd(_mm256_set1_pd(2.0), c))), hi));
  // 2^k: k + 1023 + 2^52 as a double holds k + 1023 in its low bits.
  const __m256d magic = _mm256_set1_pd(4503599627370496.0);
  const __m256i biased = _mm256_castpd_si256(_mm256_add_pd(_mm256_add_pd(kk, _mm256_set1_pd(1023.0)), magic));
  const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(biased, 52));
  return _mm256_mul_pd(v, scale);
}

}  // namespace

double PowTenth(double x) {
  const double a = std::fabs(x);
  if (a == 0.0) return 0.0;
  if (!Covered(a)) return std::pow(a, 0.1);
  return ExpSmall(0.1 * LogNormal(a));
}

double TenTanhTenth(double x) {
  if (!std::isfinite(x)) return 10.0 * std::tanh(x / 10.0);
  return TanhCore(x);
}

namespace {
__attribute__((target("avx2"))) double SumPowTenthAvx2(const double* in, size_t n, double clamp) {
  double acc = 0.0;
  alignas(32) double lanes[4];
  const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
  const __m256d cl = _mm256_set1_pd(clamp), lowest = _mm256_set1_pd(DBL_MIN), highest = _mm256_set1_pd(DBL_MAX);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256d a = _mm256_and_pd(_mm256_loadu_pd(in + i), absMask);
    a = _mm256_blendv_pd(a, cl, _mm256_cmp_pd(a, cl, _CMP_GT_OQ));
    const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(a, lowest, _CMP_GE_OQ), _mm256_cmp_pd(a, highest, _CMP_LE_OQ));
    const __m256d safe = _mm256_blendv_pd(_mm256_set1_pd(1.0), a, ok);
    const __m256d p = ExpSmall4(_mm256_mul_pd(_mm256_set1_pd(0.1), LogNormal4(safe)));
    _mm256_store_pd(lanes, p);
    const int good = _mm256_movemask_pd(ok);
    for (int j = 0; j < 4; ++j) {
      double a1 = std::fabs(in[i + j]);
      if (a1 > clamp) a1 = clamp;
      acc += (good >> j & 1) ? lanes[j] : PowTenth(a1);
    }
  }
  for (; i < n; ++i) {
    double a = std::fabs(in[i]);
    if (a > clamp) a = clamp;
    acc += PowTenth(a);
  }
  return acc;
}

__attribute__((target("avx2"))) void TenTanhTenthAvx2(double* d, size_t n) {
  const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
  const __m256d signMask = _mm256_castsi256_pd(_mm256_set1_epi64x(int64_t(0x8000000000000000ull)));
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(d + i);
    const __m256d fin = _mm256_cmp_pd(_mm256_and_pd(x, absMask), _mm256_set1_pd(DBL_MAX), _CMP_LE_OQ);
    if (_mm256_movemask_pd(fin) != 0xF) {
      for (int j = 0; j < 4; ++j) d[i + j] = TenTanhTenth(d[i + j]);
      continue;
    }
    const __m256d a = _mm256_div_pd(_mm256_and_pd(x, absMask), _mm256_set1_pd(10.0));
    __m256d u = _mm256_add_pd(a, a);
    u = _mm256_min_pd(u, _mm256_set1_pd(kTanhCap));
    const __m256d t = _mm256_sub_pd(
        _mm256_set1_pd(1.0), _mm256_div_pd(_mm256_set1_pd(2.0), _mm256_add_pd(ExpSmall4(u), _mm256_set1_pd(1.0))));
    // x < 0 gives -t: the sign of x on t (t >= 0; x = -0 gives -0 as well, like the scalar form
    // gives 10 * 0 = 0 for -0: both compare equal and rescale alike).
    const __m256d neg = _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LT_OQ);
    const __m256d signed_t = _mm256_xor_pd(t, _mm256_and_pd(neg, signMask));
    _mm256_storeu_pd(d + i, _mm256_mul_pd(_mm256_set1_pd(10.0), signed_t));
  }
  for (; i < n; ++i) d[i] = TenTanhTenth(d[i]);
}
}  // namespace

double SumPowTenth(const double* in, size_t n, double clamp) {
  if (HasAvx2()) return SumPowTenthAvx2(in, n, clamp);
  double acc = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double a = std::fabs(in[i]);
    if (a > clamp) a = clamp;
    acc += PowTenth(a);
  }
  return acc;
}

void TenTanhTenthAll(double* d, size_t n) {
  if (HasAvx2()) return TenTanhTenthAvx2(d, n);
  for (size_t i = 0; i < n; ++i) d[i] = TenTanhTenth(d[i]);
}

}  // namespace mienmatch
