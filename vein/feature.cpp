// Vein feature extraction and the feature record.
#include "feature.h"

#include <opencv2/imgproc.hpp>

#include <cstring>

#include "cipher.h"
#include "curvature.h"
#include "preprocess.h"

namespace digivas {

bool fingerTurnAccepted(double angle) { return !(angle > kMaxFingerTurn || angle < -kMaxFingerTurn); }

int classifyVeinCounts(int count1, int count2) {
  if (count1 < 100 && count2 < 100) return kTooLittleVein;
  if (count1 > 2000 && count2 > 2000) return kTooMuchVein;
  return kFeatureOk;
}

void DownsampleVeinMap(const cv::Mat& curvature, cv::Mat& veinMap) {
  const int rows = curvature.rows;
  const int cols = curvature.cols;
  veinMap = cv::Mat::zeros(rows / 4, cols / 4, CV_8UC1);
  for (int y = 0; y < rows - 4; y += 4) {
    for (int x = 0; x < cols - 4; x += 4) {
      int sum = 0;
      for (int r = 0; r < 4; ++r) {
        const uint8_t* p = curvature.ptr<uint8_t>(y + r) + x;
        sum += p[0] + p[1] + p[2] + p[3];
      }
      const float q = static_cast<float>(sum / 9.0);
      veinMap.at<uint8_t>(y / 4, x / 4) = q < 171.0f ? 1 : 0;
    }
  }
}

int QuickSortPartition(int32_t* values, int first, int last) {
  const int middle = first + (last - first) / 2;
  if (middle != first) std::swap(values[middle], values[first]);
  const int32_t pivot = values[first];
  int lo = first;
  int hi = last;
  while (lo < hi) {
    while (lo < hi && values[hi] >= pivot) --hi;
    values[lo] = values[hi];
    while (lo < hi && values[lo] <= pivot) ++lo;
    values[hi] = values[lo];
  }
  values[lo] = pivot;
  return lo;
}

void QuickSortRange(int32_t* values, int first, int last) {
  while (first < last) {
    const int p = QuickSortPartition(values, first, last);
    QuickSortRange(values, first, p - 1);
    first = p + 1;
  }
}

void MedianFilterVeinMap(uint8_t* cells) {
  int32_t window[6];
  for (int y = 0; y < kMapRows - 1; ++y) {
    for (int x = 1; x < kMapCols - 1; ++x) {
      const uint8_t* r0 = cells + y * kMapCols;
      const uint8_t* r1 = r0 + kMapCols;
      window[0] = r0[x - 1];
      window[1] = r0[x];
      window[2] = r0[x + 1];
      window[3] = r1[x - 1];
      window[4] = r1[x];
      window[5] = r1[x + 1];
      QuickSortRange(window, 0, 5);
      cells[y * kMapCols + x] = static_cast<uint8_t>(window[2]);
    }
  }
}

void PackVeinMaps(const uint8_t* map1, const uint8_t* map2, uint8_t* plain) {
  std::memset(plain, 0, kFeatureBytes);
  for (int i = 0; i < kMapCells; ++i) {
    if (map1[i]) plain[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    if (map2[i]) plain[kMapBytes + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
}

void UnpackVeinMaps(const uint8_t* plain, uint8_t* map1, uint8_t* map2) {
  for (int i = 0; i < kMapCells; ++i) {
    map1[i] = (plain[i / 8] >> (i % 8)) & 1u;
    map2[i] = (plain[kMapBytes + i / 8] >> (i % 8)) & 1u;
  }
}

// The record is 46 whole cipher blocks, each enciphered on its own.
void EncipherFeature(const uint8_t* plain, uint8_t* feature) {
  const VeinCipher cipher;
  cipher.encrypt(feature, plain, kFeatureBytes);
}

void DecipherFeature(const uint8_t* feature, uint8_t* plain) {
  const VeinCipher cipher;
  cipher.decrypt(plain, feature, kFeatureBytes);
}

namespace {

// Thicken the curvature map, invert it (vein pixels become 0) and reduce it to cells.
void reduceCurvatureMap(cv::Mat& curve, cv::Mat& veinMap) {
  cv::dilate(curve, curve, cv::Mat(), cv::Point(-1, -1), 2, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
  cv::threshold(curve, curve, 150, 255, cv::THRESH_BINARY_INV);
  DownsampleVeinMap(curve, veinMap);
}

}  // namespace

int ExtractVeinMaps(const cv::Mat& capture, cv::Mat& map1, cv::Mat& map2, ExtractionStages* stages) {
  cv::Mat work = capture.clone();
  cv::Mat aligned;
  double angle = 0.0;
  AlignFinger(work, cv::Size(kAlignedCols, kAlignedRows), aligned, angle);
  if (stages) {
    stages->angle = angle;
    stages->aligned = aligned;
  }
  if (!fingerTurnAccepted(angle)) return kFingerAskew;

  cv::Mat smoothed;
  aligned.convertTo(smoothed, CV_32F, 0.00392156862745098, 0);
  cv::GaussianBlur(smoothed, smoothed, cv::Size(7, 7), 3.0, 3.0, cv::BORDER_REPLICATE);
  cv::Mat mask;
  FingerRegionMask(smoothed, mask);
  cv::Mat curve1, curve2;
  MaxCurvatureMaps(smoothed, mask, 3.0f, curve1, curve2);
  if (stages) {
    stages->smoothed = smoothed;
    stages->mask = mask;
    stages->curve1 = curve1.clone();
    stages->curve2 = curve2.clone();
  }

  cv::Mat m1, m2;
  reduceCurvatureMap(curve1, m1);
  MedianFilterVeinMap(m1.ptr<uint8_t>(0));
  reduceCurvatureMap(curve2, m2);
  map1 = m1;
  map2 = m2;

  return classifyVeinCounts(cv::countNonZero(m1), cv::countNonZero(m2));
}

int ExtractVeinFeature(const cv::Mat& capture, uint8_t* feature) {
  if (capture.rows != kCaptureRows || capture.cols != kCaptureCols || capture.type() != CV_8UC1)
    return kWrongCaptureSize;
  cv::Mat m1, m2;
  const int rc = ExtractVeinMaps(capture, m1, m2);
  if (rc < 0) return rc;
  uint8_t plain[kFeatureBytes];
  PackVeinMaps(m1.ptr<uint8_t>(0), m2.ptr<uint8_t>(0), plain);
  EncipherFeature(plain, feature);
  return kFeatureOk;
}

}  // namespace digivas
