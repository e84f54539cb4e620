#pragma once
// Maximum-curvature vein maps of a smoothed finger image.
#include <opencv2/core.hpp>

namespace digivas {

// Working images of one run, kept for tests and stage measurements.
struct CurvatureWork {
  cv::Mat k1, k2, k3, k4, k5;  // curvatures: horizontal, vertical, falling, rising, isophote
  cv::Mat Vt;                  // centre scores of the curved stretches
  cv::Mat G;                   // connected scores
};

// image: 32-bit float (grey / 255, smoothed); mask: 8-bit, 1 inside the finger.
// map1: maximum-curvature map, map2: isophote-curvature map, both 8-bit 0/255.
void MaxCurvatureMaps(const cv::Mat& image, const cv::Mat& mask, float sigma, cv::Mat& map1, cv::Mat& map2,
                      CurvatureWork* work = nullptr);

// Pieces of the above, exposed for tests.
// Adds the centre scores of every positive run along the lines of one direction
// (0 horizontal, 1 vertical, 2 falling diagonal, 3 rising diagonal) of k to Vt.
void ScoreCurvatureRuns(const cv::Mat& k, int direction, cv::Mat& Vt);
// 255 where values > the median of the positive values, else 0.
void ThresholdAtPositiveMedian(const cv::Mat& values, cv::Mat& map);
// Connection of the scores across small gaps: the maximum of the four directions.
void ConnectScores(const cv::Mat& Vt, cv::Mat& G);

}  // namespace digivas
