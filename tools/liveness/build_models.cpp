// Builds the liveness models from the shared faces:
//   QuvoModel0.dat  blink-event classifier (one boosted stage of 64-bin look-up tables)
//   QuvoModel1.dat  per-feature offsets, QuvoModel2.dat per-feature scales
//   QuvoModel3.dat  first-eye window scorer, QuvoModel4.dat second-eye window scorer
//                   (boosted 256-bin look-up tables on MB-LBP codes)
//   NictoraSpectralWeights.inc  the spectral weight map compiled into the library
// Training data are frame sequences of the training subjects (held-out subjects are
// left for measurement): live sequences with blinks, photos (with margin, cut out, held
// close, bent) and screen replays (with bezel, filling the view) in normal, dark and
// over-bright light, each under one webcam condition. One training subject in five is
// kept for validation: the classifiers are fitted on the others and every threshold is
// chosen on the validation subjects' scores.
//
// Usage: nictora_build_models <data dir> <output dir>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "liveness_fixtures.h"
#include "model_io.h"
#include "nictora_internal.h"
#include "help.h"

using namespace nictora_fixtures;
using nictora_tools::StageOut;
using nictora_tools::WeakOut;

namespace {

struct BlinkSample {
  double f[nictora::kBlinkFeatureCount];
  int label;
};
struct EyeSample {
  uint8_t codes[nictora::kEyeCodeCount];
  int label;
};
struct SpectralSample {
  float d[64];
  int label;
  bool bright;
};
struct SourceResult {
  bool validation = false;
  std::vector<BlinkSample> blink;
  std::vector<EyeSample> eye[2];
  std::vector<SpectralSample> spectral;
};

uint32_t hash32(uint32_t a) {
  a ^= a >> 16;
  a *= 0x7feb352du;
  a ^= a >> 15;
  a *= 0x846ca68bu;
  a ^= a >> 16;
  return a;
}

Light lightFor(uint32_t h) {
  int k = int(h % 5);
  return k == 3 ? Light::Dark : k == 4 ? Light::Bright : Light::Normal;
}

void eyeWindows(const Frame& fr, int eye, int label, std::vector<EyeSample>& out, int every) {
  nictora::Box b;
  const int* e = fr.eyes + 4 * eye;
  if (!nictora::MakeEyeBox(e[0], e[1], e[2], e[3], 0.5, fr.grey.cols, fr.grey.rows, b)) return;
  int n = 0;
  for (int i = -1; i <= 1; ++i)
    for (int j = -1; j <= 1; ++j)
      for (int k = -1; k <= 1; ++k) {
        if (n++ % every) continue;
        EyeSample s;
        uint8_t patch[32 * 16];
        nictora::EyeWindowPatch(fr.grey.data, fr.grey.cols, fr.grey.rows, nictora::EyeWindow(b, i, j, k), patch);
        nictora::MbLbpCodes(patch, s.codes);
        s.label = label;
        out.push_back(s);
      }
}

Condition conditionFor(uint32_t h) {
  // Clean for a third of the sequences, the webcam conditions for the rest.
  int k = int(h % 12);
  return k < 4 ? Condition::Clean : kAllConditions[1 + (k - 4) % 7];
}

void runSequence(const FaceSource& src, Kind kind, int frames, std::vector<int> blinks, uint32_t seed,
                 SourceResult& r) {
  SequenceSpec spec;
  spec.kind = kind;
  spec.frames = frames;
  spec.seed = seed;
  spec.light = lightFor(hash32(seed));
  spec.condition = conditionFor(hash32(seed ^ 0x3c3cu));
  spec.blinkStarts = blinks;
  spec.defaultBlinks = false;
  SequenceGenerator g(src, spec);
  Frame prev;
  for (int i = 0; i < frames; ++i) {
    Frame cur = g.frame(i);
    if (i > 0) {
      float d = std::fabs(cur.openness[0] - prev.openness[0]);
      int label = 0;
      if (d == 0.0f && cur.openness[0] == 1.0f) label = -1;
      // Photos show no eye change at all, whatever the pair.
      if (IsPhoto(kind)) label = -1;
      if (d >= 0.5f && kind == Kind::Live) label = 1;
      if (label != 0) {
        nictora::Box e1, e2;
        const int W = cur.grey.cols, H = cur.grey.rows;
        BlinkSample s;
        if (nictora::MakeEyeBox(cur.eyes[0], cur.eyes[1], cur.eyes[2], cur.eyes[3], 0.6, W, H, e1) &&
            nictora::MakeEyeBox(cur.eyes[4], cur.eyes[5], cur.eyes[6], cur.eyes[7], 0.6, W, H, e2) &&
            nictora::ComputeBlinkFeatures(prev.grey.data, cur.grey.data, W, H, e1, e2, s.f)) {
          s.label = label;
          r.blink.push_back(s);
        }
      }
    }
    // Eye-state samples: a closed eye scores high, an open one low.
    if (cur.openness[0] == 0.0f) {
      for (int e = 0; e < 2; ++e) eyeWindows(cur, e, 1, r.eye[e], 1);
    } else if (cur.openness[0] == 1.0f && i % 4 == 1) {
      for (int e = 0; e < 2; ++e) eyeWindows(cur, e, -1, r.eye[e], 3);
    }
    if (i % 3 == 0) {
      SpectralSample s;
      nictora::SpectralDiagonal(cur.normFace.data, cur.normFace.cols, cur.normFace.rows, s.d);
      s.label = kind == Kind::Live ? 1 : -1;
      s.bright = spec.light == Light::Bright;
      r.spectral.push_back(s);
    }
    prev = std::move(cur);
  }
}

// Real AdaBoost with look-up-table weak learners on binned features.
std::vector<WeakOut> boost(const std::vector<uint8_t>& bins, const std::vector<int>& labels, int nFeat, int nBins,
                           int rounds, std::vector<double>& scores) {
  const size_t N = labels.size();
  std::vector<double> w(N);
  size_t np = std::count(labels.begin(), labels.end(), 1), nn = N - np;
  for (size_t i = 0; i < N; ++i) w[i] = labels[i] > 0 ? 0.5 / np : 0.5 / nn;
  scores.assign(N, 0.0);
  std::vector<WeakOut> out;
  std::vector<double> wp(size_t(nFeat) * nBins), wn(size_t(nFeat) * nBins);
  for (int t = 0; t < rounds; ++t) {
    std::fill(wp.begin(), wp.end(), 0.0);
    std::fill(wn.begin(), wn.end(), 0.0);
    // Histograms of the weights per feature and bin, features split over threads.
    const int parts = 6;
    std::vector<std::thread> th;
    for (int p = 0; p < parts; ++p)
      th.emplace_back([&, p] {
        int f0 = nFeat * p / parts, f1 = nFeat * (p + 1) / parts;
        for (size_t i = 0; i < N; ++i) {
          const uint8_t* b = &bins[i * nFeat];
          std::vector<double>& h = labels[i] > 0 ? wp : wn;
          for (int f = f0; f < f1; ++f) h[size_t(f) * nBins + b[f]] += w[i];
        }
      });
    for (std::thread& x : th) x.join();
    int best = -1;
    double bestZ = 1e300;
    for (int f = 0; f < nFeat; ++f) {
      double z = 0;
      for (int k = 0; k < nBins; ++k) z += std::sqrt(wp[size_t(f) * nBins + k] * wn[size_t(f) * nBins + k]);
      if (z < bestZ) {
        bestZ = z;
        best = f;
      }
    }
    WeakOut wo;
    wo.feature = best;
    wo.table.resize(size_t(nBins));
    const double eps = 1.0 / (4.0 * N);
    for (int k = 0; k < nBins; ++k) {
      double a = wp[size_t(best) * nBins + k], b = wn[size_t(best) * nBins + k];
      wo.table[size_t(k)] = std::clamp(0.5 * std::log((a + eps) / (b + eps)), -2.0, 2.0);
    }
    double sum = 0;
    for (size_t i = 0; i < N; ++i) {
      double h = wo.table[bins[i * nFeat + best]];
      scores[i] += h;
      w[i] *= std::exp(-labels[i] * h);
      sum += w[i];
    }
    for (double& x : w) x /= sum;
    out.push_back(std::move(wo));
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t k = size_t(std::clamp(p, 0.0, 1.0) * double(v.size() - 1));
  return v[k];
}

// Threshold at which the share of negatives scoring at or above it is at most `fpr`.
double thresholdForFpr(const std::vector<double>& s, const std::vector<int>& y, double fpr) {
  std::vector<double> neg;
  for (size_t i = 0; i < s.size(); ++i)
    if (y[i] < 0) neg.push_back(s[i]);
  std::sort(neg.begin(), neg.end());
  size_t k = size_t(std::floor((1.0 - fpr) * double(neg.size())));
  if (k >= neg.size()) return neg.back() + 1e-6;
  return neg[k] + 1e-9;
}

// Threshold with the best balanced accuracy (decision: score > threshold).
double balancedThreshold(const std::vector<double>& s, const std::vector<int>& y, double* accuracy) {
  std::vector<size_t> idx(s.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return s[a] < s[b]; });
  double np = 0, nn = 0;
  for (int l : y) (l > 0 ? np : nn) += 1;
  double bestAcc = -1, bestT = 0, posBelow = 0, negBelow = 0;
  for (size_t k = 0; k + 1 < idx.size(); ++k) {
    (y[idx[k]] > 0 ? posBelow : negBelow) += 1;
    double acc = 0.5 * (negBelow / nn + (np - posBelow) / np);
    if (acc > bestAcc && s[idx[k]] < s[idx[k + 1]]) {
      bestAcc = acc;
      bestT = 0.5 * (s[idx[k]] + s[idx[k + 1]]);
    }
  }
  if (accuracy) *accuracy = bestAcc;
  return bestT;
}

}  // namespace

namespace {
const char kHelp[] =
    "usage: nictora_build_models <data dir> <output dir>\n"
    "Builds the liveness models (QuvoModel0.dat to QuvoModel4.dat and NictoraSpectralWeights.inc)\n"
    "into <output dir> from frame sequences made of the training people's faces under <data dir>\n"
    "(the held-out people ORL s31-s40 and Yale 09-10 are left for measurement). The build runs it.\n";
}  // namespace

int main(int argc, char** argv) {
  if (sentrova_tools::AskedForHelp(argc, argv)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <data dir> <output dir>\n", argv[0]);
    return 2;
  }
  const std::string outDir = argv[2];
  std::error_code ec;
  std::filesystem::create_directories(outDir, ec);
  std::vector<FaceSource> all = LoadFaces(argv[1]), train;
  for (FaceSource& s : all)
    if (!HeldOut(s)) train.push_back(std::move(s));
  if (train.empty()) {
    std::fprintf(stderr, "no training faces under %s\n", argv[1]);
    return 1;
  }
  std::vector<SourceResult> results(train.size());
  std::atomic<size_t> next{0};
  unsigned nThreads = std::max(1u, std::min(6u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < nThreads; ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < train.size();) {
        uint32_t seed = hash32(uint32_t(i) * 7919u + 11u);
        uint32_t sh = 0;
        for (char c : train[i].subject) sh = hash32(sh ^ uint32_t(uint8_t(c)));
        results[i].validation = sh % 5 == 0;
        runSequence(train[i], Kind::Live, 24, {4, 15}, seed, results[i]);
        runSequence(train[i], Kind::Live, 14, {6}, seed ^ 0x5555u, results[i]);
        runSequence(train[i], Kind::Photo, 14, {}, seed ^ 0x1111u, results[i]);
        runSequence(train[i], Kind::Screen, 12, {3}, seed ^ 0x2222u, results[i]);
        const Kind other[] = {Kind::CutPhoto, Kind::ClosePhoto, Kind::BentPhoto, Kind::FullScreen};
        Kind k = other[hash32(seed ^ 0x4444u) % 4];
        runSequence(train[i], k, 14, k == Kind::FullScreen ? std::vector<int>{3} : std::vector<int>{}, seed ^ 0x3333u,
                    results[i]);
      }
    });
  for (std::thread& t : pool) t.join();

  // ---- blink classifier
  std::vector<BlinkSample> blink, blinkVal;
  for (SourceResult& r : results) {
    std::vector<BlinkSample>& to = r.validation ? blinkVal : blink;
    to.insert(to.end(), r.blink.begin(), r.blink.end());
  }
  const int NF = nictora::kBlinkFeatureCount;
  std::vector<double> offsets(NF), scales(NF);
  for (int f = 0; f < NF; ++f) {
    std::vector<double> v;
    for (const BlinkSample& s : blink)
      if (std::isfinite(s.f[f])) v.push_back(s.f[f]);
    double lo = percentile(v, 0.01), hi = percentile(v, 0.99);
    offsets[size_t(f)] = lo;
    scales[size_t(f)] = hi > lo ? 63.0 / (hi - lo) : 0.0;
  }
  std::vector<uint8_t> bins(blink.size() * NF);
  std::vector<int> labels(blink.size());
  for (size_t i = 0; i < blink.size(); ++i) {
    labels[i] = blink[i].label;
    for (int f = 0; f < NF; ++f)
      bins[i * NF + f] = uint8_t(nictora::QuantiseFeature(blink[i].f[f], offsets[size_t(f)], scales[size_t(f)]));
  }
  std::vector<double> scores;
  std::vector<WeakOut> weak = boost(bins, labels, NF, 64, 80, scores);
  // The threshold: at most 0.03% of the validation subjects' still pairs score at or above
  // it (an attempt has some 100 to 170 still pairs, and one false event can decide it).
  std::vector<double> valScores;
  std::vector<int> valLabels;
  for (const BlinkSample& b : blinkVal) {
    double sum = 0;
    for (const WeakOut& w : weak)
      sum += w.table[size_t(
          nictora::QuantiseFeature(b.f[w.feature], offsets[size_t(w.feature)], scales[size_t(w.feature)]))];
    valScores.push_back(sum);
    valLabels.push_back(b.label);
  }
  double thr = thresholdForFpr(valScores, valLabels, 0.0003);
  size_t tp = 0, np = 0, fp = 0, nn = 0;
  for (size_t i = 0; i < valScores.size(); ++i) {
    if (valLabels[i] > 0)
      ++np, tp += valScores[i] >= thr;
    else
      ++nn, fp += valScores[i] >= thr;
  }
  std::printf(
      "blink: %zu / %zu fitting pairs; validation: %zu positive, %zu negative pairs, detection %.3f, false events %.4f\n",
      blink.size(), blinkVal.size(), np, nn, double(tp) / double(std::max<size_t>(np, 1)),
      double(fp) / double(std::max<size_t>(nn, 1)));
  std::vector<StageOut> blinkStages{StageOut{thr, weak}};

  // ---- eye-state scorers: score above -3.0 means a closed-eye window.
  std::vector<StageOut> eyeStages[2];
  for (int e = 0; e < 2; ++e) {
    std::vector<EyeSample> eye, eyeVal;
    for (SourceResult& r : results) {
      std::vector<EyeSample>& to = r.validation ? eyeVal : eye;
      to.insert(to.end(), r.eye[e].begin(), r.eye[e].end());
    }
    const int NC = nictora::kEyeCodeCount;
    std::vector<uint8_t> eb(eye.size() * NC);
    std::vector<int> el(eye.size());
    for (size_t i = 0; i < eye.size(); ++i) {
      el[i] = eye[i].label;
      std::copy_n(eye[i].codes, NC, &eb[i * NC]);
    }
    std::vector<double> es;
    std::vector<WeakOut> ew = boost(eb, el, NC, 256, 40, es);
    // The threshold with the best balanced accuracy on the validation subjects' windows.
    std::vector<double> vs;
    std::vector<int> vl;
    for (const EyeSample& x : eyeVal) {
      double sum = 0;
      for (const WeakOut& w : ew) sum += w.table[x.codes[w.feature]];
      vs.push_back(sum);
      vl.push_back(x.label);
    }
    double acc = 0;
    double t = balancedThreshold(vs, vl, &acc);
    for (double& v : ew[0].table) v += -3.0 - t;
    std::printf("eye %d: %zu fitting windows; validation: %zu windows, balanced accuracy %.3f\n", e + 1, eye.size(),
                eyeVal.size(), acc);
    eyeStages[e].push_back(StageOut{0.0, ew});
  }

  // ---- spectral weight map: weights on the diagonal frequencies where live faces hold
  // more band-pass energy than photos and screens, scaled so that the best separating
  // score is 30. The texture count matters only for over-bright faces, so the map is
  // trained on the over-bright sequences. Only indexes 1..32 carry weight (M(i,i) = M(64-i,64-i) for a real
  // image), so row 55 stays zero; every other entry of the map is zero.
  std::vector<SpectralSample> spectral;
  for (SourceResult& r : results)
    for (const SpectralSample& x : r.spectral)
      if (x.bright) spectral.push_back(x);
  // Linear discriminant over the distinct diagonal magnitudes 1..32 (ridge-regularised),
  // falling back to the non-negative per-frequency contrasts when the discriminant's
  // best threshold is not positive (the score has no constant term).
  std::vector<double> wdiag(64, 0.0);
  {
    const int K = 32;
    cv::Mat mp = cv::Mat::zeros(K, 1, CV_64F), mn = cv::Mat::zeros(K, 1, CV_64F), cov = cv::Mat::zeros(K, K, CV_64F);
    double cp = 0, cn = 0;
    for (const SpectralSample& x : spectral) {
      cv::Mat& m = x.label > 0 ? mp : mn;
      for (int i = 0; i < K; ++i) m.at<double>(i) += x.d[i + 1];
      (x.label > 0 ? cp : cn) += 1;
    }
    mp /= cp;
    mn /= cn;
    for (const SpectralSample& x : spectral) {
      const cv::Mat& m = x.label > 0 ? mp : mn;
      for (int i = 0; i < K; ++i)
        for (int j = 0; j < K; ++j)
          cov.at<double>(i, j) += (x.d[i + 1] - m.at<double>(i)) * (x.d[j + 1] - m.at<double>(j));
    }
    cov /= (cp + cn);
    double tr = cv::trace(cov)[0] / K;
    cov += cv::Mat::eye(K, K, CV_64F) * (0.05 * tr);
    cv::Mat w = cov.inv(cv::DECOMP_SVD) * (mp - mn);
    for (int i = 0; i < K; ++i) wdiag[size_t(i + 1)] = w.at<double>(i);
  }
  auto scoresOf = [&](const std::vector<double>& wd, std::vector<double>& out, std::vector<int>& lab) {
    out.clear();
    lab.clear();
    for (const SpectralSample& x : spectral) {
      double v = 0;
      for (int i = 0; i < 64; ++i) v += wd[size_t(i)] * x.d[i];
      out.push_back(v);
      lab.push_back(x.label);
    }
  };
  {
    std::vector<double> ts;
    std::vector<int> tl;
    scoresOf(wdiag, ts, tl);
    double a = 0;
    if (!(balancedThreshold(ts, tl, &a) > 0)) {
      for (int i = 1; i <= 32; ++i) {
        double mp = 0, mn = 0, vp = 0, vn = 0, cp = 0, cn = 0;
        for (const SpectralSample& x : spectral) (x.label > 0 ? (mp += x.d[i], cp += 1) : (mn += x.d[i], cn += 1));
        mp /= cp;
        mn /= cn;
        for (const SpectralSample& x : spectral)
          (x.label > 0 ? vp : vn) += std::pow(x.d[i] - (x.label > 0 ? mp : mn), 2);
        wdiag[size_t(i)] = std::max(0.0, mp - mn) / ((vp + vn) / (cp + cn) + 1e-12);
      }
      std::printf("spectral: discriminant threshold not positive, non-negative weights used\n");
    }
  }
  // Scale so that the best separating score is 30; entries beyond the allowed range
  // are clipped to +-0.002 and the scale is found again.
  std::vector<double> ss;
  std::vector<int> sl;
  double sacc = 0;
  for (int iter = 0; iter < 6; ++iter) {
    scoresOf(wdiag, ss, sl);
    double st = balancedThreshold(ss, sl, &sacc);
    double alpha = st > 0 ? 0.003 / st : 0.0;
    for (double& v : wdiag) v = std::clamp(v * alpha, -0.002, 0.002);
  }
  scoresOf(wdiag, ss, sl);
  size_t lp = 0, lpa = 0, sn = 0, sna = 0;
  for (size_t i = 0; i < ss.size(); ++i) {
    bool above = ss[i] * 10000 > 30;
    if (sl[i] > 0)
      ++lp, lpa += above;
    else
      ++sn, sna += above;
  }
  std::printf("spectral: %zu over-bright faces, balanced accuracy %.3f; above 30: live %.3f, photo or screen %.3f\n",
              spectral.size(), sacc, double(lpa) / lp, double(sna) / sn);

  bool ok = nictora_tools::WriteBytes(outDir + "/QuvoModel0.dat", nictora_tools::CascadeBytes(blinkStages)) &&
            nictora_tools::WriteBytes(outDir + "/QuvoModel1.dat", nictora_tools::VectorBytes(offsets)) &&
            nictora_tools::WriteBytes(outDir + "/QuvoModel2.dat", nictora_tools::VectorBytes(scales)) &&
            nictora_tools::WriteBytes(outDir + "/QuvoModel3.dat", nictora_tools::CascadeBytes(eyeStages[0])) &&
            nictora_tools::WriteBytes(outDir + "/QuvoModel4.dat", nictora_tools::CascadeBytes(eyeStages[1]));
  std::string inc = outDir + "/NictoraSpectralWeights.inc";
  std::FILE* f = std::fopen(inc.c_str(), "w");
  if (!f) ok = false;
  if (f) {
    std::fprintf(f, "// Generated by nictora_build_models: 64 x 64 spectral weights, row by row.\n");
    for (int r = 0; r < 64; ++r) {
      for (int c = 0; c < 64; ++c) std::fprintf(f, "%.9ef,", r == c ? wdiag[size_t(r)] : 0.0);
      std::fprintf(f, "\n");
    }
    ok = std::fclose(f) == 0 && ok;
  }
  if (!ok) {
    std::fprintf(stderr, "cannot write the models into %s\n", outDir.c_str());
    return 1;
  }
  return 0;
}
