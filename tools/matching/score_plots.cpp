#include "score_plots.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "wilson.h"

namespace mienmatch::tools {

namespace {

constexpr int kW = 800, kH = 560, kLeft = 80, kRight = 30, kTop = 50, kBottom = 70;
const cv::Scalar kInk(40, 40, 40), kGrid(225, 225, 225), kGenuine(60, 160, 60), kImpostor(50, 50, 210);

cv::Mat Canvas(const std::string& title) {
  cv::Mat img(kH, kW, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::putText(img, title, cv::Point(kLeft, 32), cv::FONT_HERSHEY_SIMPLEX, 0.7, kInk, 1, cv::LINE_AA);
  return img;
}

void Label(cv::Mat& img, const std::string& text, cv::Point at, double scale = 0.45) {
  cv::putText(img, text, at, cv::FONT_HERSHEY_SIMPLEX, scale, kInk, 1, cv::LINE_AA);
}

bool Save(const std::string& path, const cv::Mat& img, std::string* error) {
  bool ok = false;
  try {
    ok = cv::imwrite(path, img);
  } catch (const cv::Exception& e) {
    if (error) *error = e.what();
    return false;
  }
  if (!ok && error) *error = "cannot write " + path;
  return ok;
}

}  // namespace

bool WriteScoresCsv(const std::string& path, const std::vector<ScoredPair>& pairs,
                    const std::vector<std::string>& partNames, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  std::fprintf(f, "kind,score");
  for (const auto& n : partNames) std::fprintf(f, ",%s", n.c_str());
  std::fprintf(f, ",first,second\n");
  for (const auto& p : pairs) {
    std::fprintf(f, "%s,%.6f", p.genuine ? "genuine" : "impostor", double(p.score));
    for (float v : p.parts) std::fprintf(f, ",%.6f", double(v));
    std::fprintf(f, ",%s,%s\n", p.first.c_str(), p.second.c_str());
  }
  const bool ok = std::fclose(f) == 0;
  if (!ok && error) *error = "cannot write " + path;
  return ok;
}

bool DrawHistograms(const std::string& path, const std::string& title, const std::vector<float>& genuine,
                    const std::vector<float>& impostor, std::string* error) {
  constexpr int kBins = 50;
  std::vector<double> g(kBins, 0.0), im(kBins, 0.0);
  auto fill = [](const std::vector<float>& v, std::vector<double>& h) {
    for (float s : v) h[std::min(kBins - 1, std::max(0, int(s * kBins)))] += 1.0;
    for (double& b : h) b /= std::max<size_t>(1, v.size());
  };
  fill(genuine, g);
  fill(impostor, im);
  const double top =
      std::max(1e-9, std::max(*std::max_element(g.begin(), g.end()), *std::max_element(im.begin(), im.end())));
  cv::Mat img = Canvas(title);
  const int pw = kW - kLeft - kRight, ph = kH - kTop - kBottom;
  auto x = [&](double s) { return kLeft + int(std::lround(s * pw)); };
  auto y = [&](double share) { return kTop + ph - int(std::lround(share / top * ph)); };
  for (int t = 0; t <= 10; ++t) {
    cv::line(img, {x(t / 10.0), kTop}, {x(t / 10.0), kTop + ph}, kGrid);
    char txt[16];
    std::snprintf(txt, sizeof txt, "%.1f", t / 10.0);
    Label(img, txt, {x(t / 10.0) - 10, kTop + ph + 20});
  }
  for (int t = 0; t <= 4; ++t) {
    const double share = top * t / 4.0;
    cv::line(img, {kLeft, y(share)}, {kLeft + pw, y(share)}, kGrid);
    char txt[16];
    std::snprintf(txt, sizeof txt, "%.1f%%", 100.0 * share);
    Label(img, txt, {10, y(share) + 5});
  }
  auto bars = [&](const std::vector<double>& h, const cv::Scalar& colour) {
    for (int b = 0; b < kBins; ++b) {
      if (h[b] <= 0) continue;
      cv::rectangle(img, cv::Point(x(double(b) / kBins) + 1, y(h[b])), cv::Point(x(double(b + 1) / kBins) - 1, y(0)),
                    colour, 2);
    }
  };
  bars(im, kImpostor);
  bars(g, kGenuine);
  cv::rectangle(img, {kLeft, kTop}, {kLeft + pw, kTop + ph}, kInk);
  Label(img, "score", {kLeft + pw / 2 - 20, kH - 25}, 0.55);
  char legend[96];
  std::snprintf(legend, sizeof legend, "genuine (%zu pairs)", genuine.size());
  cv::putText(img, legend, {kLeft + 10, kTop + 20}, cv::FONT_HERSHEY_SIMPLEX, 0.5, kGenuine, 1, cv::LINE_AA);
  std::snprintf(legend, sizeof legend, "impostor (%zu pairs)", impostor.size());
  cv::putText(img, legend, {kLeft + 10, kTop + 40}, cv::FONT_HERSHEY_SIMPLEX, 0.5, kImpostor, 1, cv::LINE_AA);
  return Save(path, img, error);
}

bool DrawDetCurve(const std::string& path, const std::string& title, const std::vector<float>& genuine,
                  const std::vector<float>& impostor, std::string* error, const std::vector<double>& marks) {
  std::vector<float> g(genuine), im(impostor), all(genuine);
  all.insert(all.end(), impostor.begin(), impostor.end());
  std::sort(g.begin(), g.end());
  std::sort(im.begin(), im.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  // Axes from 1e-4 (or one pair, if fewer pairs) to 1 on both rates; zero rates sit on the axis.
  const double lo = std::min(1e-4, 1.0 / double(std::max<size_t>(1, std::max(g.size(), im.size()))));
  const double decades = -std::log10(lo);
  cv::Mat img = Canvas(title);
  const int pw = kW - kLeft - kRight, ph = kH - kTop - kBottom;
  auto ax = [&](double rate) {
    return std::max(0.0, std::min(1.0, (std::log10(std::max(rate, lo)) + decades) / decades));
  };
  auto px = [&](double far) { return kLeft + int(std::lround(ax(far) * pw)); };
  auto py = [&](double frr) { return kTop + ph - int(std::lround(ax(frr) * ph)); };
  for (int d = 0; d <= int(std::ceil(decades)); ++d) {
    const double r = std::pow(10.0, -d);
    if (r < lo) break;
    cv::line(img, {px(r), kTop}, {px(r), kTop + ph}, kGrid);
    cv::line(img, {kLeft, py(r)}, {kLeft + pw, py(r)}, kGrid);
    char txt[16];
    std::snprintf(txt, sizeof txt, "%g%%", 100.0 * r);
    Label(img, txt, {px(r) - 14, kTop + ph + 20});
    Label(img, txt, {10, py(r) + 5});
  }
  std::vector<cv::Point> curve;
  double eerGap = 2.0, eer = 1.0, eerT = 0.0;
  for (float t : all) {
    const double frr = double(std::lower_bound(g.begin(), g.end(), t) - g.begin()) / std::max<size_t>(1, g.size());
    const double far = double(im.end() - std::lower_bound(im.begin(), im.end(), t)) / std::max<size_t>(1, im.size());
    curve.push_back({px(far), py(frr)});
    if (std::fabs(far - frr) < eerGap) {
      eerGap = std::fabs(far - frr);
      eer = (far + frr) / 2.0;
      eerT = t;
    }
  }
  if (curve.size() >= 2) cv::polylines(img, curve, false, kImpostor, 2, cv::LINE_AA);
  // Operating points: the rates at each marked threshold, labelled with the threshold.
  for (double t : marks) {
    const float ft = static_cast<float>(t);
    const double frr = double(std::lower_bound(g.begin(), g.end(), ft) - g.begin()) / std::max<size_t>(1, g.size());
    const double far = double(im.end() - std::lower_bound(im.begin(), im.end(), ft)) / std::max<size_t>(1, im.size());
    cv::circle(img, {px(far), py(frr)}, 4, kInk, cv::FILLED, cv::LINE_AA);
    char txt[16];
    std::snprintf(txt, sizeof txt, "%.2f", t);
    Label(img, txt, {px(far) + 6, py(frr) + 16}, 0.4);
  }
  cv::circle(img, {px(eer), py(eer)}, 6, kGenuine, 2, cv::LINE_AA);
  char txt[96];
  std::snprintf(txt, sizeof txt, "EER %.2f%% at %.4f", 100.0 * eer, eerT);
  cv::putText(img, txt, {px(eer) + 10, py(eer) - 10}, cv::FONT_HERSHEY_SIMPLEX, 0.5, kGenuine, 1, cv::LINE_AA);
  cv::rectangle(img, {kLeft, kTop}, {kLeft + pw, kTop + ph}, kInk);
  Label(img, "false accepts (impostor pairs accepted)", {kLeft + pw / 2 - 150, kH - 25}, 0.55);
  Label(img, "false rejects (genuine pairs refused)", {kLeft, kTop - 6}, 0.45);
  Label(img, "dots: rates at the threshold written beside them", {kLeft + pw - 330, kTop + 15}, 0.45);
  return Save(path, img, error);
}

bool DrawRatesWithIntervals(const std::string& path, const std::string& title, const std::vector<RatePoint>& points,
                            std::string* error) {
  if (points.empty()) {
    if (error) *error = "no thresholds to draw";
    return false;
  }
  double top = 0.05;
  for (const RatePoint& r : points) {
    top = std::max(top, sentrova_tools::Wilson(r.fr, r.gen).hi);
    top = std::max(top, sentrova_tools::Wilson(r.fa, r.imp).hi);
  }
  top = std::min(1.0, std::ceil(top * 10) / 10);
  const double lo = points.front().threshold, hi = points.back().threshold > lo ? points.back().threshold : lo + 1;
  cv::Mat img = Canvas(title);
  const int pw = kW - kLeft - kRight, ph = kH - kTop - kBottom;
  auto x = [&](double t) { return kLeft + int(std::lround((t - lo) / (hi - lo) * (pw - 20))) + 10; };
  auto y = [&](double r) { return kTop + ph - int(std::lround(r / top * ph)); };
  for (int k = 0; k <= 5; ++k) {
    const double r = top * k / 5;
    cv::line(img, {kLeft, y(r)}, {kLeft + pw, y(r)}, kGrid);
    char txt[16];
    std::snprintf(txt, sizeof txt, "%.0f%%", 100 * r);
    Label(img, txt, {kLeft - 45, y(r) + 5});
  }
  for (const RatePoint& r : points) {
    char txt[16];
    std::snprintf(txt, sizeof txt, "%.2f", r.threshold);
    Label(img, txt, {x(r.threshold) - 14, kTop + ph + 20}, 0.4);
  }
  auto series = [&](bool genuine, const cv::Scalar& colour, int shift) {
    std::vector<cv::Point> line;
    for (const RatePoint& r : points) {
      const long k = genuine ? r.fr : r.fa, n = genuine ? r.gen : r.imp;
      if (n <= 0) continue;
      const sentrova_tools::Interval ci = sentrova_tools::Wilson(k, n);
      const int px = x(r.threshold) + shift;
      cv::line(img, {px, y(ci.lo)}, {px, y(ci.hi)}, colour, 1, cv::LINE_AA);
      cv::line(img, {px - 3, y(ci.lo)}, {px + 3, y(ci.lo)}, colour, 1, cv::LINE_AA);
      cv::line(img, {px - 3, y(ci.hi)}, {px + 3, y(ci.hi)}, colour, 1, cv::LINE_AA);
      line.push_back({px, y(double(k) / n)});
      cv::circle(img, line.back(), 3, colour, cv::FILLED, cv::LINE_AA);
    }
    if (line.size() >= 2) cv::polylines(img, line, false, colour, 1, cv::LINE_AA);
  };
  series(true, kGenuine, -2);
  series(false, kImpostor, 2);
  cv::rectangle(img, {kLeft, kTop}, {kLeft + pw, kTop + ph}, kInk);
  Label(img, "threshold", {kLeft + pw / 2 - 30, kH - 25}, 0.55);
  char legend[128];
  std::snprintf(legend, sizeof legend, "false rejects (of %ld genuine)", points.front().gen);
  cv::putText(img, legend, {kLeft + 10, kTop + 20}, cv::FONT_HERSHEY_SIMPLEX, 0.5, kGenuine, 1, cv::LINE_AA);
  std::snprintf(legend, sizeof legend, "false accepts (of %ld impostor)", points.front().imp);
  cv::putText(img, legend, {kLeft + 10, kTop + 40}, cv::FONT_HERSHEY_SIMPLEX, 0.5, kImpostor, 1, cv::LINE_AA);
  Label(img, "whiskers: 95% Wilson intervals", {kLeft + 10, kTop + 60});
  return Save(path, img, error);
}

}  // namespace mienmatch::tools
