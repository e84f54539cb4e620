// The compiled-in model stream (generated at build time from the model file).
#pragma once
#include <cstddef>
#include <cstdint>

namespace pupil {
extern const uint8_t kEmbeddedModel[];
extern const size_t kEmbeddedModelSize;
}  // namespace pupil
