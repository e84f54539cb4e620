#pragma once
// Template and image containers: layout, header checks and entry access.
//
//   0   0x31, 0, "V1.0" (templates) / "V3.0" (images), 0, 0
//   8   payload size of one entry (736 / 76,800), F enabled finger slots, S samples per finger
//   20  user block (20 bytes), 40 finger flags (8 bytes), 48 sample counts (8 bytes)
//   56  F x S entries of (slot, sample, payload), grouped by finger in ascending slot order
//   ..  16 reserved zero bytes
#include <cstddef>
#include <cstdint>

#include "DigivasAlgorithms.h"

namespace digivas {

enum class SetKind { Templates, Images };

struct SetLayout {
  SetKind kind = SetKind::Templates;
  int payload = 0;       // bytes of one entry's payload
  int fingers = 0;       // F
  int samples = 0;       // S
  int entries = 0;       // F x S
  size_t entrySize = 0;  // 2 + payload
  size_t size = 0;       // whole container
};

// Size of a container of the given kind with F fingers and S samples.
size_t setSize(SetKind kind, int fingers, int samples);

// Reads and checks the header: magic, version, payload size matching the version (and
// `kind`), finger count equal to the number of enabled flags (each flag 0 or 1), samples per
// finger 0..15, every sample count not above S. 0, or KVL_ERR_BAD_SET.
int readSetHeader(const uint8_t* set, SetKind kind, SetLayout& layout);
// The same, and the container must be exactly `size` bytes (a header of at least 56 bytes
// is read only when size allows it).
int checkSet(const uint8_t* set, size_t size, SetKind kind, SetLayout& layout);
// Kind from the version text; false when it is neither.
bool setKindOf(const uint8_t* set, size_t size, SetKind& kind);
// A template set and an image set that belong together: same fingers, flags and samples.
bool setsAgree(const uint8_t* templates, const SetLayout& t, const uint8_t* images, const SetLayout& i);
// Both sets of one person, each checked against its size (checkSet) and both against each
// other (setsAgree): 0, or the first fault's code (KVL_ERR_BAD_SET).
int checkPair(const uint8_t* templates, size_t templatesSize, const uint8_t* images, size_t imagesSize, SetLayout& t,
              SetLayout& i);

// Writes a fresh container into `set` (setSize bytes).
void initSet(uint8_t* set, SetKind kind, const bool flags[8], int fingers, int samples);

inline uint8_t* entryAt(uint8_t* set, const SetLayout& l, int index) {
  return set + KVL_SET_HEADER_SIZE + static_cast<size_t>(index) * l.entrySize;
}
inline const uint8_t* entryAt(const uint8_t* set, const SetLayout& l, int index) {
  return set + KVL_SET_HEADER_SIZE + static_cast<size_t>(index) * l.entrySize;
}

// Index of the first group whose first entry's slot byte equals finger, or -1.
int findGroup(const uint8_t* set, const SetLayout& l, int finger);
// Sum of the eight sample counts.
int totalSamples(const uint8_t* set);
inline uint8_t& sampleCount(uint8_t* set, int finger) { return set[KVL_OFF_COUNTS + finger - 1]; }
inline uint8_t sampleCount(const uint8_t* set, int finger) { return set[KVL_OFF_COUNTS + finger - 1]; }

int32_t readInt32(const uint8_t* p);
void writeInt32(uint8_t* p, int32_t v);

}  // namespace digivas
