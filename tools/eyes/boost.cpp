#include "boost.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace pupiltool {

double WeakValue(const pupil::WeakClassifier& weak, const Win& w) {
  Feature f;
  f.r[0] = weak.rects[0];
  f.r[1] = weak.rects[1];
  const double v = (featureValue(f, w) - weak.offset) * weak.scale;
  return weak.table[size_t(pupil::RoundClampIndex(v, int(weak.table.size()) - 1))];
}

double StageValue(const pupil::Stage& st, const Win& w) {
  double s = 0;
  for (const auto& wk : st.weaks) s += WeakValue(wk, w);
  return s;
}

std::vector<Feature> RandomFeatures(int W, int H, int count, std::mt19937& rng) {
  std::vector<Feature> out;
  auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  while (int(out.size()) < count) {
    const int type = rnd(0, 4);
    Feature f;
    if (type == 0 || type == 1) {  // two halves, +1 / -1
      const bool horiz = type == 0;
      const int uw = rnd(1, horiz ? W / 2 : W), uh = rnd(1, horiz ? H : H / 2);
      const int tw = horiz ? 2 * uw : uw, th = horiz ? uh : 2 * uh;
      if (tw > W || th > H) continue;
      const int x = rnd(0, W - tw), y = rnd(0, H - th);
      f.r[0] = {1, x, y, x + uw, y + uh};
      f.r[1] = horiz ? pupil::WeakRect{-1, x + uw, y, x + 2 * uw, y + uh}
                     : pupil::WeakRect{-1, x, y + uh, x + uw, y + 2 * uh};
    } else if (type == 2 || type == 3) {  // whole -1, middle third +3
      const bool horiz = type == 2;
      const int uw = rnd(1, horiz ? W / 3 : W), uh = rnd(1, horiz ? H : H / 3);
      const int tw = horiz ? 3 * uw : uw, th = horiz ? uh : 3 * uh;
      if (tw > W || th > H) continue;
      const int x = rnd(0, W - tw), y = rnd(0, H - th);
      f.r[0] = {-1, x, y, x + tw, y + th};
      f.r[1] =
          horiz ? pupil::WeakRect{3, x + uw, y, x + 2 * uw, y + uh} : pupil::WeakRect{3, x, y + uh, x + uw, y + 2 * uh};
    } else {  // whole -1, centre ninth +9
      const int uw = rnd(1, W / 3), uh = rnd(1, H / 3);
      const int x = rnd(0, W - 3 * uw), y = rnd(0, H - 3 * uh);
      f.r[0] = {-1, x, y, x + 3 * uw, y + 3 * uh};
      f.r[1] = {9, x + uw, y + uh, x + 2 * uw, y + 2 * uh};
    }
    out.push_back(f);
  }
  return out;
}

namespace {
int gThreads = 6;
}  // namespace

void SetThreadCount(int threads) { gThreads = std::max(1, threads); }

void ParallelFor(int n, const std::function<void(int, int)>& fn) {
  const int threads = gThreads;
  if (n < 64 || threads == 1) {
    fn(0, n);
    return;
  }
  std::vector<std::thread> ts;
  const int chunk = (n + threads - 1) / threads;
  for (int t = 0; t < threads; ++t) {
    const int b = t * chunk, e = std::min(n, b + chunk);
    if (b < e) ts.emplace_back(fn, b, e);
  }
  for (auto& t : ts) t.join();
}

namespace {
constexpr int kBins = 64;

struct Candidate {
  double z = 1e300;
  double offset = 0, scale = 0;
  int feature = -1;
};
}  // namespace

void BoostStage(const BoostSet& set, const std::vector<Feature>& pool, int featuresPerRound, std::mt19937& rng,
                pupil::Stage* stage, const std::function<bool(int)>& done, std::vector<double>* posW,
                std::vector<double>* negW) {
  const int np = int(set.pos.size()), nn = int(set.neg.size());
  std::vector<double> wp(static_cast<size_t>(np), 0.5 / std::max(np, 1)), wn(size_t(nn), 0.5 / std::max(nn, 1));
  if (posW && posW->size() == wp.size()) wp = *posW;
  if (negW && negW->size() == wn.size()) wn = *negW;
  std::vector<const Win*> all;
  for (auto& w : set.pos) all.push_back(&w);
  for (auto& w : set.neg) all.push_back(&w);
  const int n = int(all.size());
  while (!done(int(stage->weaks.size()))) {
    std::vector<int> feats(static_cast<size_t>(featuresPerRound));
    for (int& f : feats) f = std::uniform_int_distribution<int>(0, int(pool.size()) - 1)(rng);
    std::vector<Candidate> best(static_cast<size_t>(featuresPerRound));
    ParallelFor(featuresPerRound, [&](int b, int e) {
      std::vector<float> vals(static_cast<size_t>(n));
      std::vector<float> sub;
      for (int fi = b; fi < e; ++fi) {
        const Feature& f = pool[size_t(feats[size_t(fi)])];
        for (int i = 0; i < n; ++i) vals[size_t(i)] = float(featureValue(f, *all[size_t(i)]));
        sub.clear();
        for (int i = 0; i < n; i += std::max(1, n / 2000)) sub.push_back(vals[size_t(i)]);
        std::sort(sub.begin(), sub.end());
        const double lo = sub[sub.size() / 100], hi = sub[sub.size() - 1 - sub.size() / 100];
        if (!(hi > lo)) continue;
        const double scale = (kBins - 1) / (hi - lo);
        double hp[kBins] = {0}, hn[kBins] = {0};
        for (int i = 0; i < n; ++i) {
          const int bin = pupil::RoundClampIndex((double(vals[size_t(i)]) - lo) * scale, kBins - 1);
          if (i < np)
            hp[bin] += wp[size_t(i)];
          else
            hn[bin] += wn[size_t(i - np)];
        }
        double z = 0;
        for (int k = 0; k < kBins; ++k) z += std::sqrt(hp[k] * hn[k]);
        Candidate& c = best[size_t(fi)];
        c.z = z;
        c.offset = lo;
        c.scale = scale;
        c.feature = feats[size_t(fi)];
      }
    });
    Candidate c;
    for (const Candidate& b : best)
      if (b.feature >= 0 && b.z < c.z) c = b;
    if (c.feature < 0) break;
    pupil::WeakClassifier wk;
    wk.offset = c.offset;
    wk.scale = c.scale;
    wk.rectCount = 2;
    wk.rects = {pool[size_t(c.feature)].r[0], pool[size_t(c.feature)].r[1]};
    wk.lastBin = kBins - 1;
    double hp[kBins] = {0}, hn[kBins] = {0};
    std::vector<int> bins(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const double v = (featureValue(pool[size_t(c.feature)], *all[size_t(i)]) - wk.offset) * wk.scale;
      bins[size_t(i)] = pupil::RoundClampIndex(v, kBins - 1);
      if (i < np)
        hp[bins[size_t(i)]] += wp[size_t(i)];
      else
        hn[bins[size_t(i)]] += wn[size_t(i - np)];
    }
    const double eps = 1.0 / (4.0 * n);
    wk.table.resize(kBins);
    for (int k = 0; k < kBins; ++k)
      wk.table[size_t(k)] = std::max(-3.0, std::min(3.0, 0.5 * std::log((hp[k] + eps) / (hn[k] + eps))));
    double sum = 0;
    for (int i = 0; i < n; ++i) {
      const double h = wk.table[size_t(bins[size_t(i)])];
      if (i < np) {
        wp[size_t(i)] *= std::exp(-h);
        sum += wp[size_t(i)];
      } else {
        wn[size_t(i - np)] *= std::exp(h);
        sum += wn[size_t(i - np)];
      }
    }
    for (double& w : wp) w /= sum;
    for (double& w : wn) w /= sum;
    stage->weaks.push_back(std::move(wk));
    stage->weakCount = int32_t(stage->weaks.size());
  }
  if (posW) *posW = wp;
  if (negW) *negW = wn;
}

}  // namespace pupiltool
