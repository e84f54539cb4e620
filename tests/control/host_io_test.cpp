// The page host's texts: request checks, the readable form of a message, its pictures.
#include <gtest/gtest.h>

#include "base64.h"
#include "host_io.h"
#include "json_text.h"

using namespace sentrova;

namespace {

Json::Value parsed(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(ParseJson(text, v)) << text;
  return v;
}

TEST(HostRequests, CheckTable) {
  struct Case {
    const char* line;
    const char* problem;  // "" when the request is fit
  } cases[] = {
      {R"({"call": "GetVersionId", "args": []})", ""},
      {R"({"call": "GetVersionId"})", ""},
      {R"({"call": "OpenVISCameraDev", "args": [0, 1.5, "x", null]})", ""},
      {R"({"call": {}})", "\"call\" must be a method name (a text)"},
      {R"({"call": "X", "args": {}})", "\"args\" must be an array"},
      {R"({"call": "X", "args": "abc"})", "\"args\" must be an array"},
      {R"({"call": "X", "args": [1, true]})", "argument 1 of \"args\" must be a number, a text or null"},
      {R"({"call": "X", "args": [{}]})", "argument 0 of \"args\" must be a number, a text or null"},
      {R"({"pump": 500})", ""},
      {R"({"pump": "abc"})", "\"pump\" must be a whole number of milliseconds, 0 or more"},
      {R"({"pump": -1})", "\"pump\" must be a whole number of milliseconds, 0 or more"},
      {R"({"pump": 1e12})", "\"pump\" must be a whole number of milliseconds, 0 or more"},
      {R"({"power": 0})", ""},
      {R"({"power": "0"})", "\"power\" must be a whole number"},
      {R"({"safety": "IDispatch", "mask": 3, "enabled": 3})", ""},
      {R"({"safety": 1})", "\"safety\" must be an interface name (a text)"},
      {R"({"safety": "IDispatch", "mask": 3, "enabled": "all"})", "\"enabled\" must be a whole number, 0 or more"},
      {R"({"script": false})", ""},
      {R"({"browser": 1})", "\"browser\" must be true or false"},
      {R"({"comment": {"any": "thing"}})", ""},
      {R"({"camera": "folder"})", ""},
      {R"({"camera": {}})", "\"camera\" must be a folder (a text)"},
      {R"({"wait": "OnFaceModelStop", "timeout": 60000})", ""},
      {R"({"wait": "OnFaceModelStop", "timeout": "y"})",
       "\"timeout\" must be a whole number of milliseconds, 0 or more"},
      {R"({"wait": 5})", "\"wait\" must be an event name (a text)"},
      {R"({"keep": "v", "from": "OnFaceModelStop", "member": "VIS", "only": ["feature"]})", ""},
      {R"({"keep": "v", "from": "OnFaceModelStop"})", "\"member\" is missing"},
      {R"({"keep": "v", "from": "E", "member": "M", "only": [1]})", "\"only\" must be an array of member names"},
      {R"({"other": 1})", "unknown request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Json::Value req;
    std::string error;
    ASSERT_TRUE(host::ParseRequest(c.line, req, error)) << error;
    EXPECT_EQ(host::CheckRequest(req), c.problem);
  }
  for (const std::string& bad : {std::string("[1]"), std::string("{\"a\":"), std::string(4000, '['),
                                 "{\"call\": " + std::string(4000, '[') + std::string(4000, ']') + "}"}) {
    Json::Value req;
    std::string error;
    EXPECT_FALSE(host::ParseRequest(bad, req, error)) << bad.substr(0, 40);
    EXPECT_EQ(error, "not a JSON object (or nested too deep)");
  }
}

TEST(HostMessages, ReadableFormDecodesTextsInsideTexts) {
  // A stop message as the page gets it: the result's value is a JSON text holding JSON texts.
  Json::Value inner(Json::objectValue);
  inner["feature"] = WriteCompactJson(parsed(R"({"0":"AAAA"})"));
  inner["num"] = 1;
  Json::Value result(Json::objectValue);
  result["RETURNID"] = 0;
  result["RETURNVALUE"] = WriteCompactJson(inner);
  Json::Value msg(Json::objectValue);
  msg["event"] = "OnFaceModelStop";
  msg["param"] = WriteCompactJson(result);
  const Json::Value d = host::Decoded(msg);
  EXPECT_EQ(d["param"]["RETURNID"].asInt(), 0);
  EXPECT_EQ(d["param"]["RETURNVALUE"]["num"].asInt(), 1);
  EXPECT_EQ(d["param"]["RETURNVALUE"]["feature"]["0"].asString(), "AAAA");
  // Texts that only look like JSON stay texts; so does everything below the depth limit.
  EXPECT_EQ(host::Decoded(Json::Value("{not json")).asString(), "{not json");
  EXPECT_EQ(host::Decoded(Json::Value("5")).asString(), "5");
  EXPECT_TRUE(host::Decoded(msg, 1)["param"]["RETURNVALUE"].isString());
}

TEST(HostMessages, PicturesAreTheImagesAndLivePicturesNotTheTemplates) {
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  const std::vector<uint8_t> veinSet = {0x31, 0, 'V', '3', '.', '0', 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  Json::Value value(Json::objectValue);
  value["images"]["0"] = Base64Encode(jpeg);
  value["livepic"]["0"] = Base64Encode(jpeg);
  value["livepic"]["1"] = "";                  // no picture taken
  value["feature"]["0"] = Base64Encode(jpeg);  // a template is never saved, whatever its bytes
  value["other"] = Base64Encode(veinSet);      // not a picture and not in "images"
  Json::Value msg(Json::objectValue);
  msg["RETURNVALUE"] = value;
  msg["RETURNDESC"] = "ok";
  msg["vein"]["images"]["0"] = Base64Encode(veinSet);
  msg["list"][0] = Base64Encode(png);
  const std::vector<host::Picture> got = host::FindPictures(msg);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].path, "RETURNVALUE-images-0");
  EXPECT_EQ(got[0].extension, "jpg");
  EXPECT_EQ(got[0].bytes, jpeg);
  EXPECT_EQ(got[1].path, "RETURNVALUE-livepic-0");
  EXPECT_EQ(got[2].path, "list-0");
  EXPECT_EQ(got[2].extension, "png");
  EXPECT_EQ(got[3].path, "vein-images-0");
  EXPECT_EQ(got[3].extension, "bin");
  EXPECT_EQ(got[3].bytes, veinSet);
}

}  // namespace
