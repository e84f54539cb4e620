#pragma once
// Finger capture: wait for a correctly placed finger, light it, read and reduce a raw image,
// adjust the exposure until the finger's median lies in 60..65, switch the lighting off; and
// the picture quality tests. Talks to the reader only through the kvlLib_ device exports.
#include <cstdint>

#include <opencv2/core.hpp>

#include "DigivasDevice.h"

namespace digivas {

constexpr float kOverExposureShare = 0.06f;
constexpr float kCoherenceLimit = 0.13f;
constexpr int kCaptureAttempts = 600;
// Consecutive attempts with state 4 (state or image read failed) after which the waiting
// capture gives up with state 4; it gives up sooner when those attempts together have taken
// one control time-out.
constexpr int kSilentAttempts = 3;
constexpr int kExposureAdjustments = 100;

// Quality results.
constexpr int kQualityOk = 0;
constexpr int kQualityBlurred = -17;
constexpr int kQualityOverExposed = -18;
constexpr int kQualityNoFinger = -19;

// Raw size of a T_INFO: true for the sizes the capture handles (640 x 480, 1280 x 1024,
// 320 x 240); any other size (also 0) is refused, so nothing is ever copied past the working
// image.
bool rawSizeSupported(const T_INFO& info);

// One capture attempt (see capture.cpp); image (76,800 bytes) is written only when the finger
// was still placed at the end.
void CaptureFingerImage(int32_t* state, int32_t* topRow, uint8_t* image, T_INFO info);
// The waiting loop before a quality test; returns the last finger state (4 once the reader
// has not answered for kSilentAttempts attempts or for one control time-out).
int32_t CaptureWithRetry(uint8_t* image, T_INFO info);

// Median of rows r..r+119 of a working image: the smallest level whose cumulative count
// reaches half the window.
int windowMedian(const uint8_t* image, int topRow);
// Exposure step for a window median (0 inside the band 60..65).
int exposureStep(int median);

int FindFingerTopRow(const cv::Mat& image);
int CheckOverExposure(float* share, const cv::Mat& image, float limit);
int CheckGradientQuality(const cv::Mat& image, float limit, float* coherence);
int CheckImageQuality(float* share, float* coherence, const uint8_t* data, int32_t rows, int32_t cols, float shareLimit,
                      float coherenceLimit);

}  // namespace digivas
