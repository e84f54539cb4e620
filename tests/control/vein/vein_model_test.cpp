// The stored model of a verification request: repair of unescaped nested texts, and the
// bounded, checked decoding of the template set before the library sees it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DigivasAlgorithms.h"
#include "base64.h"
#include "vein/stored_model.h"

using namespace sentrova;
using namespace sentrova::vein;

namespace {

// Lets the library lay out the set with six of the eight finger flags on, then copies the bytes
// into a vector before KVL_ReleaseStruct gives the buffers back. The checks here use EXPECT
// because gtest's ASSERT macros need a function returning void.
std::vector<uint8_t> EmptyTemplateSet() {
  void* t = nullptr;
  void* i = nullptr;
  int32_t ts = 0, is = 0;
  const bool fingers[8] = {true, true, true, true, true, true, false, false};
  EXPECT_EQ(KVL_SetStruct(&t, &ts, &i, &is, fingers, 2), 0);
  std::vector<uint8_t> out(static_cast<uint8_t*>(t), static_cast<uint8_t*>(t) + ts);
  KVL_ReleaseStruct(t, i);
  return out;
}

// Yields {"feature":"{\"0\":\"AAAA\"}"} for AAAA. Base64 characters need no JSON escaping, so the
// argument goes in as it is.
std::string Escaped(const std::string& base64) { return "{\"feature\":\"{\\\"0\\\":\\\"" + base64 + "\\\"}\"}"; }

TEST(VeinModel, RepairOfAnUnescapedModel) {
  EXPECT_EQ(RepairUnescapedModel("{\"feature\":\"{\"0\":\"AAAA\"}\",\"images\":\"{\"0\":\"BBBB\"}\"}"),
            "{\"feature\":\"{\\\"0\\\":\\\"AAAA\\\"}\",\"images\":\"{\\\"0\\\":\\\"BBBB\\\"}\"}");
  // Ten members "0" to "9" in one object.
  std::string many = "{\"feature\":\"{\"0\":\"A\"";
  std::string want = "{\"feature\":\"{\\\"0\\\":\\\"A\\\"";
  // Starts at 1 because both strings already hold member "0".
  for (int i = 1; i < 10; ++i) {
    many += ",\"" + std::to_string(i) + "\":\"A\"";
    want += ",\\\"" + std::to_string(i) + "\\\":\\\"A\\\"";
  }
  // The quote in this tail ends the outer text, so it stays bare in the expected string too.
  many += "}\"}";
  want += "}\"}";
  EXPECT_EQ(RepairUnescapedModel(many), want);
  // A text with an escaped quote anywhere is left alone.
  const std::string escaped = Escaped("AAAA");
  // Escaping a second time would corrupt a model that is already well formed.
  EXPECT_EQ(RepairUnescapedModel(escaped), escaped);
}

TEST(VeinModel, DecodingTable) {
  const std::vector<uint8_t> set = EmptyTemplateSet();
  ASSERT_EQ(set.size(), 8928u);
  const std::string good = Base64Encode(set);
  std::vector<uint8_t> cut(set.begin(), set.end() - 1);
  std::vector<uint8_t> longer = set;
  longer.push_back(0);
  std::vector<uint8_t> imageVersion = set;
  imageVersion[KVL_OFF_VERSION + 1] = '3';  // "V3.0": an image set's version
  std::vector<uint8_t> lying = set;
  lying[KVL_OFF_FINGERS] = 7;  // the header claims another finger count

  struct Case {
    const char* what;
    std::string model;
    ModelError want;
  } cases[] = {
      {"escaped", Escaped(good), ModelError::None},
      {"unescaped with images", "{\"feature\":\"{\"0\":\"" + good + "\"}\",\"images\":\"{\"0\":\"QUJD\"}\"}",
       ModelError::None},
      {"empty", "", ModelError::Empty},
      {"not json", "{feature", ModelError::NotJson},
      {"array", "[1]", ModelError::NoFeature},
      {"no feature", "{\"images\":\"{}\"}", ModelError::NoFeature},
      {"feature is a number", "{\"feature\":5}", ModelError::BadMember},
      {"feature text not an object", "{\"feature\":\"[1]\"}", ModelError::BadMember},
      {"feature text not json", "{\"feature\":\"{x\"}", ModelError::NotJson},
      {"no member 0", "{\"feature\":\"{}\"}", ModelError::NoTemplates},
      {"member 0 a number", "{\"feature\":\"{\\\"0\\\":1}\"}", ModelError::BadMember},
      {"images as a nested object", "{\"feature\":\"{\\\"0\\\":\\\"" + good + "\\\"}\",\"images\":{\"0\":\"QUJD\"}}",
       ModelError::BadMember},
      {"images not base64",
       "{\"feature\":\"{\\\"0\\\":\\\"" + good + "\\\"}\",\"images\":\"{\\\"0\\\":\\\"Q*JD\\\"}\"}",
       ModelError::BadBase64},
      {"not base64", Escaped("QUJ@"), ModelError::BadBase64},
      {"base64 without padding", Escaped("QUJDR"), ModelError::BadBase64},
      {"longer than any set", Escaped(std::string(4 * 40000, 'A')), ModelError::BadBase64},
      {"too short for a header", Escaped("QUJD"), ModelError::BadTemplateSet},
      {"one byte cut", Escaped(Base64Encode(cut)), ModelError::BadTemplateSet},
      {"one byte more", Escaped(Base64Encode(longer)), ModelError::BadTemplateSet},
      {"an image set header", Escaped(Base64Encode(imageVersion)), ModelError::BadTemplateSet},
      {"header lies", Escaped(Base64Encode(lying)), ModelError::BadTemplateSet},
  };
  for (const Case& c : cases) {
    StoredModel m;
    EXPECT_EQ(DecodeStoredModel(c.model, m), c.want) << c.what << ": " << ModelErrorName(DecodeStoredModel(c.model, m));
    if (c.want == ModelError::None) {
      EXPECT_EQ(m.templates, set) << c.what;
    } else {
      EXPECT_TRUE(m.templates.empty()) << c.what;
    }
  }
  StoredModel m;
  ASSERT_EQ(DecodeStoredModel("{\"feature\":\"{\"0\":\"" + good + "\"}\",\"images\":\"{\"0\":\"QUJD\"}\"}", m),
            ModelError::None);
  EXPECT_EQ(m.images, (std::vector<uint8_t>{'A', 'B', 'C'}));
}

TEST(VeinModel, RequestParsing) {
  RecogRequest r;
  // The newline after the closing brace must be tolerated.
  EXPECT_TRUE(ParseRecogRequest("{\"features\":\"x\",\"maxTime\":5,\"userId\":\"i\",\"userName\":\"n\"}\n", r));
  EXPECT_EQ(r.features, "x");
  EXPECT_EQ(r.userName, "n");
  EXPECT_TRUE(ParseRecogRequest("{}", r));
  // The request object is reused, so a missing member has to clear the "x" left by the previous
  // parse.
  EXPECT_EQ(r.features, "");
  EXPECT_FALSE(ParseRecogRequest("{\"userName\":1}", r));
  EXPECT_FALSE(ParseRecogRequest("nope", r));
  // Valid JSON is not enough; the top level has to be an object.
  EXPECT_FALSE(ParseRecogRequest("[]", r));
}

}  // namespace
