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
//                        [--csv FILE] [--plots DIR] [--verbose]
// --models defaults to the libraries' model folder ($SENTROVA_SYSTEM_DIR or the install's),
// --data to $SENTROVA_DATA_DIR (the build tree's copy: the build's data folder).
// --csv writes one line per attempt (its verdicts and counts); --plots draws histograms
// of the per-attempt evidence (blink events, border and dark ratios) as PNG files;
// --verbose prints the counts of every attempt judged wrongly (to standard error).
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

// 95% Wilson score interval of k successes in n.
void wilson(int k, int n, double& lo, double& hi) {
  if (n == 0) {
    lo = 0, hi = 1;
    return;
  }
  const double z = 1.959963984540054, p = double(k) / n, z2 = z * z;
  const double c = (p + z2 / (2 * n)) / (1 + z2 / n);
  const double h = z * std::sqrt(p * (1 - p) / n + z2 / (4.0 * n * n)) / (1 + z2 / n);
  lo = std::max(0.0, c - h), hi = std::min(1.0, c + h);
}

std::string shareText(const Share& s) {
  double lo, hi;
  wilson(s.k, s.n, lo, hi);
  char b[64];
  std::snprintf(b, sizeof b, "%5.1f%% [%3.0f-%3.0f] %3d", 100.0 * s.k / std::max(1, s.n), 100 * lo, 100 * hi, s.n);
  return b;
}

// Histograms of one value for several groups, side by side per bin, as a PNG.
bool drawHistogram(const std::string& path, const std::string& title,
                   const std::vector<std::pair<std::string, std::vector<double>>>& groups, double lo, double hi,
                   int bins) {
  const int W = 900, H = 420, left = 60, right = 20, top = 50, bottom = 60;
  cv::Mat img(H, W, CV_8UC3, cv::Scalar(255, 255, 255));
  const cv::Scalar colours[] = {{40, 160, 40}, {40, 40, 200}, {200, 80, 40}, {0, 140, 220}, {160, 40, 160},
                                {120, 120, 0},  {90, 90, 90}};
  std::vector<std::vector<double>> share(groups.size(), std::vector<double>(size_t(bins), 0.0));
  double top1 = 1e-9;
  for (size_t g = 0; g < groups.size(); ++g) {
    for (double v : groups[g].second) {
      int b = int(std::floor((v - lo) / (hi - lo) * bins));
      share[g][size_t(std::clamp(b, 0, bins - 1))] += 1.0 / std::max<size_t>(1, groups[g].second.size());
    }
    for (double s : share[g]) top1 = std::max(top1, s);
  }
  const double bw = double(W - left - right) / bins;
  for (int b = 0; b < bins; ++b)
    for (size_t g = 0; g < groups.size(); ++g) {
      double x0 = left + b * bw + g * bw / groups.size(), x1 = x0 + bw / groups.size() - 1;
      double y = top + (H - top - bottom) * (1 - share[g][size_t(b)] / top1);
      cv::rectangle(img, cv::Point(int(x0), int(y)), cv::Point(int(x1), H - bottom), colours[g % 7], cv::FILLED);
    }
  cv::line(img, {left, H - bottom}, {W - right, H - bottom}, cv::Scalar(0, 0, 0));
  cv::line(img, {left, top}, {left, H - bottom}, cv::Scalar(0, 0, 0));
  for (int t = 0; t <= 4; ++t) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", lo + (hi - lo) * t / 4);
    cv::putText(img, b, {int(left + (W - left - right) * t / 4.0) - 10, H - bottom + 20}, cv::FONT_HERSHEY_SIMPLEX, 0.45,
                cv::Scalar(0, 0, 0));
    std::snprintf(b, sizeof b, "%.2f", top1 * (4 - t) / 4);
    cv::putText(img, b, {5, top + (H - top - bottom) * t / 4 + 5}, cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(0, 0, 0));
  }
  cv::putText(img, title, {left, 25}, cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 0, 0));
  for (size_t g = 0; g < groups.size(); ++g) {
    int x = left + int(g) * 120;
    cv::rectangle(img, cv::Point(x, H - 25), cv::Point(x + 12, H - 13), colours[g % 7], cv::FILLED);
    cv::putText(img, groups[g].first, {x + 16, H - 14}, cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(0, 0, 0));
  }
  return cv::imwrite(path, img);
}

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
    if (!std::strcmp(argv[i], "--verbose")) verbose = true;
    else if (value && !std::strcmp(argv[i], "--models")) models = argv[++i];
    else if (value && !std::strcmp(argv[i], "--data")) data = argv[++i];
    else if (value && !std::strcmp(argv[i], "--per-subject")) perSubject = std::max(1, std::atoi(argv[++i]));
    else if (value && !std::strcmp(argv[i], "--threads")) threads = std::max(1, std::atoi(argv[++i]));
    else if (value && !std::strcmp(argv[i], "--csv")) csvPath = argv[++i];
    else if (value && !std::strcmp(argv[i], "--plots")) plotDir = argv[++i];
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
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
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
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
            DetectAliveStatus(h[lv], 500 + cur.cameraFrame, i == 0, &hint, &flag, &st, cur.grey.data,
                              prev.grey.data, 640, 480, e, f, cur.normFace.data, 112, 144, lv + 1, nullptr);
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
                             job.src->name.c_str(), KindName(job.kind), LightName(job.light),
                             ConditionName(job.cond), lv + 1, st, ss.n, ss.blinkEvents, ss.combinedEvents,
                             ss.motionEvents, ss.borderRatio, ss.brightRatio, ss.darkRatio, ss.textureRatio,
                             ss.eyeRatio, ss.frameRatio);
              }
            }
            all = all && done[lv];
          }
          prev = std::move(cur);
          if (all) break;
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
  std::printf("%zu held-out faces (%d per subject), %zu attempts. Share judged rightly (live accepted, attack "
              "refused): percent [95%% interval] attempts\n",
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
  }

  if (!csvPath.empty()) {
    std::FILE* f = std::fopen(csvPath.c_str(), "w");
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", csvPath.c_str());
      return 1;
    }
    std::fprintf(f, "face,kind,light,condition,seed");
    for (int lv = 1; lv <= 4; ++lv) std::fprintf(f, ",status_l%d,frames_l%d,blinks_l%d,combined_l%d", lv, lv, lv, lv);
    std::fprintf(f, ",border_ratio,dark_ratio,bright_ratio,texture_ratio,eye_ratio,frame_ratio,still_pairs,"
                    "false_blinks\n");
    for (size_t j = 0; j < jobs.size(); ++j) {
      const Attempt& a = attempts[j];
      std::fprintf(f, "%s,%s,%s,%s,%u", jobs[j].src->name.c_str(), KindName(jobs[j].kind), LightName(jobs[j].light),
                   ConditionName(jobs[j].cond), jobs[j].seed);
      for (int lv = 0; lv < 4; ++lv) std::fprintf(f, ",%d,%d,%d,%d", a.status[lv], a.frames[lv], a.blinks[lv], a.combined[lv]);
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
    bool ok = drawHistogram(plotDir + "/blinks_level1.png", "blink events per attempt, level 1",
                            groups([](const Attempt& a) { return double(a.blinks[0]); }), 0, 12, 12) &&
              drawHistogram(plotDir + "/blinks_level4.png", "blink events per attempt, level 4",
                            groups([](const Attempt& a) { return double(a.blinks[3]); }), 0, 12, 12) &&
              drawHistogram(plotDir + "/border_ratio.png", "border ratio per attempt",
                            groups([](const Attempt& a) { return double(a.border); }), 0, 1, 20) &&
              drawHistogram(plotDir + "/false_blinks.png", "false blinks per still pair, per attempt",
                            groups([](const Attempt& a) {
                              return a.stillPairs ? double(a.stillHits) / double(a.stillPairs) : 0.0;
                            }),
                            0, 0.2, 20);
    if (!ok) {
      std::fprintf(stderr, "cannot write the plots into %s\n", plotDir.c_str());
      return 1;
    }
  }
  return 0;
}
