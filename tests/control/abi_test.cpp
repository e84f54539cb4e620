// The control through its exported C interface, as a host uses it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sentrova.h"
#include "platform/window.h"

namespace {

struct Host {
  std::vector<std::string> events;
  std::vector<std::pair<int, std::string>> calls;
};

// A control without a window says once, at its first request that would send messages,
// that they cannot be delivered; with a window nothing is said.
TEST(ControlAbi, AControlWithoutAWindowSaysSoOnceAtItsFirstRequest) {
  const std::string notice = "SendModelRequest on a control without a window";
  struct Case {
    bool window;
    size_t notices;
  } cases[] = {{false, 1}, {true, 0}};
  for (const Case& k : cases) {
    SentrovaControl* c = Sentrova_CreateControl();
    ASSERT_NE(c, nullptr);
    if (k.window) {
      ASSERT_EQ(Sentrova_CreateWindow(c), 0);
    }
    SentrovaVariant args[4]{};
    for (SentrovaVariant& a : args) a.type = SENTROVA_VT_I4;
    args[2].type = SENTROVA_VT_R4;
    SentrovaVariant r{};
    testing::internal::CaptureStderr();
    Sentrova_Invoke(c, Sentrova_GetIDsOfNames("GetVersionId"), nullptr, 0, &r, nullptr);  // no message: no notice
    Sentrova_FreeString(r.bstr);
    for (int i = 0; i < 2; ++i) Sentrova_Invoke(c, Sentrova_GetIDsOfNames("SendModelRequest"), args, 4, &r, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    size_t n = 0;
    for (size_t pos = 0; (pos = err.find(notice, pos)) != std::string::npos; pos += notice.size()) ++n;
    EXPECT_EQ(n, k.notices) << "window " << k.window << ": " << err;
    Sentrova_DestroyControl(c);
  }
}

TEST(ControlAbi, CreateInvokeDeliverDestroy) {
  SentrovaControl* c = Sentrova_CreateControl();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(Sentrova_CreateWindow(c), 0);
  Host h;
  SentrovaHost host{};
  host.user = &h;
  host.on_event = [](void* u, int32_t, const char* name, const char* param) {
    static_cast<Host*>(u)->events.push_back(std::string(name) + ":" + param);
  };
  host.script_lookup = [](void*, const char* name) { return std::string(name) == "callbackfunction" ? 1 : -1; };
  host.script_invoke = [](void* u, int32_t, int32_t code, const char* text) {
    static_cast<Host*>(u)->calls.emplace_back(code, text);
  };
  Sentrova_SetHost(c, &host);

  SentrovaVariant r{};
  ASSERT_EQ(Sentrova_Invoke(c, Sentrova_GetIDsOfNames("GetVersionId"), nullptr, 0, &r, nullptr), 0);
  ASSERT_EQ(r.type, SENTROVA_VT_BSTR);
  EXPECT_STREQ(r.bstr, "V014R001C0402B01");
  Sentrova_FreeString(r.bstr);

  SentrovaVariant bad{};
  bad.type = SENTROVA_VT_BSTR;
  bad.bstr = "x";
  int32_t argErr = -1;
  EXPECT_NE(Sentrova_Invoke(c, Sentrova_GetIDsOfNames("SetIfDrawRect"), &bad, 1, &r, &argErr), 0);
  EXPECT_EQ(argErr, 0);
  EXPECT_NE(Sentrova_Invoke(c, 4, nullptr, 2, &r, nullptr), 0);  // a count without arguments

  // A UTF-8 text posted as GBK reaches the event sink as UTF-8 again.
  platform::postMessage(Sentrova_GetWindow(c), 0x464, 3, 0,
                        std::make_unique<std::string>("{\"RETURNDESC\":\"\xB3\xAC\xCA\xB1\"}"));
  EXPECT_EQ(Sentrova_PumpMessages(c, 100), 1);
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0], "OnFaceModelStop:{\"RETURNDESC\":\"\xE8\xB6\x85\xE6\x97\xB6\"}");
  EXPECT_EQ(Sentrova_PowerBroadcast(c, 0), 0x424D5144);
  uint32_t s = 0, e = 0;
  EXPECT_EQ(Sentrova_GetInterfaceSafetyOptions(c, "IDispatch", &s, &e), 0);
  EXPECT_EQ(s, 3u);
  uint32_t win = Sentrova_GetWindow(c);
  uint32_t dialog = Sentrova_GetVideoWindow(c);
  int w = 0, hgt = 0;
  ASSERT_TRUE(platform::windowSize(dialog, w, hgt));
  EXPECT_EQ(w, 400);
  EXPECT_EQ(hgt, 300);
  Sentrova_DestroyControl(c);
  EXPECT_FALSE(platform::isWindow(win));
  EXPECT_FALSE(platform::isWindow(dialog));
}

}  // namespace
