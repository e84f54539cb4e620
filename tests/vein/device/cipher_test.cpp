#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DigivasDevice.h"
#include "cipher.h"

#ifdef DIGIVAS_TEST_OPENSSL
#include <openssl/evp.h>
#endif

using digivas::VeinCipher;

namespace {

std::vector<uint8_t> fromHex(const char* hex) {
  std::vector<uint8_t> v;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    v.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return v;
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Restores the key settings after a test that changes them.
struct KeyEnvGuard {
  KeyEnvGuard() { clear(); }
  ~KeyEnvGuard() { clear(); }
  static void clear() {
    unsetenv("SENTROVA_VEIN_KEY");
    unsetenv("SENTROVA_VEIN_KEY_FILE");
  }
};

}  // namespace

TEST(VeinCipher, Fips197Aes256Vector) {
  auto key = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto plain = fromHex("00112233445566778899aabbccddeeff");
  auto expected = fromHex("8ea2b7ca516745bfeafc49904b496089");
  VeinCipher c(key.data());
  uint8_t out[16];
  c.encryptBlock(plain.data(), out);
  EXPECT_EQ(0, std::memcmp(out, expected.data(), 16));
  uint8_t back[16];
  c.decryptBlock(out, back);
  EXPECT_EQ(0, std::memcmp(back, plain.data(), 16));
  // In place.
  c.encryptBlock(back, back);
  EXPECT_EQ(0, std::memcmp(back, expected.data(), 16));
}

#ifdef DIGIVAS_TEST_OPENSSL
TEST(VeinCipher, MatchesLibcryptoOnRandomData) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    auto key = randomBytes(32, seed);
    auto data = randomBytes(16 * 257, seed + 100);
    VeinCipher c(key.data());
    std::vector<uint8_t> ours(data.size());
    c.encrypt(ours.data(), data.data(), data.size());

    std::vector<uint8_t> ref(data.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    ASSERT_EQ(1, EVP_EncryptUpdate(ctx, ref.data(), &n, data.data(), static_cast<int>(data.size())));
    EVP_CIPHER_CTX_free(ctx);
    ASSERT_EQ(static_cast<size_t>(n), data.size());
    EXPECT_EQ(0, std::memcmp(ours.data(), ref.data(), data.size())) << "seed " << seed;

    std::vector<uint8_t> back(data.size());
    c.decrypt(back.data(), ours.data(), ours.size());
    EXPECT_EQ(back, data);
  }
}
#endif

// Lengths 0, 16, 17 and 31: blocks processed, bytes written (the last block whole), nothing
// past the rounded-up length touched.
TEST(VeinCipher, ExportLengths) {
  KeyEnvGuard guard;
  struct Case {
    int length;
    int encBlocks;
    int decBlocks;
  } cases[] = {{0, 0, 0}, {16, 1, 1}, {17, 2, 1}, {31, 2, 1}, {-5, 0, 0}};
  auto in = randomBytes(64, 7);
  uint8_t key[32];
  digivas::libraryCipherKey(key);
  VeinCipher ref(key);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.length);
    std::vector<uint8_t> out(64, 0xAA);
    EXPECT_EQ(0, KVL_Encrypt(out.data(), in.data(), tc.length));
    int len = tc.length > 0 ? tc.length : 0;
    for (int i = 16 * tc.encBlocks; i < 64; ++i)
      ASSERT_EQ(out[i], 0xAA) << "byte " << i << " written past the last block";
    for (int b = 0; b < tc.encBlocks; ++b) {
      uint8_t block[16] = {};
      int n = std::min(16, len - 16 * b);
      std::memcpy(block, in.data() + 16 * b, n);
      uint8_t expect[16];
      ref.encryptBlock(block, expect);
      EXPECT_EQ(0, std::memcmp(out.data() + 16 * b, expect, 16)) << "block " << b;
    }
    std::vector<uint8_t> dec(64, 0x55);
    EXPECT_EQ(0, KVL_Decrypt(dec.data(), out.data(), tc.length));
    for (int i = 16 * tc.decBlocks; i < 64; ++i) ASSERT_EQ(dec[i], 0x55) << "byte " << i;
    EXPECT_EQ(0, std::memcmp(dec.data(), in.data(), 16 * tc.decBlocks));
  }
}

// Every length 1..48: deciphering the rounded-up length gives the input back, then zeros;
// the input is read only up to its length (an exact-size buffer) and out only up to the
// rounded-up length.
TEST(VeinCipher, RoundTripOfEveryLength) {
  KeyEnvGuard guard;
  for (int length = 1; length <= 48; ++length) {
    SCOPED_TRACE(length);
    const int rounded = (length + 15) / 16 * 16;
    const std::vector<uint8_t> in = randomBytes(static_cast<size_t>(length), static_cast<uint32_t>(length));
    std::vector<uint8_t> out(static_cast<size_t>(rounded) + 16, 0xAA);
    ASSERT_EQ(0, KVL_Encrypt(out.data(), in.data(), length));
    for (int i = rounded; i < rounded + 16; ++i) ASSERT_EQ(out[i], 0xAA) << "byte " << i;
    std::vector<uint8_t> back(static_cast<size_t>(rounded), 0x55);
    ASSERT_EQ(0, KVL_Decrypt(back.data(), out.data(), rounded));
    EXPECT_TRUE(std::equal(in.begin(), in.end(), back.begin()));
    for (int i = length; i < rounded; ++i) EXPECT_EQ(back[i], 0) << "byte " << i;
  }
}

TEST(VeinCipher, NullBuffersAreRefused) {
  uint8_t buf[16] = {};
  EXPECT_EQ(-9, KVL_Encrypt(nullptr, buf, 16));
  EXPECT_EQ(-9, KVL_Decrypt(buf, nullptr, 16));
  EXPECT_EQ(0, KVL_Encrypt(nullptr, nullptr, 0));
}

TEST(VeinCipher, PictureRoundTripInPlace) {
  KeyEnvGuard guard;
  auto pic = randomBytes(76800, 3);
  auto work = pic;
  EXPECT_EQ(0, KVL_Encrypt(work.data(), work.data(), 76800));
  EXPECT_NE(work, pic);
  EXPECT_EQ(0, KVL_Decrypt(work.data(), work.data(), 76800));
  EXPECT_EQ(work, pic);
}

TEST(VeinCipher, KeyComesFromSettings) {
  KeyEnvGuard guard;
  uint8_t def[32], k[32];
  digivas::libraryCipherKey(def);
  EXPECT_EQ(0, std::memcmp(def, "Sentrova-Digivas-VeinFeature-Key", 32));

  setenv("SENTROVA_VEIN_KEY", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 1);
  digivas::libraryCipherKey(k);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(k[i], i);

  // Not 64 hex digits: refused, never the project key.
  setenv("SENTROVA_VEIN_KEY", "00010203", 1);
  EXPECT_FALSE(digivas::libraryCipherKey(k));
  EXPECT_NE(0, std::memcmp(k, def, 32));

  // A key file wins over the environment value.
  std::string path = std::string(std::getenv("SENTROVA_STATE_DIR") ? std::getenv("SENTROVA_STATE_DIR") : "/tmp") +
                     "/vein_cipher_test.key";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\n", f);
  std::fclose(f);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  setenv("SENTROVA_VEIN_KEY_FILE", path.c_str(), 1);
  digivas::libraryCipherKey(k);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(k[i], 0xFF);
  std::remove(path.c_str());
}

// A malformed key setting is refused with a line that says exactly what is wrong (its length,
// or the place of its first bad character, never the key), and a key file that others may
// read or that belongs to another user is refused, as ssh refuses such keys.
TEST(VeinCipher, KeySettingRefusalsSayWhy) {
  KeyEnvGuard guard;
  const std::string dir = std::string(std::getenv("SENTROVA_STATE_DIR") ? std::getenv("SENTROVA_STATE_DIR") : "/tmp") +
                          "/vein_key_refusals_" + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  std::string good(64, 'a'), bad = good;
  bad[16] = 'g';
  auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      std::fputs(text.c_str(), f);
      std::fclose(f);
    }
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  // A file of another user: made so when the test runs as root, else one of root's own.
  std::string foreign = write("foreign.key", good, 0600);
  if (::geteuid() == 0) {
    EXPECT_EQ(::chown(foreign.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  } else {
    foreign = "/etc/passwd";
  }
  const std::string foreignOwner = ::geteuid() == 0 ? "65534" : "0";
  struct Case {
    const char* setting;
    std::string value;
    std::string line;  // the whole line on standard error; empty: accepted
  } cases[] = {
      {"SENTROVA_VEIN_KEY", "0123456789",
       "SENTROVA_VEIN_KEY: refused: 10 characters, expected exactly 64 hex digits (0-9, a-f, A-F); the finger-vein "
       "library refuses to work without its key"},
      {"SENTROVA_VEIN_KEY", bad,
       "SENTROVA_VEIN_KEY: refused: character 17 of 64 is not a hex digit (0-9, a-f, A-F); the finger-vein library "
       "refuses to work without its key"},
      {"SENTROVA_VEIN_KEY", " " + good + "\n", ""},
      {"SENTROVA_VEIN_KEY_FILE", write("open.key", good, 0644), ""},
      {"SENTROVA_VEIN_KEY_FILE", write("short.key", "abcd", 0600), ""},
      {"SENTROVA_VEIN_KEY_FILE", write("badhex.key", bad + "\n", 0400), ""},
      {"SENTROVA_VEIN_KEY_FILE", write("good.key", good, 0600), ""},
      {"SENTROVA_VEIN_KEY_FILE", dir, ""},
      {"SENTROVA_VEIN_KEY_FILE", foreign, ""},
  };
  const std::string tail =
      "; expected a regular file of this user's own that no one else may read, holding exactly 32 raw bytes or 64 "
      "hex digits; the finger-vein library refuses to work without its key";
  cases[3].line = "SENTROVA_VEIN_KEY_FILE=" + cases[3].value +
                  ": refused: permissions 0644 are too open (its group "
                  "or others have access); chmod 600 " +
                  cases[3].value + tail;
  cases[4].line = "SENTROVA_VEIN_KEY_FILE=" + cases[4].value + ": refused: it holds 4 bytes" + tail;
  cases[5].line = "SENTROVA_VEIN_KEY_FILE=" + cases[5].value +
                  ": refused: character 17 of 64 is not a hex digit (0-9, a-f, A-F)" + tail;
  cases[7].line = "SENTROVA_VEIN_KEY_FILE=" + dir + ": refused: not a regular file" + tail;
  cases[8].line = "SENTROVA_VEIN_KEY_FILE=" + foreign + ": refused: owned by user " + foreignOwner +
                  ", not by this process's user " + std::to_string(::geteuid()) + tail;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    KeyEnvGuard::clear();
    setenv(c.setting, c.value.c_str(), 1);
    uint8_t key[32];
    testing::internal::CaptureStderr();
    const bool ok = digivas::libraryCipherKey(key);
    digivas::libraryCipherKey(key);  // said once
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.line.empty());
    EXPECT_EQ(said, c.line.empty() ? std::string() : c.line + "\n");
  }
  for (const char* name : {"open.key", "short.key", "badhex.key", "good.key", "foreign.key"})
    std::remove((dir + "/" + name).c_str());
  ::rmdir(dir.c_str());
}

// The built-in default key stays what stored models were enciphered with, is not a plain
// string in the library (no 8 bytes of it in a row), and its use is said once with how to
// set a key.
TEST(VeinCipher, DefaultKeyIsHiddenAndItsUseSaidOnce) {
  KeyEnvGuard guard;
  static const char kPlain[] = "Sentrova-Digivas-VeinFeature-Key";
  uint8_t key[32];
  const bool saidBefore = digivas::defaultKeyNoticeGiven();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(digivas::libraryCipherKey(key));
  for (int twice = 0; twice < 2; ++twice) EXPECT_TRUE(VeinCipher().keyOk());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, std::memcmp(key, kPlain, 32));
  EXPECT_TRUE(digivas::defaultKeyNoticeGiven());
  const std::string notice = "the built-in default key";
  size_t count = 0;
  for (size_t at = said.find(notice); at != std::string::npos; at = said.find(notice, at + 1)) ++count;
  EXPECT_EQ(count, saidBefore ? 0u : 1u) << said;
  if (!saidBefore) {
    EXPECT_NE(said.find("set SENTROVA_VEIN_KEY to 64 hex digits"), std::string::npos) << said;
  }

  std::FILE* lib = std::fopen(DIGIVAS_LIBRARY_FILE, "rb");
  ASSERT_NE(lib, nullptr) << DIGIVAS_LIBRARY_FILE;
  std::string bytes;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, lib)) > 0;) bytes.append(buf, n);
  std::fclose(lib);
  ASSERT_GT(bytes.size(), 100000u);
  for (size_t i = 0; i + 12 <= 32; ++i)
    EXPECT_EQ(bytes.find(std::string(kPlain + i, 12)), std::string::npos) << std::string(kPlain + i, 12);
}
