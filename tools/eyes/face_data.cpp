#include "face_data.h"

#include "MienScan.h"
#include <algorithm>

#include <fstream>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>

namespace pupiltool {

bool DetectFace(const cv::Mat& grey, cv::CascadeClassifier& detector, cv::Rect* face) {
  std::vector<cv::Rect> faces;
  detector.detectMultiScale(grey, faces, 1.1, 3, 0, cv::Size(100, 100));
  if (faces.empty()) return false;
  *face = faces[0];
  for (const cv::Rect& f : faces)
    if (f.area() > face->area()) *face = f;
  return true;
}

std::vector<FaceSample> LoadFaceSet(const std::string& facesDir) {
  std::vector<FaceSample> out;
  for (const char* set : {"orl", "yale"}) {
    const std::string dir = facesDir + "/" + set;
    std::ifstream csv(dir + "/eyes.csv");
    if (!csv) {
      std::cerr << "cannot read " << dir << "/eyes.csv\n";
      continue;
    }
    const double k = std::string(set) == "orl" ? 4.0 : 2.0;
    std::string line;
    std::getline(csv, line);
    while (std::getline(csv, line)) {
      std::stringstream ss(line);
      std::string name, cell;
      std::getline(ss, name, ',');
      std::vector<double> v;
      while (std::getline(ss, cell, ',')) v.push_back(std::atof(cell.c_str()));
      if (v.size() < 8) continue;
      cv::Mat img = cv::imread(dir + "/" + name, cv::IMREAD_GRAYSCALE);
      if (img.empty()) continue;
      FaceSample s;
      s.set = set;
      s.name = name;
      if (s.set == "orl")
        s.subject = std::atoi(name.c_str() + 1);
      else
        s.subject = std::atoi(name.c_str() + 7);
      const bool wink = name.find(".wink") != std::string::npos, sleepy = name.find(".sleepy") != std::string::npos;
      s.closed = wink || sleepy;
      s.eyeClosed[0] = sleepy || (wink && (s.subject == 1 || s.subject == 3 || s.subject == 5));
      s.eyeClosed[1] = sleepy || wink;
      cv::resize(img, s.grey, cv::Size(), k, k, cv::INTER_LINEAR);
      s.grey = s.grey.clone();
      // Pixel centres: a point x of the original lies at (x + 0.5) * k - 0.5 in the scaled image.
      s.left = cv::Point2d((v[0] + 0.5) * k - 0.5, (v[1] + 0.5) * k - 0.5);
      s.right = cv::Point2d((v[2] + 0.5) * k - 0.5, (v[3] + 0.5) * k - 0.5);
      s.face = cv::Rect(cv::Point(int(v[4] * k), int(v[5] * k)), cv::Point(int(v[6] * k), int(v[7] * k)));
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<FaceSample> LoadFaces(const std::string& facesDir, const std::string& cascadeDir) {
  cv::CascadeClassifier detector;
  if (!detector.load(cascadeDir + "/haarcascade_frontalface_default.xml")) {
    std::cerr << "cannot load the frontal face cascade from " << cascadeDir << "\n";
    return {};
  }
  std::vector<FaceSample> out = LoadFaceSet(facesDir);
  for (FaceSample& s : out) {
    cv::Rect found;
    s.detected = DetectFace(s.grey, detector, &found);
    if (s.detected) s.face = found;
  }
  return out;
}

void UseControlDetectorBoxes(std::vector<FaceSample>* samples) {
  int32_t type = 0, option = 3;
  void* det = CreateFaceDetector(&type, &option);
  for (FaceSample& s : *samples) {
    int32_t r[6];
    const int32_t maxSize = std::min(s.grey.cols, s.grey.rows);
    if (det &&
        PositionMultiViewFace(det, s.grey.data, s.grey.cols, s.grey.rows, 120, maxSize, 0, 0, s.grey.cols, s.grey.rows,
                              0, &option) == 0 &&
        GetFaceRect(r, det, 0) == 0) {
      s.face = cv::Rect(r[0], r[1], r[2] - r[0], r[3] - r[1]);
      s.detected = true;
    }
  }
  DestroyFaceDetector(det);
}

int IdentityFold(const std::string& set, int subject, int folds) {
  if (folds < 2) return -1;
  const int index = set == "orl" ? subject - 1 : 40 + subject - 1;
  return ((index % folds) + folds) % folds;
}

std::string LightingOf(const FaceSample& s) {
  if (s.set != "yale") return "even";
  if (s.name.find(".centerlight") != std::string::npos) return "centre";
  if (s.name.find(".leftlight") != std::string::npos || s.name.find(".rightlight") != std::string::npos) return "side";
  return "even";
}

}  // namespace pupiltool
