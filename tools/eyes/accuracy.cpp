// Measures the eye search on every image of the face sets: errors against the reference
// eye centres, the pair cascade's true and false accepts, the eye-state codes by true
// state, and the time per search.
//
//   pupilfinder_accuracy --faces DIR --opencv-cascades DIR [--model FILE] [--holdout] [--list] [--face-shift F]
//                        [--control-detector] [--out DIR]
//
// e = max(left error, right error) / reference eye distance; the share of images with
// e <= 0.05, 0.10 and 0.25 is reported overall, for closed-eye images and for images
// whose face the detector did not find (those are searched in the reference face box).
// Without --model the compiled-in model is used. --control-detector takes the face boxes
// from the control's face detector (else OpenCV's frontal face cascade, largest face).
// --face-shift F moves each face rectangle down by F x its height (-0.05 undoes the
// control detector's own shift). --holdout measures ORL s31-s40 and Yale 09-10 only.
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
  const std::string lines[] = {"the cascade alone (no added threshold):",
                               "  true pairs refused " + sentrova_tools::RateText(tRefused, nt, 2),
                               "  wrong pairs accepted " + sentrova_tools::RateText(wAccepted, nw, 2),
                               "green: scores no accepted pair has (a threshold there gives both rates 0)"};
  for (int k = 0; k < 4; ++k)
    cv::putText(img, lines[k], cv::Point(10, area.y + area.height + 58 + 18 * k), cv::FONT_HERSHEY_SIMPLEX, 0.4,
                cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
  cv::imwrite(path, img);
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
  const char* usage =
      "usage: pupilfinder_accuracy --faces DIR --opencv-cascades DIR [--model FILE] [--holdout] [--list] "
      "[--face-shift F] [--control-detector] [--out DIR]\n";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--faces" && i + 1 < argc) faces = argv[++i];
    else if (a == "--opencv-cascades" && i + 1 < argc) cascades = argv[++i];
    else if (a == "--model" && i + 1 < argc) model = argv[++i];
    else if (a == "--holdout") holdout = true;
    else if (a == "--list") list = true;
    else if (a == "--face-shift" && i + 1 < argc) faceShift = std::atof(argv[++i]);
    else if (a == "--control-detector") controlDetector = true;
    else if (a == "--out" && i + 1 < argc) outDir = argv[++i];
    else {
      std::cerr << usage;
      return 2;
    }
  }
  if (faces.empty() || cascades.empty()) {
    std::cerr << usage;
    return 2;
  }
  std::shared_ptr<const pupil::ModelSet> set;
  if (!model.empty()) {
    std::ifstream in(model, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    set = pupil::ParseSharedModel(bytes.data(), bytes.size());
  } else {
    set = pupil::DefaultModel();
  }
  pupil::CEyePositionClass* pos = pupil::CreatePositioner(set);
  if (!pos) {
    std::cerr << "the model does not load\n";
    return 1;
  }
  std::vector<FaceSample> samples = LoadFaces(faces, cascades);
  if (controlDetector) UseControlDetectorBoxes(&samples);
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
    std::fprintf(csv, "set,image,subject,closed,detected,result,error,first_x,first_y,second_x,second_y,"
                      "state_ref_first,state_ref_second,state_found_first,state_found_second\n");
  }
  auto verify = [&](const FaceSample& s, const char* kind, bool truePair, double ax, double ay, double bx,
                    double by) {
    double score = 0;
    const s_POINT a{int(std::lround(ax)), int(std::lround(ay))}, b{int(std::lround(bx)), int(std::lround(by))};
    if (a.x == b.x && a.y == b.y) return;
    const int r = pupil::VerifyBothEyes(&score, pos, a, b, s.grey.data, s.grey.cols, s.grey.rows);
    pairs.push_back({kind, truePair, r, score});
  };
  for (const FaceSample& s : samples) {
    if (holdout && !((s.set == "orl" && s.subject >= 31) || (s.set == "yale" && s.subject >= 9))) continue;
    const int dy = int(std::lround(faceShift * s.face.height));
    FaceRect f{s.face.x, s.face.y + dy, s.face.x + s.face.width, s.face.y + s.face.height + dy, 0, 0};
    EyePositionResult r;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = pupil::FindPupils(&r, pos, s.grey.data, s.grey.cols, s.grey.rows, f);
    searchSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++searches;
    const double d = std::hypot(s.right.x - s.left.x, s.right.y - s.left.y);
    const double e = std::max(std::hypot(r.firstX - s.left.x, r.firstY - s.left.y),
                              std::hypot(r.secondX - s.right.x, r.secondY - s.right.y)) / d;
    const bool ok = rc == 0;
    // The search again on the widened image, for its own code and its candidate lists.
    const int L = (s.grey.cols + 7) / 8 * 8;
    std::vector<uint8_t> buf(size_t(L) * size_t(s.grey.rows), 0);
    pupil::CopyImageRows(buf.data(), s.grey.data, s.grey.cols, s.grey.rows, L);
    pupil::EyePairResult pr;
    const int code =
        pupil::LocateEyes(&pos->params, &pr, f.left, f.top, f.right, f.bottom, buf.data(), L, s.grey.rows, 0, true);
    if (!ok) ++codes[std::min(std::max(-code, 0), 7)];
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
    // Eye state at the reference eyes (eye box of 0.3 face widths, the search window's
    // share of the band) and at the found eyes (their found width).
    int stRef[2], stFound[2] = {-9, -9};
    for (int side = 0; side < 2; ++side) {
      const cv::Point2d& c = side ? s.right : s.left;
      double share = 0;
      stRef[side] = eyeState(pos, s, c.x, c.y, int(0.3 * s.face.width), side == 0, &share);
      atReference.add(s.eyeClosed[side], stRef[side]);
      if (ok) {
        stFound[side] = eyeState(pos, s, side ? r.secondX : r.firstX, side ? r.secondY : r.firstY,
                                 side ? r.secondWidth : r.firstWidth, side == 0, &share);
        atFound.add(s.eyeClosed[side], stFound[side]);
      }
    }
    // The pair cascade on the reference pair and on pairs that are not both eyes.
    verify(s, "reference", true, s.left.x, s.left.y, s.right.x, s.right.y);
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
          const double pe = std::max(std::hypot(ax - s.left.x, ay - s.left.y), std::hypot(bx - s.right.x, by - s.right.y)) / d;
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
        const double pe = std::max(std::hypot(ax - s.left.x, ay - s.left.y), std::hypot(bx - s.right.x, by - s.right.y)) / d;
        if (pe <= 0.25) continue;
        verify(s, "random plausible pairs", false, ax, ay, bx, by);
        ++made;
      }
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
    frame.grey = cv::Mat(480, 640, CV_8U);
    std::uniform_int_distribution<int> px(0, 255);
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x) frame.grey.at<uint8_t>(y, x) = uint8_t(kind ? px(rng) : 128);
    std::uniform_real_distribution<double> ux(0, 639), uy(0, 479);
    for (int k = 0; k < 200; ++k)
      verify(frame, kind ? "noise frame" : "flat frame", false, ux(rng), uy(rng), ux(rng), uy(rng));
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
