// Template and image containers.
#include "containers.h"

#include <cstring>

namespace digivas {

int32_t readInt32(const uint8_t* p) {
  const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  return static_cast<int32_t>(v);
}

void writeInt32(uint8_t* p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

namespace {

const char* versionOf(SetKind kind) { return kind == SetKind::Templates ? "V1.0" : "V3.0"; }
int payloadOf(SetKind kind) { return kind == SetKind::Templates ? KVL_TEMPLATE_PAYLOAD : KVL_IMAGE_PAYLOAD; }

}  // namespace

size_t setSize(SetKind kind, int fingers, int samples) {
  return static_cast<size_t>(fingers) * static_cast<size_t>(samples) *
             static_cast<size_t>(KVL_ENTRY_HEAD + payloadOf(kind)) +
         KVL_SET_HEADER_SIZE + KVL_SET_TRAILER_SIZE;
}

int readSetHeader(const uint8_t* set, SetKind kind, SetLayout& layout) {
  if (set == nullptr) return KVL_ERR_NULL;
  if (set[0] != 0x31 || set[1] != 0 || set[6] != 0 || set[7] != 0) return KVL_ERR_BAD_SET;
  if (std::memcmp(set + KVL_OFF_VERSION, versionOf(kind), 4) != 0) return KVL_ERR_BAD_SET;
  if (readInt32(set + KVL_OFF_PAYLOAD) != payloadOf(kind)) return KVL_ERR_BAD_SET;
  const int32_t fingers = readInt32(set + KVL_OFF_FINGERS);
  const int32_t samples = readInt32(set + KVL_OFF_SAMPLES);
  if (fingers < 0 || fingers > KVL_FINGER_SLOTS || samples < 0 || samples > KVL_MAX_SAMPLES) return KVL_ERR_BAD_SET;
  int enabled = 0;
  for (int i = 0; i < KVL_FINGER_SLOTS; ++i) {
    const uint8_t f = set[KVL_OFF_FLAGS + i];
    if (f > 1) return KVL_ERR_BAD_SET;
    enabled += f;
    if (set[KVL_OFF_COUNTS + i] > samples) return KVL_ERR_BAD_SET;
  }
  if (enabled != fingers) return KVL_ERR_BAD_SET;
  layout.kind = kind;
  layout.payload = payloadOf(kind);
  layout.fingers = fingers;
  layout.samples = samples;
  layout.entries = fingers * samples;
  layout.entrySize = static_cast<size_t>(KVL_ENTRY_HEAD + layout.payload);
  layout.size = setSize(kind, fingers, samples);
  return KVL_OK;
}

int checkSet(const uint8_t* set, size_t size, SetKind kind, SetLayout& layout) {
  if (set == nullptr) return KVL_ERR_NULL;
  if (size < KVL_SET_HEADER_SIZE + KVL_SET_TRAILER_SIZE) return KVL_ERR_BAD_SET;
  SetLayout l;
  const int rc = readSetHeader(set, kind, l);
  if (rc != KVL_OK) return rc;
  if (l.size != size) return KVL_ERR_BAD_SET;
  layout = l;
  return KVL_OK;
}

bool setKindOf(const uint8_t* set, size_t size, SetKind& kind) {
  if (set == nullptr || size < KVL_SET_HEADER_SIZE) return false;
  if (std::memcmp(set + KVL_OFF_VERSION, "V1.0", 4) == 0) {
    kind = SetKind::Templates;
    return true;
  }
  if (std::memcmp(set + KVL_OFF_VERSION, "V3.0", 4) == 0) {
    kind = SetKind::Images;
    return true;
  }
  return false;
}

bool setsAgree(const uint8_t* templates, const SetLayout& t, const uint8_t* images, const SetLayout& i) {
  return t.fingers == i.fingers && t.samples == i.samples &&
         std::memcmp(templates + KVL_OFF_FLAGS, images + KVL_OFF_FLAGS, KVL_FINGER_SLOTS) == 0;
}

int checkPair(const uint8_t* templates, size_t templatesSize, const uint8_t* images, size_t imagesSize, SetLayout& t,
              SetLayout& i) {
  int rc = checkSet(templates, templatesSize, SetKind::Templates, t);
  if (rc != KVL_OK) return rc;
  rc = checkSet(images, imagesSize, SetKind::Images, i);
  if (rc != KVL_OK) return rc;
  return setsAgree(templates, t, images, i) ? KVL_OK : KVL_ERR_BAD_SET;
}

void initSet(uint8_t* set, SetKind kind, const bool flags[8], int fingers, int samples) {
  const size_t size = setSize(kind, fingers, samples);
  std::memset(set, 0, size);
  set[0] = 0x31;
  std::memcpy(set + KVL_OFF_VERSION, versionOf(kind), 4);
  writeInt32(set + KVL_OFF_PAYLOAD, payloadOf(kind));
  writeInt32(set + KVL_OFF_FINGERS, fingers);
  writeInt32(set + KVL_OFF_SAMPLES, samples);
  SetLayout l;
  l.payload = payloadOf(kind);
  l.entrySize = static_cast<size_t>(KVL_ENTRY_HEAD + l.payload);
  int group = 0;
  for (int slot = 1; slot <= KVL_FINGER_SLOTS; ++slot) {
    set[KVL_OFF_FLAGS + slot - 1] = flags[slot - 1] ? 1 : 0;
    if (!flags[slot - 1]) continue;
    if (samples > 0) entryAt(set, l, group * samples)[0] = static_cast<uint8_t>(slot);
    ++group;
  }
}

int findGroup(const uint8_t* set, const SetLayout& l, int finger) {
  if (l.samples <= 0) return -1;
  for (int g = 0; g < l.fingers; ++g)
    if (entryAt(set, l, g * l.samples)[0] == finger) return g;
  return -1;
}

int totalSamples(const uint8_t* set) {
  int total = 0;
  for (int i = 0; i < KVL_FINGER_SLOTS; ++i) total += set[KVL_OFF_COUNTS + i];
  return total;
}

}  // namespace digivas
