#pragma once
// Camera frames for the control's tests, made from the shared faces.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "virtual_camera.h"

namespace fixtures {

// A Yale face scaled by 2 into a 640 x 480 BGR frame (top-down).
inline cv::Mat YaleFrame(const std::string& name) {
  cv::Mat g = cv::imread(std::string(SENTROVA_DATA_DIR) + "/faces/yale/" + name + ".png", cv::IMREAD_GRAYSCALE);
  cv::Mat big, bgr;
  if (g.empty()) return cv::Mat();
  cv::resize(g, big, cv::Size(640, 486));
  cv::cvtColor(big(cv::Rect(0, 3, 640, 480)), bgr, cv::COLOR_GRAY2BGR);
  return bgr;
}

inline lenslink::virtualcam::Frame ToFrame(const cv::Mat& bgr) {
  lenslink::virtualcam::Frame f;
  f.width = bgr.cols;
  f.height = bgr.rows;
  f.bgr.assign(bgr.data, bgr.data + bgr.total() * 3);
  return f;
}

// A visible-light virtual camera playing `frames`; returns its id.
inline int DeclareVisibleCamera(const std::vector<cv::Mat>& frames,
                                lenslink::virtualcam::Pacing pacing = lenslink::virtualcam::Pacing::FreeRunning) {
  lenslink::virtualcam::CameraConfig spec;
  spec.friendlyName = "Front camera";
  spec.vid = 0x0c45;
  spec.pid = 0x64ab;
  spec.extensionUnit = lenslink::virtualcam::ExtensionUnit::Visible;
  spec.pacing = pacing;
  for (const auto& f : frames) spec.frames.push_back(ToFrame(f));
  return lenslink::virtualcam::declareCamera(spec);
}

}  // namespace fixtures
