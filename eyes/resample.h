// Resampling of grey images: the rotate-scale-crop warp, the 8.8 fixed-point bilinear
// resize, sub-image and row copies, the downscale factor for large frames and the
// rectangle helpers that map results back into the image.
#pragma once
#include <cstdint>

namespace pupil {

struct Rect {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

enum WarpType { kWarpNearest = 0, kWarpBilinear = 1, kWarpAreaMean = 2 };

// Number of output pixels whose sample fell outside the source (set to 0), or -1 when the
// call cannot sample at all (unknown type, null or empty buffers, non-finite geometry).
int WarpImage(double A, double B, double C, double D, uint8_t* out, int outW, int outH, const uint8_t* src, int srcW,
              int srcH, int colOffset, int rowOffset, int channels, int type);
int RotateScaleCrop(uint8_t* out, int outW, int outH, int outCx, int outCy, const uint8_t* src, int srcW, int srcH,
                    int srcCx, int srcCy, float sine, float cosine, float scale, int channels, int type);

// A conservative bounding box (clamped to the source) of the source pixels that
// RotateScaleCrop with these arguments can read; empty when it reads none.
Rect RotateScaleCropReadBounds(int outW, int outH, int outCx, int outCy, int srcW, int srcH, int srcCx, int srcCy,
                               float sine, float cosine, float scale, int type);

bool CopySubImage(uint8_t* dst, int width, int rows, const uint8_t* src, int srcW, int srcH, int x0, int y0, int x1,
                  int y1, int channels);
// False (nothing written) unless the source is at least 2 x 2 and the target at least 1 x 1.
bool ResizeBilinear(const uint8_t* src, uint8_t* dst, int srcW, int srcH, int dstW, int dstH);
bool ResizeBilinearStride(const uint8_t* src, uint8_t* dst, int srcW, int srcH, int srcStride, int dstW, int dstH,
                          int dstStride);
// The pixels of ResizeBilinearStride's output inside [x0, x1) x [y0, y1) (clamped to the
// output), computed exactly as it computes them; the others are left alone.
bool ResizeBilinearRegion(const uint8_t* src, uint8_t* dst, int srcW, int srcH, int srcStride, int dstW, int dstH,
                          int dstStride, int x0, int y0, int x1, int y1);
bool CopyImageRows(uint8_t* dst, const uint8_t* src, int width, int rows, int dstStride);
int GetDownscaleFactor(int width, int height);

bool ClampRect(Rect* r, int minX, int minY, int maxX, int maxY);
Rect ExpandRect(double fx, double fy, const Rect& r);
Rect RotatedRectBounds(const Rect& window, int outCx, int outCy, int srcCx, int srcCy, float scale);

// Helpers shared by the search code.
// (a + b + 1) >> 1 without overflow, with the arithmetic shift's rounding toward -inf.
int32_t CentreOf(int32_t a, int32_t b);
// trunc(v), saturated to +-2^30 (NaN gives 0) so that no conversion is undefined.
int32_t SafeTrunc(double v);
// v to the nearest integer with halves away from zero, saturated as SafeTrunc.
int32_t RoundHalfAway(double v);

}  // namespace pupil
