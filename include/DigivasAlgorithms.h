#ifndef DIGIVAS_ALGORITHMS_H
#define DIGIVAS_ALGORITHMS_H
/* Finger-vein library, algorithm side: vein features, template and image containers, enrol,
 * authenticate and offline operations, threshold adaptation. Usable from C and C++.
 *
 * The containers are single heap blocks made by KVL_SetStruct and freed by KVL_ReleaseStruct;
 * the caller owns them between the two and may copy, Base64-encode and hand them back.
 * All integers inside them are little-endian int32.
 *
 * A container that comes from outside (for example decoded from a page) must be checked
 * against its real size with KVL_CheckStruct before it is handed to any other operation; the
 * operations themselves check every header they are given for consistency (magic, version,
 * payload size, finger count equal to the enabled flags, sample counts not above the samples
 * per finger) before reading or writing any entry.
 *
 * The KVL_ operations are serialised by one library-wide lock: calls from several threads
 * queue rather than overlap. */
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "DigivasDevice.h"

#ifndef DIGIVAS_API
#define DIGIVAS_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- sizes and layout ---- */
#define KVL_FEATURE_SIZE 736        /* one enciphered VeinFeature (46 cipher blocks) */
#define KVL_SET_HEADER_SIZE 56      /* container header */
#define KVL_SET_TRAILER_SIZE 16     /* reserved zero bytes after the entries */
#define KVL_TEMPLATE_PAYLOAD 736    /* payload of one template-set entry */
#define KVL_IMAGE_PAYLOAD 76800     /* payload of one image-set entry */
#define KVL_ENTRY_HEAD 2            /* finger slot, sample number */
#define KVL_USER_SIZE 20            /* user block */
#define KVL_AUTH_RECORD_SIZE 19222  /* AuthRecord */
#define KVL_AUTH_PICTURE_SIZE 19200 /* 160 x 120 enciphered picture inside the AuthRecord */
#define KVL_FINGER_SLOTS 8
#define KVL_MAX_SAMPLES 15      /* samples per finger a container may hold */
#define KVL_REPLACE_SCORE 85    /* a template is replaced only above this score */
#define KVL_ENROLL_THRESHOLD 65 /* the score a second sample must reach (control's value) */

/* Header offsets. */
#define KVL_OFF_VERSION 2
#define KVL_OFF_PAYLOAD 8
#define KVL_OFF_FINGERS 12
#define KVL_OFF_SAMPLES 16
#define KVL_OFF_USER 20
#define KVL_OFF_FLAGS 40
#define KVL_OFF_COUNTS 48

/* AuthRecord offsets: user block, slot and sample of the best entry (sample ORed with 0xF0
 * when its template was replaced), then the enciphered 160 x 120 picture. */
#define KVL_AUTH_OFF_USER 0
#define KVL_AUTH_OFF_SLOT 20
#define KVL_AUTH_OFF_SAMPLE 21
#define KVL_AUTH_OFF_PICTURE 22
#define KVL_AUTH_REPLACED 0xF0

/* ---- result codes ---- */
#define KVL_OK 0
#define KVL_ERR_SET_MISMATCH 1 /* the two sets do not have the same number of entries */
#define KVL_ERR_FINGER 2       /* finger slot outside 1..8, or not enabled in the set */
#define KVL_ERR_SAMPLE 3 /* sample outside 1..samples, later sample into an empty set, offline slot outside the set */
#define KVL_ERR_LITTLE_VEIN (-1)  /* too little vein in the picture */
#define KVL_ERR_MUCH_VEIN (-2)    /* too much vein in the picture */
#define KVL_ERR_NO_FINGER (-3)    /* no finger on the reader */
#define KVL_ERR_ASKEW (-4)        /* finger turned more than 4.18 degrees */
#define KVL_ERR_NO_MATCH (-5)     /* the later sample does not match the finger's first sample */
#define KVL_ERR_NO_TIP (-6)       /* fingertip not on the reader (also: picture not 240 x 320) */
#define KVL_ERR_NO_PAD (-7)       /* finger pad not on the reader */
#define KVL_ERR_MEMORY (-8)       /* out of memory */
#define KVL_ERR_NULL (-9)         /* a required pointer is null */
#define KVL_ERR_STORED (-10)      /* this sample of this finger is already stored */
#define KVL_ERR_NOTHING (-11)     /* no stored sample to compare with */
#define KVL_ERR_BAD_SET (-12)     /* container damaged or foreign: header does not fit itself, its size or partner */
#define KVL_ERR_READER (-13)      /* the reader did not answer while capturing */
#define KVL_ERR_LEVEL (-14)       /* security level outside 0..4 */
#define KVL_ERR_INTERNAL (-15)    /* unexpected internal failure */
#define KVL_ERR_NO_IMAGE (-16)    /* the image set has no entry for the record's finger and sample */
#define KVL_ERR_BLURRED (-17)     /* picture too blurred or noisy */
#define KVL_ERR_OVEREXPOSED (-18) /* picture over-exposed */
#define KVL_ERR_NOT_ACROSS (-19)  /* no finger across the middle of the picture */
#define KVL_ERR_SETTING (-20)     /* a key setting (SENTROVA_VEIN_KEY, SENTROVA_VEIN_KEY_FILE) is malformed */

/* ---- containers ---- */
/* Makes a template set (F x samples x 738 + 72 bytes) and an image set (F x samples x 76,802
 * + 72 bytes), F = number of true flags. 0; -8 when an allocation fails (the template set then
 * stays made and *images is null); -9 for a null pointer; -12 for samples outside 0..15. */
DIGIVAS_API int32_t KVL_SetStruct(void** templates, int32_t* templatesSize, void** images, int32_t* imagesSize,
                                  const bool fingers[8], int32_t samples);
/* Frees both sets (null ones are skipped); blocks must come from the C heap. Returns 0. */
DIGIVAS_API int32_t KVL_ReleaseStruct(void* templates, void* images);
/* Checks a template set or image set of `size` bytes: 0 when its header is consistent and
 * describes exactly `size` bytes, -12 otherwise, -9 for a null set. */
DIGIVAS_API int32_t KVL_CheckStruct(const void* set, int32_t size);
/* Writes "V1.0" and "V3.0", each followed by two zero bytes (6 bytes each). */
DIGIVAS_API int32_t KVL_GetSDKInfo(char templatesVersion[6], char imagesVersion[6]);
DIGIVAS_API int32_t KVL_LoadVeinModel(void);
DIGIVAS_API int32_t KVL_UnloadVeinModel(void);

/* ---- enrolment and authentication (capture through the reader) ---- */
DIGIVAS_API int32_t KVL_Enroll(void* templates, void* images, int32_t* reserved, const uint8_t user[20], int32_t finger,
                               int32_t sample, int32_t samples, bool* flags, T_INFO info, int32_t threshold);
DIGIVAS_API int32_t KVL_ReEnroll(void* templates, void* images, int32_t* reserved, const uint8_t user[20],
                                 int32_t finger, int32_t sample, int32_t samples, bool* flags, T_INFO info);
/* *match: 0 no match, 1 match, 2 match and the best sample's template replaced. */
DIGIVAS_API int32_t KVL_Authentication(int32_t* match, uint8_t record[19222], int32_t* reserved, void* templates,
                                       int32_t level, bool update, bool* flags, T_INFO info);
/* Compares a given feature instead of capturing; *match 0 or 1. */
DIGIVAS_API int32_t KVL_Authentication_E(int32_t* match, const uint8_t feature[736], const void* templates,
                                         int32_t level);
/* Puts the record's picture into the image-set entry of the record's finger and sample. */
DIGIVAS_API int32_t KVL_UpdateImg(void* images, const uint8_t record[19222]);

/* ---- offline operations ---- */
DIGIVAS_API int32_t KVL_Cap_Offline(void* templates, void* images, int32_t* reserved, const uint8_t user[20],
                                    int32_t slot, bool* flags, T_INFO info);
DIGIVAS_API int32_t KVL_Remodel_Offline(int32_t* merged, const void* newTemplates, const void* newImages,
                                        void* oldTemplates, void* oldImages, int32_t level);
DIGIVAS_API int32_t KVL_Auth_Offline(int32_t* match, const void* newTemplates, const void* newImages,
                                     void* refTemplates, void* refImages, int32_t level);
/* Re-derives the five security-level thresholds from the scores of `count` template sets that
 * lie `stride` bytes apart. 0, -8 (out of memory), -9 (null sets), -12 (a damaged set, or a
 * set longer than the stride); the thresholds change only on 0. */
DIGIVAS_API int32_t KVL_Adaptation(const void* sets, int32_t count, int32_t stride);

#ifdef __cplusplus
}
#endif

#endif /* DIGIVAS_ALGORITHMS_H */
