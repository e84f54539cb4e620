#include "faceset.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "mien_internal.h"

namespace mienmatch::tools {

namespace {
constexpr int kPad = 48;

std::string SubjectOf(const std::string& set, const std::string& image) {
  if (set == "orl") return "orl/" + image.substr(0, image.find('/'));
  // subjectNN.condition.png
  const size_t dot = image.find('.');
  return "yale/" + image.substr(7, dot - 7);
}
}  // namespace

bool LoadAlignedFaces(const std::string& dataDir, std::vector<AlignedFace>* faces, std::string* error) {
  faces->clear();
  for (const std::string set : {"orl", "yale"}) {
    const std::string dir = dataDir + "/faces/" + set + "/";
    std::ifstream csv(dir + "eyes.csv");
    if (!csv) {
      *error = "cannot read " + dir + "eyes.csv";
      return false;
    }
    std::string line;
    std::getline(csv, line);  // header
    while (std::getline(csv, line)) {
      if (line.empty()) continue;
      std::stringstream ss(line);
      std::string image, field;
      std::getline(ss, image, ',');
      double v[4];
      bool ok = true;
      for (double& x : v) {
        if (!std::getline(ss, field, ','))
          ok = false;
        else
          x = std::stod(field);
      }
      if (!ok) {
        *error = "bad line in " + dir + "eyes.csv: " + line;
        return false;
      }
      cv::Mat img = cv::imread(dir + image, cv::IMREAD_GRAYSCALE);
      if (img.empty()) {
        *error = "cannot read " + dir + image;
        return false;
      }
      cv::Mat padded;
      cv::copyMakeBorder(img, padded, kPad, kPad, kPad, kPad, cv::BORDER_REPLICATE);
      if (!padded.isContinuous()) padded = padded.clone();
      AlignedFace f;
      f.image = set + "/" + image;
      f.subject = SubjectOf(set, image);
      f.heldOut = IsHeldOutSubject(f.subject);
      f.pixels.resize(kFacePixels);
      f.source.assign(padded.data, padded.data + padded.total());
      f.sourceW = padded.cols;
      f.sourceH = padded.rows;
      f.eyes[0] = v[0] + kPad;
      f.eyes[1] = v[1] + kPad;
      f.eyes[2] = v[2] + kPad;
      f.eyes[3] = v[3] + kPad;
      WarpFaceByEyes(f.pixels.data(), kFaceW, kFaceH, 11.0 / 36.0, 13.0 / 28.0, padded.data, padded.cols, padded.rows,
                     v[0] + kPad, v[1] + kPad, v[2] + kPad, v[3] + kPad);
      faces->push_back(std::move(f));
    }
  }
  return true;
}

std::vector<uint8_t> RealignFace(const AlignedFace& f, double scale, double angle, double dx, double dy) {
  const double cx = (f.eyes[0] + f.eyes[2]) / 2 + dx, cy = (f.eyes[1] + f.eyes[3]) / 2 + dy;
  const double hx = (f.eyes[2] - f.eyes[0]) / 2, hy = (f.eyes[3] - f.eyes[1]) / 2;
  const double c = std::cos(angle) * scale, s = std::sin(angle) * scale;
  const double rx = hx * c - hy * s, ry = hx * s + hy * c;
  std::vector<uint8_t> out(kFacePixels);
  WarpFaceByEyes(out.data(), kFaceW, kFaceH, 11.0 / 36.0, 13.0 / 28.0, f.source.data(), f.sourceW, f.sourceH, cx - rx,
                 cy - ry, cx + rx, cy + ry);
  return out;
}

}  // namespace mienmatch::tools
