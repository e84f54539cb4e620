#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base64.h"
#include "face_texts.h"
#include "json_text.h"
#include "platform/text.h"

using namespace sentrova;

namespace {

std::string enc(const std::string& s) { return Base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(Base64, EncodeTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "YWJj"},
      {"abcdef", "YWJjZGVm"},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"", ""},
      {"abcd", "YWJjZA=="},
      {std::string("\xFF\x00\x10", 3), "/wAQ"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(c.in), c.out) << c.in;
  char buf[8];
  EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>("abc"), buf, 3), 4);
  EXPECT_STREQ(buf, "YWJj");
  // Length 0 takes the text's own length; an empty text gives an empty text.
  EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>("ab"), buf, 0), 4);
  EXPECT_STREQ(buf, "YWI=");
  EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>(""), buf, 0), 0);
  EXPECT_STREQ(buf, "");
}

TEST(Base64, DecodeTableFollowsTheDecoderRules) {
  struct Case {
    const char* in;
    int32_t n;
    bool valid;
  } cases[] = {
      {"YWJj", 3, true},      {"YQ==", 1, true},     {"YWI=", 2, true},  {"YWJ", 3, false},
      {"", 0, true},          {"YWJjZGVm", 6, true}, {"YW=j", 1, false}, {"Y@Jj", 3, false},
      {"YQ==YQ==", 4, false}, {"Y", 3, false},  // missing characters count as invalid, not as padding
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(Base64DecodedCapacity(std::strlen(c.in)) + 1, 0xEE);
    bool valid = !c.valid;
    EXPECT_EQ(Base64Decode(out.data(), out.size(), c.in, std::strlen(c.in), &valid), c.n) << c.in;
    EXPECT_EQ(valid, c.valid) << c.in;
    if (c.n >= 0 && static_cast<size_t>(c.n) < out.size()) {
      EXPECT_EQ(out[c.n], 0) << "NUL after " << c.in;
    }
  }
  std::vector<uint8_t> out(4);
  ASSERT_EQ(Base64Decode(out.data(), out.size(), "YWJj", 0), 3);
  EXPECT_EQ(std::memcmp(out.data(), "abc", 3), 0);
}

TEST(Base64, DecoderNeverWritesPastItsOutput) {
  std::string text(1000, 'A');
  text += "@@\x01";
  std::vector<uint8_t> guard(64 + 16, 0x5A);
  // The output is the first 64 bytes; the rest is a guard that must stay untouched.
  EXPECT_EQ(Base64Decode(guard.data(), 64, text.data(), text.size()), -1);
  for (uint8_t b : guard) EXPECT_EQ(b, 0x5A);
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(Base64DecodeStrict(text, bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(Base64DecodeStrict("YWJjZA==", bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcd");
}

TEST(CompactJson, GoldenBytes) {
  Json::Value v(Json::objectValue);
  v["RETURNVALUE"] = "";
  v["RETURNID"] = 0;
  v["RETURNDESC"] = kRecogSuccess.gbk;
  v["livenum"] = 2;
  v["live"] = 1;
  v["VIS"] = "{\"0\":\"YQ==\"}\n";
  Json::Value nested(Json::objectValue);
  nested["10"] = "b";
  nested["2"] = "c";
  nested["0"] = "a\t\x01/";
  v["list"] = Json::Value(Json::arrayValue);
  v["list"].append(nested);
  v["list"].append(true);
  v["list"].append(Json::Value());
  // The classic writer keeps one zero after the last significant digit of a fraction.
  v["score"] = 0.82;
  v["whole"] = 2.0;
  v["neg"] = -7;
  std::string want = std::string("{\"RETURNDESC\":\"") + kRecogSuccess.gbk +
                     "\",\"RETURNID\":0,\"RETURNVALUE\":\"\",\"VIS\":\"{\\\"0\\\":\\\"YQ==\\\"}\\n\","
                     "\"list\":[{\"0\":\"a\\t\\u0001/\",\"10\":\"b\",\"2\":\"c\"},true,null],"
                     "\"live\":1,\"livenum\":2,\"neg\":-7,\"score\":0.820,\"whole\":2.0}\n";
  EXPECT_EQ(WriteCompactJson(v), want);
  EXPECT_EQ(WriteCompactJson(Json::Value(Json::objectValue)), "{}\n");
  EXPECT_EQ(WriteCompactJson(Json::Value(1e-05)), "1.000000000000000e-05\n");
  EXPECT_EQ(WriteCompactJson(Json::Value(0.1f)), "0.1000000014901161\n");
}

TEST(CompactJson, ParseKeepsGbkBytesAndRejectsBadText) {
  Json::Value v;
  std::string text = std::string("{\"d\":\"") + kTimeout.gbk + "\",\"n\":5}";
  ASSERT_TRUE(ParseJson(text, v));
  EXPECT_EQ(v["d"].asString(), kTimeout.gbk);
  EXPECT_FALSE(ParseJson("{\"a\":", v));
  EXPECT_FALSE(ParseJson("", v));
  // Nested a few thousand levels deep: a bad text, not an exception.
  for (const char* open : {"[", "{\"a\":"}) {
    std::string deep;
    for (int i = 0; i < 3000; ++i) deep += open;
    EXPECT_FALSE(ParseJson(deep, v)) << open;
    EXPECT_TRUE(v.isNull());
  }
}

TEST(CompactJson, BuildJsonTextPutsIpBeforeMac) {
  const std::string keys[2] = {"mac", "ip"};
  const std::string values[2] = {"00-11-22-33-44-55", "10.0.0.1"};
  std::string out;
  EXPECT_TRUE(BuildJsonText(out, keys, values));
  EXPECT_EQ(out, "{\"ip\":\"10.0.0.1\",\"mac\":\"00-11-22-33-44-55\"}\n");
}

TEST(FixedTexts, GbkLiteralsMatchIconvOfTheirUtf8) {
  std::vector<GbkText> all = {kFaceModelStart, kFaceRecogStart, kTimeout,      kVisCameraClosed, kModelStopped,
                              kRecogStopped,   kNewTemplate,    kRecogSuccess, kRecogFailure};
  for (const auto& t : kFaceStateTexts) all.push_back(t);
  for (const auto& t : all) {
    bool ok = false;
    EXPECT_EQ(platform::utf8ToGbk(t.utf8, &ok), t.gbk) << t.utf8;
    EXPECT_TRUE(ok);
  }
  EXPECT_STREQ(kFaceStateTexts[17].gbk, kFaceStateTexts[20].gbk);  // codes 18 and 21 share a text
}

}  // namespace
