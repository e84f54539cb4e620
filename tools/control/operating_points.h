// Operating points of a verdict from scored verifications: false rejects and false accepts at
// a threshold, the threshold for a wanted false-accept rate, and that choice judged by
// leave-one-person-out cross-validation, so that no verification helps choose the threshold
// it is judged at.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace sentrova_tools {

struct Trial {
  int enrolled, probe;  // people
  double score;
  bool genuine() const { return enrolled == probe; }
};

struct Counts {
  long fr = 0, gen = 0, fa = 0, imp = 0;
};

// False rejects and false accepts of `trials` at threshold t (a score equal to t is accepted),
// over the trials `use` keeps.
template <class Use>
Counts CountAt(const std::vector<Trial>& trials, double t, Use use) {
  Counts c;
  for (const Trial& tr : trials) {
    if (!use(tr)) continue;
    if (tr.genuine())
      ++c.gen, c.fr += tr.score < t;
    else
      ++c.imp, c.fa += tr.score >= t;
  }
  return c;
}

inline Counts CountAt(const std::vector<Trial>& trials, double t) {
  return CountAt(trials, t, [](const Trial&) { return true; });
}

// The lowest threshold of the 0.01 grid whose false-accept rate on the kept trials is at most
// `far` (1.00 when none is).
template <class Use>
double ThresholdFor(const std::vector<Trial>& trials, double far, Use use) {
  for (int k = 0; k <= 100; ++k) {
    const Counts c = CountAt(trials, k / 100.0, use);
    if (c.imp == 0 || c.fa <= far * c.imp + 1e-9) return k / 100.0;
  }
  return 1.0;
}

struct CrossValidated {
  Counts judged;                       // every verification judged once, in its person's fold
  double lowest = 1.0, highest = 0.0;  // the thresholds the folds chose
};

// For each of the `people`, the threshold is chosen on the verifications that involve that
// person neither as enrolled nor as probe, and judged on the verifications against that
// person's enrolments (the person's own genuine ones and the impostors tried against them).
inline CrossValidated LeaveOnePersonOut(const std::vector<Trial>& trials, int people, double far) {
  CrossValidated cv;
  for (int o = 0; o < people; ++o) {
    const double t = ThresholdFor(trials, far, [&](const Trial& tr) { return tr.enrolled != o && tr.probe != o; });
    cv.lowest = std::min(cv.lowest, t), cv.highest = std::max(cv.highest, t);
    const Counts c = CountAt(trials, t, [&](const Trial& tr) { return tr.enrolled == o; });
    cv.judged.fr += c.fr, cv.judged.gen += c.gen, cv.judged.fa += c.fa, cv.judged.imp += c.imp;
  }
  return cv;
}

}  // namespace sentrova_tools
