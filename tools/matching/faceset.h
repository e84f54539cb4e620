// The shared face data (ORL and Yale with reference eye centres) aligned to 112 x 144 with
// the engine's own alignment: used by the model builder, the accuracy tool, tests and
// benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "held_out.h"

namespace mienmatch::tools {

struct AlignedFace {
  std::string image;            // e.g. "orl/s1/1.pgm"
  std::string subject;          // e.g. "orl/s1", "yale/01"
  bool heldOut = false;         // kept out of training, used for measurement
  std::vector<uint8_t> pixels;  // 112 x 144
  // The padded source image and the eye centres in it, for re-alignment with other eyes.
  std::vector<uint8_t> source;
  int sourceW = 0, sourceH = 0;
  double eyes[4] = {0, 0, 0, 0};
};

// Re-aligns a face with its eye line scaled by `scale`, turned by `angle` radians about the
// eye midpoint and moved by (dx, dy) source pixels.
std::vector<uint8_t> RealignFace(const AlignedFace& face, double scale, double angle, double dx, double dy);

// Loads and aligns every face listed in faces/orl/eyes.csv and faces/yale/eyes.csv under
// dataDir. The source image is first padded by repeating its border, so that the parts of the
// 112 x 144 window that fall outside a small ORL image carry plausible values instead of 0.
// Returns false with a message when the data cannot be read.
bool LoadAlignedFaces(const std::string& dataDir, std::vector<AlignedFace>* faces, std::string* error);

}  // namespace mienmatch::tools
