// Image-quality measures of our own behind the quality calls the control makes.
#include "Clarimeter.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <new>

namespace {

// Grey view of the input: the data itself for one channel, a converted copy for BGR.
bool greyOf(const uint8_t* data, int32_t width, int32_t height, int32_t channels, cv::Mat& grey) {
  if (!data || width <= 0 || height <= 0 || width > 16384 || height > 16384) return false;
  if (channels == 1) {
    grey = cv::Mat(height, width, CV_8UC1, const_cast<uint8_t*>(data));
    return true;
  }
  if (channels == 3) {
    cv::cvtColor(cv::Mat(height, width, CV_8UC3, const_cast<uint8_t*>(data)), grey, cv::COLOR_BGR2GRAY);
    return true;
  }
  return false;
}

// The inner part of the face rectangle (cheeks, eyes, nose, mouth; little hair or
// background), clipped to the image; empty when nothing of it is inside.
cv::Rect innerFace(const int32_t* face, int32_t width, int32_t height) {
  if (!face) return cv::Rect();
  int64_t l = face[0], t = face[1], r = face[2], b = face[3];
  if (r <= l || b <= t) return cv::Rect();
  int64_t w = r - l, h = b - t;
  cv::Rect inner(static_cast<int>(l + w / 5), static_cast<int>(t + h / 5), static_cast<int>(w - 2 * (w / 5)),
                 static_cast<int>(h - 2 * (h / 5)));
  return inner & cv::Rect(0, 0, width, height);
}

struct FaceMeasures {
  float mean = 0, leftRight = 0, sharpness = 0;
};

bool measureFace(const cv::Mat& grey, const cv::Rect& inner, FaceMeasures& m) {
  if (inner.width < 8 || inner.height < 8) return false;
  cv::Mat region = grey(inner);
  m.mean = static_cast<float>(cv::mean(region)[0]);
  float left = static_cast<float>(cv::mean(region.colRange(0, region.cols / 2))[0]);
  float right = static_cast<float>(cv::mean(region.colRange(region.cols / 2, region.cols))[0]);
  m.leftRight = std::fabs(left - right) / std::max(1.0f, m.mean);
  // Sharpness as the share of edge strength that a further blur takes away: a sharp face
  // loses much of its gradient to a 7-pixel box blur, a blurred one little. The measure is
  // independent of contrast and brightness; it runs on a fixed-size copy so faces of any
  // size compare.
  cv::Mat fixed, soft;
  cv::resize(region, fixed, cv::Size(128, 128), 0, 0, cv::INTER_AREA);
  fixed.convertTo(fixed, CV_32F);
  cv::blur(fixed, soft, cv::Size(7, 7), cv::Point(-1, -1), cv::BORDER_REPLICATE);
  auto variation = [](const cv::Mat& img) {
    cv::Mat dx, dy;
    cv::Sobel(img, dx, CV_32F, 1, 0, 1);
    cv::Sobel(img, dy, CV_32F, 0, 1, 1);
    return cv::sum(cv::abs(dx))[0] + cv::sum(cv::abs(dy))[0];
  };
  double d = variation(fixed);
  m.sharpness = static_cast<float>(d > 1.0 ? (d - variation(soft)) / d : 0.0);
  return true;
}

}  // namespace

extern "C" {

CLARIMETER_API ImageQAParams* InitImageQAParams(int32_t mode, int32_t level) {
  auto* p = new (std::nothrow) ImageQAParams;
  if (!p) return nullptr;
  p->state[0] = mode;
  for (int i = 1; i < 11; ++i) p->state[i] = -1;
  (void)level;
  // Thresholds from quality-study over the shared faces as 640 x 480 frames and their
  // degraded versions: each sits between the good frames and the damaged ones; enrolment
  // asks for more even light and a sharper face than verification.
  p->min_width = 640;
  p->min_height = 480;
  p->frame_dark = 50.0f;
  p->frame_bright = 215.0f;
  p->face_dark = 45.0f;
  p->face_bright = 190.0f;
  p->uneven_enrol = 0.30f;
  p->uneven_verify = 0.45f;
  p->sharp_enrol = 0.14f;
  p->sharp_verify = 0.12f;
  return p;
}

CLARIMETER_API int32_t ImageQAProcessBeforeDet(int32_t* state, const ImageQAParams* params, const uint8_t* data,
                                               int32_t width, int32_t height, int32_t channels) {
  if (!state || !params) return -1;
  cv::Mat grey;
  if (!greyOf(data, width, height, channels, grey)) return -1;
  state[2] = (width < params->min_width || height < params->min_height) ? 1 : 0;
  double mean = cv::mean(grey)[0];
  state[1] = mean < params->frame_dark ? 1 : (mean > params->frame_bright ? 2 : 0);
  return 0;
}

CLARIMETER_API int32_t ImageQAProcessAfterDet(int32_t* s, const ImageQAParams* params, const uint8_t* grey,
                                              int32_t width, int32_t height, int32_t channels, const int32_t* face,
                                              const int32_t* /*eyes*/, int32_t enrolment, int32_t, int32_t) {
  // s[0] is element 3 of the state block, s[1] element 4, s[7] element 10.
  if (!s || !params) return -1;
  cv::Mat g;
  if (!greyOf(grey, width, height, channels, g)) return -1;
  FaceMeasures m;
  if (!measureFace(g, innerFace(face, width, height), m)) return -1;
  int lighting = 0;
  if (m.mean < params->face_dark)
    lighting = 2;
  else if (m.mean > params->face_bright)
    lighting = 3;
  else if (m.leftRight > (enrolment ? params->uneven_enrol : params->uneven_verify))
    lighting = 1;
  int blurred = m.sharpness < (enrolment ? params->sharp_enrol : params->sharp_verify) ? 1 : 0;
  s[0] = lighting;
  s[1] = blurred;
  s[7] = (lighting != 0 || blurred) ? 1 : 0;
  return 0;
}

CLARIMETER_API void DestroyImageQAParams(ImageQAParams* params) { delete params; }

CLARIMETER_API int32_t ImageQAMeasure(const uint8_t* data, int32_t width, int32_t height, int32_t channels,
                                      const int32_t* face, ImageQAMeasures* out) {
  if (!out) return -1;
  cv::Mat g;
  if (!greyOf(data, width, height, channels, g)) return -1;
  out->frame_mean = static_cast<float>(cv::mean(g)[0]);
  FaceMeasures m;
  if (!measureFace(g, innerFace(face, width, height), m)) return -1;
  out->face_mean = m.mean;
  out->left_right = m.leftRight;
  out->sharpness = m.sharpness;
  return 0;
}

}  // extern "C"
