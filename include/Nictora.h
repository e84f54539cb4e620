#ifndef NICTORA_H
#define NICTORA_H
/* Liveness detector: blink events, eye states, scene and texture checks over the frames
 * of one attempt, and the attempt's verdict at a chosen detection level. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(NICTORA_BUILD)
#define NICTORA_API __attribute__((visibility("default")))
#else
#define NICTORA_API
#endif

/* The eye record the control passes: per eye the centre x, centre y, box width and box
 * height (the control's EyeRecord holds the eye's half width there); values 8 to 10
 * are not read. */
typedef struct NictoraEyeRecord {
  int32_t firstX, firstY, firstWidth, firstHeight;
  int32_t secondX, secondY, secondWidth, secondHeight;
  int32_t unused[3];
} NictoraEyeRecord;

/* The face rectangle: left, top, right, bottom (right and bottom exclusive); the last
 * two values are not read. */
typedef struct NictoraFaceRect {
  int32_t left, top, right, bottom;
  int32_t unused[2];
} NictoraFaceRect;

/* Opaque detector handle. */
typedef void* NictoraHandle;

/* Status values of DetectAliveStatus. */
enum { NICTORA_UNDECIDED = -1, NICTORA_LIVE = 0, NICTORA_NOT_LIVE = 1, NICTORA_NOT_LIVE_BRIGHT = -2 };

/* Loads the five model files (blink classifier, its offsets, its scales, first-eye and
 * second-eye scorers) and returns a detector, or null when any file is missing or bad.
 * Backslashes in the paths are taken as separators. */
NICTORA_API NictoraHandle InitBlinkModel(const char* blinkModel, const char* offsets, const char* scales,
                                         const char* firstEyeModel, const char* secondEyeModel);

/* Destroys a detector: -1 for null, else 0. */
NICTORA_API int ReleaseBlinkModel(NictoraHandle handle);

/* One analysed frame of an attempt. Writes the status (NICTORA_*), sets *hint to 0 while
 * undecided and *frameFlag to the frame's own result. Frames are 8-bit grey, rows
 * top-down, row step = width; normFace may be null. Returns 0, or -1 for a null handle.
 * Each handle keeps its own attempt; calls on one handle must not overlap. */
NICTORA_API int DetectAliveStatus(NictoraHandle handle, int32_t cameraFrameNumber, int32_t reset, int32_t* hint,
                                  uint8_t* frameFlag, int32_t* status, const uint8_t* currentFrame,
                                  const uint8_t* previousFrame, int32_t width, int32_t height, NictoraEyeRecord eyes,
                                  NictoraFaceRect face, const uint8_t* normFace, int32_t normFaceWidth,
                                  int32_t normFaceHeight, int32_t level, void* reserved);

#ifdef __cplusplus
}
#endif
#endif
