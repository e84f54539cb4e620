/* MienMatch: face matching engine.
 *
 * A normalised 112 x 144 grey face becomes a feature vector of 200 + N float32 values
 * (200 Gabor values, N LBP values fixed by the LBP model file), packed into compressed
 * records, scored in pairs and searched in galleries. The engine keeps one process-wide
 * state without locks: callers serialise every call.
 *
 * Compressed record: one zero byte, an int32 little-endian length L, then L bytes of a zlib
 * stream of the feature vector. Records stand back to back; the next one starts L + 5 bytes
 * after the current one.
 */
#ifndef MIENMATCH_H
#define MIENMATCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef SENTROVA_EYERECORD_DEFINED
#define SENTROVA_EYERECORD_DEFINED
/* Eleven int32: first eye centre x, centre y, width, half width, the same for the second
 * eye, the pair score, then two values nobody reads. */
typedef struct EyeRecord {
  int32_t v[11];
} EyeRecord;
#endif

#if defined(_WIN32)
#define MIENMATCH_API __declspec(dllexport)
#else
#define MIENMATCH_API __attribute__((visibility("default")))
#endif

/* Result codes of InitFeatExtract. */
enum {
  MIENMATCH_OK = 0,
  MIENMATCH_GABOR_MISSING = -1, /* "Quvo_VIS_3.dat" does not exist */
  MIENMATCH_NO_MEMORY = -2,     /* allocation failure */
  MIENMATCH_GABOR_BAD = -4,     /* "Quvo_VIS_3.dat" has the wrong size or cannot be read */
  MIENMATCH_LBP_MISSING = -5,   /* "Quvo_VIS_4.dat" does not exist */
  MIENMATCH_LBP_BAD = -6,       /* "Quvo_VIS_4.dat" short, oversized or inconsistent */
  MIENMATCH_BAD_PATH = -7       /* model folder null or longer than 239 characters */
};

/* Loads "Quvo_VIS_3.dat" and "Quvo_VIS_4.dat" from the folder (with or without a trailing
 * '/' or '\\'). Releases a previous initialisation first. */
MIENMATCH_API int InitFeatExtract(const char* ModelPath, int reserved1, int reserved2);
/* 0 released, 1 not initialised. */
MIENMATCH_API int UnInitialFeatExtract(int reserved1, int reserved2);
/* 1 when not initialised, 0 when initialised. */
MIENMATCH_API int BeInitRight(void);
/* 200 + N floats, or -1 when not initialised. */
MIENMATCH_API int GetFeatureLen(void);
/* Record buffer size: compressBound(800 + 4N) + 5 bytes, or -1 when not initialised. */
MIENMATCH_API int GetFeatureLen_compress(void);
MIENMATCH_API int GetNormFaceWd(void);
MIENMATCH_API int GetNormFaceHt(void);
MIENMATCH_API float GetVersion_VIS(void);

/* The face (112 x 144 bytes) is the third argument; the second is ignored.
 * 0, -1 allocation failure, -2 not initialised, -3 no face. */
MIENMATCH_API int ExtracFeature(float* feature, const unsigned char* ignored, const unsigned char* face);
/* record must hold GetFeatureLen_compress() bytes. Adds zlib codes for a compressor failure. */
MIENMATCH_API int ExtracFeature_compress(unsigned char* record, const unsigned char* ignored,
                                         const unsigned char* face);
/* count vectors of 200 + N floats into count records back to back; records must hold
 * count x GetFeatureLen_compress() bytes. */
MIENMATCH_API int CompressFeature(const float* features, unsigned char* records, int count);
/* 0 Z_OK; -2 not initialised or null pointer; -3 damaged record (bad length, damaged
 * stream or a stream that does not inflate to exactly 800 + 4N bytes); -5 a stream that
 * inflates to more; -4 out of memory. */
MIENMATCH_API int UnCompressFeature(float* feature, const unsigned char* record);

/* Fused similarity score in [0, 1]. 0; -1 not initialised; -2 null pointer. */
MIENMATCH_API int ComputSimScore(float* score, const float* a, const float* b);
/* Plain cosine over the whole vector, mapped to [0, 1]. */
MIENMATCH_API int ComputSimScore_2(float* score, const float* a, const float* b);
/* Fused score of two records; prints the score and its two halves to standard output.
 * Adds the codes of UnCompressFeature for a record that does not decode. */
MIENMATCH_API int ComputSimScore_compress(float* score, const unsigned char* A, const unsigned char* B);

/* Index of the best-scoring gallery entry. 0; -2 probe or gallery null. The record search
 * returns -3 when a record's length field is out of range, so the walk cannot go on; best
 * then names the best of the records before it. */
MIENMATCH_API int CompareMuchModel(int* best, const float* probe, const float* gallery, int count);
MIENMATCH_API int CompareMuchModel_compress(int* best, const unsigned char* probe, const unsigned char* gallery,
                                            int count);

/* Offers candidate records to a gallery of *count records. 0 accepted, 1 rejected,
 * -1 bad arguments. The gallery buffer must hold maximum x GetFeatureLen_compress() bytes. */
MIENMATCH_API int QuvoUpdateModel(unsigned char* gallery, const unsigned char* candidates, int* count,
                                  int candidateCount, int maximum);

/* 112 x 144 face from the eye centres (values 0, 1 and 4, 5 of the record).
 * 0 every output pixel came from inside the image, 1 otherwise (those pixels are 0;
 * coincident eyes give an all-zero face and 1). */
MIENMATCH_API int NormalizeImgFromEyePos_112_144(unsigned char* face, const unsigned char* image, int width, int height,
                                                 EyeRecord eyes);

#ifdef __cplusplus
}
#endif

#endif
