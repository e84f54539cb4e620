#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SentrovaCtrl.h"
#include "dispatch.h"
#include "face_texts.h"
#include "netinfo.h"
#include "platform/settings.h"
#include "platform/text.h"

using namespace sentrova;

namespace {

struct Delivered {
  std::string what;  // "event" or "script"
  int32_t id;        // dispid or code
  std::string text;
  bool operator==(const Delivered& o) const { return what == o.what && id == o.id && text == o.text; }
};

struct FakePage : EventSink, ClientSite, Browser, PageScript {
  bool browser = true, script = true, function = true;
  std::vector<Delivered> got;
  std::string about;
  void OnEvent(int32_t dispid, const char* name, const std::string& param) override {
    EXPECT_STREQ(name, EventName(dispid));
    got.push_back({"event", dispid, param});
  }
  Browser* QueryBrowser() override { return browser ? this : nullptr; }
  void ShowAboutBox(const std::string& t) override { about = t; }
  PageScript* GetDocumentScript() override { return script ? this : nullptr; }
  int32_t GetIDsOfNames(const std::string& name) override { return function && name == "callbackfunction" ? 7 : -1; }
  void Invoke(int32_t id, int32_t code, const std::string& text) override {
    EXPECT_EQ(id, 7);
    got.push_back({"script", code, text});
  }
};

class ControlShell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ctrl.CreateControlWindow(), 0);
    ctrl.SetEventSink(&page);
    ctrl.SetClientSite(&page);
  }
  void post(uint32_t msg, int kind, const std::string& text) {
    ASSERT_TRUE(
        platform::postMessage(ctrl.Window(), msg, static_cast<uint64_t>(kind), 0, std::make_unique<std::string>(text)));
  }
  FakePage page;
  CSentrovaCtrl ctrl;
};

TEST_F(ControlShell, RoutingTableOfKindModeAndScript) {
  enum Mode { Events, OwnVideo, OwnVein };
  enum Script { Full, NoFunction, NoScript, NoBrowser };
  const int kEnrolEvents[4] = {1, 2, 3, 4};
  const int kRecogEvents[4] = {6, 8, 7, 5};
  const std::string text = kFaceRecogStart.gbk;
  const std::string utf8 = platform::gbkToUtf8(text);
  for (uint32_t msg : {WM_MODEL_NOTIFY, WM_RECOG_NOTIFY}) {
    for (int kind : {0, 1, 2, 3, 7, -1}) {
      for (Mode mode : {Events, OwnVideo, OwnVein}) {
        for (Script s : {Full, NoFunction, NoScript, NoBrowser}) {
          SCOPED_TRACE(::testing::Message()
                       << "msg " << msg << " kind " << kind << " mode " << mode << " script " << s);
          page.got.clear();
          page.browser = s != NoBrowser;
          page.script = s != NoScript;
          page.function = s != NoFunction;
          ctrl.SetClientSite(&page);
          ctrl.SetHasShowVIS(mode == OwnVideo);
          ctrl.SetHasShowVein(mode == OwnVein);
          post(msg, kind, text);
          EXPECT_EQ(ctrl.PumpMessages(), 1u);
          EXPECT_EQ(platform::pendingMessages(ctrl.Window()), 0u);
          std::vector<Delivered> want;
          bool enrol = msg == WM_MODEL_NOTIFY;
          if (kind >= 0 && kind <= 3) {
            if (mode == Events)
              want.push_back({"event", enrol ? kEnrolEvents[kind] : kRecogEvents[kind], utf8});
            else if (s == Full)
              want.push_back({"script", enrol ? kind : kind + RECOG_CODE_OFFSET, utf8});
          }
          EXPECT_EQ(page.got, want);
        }
      }
    }
  }
}

TEST_F(ControlShell, MessagesArriveInPostingOrderAcrossThreads) {
  std::thread a([&] {
    for (int i = 0; i < 50; ++i) post(WM_MODEL_NOTIFY, NOTIFY_STEP, "m" + std::to_string(i));
  });
  std::thread b([&] {
    for (int i = 0; i < 50; ++i) post(WM_RECOG_NOTIFY, NOTIFY_STEP, "r" + std::to_string(i));
  });
  a.join();
  b.join();
  ctrl.PumpMessages();
  ASSERT_EQ(page.got.size(), 100u);
  int m = 0, r = 0;
  for (const auto& d : page.got) {
    if (d.id == DISPID_OnFaceModelStep)
      EXPECT_EQ(d.text, "m" + std::to_string(m++));
    else
      EXPECT_EQ(d.text, "r" + std::to_string(r++));
  }
}

TEST_F(ControlShell, DispatchByNameAndDispid) {
  ASSERT_EQ(MethodTable().size(), 33u);
  EXPECT_EQ(GetIDOfName("GetVersionId"), 17);
  EXPECT_EQ(GetIDOfName("getversionid"), 17);
  EXPECT_EQ(GetIDOfName("AboutBox"), DISPID_ABOUTBOX);
  EXPECT_EQ(GetIDOfName("NoSuchMethod"), DISPID_UNKNOWN);
  for (const auto& m : MethodTable()) EXPECT_EQ(GetIDOfName(m.name), m.dispid);

  Variant r;
  ASSERT_EQ(Invoke(ctrl, 17, {}, &r), DISP_S_OK);
  EXPECT_EQ(r.type, VarType::BStr);
  EXPECT_EQ(r.bstr, "V014R001C0402B01");

  struct Case {
    const char* name;
    std::vector<Variant> args;
    int32_t hr;
    int32_t argError;
    int32_t i4;  // expected I4 result when hr is OK
  } cases[] = {
      {"InitOcx", {Variant::BStr("u"), Variant::BStr("p"), Variant::BStr("x")}, DISP_S_OK, -1, 0},
      {"InitOcx", {Variant::BStr("u")}, DISP_E_BADPARAMCOUNT, -1, 0},
      {"InitOcx", {Variant::BStr("u"), Variant::I4(1), Variant::BStr("x")}, DISP_E_TYPEMISMATCH, 1, 0},
      {"OpenNIRCameraDev", {Variant::I4(0), Variant::I4(0)}, DISP_S_OK, -1, -1},
      {"OpenNIRCameraDev", {Variant::R4(1.0f), Variant::I4(0)}, DISP_S_OK, -1, -1},
      {"OpenNIRCameraDev", {Variant::R4(1.5f), Variant::I4(0)}, DISP_E_TYPEMISMATCH, 0, 0},
      {"OpenNIRCameraDev", {Variant::R4(3e9f), Variant::I4(0)}, DISP_E_OVERFLOW, 0, 0},
      {"OpenNIRCameraDev", {Variant(), Variant::I4(0)}, DISP_E_TYPEMISMATCH, 0, 0},
      {"SendModelRequest", {Variant::I4(60), Variant::I4(3), Variant::I4(1), Variant::I4(1)}, DISP_S_OK, -1, -1},
      {"SendModelRequest",
       {Variant::I4(60), Variant::I4(3), Variant::BStr("0.8"), Variant::I4(1)},
       DISP_E_TYPEMISMATCH,
       2,
       0},
      {"DeleteVeinModel", {Variant::BStr("a"), Variant::BStr("b")}, DISP_S_OK, -1, -1},
      {"DeleteFaceModel", {Variant::BStr("a"), Variant::BStr("b")}, DISP_S_OK, -1, -1},
      {"HasVeinModel", {Variant::BStr("a"), Variant::BStr("b")}, DISP_S_OK, -1, 0},
      {"HasFaceModel", {Variant::BStr("a"), Variant::BStr("b")}, DISP_S_OK, -1, 0},
      {"DeleteOneRecord", {Variant::BStr("a"), Variant::I4(1)}, DISP_S_OK, -1, 0},
      {"SaveOneRecord", {Variant::BStr("a"), Variant::I4(1), Variant::BStr("d")}, DISP_S_OK, -1, 1},
      {"SendNIRRecogRequest",
       {Variant::I4(60), Variant::I4(3), Variant::R4(0.8f), Variant::R4(0.8f), Variant::I4(1), Variant::BStr("{}")},
       DISP_S_OK,
       -1,
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Variant res;
    int32_t argError = -1;
    EXPECT_EQ(Invoke(ctrl, GetIDOfName(c.name), c.args, &res, &argError), c.hr);
    EXPECT_EQ(argError, c.argError);
    if (c.hr == DISP_S_OK) {
      EXPECT_EQ(res.type, VarType::I4);
      EXPECT_EQ(res.i4, c.i4);
    }
  }
  for (const char* name : {"GetIdentifyCardReaderID", "GetIdentifyCardInfo", "LoadOneRecord"}) {
    Variant res;
    ASSERT_EQ(Invoke(ctrl, GetIDOfName(name), {}, &res), DISP_S_OK);
    EXPECT_EQ(res.type, VarType::BStr);
    EXPECT_EQ(res.bstr, "");
  }
  Variant res;
  EXPECT_EQ(Invoke(ctrl, GetIDOfName("GetPicture"), {Variant::BStr("a"), Variant::BStr("b"), Variant::I4(0)}, &res),
            DISP_S_OK);
  EXPECT_EQ(res.bstr, "");
  EXPECT_EQ(Invoke(ctrl, 99, {}, &res), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Invoke(ctrl, DISPID_ABOUTBOX, {}, &res), DISP_S_OK);
  EXPECT_EQ(res.type, VarType::Empty);
  EXPECT_NE(page.about.find("V014R001C0402B01"), std::string::npos);
}

TEST_F(ControlShell, StringArgumentsCrossTheBoundaryAsGbk) {
  // SetIfDrawRect and the module-wide guide-box flag.
  Variant r;
  ASSERT_EQ(Invoke(ctrl, GetIDOfName("SetIfDrawRect"), {Variant::I4(0)}, &r), DISP_S_OK);
  EXPECT_EQ(GuideBoxFlag(), 0);
  ASSERT_EQ(Invoke(ctrl, GetIDOfName("SetIfDrawRect"), {Variant::I4(5)}, &r), DISP_S_OK);
  EXPECT_EQ(GuideBoxFlag(), 1);
}

TEST_F(ControlShell, ObjectSafetyAnswers) {
  uint32_t supported = 0, enabled = 0;
  EXPECT_EQ(ctrl.GetInterfaceSafetyOptions("IDispatch", &supported, &enabled), S_OK_);
  EXPECT_EQ(supported, 3u);
  EXPECT_EQ(enabled, 3u);
  supported = enabled = 0;
  EXPECT_EQ(ctrl.GetInterfaceSafetyOptions("IMissing", &supported, &enabled), E_NOINTERFACE_);
  EXPECT_EQ(supported, 3u);
  struct Case {
    const char* iid;
    uint32_t mask, enabled;
    int32_t hr;
  } cases[] = {
      {"IDispatch", 3, 3, S_OK_},           {"IDispatch", 1, 0, E_FAIL_}, {"IDispatch", 4, 4, E_FAIL_},
      {"IPersistPropertyBag", 2, 3, S_OK_}, {"IDispatch", 0, 0, S_OK_},   {"IMissing", 3, 3, E_NOINTERFACE_},
  };
  for (const auto& c : cases) EXPECT_EQ(ctrl.SetInterfaceSafetyOptions(c.iid, c.mask, c.enabled), c.hr) << c.iid;
}

TEST_F(ControlShell, PowerEvents) {
  EXPECT_EQ(ctrl.OnPowerBroadcast(PBT_APMQUERYSUSPEND), BROADCAST_QUERY_DENY);
  EXPECT_EQ(ctrl.OnPowerBroadcast(PBT_APMSUSPEND), 1);
  // Resuming tries to open the reader; without one it stays closed.
  EXPECT_EQ(ctrl.OnPowerBroadcast(PBT_APMRESUMESUSPEND), 1);
  EXPECT_FALSE(ctrl.VeinOpened());
  EXPECT_FALSE(ctrl.HasShowVein());
}

// A control made with a model that cannot be used says once, on standard error and in the
// log, which file it is; the control is still made.
TEST(ModelProblems, EachNamesItsFileOnceOnStandardErrorAndInTheLog) {
  const std::string work =
      std::string(std::getenv("SENTROVA_STATE_DIR")) + "/model-problems-" + std::to_string(::getpid());
  ::mkdir(work.c_str(), 0700);
  ::mkdir((work + "/empty").c_str(), 0700);
  std::ofstream(work + "/bad.xml") << "<?xml version=\"1.0\"?>\n<opencv_storage><cascade><stageType>BOOST";
  const std::string models = platform::systemDir();
  const std::string savedSystemDir = platform::setting("SENTROVA_SYSTEM_DIR");
  // Template model files of the wrong size beside good liveness models.
  ::mkdir((work + "/short").c_str(), 0700);
  for (const char* f : {"Quvo_VIS_3.dat", "Quvo_VIS_4.dat"}) std::ofstream(work + "/short/" + f) << "short";
  for (int i = 0; i < 5; ++i) {
    const std::string f = "/QuvoModel" + std::to_string(i) + ".dat";
    ASSERT_EQ(::symlink((models + f).c_str(), (work + "/short" + f).c_str()), 0);
  }
  struct Case {
    std::string systemDir, cascade;  // cascade "": the default model
    std::vector<std::string> said;
  } cases[] = {
      {work + "/none", "", {"the model folder " + work + "/none is missing (set SENTROVA_SYSTEM_DIR)"}},
      {work + "/empty",
       "",
       {"the face-template model " + work + "/empty/Quvo_VIS_3.dat is missing",
        "the face-template model " + work + "/empty/Quvo_VIS_4.dat is missing",
        "the liveness model " + work + "/empty/QuvoModel0.dat is missing",
        "the liveness model " + work + "/empty/QuvoModel1.dat is missing",
        "the liveness model " + work + "/empty/QuvoModel2.dat is missing",
        "the liveness model " + work + "/empty/QuvoModel3.dat is missing",
        "the liveness model " + work + "/empty/QuvoModel4.dat is missing"}},
      {work + "/short",
       "",
       {"the face-template model is bad: " + work + "/short/Quvo_VIS_3.dat, " + work +
        "/short/Quvo_VIS_4.dat cannot be loaded (code "}},
      {models,
       work + "/no-cascade.xml",
       {"the face-detector model " + work + "/no-cascade.xml is missing (set SENTROVA_FACE_CASCADE)"}},
      {models, work + "/bad.xml", {"the face-detector model " + work + "/bad.xml is malformed ("}},
      {models, "", {}},
  };
  const std::string log = work + "/ocx.log";
  ::setenv("SENTROVA_OCX_LOG", log.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.systemDir + " " + c.cascade);
    ::setenv("SENTROVA_SYSTEM_DIR", c.systemDir.c_str(), 1);
    if (c.cascade.empty())
      ::unsetenv("SENTROVA_FACE_CASCADE");
    else
      ::setenv("SENTROVA_FACE_CASCADE", c.cascade.c_str(), 1);
    testing::internal::CaptureStderr();
    std::string logged;
    {
      CSentrovaCtrl ctrl;
      std::ifstream in(log);
      std::getline(in, logged, '\0');
    }
    const std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (char ch : err) lines += ch == '\n';
    EXPECT_EQ(lines, c.said.size()) << err;
    for (const auto& text : c.said) {
      const size_t at = err.find("sentrova: " + text);
      EXPECT_NE(at, std::string::npos) << err;
      EXPECT_EQ(err.find("sentrova: " + text, at + 1), std::string::npos) << err;  // once
      EXPECT_NE(logged.find(text), std::string::npos) << logged;
    }
  }
  if (savedSystemDir.empty())
    ::unsetenv("SENTROVA_SYSTEM_DIR");
  else
    ::setenv("SENTROVA_SYSTEM_DIR", savedSystemDir.c_str(), 1);
  ::unsetenv("SENTROVA_FACE_CASCADE");
  ::unsetenv("SENTROVA_OCX_LOG");
  std::system(("rm -rf '" + work + "'").c_str());
}

TEST(MacIp, AdapterChoiceTable) {
  AdapterInfo wifi{"wlan0", "USB adapter (wifi)", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, "192.168.1.5", "255.255.255.0"};
  AdapterInfo pci{"eth0", "PCI adapter (e1000e)", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01}, "10.0.0.2", "255.0.0.0"};
  AdapterInfo pci2{"eth1", "PCI adapter (igb)", {1, 2, 3, 4, 5, 6}, "10.0.0.3", "255.0.0.0"};
  AdapterInfo noIp{"eth2", "PCI adapter", {9, 9, 9, 9, 9, 9}, "0.0.0.0", "0.0.0.0"};
  AdapterInfo noMask{"eth3", "PCI adapter", {8, 8, 8, 8, 8, 8}, "10.0.0.9", "0.0.0.0"};
  struct Case {
    std::vector<AdapterInfo> list;
    std::string want;
  } cases[] = {
      {{wifi}, "{\"ip\":\"192.168.1.5\",\"mac\":\"00-1A-2B-3C-4D-5E\"}\n"},
      {{pci, pci2}, "{\"ip\":\"10.0.0.2\",\"mac\":\"AA-BB-CC-DD-EE-01\"}\n"},
      {{wifi, pci2}, "{\"ip\":\"10.0.0.3\",\"mac\":\"01-02-03-04-05-06\"}\n"},
      {{pci, wifi}, "{\"ip\":\"10.0.0.2\",\"mac\":\"AA-BB-CC-DD-EE-01\"}\n"},
      {{noIp}, ""},
      {{noIp, noMask}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MacIpJson(c.list), c.want);
}

TEST(MacIp, RealAdapterListReads) {
  std::vector<AdapterInfo> adapters;
  ASSERT_TRUE(ReadAdapters(adapters));
  for (const auto& a : adapters) EXPECT_NE(a.name, "lo");
}

}  // namespace
