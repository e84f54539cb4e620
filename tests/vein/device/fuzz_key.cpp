// Fuzz target: the decoders of the key settings, a hex key ($SENTROVA_VEIN_KEY) and a key
// file's contents ($SENTROVA_VEIN_KEY_FILE). A key that is accepted prints back as the same
// key; a refused one leaves the output untouched, and the refusal's reason is said exactly for
// the hex keys that are refused.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (int file = 0; file < 2; ++file) {
    uint8_t key[digivas::kAesKeyBytes];
    std::memset(key, 0xA5, sizeof key);
    const bool ok = file ? digivas::parseKeyFile(text, key) : digivas::parseHexKey(text, key);
    if (!file && digivas::hexKeyProblem(text).empty() != ok) std::abort();
    if (file && size == digivas::kAesKeyBytes && !ok) std::abort();  // 32 raw bytes are a key
    if (!ok) {
      for (uint8_t b : key)
        if (b != 0xA5) std::abort();
      continue;
    }
    char hex[2 * digivas::kAesKeyBytes + 1];
    for (size_t i = 0; i < digivas::kAesKeyBytes; ++i) std::snprintf(hex + 2 * i, 3, "%02x", key[i]);
    uint8_t again[digivas::kAesKeyBytes];
    if (!digivas::parseHexKey(hex, again) || std::memcmp(again, key, sizeof key) != 0) std::abort();
  }
  return 0;
}
