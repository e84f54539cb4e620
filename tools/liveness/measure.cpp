// Runs whole liveness attempts through the library's exports on the held-out faces and
// prints the verdicts: for every kind of sequence (live, photo, screen) and light
// (normal, dark, bright) the share judged live at each detection level 1 to 4.
// Time runs on an injected clock that advances one camera frame (66.667 ms) per call.
//
// Usage: nictora_measure [--models DIR] [--data DIR] [--per-subject N] [--threads N] [--verbose]
// (--verbose prints the counts of every attempt judged wrongly)
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Nictora.h"
#include "liveness_fixtures.h"
#include "nictora_internal.h"
#include "platform/clock.h"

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
  uint32_t seed;
};

struct Tally {
  int live[4] = {0, 0, 0, 0};
  int notLive[4] = {0, 0, 0, 0};
  int undecided[4] = {0, 0, 0, 0};
  int runs = 0;
  // Per frame: raw blink results on pairs with and without an eye change, and eye-state
  // votes (positive = open) on open and closed eyes.
  long changePairs = 0, changeHits = 0, stillPairs = 0, stillHits = 0;
  long openFrames = 0, openVotes = 0, closedFrames = 0, closedVotes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string models = SENTROVA_MODEL_DIR, data = SENTROVA_DATA_DIR;
  int perSubject = 1, threads = 6;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const bool value = i + 1 < argc;
    if (!std::strcmp(argv[i], "--verbose")) verbose = true;
    else if (value && !std::strcmp(argv[i], "--models")) models = argv[++i];
    else if (value && !std::strcmp(argv[i], "--data")) data = argv[++i];
    else if (value && !std::strcmp(argv[i], "--per-subject")) perSubject = std::atoi(argv[++i]);
    else if (value && !std::strcmp(argv[i], "--threads")) threads = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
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
    for (Kind k : {Kind::Live, Kind::Photo, Kind::Screen})
      for (Light l : {Light::Normal, Light::Dark, Light::Bright}) jobs.push_back({s, k, l, seed++});

  ThreadClock clock;
  platform::setClockSource(&clock);
  std::map<std::pair<int, int>, Tally> tally;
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
        spec.frames = 200;
        spec.seed = job.seed;
        SequenceGenerator g(*job.src, spec);
        int status[4] = {-1, -1, -1, -1};
        bool done[4] = {false, false, false, false};
        Frame prev = g.frame(0);
        Tally local;
        for (int i = 0; i < spec.frames; ++i) {
          Frame cur = i == 0 ? prev : g.frame(i);
          tlsMicros += 66'667;
          NictoraEyeRecord e;
          std::memcpy(&e, cur.eyes, sizeof e);
          NictoraFaceRect f;
          std::memcpy(&f, cur.face, sizeof f);
          bool all = true;
          for (int lv = 0; lv < 4; ++lv) {
            if (done[lv]) continue;
            int32_t hint = -1, st = -1;
            uint8_t flag = 0;
            DetectAliveStatus(h[lv], 500 + i, i == 0, &hint, &flag, &st, cur.grey.data, prev.grey.data, 640, 480, e,
                              f, cur.normFace.data, 112, 144, lv + 1, nullptr);
            if (lv == 0 && i > 0) {
              // At level 1 the frame flag is the raw blink result of the pair.
              float d = std::fabs(cur.openness[0] - prev.openness[0]);
              if (d >= 0.5f) local.changePairs++, local.changeHits += flag;
              if (d == 0.0f && cur.openness[0] == 1.0f) local.stillPairs++, local.stillHits += flag;
            }
            if (st != -1) {
              done[lv] = true;
              status[lv] = st;
              bool wrong = (job.kind == Kind::Live) != (st == 0);
              if (verbose && wrong) {
                const nictora::LivenessSession& ss = static_cast<nictora::CBlinkDetection*>(h[lv])->session;
                std::lock_guard<std::mutex> lock(mu);
                std::printf("%s %s %s level %d: status %d after %d frames; blinks %d combined %d motion %d, "
                            "border %.3f bright %.3f dark %.3f texture %.3f eye %.3f\n",
                            job.src->name.c_str(), KindName(job.kind), LightName(job.light), lv + 1, st, ss.n,
                            ss.blinkEvents, ss.combinedEvents, ss.motionEvents, ss.borderRatio, ss.brightRatio,
                            ss.darkRatio, ss.textureRatio, ss.eyeRatio);
              }
            }
            all = all && done[lv];
          }
          if (job.kind != Kind::Photo && (cur.openness[0] == 1.0f || cur.openness[0] == 0.0f)) {
            nictora::EyeInput ei;
            for (int k = 0; k < 8; ++k) ei.v[k] = cur.eyes[k];
            double mean;
            bool vote = nictora::DetectEyeState(static_cast<nictora::CBlinkDetection*>(h[1]), cur.grey.data, 640, 480,
                                                ei, mean);
            if (cur.openness[0] == 1.0f) local.openFrames++, local.openVotes += vote;
            else local.closedFrames++, local.closedVotes += vote;
          }
          prev = std::move(cur);
          if (all) break;
        }
        std::lock_guard<std::mutex> lock(mu);
        Tally& ty = tally[{int(job.kind), int(job.light)}];
        ty.runs++;
        ty.changePairs += local.changePairs;
        ty.changeHits += local.changeHits;
        ty.stillPairs += local.stillPairs;
        ty.stillHits += local.stillHits;
        ty.openFrames += local.openFrames;
        ty.openVotes += local.openVotes;
        ty.closedFrames += local.closedFrames;
        ty.closedVotes += local.closedVotes;
        for (int lv = 0; lv < 4; ++lv) {
          if (status[lv] == 0) ty.live[lv]++;
          else if (status[lv] == -1) ty.undecided[lv]++;
          else ty.notLive[lv]++;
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
  std::printf("%zu held-out faces, %zu attempts; share judged live per level (1..4)\n", chosen.size(), jobs.size());
  std::printf("%-8s %-7s %5s  %-6s %-6s %-6s %-6s\n", "kind", "light", "runs", "L1", "L2", "L3", "L4");
  for (auto& [key, t] : tally) {
    std::printf("%-8s %-7s %5d ", KindName(Kind(key.first)), LightName(Light(key.second)), t.runs);
    for (int lv = 0; lv < 4; ++lv) std::printf(" %5.2f ", double(t.live[lv]) / t.runs);
    int und = t.undecided[0] + t.undecided[1] + t.undecided[2] + t.undecided[3];
    if (und) std::printf(" (undecided %d)", und);
    std::printf("\n");
  }
  std::printf("\nper frame: blink result on eye-change pairs / on still pairs; open vote on open / on closed eyes\n");
  for (auto& [key, t] : tally) {
    auto share = [](long a, long b) { return b ? double(a) / double(b) : 0.0; };
    std::printf("%-8s %-7s  blink %.3f (%ld) / %.4f (%ld)   open vote %.3f (%ld) / %.3f (%ld)\n",
                KindName(Kind(key.first)), LightName(Light(key.second)), share(t.changeHits, t.changePairs),
                t.changePairs, share(t.stillHits, t.stillPairs), t.stillPairs, share(t.openVotes, t.openFrames),
                t.openFrames, share(t.closedVotes, t.closedFrames), t.closedFrames);
  }
  return 0;
}
