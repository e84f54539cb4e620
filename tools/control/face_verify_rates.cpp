// face-verify-rates: enrols every subject of the shared faces through the control's
// methods (a virtual camera plays three pictures of the person) and verifies every
// subject against every enrolment (the camera plays three other pictures), as a page
// would, and prints the verdict scores and the accept rates at the page's threshold:
// the same person accepted, another person accepted (false accepts).
//
//   face-verify-rates [threshold=0.9] [data dir]
// The data folder defaults to $SENTROVA_DATA_DIR (the build tree's copy: the build's).
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "SentrovaCtrl.h"
#include "face_fixtures.h"
#include "camera/camera.h"
#include "json_text.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "tool_folders.h"
#include "virtual_camera.h"

using namespace sentrova;
namespace vc = lenslink::virtualcam;

namespace {

struct Subject {
  std::string name;
  std::vector<cv::Mat> enrol, probe;
};

std::vector<Subject> subjects(const std::string& data) {
  std::vector<Subject> out;
  for (int s = 1; s <= 10; ++s) {
    char id[16];
    std::snprintf(id, sizeof id, "subject%02d", s);
    Subject sub{std::string("yale/") + id, {}, {}};
    for (const char* c : {"normal", "happy", "noglasses"}) {
      cv::Mat g = cv::imread(data + "/faces/yale/" + id + "." + c + ".png", cv::IMREAD_GRAYSCALE);
      if (!g.empty()) sub.enrol.push_back(fixtures::CameraFrame(g, false));
    }
    for (const char* c : {"sad", "surprised", "glasses", "sleepy"}) {
      cv::Mat g = cv::imread(data + "/faces/yale/" + id + "." + c + ".png", cv::IMREAD_GRAYSCALE);
      if (!g.empty()) sub.probe.push_back(fixtures::CameraFrame(g, false));
    }
    if (!sub.enrol.empty() && !sub.probe.empty()) out.push_back(sub);
  }
  for (int s = 1; s <= 40; ++s) {
    Subject sub{"orl/s" + std::to_string(s), {}, {}};
    for (int i = 1; i <= 10; ++i) {
      cv::Mat g = cv::imread(data + "/faces/orl/s" + std::to_string(s) + "/" + std::to_string(i) + ".pgm",
                             cv::IMREAD_GRAYSCALE);
      if (g.empty()) continue;
      (i <= 3 ? sub.enrol : sub.probe).push_back(fixtures::CameraFrame(g, true));
    }
    if (!sub.enrol.empty() && !sub.probe.empty()) out.push_back(sub);
  }
  return out;
}

struct Page : EventSink {
  std::string stop;
  std::map<int, int> states;  // state-change codes of the running request
  void OnEvent(int32_t dispid, const char*, const std::string& param) override {
    if (dispid == DISPID_OnFaceModelStop || dispid == DISPID_OnFaceRecogStop) stop = platform::utf8ToGbk(param);
    if (dispid == DISPID_OnFaceModelStateChange || dispid == DISPID_OnFaceRecogStateChange) {
      Json::Value v;
      if (ParseJson(platform::utf8ToGbk(param), v)) ++states[v["RETURNID"].asInt()];
    }
  }
};

// Runs one request to its stop on a stepped camera playing `frames`; returns the stop text.
std::string run(CSentrovaCtrl& ctrl, Page& page, platform::FakeClock& clock, const std::vector<cv::Mat>& frames,
                const std::function<int32_t()>& send) {
  vc::removeAllCameras();
  vc::CameraConfig spec;
  spec.extensionUnit = vc::ExtensionUnit::Visible;
  spec.pacing = vc::Pacing::Stepped;
  for (const auto& f : frames) {
    vc::Frame fr;
    fr.width = 640;
    fr.height = 480;
    fr.bgr.assign(f.data, f.data + f.total() * 3);
    spec.frames.push_back(fr);
  }
  int id = vc::declareCamera(spec);
  page.stop.clear();
  page.states.clear();
  if (ctrl.OpenVISCameraDev(1, 0) != 0 || send() != 0) {
    ctrl.CloseVISCameraDev();
    return std::string();
  }
  for (int n = 0; n < 600 && page.stop.empty(); ++n) {
    ctrl.PumpMessages();
    if (!page.stop.empty()) break;
    fixtures::StepOneFrame(ctrl, id, clock);
  }
  ctrl.PumpMessages();
  ctrl.CloseVISCameraDev();
  ctrl.PumpMessages();
  return page.stop;
}

}  // namespace

int main(int argc, char** argv) {
  const double threshold = argc > 1 ? std::atof(argv[1]) : 0.9;
  const std::string data = toolfolders::dataFolder(argc > 2 ? argv[2] : "");
  if (data.empty()) {
    std::fputs(toolfolders::noDataFolder("face-verify-rates", "as the second argument").c_str(), stderr);
    return 2;
  }
  platform::ScopedFakeClock clock(1'000'000, false);
  vc::setHardwareCamerasEnabled(false);
  auto subs = subjects(data);
  Page page;
  CSentrovaCtrl ctrl;
  ctrl.CreateControlWindow();
  ctrl.SetEventSink(&page);
  std::vector<std::string> templates(subs.size());
  for (size_t i = 0; i < subs.size(); ++i) {
    std::string stop = run(ctrl, page, clock.clock(), subs[i].enrol,
                           [&] { return ctrl.SendModelRequest(60, 3, 0.82f, 0); });
    Json::Value v;
    if (ParseJson(stop, v) && v["RETURNID"].asInt() == 0) {
      templates[i] = v["VIS"].asString();
    } else {
      std::printf("%s not enrolled; frame states:", subs[i].name.c_str());
      for (auto& kv : page.states) std::printf(" %d x%d", kv.first, kv.second);
      std::printf("\n");
    }
  }
  std::vector<double> genuine, impostor;
  int genuineAccepted = 0, impostorAccepted = 0, failed = 0;
  for (size_t j = 0; j < subs.size(); ++j) {
    for (size_t i = 0; i < subs.size(); ++i) {
      if (templates[i].empty()) continue;
      // Every genuine pair; impostor pairs against the next four subjects, to bound the run.
      bool same = i == j;
      if (!same && (i + subs.size() - j) % subs.size() > 4) continue;
      std::string stop = run(ctrl, page, clock.clock(), subs[j].probe, [&] {
        return ctrl.SendVISRecogRequest(60, 3, static_cast<float>(threshold), 0.82f, 0, templates[i]);
      });
      Json::Value v;
      if (!ParseJson(stop, v) || v["RETURNID"].asInt() < 0) {
        ++failed;
        continue;
      }
      double score = std::atof(v["RETURNVALUE"].asString().c_str());
      bool accepted = v["RETURNID"].asInt() == 0;
      (same ? genuine : impostor).push_back(score);
      if (accepted) ++(same ? genuineAccepted : impostorAccepted);
    }
  }
  auto summary = [](const char* name, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    auto q = [&](double p) { return v[static_cast<size_t>(p * (v.size() - 1))]; };
    std::printf("%-9s n=%4zu min %.4f p5 %.4f p50 %.4f p95 %.4f max %.4f\n", name, v.size(), v.front(), q(0.05),
                q(0.5), q(0.95), v.back());
  };
  std::printf("subjects %zu, enrolled %zu, verifications without a verdict %d\n", subs.size(),
              static_cast<size_t>(std::count_if(templates.begin(), templates.end(), [](auto& t) { return !t.empty(); })),
              failed);
  summary("genuine", genuine);
  summary("impostor", impostor);
  std::printf("threshold %.4f: same person accepted %d/%zu (%.1f%%), others accepted %d/%zu (%.2f%%)\n", threshold,
              genuineAccepted, genuine.size(), genuine.empty() ? 0.0 : 100.0 * genuineAccepted / genuine.size(),
              impostorAccepted, impostor.size(), impostor.empty() ? 0.0 : 100.0 * impostorAccepted / impostor.size());
  for (double t : {0.80, 0.85, 0.88, 0.90, 0.92, 0.95}) {
    size_t ga = std::count_if(genuine.begin(), genuine.end(), [&](double s) { return s >= t; });
    size_t ia = std::count_if(impostor.begin(), impostor.end(), [&](double s) { return s >= t; });
    std::printf("  at %.2f: same person %.1f%%, others %.2f%%\n", t, genuine.empty() ? 0.0 : 100.0 * ga / genuine.size(),
                impostor.empty() ? 0.0 : 100.0 * ia / impostor.size());
  }
  return 0;
}
