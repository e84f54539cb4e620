#pragma once
// Enumeration and identification of the video input devices.
#include <string>

#include "Lenslink.h"
#include "graph/source.h"

namespace lenslink {

class CDXGraph;

// A lower-case hexadecimal text to a number; characters that are not one of
// "0123456789abcdef" count as the digit -1 (so upper-case digits give odd values).
int32_t ParseHexId(const std::string& text);

// Reads the vendor or product id that follows `key` ("vid" or "pid") in a display name:
// the (at most) four characters that begin four characters after the start of the key.
// 0 when the key does not occur; a name that ends early gives the characters it has.
int32_t ReadIdAfter(const std::u16string& displayName, const char16_t* key);

enum class CameraKind { Visible, NearInfrared };
struct ClassificationRow {
  int32_t vid;
  int32_t pid;
  CameraKind kind;
};
// The cameras the system is delivered with.
extern const ClassificationRow kCameraTable[5];

// Looks up the device at `index`: binds its capture filter (handed out in `filterOut`
// unless `releaseFilter`), asks its extension unit for the kind, reads its display name,
// ids and friendly name into `record` and into the object's record.
graph::HRESULT FindCaptureDevice(graph::CaptureSourcePtr* filterOut, CameraDevPro* record, CDXGraph* object, int index,
                                 bool releaseFilter);

// UTF-8 to UTF-16 into a terminated field of `capacity` code units (truncating).
void copyToField(const std::string& utf8, QUVO_WCHAR* field, size_t capacity);
std::u16string utf8ToUtf16(const std::string& utf8);
std::string utf16ToUtf8(const QUVO_WCHAR* field, size_t capacity);

}  // namespace lenslink
