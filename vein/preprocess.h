#pragma once
// Finger alignment and finger-region mask: contrast stretch, midline search, levelling
// turn, alignment window and the region between the finger's upper and lower edges.
#include <opencv2/core.hpp>

#include <vector>

namespace digivas {

// Histogram-end contrast stretch of an 8-bit image (levels occurring more than 20 times
// define the ends). Raises cv::Exception when the image is not 8-bit.
void StretchContrast(const cv::Mat& source, cv::Mat& destination);

// Midpoints (x, y) between the finger's upper and lower edges, column by column.
void FindFingerMidline(const cv::Mat& image, std::vector<cv::Point>& midpoints);

// Turns the image so that the line through the midpoints runs horizontally. With at least
// two midpoints `angle` receives the turn in degrees (0 when the line is already level).
void RotateToMidline(const cv::Mat& source, cv::Mat& destination, const std::vector<cv::Point>& midpoints,
                     double& angle);

// Levels `image` in place, cuts its right-most 40 columns and copies the size.width x
// size.height window centred on the finger into `aligned`. `angle` receives the turn.
void AlignFinger(cv::Mat& image, cv::Size size, cv::Mat& aligned, double& angle);

// Region mask of a smoothed float finger image: 1 from the upper to the lower edge of
// the finger in every column, 0 elsewhere.
void FingerRegionMask(const cv::Mat& image, cv::Mat& mask);

}  // namespace digivas
