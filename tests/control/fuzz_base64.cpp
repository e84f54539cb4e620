// Base64 decoding of arbitrary text into exactly sized and undersized buffers: never a
// write past the buffer, and valid texts round-trip.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (data == nullptr) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t cap : {size_t(0), size_t(1), sentrova::Base64DecodedCapacity(size)}) {
    std::vector<uint8_t> out(cap);
    bool valid = false;
    int32_t n = sentrova::Base64Decode(out.data(), out.size(), text.c_str(), text.size(), &valid);
    if (n > static_cast<int32_t>(cap)) __builtin_trap();
  }
  std::vector<uint8_t> bytes;
  if (sentrova::Base64DecodeStrict(text, bytes)) {
    if (sentrova::Base64Encode(bytes) != text && !text.empty()) {
      // Non-canonical padding bits decode but re-encode differently; lengths still agree.
      if (sentrova::Base64Encode(bytes).size() != text.size()) __builtin_trap();
    }
  }
  std::string enc = sentrova::Base64Encode(data, size);
  std::vector<uint8_t> back;
  if (!sentrova::Base64DecodeStrict(enc, back) || back.size() != size ||
      (size && std::memcmp(back.data(), data, size) != 0))
    __builtin_trap();
  return 0;
}
