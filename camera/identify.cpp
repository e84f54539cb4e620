#include "identify.h"

#include "dxgraph.h"
#include "graph/extension_unit.h"

namespace lenslink {

const ClassificationRow kCameraTable[5] = {
    {0x0c45, 0x6366, CameraKind::Visible},      {0x0c45, 0x6340, CameraKind::Visible},
    {0x1bcf, 0x2c87, CameraKind::Visible},      {0x0c45, 0x6367, CameraKind::NearInfrared},
    {0x1bcf, 0x2c88, CameraKind::NearInfrared},
};

int32_t ParseHexId(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  // Unsigned arithmetic: long texts wrap instead of overflowing.
  uint32_t value = 0;
  for (char c : text) {
    int d = -1;
    for (int i = 0; i < 16; ++i) {
      if (digits[i] == c) {
        d = i;
        break;
      }
    }
    value = value * 16u + static_cast<uint32_t>(d);
  }
  return static_cast<int32_t>(value);
}

int32_t ReadIdAfter(const std::u16string& name, const char16_t* key) {
  const size_t pos = name.find(key);
  if (pos == std::u16string::npos) return 0;
  const size_t start = pos + 4;
  if (start >= name.size()) return ParseHexId(std::string());
  const std::u16string digits = name.substr(start, 4);
  // Narrowed to single bytes: anything outside ASCII becomes '?'.
  std::string narrow;
  for (char16_t c : digits) narrow += c < 0x80 ? static_cast<char>(c) : '?';
  return ParseHexId(narrow);
}

std::u16string utf8ToUtf16(const std::string& s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((c >> 3) == 0x1E && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
    }
    bool valid = true;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0u) != 0x80u) valid = false;
    }
    if (!valid) {
      cp = 0xFFFD;
      len = 1;
    }
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp > 0x10FFFF ? 0xFFFD : cp);
    }
    i += len;
  }
  return out;
}

void copyToField(const std::string& utf8, QUVO_WCHAR* field, size_t capacity) {
  if (!field || capacity == 0) return;
  const std::u16string w = utf8ToUtf16(utf8);
  const size_t n = std::min(w.size(), capacity - 1);
  for (size_t i = 0; i < n; ++i) field[i] = w[i];
  field[n] = 0;
}

std::string utf16ToUtf8(const QUVO_WCHAR* field, size_t capacity) {
  std::string out;
  for (size_t i = 0; i < capacity && field[i] != 0; ++i) {
    uint32_t c = field[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < capacity && field[i + 1] >= 0xDC00 && field[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (field[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

graph::HRESULT FindCaptureDevice(graph::CaptureSourcePtr* filterOut, CameraDevPro* record, CDXGraph* object, int index,
                                 bool releaseFilter) {
  using namespace graph;
  if (!record || !object) return E_POINTER;
  std::vector<MonikerPtr> monikers;
  HRESULT hr = CreateVideoInputEnumerator(&monikers);
  if (failed(hr)) return hr;
  if (hr == S_FALSE) return E_FAIL;

  HRESULT status = E_FAIL;
  CaptureSourcePtr bound;
  int count = 0;
  for (const MonikerPtr& m : monikers) {
    if (count == index) {
      CaptureSourcePtr filter;
      hr = m->BindToObject(&filter);
      if (failed(hr)) return hr;
      record->bVisCamera = 0;
      record->bNirCamera = 0;
      const ExtensionUnitOps& xu = extensionUnit();
      if (xu.open(filter) != 0) {
        if (xu.probe() != 0) {
          if (xu.isVisibleCamera() != 0) {
            record->bVisCamera = 1;
            record->bNirCamera = 0;
          } else if (xu.isNearInfraredCamera() != 0) {
            record->bVisCamera = 0;
            record->bNirCamera = 1;
          }
        }
        xu.close();
      }
      if (releaseFilter) filter.reset();
      std::string display;
      hr = m->GetDisplayName(&display);
      if (failed(hr)) return hr;
      const std::u16string wide = utf8ToUtf16(display);
      record->nVid = ReadIdAfter(wide, u"vid");
      record->nPid = ReadIdAfter(wide, u"pid");
      copyToField(display, record->szDevicePath, 1024);
      record->bFound = 1;
      if (!record->bVisCamera && !record->bNirCamera) {
        for (const ClassificationRow& row : kCameraTable) {
          if (row.vid == record->nVid && row.pid == record->nPid) {
            if (row.kind == CameraKind::Visible) {
              record->bVisCamera = 1;
            } else {
              record->bNirCamera = 1;
            }
            break;
          }
        }
      }
      CameraDevPro& own = object->record;
      if (&own != record) {
        own.nVid = record->nVid;
        own.nPid = record->nPid;
        own.bVisCamera = record->bVisCamera;
        own.bNirCamera = record->bNirCamera;
        std::copy(std::begin(record->szDevicePath), std::end(record->szDevicePath), std::begin(own.szDevicePath));
      }
      own.bFound = 1;
      std::string friendly;
      status = m->ReadFriendlyName(&friendly);
      if (succeeded(status)) {
        copyToField(friendly, record->szFriendlyName, 1024);
        if (&own != record) copyToField(friendly, own.szFriendlyName, 1024);
      }
      bound = filter;
    }
    ++count;
  }
  if (filterOut && !releaseFilter) *filterOut = bound;
  if (index < 0 || index >= count) return E_FAIL;
  return status;
}

}  // namespace lenslink
