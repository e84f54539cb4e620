#include "platform/text.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

namespace platform {

namespace {

std::string convert(const char* to, const char* from, const std::string& in, bool* ok) {
  if (ok) *ok = true;
  if (in.empty()) return std::string();
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    if (ok) *ok = false;
    return in;
  }
  std::string out;
  std::vector<char> buf(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  while (srcLeft > 0) {
    char* dst = buf.data();
    size_t dstLeft = buf.size();
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf.data(), static_cast<size_t>(dst - buf.data()));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // Invalid or incomplete sequence: mark it and skip one byte.
      if (ok) *ok = false;
      out.push_back('?');
      ++src;
      --srcLeft;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string gbkToUtf8(const std::string& gbk, bool* ok) { return convert("UTF-8", "GBK", gbk, ok); }
std::string utf8ToGbk(const std::string& utf8, bool* ok) { return convert("GBK", "UTF-8", utf8, ok); }

}  // namespace platform
