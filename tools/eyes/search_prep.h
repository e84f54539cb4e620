// Reproduces the eye localiser's view of a face: the shrunk search image, the face in it,
// the eye band and the pyramid levels of the two halves.
#pragma once
#include <cstdint>
#include <vector>

#include "search.h"

namespace pupiltool {

struct SearchImage {
  std::vector<uint8_t> pixels;
  int width = 0, height = 0;  // width = row length, as the search sees it
  int g = 1;                  // shrink factor
  double sx = 1, sy = 1;      // image pixels per search pixel
  pupil::Rect face;           // face in search coordinates (not clamped)
};

// As the exported search prepares an image (row length widened to a multiple of 8, large
// frames shrunk).
SearchImage PrepareSearchImage(const uint8_t* grey, int width, int height, const pupil::Rect& face);

struct Band {
  std::vector<uint8_t> pixels;  // bandW x bandH
  int outCx = 0, outCy = 0, srcCx = 0, srcCy = 0;
  float scale = 1;
  pupil::Rect face;  // clamped face
  bool ok = false;
};

Band SampleBand(const SearchImage& s, const pupil::EyePositionParams& p);

// Band pixel coordinates of a search-image point.
inline void ToBand(const Band& b, double x, double y, double* bx, double* by) {
  *bx = (x - b.srcCx) / b.scale + b.outCx;
  *by = (y - b.srcCy) / b.scale + b.outCy;
}

// The band the search uses for an eye window `windowWidth` wide (no model needed).
void DefaultSearchParams(pupil::EyePositionParams* p, int windowWidth);

}  // namespace pupiltool
