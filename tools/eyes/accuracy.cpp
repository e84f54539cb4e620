// Measures the eye search on every image of the face sets: errors against the reference
// eye centres, the pair cascade's true and false accepts, the eye-state codes by true
// state, and the time per search.
//
//   pupilfinder_accuracy --faces DIR --opencv-cascades DIR [--model FILE] [--holdout] [--list] [--face-shift F]
//                        [--control-detector] [--out DIR] [--pair-offsets S0 BIAS]
//   pupilfinder_accuracy --faces DIR --opencv-cascades DIR --cv K --fold-models DIR [--face-shift F]
//                        [--control-detector] [--pair-offsets S0 BIAS]
//
// e = max(left error, right error) / reference eye distance; the share of images with
// e <= 0.05, 0.10 and 0.25 is reported overall, for closed-eye images and for images
// whose face the detector did not find (those are searched in the reference face box).
// Without --model the compiled-in model is used. --control-detector takes the face boxes
// from the control's face detector (else OpenCV's frontal face cascade, largest face).
// --face-shift F moves each face rectangle down by F x its height (-0.05 undoes the
// control detector's own shift). --holdout measures ORL s31-s40 and Yale 09-10 only. The
// first line says whether the model under test was trained on the people measured (the
// compiled-in model is built from all of them; a model file's people come from the
// .training list the builder writes beside it).
//
// --cv K --fold-models DIR: grouped cross-validation over identities. The people of fold i
// (IdentityFold: every picture of a person in one fold) are measured with DIR/fold-i-of-K.bin,
// built by pupilfinder_build_model --folds K --leave-out i. Printed per lighting (even, Yale
// centre light, Yale side light) and per eye state: eye pair found, eyes within 0.05, 0.10
// and 0.25, true and wrong pairs accepted, open and closed eyes read right (at the reference
// and at the found eyes), each with counts pooled over folds, a Wilson 95% interval, and the
// mean, spread and range of the folds' own shares. tools/eyes/cross_validate.sh builds the
// fold models and runs it. A true or wrong pair is "accepted" when the pair test passes it
// and "taken by the search" when its score is also above 0, as the search requires.
// --pair-offsets S0 BIAS lowers the pair cascade's stage-0 threshold by S0 and its score bias
// by BIAS in every model measured, to choose the builder's margins by cross-validation.
//
// Pair cascade: true accepts at the reference eyes; false accepts on pairs a search meets
// that are not both eyes (candidate pairs of the search whose worse eye is off by more than
// 0.25 eye distances, eye and other eyebrow, both eyebrows, mouth corners, eyes shifted by
// a third of their distance), on random plausible pairs in the picture, and on random
// pairs of flat and noise frames (200 each).
//
// --out DIR writes eyes.csv (one line per image), pairs.csv (one line per verified pair),
// eye_errors.png (histogram of e), pair_scores.png (score histograms of true and wrong
// pairs) and pair_det.png (true pairs refused and wrong pairs accepted against a score
// threshold added on top of the cascade; refused pairs never pass).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "PupilFinder.h"
#include "face_data.h"
#include "positioner.h"
#include "help.h"
#include "wilson.h"

using namespace pupiltool;

namespace {

struct Tally {
  int n = 0, a = 0, b = 0, c = 0, found = 0;
  void add(bool ok, double e) {
    ++n;
    if (!ok) return;
    ++found;
    a += e <= 0.05;
    b += e <= 0.10;
    c += e <= 0.25;
  }
  void print(const char* name) const {
    if (n == 0) return;
    std::printf("%-22s %4d images  found %5.1f%%  e<=0.05 %5.1f%%  e<=0.10 %5.1f%%  e<=0.25 %5.1f%%\n", name, n,
                100.0 * found / n, 100.0 * a / n, 100.0 * b / n, 100.0 * c / n);
  }
};

struct PairRecord {
  std::string kind;
  bool truePair;
  int accepted;
  double score;
};

// Code by true state: rows open, closed; columns -1, 0, 1, 2.
struct StateTable {
  int t[2][4] = {{0}};
  void add(bool closed, int code) { ++t[closed][std::min(std::max(code + 1, 0), 3)]; }
  void print(const char* where) const {
    std::printf("eye state at %s (codes -1/0/1/2):\n", where);
    for (int c = 0; c < 2; ++c) {
      const int n = t[c][0] + t[c][1] + t[c][2] + t[c][3];
      const int right = c ? t[c][3] : t[c][2];
      std::printf("  %-7s %4d eyes: %4d / %4d / %4d / %4d  read %s %5.1f%%\n", c ? "closed" : "open", n, t[c][0],
                  t[c][1], t[c][2], t[c][3], c ? "closed" : "open", n ? 100.0 * right / n : 0.0);
    }
  }
};

// Eye box of the eye-state test: the eye's width, as tall as wide, about the centre.
int eyeState(pupil::CEyePositionClass* p, const FaceSample& s, double cx, double cy, int width, bool first,
             double* share) {
  const int x0 = int(std::lround(cx)) - width / 2, y0 = int(std::lround(cy)) - width / 2;
  return pupil::EyeOpenClose(share, p, x0, y0, x0 + width, y0 + width, s.grey.data, s.grey.cols, s.grey.rows,
                             first ? 1 : 0, 0.0f, 1.0f);
}

// A 640 x 480 frame with no face: flat grey, or uniform noise.
cv::Mat emptyFrame(bool noise, std::mt19937& rng) {
  cv::Mat frame(480, 640, CV_8U);
  std::uniform_int_distribution<int> px(0, 255);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) frame.at<uint8_t>(y, x) = uint8_t(noise ? px(rng) : 128);
  return frame;
}

// The pair cascade on one pair (added to `pairs`): 1 accepted, 0 refused, -1 for coincident
// points (not verified). `*searchWould` is set when the search would also take the pair (its
// score above 0).
int verifyPair(pupil::CEyePositionClass* pos, const cv::Mat& grey, const char* kind, bool truePair, double ax,
               double ay, double bx, double by, std::vector<PairRecord>* pairs, bool* searchWould = nullptr) {
  double score = 0;
  if (searchWould) *searchWould = false;
  const s_POINT a{int(std::lround(ax)), int(std::lround(ay))}, b{int(std::lround(bx)), int(std::lround(by))};
  if (a.x == b.x && a.y == b.y) return -1;
  const int v = pupil::VerifyBothEyes(&score, pos, a, b, grey.data, grey.cols, grey.rows);
  pairs->push_back({kind, truePair, v, score});
  if (searchWould) *searchWould = v == 1 && score > 0;
  return v == 1 ? 1 : 0;
}

// One picture measured: the search's result and error, the eye-state codes at the reference
// and the found eyes, and the pair cascade on the reference pair and on wrong pairs (each
// verified pair is also added to `pairs`).
struct Measured {
  EyePositionResult r;
  int rc = -1, code = 0;
  bool ok = false;
  double e = 1;
  int stRef[2] = {-9, -9}, stFound[2] = {-9, -9};
  // Accepted by the pair test, and taken by the search (also scoring above 0).
  int trueAccepted = 0, trueTaken = 0, wrongN = 0, wrongA = 0, wrongTaken = 0;
};

Measured measure(pupil::CEyePositionClass* pos, const FaceSample& s, double faceShift, std::mt19937& rng,
                 std::vector<PairRecord>* pairs, double* searchSeconds) {
  Measured m;
  EyePositionResult& r = m.r;
  auto verify = [&](const FaceSample& fs, const char* kind, bool truePair, double ax, double ay, double bx, double by) {
    bool taken = false;
    const int v = verifyPair(pos, fs.grey, kind, truePair, ax, ay, bx, by, pairs, &taken);
    if (!truePair && v >= 0) ++m.wrongN, m.wrongA += v, m.wrongTaken += taken;
    if (truePair) m.trueTaken = taken;
    return v == 1;
  };
  const int dy = int(std::lround(faceShift * s.face.height));
  FaceRect f{s.face.x, s.face.y + dy, s.face.x + s.face.width, s.face.y + s.face.height + dy, 0, 0};
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = pupil::FindPupils(&r, pos, s.grey.data, s.grey.cols, s.grey.rows, f);
  *searchSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double d = std::hypot(s.right.x - s.left.x, s.right.y - s.left.y);
  const double e = std::max(std::hypot(r.firstX - s.left.x, r.firstY - s.left.y),
                            std::hypot(r.secondX - s.right.x, r.secondY - s.right.y)) /
                   d;
  const bool ok = rc == 0;
  // The search again on the widened image, for its own code and its candidate lists.
  const int L = (s.grey.cols + 7) / 8 * 8;
  std::vector<uint8_t> buf(size_t(L) * size_t(s.grey.rows), 0);
  pupil::CopyImageRows(buf.data(), s.grey.data, s.grey.cols, s.grey.rows, L);
  pupil::EyePairResult pr;
  const int code =
      pupil::LocateEyes(&pos->params, &pr, f.left, f.top, f.right, f.bottom, buf.data(), L, s.grey.rows, 0, true);
  // Eye state at the reference eyes (eye box of 0.3 face widths, the search window's
  // share of the band) and at the found eyes (their found width).
  int* stRef = m.stRef;
  int* stFound = m.stFound;
  for (int side = 0; side < 2; ++side) {
    const cv::Point2d& c = side ? s.right : s.left;
    double share = 0;
    stRef[side] = eyeState(pos, s, c.x, c.y, int(0.3 * s.face.width), side == 0, &share);
    if (ok) {
      stFound[side] = eyeState(pos, s, side ? r.secondX : r.firstX, side ? r.secondY : r.firstY,
                               side ? r.secondWidth : r.firstWidth, side == 0, &share);
    }
  }
  // The pair cascade on the reference pair and on pairs that are not both eyes.
  m.trueAccepted = verify(s, "reference", true, s.left.x, s.left.y, s.right.x, s.right.y);
  {
    // Candidate pairs of the search (its lists are in image coordinates) whose worse eye
    // is far off.
    const pupil::CandidateList& A = pos->params.firstList;
    const pupil::CandidateList& B = pos->params.secondList;
    const int fw = f.right - f.left;
    int taken = 0;
    for (int i = 0; i < A.count && taken < 20; ++i)
      for (int j = 0; j < B.count && taken < 20; ++j) {
        const auto& a = A.items[size_t(i)];
        const auto& b = B.items[size_t(j)];
        const int ax = pupil::CentreOf(a.x0, a.x1), ay = pupil::CentreOf(a.y0, a.y1);
        const int bx = pupil::CentreOf(b.x0, b.x1), by = pupil::CentreOf(b.y0, b.y1);
        if (!pupil::IsPlausibleEyePair(ax, ay, bx, by, fw, 25.0)) continue;
        const double pe =
            std::max(std::hypot(ax - s.left.x, ay - s.left.y), std::hypot(bx - s.right.x, by - s.right.y)) / d;
        if (pe <= 0.25) continue;
        verify(s, "search candidates", false, ax, ay, bx, by);
        ++taken;
      }
  }
  const double mx = 0.5 * (s.left.x + s.right.x), my = 0.5 * (s.left.y + s.right.y);
  verify(s, "eye and other eyebrow", false, s.left.x, s.left.y, s.right.x, s.right.y - 0.35 * d);
  verify(s, "eye and other eyebrow", false, s.left.x, s.left.y - 0.35 * d, s.right.x, s.right.y);
  verify(s, "both eyebrows", false, s.left.x, s.left.y - 0.35 * d, s.right.x, s.right.y - 0.35 * d);
  verify(s, "mouth corners", false, mx - 0.4 * d, my + 1.1 * d, mx + 0.4 * d, my + 1.1 * d);
  for (double sx : {-0.35, 0.35})
    verify(s, "eyes shifted sideways", false, s.left.x + sx * d, s.left.y, s.right.x + sx * d, s.right.y);
  for (double sy : {-0.35, 0.35})
    verify(s, "eyes shifted up or down", false, s.left.x, s.left.y + sy * d, s.right.x, s.right.y + sy * d);
  {
    std::uniform_real_distribution<double> ux(0, s.grey.cols - 1), uy(0, s.grey.rows - 1);
    int made = 0;
    for (int k = 0; k < 200 && made < 10; ++k) {
      const double ax = ux(rng), ay = uy(rng), bx = ux(rng), by = uy(rng);
      if (!pupil::IsPlausibleEyePair(int(ax), int(ay), int(bx), int(by), s.face.width, 25.0)) continue;
      const double pe =
          std::max(std::hypot(ax - s.left.x, ay - s.left.y), std::hypot(bx - s.right.x, by - s.right.y)) / d;
      if (pe <= 0.25) continue;
      verify(s, "random plausible pairs", false, ax, ay, bx, by);
      ++made;
    }
  }
  m.rc = rc;
  m.code = code;
  m.ok = ok;
  m.e = e;
  return m;
}

void drawAxes(cv::Mat& img, const cv::Rect& area, const std::string& title, const std::string& xl,
              const std::string& yl) {
  cv::rectangle(img, area, cv::Scalar(0, 0, 0), 1);
  cv::putText(img, title, cv::Point(area.x, area.y - 12), cv::FONT_HERSHEY_SIMPLEX, 0.55, cv::Scalar(0, 0, 0), 1,
              cv::LINE_AA);
  cv::putText(img, xl, cv::Point(area.x + area.width / 2 - 60, area.y + area.height + 38), cv::FONT_HERSHEY_SIMPLEX,
              0.45, cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
  cv::putText(img, yl, cv::Point(4, area.y + area.height / 2), cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(0, 0, 0), 1,
              cv::LINE_AA);
}

// Histograms of several series over [lo, hi) as outlined bars, one colour each.
void histogramPng(const std::string& path, const std::string& title, const std::string& xl,
                  const std::vector<std::vector<double>>& series, const std::vector<std::string>& names,
                  const std::vector<cv::Scalar>& colours, double lo, double hi, int bins) {
  cv::Mat img(420, 640, CV_8UC3, cv::Scalar(255, 255, 255));
  const cv::Rect area(70, 40, 540, 320);
  drawAxes(img, area, title, xl, "");
  cv::putText(img, "share of each series' count", cv::Point(area.x + 5, area.y + 15), cv::FONT_HERSHEY_SIMPLEX, 0.4,
              cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
  double top = 0;
  std::vector<std::vector<double>> h(series.size(), std::vector<double>(size_t(bins), 0.0));
  for (size_t k = 0; k < series.size(); ++k) {
    for (double v : series[k]) {
      const int b = std::min(std::max(int((v - lo) / (hi - lo) * bins), 0), bins - 1);
      h[k][size_t(b)] += 1.0 / std::max<size_t>(series[k].size(), 1);
    }
    for (double v : h[k]) top = std::max(top, v);
  }
  if (top <= 0) top = 1;
  // The y scale: each series' share of its own count, in percent.
  for (int q = 1; q <= 4; ++q) {
    const int y = area.y + area.height - area.height * q / 4;
    cv::line(img, cv::Point(area.x, y), cv::Point(area.x + area.width, y), cv::Scalar(225, 225, 225), 1);
    char label[32];
    std::snprintf(label, sizeof label, "%.3g%%", 100 * top * q / 4);
    cv::putText(img, label, cv::Point(area.x - 58, y + 4), cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(0, 0, 0), 1,
                cv::LINE_AA);
  }
  for (size_t k = 0; k < series.size(); ++k) {
    cv::Point prev(area.x, area.y + area.height);
    for (int b = 0; b < bins; ++b) {
      const int x0 = area.x + area.width * b / bins, x1 = area.x + area.width * (b + 1) / bins;
      const int y = area.y + area.height - int(area.height * h[k][size_t(b)] / top);
      cv::line(img, prev, cv::Point(x0, y), colours[k], 2);
      cv::line(img, cv::Point(x0, y), cv::Point(x1, y), colours[k], 2);
      prev = cv::Point(x1, y);
    }
    cv::putText(img, names[k] + " (" + std::to_string(series[k].size()) + ")",
                cv::Point(area.x + area.width - 230, area.y + 20 + 18 * int(k)), cv::FONT_HERSHEY_SIMPLEX, 0.45,
                colours[k], 1, cv::LINE_AA);
  }
  for (int t = 0; t <= 4; ++t) {
    char label[32];
    std::snprintf(label, sizeof label, "%.3g", lo + (hi - lo) * t / 4);
    cv::putText(img, label, cv::Point(area.x + area.width * t / 4 - 12, area.y + area.height + 18),
                cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
  }
  cv::imwrite(path, img);
}

// The pair cascade's two error rates against a score threshold added on top of its own
// verdict: true pairs refused (rising) and wrong pairs accepted (falling), on a log axis from
// 0.01% with a row for 0 below it. (A DET curve of these pairs is degenerate whenever the
// accepted true and wrong pairs do not overlap in score: both rates reach 0 together.) The
// cascade's own operating point (no added threshold) is written with counts and 95% Wilson
// intervals, and the score gap between the classes, if any, is shaded.
void detPng(const std::string& path, const std::vector<PairRecord>& pairs) {
  std::vector<double> t, w;
  long tRefused = 0, wAccepted = 0;
  for (const PairRecord& p : pairs) {
    if (p.accepted == 1) (p.truePair ? t : w).push_back(p.score);
    (p.truePair ? tRefused : wAccepted) += p.truePair ? p.accepted != 1 : p.accepted == 1;
  }
  long nt = 0, nw = 0;
  for (const PairRecord& p : pairs) (p.truePair ? nt : nw) += 1;
  if (nt == 0 || nw == 0) return;
  std::sort(t.begin(), t.end());
  std::sort(w.begin(), w.end());
  double lo = 1e300, hi = -1e300;
  for (double v : t) lo = std::min(lo, v), hi = std::max(hi, v);
  for (double v : w) lo = std::min(lo, v), hi = std::max(hi, v);
  if (!(hi > lo)) lo = 0, hi = 1;
  cv::Mat img(530, 640, CV_8UC3, cv::Scalar(255, 255, 255));
  const cv::Rect area(80, 40, 520, 360);
  drawAxes(img, area, "eye-pair cascade: errors against an added threshold", "score threshold", "");
  const int zeroRow = area.y + area.height - 12;  // rates of 0 sit on this row
  auto py = [&](double r) {
    if (r <= 0) return zeroRow;
    const double l = (std::log10(std::max(r, 1e-4)) + 4.0) / 4.0;
    return area.y + int((area.height - 30) * (1 - l));
  };
  auto px = [&](double th) { return area.x + int(area.width * (th - lo) / (hi - lo)); };
  const char* labels[] = {"0.01%", "0.1%", "1%", "10%", "100%"};
  for (int d = 0; d <= 4; ++d) {
    const int y = py(std::pow(10.0, d - 4));
    cv::line(img, cv::Point(area.x, y), cv::Point(area.x + area.width, y), cv::Scalar(220, 220, 220), 1);
    cv::putText(img, labels[d], cv::Point(area.x - 50, y + 4), cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(0, 0, 0), 1,
                cv::LINE_AA);
  }
  cv::putText(img, "0", cv::Point(area.x - 20, zeroRow + 4), cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(0, 0, 0), 1,
              cv::LINE_AA);
  for (int k = 0; k <= 4; ++k) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3g", lo + (hi - lo) * k / 4);
    cv::putText(img, b, cv::Point(area.x + area.width * k / 4 - 12, area.y + area.height + 18),
                cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
  }
  // The score gap between the highest accepted wrong pair and the lowest true pair.
  if (!t.empty() && !w.empty() && w.back() < t.front())
    cv::rectangle(img, cv::Point(px(w.back()), area.y + 1), cv::Point(px(t.front()), area.y + area.height - 1),
                  cv::Scalar(200, 240, 200), cv::FILLED);
  const cv::Scalar refusedColour(200, 60, 0), acceptedColour(0, 0, 200);
  cv::Point prevR(-1, -1), prevA(-1, -1);
  for (int k = 0; k <= 400; ++k) {
    const double th = lo + (hi - lo) * k / 400;
    const long refused = tRefused + (std::lower_bound(t.begin(), t.end(), th) - t.begin());
    const long accepted = w.end() - std::lower_bound(w.begin(), w.end(), th);
    const cv::Point r(px(th), py(double(refused) / nt)), a(px(th), py(double(accepted) / nw));
    if (prevR.x >= 0) cv::line(img, prevR, r, refusedColour, 2, cv::LINE_AA);
    if (prevA.x >= 0) cv::line(img, prevA, a, acceptedColour, 2, cv::LINE_AA);
    prevR = r, prevA = a;
  }
  cv::putText(img, "true pairs refused", cv::Point(area.x + area.width - 200, area.y + 20), cv::FONT_HERSHEY_SIMPLEX,
              0.45, refusedColour, 1, cv::LINE_AA);
  cv::putText(img, "wrong pairs accepted", cv::Point(area.x + 10, area.y + 20), cv::FONT_HERSHEY_SIMPLEX, 0.45,
              acceptedColour, 1, cv::LINE_AA);
  const std::string lines[] = {
      "the cascade alone (no added threshold):", "  true pairs refused " + sentrova_tools::RateText(tRefused, nt, 2),
      "  wrong pairs accepted " + sentrova_tools::RateText(wAccepted, nw, 2),
      "green: scores no accepted pair has (a threshold there gives both rates 0)"};
  for (int k = 0; k < 4; ++k)
    cv::putText(img, lines[k], cv::Point(10, area.y + area.height + 58 + 18 * k), cv::FONT_HERSHEY_SIMPLEX, 0.4,
                cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
  cv::imwrite(path, img);
}

// The people a model file was built from, from the ".training" list the builder writes beside
// it; false when there is none.
bool readTraining(const std::string& modelPath, std::set<std::pair<std::string, int>>* seen) {
  std::string stem = modelPath;
  const size_t dot = stem.rfind(".bin");
  if (dot != std::string::npos) stem = stem.substr(0, dot);
  std::ifstream in(stem + ".training");
  if (!in) return false;
  std::string set;
  int subject = 0;
  while (in >> set >> subject) seen->emplace(set, subject);
  return true;
}

// Lowers the pair cascade's stage-0 threshold by `stage0` and its last stage's threshold (the
// score's bias) by `bias`: what the builder's margins would give, for choosing them.
struct PairOffsets {
  double stage0 = 0, bias = 0;
};

std::shared_ptr<const pupil::ModelSet> loadModel(const std::string& path, const PairOffsets& off = PairOffsets()) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::shared_ptr<const pupil::ModelSet> set = pupil::ParseSharedModel(bytes.data(), bytes.size());
  if (!set || (off.stage0 == 0 && off.bias == 0) || set->cascades.size() < 7 || set->cascades[6].stages.empty())
    return set;
  auto changed = std::make_shared<pupil::ModelSet>(*set);
  changed->cascades[6].stages.front().threshold -= off.stage0;
  changed->cascades[6].stages.back().threshold -= off.bias;
  return changed;
}

// What the model under test saw of the people measured.
void printSeen(const std::string& what, const std::vector<FaceSample>& samples, bool known,
               const std::set<std::pair<std::string, int>>& seen) {
  std::set<std::pair<std::string, int>> people, trained;
  for (const FaceSample& s : samples) {
    people.emplace(s.set, s.subject);
    if (seen.count({s.set, s.subject})) trained.emplace(s.set, s.subject);
  }
  if (!known)
    std::printf("model under test: %s, whose training people are not known: figures may be training figures\n",
                what.c_str());
  else if (trained.empty())
    std::printf("model under test: %s, which saw none of the %zu people measured: held-out figures\n", what.c_str(),
                people.size());
  else
    std::printf("model under test: %s, which was trained on %zu of the %zu people measured: TRAINING figures\n",
                what.c_str(), trained.size(), people.size());
}

// Counts of one figure per fold.
struct FoldCounts {
  std::vector<int> k, n;
  explicit FoldCounts(int folds = 0) : k(size_t(folds), 0), n(size_t(folds), 0) {}
  void add(int fold, bool hit, int count = 1) {
    n[size_t(fold)] += count;
    k[size_t(fold)] += hit ? count : 0;
  }
  void addCounts(int fold, int hits, int count) {
    n[size_t(fold)] += count;
    k[size_t(fold)] += hits;
  }
};

void printFigure(const char* figure, const char* group, const FoldCounts& c) {
  int K = 0, N = 0;
  double sum = 0, sq = 0, lo1 = 1, hi1 = 0;
  int used = 0;
  for (size_t f = 0; f < c.n.size(); ++f) {
    K += c.k[f];
    N += c.n[f];
    if (c.n[f] == 0) continue;
    const double r = double(c.k[f]) / c.n[f];
    sum += r, sq += r * r, ++used;
    lo1 = std::min(lo1, r), hi1 = std::max(hi1, r);
  }
  if (N == 0) return;
  const sentrova_tools::Interval ci = sentrova_tools::Wilson(K, N);
  const double mean = sum / used, sd = used > 1 ? std::sqrt(std::max(0.0, (sq - used * mean * mean) / (used - 1))) : 0;
  std::printf("  %-26s %-14s %5d / %5d  %6.2f%%  [%6.2f, %6.2f]  folds %6.2f%% sd %5.2f  (%6.2f .. %6.2f, %d)\n",
              figure, group, K, N, 100.0 * K / N, 100 * ci.lo, 100 * ci.hi, 100 * mean, 100 * sd, 100 * lo1, 100 * hi1,
              used);
}

// Grouped cross-validation over identities: the people of fold i are measured with the model
// built without them (<dir>/fold-i-of-K.bin).
int crossValidate(const std::vector<FaceSample>& samples, int folds, const std::string& dir, double faceShift,
                  const PairOffsets& off) {
  const char* states[] = {"open", "closed"};
  auto idx = [&](const std::string& l) { return l == "even" ? 0 : l == "centre" ? 1 : 2; };
  // Per lighting (and all): pictures with the pair found, e <= 0.05/0.10/0.25, true pairs
  // accepted, wrong pairs accepted; per lighting and eye state: read right at the reference
  // eyes and at the found eyes.
  std::vector<FoldCounts> found(4, FoldCounts(folds)), e05(4, FoldCounts(folds)), e10(4, FoldCounts(folds)),
      e25(4, FoldCounts(folds)), truePairs(4, FoldCounts(folds)), wrongPairs(5, FoldCounts(folds)),
      trueTaken(4, FoldCounts(folds)), wrongTaken(5, FoldCounts(folds));
  std::vector<FoldCounts> stateRef(8, FoldCounts(folds)), stateFound(8, FoldCounts(folds));
  std::vector<FoldCounts> foundByState(2, FoldCounts(folds)), e10ByState(2, FoldCounts(folds));
  // Pictures without a pair, per lighting: no first eye, no second eye, no pair accepted, other.
  int missing[4][4] = {{0}};
  std::mt19937 rng(7);
  double seconds = 0;
  for (int fold = 0; fold < folds; ++fold) {
    const std::string path = dir + "/fold-" + std::to_string(fold) + "-of-" + std::to_string(folds) + ".bin";
    std::shared_ptr<const pupil::ModelSet> set = loadModel(path, off);
    pupil::CEyePositionClass* pos = set ? pupil::CreatePositioner(set) : nullptr;
    if (!pos) {
      std::cerr << "cannot load " << path << " (pupilfinder_build_model --folds " << folds << " --leave-out " << fold
                << " makes it)\n";
      return 1;
    }
    std::vector<FaceSample> mine;
    for (const FaceSample& s : samples)
      if (IdentityFold(s.set, s.subject, folds) == fold) mine.push_back(s);
    std::set<std::pair<std::string, int>> seen;
    const bool known = readTraining(path, &seen);
    std::printf("fold %d: %zu pictures; ", fold, mine.size());
    printSeen(path, mine, known, seen);
    std::vector<PairRecord> pairs;
    for (const FaceSample& s : mine) {
      const Measured m = measure(pos, s, faceShift, rng, &pairs, &seconds);
      const int l = idx(LightingOf(s));
      for (int g : {l, 3}) {
        found[size_t(g)].add(fold, m.ok);
        e05[size_t(g)].add(fold, m.ok && m.e <= 0.05);
        e10[size_t(g)].add(fold, m.ok && m.e <= 0.10);
        e25[size_t(g)].add(fold, m.ok && m.e <= 0.25);
        truePairs[size_t(g)].add(fold, m.trueAccepted == 1);
        wrongPairs[size_t(g)].addCounts(fold, m.wrongA, m.wrongN);
        trueTaken[size_t(g)].add(fold, m.trueTaken == 1);
        wrongTaken[size_t(g)].addCounts(fold, m.wrongTaken, m.wrongN);
      }
      if (!m.ok) ++missing[l][m.code == -2 ? 0 : m.code == -3 ? 1 : m.code == -6 ? 2 : 3];
      foundByState[s.closed].add(fold, m.ok);
      e10ByState[s.closed].add(fold, m.ok && m.e <= 0.10);
      for (int side = 0; side < 2; ++side) {
        const bool c = s.eyeClosed[side];
        const int right = c ? 2 : 1;
        for (int g : {l, 3}) {
          stateRef[size_t(g * 2 + c)].add(fold, m.stRef[side] == right);
          if (m.ok) stateFound[size_t(g * 2 + c)].add(fold, m.stFound[side] == right);
        }
      }
    }
    // Flat and noise frames.
    for (int kind = 0; kind < 2; ++kind) {
      const cv::Mat frame = emptyFrame(kind == 1, rng);
      std::uniform_real_distribution<double> ux(0, 639), uy(0, 479);
      for (int k = 0; k < 200; ++k) {
        const double ax = ux(rng), ay = uy(rng), bx = ux(rng), by = uy(rng);
        bool taken = false;
        const int v = verifyPair(pos, frame, "frame", false, ax, ay, bx, by, &pairs, &taken);
        if (v >= 0) wrongPairs[4].add(fold, v == 1), wrongTaken[4].add(fold, taken);
      }
    }
    pupil::DestroyPositioner(pos);
  }
  std::printf(
      "\ncross-validated over identities, %d folds (counts pooled over folds, Wilson 95%% interval; "
      "mean, sd, min .. max and number of the folds' own shares)\n",
      folds);
  const char* groups[] = {"even light", "centre light", "side light", "all"};
  for (int g = 0; g < 4; ++g) printFigure("eye pair found", groups[g], found[size_t(g)]);
  for (int g = 0; g < 4; ++g) printFigure("eyes within 0.05", groups[g], e05[size_t(g)]);
  for (int g = 0; g < 4; ++g) printFigure("eyes within 0.10", groups[g], e10[size_t(g)]);
  for (int g = 0; g < 4; ++g) printFigure("eyes within 0.25", groups[g], e25[size_t(g)]);
  for (int c = 0; c < 2; ++c) printFigure("eye pair found", c ? "closed eyes" : "open eyes", foundByState[size_t(c)]);
  for (int g = 0; g < 3; ++g)
    std::printf("  no pair in %-14s no first eye %d, no second eye %d, no pair accepted %d, other %d\n", groups[g],
                missing[g][0], missing[g][1], missing[g][2], missing[g][3]);
  for (int c = 0; c < 2; ++c) printFigure("eyes within 0.10", c ? "closed eyes" : "open eyes", e10ByState[size_t(c)]);
  for (int g = 0; g < 4; ++g) printFigure("true pairs accepted", groups[g], truePairs[size_t(g)]);
  for (int g = 0; g < 4; ++g) printFigure("wrong pairs accepted", groups[g], wrongPairs[size_t(g)]);
  printFigure("wrong pairs accepted", "flat/noise", wrongPairs[4]);
  for (int g = 0; g < 4; ++g) printFigure("true pairs taken by search", groups[g], trueTaken[size_t(g)]);
  for (int g = 0; g < 4; ++g) printFigure("wrong pairs taken by search", groups[g], wrongTaken[size_t(g)]);
  printFigure("wrong pairs taken by search", "flat/noise", wrongTaken[4]);
  for (int g = 0; g < 4; ++g)
    for (int c = 0; c < 2; ++c) {
      const std::string name = std::string(states[c]) + " read " + states[c] + " (ref)";
      printFigure(name.c_str(), groups[g], stateRef[size_t(g * 2 + c)]);
    }
  for (int g = 0; g < 4; ++g)
    for (int c = 0; c < 2; ++c) {
      const std::string name = std::string(states[c]) + " read " + states[c] + " (found)";
      printFigure(name.c_str(), groups[g], stateFound[size_t(g * 2 + c)]);
    }
  return 0;
}

}  // namespace

namespace {
const char kHelp[] =
    "usage: pupilfinder_accuracy --faces DIR --opencv-cascades DIR [--model FILE] [--holdout] [--list]\n"
    "                            [--face-shift F] [--control-detector] [--out DIR]\n"
    "Measures the eye search on every image of the face sets: errors against the reference eye\n"
    "centres, the eye-pair test's true and false accepts, the eye-state codes by true state and\n"
    "the time per search.\n"
    "  --model FILE        a model stream (default: the compiled-in model)\n"
    "  --holdout           measures ORL s31-s40 and Yale 09-10 only\n"
    "  --list              lists every image's result\n"
    "  --face-shift F      moves each face box down by F x its height\n"
    "  --control-detector  face boxes from the control's face detector (default: OpenCV's cascade)\n"
    "  --out DIR           writes eyes.csv, pairs.csv, eye_errors.png, pair_scores.png, pair_det.png\n";
}  // namespace

int main(int argc, char** argv) {
  if (sentrova_tools::AskedForHelp(argc, argv)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  std::string faces, cascades, model, outDir;
  bool holdout = false, list = false;
  double faceShift = 0;
  bool controlDetector = false;
  int folds = 0;
  std::string foldModels;
  PairOffsets offsets;
  const char* usage =
      "usage: pupilfinder_accuracy --faces DIR --opencv-cascades DIR [--model FILE] [--holdout] [--list] "
      "[--face-shift F] [--control-detector] [--out DIR] [--pair-offsets S0 BIAS]\n"
      "       pupilfinder_accuracy --faces DIR --opencv-cascades DIR --cv K --fold-models DIR [--face-shift F] "
      "[--control-detector] [--pair-offsets S0 BIAS]\n";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--faces" && i + 1 < argc)
      faces = argv[++i];
    else if (a == "--opencv-cascades" && i + 1 < argc)
      cascades = argv[++i];
    else if (a == "--model" && i + 1 < argc)
      model = argv[++i];
    else if (a == "--holdout")
      holdout = true;
    else if (a == "--list")
      list = true;
    else if (a == "--face-shift" && i + 1 < argc)
      faceShift = std::atof(argv[++i]);
    else if (a == "--control-detector")
      controlDetector = true;
    else if (a == "--out" && i + 1 < argc)
      outDir = argv[++i];
    else if (a == "--cv" && i + 1 < argc)
      folds = std::atoi(argv[++i]);
    else if (a == "--fold-models" && i + 1 < argc)
      foldModels = argv[++i];
    else if (a == "--pair-offsets" && i + 2 < argc) {
      offsets.stage0 = std::atof(argv[++i]);
      offsets.bias = std::atof(argv[++i]);
    } else {
      std::cerr << usage;
      return 2;
    }
  }
  const bool cvMode = folds != 0 || !foldModels.empty();
  if (faces.empty() || cascades.empty() ||
      (cvMode && (folds < 2 || foldModels.empty() || !model.empty() || holdout || list || !outDir.empty()))) {
    std::cerr << usage;
    return 2;
  }
  if (cvMode) {
    std::vector<FaceSample> samples = LoadFaces(faces, cascades);
    if (controlDetector) UseControlDetectorBoxes(&samples);
    return crossValidate(samples, folds, foldModels, faceShift, offsets);
  }
  if (model.empty() && (offsets.stage0 != 0 || offsets.bias != 0)) {
    std::cerr << "--pair-offsets needs --model or --cv\n";
    return 2;
  }
  std::shared_ptr<const pupil::ModelSet> set = model.empty() ? pupil::DefaultModel() : loadModel(model, offsets);
  pupil::CEyePositionClass* pos = pupil::CreatePositioner(set);
  if (!pos) {
    std::cerr << "the model does not load\n";
    return 1;
  }
  std::vector<FaceSample> samples = LoadFaces(faces, cascades);
  if (controlDetector) UseControlDetectorBoxes(&samples);
  if (holdout) {
    std::vector<FaceSample> keep;
    for (FaceSample& s : samples)
      if ((s.set == "orl" && s.subject >= 31) || (s.set == "yale" && s.subject >= 9)) keep.push_back(std::move(s));
    samples = std::move(keep);
  }
  {
    // The compiled-in model is built from every subject of the face sets.
    std::set<std::pair<std::string, int>> seen;
    bool known = true;
    if (model.empty())
      for (const FaceSample& s : samples) seen.emplace(s.set, s.subject);
    else
      known = readTraining(model, &seen);
    printSeen(model.empty() ? "the compiled-in model (built from every subject)" : model, samples, known, seen);
  }
  Tally all, closed, undetected, orl, yale;
  double bias[4] = {0, 0, 0, 0};
  int codes[8] = {0};
  int nb = 0;
  StateTable atReference, atFound;
  std::vector<PairRecord> pairs;
  std::vector<double> errors, closedErrors;
  std::mt19937 rng(7);
  double searchSeconds = 0;
  int searches = 0;
  std::FILE* csv = nullptr;
  if (!outDir.empty()) {
    csv = std::fopen((outDir + "/eyes.csv").c_str(), "w");
    if (!csv) {
      std::cerr << "cannot write " << outDir << "/eyes.csv\n";
      return 1;
    }
    std::fprintf(csv,
                 "set,image,subject,closed,detected,result,error,first_x,first_y,second_x,second_y,"
                 "state_ref_first,state_ref_second,state_found_first,state_found_second\n");
  }

  for (const FaceSample& s : samples) {
    const Measured m = measure(pos, s, faceShift, rng, &pairs, &searchSeconds);
    ++searches;
    const EyePositionResult& r = m.r;
    const double e = m.e;
    const bool ok = m.ok;
    const int rc = m.rc;
    const int* stRef = m.stRef;
    const int* stFound = m.stFound;
    const double d = std::hypot(s.right.x - s.left.x, s.right.y - s.left.y);
    if (!ok) ++codes[std::min(std::max(-m.code, 0), 7)];
    if (ok && e <= 0.25) {
      bias[0] += (r.firstX - s.left.x) / d;
      bias[1] += (r.firstY - s.left.y) / d;
      bias[2] += (r.secondX - s.right.x) / d;
      bias[3] += (r.secondY - s.right.y) / d;
      ++nb;
    }
    all.add(ok, e);
    (s.set == "orl" ? orl : yale).add(ok, e);
    if (s.closed) closed.add(ok, e);
    if (!s.detected) undetected.add(ok, e);
    (s.closed ? closedErrors : errors).push_back(ok ? std::min(e, 0.5) : 0.5);
    for (int side = 0; side < 2; ++side) {
      atReference.add(s.eyeClosed[side], stRef[side]);
      if (ok) atFound.add(s.eyeClosed[side], stFound[side]);
    }
    if (csv)
      std::fprintf(csv, "%s,%s,%d,%d,%d,%d,%.4f,%d,%d,%d,%d,%d,%d,%d,%d\n", s.set.c_str(), s.name.c_str(), s.subject,
                   int(s.closed), int(s.detected), rc, ok ? e : -1.0, r.firstX, r.firstY, r.secondX, r.secondY,
                   stRef[0], stRef[1], stFound[0], stFound[1]);
    if (list)
      std::printf("%s/%s rc %d e %.3f eyes (%d,%d) (%d,%d) ref (%.1f,%.1f) (%.1f,%.1f) face %s states %d %d\n",
                  s.set.c_str(), s.name.c_str(), rc, ok ? e : -1.0, r.firstX, r.firstY, r.secondX, r.secondY, s.left.x,
                  s.left.y, s.right.x, s.right.y, s.detected ? "detector" : "reference", stRef[0], stRef[1]);
  }
  if (csv) std::fclose(csv);
  // Flat and noise frames.
  for (int kind = 0; kind < 2; ++kind) {
    FaceSample frame;
    frame.grey = emptyFrame(kind == 1, rng);
    std::uniform_real_distribution<double> ux(0, 639), uy(0, 479);
    for (int k = 0; k < 200; ++k)
      verifyPair(pos, frame.grey, kind ? "noise frame" : "flat frame", false, ux(rng), uy(rng), ux(rng), uy(rng),
                 &pairs);
  }

  if (nb)
    std::printf("mean offset / eye distance: first eye (%+.3f, %+.3f), second eye (%+.3f, %+.3f)\n", bias[0] / nb,
                bias[1] / nb, bias[2] / nb, bias[3] / nb);
  std::printf("not found: no first eye %d, no second eye %d, no acceptable pair %d, other %d\n", codes[2], codes[3],
              codes[6], codes[1] + codes[4] + codes[5] + codes[7]);
  all.print("all");
  orl.print("ORL (x4)");
  yale.print("Yale (x2)");
  closed.print("closed eyes");
  undetected.print("face not detected");
  atReference.print("the reference eyes");
  atFound.print("the found eyes");
  // Pair cascade accepts by kind, in first-seen order.
  std::vector<std::string> kinds;
  for (const PairRecord& p : pairs)
    if (std::find(kinds.begin(), kinds.end(), p.kind) == kinds.end()) kinds.push_back(p.kind);
  std::printf("pair cascade accepts:\n");
  int wrongN = 0, wrongA = 0;
  for (const std::string& k : kinds) {
    int n = 0, a = 0;
    bool truePair = false;
    for (const PairRecord& p : pairs)
      if (p.kind == k) ++n, a += p.accepted == 1, truePair = p.truePair;
    if (!truePair) wrongN += n, wrongA += a;
    std::printf("  %-24s %5d pairs  accepted %5d (%6.2f%%)\n", k.c_str(), n, a, n ? 100.0 * a / n : 0.0);
  }
  std::printf("  %-24s %5d pairs  accepted %5d (%6.2f%%)\n", "all wrong pairs", wrongN, wrongA,
              wrongN ? 100.0 * wrongA / wrongN : 0.0);
  std::printf("search time: %.1f us per face (mean of %d, this machine, all threads free to run)\n",
              searches ? 1e6 * searchSeconds / searches : 0.0, searches);
  if (!outDir.empty()) {
    std::FILE* pc = std::fopen((outDir + "/pairs.csv").c_str(), "w");
    if (pc) {
      std::fprintf(pc, "kind,true_pair,accepted,score\n");
      for (const PairRecord& p : pairs)
        std::fprintf(pc, "%s,%d,%d,%.6f\n", p.kind.c_str(), int(p.truePair), p.accepted, p.score);
      std::fclose(pc);
    }
    histogramPng(outDir + "/eye_errors.png", "eye error / eye distance (not found counted at 0.5)", "e",
                 {errors, closedErrors}, {"other images", "closed-eye images"},
                 {cv::Scalar(200, 60, 0), cv::Scalar(0, 0, 200)}, 0.0, 0.5, 50);
    std::vector<double> ts, ws;
    for (const PairRecord& p : pairs)
      if (p.accepted == 1) (p.truePair ? ts : ws).push_back(p.score);
    double lo = 1e300, hi = -1e300;
    for (double v : ts) lo = std::min(lo, v), hi = std::max(hi, v);
    for (double v : ws) lo = std::min(lo, v), hi = std::max(hi, v);
    if (!(hi > lo)) lo = 0, hi = 1;
    histogramPng(outDir + "/pair_scores.png", "pair cascade scores of accepted pairs", "score", {ts, ws},
                 {"true pairs", "wrong pairs"}, {cv::Scalar(200, 60, 0), cv::Scalar(0, 0, 200)}, lo, hi, 40);
    detPng(outDir + "/pair_det.png", pairs);
  }
  pupil::DestroyPositioner(pos);
  return 0;
}
