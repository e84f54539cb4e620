// Runs whole liveness attempts through the library's exports on the held-out faces and
// prints, per webcam condition, light and kind of sequence, the share of attempts judged
// rightly at each detection level 1 to 4 (live accepted, attacks refused) with the
// number of attempts and a 95% Wilson interval, and the per-frame false-blink rate on
// still frame pairs. Time runs on an injected clock that advances by the camera frames
// between two analysed frames (66.667 ms each).
//
// Conditions run in normal and dark light, the clean sequences in over-bright light too.
//
// Usage: nictora_measure [--models DIR] [--data DIR] [--per-subject N] [--threads N]
//                        [--csv FILE] [--plots DIR] [--verbose] [--help]
// --models defaults to the libraries' model folder ($SENTROVA_SYSTEM_DIR or the install's),
// --data to $SENTROVA_DATA_DIR (the build tree's copy: the build's data folder).
// --csv writes one line per attempt (its verdicts and counts); --plots draws histograms
// of the per-attempt evidence (blink and combined events, border ratio, false blinks) and
// the share judged rightly per kind and level with its interval, as PNG files; --verbose
// prints the counts of every attempt judged wrongly (to standard error). Progress goes to
// standard error, about every 5% of the attempts.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Nictora.h"
#include "liveness_fixtures.h"
#include "nictora_internal.h"
#include "platform/clock.h"
#include "tool_folders.h"
#include "wilson.h"

using namespace nictora_fixtures;

namespace {

// Each worker thread keeps its own time, so attempts can run side by side.
thread_local int64_t tlsMicros = 1'000'000;
class ThreadClock final : public platform::ClockSource {
 public:
  int64_t nowMicros() override { return tlsMicros; }
  void sleepMicros(int64_t us) override { tlsMicros += us; }
};

struct Job {
  const FaceSource* src;
  Kind kind;
  Light light;
  Condition cond;
  uint32_t seed;
};

struct Attempt {
  int status[4] = {-1, -1, -1, -1};
  int frames[4] = {0, 0, 0, 0};
  int blinks[4] = {0, 0, 0, 0}, combined[4] = {0, 0, 0, 0};
  float border = 0, dark = 0, bright = 0, texture = 0, eye = 0, frameRatio = 0;
  long stillPairs = 0, stillHits = 0;
};

struct Share {
  int k = 0, n = 0;
};

// "k/n percent [interval]": the share judged rightly, its count and 95% Wilson interval.
std::string shareText(const Share& s) {
  const sentrova_tools::Interval ci = sentrova_tools::Wilson(s.k, s.n);
  char b[64];
  std::snprintf(b, sizeof b, "%3d/%-3d %5.1f%% [%3.0f-%3.0f]", s.k, s.n, 100.0 * s.k / std::max(1, s.n), 100 * ci.lo,
                100 * ci.hi);
  return b;
}

const cv::Scalar kColours[] = {{40, 160, 40},  {40, 40, 200}, {200, 80, 40}, {0, 140, 220},
                               {160, 40, 160}, {120, 120, 0}, {90, 90, 90}};

// The y axis of a share plot: gridlines and percent labels at a round step up to `top`, and
// the axis title above it.
void shareAxis(cv::Mat& img, int left, int right, int top, int bottom, double topShare, const std::string& title) {
  const int W = img.cols, H = img.rows;
  const double steps[] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.25, 0.5};
  double step = 1.0;
  for (double st : steps)
    if (topShare / st <= 6) {
      step = st;
      break;
    }
  for (int t = 0; t * step <= topShare + 1e-9; ++t) {
    const int y = int(top + (H - top - bottom) * (1 - t * step / topShare));
    cv::line(img, {left - 4, y}, {W - right, y}, cv::Scalar(225, 225, 225));
    char b[16];
    std::snprintf(b, sizeof b, "%g%%", 100 * t * step);
    cv::putText(img, b, {5, y + 5}, cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(0, 0, 0));
  }
  cv::putText(img, title, {left, top - 8}, cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(0, 0, 0));
}

void legend(cv::Mat& img, const std::vector<std::string>& names) {
  for (size_t g = 0; g < names.size(); ++g) {
    const int x = 60 + int(g) * 120, y = img.rows - 25;
    cv::rectangle(img, cv::Point(x, y), cv::Point(x + 12, y + 12), kColours[g % 7], cv::FILLED);
    cv::putText(img, names[g], {x + 16, y + 11}, cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(0, 0, 0));
  }
}

// Histograms of one value for several groups, side by side per bin, each bar the share of
// its group's attempts, as a PNG. With `counts` the value is a whole number and each bin holds
// one value from lo to hi, labelled under its middle (hi collects everything above);
// otherwise `bins` equal bins span [lo, hi] with the bin edges labelled.
bool drawHistogram(const std::string& path, const std::string& title,
                   const std::vector<std::pair<std::string, std::vector<double>>>& groups, double lo, double hi,
                   int bins, bool counts, const std::string& xTitle) {
  const int W = 900, H = 440, left = 60, right = 20, top = 60, bottom = 80;
  cv::Mat img(H, W, CV_8UC3, cv::Scalar(255, 255, 255));
  if (counts) bins = int(hi - lo) + 1;
  std::vector<std::vector<double>> share(groups.size(), std::vector<double>(size_t(bins), 0.0));
  double top1 = 1e-9;
  for (size_t g = 0; g < groups.size(); ++g) {
    for (double v : groups[g].second) {
      const int b = counts ? int(std::lround(v - lo)) : int(std::floor((v - lo) / (hi - lo) * bins));
      share[g][size_t(std::clamp(b, 0, bins - 1))] += 1.0 / std::max<size_t>(1, groups[g].second.size());
    }
    for (double s : share[g]) top1 = std::max(top1, s);
  }
  shareAxis(img, left, right, top, bottom, top1, "share of the kind's attempts");
  const double bw = double(W - left - right) / bins;
  for (int b = 0; b < bins; ++b)
    for (size_t g = 0; g < groups.size(); ++g) {
      double x0 = left + b * bw + 1 + g * (bw - 2) / groups.size(), x1 = x0 + (bw - 2) / groups.size() - 1;
      double y = top + (H - top - bottom) * (1 - share[g][size_t(b)] / top1);
      cv::rectangle(img, cv::Point(int(x0), int(y)), cv::Point(int(x1), H - bottom), kColours[g % 7], cv::FILLED);
    }
  cv::line(img, {left, H - bottom}, {W - right, H - bottom}, cv::Scalar(0, 0, 0));
  cv::line(img, {left, top}, {left, H - bottom}, cv::Scalar(0, 0, 0));
  char b[32];
  if (counts) {
    for (int k = 0; k < bins; ++k) {
      std::snprintf(b, sizeof b, k == bins - 1 ? "%g+" : "%g", lo + k);
      cv::putText(img, b, {int(left + (k + 0.5) * bw) - 6, H - bottom + 18}, cv::FONT_HERSHEY_SIMPLEX, 0.45,
                  cv::Scalar(0, 0, 0));
    }
  } else {
    for (int t = 0; t <= 4; ++t) {
      std::snprintf(b, sizeof b, "%g", lo + (hi - lo) * t / 4);
      cv::putText(img, b, {int(left + (W - left - right) * t / 4.0) - 10, H - bottom + 18}, cv::FONT_HERSHEY_SIMPLEX,
                  0.45, cv::Scalar(0, 0, 0));
    }
  }
  cv::putText(img, xTitle, {left + (W - left - right) / 2 - 4 * int(xTitle.size()), H - bottom + 40},
              cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(0, 0, 0));
  cv::putText(img, title, {left, 25}, cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 0, 0));
  std::vector<std::string> names;
  for (const auto& g : groups) names.push_back(g.first);
  legend(img, names);
  return cv::imwrite(path, img);
}

// The share judged rightly per kind (groups of bars) and level (bars), with the 95% Wilson
// interval of each drawn as a whisker and the attempt count under each group, as a PNG.
bool drawShares(const std::string& path, const std::string& title, const std::vector<std::string>& kinds,
                const std::vector<std::vector<Share>>& shares) {
  const int W = 900, H = 440, left = 60, right = 20, top = 60, bottom = 80, levels = 4;
  cv::Mat img(H, W, CV_8UC3, cv::Scalar(255, 255, 255));
  shareAxis(img, left, right, top, bottom, 1.0, "share judged rightly (live accepted, attack refused), 95% interval");
  const double gw = double(W - left - right) / kinds.size(), ph = H - top - bottom;
  auto y = [&](double v) { return int(top + ph * (1 - v)); };
  for (size_t k = 0; k < kinds.size(); ++k) {
    for (int lv = 0; lv < levels; ++lv) {
      const Share& s = shares[k][size_t(lv)];
      const double x0 = left + k * gw + 6 + lv * (gw - 12) / levels, x1 = x0 + (gw - 12) / levels - 2;
      const sentrova_tools::Interval ci = sentrova_tools::Wilson(s.k, s.n);
      cv::rectangle(img, cv::Point(int(x0), y(double(s.k) / std::max(1, s.n))), cv::Point(int(x1), y(0)),
                    kColours[size_t(lv)], cv::FILLED);
      const int xm = int((x0 + x1) / 2);
      cv::line(img, {xm, y(ci.lo)}, {xm, y(ci.hi)}, cv::Scalar(0, 0, 0));
      cv::line(img, {xm - 3, y(ci.lo)}, {xm + 3, y(ci.lo)}, cv::Scalar(0, 0, 0));
      cv::line(img, {xm - 3, y(ci.hi)}, {xm + 3, y(ci.hi)}, cv::Scalar(0, 0, 0));
    }
    char b[48];
    std::snprintf(b, sizeof b, "%s", kinds[k].c_str());
    cv::putText(img, b, {int(left + k * gw + 8), H - bottom + 18}, cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(0, 0, 0));
    std::snprintf(b, sizeof b, "n = %d", shares[k][0].n);
    cv::putText(img, b, {int(left + k * gw + 8), H - bottom + 36}, cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(0, 0, 0));
  }
  cv::line(img, {left, H - bottom}, {W - right, H - bottom}, cv::Scalar(0, 0, 0));
  cv::line(img, {left, top}, {left, H - bottom}, cv::Scalar(0, 0, 0));
  cv::putText(img, title, {left, 25}, cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 0, 0));
  legend(img, {"level 1", "level 2", "level 3", "level 4"});
  return cv::imwrite(path, img);
}

const char kUsage[] =
    "usage: nictora_measure [--models DIR] [--data DIR] [--per-subject N] [--threads N]\n"
    "                       [--csv FILE] [--plots DIR] [--verbose] [--help]\n"
    "Runs whole liveness attempts (200 frames at most, on an injected clock) through the library on\n"
    "the held-out faces (ORL s31-s40, Yale 09-10): live people and photo and screen attacks, in every\n"
    "webcam condition in normal and dark light and the clean condition in over-bright light, at\n"
    "detection levels 1 to 4. Prints the share judged rightly (live accepted, attack refused) per\n"
    "condition, light and kind, as count/attempts, percent and 95% Wilson interval, then the same\n"
    "over all conditions in normal and dark light. Progress goes to standard error.\n"
    "  --models DIR       the liveness models (default: the libraries' model folder)\n"
    "  --data DIR         the shared data folder (default: $SENTROVA_DATA_DIR)\n"
    "  --per-subject N    faces per held-out person (default 1: 1428 attempts)\n"
    "  --threads N        attempts run side by side (default 6); 4 threads take about 11 minutes\n"
    "  --csv FILE         one line per attempt: verdicts, frames, events per level and the ratios\n"
    "  --plots DIR        PNG histograms of blink and combined events, border ratio and false\n"
    "                     blinks per kind, and levels.png: the summary's shares with intervals\n"
    "  --verbose          the counts of every attempt judged wrongly (standard error)\n";

// The model folder (default: the libraries' own) and the data folder (--data, the setting or
// the build's); false, with the line saying what to give, when there is no data folder.
bool findFolders(std::string& models, std::string& data) {
  models = toolfolders::modelFolder(models);
  data = toolfolders::dataFolder(data);
  if (!data.empty()) return true;
  std::fputs(toolfolders::noDataFolder("nictora_measure", "--data DIR").c_str(), stderr);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string models, data, csvPath, plotDir;
  int perSubject = 1, threads = 6;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const bool value = i + 1 < argc;
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!std::strcmp(argv[i], "--verbose"))
      verbose = true;
    else if (value && !std::strcmp(argv[i], "--models"))
      models = argv[++i];
    else if (value && !std::strcmp(argv[i], "--data"))
      data = argv[++i];
    else if (value && !std::strcmp(argv[i], "--per-subject"))
      perSubject = std::max(1, std::atoi(argv[++i]));
    else if (value && !std::strcmp(argv[i], "--threads"))
      threads = std::max(1, std::atoi(argv[++i]));
    else if (value && !std::strcmp(argv[i], "--csv"))
      csvPath = argv[++i];
    else if (value && !std::strcmp(argv[i], "--plots"))
      plotDir = argv[++i];
    else {
      std::fprintf(stderr, "nictora_measure: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  if (!findFolders(models, data)) return 2;
  std::vector<std::string> paths;
  for (int k = 0; k < 5; ++k) paths.push_back(models + "/\\QuvoModel" + std::to_string(k) + ".dat");
  std::vector<FaceSource> faces = LoadFaces(data);
  std::map<std::string, int> taken;
  std::vector<const FaceSource*> chosen;
  for (const FaceSource& s : faces)
    if (HeldOut(s) && taken[s.subject]++ < perSubject) chosen.push_back(&s);
  std::vector<Job> jobs;
  uint32_t seed = 1000;
  for (const FaceSource* s : chosen)
    for (Condition c : kAllConditions)
      for (Light l : {Light::Normal, Light::Dark, Light::Bright}) {
        if (l == Light::Bright && c != Condition::Clean) continue;
        for (Kind k : kAllKinds) jobs.push_back({s, k, l, c, seed++});
      }
  std::vector<Attempt> attempts(jobs.size());

  ThreadClock clock;
  platform::setClockSource(&clock);
  std::mutex mu;
  std::atomic<size_t> next{0}, finished{0};
  std::atomic<bool> failed{false};
  std::fprintf(stderr, "nictora_measure: %zu attempts on %zu held-out faces, %d threads\n", jobs.size(), chosen.size(),
               threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      NictoraHandle h[4];
      for (auto& x : h)
        x = InitBlinkModel(paths[0].c_str(), paths[1].c_str(), paths[2].c_str(), paths[3].c_str(), paths[4].c_str());
      if (!h[0] || !h[1] || !h[2] || !h[3]) {
        failed = true;
        for (auto& x : h) ReleaseBlinkModel(x);
        return;
      }
      for (size_t j; (j = next++) < jobs.size();) {
        const Job& job = jobs[j];
        SequenceSpec spec;
        spec.kind = job.kind;
        spec.light = job.light;
        spec.condition = job.cond;
        spec.frames = 200;
        spec.seed = job.seed;
        SequenceGenerator g(*job.src, spec);
        Attempt& a = attempts[j];
        bool done[4] = {false, false, false, false};
        Frame prev = g.frame(0);
        for (int i = 0; i < spec.frames; ++i) {
          Frame cur = i == 0 ? prev : g.frame(i);
          tlsMicros += 66'667 * std::max(1, cur.cameraFrame - prev.cameraFrame);
          NictoraEyeRecord e;
          std::memcpy(&e, cur.eyes, sizeof e);
          NictoraFaceRect f;
          std::memcpy(&f, cur.face, sizeof f);
          bool all = true;
          for (int lv = 0; lv < 4; ++lv) {
            if (done[lv]) continue;
            int32_t hint = -1, st = -1;
            uint8_t flag = 0;
            DetectAliveStatus(h[lv], 500 + cur.cameraFrame, i == 0, &hint, &flag, &st, cur.grey.data, prev.grey.data,
                              640, 480, e, f, cur.normFace.data, 112, 144, lv + 1, nullptr);
            if (lv == 0 && i > 0) {
              // At level 1 the frame flag is the raw blink result of the pair: on still
              // pairs (no eye change shown) any result is a false blink.
              const bool still = IsPhoto(job.kind) || (cur.openness[0] == 1.0f && prev.openness[0] == 1.0f);
              if (still) a.stillPairs++, a.stillHits += flag;
            }
            if (st != -1) {
              done[lv] = true;
              a.status[lv] = st;
              const nictora::LivenessSession& ss = static_cast<nictora::CBlinkDetection*>(h[lv])->session;
              a.frames[lv] = ss.n;
              a.blinks[lv] = ss.blinkEvents;
              a.combined[lv] = ss.combinedEvents;
              if (lv == 3) {
                a.border = ss.borderRatio, a.dark = ss.darkRatio, a.bright = ss.brightRatio;
                a.texture = ss.textureRatio, a.eye = ss.eyeRatio, a.frameRatio = ss.frameRatio;
              }
              if (verbose && (job.kind == Kind::Live) != (st == 0)) {
                std::lock_guard<std::mutex> lock(mu);
                std::fprintf(stderr,
                             "%s %s %s %s level %d: status %d after %d frames; blinks %d combined %d motion %d, "
                             "border %.3f bright %.3f dark %.3f texture %.3f eye %.3f frame ratio %.3f\n",
                             job.src->name.c_str(), KindName(job.kind), LightName(job.light), ConditionName(job.cond),
                             lv + 1, st, ss.n, ss.blinkEvents, ss.combinedEvents, ss.motionEvents, ss.borderRatio,
                             ss.brightRatio, ss.darkRatio, ss.textureRatio, ss.eyeRatio, ss.frameRatio);
              }
            }
            all = all && done[lv];
          }
          prev = std::move(cur);
          if (all) break;
        }
        const size_t f = ++finished, step = std::max<size_t>(1, jobs.size() / 20);
        if (f % step == 0 || f == jobs.size()) {
          std::lock_guard<std::mutex> lock(mu);
          std::fprintf(stderr, "nictora_measure: %zu of %zu attempts (%zu%%)\n", f, jobs.size(), 100 * f / jobs.size());
        }
      }
      for (auto& x : h) ReleaseBlinkModel(x);
    });
  for (std::thread& t : pool) t.join();
  platform::setClockSource(nullptr);
  if (failed) {
    std::fprintf(stderr, "cannot load the models from %s\n", models.c_str());
    return 1;
  }

  auto right = [](const Job& j, int st) { return j.kind == Kind::Live ? st == 0 : st != 0 && st != -1; };
  std::printf(
      "%zu held-out faces (%d per subject), %zu attempts. Share judged rightly (live accepted, attack "
      "refused): judged rightly/attempts, percent [95%% Wilson interval]\n",
      chosen.size(), perSubject, jobs.size());
  // Per condition, light and kind.
  for (Condition c : kAllConditions)
    for (Light l : {Light::Normal, Light::Dark, Light::Bright}) {
      if (l == Light::Bright && c != Condition::Clean) continue;
      std::printf("\n%s, %s light\n%-11s %-24s %-24s %-24s %-24s %s\n", ConditionName(c), LightName(l), "kind",
                  "level 1", "level 2", "level 3", "level 4", "false blinks / still pairs");
      for (Kind k : kAllKinds) {
        Share s[4];
        long sp = 0, sh = 0;
        for (size_t j = 0; j < jobs.size(); ++j) {
          if (jobs[j].cond != c || jobs[j].light != l || jobs[j].kind != k) continue;
          for (int lv = 0; lv < 4; ++lv) s[lv].n++, s[lv].k += right(jobs[j], attempts[j].status[lv]);
          sp += attempts[j].stillPairs, sh += attempts[j].stillHits;
        }
        std::printf("%-11s", KindName(k));
        for (int lv = 0; lv < 4; ++lv) std::printf(" %-24s", shareText(s[lv]).c_str());
        std::printf(" %.4f (%ld)\n", sp ? double(sh) / sp : 0.0, sp);
      }
    }
  // Summary over all conditions, normal and dark light.
  std::printf("\nall conditions, normal and dark light\n%-11s %-24s %-24s %-24s %-24s %s\n", "kind", "level 1",
              "level 2", "level 3", "level 4", "false blinks / still pairs");
  std::vector<std::string> kindNames;
  std::vector<std::vector<Share>> overall;
  for (Kind k : kAllKinds) {
    Share s[4];
    long sp = 0, sh = 0;
    for (size_t j = 0; j < jobs.size(); ++j) {
      if (jobs[j].light == Light::Bright || jobs[j].kind != k) continue;
      for (int lv = 0; lv < 4; ++lv) s[lv].n++, s[lv].k += right(jobs[j], attempts[j].status[lv]);
      sp += attempts[j].stillPairs, sh += attempts[j].stillHits;
    }
    std::printf("%-11s", KindName(k));
    for (int lv = 0; lv < 4; ++lv) std::printf(" %-24s", shareText(s[lv]).c_str());
    std::printf(" %.4f (%ld)\n", sp ? double(sh) / sp : 0.0, sp);
    kindNames.push_back(KindName(k));
    overall.push_back({s[0], s[1], s[2], s[3]});
  }

  if (!csvPath.empty()) {
    std::FILE* f = std::fopen(csvPath.c_str(), "w");
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", csvPath.c_str());
      return 1;
    }
    std::fprintf(f, "face,kind,light,condition,seed");
    for (int lv = 1; lv <= 4; ++lv) std::fprintf(f, ",status_l%d,frames_l%d,blinks_l%d,combined_l%d", lv, lv, lv, lv);
    std::fprintf(f,
                 ",border_ratio,dark_ratio,bright_ratio,texture_ratio,eye_ratio,frame_ratio,still_pairs,"
                 "false_blinks\n");
    for (size_t j = 0; j < jobs.size(); ++j) {
      const Attempt& a = attempts[j];
      std::fprintf(f, "%s,%s,%s,%s,%u", jobs[j].src->name.c_str(), KindName(jobs[j].kind), LightName(jobs[j].light),
                   ConditionName(jobs[j].cond), jobs[j].seed);
      for (int lv = 0; lv < 4; ++lv)
        std::fprintf(f, ",%d,%d,%d,%d", a.status[lv], a.frames[lv], a.blinks[lv], a.combined[lv]);
      std::fprintf(f, ",%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%ld,%ld\n", a.border, a.dark, a.bright, a.texture, a.eye,
                   a.frameRatio, a.stillPairs, a.stillHits);
    }
    if (std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", csvPath.c_str());
      return 1;
    }
  }
  if (!plotDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(plotDir, ec);
    auto groups = [&](auto value) {
      std::vector<std::pair<std::string, std::vector<double>>> g;
      for (Kind k : kAllKinds) {
        g.push_back({KindName(k), {}});
        for (size_t j = 0; j < jobs.size(); ++j)
          if (jobs[j].kind == k) g.back().second.push_back(value(attempts[j]));
      }
      return g;
    };
    // Blink events are counted alike at every level (only the verdict rules differ); the
    // combined events (a blink the eye-state votes confirm) are counted at levels 2 to 4.
    bool ok =
        drawHistogram(plotDir + "/blinks.png", "blink events per attempt (counted alike at every level)",
                      groups([](const Attempt& a) { return double(a.blinks[0]); }), 0, 12, 0, true, "blink events") &&
        drawHistogram(plotDir + "/combined_events.png",
                      "combined events (blink with an eye-state change) per attempt, counted at levels 2 to 4",
                      groups([](const Attempt& a) { return double(a.combined[3]); }), 0, 12, 0, true,
                      "combined events") &&
        drawHistogram(plotDir + "/border_ratio.png", "border ratio per attempt",
                      groups([](const Attempt& a) { return double(a.border); }), 0, 1, 20, false,
                      "share of frames with a photo or screen edge") &&
        drawHistogram(
            plotDir + "/false_blinks.png", "false blinks per still pair, per attempt",
            groups([](const Attempt& a) { return a.stillPairs ? double(a.stillHits) / double(a.stillPairs) : 0.0; }), 0,
            0.2, 20, false, "false blinks / still frame pairs") &&
        drawShares(plotDir + "/levels.png", "all conditions, normal and dark light, held-out faces", kindNames,
                   overall);
    if (!ok) {
      std::fprintf(stderr, "cannot write the plots into %s\n", plotDir.c_str());
      return 1;
    }
  }
  return 0;
}
