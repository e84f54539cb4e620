#ifndef DIGIVAS_H
#define DIGIVAS_H
/* Finger-vein library: reader access, capture, image utilities and cipher (device side),
 * vein features, matching, containers and operations (algorithm side). */
#include "DigivasDevice.h"
#include "DigivasAlgorithms.h"
#endif
