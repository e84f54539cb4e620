#include "cipher.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "DigivasAlgorithms.h"
#include "DigivasDevice.h"
#include "alg_log.h"
#include "platform/settings.h"
#include "setting_error.h"

namespace digivas {

namespace {

// The project's default key (32 bytes); every build without a key setting uses it, so their
// containers read each other. It is kept masked, so that the library's bytes do not show it as
// text; the mask is read through a volatile so that the compiler cannot fold the plain key
// back into the code.
constexpr uint8_t kDefaultKeyMask = 0xA5;
constexpr uint8_t kMaskedDefaultKey[kAesKeyBytes] = {0xF6, 0xC0, 0xCB, 0xD1, 0xD7, 0xCA, 0xD3, 0xC4, 0x88, 0xE1, 0xCC,
                                                     0xC2, 0xCC, 0xD3, 0xC4, 0xD6, 0x88, 0xF3, 0xC0, 0xCC, 0xCB, 0xE3,
                                                     0xC0, 0xC4, 0xD1, 0xD0, 0xD7, 0xC0, 0x88, 0xEE, 0xC0, 0xDC};

void defaultKey(uint8_t key[kAesKeyBytes]) {
  volatile uint8_t mask = kDefaultKeyMask;
  for (size_t i = 0; i < kAesKeyBytes; ++i) key[i] = static_cast<uint8_t>(kMaskedDefaultKey[i] ^ mask);
}

std::once_flag g_defaultKeyNotice;
std::atomic<bool> g_defaultKeyNoticeGiven{false};

// Said once per process, on standard error and in the algorithm log.
void reportDefaultKeyInUse() {
  std::call_once(g_defaultKeyNotice, [] {
    g_defaultKeyNoticeGiven.store(true);
    const char* line =
        "finger-vein library: neither SENTROVA_VEIN_KEY nor SENTROVA_VEIN_KEY_FILE is set, so vein features and "
        "pictures are enciphered with the built-in default key, which every install shares; set SENTROVA_VEIN_KEY "
        "to 64 hex digits (for example from `openssl rand -hex 32`) or SENTROVA_VEIN_KEY_FILE to a file of mode "
        "0600 that holds them, before the first enrolment (models enrolled under one key do not verify under "
        "another)";
    std::fprintf(stderr, "%s\n", line);
    AlgLogSession log;
    log.write(line);
  });
}

struct Tables {
  uint8_t sbox[256];
  uint8_t inv[256];
  uint32_t te[4][256];
  uint32_t td[4][256];
  uint32_t rcon[10];
};

Tables g_tables;
std::once_flag g_tablesOnce;

uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00)); }

uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

uint32_t ror8(uint32_t v) { return (v >> 8) | (v << 24); }

// Builds the tables from GF(2^8) arithmetic (generator 3, polynomial 0x11B, affine 0x63).
void buildCipherTables() {
  Tables& t = g_tables;
  uint8_t expo[256];
  uint8_t loga[256] = {};
  uint8_t x = 1;
  for (int i = 0; i < 256; ++i) {
    expo[i] = x;
    loga[x] = static_cast<uint8_t>(i);
    x = static_cast<uint8_t>(x ^ xtime(x));  // multiply by the generator 3
  }
  for (int i = 0; i < 256; ++i) {
    uint8_t invx = (i == 0) ? 0 : expo[255 - loga[i]];
    uint8_t s = invx;
    uint8_t b = invx;
    for (int k = 0; k < 4; ++k) {
      b = static_cast<uint8_t>((b << 1) | (b >> 7));
      s ^= b;
    }
    s ^= 0x63;
    t.sbox[i] = s;
    t.inv[s] = static_cast<uint8_t>(i);
  }
  for (int i = 0; i < 256; ++i) {
    uint8_t s = t.sbox[i];
    uint32_t e = (uint32_t(gmul(s, 2)) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) | gmul(s, 3);
    uint8_t v = t.inv[i];
    uint32_t d =
        (uint32_t(gmul(v, 14)) << 24) | (uint32_t(gmul(v, 9)) << 16) | (uint32_t(gmul(v, 13)) << 8) | gmul(v, 11);
    for (int k = 0; k < 4; ++k) {
      t.te[k][i] = e;
      t.td[k][i] = d;
      e = ror8(e);
      d = ror8(d);
    }
  }
  uint8_t rc = 1;
  for (int i = 0; i < 10; ++i) {
    t.rcon[i] = uint32_t(rc) << 24;
    rc = xtime(rc);
  }
}

const Tables& tables() {
  std::call_once(g_tablesOnce, buildCipherTables);
  return g_tables;
}

uint32_t load32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of `text` without the white space around it; `begin` receives where it starts.
size_t trimmedLength(const std::string& text, size_t& begin) {
  begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return 0;
  return text.find_last_not_of(" \t\r\n") - begin + 1;
}

// Largest key file read; a longer file is not a key.
constexpr size_t kKeyFileLimit = 4096;

// The key of a key file; false with `why` said (without any of the file's contents).
bool readKeyFile(const std::string& path, uint8_t key[kAesKeyBytes], std::string& why) {
  std::string contents;
  if (!readSecretFile(path, kKeyFileLimit, contents, why)) return false;
  const bool ok = contents.size() <= kKeyFileLimit && parseKeyFile(contents, key);
  if (!ok) {
    size_t b = 0;
    if (trimmedLength(contents, b) == 2 * kAesKeyBytes)
      why = hexKeyProblem(contents);
    else
      why = "it holds " +
            (contents.size() > kKeyFileLimit ? "more than " + std::to_string(kKeyFileLimit)
                                             : std::to_string(contents.size())) +
            " bytes";
  }
  std::fill(contents.begin(), contents.end(), '\0');
  return ok;
}

}  // namespace

std::string hexKeyProblem(const std::string& text) {
  size_t b = 0;
  const size_t length = trimmedLength(text, b);
  // Only lengths and places: the text is key material.
  if (length != 2 * kAesKeyBytes)
    return std::to_string(length) + " characters, expected exactly 64 hex digits (0-9, a-f, A-F)";
  for (size_t i = 0; i < length; ++i)
    if (hexValue(text[b + i]) < 0)
      return "character " + std::to_string(i + 1) + " of 64 is not a hex digit (0-9, a-f, A-F)";
  return std::string();
}

bool parseHexKey(const std::string& text, uint8_t key[kAesKeyBytes]) {
  size_t b = 0;
  if (trimmedLength(text, b) != 2 * kAesKeyBytes) return false;
  uint8_t tmp[kAesKeyBytes];
  for (size_t i = 0; i < kAesKeyBytes; ++i) {
    int hi = hexValue(text[b + 2 * i]);
    int lo = hexValue(text[b + 2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    tmp[i] = uint8_t(hi * 16 + lo);
  }
  std::memcpy(key, tmp, kAesKeyBytes);
  return true;
}

bool parseKeyFile(const std::string& contents, uint8_t key[kAesKeyBytes]) {
  if (contents.size() == kAesKeyBytes) {
    std::memcpy(key, contents.data(), kAesKeyBytes);
    return true;
  }
  return parseHexKey(contents, key);
}

namespace {

// The key of the settings; `isDefault` tells whether it is the built-in one.
bool keyFromSettings(uint8_t key[kAesKeyBytes], bool& isDefault) {
  isDefault = false;
  std::string file = platform::setting("SENTROVA_VEIN_KEY_FILE");
  if (!file.empty()) {
    std::string why;
    if (readKeyFile(file, key, why)) return true;
    reportBadSetting("SENTROVA_VEIN_KEY_FILE=" + file + ": refused: " + why +
                     "; expected a regular file of this user's own that no one else may read, holding exactly 32 "
                     "raw bytes or 64 hex digits; the finger-vein library refuses to work without its key");
    std::memset(key, 0, kAesKeyBytes);
    return false;
  }
  std::string hex = platform::setting("SENTROVA_VEIN_KEY");
  if (!hex.empty()) {
    if (parseHexKey(hex, key)) return true;
    // The value is key material: the message gives only its length or the place of a fault.
    reportBadSetting("SENTROVA_VEIN_KEY: refused: " + hexKeyProblem(hex) +
                     "; the finger-vein library refuses to work without its key");
    std::memset(key, 0, kAesKeyBytes);
    return false;
  }
  isDefault = true;
  defaultKey(key);
  return true;
}

}  // namespace

bool libraryCipherKey(uint8_t key[kAesKeyBytes]) {
  bool isDefault = false;
  return keyFromSettings(key, isDefault);
}

bool defaultKeyNoticeGiven() { return g_defaultKeyNoticeGiven.load(); }

bool cipherKeySettingValid() {
  uint8_t key[kAesKeyBytes];
  const bool ok = libraryCipherKey(key);
  volatile uint8_t* k = key;
  for (size_t i = 0; i < kAesKeyBytes; ++i) k[i] = 0;
  return ok;
}

VeinCipher::VeinCipher() {
  uint8_t key[kAesKeyBytes];
  bool isDefault = false;
  keyOk_ = keyFromSettings(key, isDefault);
  // Said when the key is first put to use, not when a setting is only checked.
  if (isDefault) reportDefaultKeyInUse();
  expand(key);
  std::memset(key, 0, sizeof key);
}

VeinCipher::VeinCipher(const uint8_t key[kAesKeyBytes]) { expand(key); }

VeinCipher::~VeinCipher() {
  // Round keys are key material; do not leave them on the stack or heap.
  volatile uint32_t* e = enc_;
  volatile uint32_t* d = dec_;
  for (size_t i = 0; i < 4 * (kAesRounds + 1); ++i) e[i] = d[i] = 0;
}

void VeinCipher::expand(const uint8_t key[kAesKeyBytes]) {
  const Tables& t = tables();
  constexpr int nk = 8;
  constexpr int total = 4 * (kAesRounds + 1);
  for (int i = 0; i < nk; ++i) enc_[i] = load32(key + 4 * i);
  for (int i = nk; i < total; ++i) {
    uint32_t w = enc_[i - 1];
    if (i % nk == 0) {
      w = (w << 8) | (w >> 24);  // RotWord
      w = (uint32_t(t.sbox[w >> 24]) << 24) | (uint32_t(t.sbox[(w >> 16) & 0xFF]) << 16) |
          (uint32_t(t.sbox[(w >> 8) & 0xFF]) << 8) | t.sbox[w & 0xFF];
      w ^= t.rcon[i / nk - 1];
    } else if (i % nk == 4) {
      w = (uint32_t(t.sbox[w >> 24]) << 24) | (uint32_t(t.sbox[(w >> 16) & 0xFF]) << 16) |
          (uint32_t(t.sbox[(w >> 8) & 0xFF]) << 8) | t.sbox[w & 0xFF];
    }
    enc_[i] = enc_[i - nk] ^ w;
  }
  // Equivalent inverse cipher: round keys in reverse order, the inner ones through
  // InvMixColumns (Td of the S-box undoes the S-box and leaves only the column mixing).
  for (int r = 0; r <= kAesRounds; ++r)
    for (int c = 0; c < 4; ++c) dec_[4 * r + c] = enc_[4 * (kAesRounds - r) + c];
  for (int i = 4; i < 4 * kAesRounds; ++i) {
    uint32_t w = dec_[i];
    dec_[i] = t.td[0][t.sbox[w >> 24]] ^ t.td[1][t.sbox[(w >> 16) & 0xFF]] ^ t.td[2][t.sbox[(w >> 8) & 0xFF]] ^
              t.td[3][t.sbox[w & 0xFF]];
  }
}

void VeinCipher::encryptBlock(const uint8_t in[kAesBlock], uint8_t out[kAesBlock]) const {
  const Tables& t = tables();
  const uint32_t* rk = enc_;
  uint32_t s0 = load32(in) ^ rk[0], s1 = load32(in + 4) ^ rk[1], s2 = load32(in + 8) ^ rk[2],
           s3 = load32(in + 12) ^ rk[3];
  for (int r = 1; r < kAesRounds; ++r) {
    rk += 4;
    uint32_t t0 =
        t.te[0][s0 >> 24] ^ t.te[1][(s1 >> 16) & 0xFF] ^ t.te[2][(s2 >> 8) & 0xFF] ^ t.te[3][s3 & 0xFF] ^ rk[0];
    uint32_t t1 =
        t.te[0][s1 >> 24] ^ t.te[1][(s2 >> 16) & 0xFF] ^ t.te[2][(s3 >> 8) & 0xFF] ^ t.te[3][s0 & 0xFF] ^ rk[1];
    uint32_t t2 =
        t.te[0][s2 >> 24] ^ t.te[1][(s3 >> 16) & 0xFF] ^ t.te[2][(s0 >> 8) & 0xFF] ^ t.te[3][s1 & 0xFF] ^ rk[2];
    uint32_t t3 =
        t.te[0][s3 >> 24] ^ t.te[1][(s0 >> 16) & 0xFF] ^ t.te[2][(s1 >> 8) & 0xFF] ^ t.te[3][s2 & 0xFF] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const uint8_t* sb = t.sbox;
  auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return ((uint32_t(sb[a >> 24]) << 24) | (uint32_t(sb[(b >> 16) & 0xFF]) << 16) |
            (uint32_t(sb[(c >> 8) & 0xFF]) << 8) | uint32_t(sb[d & 0xFF])) ^
           k;
  };
  uint32_t o0 = last(s0, s1, s2, s3, rk[0]);
  uint32_t o1 = last(s1, s2, s3, s0, rk[1]);
  uint32_t o2 = last(s2, s3, s0, s1, rk[2]);
  uint32_t o3 = last(s3, s0, s1, s2, rk[3]);
  store32(out, o0);
  store32(out + 4, o1);
  store32(out + 8, o2);
  store32(out + 12, o3);
}

void VeinCipher::decryptBlock(const uint8_t in[kAesBlock], uint8_t out[kAesBlock]) const {
  const Tables& t = tables();
  const uint32_t* rk = dec_;
  uint32_t s0 = load32(in) ^ rk[0], s1 = load32(in + 4) ^ rk[1], s2 = load32(in + 8) ^ rk[2],
           s3 = load32(in + 12) ^ rk[3];
  for (int r = 1; r < kAesRounds; ++r) {
    rk += 4;
    uint32_t t0 =
        t.td[0][s0 >> 24] ^ t.td[1][(s3 >> 16) & 0xFF] ^ t.td[2][(s2 >> 8) & 0xFF] ^ t.td[3][s1 & 0xFF] ^ rk[0];
    uint32_t t1 =
        t.td[0][s1 >> 24] ^ t.td[1][(s0 >> 16) & 0xFF] ^ t.td[2][(s3 >> 8) & 0xFF] ^ t.td[3][s2 & 0xFF] ^ rk[1];
    uint32_t t2 =
        t.td[0][s2 >> 24] ^ t.td[1][(s1 >> 16) & 0xFF] ^ t.td[2][(s0 >> 8) & 0xFF] ^ t.td[3][s3 & 0xFF] ^ rk[2];
    uint32_t t3 =
        t.td[0][s3 >> 24] ^ t.td[1][(s2 >> 16) & 0xFF] ^ t.td[2][(s1 >> 8) & 0xFF] ^ t.td[3][s0 & 0xFF] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const uint8_t* ib = t.inv;
  auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return ((uint32_t(ib[a >> 24]) << 24) | (uint32_t(ib[(b >> 16) & 0xFF]) << 16) |
            (uint32_t(ib[(c >> 8) & 0xFF]) << 8) | uint32_t(ib[d & 0xFF])) ^
           k;
  };
  uint32_t o0 = last(s0, s3, s2, s1, rk[0]);
  uint32_t o1 = last(s1, s0, s3, s2, rk[1]);
  uint32_t o2 = last(s2, s1, s0, s3, rk[2]);
  uint32_t o3 = last(s3, s2, s1, s0, rk[3]);
  store32(out, o0);
  store32(out + 4, o1);
  store32(out + 8, o2);
  store32(out + 12, o3);
}

void VeinCipher::encrypt(uint8_t* out, const uint8_t* in, size_t length) const {
  size_t whole = length / kAesBlock;
  for (size_t i = 0; i < whole; ++i) encryptBlock(in + i * kAesBlock, out + i * kAesBlock);
  size_t rest = length % kAesBlock;
  if (rest != 0) {
    uint8_t block[kAesBlock] = {};
    std::memcpy(block, in + whole * kAesBlock, rest);
    encryptBlock(block, block);
    // The whole block: a block cut to `rest` bytes could never be deciphered.
    std::memcpy(out + whole * kAesBlock, block, kAesBlock);
  }
}

void VeinCipher::decrypt(uint8_t* out, const uint8_t* in, size_t length) const {
  size_t whole = length / kAesBlock;
  for (size_t i = 0; i < whole; ++i) decryptBlock(in + i * kAesBlock, out + i * kAesBlock);
}

}  // namespace digivas

extern "C" {

DIGIVAS_API int32_t KVL_Encrypt(uint8_t* out, const uint8_t* in, int32_t length) {
  if (length <= 0) return 0;
  if (out == nullptr || in == nullptr) return -9;
  digivas::VeinCipher cipher;
  if (!cipher.keyOk()) return KVL_ERR_SETTING;
  cipher.encrypt(out, in, static_cast<size_t>(length));
  return 0;
}

DIGIVAS_API int32_t KVL_Decrypt(uint8_t* out, const uint8_t* in, int32_t length) {
  if (length <= 0) return 0;
  if (out == nullptr || in == nullptr) return -9;
  digivas::VeinCipher cipher;
  if (!cipher.keyOk()) return KVL_ERR_SETTING;
  cipher.decrypt(out, in, static_cast<size_t>(length));
  return 0;
}

}  // extern "C"
