#include "capture.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "platform/clock.h"
#include "reader.h"

namespace digivas {

namespace {

constexpr int kWindowRows = 120;

const int32_t kLightsOn[8] = {63, 63, 63, 63, 63, 63, 63, 63};
const int32_t kLightsOff[8] = {0, 0, 0, 0, 0, 0, 0, 0};

// Reduces a raw picture to the working image.
void reduce(const uint8_t* raw, uint8_t* work, int width, int height) {
  if (width == 640 && height == 480)
    kvlLib_VGA2QVGA(raw, work);
  else if (width == 1280 && height == 1024)
    kvlLib_SXGA2QVGA(raw, work);
  else
    std::memcpy(work, raw, KVL_IMAGE_SIZE);  // 320 x 240 (the only other size let through)
}

bool probeLit(const uint8_t* image) { return image[120 * 320 + 150] != 0 || image[120 * 320 + 170] != 0; }

}  // namespace

bool rawSizeSupported(const T_INFO& info) {
  const int w = info.rawWidth, h = info.rawHeight;
  return (w == 640 && h == 480) || (w == 1280 && h == 1024) || (w == 320 && h == 240);
}

int windowMedian(const uint8_t* image, int topRow) {
  int hist[256] = {};
  const uint8_t* p = image + static_cast<size_t>(topRow) * KVL_IMAGE_WIDTH;
  for (int i = 0; i < kWindowRows * KVL_IMAGE_WIDTH; ++i) ++hist[p[i]];
  const int half = kWindowRows * KVL_IMAGE_WIDTH / 2;
  int sum = 0;
  for (int level = 0; level < 256; ++level) {
    sum += hist[level];
    if (sum >= half) return level;
  }
  return 0;
}

int exposureStep(int m) {
  if (m <= 14) return 128;
  if (m <= 29) return 64;
  if (m <= 49) return 32;
  if (m <= 59) return 16;
  if (m <= 65) return 0;
  if (m <= 74) return -16;
  if (m <= 96) return -32;
  if (m <= 129) return -64;
  return -128;
}

void CaptureFingerImage(int32_t* state, int32_t* topRow, uint8_t* image, T_INFO info) {
  if (state == nullptr || topRow == nullptr || image == nullptr) return;
  const int width = info.rawWidth, height = info.rawHeight;
  const bool sizeOk = rawSizeSupported(info);
  const int32_t rawLength = sizeOk ? width * height : 0;
  std::vector<uint8_t> raw(static_cast<size_t>(rawLength), 0);
  std::vector<uint8_t> work(KVL_IMAGE_SIZE, 0);

  int32_t s = 0;
  if (!kvlLib_GetState(&s)) {
    // Nothing was lit in this attempt and the lighting was left off by the last one; writing
    // it off again to a reader that does not answer would only wait out two more time-outs.
    *state = KVL_FINGER_NO_ANSWER;
    return;
  }
  [&] {
    *state = s;
    if (s != KVL_FINGER_PLACED) return;

    kvlLib_SetLed(0, 255);
    kvlLib_SetBackLight(kLightsOn);
    // A size the capture cannot reduce is refused like a failed grab.
    if (!sizeOk || !kvlLib_Grab(raw.data(), &rawLength)) {
      *state = KVL_FINGER_NO_ANSWER;
      return;
    }
    reduce(raw.data(), work.data(), width, height);
    const int r = FindFingerTopRow(cv::Mat(KVL_IMAGE_HEIGHT, KVL_IMAGE_WIDTH, CV_8UC1, work.data()));
    *topRow = r;
    int m = windowMedian(work.data(), r);

    int32_t e = 0, g1, g2, g3, g4;
    kvlLib_GetSensor(&e, &g1, &g2, &g3, &g4);
    const int32_t maxExposure = info.maxExposure;
    for (int adjustments = 0; adjustments < kExposureAdjustments; ++adjustments) {
      const int step = exposureStep(m);
      if (step == 0) break;
      if (captureAborted()) {
        *state = KVL_FINGER_NO_ANSWER;
        return;
      }
      if (step > 0)
        e = std::min(e + step, maxExposure);
      else
        e = std::max(e + step, 1);
      kvlLib_SetSensor(e, 32, 32, 32, 32);
      std::fill(raw.begin(), raw.end(), 0);
      if (!kvlLib_Grab(raw.data(), &rawLength)) {
        *state = KVL_FINGER_NO_ANSWER;
        return;
      }
      reduce(raw.data(), work.data(), width, height);
      m = windowMedian(work.data(), r);
    }

    // The final state read: a failure leaves 3 when the reader is gone, 0 otherwise.
    int32_t after = 0;
    if (!kvlLib_GetState(&after)) after = readerOpen() ? 0 : KVL_FINGER_PLACED;
    *state = after;
    if (after == KVL_FINGER_PLACED) {
      std::memcpy(image, work.data(), KVL_IMAGE_SIZE);
      kvlLib_SetLed(255, 0);
    }
  }();

  // Always: lighting off and the exposure back to 0.
  kvlLib_SetBackLight(kLightsOff);
  kvlLib_SetSensor(0, 32, 32, 32, 32);
}

int32_t CaptureWithRetry(uint8_t* image, T_INFO info) {
  if (image == nullptr) return KVL_FINGER_NO_ANSWER;
  platform::sleepMillis(1000);
  kvlLib_SetLed(5, 0);
  int32_t state = KVL_FINGER_NONE;
  int silent = 0;           // consecutive attempts in which the reader did not answer
  int64_t silentSince = 0;  // when the first of them began
  for (int attempt = 0; attempt < kCaptureAttempts; ++attempt) {
    // A stopping caller ends the wait at the next attempt.
    if (captureAborted()) return KVL_FINGER_NO_ANSWER;
    std::memset(image, 0, KVL_IMAGE_SIZE);
    state = KVL_FINGER_NONE;
    int32_t row = 0;
    const int64_t began = platform::nowMillis();
    CaptureFingerImage(&state, &row, image, info);
    if (probeLit(image)) break;
    // The 600 attempts wait for a finger; a reader that stops answering is given up instead:
    // after kSilentAttempts quick failures (a reader gone from the bus), or as soon as its
    // silence has lasted one control time-out (a reader that hangs: waiting longer only
    // adds time-outs).
    if (state != KVL_FINGER_NO_ANSWER) {
      silent = 0;
      continue;
    }
    if (silent++ == 0) silentSince = began;
    if (silent >= kSilentAttempts || platform::nowMillis() - silentSince >= usb::kControlTimeoutMs) break;
  }
  return state;
}

int FindFingerTopRow(const cv::Mat& image) {
  if (image.empty() || image.depth() != CV_8U) return 60;
  cv::Mat grey;
  if (image.channels() == 1) {
    grey = image;
  } else {
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    grey = planes[0];
  }
  constexpr int column = 280;
  int t1 = 0, t2 = 0;
  if (grey.cols > column) {
    for (int y = 0; y < grey.rows; ++y)
      if (grey.at<uint8_t>(y, column) > 25) {
        t1 = y;
        break;
      }
    for (int y = 0; y < grey.rows; ++y)
      if (grey.at<uint8_t>(y, column) > 100) {
        t2 = y;
        break;
      }
  }
  int r = std::max(t1, t2);
  if (r < 10 || r > 110) r = 60;
  return r;
}

int CheckOverExposure(float* share, const cv::Mat& image, float limit) {
  if (share == nullptr || image.empty() || image.type() != CV_8UC1 || image.rows < 2) return kQualityOverExposed;
  const int half = image.rows / 2;
  cv::Mat top = image.rowRange(0, half);
  cv::Mat bright;
  cv::threshold(top, bright, 250, 255, cv::THRESH_BINARY);
  const int count = cv::countNonZero(bright);
  *share = static_cast<float>(static_cast<double>(count) / half / image.cols);
  return *share > limit ? kQualityOverExposed : kQualityOk;
}

int CheckGradientQuality(const cv::Mat& image, float limit, float* coherence) {
  if (coherence == nullptr || image.empty() || image.type() != CV_8UC1) return kQualityNoFinger;
  const int rows = image.rows, cols = image.cols;
  const int x = cols / 2;
  int top = 0, bottom = 0;
  for (int y = 0; y < rows; ++y)
    if (image.at<uint8_t>(y, x) > 15) {
      top = y;
      break;
    }
  for (int y = rows - 1; y >= 0; --y)
    if (image.at<uint8_t>(y, x) > 15) {
      bottom = y;
      break;
    }
  if (top > rows / 2 || bottom < rows / 2) return kQualityNoFinger;

  // Region: columns 64..cols-1, 64 rows from top + 30; a picture too small to hold it has no
  // finger region to judge.
  const int regionTop = top + 30, regionRows = 64, regionLeft = 64;
  if (cols <= regionLeft + 8 || regionTop + regionRows > rows) return kQualityNoFinger;
  cv::Mat region;
  cv::equalizeHist(image(cv::Rect(regionLeft, regionTop, cols - regionLeft, regionRows)).clone(), region);
  cv::Mat gx, gy;
  cv::Sobel(region, gx, CV_16S, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
  cv::Sobel(region, gy, CV_16S, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);

  const int blockRows = regionRows / 8, blockCols = region.cols / 8;
  std::vector<float> values;
  values.reserve(static_cast<size_t>(blockRows) * blockCols);
  for (int by = 0; by < blockRows; ++by) {
    for (int bx = 0; bx < blockCols; ++bx) {
      float sxx = 0.f, syy = 0.f, sxy = 0.f;
      for (int yy = by * 8; yy < by * 8 + 8; ++yy) {
        const int16_t* px = gx.ptr<int16_t>(yy);
        const int16_t* py = gy.ptr<int16_t>(yy);
        for (int xx = bx * 8; xx < bx * 8 + 8; ++xx) {
          const float fx = px[xx], fy = py[xx];
          sxx += fx * fx;
          syy += fy * fy;
          sxy += fx * fy;
        }
      }
      const float den = sxx + syy;
      float c = 0.f;
      if (den != 0.f) {
        const float diff = sxx - syy;
        c = (diff * diff + 4.f * sxy * sxy) / (den * den);
      }
      values.push_back(c);
    }
  }
  std::sort(values.begin(), values.end(), std::greater<float>());
  const float k = static_cast<float>(values.size()) * 0.8f;
  float sum = 0.f;
  for (size_t i = 0; i < values.size() && static_cast<float>(i) < k; ++i) sum += values[i];
  const float mean = k > 0.f ? sum / k : 0.f;
  *coherence = mean;
  return mean > limit ? kQualityOk : kQualityBlurred;
}

int CheckImageQuality(float* share, float* coherence, const uint8_t* data, int32_t rows, int32_t cols, float shareLimit,
                      float coherenceLimit) {
  if (share == nullptr || coherence == nullptr || data == nullptr) return -9;
  if (rows <= 0 || cols <= 0 || int64_t(rows) * cols > (int64_t(1) << 26)) return kQualityNoFinger;
  cv::Mat image(rows, cols, CV_8UC1);
  std::memcpy(image.data, data, static_cast<size_t>(rows) * static_cast<size_t>(cols));
  if (CheckOverExposure(share, image, shareLimit) != kQualityOk) return kQualityOverExposed;
  return CheckGradientQuality(image, coherenceLimit, coherence);
}

}  // namespace digivas
