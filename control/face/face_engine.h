#pragma once
// The face matching engine as the face workflows use it: record size, record scores and
// compression. The default goes to MienMatch; tests put a scripted engine in its place.
#include <cstdint>
#include <mutex>

namespace sentrova {

struct FaceEngine {
  int32_t (*featureLenCompress)() = nullptr;
  // 0 and a score in [0, 1], or the engine's error.
  int32_t (*scoreCompressed)(float* score, const uint8_t* a, const uint8_t* b) = nullptr;
  // One raw feature vector into one record.
  int32_t (*compressFeature)(const float* feature, uint8_t* record) = nullptr;
  int32_t (*featureLen)() = nullptr;  // floats in a raw feature vector
  bool (*initialised)() = nullptr;
};

// The engine in use (MienMatch unless a test replaced it).
FaceEngine& ActiveFaceEngine();
void SetFaceEngine(const FaceEngine* engine);  // nullptr restores MienMatch

// Serialises the calls of the two face workflows (and of the page's quality check) into
// the libraries of the face pipeline, which keep process-wide state. Never held while a
// worker is being stopped.
std::mutex& FaceLibraryLock();

}  // namespace sentrova
