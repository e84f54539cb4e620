// Measures how well the engine with a given pair of model files tells faces apart, on the
// people kept out of the model's training (held-out identities), one pair of pictures at a
// time (single pairs, not the control's verdict over 3 x 3 pairs: face-verify-rates measures
// that): genuine and impostor score distributions, the equal error rate, and the false
// accept / false reject rates with their counts and 95% Wilson intervals at the liveness-match
// threshold 0.82, at a page's verification threshold (a score equal to a threshold is
// accepted; 0.65 unless --page-threshold says otherwise) and at 0.70 to 0.90. Pairs share
// pictures and people, so the intervals are narrower than the truth.
//
// usage: mienmatch_accuracy DATA_DIR MODEL_DIR [--page-threshold T] [--training] [--verbose] [--out DIR]
//   --training  measure on the training subjects instead (shows over-fitting)
//   --verbose   also list the lowest genuine and the highest impostor pairs
//   --out DIR   where the score files go (default: the current folder):
//               mienmatch_scores.csv (every pair: kind, score, its Gabor and LBP halves, the
//               two faces), mienmatch_histograms.png and mienmatch_det.png
#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "faceset.h"
#include "mien_internal.h"
#include "score_plots.h"
#include "wilson.h"

using namespace mienmatch;
using namespace mienmatch::tools;

namespace {

const char kUsage[] =
    "usage: mienmatch_accuracy DATA_DIR MODEL_DIR [--page-threshold T] [--training] [--verbose] [--out DIR]\n"
    "Scores every pair of faces of the held-out people (never seen by the model's training) with the\n"
    "face-matching model in MODEL_DIR, one pair at a time, and prints the score distributions, the\n"
    "equal error rate and false accepts / false rejects with counts and 95% Wilson intervals.\n"
    "  --page-threshold T  one more threshold to report (default 0.65)\n"
    "  --training          measure on the people the model learnt from instead (shows over-fitting)\n"
    "  --verbose           also list the lowest genuine and the highest impostor pairs\n"
    "  --out DIR           writes mienmatch_scores.csv, mienmatch_histograms.png and mienmatch_det.png\n"
    "                      (DET curve with the thresholds 0.70 to 0.90 marked) into DIR (default .)\n";

struct Rates {
  double far, frr;
};

Rates RatesAt(const std::vector<float>& gen, const std::vector<float>& imp, double t) {
  size_t fr = 0, fa = 0;
  for (float s : gen) fr += double(s) < t;
  for (float s : imp) fa += double(s) >= t;
  return {imp.empty() ? 0.0 : double(fa) / imp.size(), gen.empty() ? 0.0 : double(fr) / gen.size()};
}

void PrintHistogram(const char* name, const std::vector<float>& v) {
  int bins[20] = {0};
  for (float s : v) bins[std::min(19, std::max(0, int(s * 20.0f)))]++;
  std::printf("%s scores (%zu pairs):\n", name, v.size());
  for (int b = 0; b < 20; ++b) {
    if (!bins[b]) continue;
    std::printf("  [%.2f, %.2f) %6d %5.1f%%\n", b / 20.0, (b + 1) / 20.0, bins[b], 100.0 * bins[b] / v.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  double pageThreshold = 0.65;
  bool training = false, verbose = false;
  std::string outDir = ".";
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--page-threshold" && i + 1 < argc)
      pageThreshold = std::atof(argv[++i]);
    else if (a == "--training")
      training = true;
    else if (a == "--verbose")
      verbose = true;
    else if (a == "--out" && i + 1 < argc)
      outDir = argv[++i];
    else
      pos.push_back(a);
  }
  if (pos.size() != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<AlignedFace> faces;
  std::string err;
  if (!LoadAlignedFaces(pos[0], &faces, &err)) {
    std::fprintf(stderr, "mienmatch_accuracy: %s\n", err.c_str());
    return 1;
  }
  const int rc = api::InitFeatExtract(pos[1].c_str(), 0, 0);
  if (rc != 0) {
    std::fprintf(stderr, "mienmatch_accuracy: InitFeatExtract(%s) = %d\n", pos[1].c_str(), rc);
    return 1;
  }
  api::SetScorePrintout(false);
  const int bound = api::GetFeatureLen_compress();
  std::vector<const AlignedFace*> set;
  std::vector<std::vector<uint8_t>> records;
  for (const auto& f : faces) {
    if (f.heldOut == training) continue;
    std::vector<uint8_t> rec(bound);
    if (api::ExtracFeature_compress(rec.data(), nullptr, f.pixels.data()) != 0) {
      std::fprintf(stderr, "mienmatch_accuracy: extraction failed for %s\n", f.image.c_str());
      return 1;
    }
    set.push_back(&f);
    records.push_back(std::move(rec));
  }
  std::vector<std::vector<float>> vecs(records.size(), std::vector<float>(api::GetFeatureLen()));
  for (size_t i = 0; i < records.size(); ++i) api::UnCompressFeature(vecs[i].data(), records[i].data());
  std::vector<float> gen, imp, genOrl, impOrl, genG, impG, genL, impL;
  std::vector<std::pair<float, std::string>> worstGen, worstImp;
  std::vector<ScoredPair> pairs;
  for (size_t i = 0; i < set.size(); ++i)
    for (size_t j = i + 1; j < set.size(); ++j) {
      float s = 0.0f;
      if (api::ComputSimScore_compress(&s, records[i].data(), records[j].data()) != 0) {
        std::fprintf(stderr, "mienmatch_accuracy: score failed\n");
        return 1;
      }
      const bool same = set[i]->subject == set[j]->subject;
      (same ? gen : imp).push_back(s);
      (same ? worstGen : worstImp).push_back({same ? s : -s, set[i]->image + " " + set[j]->image});
      const ScoreParts p = FusedScore(vecs[i].data(), vecs[j].data(), api::GetFeatureLen() - 200);
      (same ? genG : impG).push_back(p.g);
      (same ? genL : impL).push_back(p.l);
      pairs.push_back({same, s, {p.g, p.l}, set[i]->image, set[j]->image});
      if (set[i]->subject.rfind("orl/", 0) == 0 && set[j]->subject.rfind("orl/", 0) == 0)
        (same ? genOrl : impOrl).push_back(s);
    }
  std::set<std::string> people;
  for (const AlignedFace* f : set) people.insert(f->subject);
  std::printf("%s identities (%s), single pairs: %zu people, %zu faces, N = %d, record buffer %d bytes\n",
              training ? "training" : "held-out",
              training ? "the model learnt from them" : "never seen by the model's training", people.size(), set.size(),
              api::GetFeatureLen() - 200, bound);
  PrintHistogram("genuine", gen);
  PrintHistogram("impostor", imp);

  auto eer = [](const std::vector<float>& g, const std::vector<float>& im, double* at) {
    std::vector<float> all(g);
    all.insert(all.end(), im.begin(), im.end());
    std::sort(all.begin(), all.end());
    double best = 2.0, value = 1.0;
    for (float t : all) {
      const Rates r = RatesAt(g, im, t);
      const double gap = std::abs(r.far - r.frr);
      if (gap < best) {
        best = gap;
        value = (r.far + r.frr) / 2.0;
        *at = t;
      }
    }
    return value;
  };
  double at = 0.0, atOrl = 0.0;
  const double e = eer(gen, imp, &at);
  const double eOrl = eer(genOrl, impOrl, &atOrl);
  std::printf("EER %.2f%% at threshold %.4f (ORL pairs only: %.2f%% at %.4f)\n", 100 * e, at, 100 * eOrl, atOrl);
  double atG = 0.0, atL = 0.0;
  const double eG = eer(genG, impG, &atG), eL = eer(genL, impL, &atL);
  std::printf("EER of the halves alone: Gabor %.2f%%, LBP %.2f%%\n", 100 * eG, 100 * eL);
  auto counted = [&](const char* prefix, double t) {
    const Rates r = RatesAt(gen, imp, t);
    const long fa = std::lround(r.far * imp.size()), fr = std::lround(r.frr * gen.size());
    std::printf("%s%.2f: FAR %s, FRR %s\n", prefix, t, sentrova_tools::RateText(fa, long(imp.size()), 2).c_str(),
                sentrova_tools::RateText(fr, long(gen.size()), 1).c_str());
  };
  for (double t : {0.82, pageThreshold}) counted("threshold ", t);
  std::printf("threshold table (impostor pairs accepted, genuine pairs refused; 95%% Wilson intervals):\n");
  for (int k = 60; k <= 95; k += (k >= 70 && k < 90) ? 2 : 5) counted("  ", k / 100.0);
  if (verbose) {
    std::sort(worstGen.begin(), worstGen.end());
    std::sort(worstImp.begin(), worstImp.end());
    std::printf("lowest genuine pairs:\n");
    for (size_t i = 0; i < std::min<size_t>(15, worstGen.size()); ++i)
      std::printf("  %.4f %s\n", worstGen[i].first, worstGen[i].second.c_str());
    std::printf("highest impostor pairs:\n");
    for (size_t i = 0; i < std::min<size_t>(10, worstImp.size()); ++i)
      std::printf("  %.4f %s\n", -worstImp[i].first, worstImp[i].second.c_str());
  }
  api::UnInitialFeatExtract(0, 0);
  const std::string which = training ? "training" : "held-out";
  const std::string csv = outDir + "/mienmatch_scores.csv", hist = outDir + "/mienmatch_histograms.png",
                    det = outDir + "/mienmatch_det.png";
  std::string why;
  if (!WriteScoresCsv(csv, pairs, {"gabor", "lbp"}, &why) ||
      !DrawHistograms(hist, "MienMatch scores, " + which + " identities, single pairs", gen, imp, &why) ||
      !DrawDetCurve(det, "MienMatch DET curve, " + which + " identities, single pairs", gen, imp, &why,
                    {0.70, 0.75, 0.80, 0.82, 0.85, 0.90})) {
    std::fprintf(stderr, "mienmatch_accuracy: %s\n", why.c_str());
    return 1;
  }
  std::fprintf(stderr, "mienmatch_accuracy: wrote %s, %s and %s\n", csv.c_str(), hist.c_str(), det.c_str());
  return 0;
}
