// Runs whole liveness attempts through the library's exports on the held-out faces and
// prints the verdicts: for every kind of sequence (live, photo, screen) and light
// (normal, dark, bright) the share judged live at each detection level 1 to 4.
// Time runs on an injected clock that advances one camera frame (66.667 ms) per call.
//
// Usage: nictora_measure [--models DIR] [--data DIR] [--per-subject N] [--threads N]
#include <atomic>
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
};

}  // namespace

int main(int argc, char** argv) {
  std::string models = SENTROVA_MODEL_DIR, data = SENTROVA_DATA_DIR;
  int perSubject = 1, threads = 6;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--models")) models = argv[i + 1];
    else if (!std::strcmp(argv[i], "--data")) data = argv[i + 1];
    else if (!std::strcmp(argv[i], "--per-subject")) perSubject = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--threads")) threads = std::max(1, std::atoi(argv[i + 1]));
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
            if (st != -1) {
              done[lv] = true;
              status[lv] = st;
            }
            all = all && done[lv];
          }
          prev = std::move(cur);
          if (all) break;
        }
        std::lock_guard<std::mutex> lock(mu);
        Tally& ty = tally[{int(job.kind), int(job.light)}];
        ty.runs++;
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
  return 0;
}
