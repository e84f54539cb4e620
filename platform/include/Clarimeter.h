#ifndef CLARIMETER_H
#define CLARIMETER_H
/* Image-quality assessment of camera frames (before face detection: resolution and
 * brightness) and of a detected face (after detection: brightness, uneven light, blur).
 * Findings go into an eleven-int32 state block:
 *   [1] frame brightness: 0 good, 1 too dark, 2 too bright
 *   [2] resolution: 0 good, 1 too low
 *   [3] face lighting: 0 good, 1 uneven, 2 too dark, 3 too bright
 *   [4] blur: 0 sharp, 1 blurred
 *   [10] 1 when a problem was found with the face, else 0
 * The after-detection call receives the block from element 3 on. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLARIMETER_API __attribute__((visibility("default")))

typedef struct ImageQAParams {
  int32_t state[11]; /* initial state block, copied by the caller */
  int32_t min_width; /* resolution */
  int32_t min_height;
  float frame_dark; /* mean grey level of the frame */
  float frame_bright;
  float face_dark; /* mean grey level of the inner face */
  float face_bright;
  float uneven_enrol; /* |left - right| / mean of the inner face halves */
  float uneven_verify;
  float sharp_enrol; /* variance of the Laplacian over variance of the grey levels */
  float sharp_verify;
} ImageQAParams;

CLARIMETER_API ImageQAParams* InitImageQAParams(int32_t mode, int32_t level);
/* 0 when the assessment ran; -1 for missing or unusable input. */
CLARIMETER_API int32_t ImageQAProcessBeforeDet(int32_t* state, const ImageQAParams* params, const uint8_t* data,
                                               int32_t width, int32_t height, int32_t channels);
CLARIMETER_API int32_t ImageQAProcessAfterDet(int32_t* state_from3, const ImageQAParams* params, const uint8_t* grey,
                                              int32_t width, int32_t height, int32_t channels, const int32_t* face,
                                              const int32_t* eyes, int32_t enrolment, int32_t reserved1,
                                              int32_t reserved2);
CLARIMETER_API void DestroyImageQAParams(ImageQAParams* params);

/* The raw measures behind the findings (for threshold studies). */
typedef struct ImageQAMeasures {
  float frame_mean;
  float face_mean;
  float left_right; /* |left - right| / mean */
  float sharpness;
} ImageQAMeasures;
CLARIMETER_API int32_t ImageQAMeasure(const uint8_t* data, int32_t width, int32_t height, int32_t channels,
                                      const int32_t* face, ImageQAMeasures* out);

#ifdef __cplusplus
}
#endif
#endif
