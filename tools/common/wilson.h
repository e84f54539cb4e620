// The 95% Wilson score interval of k successes in n trials, for the measuring tools: unlike
// the normal approximation it stays inside [0, 1] and gives a width at k = 0 (0 of 200 still
// allows about 1.9%).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace sentrova_tools {

struct Interval {
  double lo = 0.0, hi = 1.0;
};

inline Interval Wilson(long k, long n) {
  if (n <= 0) return {0.0, 1.0};
  const double z = 1.959963984540054, nn = static_cast<double>(n), p = static_cast<double>(k) / nn, z2 = z * z;
  const double centre = (p + z2 / (2 * nn)) / (1 + z2 / nn);
  const double half = z * std::sqrt(p * (1 - p) / nn + z2 / (4 * nn * nn)) / (1 + z2 / nn);
  return {std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

// "k/n = p% [lo-hi%]" with `digits` decimals.
inline std::string RateText(long k, long n, int digits = 1) {
  const Interval ci = Wilson(k, n);
  char b[96];
  std::snprintf(b, sizeof b, "%ld/%ld = %.*f%% [%.*f-%.*f%%]", k, n, digits, n > 0 ? 100.0 * k / n : 0.0, digits,
                100 * ci.lo, digits, 100 * ci.hi);
  return b;
}

}  // namespace sentrova_tools
