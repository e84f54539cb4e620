// Accuracy of the vein features on SYNTHETIC fingers, for the easy, realistic and hard
// settings of the finger generator side by side.
//
// Protocol, per setting and identity (one finger each), samples drawn independently:
//  - every sample is acquired as the library does: the picture quality test (limits 0.06 and
//    0.13), then the feature extraction; a refusal is a failure to acquire (FTA), counted by
//    its reason;
//  - enrolment takes samples 1 and 2 as the control does (two samples per finger, the second
//    must score at least 65 against the first); a refused sample or a second sample below 65 is
//    a failure to enrol (FTE), one attempt, no retry;
//  - samples 3..M are verification attempts. Genuine: against the finger's own two-entry
//    template (best of the two scores, as the authentication keeps). Impostor: every acquired
//    attempt against the template of every other enrolled finger;
//  - per security level (a match needs a score above the level's threshold): FNMR over the
//    acquired genuine attempts, FRR over all genuine attempts of enrolled fingers (a failure
//    to acquire is a false reject), FAR over the impostor attempts; each with its counts and
//    the Wilson score 95% interval. Impostor attempts share probes and templates, so they are
//    not independent and the intervals are narrower than the truth.
//
// Exits with 1 when a file cannot be written. Writes (to --out): vein_scores_<setting>.csv (every attempt's score),
// vein_rates.csv (the table), vein_hist_<setting>.png (genuine and impostor score distributions, logarithmic) and
// vein_det.png (DET curves of the settings).
//
//   vein_accuracy [--identities N] [--samples M] [--seed S] [--threads T]
//                 [--settings easy,realistic,hard] [--out DIR] [--save DIR] [--help]
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "capture.h"
#include "feature.h"
#include "match.h"
#include "synth_finger.h"

using namespace digivas;

namespace {

constexpr int kEnrolThreshold = 65;
constexpr int kLevels = 5;
constexpr int kLevelThreshold[kLevels] = {72, 61, 62, 65, 70};
constexpr double kLevelTarget[kLevels] = {0.0, 0.01, 0.001, 0.0001, 0.00001};
constexpr int kEnrolSamples = 2;

struct Interval {
  double lo = 0.0, hi = 0.0;
};

// Wilson score interval for k successes of n at 95%.
Interval wilson(long k, long n) {
  if (n <= 0) return {0.0, 1.0};
  const double z = 1.959963984540054;
  const double p = static_cast<double>(k) / static_cast<double>(n);
  const double nn = static_cast<double>(n);
  const double denom = 1.0 + z * z / nn;
  const double centre = (p + z * z / (2.0 * nn)) / denom;
  const double half = z * std::sqrt(p * (1.0 - p) / nn + z * z / (4.0 * nn * nn)) / denom;
  return {std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

struct Capture {
  int result = 0;  // 0 acquired; quality (-17, -18, -19) or extraction (-1, -2, -4) refusal
  bool poor = false;
  PreparedFeature feature;
};

struct Identity {
  std::vector<Capture> captures;
  int enrolResult = 0;  // 0 enrolled; capture result of a refused sample, or -5 (mismatch)
};

struct Attempt {
  int probe;   // identity
  int sample;  // sample number (0-based)
  int target;  // template identity
  int score;   // best of the template's entries
};

struct Result {
  std::string setting;
  int identities = 0, samples = 0;
  long captures = 0, poor = 0;
  long fta[8] = {0};  // by reason: 1 little vein, 2 much vein, 4 askew, 5 blurred, 6 over-exposed, 7 no finger
  long ftaTotal = 0;
  long enrolled = 0, fteAcquire = 0, fteMismatch = 0;
  long genuineAttempts = 0, genuineFta = 0;
  std::vector<Attempt> genuine, impostor;
  std::vector<long> genuineHist = std::vector<long>(128, 0), impostorHist = std::vector<long>(128, 0);
  long genuineAbove(int t) const {
    long n = 0;
    for (int s = t + 1; s < 128; ++s) n += genuineHist[static_cast<size_t>(s)];
    return n;
  }
  long impostorAbove(int t) const {
    long n = 0;
    for (int s = t + 1; s < 128; ++s) n += impostorHist[static_cast<size_t>(s)];
    return n;
  }
};

int ftaSlot(int rc) {
  switch (rc) {
    case kTooLittleVein:
      return 1;
    case kTooMuchVein:
      return 2;
    case kFingerAskew:
      return 4;
    case kQualityBlurred:
      return 5;
    case kQualityOverExposed:
      return 6;
    case kQualityNoFinger:
      return 7;
    default:
      return 0;
  }
}

template <typename Fn>
void parallelFor(int n, int threads, Fn fn) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < std::max(1, threads); ++t)
    pool.emplace_back([&] {
      for (int i = next++; i < n; i = next++) fn(i);
    });
  for (std::thread& th : pool) th.join();
}

void saveStages(const std::string& dir, const std::string& setting, int id, int s, const cv::Mat& picture) {
  const std::string base = dir + "/" + setting + "_finger" + std::to_string(id) + "_" + std::to_string(s);
  cv::imwrite(base + ".png", picture);
  ExtractionStages st;
  cv::Mat m1, m2;
  ExtractVeinMaps(picture, m1, m2, &st);
  if (st.curve1.empty()) return;
  cv::imwrite(base + "_aligned.png", st.aligned);
  cv::imwrite(base + "_curve1.png", st.curve1);
  cv::imwrite(base + "_curve2.png", st.curve2);
  cv::Mat big1, big2;
  cv::resize(m1 * 255, big1, cv::Size(), 4, 4, cv::INTER_NEAREST);
  cv::resize(m2 * 255, big2, cv::Size(), 4, 4, cv::INTER_NEAREST);
  cv::imwrite(base + "_map1.png", big1);
  cv::imwrite(base + "_map2.png", big2);
}

Result measure(synth::Variation variation, int identities, int samples, uint64_t seed, int threads,
               const std::string& save) {
  Result res;
  res.setting = synth::variationName(variation);
  res.identities = identities;
  res.samples = samples;
  std::vector<Identity> ids(static_cast<size_t>(identities));
  parallelFor(identities, threads, [&](int id) {
    const synth::Finger finger(seed * 1000003ull + static_cast<uint64_t>(id));
    Identity& me = ids[static_cast<size_t>(id)];
    me.captures.resize(static_cast<size_t>(samples));
    for (int s = 0; s < samples; ++s) {
      Capture& c = me.captures[static_cast<size_t>(s)];
      c.poor = finger.samplePose(s, variation).poor;
      const cv::Mat picture = finger.sample(s, variation);
      if (!save.empty() && id < 10) saveStages(save, res.setting, id, s, picture);
      float share = 0.0f, coherence = 0.0f;
      c.result = CheckImageQuality(&share, &coherence, picture.ptr<uint8_t>(0), picture.rows, picture.cols,
                                   kOverExposureShare, kCoherenceLimit);
      if (c.result != 0) continue;
      uint8_t record[kFeatureBytes];
      c.result = ExtractVeinFeature(picture, record);
      if (c.result == 0) PrepareFeature(record, c.feature);
    }
    for (int s = 0; s < kEnrolSamples && me.enrolResult == 0; ++s)
      if (me.captures[static_cast<size_t>(s)].result != 0) me.enrolResult = me.captures[static_cast<size_t>(s)].result;
    if (me.enrolResult == 0 && ScorePrepared(me.captures[1].feature, me.captures[0].feature) < kEnrolThreshold)
      me.enrolResult = -5;
  });

  std::vector<int> enrolledIds;
  for (int id = 0; id < identities; ++id) {
    const Identity& me = ids[static_cast<size_t>(id)];
    for (const Capture& c : me.captures) {
      ++res.captures;
      if (c.poor) ++res.poor;
      if (c.result != 0) {
        ++res.ftaTotal;
        ++res.fta[ftaSlot(c.result)];
      }
    }
    if (me.enrolResult == 0) {
      ++res.enrolled;
      enrolledIds.push_back(id);
    } else if (me.enrolResult == -5) {
      ++res.fteMismatch;
    } else {
      ++res.fteAcquire;
    }
  }

  // Attempts of identity `id`, in a fixed order whatever the number of threads.
  std::vector<std::vector<Attempt>> genuineOf(static_cast<size_t>(identities)),
      impostorOf(static_cast<size_t>(identities));
  auto best = [&](const PreparedFeature& probe, int target) {
    const Identity& t = ids[static_cast<size_t>(target)];
    int b = 0;
    for (int e = 0; e < kEnrolSamples; ++e)
      b = std::max(b, ScorePrepared(t.captures[static_cast<size_t>(e)].feature, probe));
    return b;
  };
  parallelFor(identities, threads, [&](int id) {
    const Identity& me = ids[static_cast<size_t>(id)];
    for (int s = kEnrolSamples; s < samples; ++s) {
      const Capture& c = me.captures[static_cast<size_t>(s)];
      if (me.enrolResult == 0)
        genuineOf[static_cast<size_t>(id)].push_back({id, s, id, c.result == 0 ? best(c.feature, id) : -1});
      if (c.result != 0) continue;
      for (int target : enrolledIds)
        if (target != id) impostorOf[static_cast<size_t>(id)].push_back({id, s, target, best(c.feature, target)});
    }
  });
  for (int id = 0; id < identities; ++id) {
    for (const Attempt& a : genuineOf[static_cast<size_t>(id)]) {
      ++res.genuineAttempts;
      if (a.score < 0) {
        ++res.genuineFta;
      } else {
        ++res.genuineHist[static_cast<size_t>(a.score)];
      }
      res.genuine.push_back(a);
    }
    for (const Attempt& a : impostorOf[static_cast<size_t>(id)]) {
      ++res.impostorHist[static_cast<size_t>(a.score)];
      res.impostor.push_back(a);
    }
  }
  return res;
}

std::string percent(long k, long n) {
  char b[64];
  std::snprintf(b, sizeof b, "%.2f%%", n ? 100.0 * static_cast<double>(k) / static_cast<double>(n) : 0.0);
  return b;
}

std::string rateWithInterval(long k, long n) {
  const Interval ci = wilson(k, n);
  char b[128];
  std::snprintf(b, sizeof b, "%ld/%ld = %.4f%% [%.4f, %.4f]", k, n, n ? 100.0 * k / static_cast<double>(n) : 0.0,
                100.0 * ci.lo, 100.0 * ci.hi);
  return b;
}

void printResult(const Result& r) {
  std::printf("\n== setting %s: %d synthetic fingers x %d samples ==\n", r.setting.c_str(), r.identities, r.samples);
  std::printf(
      "captures %ld (poor by draw %ld); failures to acquire %ld (%s): quality blurred %ld, over-exposed %ld, "
      "no finger %ld; askew %ld, too little vein %ld, too much vein %ld\n",
      r.captures, r.poor, r.ftaTotal, percent(r.ftaTotal, r.captures).c_str(), r.fta[5], r.fta[6], r.fta[7], r.fta[4],
      r.fta[1], r.fta[2]);
  const long fte = r.fteAcquire + r.fteMismatch;
  const Interval fteCi = wilson(fte, r.identities);
  std::printf(
      "failures to enrol %ld of %d (%s, 95%% [%.2f%%, %.2f%%]): %ld a sample not acquired, %ld second "
      "sample below %d\n",
      fte, r.identities, percent(fte, r.identities).c_str(), 100 * fteCi.lo, 100 * fteCi.hi, r.fteAcquire,
      r.fteMismatch, kEnrolThreshold);
  const long acquired = r.genuineAttempts - r.genuineFta;
  std::printf("genuine attempts %ld (%ld not acquired), impostor attempts %zu\n", r.genuineAttempts, r.genuineFta,
              r.impostor.size());
  std::printf(
      "level thr  FNMR (acquired genuine)                FRR (with FTA)                         "
      "FAR                                      target  met\n");
  for (int l = 0; l < kLevels; ++l) {
    const int t = kLevelThreshold[l];
    const long fnm = acquired - r.genuineAbove(t);
    const long fa = r.impostorAbove(t);
    const long n = static_cast<long>(r.impostor.size());
    const Interval ci = wilson(fa, n);
    const char* met = ci.hi <= kLevelTarget[l]
                          ? "yes"
                          : (static_cast<double>(fa) / std::max(1L, n) <= kLevelTarget[l] ? "not resolved" : "no");
    std::printf("  %d   %3d  %-38s %-38s %-40s %.3f%% %s\n", l, t, rateWithInterval(fnm, acquired).c_str(),
                rateWithInterval(fnm + r.genuineFta, r.genuineAttempts).c_str(), rateWithInterval(fa, n).c_str(),
                100.0 * kLevelTarget[l], met);
  }
}

// Every file the tool writes; false when one of them could not be written.
bool g_written = true;

void cannotWrite(const std::string& path) {
  std::fprintf(stderr, "vein_accuracy: cannot write %s\n", path.c_str());
  g_written = false;
}

void writeScores(const std::string& path, const Result& r) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return cannotWrite(path);
  std::fprintf(f, "setting,kind,probe_identity,probe_sample,template_identity,score\n");
  for (const Attempt& a : r.genuine)
    std::fprintf(f, "%s,genuine,%d,%d,%d,%d\n", r.setting.c_str(), a.probe, a.sample, a.target, a.score);
  for (const Attempt& a : r.impostor)
    std::fprintf(f, "%s,impostor,%d,%d,%d,%d\n", r.setting.c_str(), a.probe, a.sample, a.target, a.score);
  if (std::fclose(f) != 0) cannotWrite(path);
}

void writeRates(const std::string& path, const std::vector<Result>& results) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return cannotWrite(path);
  std::fprintf(f,
               "setting,level,threshold,fnm,acquired_genuine,frr_rejects,genuine_attempts,false_accepts,"
               "impostor_attempts,far,far_lo95,far_hi95,frr,frr_lo95,frr_hi95,fta,captures,fte,identities\n");
  for (const Result& r : results) {
    const long acquired = r.genuineAttempts - r.genuineFta;
    for (int l = 0; l < kLevels; ++l) {
      const int t = kLevelThreshold[l];
      const long fnm = acquired - r.genuineAbove(t);
      const long fa = r.impostorAbove(t);
      const long n = static_cast<long>(r.impostor.size());
      const Interval fc = wilson(fa, n), rc = wilson(fnm + r.genuineFta, r.genuineAttempts);
      std::fprintf(f, "%s,%d,%d,%ld,%ld,%ld,%ld,%ld,%ld,%.8f,%.8f,%.8f,%.6f,%.6f,%.6f,%ld,%ld,%ld,%d\n",
                   r.setting.c_str(), l, t, fnm, acquired, fnm + r.genuineFta, r.genuineAttempts, fa, n,
                   n ? static_cast<double>(fa) / n : 0.0, fc.lo, fc.hi,
                   r.genuineAttempts ? static_cast<double>(fnm + r.genuineFta) / r.genuineAttempts : 0.0, rc.lo, rc.hi,
                   r.ftaTotal, r.captures, r.fteAcquire + r.fteMismatch, r.identities);
    }
  }
  if (std::fclose(f) != 0) cannotWrite(path);
}

// Plotting on a white canvas with OpenCV's drawing functions.
struct Plot {
  cv::Mat img;
  cv::Rect area;
  double x0, x1, y0, y1;  // axis ranges (already logarithmic where the axis is)
  Plot(int w, int h, double ax0, double ax1, double ay0, double ay1)
      : img(h, w, CV_8UC3, cv::Scalar(255, 255, 255)),
        area(70, 40, w - 100, h - 100),
        x0(ax0),
        x1(ax1),
        y0(ay0),
        y1(ay1) {
    cv::rectangle(img, area, cv::Scalar(0, 0, 0), 1);
  }
  cv::Point at(double x, double y) const {
    const double fx = (x - x0) / (x1 - x0), fy = (y - y0) / (y1 - y0);
    return {area.x + static_cast<int>(std::lround(std::clamp(fx, 0.0, 1.0) * area.width)),
            area.y + area.height - static_cast<int>(std::lround(std::clamp(fy, 0.0, 1.0) * area.height))};
  }
  void text(const std::string& s, cv::Point p, double scale = 0.45, cv::Scalar c = cv::Scalar(0, 0, 0)) {
    cv::putText(img, s, p, cv::FONT_HERSHEY_SIMPLEX, scale, c, 1, cv::LINE_AA);
  }
};

const cv::Scalar kGenuineColour(40, 150, 40), kImpostorColour(40, 40, 200);

void drawHistogram(const std::string& path, const Result& r) {
  // Share of attempts per score, logarithmic from 1e-6 to 1.
  Plot p(900, 520, 0, 127, -6, 0);
  for (int e = -6; e <= 0; ++e) {
    cv::line(p.img, p.at(0, e), p.at(127, e), cv::Scalar(225, 225, 225), 1);
    p.text("1e" + std::to_string(e), p.at(0, e) + cv::Point(-50, 4));
  }
  for (int s = 0; s <= 120; s += 20) p.text(std::to_string(s), p.at(s, -6) + cv::Point(-8, 18));
  for (int l = 0; l < kLevels; ++l) {
    const int t = kLevelThreshold[l];
    cv::line(p.img, p.at(t + 0.5, -6), p.at(t + 0.5, 0), cv::Scalar(160, 160, 160), 1);
  }
  auto curve = [&](const std::vector<long>& h, cv::Scalar colour) {
    long n = 0;
    for (long v : h) n += v;
    if (n == 0) return;
    cv::Point prev(-1, -1);
    for (int s = 0; s < 128; ++s) {
      const long v = h[static_cast<size_t>(s)];
      if (v == 0) {
        prev = cv::Point(-1, -1);
        continue;
      }
      const cv::Point q = p.at(s, std::log10(static_cast<double>(v) / n));
      cv::circle(p.img, q, 2, colour, cv::FILLED, cv::LINE_AA);
      if (prev.x >= 0) cv::line(p.img, prev, q, colour, 1, cv::LINE_AA);
      prev = q;
    }
  };
  curve(r.impostorHist, kImpostorColour);
  curve(r.genuineHist, kGenuineColour);
  p.text("SYNTHETIC fingers, setting " + r.setting +
             ": share of attempts per score (grey lines: level thresholds 61, 62, 65, 70, 72)",
         cv::Point(20, 22));
  p.text("genuine", cv::Point(p.area.x + 10, p.area.y + 20), 0.5, kGenuineColour);
  p.text("impostor", cv::Point(p.area.x + 10, p.area.y + 40), 0.5, kImpostorColour);
  p.text("score", cv::Point(p.area.x + p.area.width / 2, p.img.rows - 20));
  if (!cv::imwrite(path, p.img)) cannotWrite(path);
}

void drawDet(const std::string& path, const std::vector<Result>& results) {
  // False non-match / false reject rate against false accept rate, both logarithmic.
  Plot p(700, 620, -6, 0, -4, 0);
  for (int e = -6; e <= 0; ++e) {
    cv::line(p.img, p.at(e, -4), p.at(e, 0), cv::Scalar(225, 225, 225), 1);
    p.text("1e" + std::to_string(e), p.at(e, -4) + cv::Point(-14, 18));
  }
  for (int e = -4; e <= 0; ++e) {
    cv::line(p.img, p.at(-6, e), p.at(0, e), cv::Scalar(225, 225, 225), 1);
    p.text("1e" + std::to_string(e), p.at(-6, e) + cv::Point(-50, 4));
  }
  const cv::Scalar colours[3] = {cv::Scalar(40, 150, 40), cv::Scalar(200, 120, 0), cv::Scalar(40, 40, 200)};
  int k = 0;
  for (const Result& r : results) {
    const cv::Scalar colour = colours[k % 3];
    const long n = static_cast<long>(r.impostor.size());
    const long acquired = r.genuineAttempts - r.genuineFta;
    // Solid: false non-match rate of the acquired attempts; thin: false reject rate with the
    // failures to acquire.
    for (int withFta = 0; withFta < 2; ++withFta) {
      cv::Point prev(-1, -1);
      for (int t = 0; t < 128; ++t) {
        const double far = n ? static_cast<double>(r.impostorAbove(t)) / n : 0.0;
        const long rejects = acquired - r.genuineAbove(t) + (withFta ? r.genuineFta : 0);
        const long attempts = withFta ? r.genuineAttempts : acquired;
        const double frr = attempts ? static_cast<double>(rejects) / attempts : 0.0;
        const cv::Point q = p.at(std::log10(std::max(far, 1e-7)), std::log10(std::max(frr, 1e-5)));
        if (prev.x >= 0) cv::line(p.img, prev, q, colour, withFta ? 1 : 2, cv::LINE_AA);
        prev = q;
        for (int l = 0; l < kLevels && !withFta; ++l)
          if (kLevelThreshold[l] == t) cv::circle(p.img, q, 4, colour, 1, cv::LINE_AA);
      }
    }
    p.text(r.setting, cv::Point(p.area.x + p.area.width - 110, p.area.y + 20 + 20 * k), 0.5, colour);
    ++k;
  }
  p.text("SYNTHETIC fingers: DET. Thick: false non-match rate; thin: with failures to acquire;", cv::Point(10, 16));
  p.text("circles: level thresholds; a rate of 0 is drawn on the axis", cv::Point(10, 34));
  p.text("false accept rate", cv::Point(p.area.x + p.area.width / 2 - 60, p.img.rows - 20));
  // The y axis's title at its top, inside the plot (the x axis's title is under the plot).
  p.text("false reject rate", cv::Point(p.area.x + 12, p.area.y + 18));
  if (!cv::imwrite(path, p.img)) cannotWrite(path);
}

void usage(const char* argv0, std::FILE* to) {
  std::fprintf(to,
               "usage: %s [--identities N (300)] [--samples M (6)] [--seed S (1)] [--threads T (4)]\n"
               "          [--settings easy,realistic,hard] [--out DIR (vein_accuracy_out)] [--save DIR]\n"
               "Measures the vein features on synthetic fingers (not on real ones): samples 1 and 2 enrol,\n"
               "the rest verify; FTA, FTE, FNMR, FRR and FAR per security level with Wilson 95%% intervals.\n\n%s",
               argv0, synth::kVariationHelp);
}

}  // namespace

int main(int argc, char** argv) {
  int identities = 300;
  int samples = 6;
  int threads = 4;
  uint64_t seed = 1;
  std::string save;
  std::string out = "vein_accuracy_out";
  std::vector<synth::Variation> settings = {synth::Variation::Easy, synth::Variation::Realistic,
                                            synth::Variation::Hard};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--identities") {
      identities = std::atoi(next().c_str());
    } else if (a == "--samples") {
      samples = std::atoi(next().c_str());
    } else if (a == "--seed") {
      seed = std::strtoull(next().c_str(), nullptr, 10);
    } else if (a == "--threads") {
      threads = std::atoi(next().c_str());
    } else if (a == "--save") {
      save = next();
    } else if (a == "--out") {
      out = next();
    } else if (a == "--settings") {
      settings.clear();
      std::string list = next() + ",";
      for (size_t p = 0, q; (q = list.find(',', p)) != std::string::npos; p = q + 1) {
        const std::string name = list.substr(p, q - p);
        if (name == "easy")
          settings.push_back(synth::Variation::Easy);
        else if (name == "realistic")
          settings.push_back(synth::Variation::Realistic);
        else if (name == "hard")
          settings.push_back(synth::Variation::Hard);
        else if (!name.empty()) {
          std::fprintf(stderr, "vein_accuracy: unknown setting '%s'\n", name.c_str());
          return 2;
        }
      }
    } else if (a == "--help" || a == "-h") {
      usage(argv[0], stdout);
      return 0;
    } else {
      usage(argv[0], stderr);
      return 2;
    }
  }
  if (identities < 2 || samples < kEnrolSamples + 1 || threads < 1 || settings.empty()) {
    std::fprintf(stderr, "vein_accuracy: needs at least 2 identities, 3 samples, 1 thread and one setting\n");
    return 2;
  }
  ::mkdir(out.c_str(), 0755);
  if (!save.empty()) ::mkdir(save.c_str(), 0755);

  std::printf(
      "SYNTHETIC finger-vein accuracy (generated fingers, not real ones): %d identities x %d samples, "
      "seed %llu\n",
      identities, samples, static_cast<unsigned long long>(seed));
  std::printf(
      "samples 1-2 enrol (second >= %d), samples 3-%d verify; a match needs score > threshold; "
      "95%% intervals: Wilson score\n",
      kEnrolThreshold, samples);
  std::vector<Result> results;
  for (synth::Variation v : settings) {
    results.push_back(measure(v, identities, samples, seed, threads, save));
    printResult(results.back());
    writeScores(out + "/vein_scores_" + results.back().setting + ".csv", results.back());
    drawHistogram(out + "/vein_hist_" + results.back().setting + ".png", results.back());
    std::fflush(stdout);
  }
  writeRates(out + "/vein_rates.csv", results);
  drawDet(out + "/vein_det.png", results);
  if (!g_written) return 1;
  std::printf("\nwritten: %s/vein_rates.csv, vein_scores_<setting>.csv, vein_hist_<setting>.png, vein_det.png\n",
              out.c_str());
  return 0;
}
