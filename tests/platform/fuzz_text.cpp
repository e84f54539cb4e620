// Page texts cross between UTF-8 (the page) and GBK (inside the system): any bytes convert
// without a crash, the UTF-8 side is always well formed, and a text that converted cleanly
// both ways comes back as it was.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/text.h"

namespace {

// An independent check of UTF-8 form: shortest encodings, no surrogates, at most U+10FFFF.
bool wellFormedUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else
      return false;
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data ? data : reinterpret_cast<const uint8_t*>("")), size);
  bool ok = false;
  const std::string utf8 = platform::gbkToUtf8(in, &ok);
  if (!wellFormedUtf8(utf8)) std::abort();
  if (ok) {
    bool back = false;
    const std::string gbk = platform::utf8ToGbk(utf8, &back);
    if (!back || gbk != in) std::abort();
  }
  const std::string gbk = platform::utf8ToGbk(in, &ok);
  if (ok) {
    bool back = false;
    if (platform::gbkToUtf8(gbk, &back) != in || !back) std::abort();
  }
  return 0;
}
