/* PupilFinder: eye localisation inside a face rectangle of an 8-bit grey image.
 * The trained model is compiled into the library; positioners share it read-only.
 * A positioner must be used by one thread at a time; separate positioners are independent. */
#ifndef PUPILFINDER_H
#define PUPILFINDER_H

#include <stdint.h>

#if defined(__GNUC__)
#define PUPILFINDER_API __attribute__((visibility("default")))
#else
#define PUPILFINDER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Eye centres, widths and half widths of the two eyes (the first is on the image's left)
 * and the pair score truncated toward zero. All zero and pairScore -2147483648 when no
 * pair was found. */
typedef struct EyePositionResult {
  int32_t firstX, firstY, firstWidth, firstHalfWidth;
  int32_t secondX, secondY, secondWidth, secondHalfWidth;
  int32_t pairScore;
} EyePositionResult;

typedef struct s_POINT {
  int32_t x, y;
} s_POINT;

/* The face detector's rectangle: left, top, right, bottom (right and bottom exclusive),
 * then two values that the eye localiser does not read. */
#ifndef SENTROVA_FACE_RECT_DEFINED
#define SENTROVA_FACE_RECT_DEFINED
typedef struct FaceRect {
  int32_t left, top, right, bottom;
  int32_t extra1, extra2;
} FaceRect;
#endif

/* New positioner, or null when the compiled-in model cannot be loaded. */
PUPILFINDER_API void* CreateEyePositionerVLight(void);
/* 0; -1 for null. */
PUPILFINDER_API int DestroyEyePositionerVLight(void* positioner);
/* 0 pair found; -2 not found (the result then holds zeros and -2147483648); -1 null
 * positioner or null result (nothing written). image: width x height bytes, row length =
 * width. */
PUPILFINDER_API int PupilFinder(EyePositionResult* result, void* positioner, const uint8_t* image, int width,
                                int height, FaceRect face);
/* Which branch of the eye group accepts the eye, each branch evaluated alone on the eye
 * sampled at its centre with the eye width spanning the window: 1 branch A only (or both,
 * with A's score higher), 2 branch B only (or both, with B's score not lower), 0 neither,
 * -1 failure (null positioner, no image, eye not sampled). The code names a branch, not a
 * state: which state each branch stands for is the model's. The model the build makes
 * trains branch A on open eyes and branch B on closed and half-closed ones, so there 1
 * reads open and 2 closed. share (optional, written only when the eye was sampled)
 * receives max(A, 0) / (max(A, 0) + max(B, 0) + 1e-20) of the two scores. */
PUPILFINDER_API int DoesEyeOpenCloseVLight(double* share, void* positioner, int x0, int y0, int x1, int y1,
                                           const uint8_t* image, int width, int height, int firstEye, float sine,
                                           float cosine);
/* 1 accepted, 0 rejected, -1 null positioner, -2 the pair cannot be sampled (coincident
 * points or no image). score (optional) receives the pair score. */
PUPILFINDER_API int VerifyBothEyeVLight(double* score, void* positioner, s_POINT first, s_POINT second,
                                        const uint8_t* image, int width, int height);
/* 1; -1 for null or a step below 1 (the steps are then unchanged). */
PUPILFINDER_API int SetStepDeltaPara(void* positioner, int xStep, int yStep);
/* Searches again around an eye rectangle. 1 found (rect and score written), 0 not found,
 * -1 null positioner, null outputs or empty rectangle, -2 sampling failure, -3 arguments
 * out of range (factor outside (0, 1], steps or levels below 1, expansions not positive).
 * When nothing is found the score is 0 and the rectangle all zero. */
PUPILFINDER_API int VerifyLeftEyesVLight(void* positioner, double* score, int32_t* rect, int x0, int y0, int x1, int y1,
                                         const uint8_t* image, int width, int height, double factor, int xStep,
                                         int yStep, double expandX, double expandY, int levels);
/* As VerifyLeftEyesVLight for the second eye, always with expansions 1.5 and 1.2 and one
 * level. */
PUPILFINDER_API int VerifyRightEyesVLight(void* positioner, double* score, int32_t* rect, int x0, int y0, int x1,
                                          int y1, const uint8_t* image, int width, int height, double factor, int xStep,
                                          int yStep, double expandX, double expandY, int levels);

#ifdef __cplusplus
}
#endif

#endif
