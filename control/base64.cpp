#include "base64.h"

#include <cstring>

namespace sentrova {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

uint8_t value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 255;
}

void encodeGroup(const uint8_t* in, char* out) {
  out[0] = kAlphabet[in[0] >> 2];
  out[1] = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
  out[2] = kAlphabet[((in[1] & 0x0F) << 2) | (in[2] >> 6)];
  out[3] = kAlphabet[in[2] & 0x3F];
}

}  // namespace

int32_t Base64Encode(const uint8_t* input, char* output, size_t length) {
  if (length == 0 && input != nullptr) length = std::strlen(reinterpret_cast<const char*>(input));
  if (length == 0) {
    output[0] = '\0';
    return 0;
  }
  // All whole groups but the last bytes (one to three of them) go first.
  size_t groups = length >= 4 ? (length - 4) / 3 + 1 : 0;
  for (size_t g = 0; g < groups; ++g) encodeGroup(input + 3 * g, output + 4 * g);
  size_t r = length - 3 * groups;
  uint8_t last[3] = {0, 0, 0};
  std::memcpy(last, input + 3 * groups, r);
  char* o = output + 4 * groups;
  encodeGroup(last, o);
  if (r < 2) o[2] = '=';
  if (r < 3) o[3] = '=';
  o[4] = '\0';
  return static_cast<int32_t>(4 * groups + 4);
}

std::string Base64Encode(const uint8_t* input, size_t length) {
  if (length == 0) return std::string();
  std::string out(Base64EncodedLength(length) + 1, '\0');
  int32_t n = Base64Encode(input, &out[0], length);
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Base64IsValid(const char* input, size_t length) {
  if (length % 4 != 0) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = input[i];
    if (c == '=') {
      // Padding: only in the last two places, and only "=" after it.
      if (i + 2 < length) return false;
      for (size_t j = i; j < length; ++j)
        if (input[j] != '=') return false;
      return i >= length - 2 && (i % 4) >= 2;
    }
    if (value(c) == 255) return false;
  }
  return true;
}

int32_t Base64Decode(uint8_t* output, size_t capacity, const char* input, size_t length, bool* valid) {
  if (length == 0 && input != nullptr) length = std::strlen(input);
  if (valid) *valid = Base64IsValid(input, length);
  if (length == 0) {
    if (capacity > 0) output[0] = '\0';
    return 0;
  }
  size_t groups = length >= 5 ? (length - 5) / 4 + 1 : 0;
  char c[4] = {'\0', '\0', '\0', '\0'};
  size_t rest = length - 4 * groups;
  std::memcpy(c, input + 4 * groups, rest);
  size_t lastBytes = 1 + ((c[1] != '=' && c[2] != '=') ? 1 : 0) + ((c[2] != '=' && c[3] != '=') ? 1 : 0);
  size_t total = 3 * groups + lastBytes;
  if (total > capacity || total > 0x7FFFFFFF) return -1;
  for (size_t g = 0; g < groups; ++g) {
    const char* in = input + 4 * g;
    uint8_t a = value(in[0]), b = value(in[1]), cc = value(in[2]), d = value(in[3]);
    output[3 * g] = static_cast<uint8_t>((a << 2) | (b >> 4));
    output[3 * g + 1] = static_cast<uint8_t>((b << 4) | (cc >> 2));
    output[3 * g + 2] = static_cast<uint8_t>((cc << 6) | d);
  }
  uint8_t v0 = value(c[0]), v1 = value(c[1]), v2 = value(c[2]), v3 = value(c[3]);
  uint8_t* o = output + 3 * groups;
  size_t n = 0;
  o[n++] = static_cast<uint8_t>((v0 << 2) | (v1 >> 4));
  if (c[1] != '=' && c[2] != '=') o[n++] = static_cast<uint8_t>((v1 << 4) | (v2 >> 2));
  if (c[2] != '=' && c[3] != '=') o[n++] = static_cast<uint8_t>((v2 << 6) | v3);
  if (total < capacity) output[total] = '\0';
  return static_cast<int32_t>(total);
}

bool Base64DecodeStrict(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  if (!Base64IsValid(text.data(), text.size())) return false;
  if (text.empty()) return true;
  out.resize(Base64DecodedCapacity(text.size()));
  int32_t n = Base64Decode(out.data(), out.size(), text.data(), text.size());
  if (n < 0) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(n));
  return true;
}

}  // namespace sentrova
