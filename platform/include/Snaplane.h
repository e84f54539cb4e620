#ifndef SNAPLANE_H
#define SNAPLANE_H
/* High-resolution still camera. This build serves JPEG stills from a folder
 * ($SENTROVA_STILL_DIR, files in name order, one per read, round and round); without a
 * folder the still camera is not usable. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SNAPLANE_API __attribute__((visibility("default")))

/* Nonzero when the still camera can be used. */
SNAPLANE_API int32_t Snaplane_StillCameraUsable(int32_t flag);
/* Reads one JPEG still into buffer; *length holds the buffer size on entry and the bytes
 * written on return. 0 on success; nonzero (and *length 0) when no still could be read or
 * it does not fit. */
SNAPLANE_API int32_t Snaplane_ReadStill(uint8_t* buffer, int32_t* length);

#ifdef __cplusplus
}
#endif
#endif
