// Builds the eye localiser's model stream from the face sets, as the search sees them in
// the boxes of the control's face detector: the trunk of both eye groups converted from the
// first stages of OpenCV's eye cascade; branch A trained for open eyes and branch B for
// closed and half-closed ones (the Yale "wink" and "sleepy" eyes and eyes closed by a drawn
// lid), each against the other state, in nested stages whose sums carry into the next;
// and the eye-pair cascade, whose first stage refuses the wrong pairs a search meets
// (eye and eyebrow, mouth corners, shifted pairs, background) and whose later stages rank.
//
//   pupilfinder_build_model --faces DIR --opencv-cascades DIR --out FILE [--holdout] [--folds K --leave-out I]
//                           [--threads N]
//
// --holdout leaves ORL subjects 31-40 and Yale subjects 09-10 out of training; --folds K
// --leave-out I leaves out the people of fold I of K (IdentityFold), for cross-validation.
// Beside FILE, FILE's name with .training in place of .bin lists the subjects trained on
// (one "set subject" a line). The model is the same byte for byte whatever --threads says.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>

#include "boost.h"
#include "cascade.h"
#include "face_data.h"
#include "search.h"
#include "search_prep.h"
#include "liveness_fixtures.h"
#include "help.h"

using namespace pupiltool;
using pupil::CascadeModel;
using pupil::Rect;
using pupil::Stage;
using pupil::WeakClassifier;

namespace {

constexpr int kWinW = 24, kWinH = 32;    // eye window
constexpr int kPairW = 28, kPairH = 16;  // eye-pair window
// Where OpenCV's 20 x 20 window sits in the eye window, per eye group: placed so that the
// merged detections are centred on the reference eyes of the face sets.
constexpr int kOx[2] = {1, 2}, kOy[2] = {5, 5};
// Windows whose centre lies farther than this from the (reachable) eye, in band pixels,
// are the second branch's negatives; those within 1.5 its positives.
constexpr double kNegativeDistance = 3.5;
// Weak classifiers per branch stage at most, randomly changed copies of each open-eyed
// face, and features tried per boosting round.
constexpr int kMaxWeak = 16, kAugment = 1, kFeatures = 400;
// Changed copies of each face with a real closed or half-closed eye (each also with a
// jittered box): the few real closed eyes are what the closed-eye branch must learn.
constexpr int kClosedAugment = 9;
// The share of the remaining positives each branch stage may refuse.
constexpr double kBranchRefuse = 0.0015;
// Candidate pairs whose worse eye is farther than this (in eye distances) are the pair
// cascade's negatives; those within 0.05 its positives.
constexpr double kPairNegativeError = 0.2;
// The pair test's operating point, chosen by grouped cross-validation over identities
// (pupilfinder_accuracy --cv 5 --pair-offsets): stage 0 refuses only pairs this far below the
// 0.3% quantile of the training true pairs, and the score's bias sits this far above the
// lower of the true pairs' 0.5% quantile and the wrong pairs' median. Of the margins that
// let the search take at least 99.5% of held-out true pairs in even, centre and side light,
// the most refusing ones with which the search still finds as many held-out eye pairs.
constexpr double kPairStage0Margin = 3.5, kPairBiasLift = 13.0;
constexpr int kTrunkStages = 4, kBranchAStages = 18, kBranchBStages = 17, kBranchB2Stages = 16, kPairStages = 34;

double elapsed(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct CvStump {
  int feature;
  double threshold, left, right;
};
struct CvStage {
  double threshold;
  std::vector<CvStump> stumps;
};
struct CvFeature {
  std::vector<std::array<double, 5>> rects;
};

bool readOpenCvCascade(const std::string& path, std::vector<CvStage>* stages, std::vector<CvFeature>* features,
                       std::string* licence) {
  cv::FileStorage fs(path, cv::FileStorage::READ);
  if (!fs.isOpened()) return false;
  cv::FileNode c = fs["cascade"];
  if (int(c["width"]) != 20 || int(c["height"]) != 20 || std::string(c["featureType"]) != "HAAR") return false;
  for (const cv::FileNode& s : c["stages"]) {
    CvStage st;
    st.threshold = double(s["stageThreshold"]);
    for (const cv::FileNode& w : s["weakClassifiers"]) {
      std::vector<double> in, leaf;
      w["internalNodes"] >> in;
      w["leafValues"] >> leaf;
      if (in.size() != 4 || leaf.size() != 2) return false;
      st.stumps.push_back({int(in[2]), in[3], leaf[0], leaf[1]});
    }
    stages->push_back(st);
  }
  for (const cv::FileNode& f : c["features"]) {
    if (!f["tilted"].empty() && int(f["tilted"]) != 0) return false;
    CvFeature cf;
    for (const cv::FileNode& r : f["rects"]) {
      std::vector<double> v;
      r >> v;
      if (v.size() != 5) return false;
      cf.rects.push_back({v[0], v[1], v[2], v[3], v[4]});
    }
    features->push_back(cf);
  }
  // The licence notice is the comment at the top of the file.
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t a = text.find("<!--"), b = text.find("-->");
  if (a != std::string::npos && b != std::string::npos && b > a) *licence = text.substr(a + 4, b - a - 4);
  return !stages->empty();
}

// A 33-entry nesting table of zeros: the stage starts from 0 whatever came before.
pupil::NestingTable zeroNesting() {
  pupil::NestingTable n;
  n.minimum = 0;
  n.scale = 1;
  n.lastIndex = 32;
  n.values.assign(33, 0.0);
  return n;
}

// One OpenCV stage as a stage of two-bin tables. OpenCV compares the feature divided by
// (inner area x inner deviation) with its threshold; this model divides by the deviation
// of the whole window, so the threshold is carried over as threshold x area x rho, rho
// being the typical ratio of the two deviations on eye windows.
Stage convertStage(const CvStage& cs, const std::vector<CvFeature>& feats, double rho, int side) {
  Stage st;
  st.threshold = cs.threshold;
  st.nesting = zeroNesting();
  const double area = 18.0 * 18.0;
  for (const CvStump& s : cs.stumps) {
    WeakClassifier w;
    const CvFeature& f = feats[size_t(s.feature)];
    for (const auto& r : f.rects) {
      pupil::WeakRect q;
      q.weight = int32_t(std::lround(r[4]));
      q.x0 = kOx[side] + int(r[0]);
      q.y0 = kOy[side] + int(r[1]);
      q.x1 = q.x0 + int(r[2]);
      q.y1 = q.y0 + int(r[3]);
      w.rects.push_back(q);
    }
    w.rectCount = int32_t(w.rects.size());
    const double t = s.threshold * area * rho;
    // Values at or above the threshold land in bin 1, those below in bin 0.
    w.scale = 1e6;
    w.offset = t - 0.5 / w.scale;
    w.lastBin = 1;
    w.table = {s.left, s.right};
    st.weaks.push_back(w);
  }
  st.weakCount = int32_t(st.weaks.size());
  return st;
}

CascadeModel makeCascade(int w, int h, std::vector<Stage> stages) {
  CascadeModel c;
  c.width = w;
  c.height = h;
  c.stages = std::move(stages);
  c.stageCount = int32_t(c.stages.size());
  return c;
}

CascadeModel mirrorCascade(const CascadeModel& c) {
  CascadeModel m = c;
  for (Stage& s : m.stages)
    for (WeakClassifier& w : s.weaks)
      for (pupil::WeakRect& r : w.rects) {
        const int x0 = c.width - r.x1, x1 = c.width - r.x0;
        r.x0 = x0;
        r.x1 = x1;
      }
  return m;
}

// An int32 sum table with the window normalisers of one level image.
struct Level {
  std::vector<int32_t> sum;
  std::vector<int64_t> sq;
  int w = 0, h = 0;
  void build(const uint8_t* img, int W, int H) {
    w = W;
    h = H;
    sum.assign(size_t(W + 1) * size_t(H + 1), 0);
    sq.assign(size_t(W + 1) * size_t(H + 1), 0);
    for (int y = 0; y < H; ++y) {
      int64_t r = 0, rq = 0;
      for (int x = 0; x < W; ++x) {
        const int v = img[y * W + x];
        r += v;
        rq += v * v;
        sum[size_t(y + 1) * (W + 1) + x + 1] = int32_t(r + sum[size_t(y) * (W + 1) + x + 1]);
        sq[size_t(y + 1) * (W + 1) + x + 1] = rq + sq[size_t(y) * (W + 1) + x + 1];
      }
    }
  }
  double deviation(int x, int y, int ww, int wh) const {
    const int s = w + 1;
    auto rs = [&](const auto& t) {
      return double(t[size_t(y + wh) * s + x + ww]) + double(t[size_t(y) * s + x]) - double(t[size_t(y) * s + x + ww]) -
             double(t[size_t(y + wh) * s + x]);
    };
    const double area = double(ww) * wh, mean = rs(sum) / area, ms = rs(sq) / area;
    return std::sqrt(std::max(ms - mean * mean, 0.0));
  }
  Win win(int x, int y, int ww, int wh) const {
    Win o;
    o.ii = sum.data() + size_t(y) * (w + 1) + x;
    o.stride = w + 1;
    o.norm = 1.0 / (deviation(x, y, ww, wh) + 1e-15);
    return o;
  }
};

// A 33-entry nesting table that carries the previous stage's sum: the sums between the
// 1st and 99th percentiles of `sums` are quantised to 33 steps (beyond them clamped).
pupil::NestingTable carryNesting(std::vector<double> sums) {
  pupil::NestingTable n = zeroNesting();
  if (sums.empty()) return n;
  std::sort(sums.begin(), sums.end());
  const double lo = sums[sums.size() / 100], hi = sums[sums.size() - 1 - sums.size() / 100];
  const double span = hi > lo ? hi - lo : 1.0;
  n.minimum = lo;
  n.scale = 32.0 / span;
  for (int i = 0; i <= 32; ++i) n.values[size_t(i)] = lo + i / n.scale;
  return n;
}

// One branch of an eye group, stage by stage: each stage's sum starts from its nesting
// table's value of the previous stage's sum (stage 0 from 0, as the branch evaluated alone
// starts), and the stage's weak classifiers are boosted from weights that already hold that
// value. Each threshold refuses kBranchRefuse of the remaining positives; the negatives a
// stage refuses leave the pool. Negatives from otherStateBegin on are the other state's eyes:
// each stage trains on all of them that remain, beside a sample of the rest.
std::vector<Stage> TrainBranch(const char* name, std::vector<Win> pos, const std::vector<Win>& negPool,
                               size_t otherStateBegin, int stages, const std::vector<pupiltool::Feature>& pool,
                               std::mt19937& rng, std::chrono::steady_clock::time_point t0) {
  std::vector<double> posSum(pos.size(), 0.0), negSum(negPool.size(), 0.0);
  std::vector<char> negAlive(negPool.size(), 1);
  std::vector<Stage> out;
  const size_t pos0 = pos.size();
  for (int st = 0; st < stages; ++st) {
    Stage stage;
    std::vector<size_t> alive;
    for (size_t i = 0; i < negPool.size(); ++i)
      if (negAlive[i]) alive.push_back(i);
    if (st == 0) {
      stage.nesting = zeroNesting();
    } else {
      std::vector<double> sums = posSum;
      for (size_t i : alive) sums.push_back(negSum[i]);
      stage.nesting = carryNesting(std::move(sums));
    }
    std::vector<double> posCarry(pos.size()), negCarry(negPool.size(), 0.0);
    for (size_t i = 0; i < pos.size(); ++i) posCarry[i] = st ? pupil::LookupNestingTable(stage.nesting, posSum[i]) : 0;
    for (size_t i : alive) negCarry[i] = st ? pupil::LookupNestingTable(stage.nesting, negSum[i]) : 0;
    std::shuffle(alive.begin(), alive.end(), rng);
    BoostSet set;
    set.pos = pos;
    std::vector<double> wp(pos.size()), wn;
    // Every remaining eye of the other state and a sample of the background: the branch must
    // tell the states apart, and the other state's eyes are few against the background.
    std::vector<size_t> taken;
    size_t background = 0;
    for (size_t i : alive)
      if (i >= otherStateBegin || background++ < 8000) taken.push_back(i);
    alive = std::move(taken);
    for (size_t i : alive) {
      set.neg.push_back(negPool[i]);
      wn.push_back(std::exp(std::min(std::max(negCarry[i], -15.0), 15.0)));
    }
    for (size_t i = 0; i < pos.size(); ++i) wp[i] = std::exp(-std::min(std::max(posCarry[i], -15.0), 15.0));
    auto normalise = [](std::vector<double>& w) {
      double t = 0;
      for (double v : w) t += v;
      for (double& v : w) v = t > 0 ? 0.5 * v / t : 0;
    };
    normalise(wp);
    normalise(wn);
    auto posValues = [&]() {
      std::vector<double> v(pos.size());
      for (size_t i = 0; i < pos.size(); ++i) v[i] = posCarry[i] + StageValue(stage, pos[i]);
      return v;
    };
    auto quantileThreshold = [&]() {
      std::vector<double> v = posValues();
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[size_t(double(v.size()) * kBranchRefuse)];
    };
    if (set.neg.size() >= 50 && set.pos.size() >= 50) {
      const int minWeak = 2 + st / 2, maxWeak = std::min(6 + 2 * st, kMaxWeak);
      std::vector<double> setCarry;
      for (size_t i = 0; i < set.neg.size(); ++i) setCarry.push_back(negCarry[alive[i]]);
      BoostStage(
          set, pool, kFeatures, rng, &stage,
          [&](int n) {
            if (n < minWeak) return false;
            const double thr = quantileThreshold();
            int fp = 0;
            for (size_t i = 0; i < set.neg.size(); ++i) fp += setCarry[i] + StageValue(stage, set.neg[i]) >= thr;
            return n >= maxWeak || fp <= int(set.neg.size()) / 2;
          },
          &wp, &wn);
    }
    stage.weakCount = int32_t(stage.weaks.size());
    stage.threshold = quantileThreshold();
    const std::vector<double> pv = posValues();
    std::vector<Win> keep;
    std::vector<double> keepSum;
    for (size_t i = 0; i < pos.size(); ++i)
      if (pv[i] >= stage.threshold) keep.push_back(pos[i]), keepSum.push_back(pv[i]);
    pos = std::move(keep);
    posSum = std::move(keepSum);
    ParallelFor(int(negPool.size()), [&](int b, int e) {
      for (int i = b; i < e; ++i) {
        if (!negAlive[size_t(i)]) continue;
        const double v = negCarry[size_t(i)] + StageValue(stage, negPool[size_t(i)]);
        negSum[size_t(i)] = v;
        if (v < stage.threshold) negAlive[size_t(i)] = 0;
      }
    });
    size_t left = 0;
    for (char c : negAlive) left += c;
    std::cerr << name << " stage " << st << ": " << stage.weaks.size() << " weak, positives " << pos.size() << "/"
              << pos0 << ", negatives left " << left << "/" << negPool.size() << ", " << elapsed(t0) << " s\n";
    out.push_back(std::move(stage));
  }
  return out;
}

// A face prepared as the search sees it.
struct Prepared {
  SearchImage img;
  Band band;
  double eye[2][2];  // reference eyes in search-image coordinates (image-left first)
  double eyeDist = 0;
  bool closed[2] = {false, false};  // closed or half-closed eyes
  bool jittered = false;            // the face box was moved at random
  bool augmented = false;           // turned, scaled, lit, blurred or noised at random
};

// A picture changed as a camera might show the face: turned by up to 7 degrees and scaled
// by 0.92-1.08 about the face centre (the eyes and the box follow; the box stays upright,
// as a detector's box does), gamma 0.7-1.4, half the time light falling off to one side,
// and blurred or noised half the time each.
void Augment(cv::Mat* img, cv::Point2d* l, cv::Point2d* r, cv::Rect* box, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const cv::Point2f c(float(box->x + box->width * 0.5), float(box->y + box->height * 0.5));
  const double angle = (u(rng) * 2 - 1) * 7.0, scale = 0.92 + 0.16 * u(rng);
  const cv::Mat M = cv::getRotationMatrix2D(c, angle, scale);
  cv::Mat out;
  cv::warpAffine(*img, out, M, img->size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  auto map = [&](cv::Point2d p) {
    return cv::Point2d(M.at<double>(0, 0) * p.x + M.at<double>(0, 1) * p.y + M.at<double>(0, 2),
                       M.at<double>(1, 0) * p.x + M.at<double>(1, 1) * p.y + M.at<double>(1, 2));
  };
  *l = map(*l);
  *r = map(*r);
  const int w = int(std::lround(box->width * scale)), h = int(std::lround(box->height * scale));
  *box = cv::Rect(int(std::lround(c.x - w * 0.5)), int(std::lround(c.y - h * 0.5)), w, h);
  const double gamma = 0.7 + 0.7 * u(rng);
  const bool side = u(rng) < 0.5, fromLeft = u(rng) < 0.5, blur = u(rng) < 0.5, noise = u(rng) < 0.5;
  const double blurSigma = 0.6 + u(rng), noiseSigma = 3 + 5 * u(rng), fall = 0.35 + 0.3 * u(rng);
  std::normal_distribution<double> n(0.0, noiseSigma);
  double lut[256];
  for (int v = 0; v < 256; ++v) lut[v] = std::pow(v / 255.0, gamma);
  cv::Mat f(out.size(), CV_64F);
  for (int y = 0; y < f.rows; ++y) {
    double* row = f.ptr<double>(y);
    const uint8_t* src = out.ptr<uint8_t>(y);
    for (int x = 0; x < f.cols; ++x) {
      double v = lut[src[x]];
      if (side) {
        const double t = fromLeft ? double(x) / f.cols : 1.0 - double(x) / f.cols;
        v *= 1.0 - fall * t;
      }
      row[x] = v * 255;
    }
  }
  if (blur) cv::GaussianBlur(f, f, cv::Size(0, 0), blurSigma);
  if (noise)
    for (int y = 0; y < f.rows; ++y) {
      double* row = f.ptr<double>(y);
      for (int x = 0; x < f.cols; ++x) row[x] += n(rng);
    }
  f.convertTo(*img, CV_8U);
}

bool prepare(const cv::Mat& grey, const Rect& face, cv::Point2d l, cv::Point2d r, const pupil::EyePositionParams& p,
             Prepared* out) {
  out->img = PrepareSearchImage(grey.data, grey.cols, grey.rows, face);
  out->band = SampleBand(out->img, p);
  out->eye[0][0] = l.x / out->img.sx;
  out->eye[0][1] = l.y / out->img.sy;
  out->eye[1][0] = r.x / out->img.sx;
  out->eye[1][1] = r.y / out->img.sy;
  out->eyeDist = std::hypot(out->eye[1][0] - out->eye[0][0], out->eye[1][1] - out->eye[0][1]);
  return out->band.ok && out->eyeDist > 1;
}

}  // namespace

namespace {
const char kHelp[] =
    "usage: pupilfinder_build_model --faces DIR --opencv-cascades DIR --out FILE [--holdout] [--threads N]\n"
    "Builds the eye localiser's model stream from the face sets under DIR (the eye trunk from\n"
    "OpenCV's eye cascade in --opencv-cascades, the open- and closed-eye branches and the\n"
    "eye-pair cascade) and writes it to FILE.\n"
    "  --holdout   leaves ORL s31-s40 and Yale 09-10 out of training\n"
    "  --threads N worker threads (the model is the same byte for byte whatever N)\n";
}  // namespace

int main(int argc, char** argv) {
  if (sentrova_tools::AskedForHelp(argc, argv)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  std::string faces, cascades, outPath;
  bool holdout = false;
  int threads = 6, folds = 0, leaveOut = -1;
  const char* usage =
      "usage: pupilfinder_build_model --faces DIR --opencv-cascades DIR --out FILE [--holdout] [--folds K --leave-out I] "
      "[--threads N]\n";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--faces" && i + 1 < argc)
      faces = argv[++i];
    else if (a == "--opencv-cascades" && i + 1 < argc)
      cascades = argv[++i];
    else if (a == "--out" && i + 1 < argc)
      outPath = argv[++i];
    else if (a == "--holdout")
      holdout = true;
    else if (a == "--threads" && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (a == "--folds" && i + 1 < argc)
      folds = std::atoi(argv[++i]);
    else if (a == "--leave-out" && i + 1 < argc)
      leaveOut = std::atoi(argv[++i]);
    else {
      std::cerr << usage;
      return 2;
    }
  }
  const bool foldAsked = folds != 0 || leaveOut != -1;
  const bool foldOk = folds >= 2 && leaveOut >= 0 && leaveOut < folds && !holdout;
  if (faces.empty() || cascades.empty() || outPath.empty() || (foldAsked && !foldOk)) {
    std::cerr << usage;
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  SetThreadCount(threads);
  cv::setNumThreads(threads);
  std::vector<CvStage> cvStages;
  std::vector<CvFeature> cvFeatures;
  std::string licence;
  if (!readOpenCvCascade(cascades + "/haarcascade_eye.xml", &cvStages, &cvFeatures, &licence) ||
      int(cvStages.size()) < kTrunkStages + kBranchAStages) {
    std::cerr << "cannot convert " << cascades << "/haarcascade_eye.xml\n";
    return 1;
  }
  // Trained on the face boxes the control's own detector reports.
  std::vector<FaceSample> samples = LoadFaceSet(faces);
  UseControlDetectorBoxes(&samples);
  if (samples.empty()) {
    std::cerr << "no face images under " << faces << "\n";
    return 1;
  }
  if (holdout) {
    std::vector<FaceSample> keep;
    for (auto& s : samples)
      if (!((s.set == "orl" && s.subject >= 31) || (s.set == "yale" && s.subject >= 9))) keep.push_back(std::move(s));
    samples = std::move(keep);
  }
  if (folds) {
    std::vector<FaceSample> keep;
    for (auto& s : samples)
      if (IdentityFold(s.set, s.subject, folds) != leaveOut) keep.push_back(std::move(s));
    samples = std::move(keep);
  }
  std::cerr << "faces: " << samples.size() << " loaded in " << elapsed(t0) << " s\n";

  pupil::EyePositionParams params;
  DefaultSearchParams(&params, kWinW);
  std::mt19937 rng(20240611);

  // Training views: each face and its mirror image (eyes swapped), with the detector's box
  // and one jittered box; and of every face whose eyes are open a copy with both eyes
  // closed or half closed by a drawn lid (with its mirror, the detector's box only).
  std::deque<Prepared> views;
  int realClosed = 0, drawnClosed = 0, openEyes = 0;
  std::uniform_real_distribution<double> lidOpenness(0.0, 0.45);
  for (const FaceSample& s : samples) {
    // Variants: 0 the picture itself; 1 its eyes closed by drawn lids (open-eyed faces
    // only), also changed as the next; 2 on turned, scaled, lit and blurred or noised at
    // random (kAugment for open-eyed faces, kClosedAugment for the few real closed eyes).
    const int variants = 2 + (s.closed ? kClosedAugment : kAugment);
    for (int variant = 0; variant < variants; ++variant) {
      if (variant == 1 && s.closed) continue;
      const bool drawn = variant == 1;
      cv::Mat base = s.grey;
      cv::Point2d le = s.left, re = s.right;
      cv::Rect box = s.face;
      if (drawn) {
        cv::Mat f;
        s.grey.convertTo(f, CV_32F);
        const double d = std::hypot(s.right.x - s.left.x, s.right.y - s.left.y);
        nictora_fixtures::DrawEyeLid(f, cv::Point2f(float(s.left.x), float(s.left.y)), d, float(lidOpenness(rng)));
        nictora_fixtures::DrawEyeLid(f, cv::Point2f(float(s.right.x), float(s.right.y)), d, float(lidOpenness(rng)));
        f.convertTo(base, CV_8U);
      }
      if (variant >= 1) Augment(&base, &le, &re, &box, rng);
      cv::Mat flipped;
      cv::flip(base, flipped, 1);
      const int W = s.grey.cols;
      for (int m = 0; m < 2; ++m) {
        const cv::Mat& img = m ? flipped : base;
        Rect f{box.x, box.y, box.x + box.width, box.y + box.height};
        cv::Point2d l = le, r = re;
        bool closed[2] = {drawn || s.eyeClosed[0], drawn || s.eyeClosed[1]};
        if (m) {
          f = Rect{W - f.x1, f.y0, W - f.x0, f.y1};
          l = cv::Point2d(W - 1 - re.x, re.y);
          r = cv::Point2d(W - 1 - le.x, le.y);
          std::swap(closed[0], closed[1]);
        }
        for (int j = 0; j < (variant == 0 || s.closed ? 2 : 1); ++j) {
          Rect fj = f;
          if (j) {
            const int fw = f.x1 - f.x0;
            std::uniform_real_distribution<double> u(-0.04, 0.04);
            const int dx = int(u(rng) * fw), dy = int(u(rng) * fw), ds = int(u(rng) * fw);
            fj = Rect{f.x0 + dx - ds, f.y0 + dy - ds, f.x1 + dx + ds, f.y1 + dy + ds};
          }
          Prepared p;
          if (!prepare(img, fj, l, r, params, &p)) continue;
          p.closed[0] = closed[0];
          p.closed[1] = closed[1];
          p.jittered = j != 0;
          p.augmented = variant >= 2;
          if (!j && !m && variant <= 1) {
            for (bool c : closed) (c ? (drawn ? drawnClosed : realClosed) : openEyes) += 1;
          }
          views.push_back(std::move(p));
        }
      }
    }
  }
  std::cerr << "views: " << views.size() << "; eyes of the faces (mirror images and boxes not counted): open "
            << openEyes << ", closed or half closed " << realClosed << " real and " << drawnClosed << " drawn\n";

  // Pyramid levels of the image-left band half of every view (the mirror images give the
  // image-right eyes, mirrored) and the window labels.
  struct LevelRef {
    Level lv;
    double s;
    int view;
  };
  std::deque<LevelRef> levels;
  // The image-left half and its next pyramid level, as the search shrinks it.
  const Rect first = params.firstRegion;
  const int halfW = first.x1 - first.x0, halfH = first.y1 - first.y0;
  const double kLevelFactor = pupil::PyramidSteps().factor;
  const int smallW = int(kLevelFactor * halfW + 0.5), smallH = int(kLevelFactor * halfH + 0.5);
  for (size_t v = 0; v < views.size(); ++v) {
    const Prepared& p = views[v];
    std::vector<uint8_t> half(size_t(halfW) * size_t(halfH)), small(size_t(smallW) * size_t(smallH));
    pupil::CopySubImage(half.data(), halfW, halfH, p.band.pixels.data(), params.bandWidth, params.bandHeight, first.x0,
                        first.y0, first.x1, first.y1, 1);
    pupil::ResizeBilinear(half.data(), small.data(), halfW, halfH, smallW, smallH);
    levels.push_back({Level(), 1.0, int(v)});
    levels.back().lv.build(half.data(), halfW, halfH);
    levels.push_back({Level(), kLevelFactor, int(v)});
    levels.back().lv.build(small.data(), smallW, smallH);
  }
  struct WinRef {
    const LevelRef* L;
    int x, y;
    double dist;  // candidate centre to the reference eye, in band pixels
  };
  std::vector<WinRef> windows;
  for (const LevelRef& L : levels) {
    const Prepared& p = views[size_t(L.view)];
    double bx, by;
    ToBand(p.band, p.eye[0][0], p.eye[0][1], &bx, &by);
    // Window centres reach band columns 12..28 of each half and rows 16..32 only (half a
    // window from its edges); an eye beyond them (often below: the face cascade puts eyes
    // near 0.4 of the face height) is labelled at the nearest reachable centre, so that the
    // closest windows learn to fire.
    bx = std::min(std::max(bx, kWinW / 2.0), halfW - kWinW / 2.0);
    by = std::min(std::max(by, kWinH / 2.0), halfH - kWinH / 2.0);
    for (int y = 0; y + kWinH <= L.lv.h; ++y)
      for (int x = 0; x + kWinW <= L.lv.w; ++x) {
        const int x0 = int(x / L.s + 0.5), y0 = int(y / L.s + 0.5), x1 = int((x + kWinW) / L.s + 0.5),
                  y1 = int((y + kWinH) / L.s + 0.5);
        const double cx = (x0 + x1 + 1) >> 1, cy = (y0 + y1 + 1) >> 1;
        windows.push_back({&L, x, y, std::hypot(cx - bx, cy - by)});
      }
  }

  // Carry OpenCV's normalisation over: median ratio of the inner 18 x 18 deviation to the
  // whole window's deviation on windows centred on an eye.
  std::vector<double> ratios;
  for (const WinRef& w : windows)
    if (w.dist <= 1.0) {
      const double whole = w.L->lv.deviation(w.x, w.y, kWinW, kWinH);
      const double inner = w.L->lv.deviation(w.x + kOx[0] + 1, w.y + kOy[0] + 1, 18, 18);
      if (whole > 1) ratios.push_back(inner / whole);
    }
  std::sort(ratios.begin(), ratios.end());
  const double rho = ratios.empty() ? 1.0 : ratios[ratios.size() / 2];
  CascadeModel trunks[2];
  for (int side = 0; side < 2; ++side) {
    std::vector<Stage> trunkStages;
    for (int i = 0; i < kTrunkStages; ++i)
      trunkStages.push_back(convertStage(cvStages[size_t(i)], cvFeatures, rho, side));
    trunks[side] = makeCascade(kWinW, kWinH, trunkStages);
  }
  std::cerr << "converted OpenCV eye cascade (trunk), rho " << rho << ", " << elapsed(t0) << " s\n";
  const std::vector<pupiltool::Feature> eyePool = RandomFeatures(kWinW, kWinH, 30000, rng);

  // The trunk on every window. Branch A learns the open eyes that pass it, branch B the
  // closed and half-closed ones; each against the other windows that pass the trunk and
  // against the eyes of the other state, so that each branch alone tells the state.
  std::vector<Win> openPos, closedPos, background;
  {
    std::vector<int> res(windows.size());
    pupil::CascadeGroup group{&trunks[0], nullptr, nullptr};
    ParallelFor(int(windows.size()), [&](int b, int e) {
      const LevelRef* cur = nullptr;
      pupil::IntegralImages ii;
      for (int i = b; i < e; ++i) {
        const WinRef& w = windows[size_t(i)];
        if (w.L != cur) {
          cur = w.L;
          ii.width = cur->lv.w;
          ii.height = cur->lv.h;
          ii.sum.assign(cur->lv.sum.begin(), cur->lv.sum.end());
          ii.squared.assign(cur->lv.sq.begin(), cur->lv.sq.end());
        }
        double sc;
        res[size_t(i)] = pupil::EvaluateTrunk(&sc, ii, w.x, w.y, group.trunk, kTrunkStages, 0);
      }
    });
    int eyeAll = 0, eyeTrunk = 0, otherAll = 0;
    for (size_t i = 0; i < windows.size(); ++i) {
      const WinRef& w = windows[i];
      const bool closed = views[size_t(w.L->view)].closed[0];
      if (w.dist <= 1.5) {
        ++eyeAll;
        if (res[i] != 1) continue;
        ++eyeTrunk;
        (closed ? closedPos : openPos).push_back(w.L->lv.win(w.x, w.y, kWinW, kWinH));
      } else if (w.dist > kNegativeDistance) {
        ++otherAll;
        if (res[i] == 1) background.push_back(w.L->lv.win(w.x, w.y, kWinW, kWinH));
      }
    }
    std::cerr << "eye windows " << eyeAll << ": trunk passes " << eyeTrunk << " (open " << openPos.size() << ", closed "
              << closedPos.size() << "); other windows " << otherAll << ": trunk passes " << background.size() << "\n";
    // A fixed share of the background keeps the training time in bounds.
    std::shuffle(background.begin(), background.end(), rng);
    if (background.size() > 400000) background.resize(400000);
  }
  auto negativesFor = [&](const std::vector<Win>& otherState) {
    std::vector<Win> n = background;
    n.insert(n.end(), otherState.begin(), otherState.end());
    return n;
  };
  const CascadeModel branchA = makeCascade(kWinW, kWinH,
                                           TrainBranch("branch A (open eyes)", openPos, negativesFor(closedPos),
                                                       background.size(), kBranchAStages, eyePool, rng, t0));
  const CascadeModel branchA2 = mirrorCascade(branchA);
  const std::vector<Stage> bStages = TrainBranch("branch B (closed eyes)", closedPos, negativesFor(openPos),
                                                 background.size(), kBranchBStages, eyePool, rng, t0);
  const CascadeModel branchB = makeCascade(kWinW, kWinH, bStages);
  std::vector<Stage> b2(bStages.begin(), bStages.begin() + kBranchB2Stages);
  const CascadeModel branchB2 = mirrorCascade(makeCascade(kWinW, kWinH, b2));

  // The eye model in place and a pair cascade that accepts nothing: the search then leaves
  // its merged candidates, from which the pair cascade is trained.
  auto models = std::make_shared<pupil::ModelSet>();
  models->cascades = {
      trunks[0], branchA, branchB, trunks[1], branchA2, branchB2, makeCascade(kPairW, kPairH, {Stage()})};
  models->cascades[6].stages[0].threshold = 0;
  models->cascades[6].stages[0].nesting = zeroNesting();
  models->cascadeCount = 7;
  pupil::EyePositionParams search;
  if (!pupil::SetDefaultParams(&search, models)) {
    std::cerr << "internal error: eye model unusable\n";
    return 1;
  }
  struct PairSample {
    std::vector<uint8_t> win;
    double e;
    Level lv;
  };
  std::deque<PairSample> pairPos, pairNeg;
  int noCandidates = 0, haveGood = 0, searched = 0;
  for (size_t v = 0; v < views.size(); ++v) {
    const Prepared& p = views[v];
    if (p.jittered) continue;
    pupil::EyePairResult res;
    pupil::SearchEyesInFace(&res, p.img.face.x0, p.img.face.y0, p.img.face.x1, p.img.face.y1, p.img.pixels.data(),
                            p.img.width, p.img.height, 0, &search);
    ++searched;
    if (search.firstList.count == 0 || search.secondList.count == 0) {
      ++noCandidates;
    }
    const int fw = p.band.face.x1 - p.band.face.x0;
    bool good = false;
    auto add = [&](int ax, int ay, int bx, int by, bool synthetic) {
      if (!pupil::IsPlausibleEyePair(ax, ay, bx, by, fw, 25.0)) return;
      const double e =
          std::max(std::hypot(ax - p.eye[0][0], ay - p.eye[0][1]), std::hypot(bx - p.eye[1][0], by - p.eye[1][1])) /
          p.eyeDist;
      if (!synthetic && e > 0.05 && e <= kPairNegativeError) return;
      PairSample s;
      s.win.resize(kPairW * kPairH);
      if (pupil::WarpEyePair(s.win.data(), kPairW, kPairH, ax, ay, bx, by, p.img.pixels.data(), p.img.width,
                             p.img.height, 1.0, pupil::kWarpAreaMean) < 0)
        return;
      s.e = e;
      s.lv.build(s.win.data(), kPairW, kPairH);
      if (e <= 0.05) good = true;
      (e <= 0.05 || synthetic ? pairPos : pairNeg).push_back(std::move(s));
    };
    for (int i = 0; i < search.firstList.count; ++i)
      for (int j = 0; j < search.secondList.count; ++j) {
        const auto& a = search.firstList.items[size_t(i)];
        const auto& b = search.secondList.items[size_t(j)];
        add(pupil::CentreOf(a.x0, a.x1), pupil::CentreOf(a.y0, a.y1), pupil::CentreOf(b.x0, b.x1),
            pupil::CentreOf(b.y0, b.y1), false);
      }
    haveGood += good;
    for (int k = 0; k < 4; ++k) {
      std::uniform_int_distribution<int> j(-2, 2);
      add(int(std::lround(p.eye[0][0])) + j(rng), int(std::lround(p.eye[0][1])) + j(rng),
          int(std::lround(p.eye[1][0])) + j(rng), int(std::lround(p.eye[1][1])) + j(rng), true);
    }
    // Pairs a search meets that are not both eyes: an eye and the other eyebrow, both
    // eyebrows, the mouth's corners, both eyes shifted by a third of their distance, pairs
    // at half or one and a half times the eye distance, and points anywhere in the frame.
    const double ex0 = p.eye[0][0], ey0 = p.eye[0][1], ex1 = p.eye[1][0], ey1 = p.eye[1][1], d = p.eyeDist;
    auto addNeg = [&](double ax, double ay, double bx, double by) {
      add(int(std::lround(ax)), int(std::lround(ay)), int(std::lround(bx)), int(std::lround(by)), false);
    };
    std::uniform_real_distribution<double> u(-0.08, 0.08);
    const double brow = 0.3 + 0.1 * std::uniform_real_distribution<double>(0, 1)(rng);
    addNeg(ex0, ey0, ex1 + u(rng) * d, ey1 - brow * d);
    addNeg(ex0 + u(rng) * d, ey0 - brow * d, ex1, ey1);
    addNeg(ex0 + u(rng) * d, ey0 - brow * d, ex1 + u(rng) * d, ey1 - brow * d);
    const double mx = 0.5 * (ex0 + ex1), my = 0.5 * (ey0 + ey1);
    addNeg(mx - 0.4 * d, my + 1.1 * d, mx + 0.4 * d, my + 1.1 * d);
    for (double sx : {-0.35, 0.35}) addNeg(ex0 + sx * d, ey0 + u(rng) * d, ex1 + sx * d, ey1 + u(rng) * d);
    for (double sy : {-0.35, 0.35}) addNeg(ex0 + u(rng) * d, ey0 + sy * d, ex1 + u(rng) * d, ey1 + sy * d);
    addNeg(mx - 0.25 * d, my, mx + 0.25 * d, my);
    addNeg(mx - 0.75 * d, my, mx + 0.75 * d, my);
    std::uniform_real_distribution<double> rx(0, p.img.width - 1), ry(0, p.img.height - 1);
    for (int k = 0; k < 12; ++k) addNeg(rx(rng), ry(rng), rx(rng), ry(rng));
  }
  // Flat and noise frames: pairs with nothing in them.
  {
    Prepared flat;
    for (int k = 0; k < 400; ++k) {
      const int W = 160, H = 120;
      std::vector<uint8_t> img(size_t(W) * H);
      const int level = int(rng() % 256);
      for (uint8_t& v : img) v = k % 2 ? uint8_t(rng() % 256) : uint8_t(level);
      std::uniform_int_distribution<int> x(0, W - 1), y(0, H - 1);
      for (int j = 0; j < 4; ++j) {
        const int ax = x(rng), ay = y(rng), bx = x(rng), by = y(rng);
        if (ax == bx && ay == by) continue;
        PairSample sm;
        sm.win.resize(kPairW * kPairH);
        if (pupil::WarpEyePair(sm.win.data(), kPairW, kPairH, ax, ay, bx, by, img.data(), W, H, 1.0,
                               pupil::kWarpAreaMean) < 0)
          continue;
        sm.e = 1e9;
        sm.lv.build(sm.win.data(), kPairW, kPairH);
        pairNeg.push_back(std::move(sm));
      }
    }
  }
  std::cerr << "pair search on " << searched << " views: no candidates " << noCandidates << ", a good pair among the "
            << "candidates " << haveGood << "; pair samples " << pairPos.size() << " / " << pairNeg.size() << ", "
            << elapsed(t0) << " s\n";

  BoostSet pset;
  for (const auto& s : pairPos) pset.pos.push_back(s.lv.win(0, 0, kPairW, kPairH));
  for (const auto& s : pairNeg) pset.neg.push_back(s.lv.win(0, 0, kPairW, kPairH));
  if (pset.neg.size() > 30000) {
    std::shuffle(pset.neg.begin(), pset.neg.end(), rng);
    pset.neg.resize(30000);
  }
  const std::vector<pupiltool::Feature> pairPool = RandomFeatures(kPairW, kPairH, 20000, rng);
  // Stage 0 passes every pair; stages 1 to 33 never refuse (the search sums all their
  // margins), so they are one boosted classifier cut into equal parts, with the bias in
  // the last stage's threshold.
  std::vector<Stage> pStages(kPairStages);
  for (Stage& s : pStages) s.nesting = zeroNesting();
  // Stage 0 alone decides acceptance (the pair's k covers every later stage): a boosted
  // stage whose threshold keeps 99.7% of the true pairs, grown until it refuses 99% of
  // the wrong ones.
  {
    Stage& s0 = pStages[0];
    double thr = 0;
    int fa = 0;
    BoostStage(pset, pairPool, 600, rng, &s0, [&](int n) {
      if (n < 8) return false;
      std::vector<double> ps0;
      for (const Win& w : pset.pos) ps0.push_back(StageValue(s0, w));
      std::sort(ps0.begin(), ps0.end());
      thr = ps0[size_t(double(ps0.size()) * 0.003)];
      fa = 0;
      for (const Win& w : pset.neg) fa += StageValue(s0, w) >= thr;
      return n >= 40 || fa <= int(pset.neg.size()) / 100;
    });
    // Below the quantile, so that true pairs of faces never seen, weaker than the weakest
    // kept here, still pass.
    s0.threshold = thr - kPairStage0Margin;
    fa = 0;
    for (const Win& w : pset.neg) fa += StageValue(s0, w) >= s0.threshold;
    int ta = 0;
    for (const Win& w : pset.pos) ta += StageValue(s0, w) >= s0.threshold;
    std::cerr << "pair stage 0: " << s0.weaks.size() << " weak, true pairs kept " << ta << "/" << pset.pos.size()
              << ", wrong pairs kept " << fa << "/" << pset.neg.size() << ", " << elapsed(t0) << " s\n";
  }
  std::vector<double> wp, wn;
  for (int st = 1; st < kPairStages; ++st) {
    const size_t target = 4;
    BoostStage(
        pset, pairPool, 200, rng, &pStages[size_t(st)], [&](int n) { return size_t(n) >= target; }, &wp, &wn);
  }
  std::vector<double> ps;
  for (const Win& w : pset.pos) {
    double s = 0;
    for (int st = 1; st < kPairStages; ++st) s += StageValue(pStages[size_t(st)], w);
    ps.push_back(s);
  }
  std::vector<double> ns;
  for (const Win& w : pset.neg) {
    double s = 0;
    for (int st = 1; st < kPairStages; ++st) s += StageValue(pStages[size_t(st)], w);
    ns.push_back(s);
  }
  std::sort(ps.begin(), ps.end());
  std::sort(ns.begin(), ns.end());
  // The pair cascade mainly ranks the candidate pairs; its bias refuses the pairs that look
  // less like eyes than almost every true pair or than half of the wrong ones, lifted by a
  // margin.
  double bias = ps.empty() ? 0 : ps[ps.size() / 200];
  if (!ns.empty()) bias = std::min(bias, ns[ns.size() / 2]);
  bias += kPairBiasLift;
  pStages[kPairStages - 1].threshold = bias;
  int negAbove = 0;
  for (const Win& w : pset.neg) {
    double s = 0;
    for (int st = 1; st < kPairStages; ++st) s += StageValue(pStages[size_t(st)], w);
    negAbove += s - bias > 0;
  }
  std::cerr << "pair cascade: bias " << bias << ", wrong pairs scoring above 0: " << negAbove << "/" << pset.neg.size()
            << ", " << elapsed(t0) << " s\n";
  models->cascades[6] = makeCascade(kPairW, kPairH, pStages);

  const std::vector<uint8_t> stream = pupil::SerializeCascadeModels(*models);
  pupil::ModelSet check;
  if (!pupil::ParseCascadeModels(stream.data(), stream.size(), &check)) {
    std::cerr << "internal error: the written model does not parse\n";
    return 1;
  }
  {
    std::ofstream out(outPath + ".tmp", std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    if (!out) {
      std::cerr << "cannot write " << outPath << "\n";
      return 1;
    }
  }
  std::rename((outPath + ".tmp").c_str(), outPath.c_str());
  std::string stem = outPath;
  const size_t dot = stem.rfind(".bin");
  if (dot != std::string::npos) stem = stem.substr(0, dot);
  {
    // The people the model saw, for measurements that must know whether they test on them.
    std::vector<std::pair<std::string, int>> seen;
    for (const FaceSample& s : samples) seen.emplace_back(s.set, s.subject);
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    std::ofstream tr(stem + ".training");
    for (const auto& p : seen) tr << p.first << " " << p.second << "\n";
  }
  const std::string licPath = stem + ".LICENSE";
  std::ofstream lic(licPath);
  lic << "The eye localiser model contains, in converted form (cascades 0 and 3: its first four stages), the\n"
         "eye cascade haarcascade_eye.xml shipped with OpenCV (Debian package opencv-data).\n"
         "Its notice follows.\n"
      << licence << "\n";
  std::cerr << "model written: " << stream.size() << " bytes, " << elapsed(t0) << " s\n";
  return 0;
}
