// Accuracy of the vein features on synthetic fingers: extracts a feature from every sample
// of every identity, scores every pair, and prints the genuine and impostor score
// distributions and the false accept / false reject rates at the security-level thresholds
// (a match needs a score above the threshold) and at the enrolment threshold (a second
// sample needs a score of at least the threshold).
//
//   vein_accuracy [--identities N] [--samples M] [--seed S] [--save DIR]
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "feature.h"
#include "match.h"
#include "synth_finger.h"

using namespace digivas;

namespace {

struct Stats {
  std::vector<int> hist = std::vector<int>(128, 0);
  long total = 0;
  void add(int s) {
    ++hist[static_cast<size_t>(std::clamp(s, 0, 127))];
    ++total;
  }
  long above(int t) const {  // scores > t
    long n = 0;
    for (int s = t + 1; s < 128; ++s) n += hist[static_cast<size_t>(s)];
    return n;
  }
  int min() const {
    for (int s = 0; s < 128; ++s)
      if (hist[static_cast<size_t>(s)]) return s;
    return -1;
  }
  int max() const {
    for (int s = 127; s >= 0; --s)
      if (hist[static_cast<size_t>(s)]) return s;
    return -1;
  }
  double mean() const {
    double sum = 0;
    for (int s = 0; s < 128; ++s) sum += static_cast<double>(s) * hist[static_cast<size_t>(s)];
    return total ? sum / static_cast<double>(total) : 0.0;
  }
};

void printHistogram(const char* name, const Stats& st) {
  std::printf("%s pairs: %ld  min %d  mean %.1f  max %d\n", name, st.total, st.min(), st.mean(), st.max());
  for (int lo = 0; lo < 128; lo += 8) {
    long n = 0;
    for (int s = lo; s < lo + 8; ++s) n += st.hist[static_cast<size_t>(s)];
    if (n == 0) continue;
    std::printf("  %3d..%3d %7ld\n", lo, lo + 7, n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int identities = 20;
  int samples = 5;
  uint64_t seed = 1;
  std::string save;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--identities") identities = std::atoi(next());
    else if (a == "--samples") samples = std::atoi(next());
    else if (a == "--seed") seed = std::strtoull(next(), nullptr, 10);
    else if (a == "--save") save = next();
    else {
      std::fprintf(stderr, "usage: %s [--identities N] [--samples M] [--seed S] [--save DIR]\n", argv[0]);
      return 2;
    }
  }
  if (identities < 1 || samples < 1) return 2;

  struct Entry {
    int identity;
    PreparedFeature feature;
  };
  std::vector<Entry> entries;
  int failures[8] = {0};
  long ones1 = 0, ones2 = 0;
  for (int id = 0; id < identities; ++id) {
    const synth::Finger finger(seed * 1000003ull + static_cast<uint64_t>(id));
    for (int s = 0; s < samples; ++s) {
      const cv::Mat picture = finger.sample(s);
      if (!save.empty()) {
        const std::string base = save + "/finger" + std::to_string(id) + "_" + std::to_string(s);
        cv::imwrite(base + ".png", picture);
        ExtractionStages st;
        cv::Mat m1, m2;
        ExtractVeinMaps(picture, m1, m2, &st);
        if (!st.curve1.empty()) {
          cv::imwrite(base + "_aligned.png", st.aligned);
          cv::imwrite(base + "_mask.png", st.mask * 255);
          cv::imwrite(base + "_curve1.png", st.curve1);
          cv::imwrite(base + "_curve2.png", st.curve2);
          cv::Mat big1, big2;
          cv::resize(m1 * 255, big1, cv::Size(), 4, 4, cv::INTER_NEAREST);
          cv::resize(m2 * 255, big2, cv::Size(), 4, 4, cv::INTER_NEAREST);
          cv::imwrite(base + "_map1.png", big1);
          cv::imwrite(base + "_map2.png", big2);
        }
      }
      uint8_t record[kFeatureBytes];
      const int rc = ExtractVeinFeature(picture, record);
      if (rc != 0) {
        ++failures[std::clamp(-rc, 0, 7)];
        continue;
      }
      {
        uint8_t plain[kFeatureBytes], a[kMapCells], b[kMapCells];
        DecipherFeature(record, plain);
        UnpackVeinMaps(plain, a, b);
        for (int c = 0; c < kMapCells; ++c) {
          ones1 += a[c];
          ones2 += b[c];
        }
      }
      Entry e;
      e.identity = id;
      PrepareFeature(record, e.feature);
      entries.push_back(e);
    }
  }
  std::printf("synthetic fingers: %d identities x %d samples, seed %llu\n", identities, samples,
              static_cast<unsigned long long>(seed));
  std::printf("features: %zu made; refused: %d too little vein, %d too much vein, %d askew\n", entries.size(),
              failures[1], failures[2], failures[4]);

  if (!entries.empty())
    std::printf("vein cells per map: map 1 %.0f, map 2 %.0f of %d\n", static_cast<double>(ones1) / entries.size(),
                static_cast<double>(ones2) / entries.size(), kMapCells);
  Stats genuine, impostor;
  double termSum[2][2] = {{0, 0}, {0, 0}};
  for (size_t i = 0; i < entries.size(); ++i) {
    for (size_t j = i + 1; j < entries.size(); ++j) {
      const int s = ScorePrepared(entries[j].feature, entries[i].feature);
      const bool same = entries[i].identity == entries[j].identity;
      (same ? genuine : impostor).add(s);
      const PreparedFeature& p = entries[j].feature;
      const PreparedFeature& q = entries[i].feature;
      const double t1 = 127.0 * (OverlapSimilarity(q.map1, p.map1) + OverlapSimilarity(p.map1, q.map1));
      const double t2 = 127.0 * (OverlapSimilarity(q.map2, p.map2) + OverlapSimilarity(p.map2, q.map2));
      termSum[same ? 0 : 1][0] += t1;
      termSum[same ? 0 : 1][1] += t2;
    }
  }
  std::printf("mean map terms: genuine %.1f / %.1f, impostor %.1f / %.1f\n",
              genuine.total ? termSum[0][0] / genuine.total : 0.0, genuine.total ? termSum[0][1] / genuine.total : 0.0,
              impostor.total ? termSum[1][0] / impostor.total : 0.0, impostor.total ? termSum[1][1] / impostor.total : 0.0);
  printHistogram("genuine", genuine);
  printHistogram("impostor", impostor);
  const int levels[5] = {72, 61, 62, 65, 70};
  std::printf("level threshold      FAR        FRR   (match: score > threshold)\n");
  for (int l = 0; l < 5; ++l) {
    const int t = levels[l];
    const double far = impostor.total ? static_cast<double>(impostor.above(t)) / static_cast<double>(impostor.total) : 0.0;
    const double frr = genuine.total ? 1.0 - static_cast<double>(genuine.above(t)) / static_cast<double>(genuine.total) : 0.0;
    std::printf("  %d      %3d   %9.6f  %9.6f\n", l, t, far, frr);
  }
  {
    const int t = 65;
    const double far = impostor.total ? static_cast<double>(impostor.above(t - 1)) / static_cast<double>(impostor.total) : 0.0;
    const double frr = genuine.total ? 1.0 - static_cast<double>(genuine.above(t - 1)) / static_cast<double>(genuine.total) : 0.0;
    std::printf("  enrol  %3d   %9.6f  %9.6f   (second sample: score >= threshold)\n", t, far, frr);
  }
  long gAbove85 = genuine.above(85);
  std::printf("genuine above 85: %.4f; impostor below 61: %.4f\n",
              genuine.total ? static_cast<double>(gAbove85) / static_cast<double>(genuine.total) : 0.0,
              impostor.total ? 1.0 - static_cast<double>(impostor.above(60)) / static_cast<double>(impostor.total) : 0.0);
  return 0;
}
