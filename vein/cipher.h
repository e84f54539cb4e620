#pragma once
// Feature cipher of the finger-vein library: AES-256 (FIPS-197) used block by block (ECB, no
// chaining, no padding by the cipher). Everything biometric that leaves the library (vein
// features, container pictures, the authentication picture) goes through it.
//
// The round tables are computed once per process (thread-safe); each user makes its own key
// schedule (`VeinCipher`), so concurrent users never share mutable cipher state.
//
// The key is the library's: $SENTROVA_VEIN_KEY_FILE (a file of its user's own, readable by no
// one else, holding 64 hex digits or exactly 32 raw bytes), else $SENTROVA_VEIN_KEY (64 hex
// digits), else a fixed project value (its use is said once, on standard error and in the
// algorithm log, when a cipher is first made with it). A setting that is present but cannot be
// read, is open to others or cannot be parsed is refused (one line on standard error naming it
// and why): the library then reports failure instead of running on a key nobody chose. The key
// is never logged.
#include <cstddef>
#include <cstdint>
#include <string>

namespace digivas {

constexpr size_t kAesBlock = 16;
constexpr size_t kAesKeyBytes = 32;
constexpr int kAesRounds = 14;

// The library's 32-byte key as the settings give it; false (key zeroed) when a key setting
// is present but malformed.
bool libraryCipherKey(uint8_t key[kAesKeyBytes]);
// True when the key settings are absent or well formed.
bool cipherKeySettingValid();
// True once the use of the built-in default key has been said in this process.
bool defaultKeyNoticeGiven();

// Decoders of the key settings (outside input). A hex key: exactly 64 hex digits, white space
// around them ignored. A key file's contents: exactly 32 raw bytes, or a hex key. False (key
// untouched) when malformed.
bool parseHexKey(const std::string& text, uint8_t key[kAesKeyBytes]);
// What is wrong with a hex key, as its length or the place of its first bad character (never
// the text itself); empty for a well-formed key.
std::string hexKeyProblem(const std::string& text);
bool parseKeyFile(const std::string& contents, uint8_t key[kAesKeyBytes]);

class VeinCipher {
 public:
  // Key schedule of the library's key (the former PrepareCipherKey); keyOk() is false when
  // the key setting is malformed (the schedule is then of a zero key and must not be used).
  VeinCipher();
  // Key schedule of an explicit key (tests, tools).
  explicit VeinCipher(const uint8_t key[kAesKeyBytes]);
  ~VeinCipher();
  bool keyOk() const { return keyOk_; }
  VeinCipher(const VeinCipher&) = delete;
  VeinCipher& operator=(const VeinCipher&) = delete;

  // One 16-byte block; in and out may be the same buffer.
  void encryptBlock(const uint8_t in[kAesBlock], uint8_t out[kAesBlock]) const;
  void decryptBlock(const uint8_t in[kAesBlock], uint8_t out[kAesBlock]) const;

  // ceil(length / 16) blocks; a last partial block is enciphered from a zero-padded copy of
  // its length % 16 bytes and written whole: in is read up to length, out is written up to
  // length rounded up to the next multiple of 16.
  void encrypt(uint8_t* out, const uint8_t* in, size_t length) const;
  // length / 16 whole blocks; bytes past the last whole block are neither read nor written.
  void decrypt(uint8_t* out, const uint8_t* in, size_t length) const;

 private:
  void expand(const uint8_t key[kAesKeyBytes]);
  uint32_t enc_[4 * (kAesRounds + 1)];
  uint32_t dec_[4 * (kAesRounds + 1)];
  bool keyOk_ = true;
};

}  // namespace digivas
