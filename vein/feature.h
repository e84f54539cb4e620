#pragma once
// Vein feature extraction: from a 240 x 320 capture to two 44 x 66 binary vein maps and
// the 736-byte enciphered feature record that holds them bit-packed.
#include <opencv2/core.hpp>

#include <cstdint>

namespace digivas {

constexpr int kCaptureRows = 240;
constexpr int kCaptureCols = 320;
constexpr int kAlignedRows = 176;
constexpr int kAlignedCols = 264;
constexpr int kMapRows = 44;
constexpr int kMapCols = 66;
constexpr int kMapCells = kMapRows * kMapCols;  // 2904
constexpr int kMapBytes = kMapCells / 8;        // 363
constexpr int kFeatureBytes = 736;              // 46 cipher blocks
constexpr double kMaxFingerTurn = 4.18;         // degrees

// Result codes of the extraction (shared with the library's result table).
constexpr int kFeatureOk = 0;
constexpr int kTooLittleVein = -1;
constexpr int kTooMuchVein = -2;
constexpr int kFingerAskew = -4;
constexpr int kWrongCaptureSize = -6;

// Intermediate images of one extraction, for tests and stage timing.
struct ExtractionStages {
  double angle = 0.0;
  cv::Mat aligned;   // 176 x 264 8-bit
  cv::Mat smoothed;  // 176 x 264 float
  cv::Mat mask;      // 176 x 264 8-bit 0/1
  cv::Mat curve1;    // 176 x 264 0/255 (before thickening)
  cv::Mat curve2;
};

// Two 44 x 66 vein maps (8-bit 0/1). 0, or -4 (askew: neither map written), -1 / -2
// (too little / too much vein in both maps; both maps written). The capture must be an
// 8-bit 240 x 320 image.
int ExtractVeinMaps(const cv::Mat& capture, cv::Mat& map1, cv::Mat& map2, ExtractionStages* stages = nullptr);

// The feature record: 0, -6 (capture not 240 x 320 8-bit), or a result of ExtractVeinMaps.
// `feature` (736 bytes) is written only on success.
int ExtractVeinFeature(const cv::Mat& capture, uint8_t* feature);

// The checks of ExtractVeinMaps: |angle| up to 4.18 degrees passes; vein cell counts of the
// two maps give -1 when both are below 100, -2 when both are above 2000, else 0.
bool fingerTurnAccepted(double angle);
int classifyVeinCounts(int count1, int count2);

// 4 x 4 cell reduction of a 0/255 map: a cell is 1 when at least 10 of its 16 pixels are 0.
void DownsampleVeinMap(const cv::Mat& curvature, cv::Mat& veinMap);
// In-place 2 x 3 lower-median filter of a 44 x 66 map of bytes.
void MedianFilterVeinMap(uint8_t* cells);
void QuickSortRange(int32_t* values, int first, int last);
int QuickSortPartition(int32_t* values, int first, int last);

// Plain (deciphered) record <-> maps. Maps are 44 x 66 arrays of 0/1 bytes.
void PackVeinMaps(const uint8_t* map1, const uint8_t* map2, uint8_t* plain736);
void UnpackVeinMaps(const uint8_t* plain736, uint8_t* map1, uint8_t* map2);
// Enciphers / deciphers a 736-byte record block by block.
void EncipherFeature(const uint8_t* plain736, uint8_t* feature736);
void DecipherFeature(const uint8_t* feature736, uint8_t* plain736);

}  // namespace digivas
