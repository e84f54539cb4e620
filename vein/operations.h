#pragma once
// Enrol, authenticate and offline operations on the containers, with the picture source
// passed in: the exports capture through the reader, tests and tools hand pictures in.
// Every function here takes the library-wide algorithm lock and checks the containers it is
// given against their sizes before touching an entry; setStructCore only allocates and takes
// no lock.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "DigivasAlgorithms.h"

namespace digivas {

constexpr int kPictureBytes = 320 * 240;

// Fills `picture` (320 x 240) with a checked capture and returns 0, or the operation's
// result code (no finger, -13 reader silent, quality).
using PictureSource = std::function<int(uint8_t* picture)>;

// An accepted capture with its feature: fills picture (76,800 bytes) and feature (736 bytes)
// and returns 0, or a capture, quality or extraction result code.
using CaptureSource = std::function<int(uint8_t* picture, uint8_t* feature)>;
// Pictures from `source`, features extracted from them.
CaptureSource withFeatures(PictureSource source);

// The reader's capture and quality test (the device side's waiting capture).
int captureFromReader(const T_INFO& info, uint8_t* picture);
CaptureSource readerSource(const T_INFO& info);

// The security-level thresholds (levels 0..4); -1 for a level outside them.
int levelThreshold(int level);
void setLevelThresholds(const int32_t thresholds[5]);
void resetLevelThresholds();

int setStructCore(void** templates, int32_t* templatesSize, void** images, int32_t* imagesSize, const bool fingers[8],
                  int32_t samples);
int enrollCore(uint8_t* templates, size_t templatesSize, uint8_t* images, size_t imagesSize, const uint8_t* user,
               int finger, int sample, int samples, int threshold, const CaptureSource& source);
int reEnrollCore(uint8_t* templates, size_t templatesSize, uint8_t* images, size_t imagesSize, const uint8_t* user,
                 int finger, int sample, int samples, const CaptureSource& source);
int authenticateCore(int32_t* match, uint8_t* record, uint8_t* templates, size_t templatesSize, int level, bool update,
                     const CaptureSource& source);
int authenticateFeatureCore(int32_t* match, const uint8_t* feature, const uint8_t* templates, size_t templatesSize,
                            int level);
int updateImageCore(uint8_t* images, size_t imagesSize, const uint8_t* record);
int capOfflineCore(uint8_t* templates, size_t templatesSize, uint8_t* images, size_t imagesSize, const uint8_t* user,
                   int slot, const CaptureSource& source);
int remodelOfflineCore(int32_t* merged, const uint8_t* newTemplates, size_t newTemplatesSize, const uint8_t* newImages,
                       size_t newImagesSize, uint8_t* oldTemplates, size_t oldTemplatesSize, uint8_t* oldImages,
                       size_t oldImagesSize, int level);
int authOfflineCore(int32_t* match, const uint8_t* newTemplates, size_t newTemplatesSize, const uint8_t* newImages,
                    size_t newImagesSize, uint8_t* refTemplates, size_t refTemplatesSize, uint8_t* refImages,
                    size_t refImagesSize, int level);
// sets: count template sets `stride` bytes apart, each checked against the stride (and the
// last against lastSize when it is given, else its header).
int adaptationCore(const uint8_t* sets, int count, size_t stride);

// Thresholds for the impostor score histogram (counts per score 0..127): per level the
// smallest t whose false-accept share (impostors above t) is at most the level's target;
// levels without such a t, and all levels without impostors, keep `current`.
void deriveThresholds(const long impostor[128], const int32_t current[5], int32_t out[5]);

// Size that a container's header claims, 0 when the header is damaged (null: 0).
size_t claimedSetSize(const void* set, bool templates);

}  // namespace digivas
