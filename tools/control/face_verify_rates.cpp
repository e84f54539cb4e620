// face-verify-rates: the control's face verdict on the shared faces, as a page gets it.
// Every person of the chosen population enrols through the control's methods (a virtual
// camera plays three of the person's pictures) several times, each time from other
// pictures, and every enrolment is verified (the camera plays pictures kept out of that
// enrolment) against the same person and against the other people of the population. The
// decision measured is the control's verdict: three camera frames against the enrolment's
// three templates, the second-highest of the nine pair scores against the threshold. The
// verdict's score does not depend on the threshold, so one run gives the false-reject and
// false-accept rates at every threshold; they are printed with counts and 95% Wilson
// intervals (verifications share people, so the intervals are narrower than the truth).
// For a wanted false-accept rate the threshold is chosen by leave-one-person-out
// cross-validation: each person's verifications are judged at the threshold chosen on the
// verifications of the other people only.
//
// The population is by default the held-out people, whom the face-matching model's
// training never saw (ORL s31 to s40, Yale 09 and 10); "trained" measures the people the
// model learnt from (its figures are optimistic), "all" both. The data folder defaults to
// $SENTROVA_DATA_DIR (the build tree's copy: the build's).
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "SentrovaCtrl.h"
#include "face_fixtures.h"
#include "held_out.h"
#include "operating_points.h"
#include "score_plots.h"
#include "camera/camera.h"
#include "json_text.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "tool_folders.h"
#include "virtual_camera.h"
#include "wilson.h"

using namespace sentrova;
using sentrova_tools::Counts;
using sentrova_tools::Trial;
namespace vc = lenslink::virtualcam;

namespace {

struct Subject {
  std::string name;      // "orl/s31", "yale/09"
  bool heldOut = false;  // kept out of the face-matching model's training
  std::vector<cv::Mat> pictures;
};

// ORL: the ten pictures of each person; Yale: the seven pictures in even light.
std::vector<Subject> subjects(const std::string& data) {
  std::vector<Subject> out;
  for (int s = 1; s <= 10; ++s) {
    char id[16];
    std::snprintf(id, sizeof id, "%02d", s);
    Subject sub{std::string("yale/") + id, false, {}};
    for (const char* c : {"normal", "happy", "noglasses", "sad", "surprised", "glasses", "sleepy"}) {
      cv::Mat g = cv::imread(data + "/faces/yale/subject" + id + "." + c + ".png", cv::IMREAD_GRAYSCALE);
      if (!g.empty()) sub.pictures.push_back(fixtures::CameraFrame(g, false));
    }
    if (sub.pictures.size() >= 4) out.push_back(sub);
  }
  for (int s = 1; s <= 40; ++s) {
    Subject sub{"orl/s" + std::to_string(s), false, {}};
    for (int i = 1; i <= 10; ++i) {
      cv::Mat g = cv::imread(data + "/faces/orl/s" + std::to_string(s) + "/" + std::to_string(i) + ".pgm",
                             cv::IMREAD_GRAYSCALE);
      if (!g.empty()) sub.pictures.push_back(fixtures::CameraFrame(g, true));
    }
    if (sub.pictures.size() >= 4) out.push_back(sub);
  }
  for (Subject& sub : out) sub.heldOut = mienmatch::tools::IsHeldOutSubject(sub.name);
  return out;
}

// Enrolment e takes three consecutive pictures from 3e on (cyclically); its probes are the
// other pictures, probe set p starting 3p pictures further along them.
std::vector<cv::Mat> enrolPictures(const Subject& s, int e) {
  std::vector<cv::Mat> v;
  for (int k = 0; k < 3; ++k) v.push_back(s.pictures[(3 * e + k) % s.pictures.size()]);
  return v;
}
std::vector<cv::Mat> probePictures(const Subject& s, int e, int p) {
  const size_t n = s.pictures.size(), rest = n - 3;
  std::vector<cv::Mat> v;
  for (size_t k = 0; k < rest; ++k) v.push_back(s.pictures[(3 * e + 3 + (3 * p + k) % rest) % n]);
  return v;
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

namespace {

const char kUsage[] =
    "usage: face-verify-rates [--population held-out|trained|all] [--enrolments N] [--probes N]\n"
    "                         [--others N] [--far F]... [--csv FILE] [--plots DIR] [threshold=0.9] [data dir]\n"
    "Measures the control's face verdict (SendVISRecogRequest: three camera frames against an\n"
    "enrolment's three templates, the second-highest of the nine pair scores against the threshold)\n"
    "on the shared faces, through the control's methods on a virtual camera.\n"
    "  --population  held-out (default): the people the face-matching model never saw in training\n"
    "                (ORL s31-s40, Yale 09-10); trained: the people it learnt from; all: both\n"
    "  --enrolments  enrolments per person, each from three other pictures (default 3)\n"
    "  --probes      verifications of each enrolment per person, each from its own pictures (default 2)\n"
    "  --others      impostor people per enrolment: the next N of the population (default 0: all)\n"
    "  --far         a wanted false-accept rate (repeatable; default 0.05, 0.01, 0.001): prints the\n"
    "                threshold that gives it, chosen by leave-one-person-out cross-validation\n"
    "  --csv         writes every verification: enrolled person, probe person, score\n"
    "  --plots       writes verdict_rates.png (both rates at 0.70 to 0.90 with their intervals) and\n"
    "                verdict_det.png (DET curve with the thresholds 0.70 to 0.90 marked) into DIR\n"
    "  threshold     the threshold passed to the requests; the accept counts at it are printed\n"
    "  data dir      the shared data folder (default: $SENTROVA_DATA_DIR)\n"
    "Prints the false-reject and false-accept rates at 0.70 to 0.90 with counts and 95% Wilson\n"
    "intervals (the engine's score printout is discarded). The held-out run (3 enrolments, 2\n"
    "probes) makes about 900 requests, about a minute.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string population = "held-out", csvPath, plotDir;
  int enrolments = 3, probes = 2, others = 0;
  std::vector<double> wanted;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--population" && value) {
      population = argv[++i];
    } else if (a == "--enrolments" && value) {
      enrolments = std::atoi(argv[++i]);
    } else if (a == "--probes" && value) {
      probes = std::atoi(argv[++i]);
    } else if (a == "--others" && value) {
      others = std::atoi(argv[++i]);
    } else if (a == "--far" && value) {
      wanted.push_back(std::atof(argv[++i]));
    } else if (a == "--csv" && value) {
      csvPath = argv[++i];
    } else if (a == "--plots" && value) {
      plotDir = argv[++i];
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "face-verify-rates: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    } else {
      pos.push_back(a);
    }
  }
  if ((population != "held-out" && population != "trained" && population != "all") || enrolments < 1 ||
      enrolments > 3 || probes < 1 || probes > 2 || others < 0 || pos.size() > 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (wanted.empty()) wanted = {0.05, 0.01, 0.001};
  const double threshold = !pos.empty() ? std::atof(pos[0].c_str()) : 0.9;
  const std::string data = toolfolders::dataFolder(pos.size() > 1 ? pos[1] : "");
  if (data.empty()) {
    std::fputs(toolfolders::noDataFolder("face-verify-rates", "as the second argument").c_str(), stderr);
    return 2;
  }
  // The face engine prints its pair scores on standard output (36 lines a verification); the
  // report keeps standard output, the printout goes nowhere.
  std::fflush(stdout);
  const int keep = ::dup(STDOUT_FILENO), null = ::open("/dev/null", O_WRONLY);
  std::FILE* out = keep >= 0 ? ::fdopen(keep, "w") : nullptr;
  if (out == nullptr || null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "face-verify-rates: cannot set standard output aside\n");
    return 1;
  }
  ::close(null);
  platform::ScopedFakeClock clock(1'000'000, false);
  vc::setHardwareCamerasEnabled(false);
  std::vector<Subject> subs;
  for (Subject& s : subjects(data))
    if (population == "all" || s.heldOut == (population == "held-out")) subs.push_back(std::move(s));
  if (subs.size() < 2) {
    std::fprintf(stderr, "face-verify-rates: fewer than two people of the population under %s/faces\n", data.c_str());
    return 1;
  }
  Page page;
  CSentrovaCtrl ctrl;
  ctrl.CreateControlWindow();
  ctrl.SetEventSink(&page);
  const size_t n = subs.size();
  // templates[i][e]: person i's enrolment e (empty when it did not enrol).
  std::vector<std::vector<std::string>> templates(n, std::vector<std::string>(size_t(enrolments)));
  int enrolled = 0, failed = 0, accepted[2] = {0, 0};
  for (size_t i = 0; i < n; ++i)
    for (int e = 0; e < enrolments; ++e) {
      std::string stop = run(ctrl, page, clock.clock(), enrolPictures(subs[i], e),
                             [&] { return ctrl.SendModelRequest(60, 3, 0.82f, 0); });
      Json::Value v;
      if (ParseJson(stop, v) && v["RETURNID"].asInt() == 0) {
        templates[i][size_t(e)] = v["VIS"].asString();
        ++enrolled;
      } else {
        std::fprintf(out, "%s enrolment %d failed; frame states:", subs[i].name.c_str(), e + 1);
        for (auto& kv : page.states) std::fprintf(out, " %d x%d", kv.first, kv.second);
        std::fprintf(out, "\n");
      }
    }
  std::vector<Trial> trials;
  const size_t impostors = others == 0 ? n - 1 : std::min<size_t>(size_t(others), n - 1);
  for (size_t i = 0; i < n; ++i) {
    std::fprintf(stderr, "face-verify-rates: verifying against %s (%zu of %zu)\n", subs[i].name.c_str(), i + 1, n);
    for (int e = 0; e < enrolments; ++e) {
      if (templates[i][size_t(e)].empty()) continue;
      for (size_t d = 0; d <= impostors; ++d) {
        const size_t j = (i + d) % n;
        for (int p = 0; p < probes; ++p) {
          // The same person's probes leave out this enrolment's pictures; another person's
          // probes are the pictures left out of that person's first enrolment.
          std::vector<cv::Mat> probe = d == 0 ? probePictures(subs[j], e, p) : probePictures(subs[j], 0, p);
          std::string stop = run(ctrl, page, clock.clock(), probe, [&] {
            return ctrl.SendVISRecogRequest(60, 3, static_cast<float>(threshold), 0.82f, 0, templates[i][size_t(e)]);
          });
          Json::Value v;
          if (!ParseJson(stop, v) || v["RETURNID"].asInt() < 0) {
            ++failed;
            continue;
          }
          trials.push_back({int(i), int(j), std::atof(v["RETURNVALUE"].asString().c_str())});
          if (v["RETURNID"].asInt() == 0) ++accepted[d == 0 ? 0 : 1];
        }
      }
    }
  }
  auto all = [](const Trial&) { return true; };
  const Counts atGiven = sentrova_tools::CountAt(trials, -1.0, all);
  std::string names;
  for (const Subject& s : subs) names += (names.empty() ? "" : " ") + s.name;
  std::fprintf(out, "population: %s people (%s), %zu: %s\n", population.c_str(),
               population == "held-out"  ? "never seen by the face-matching model's training"
               : population == "trained" ? "the face-matching model learnt from them"
                                         : "held-out and trained",
               n, names.c_str());
  std::fprintf(
      out, "decision: the control's verdict, 3 camera frames x 3 templates, second-highest pair score >= threshold\n");
  std::fprintf(out,
               "enrolments %d of %zu (%d per person); verifications: %ld genuine, %ld impostor; without a verdict %d\n",
               enrolled, n * size_t(enrolments), enrolments, atGiven.gen, atGiven.imp, failed);
  auto summary = [&](const char* name, bool genuine) {
    std::vector<double> v;
    for (const Trial& t : trials)
      if (t.genuine() == genuine) v.push_back(t.score);
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    auto q = [&](double p) { return v[static_cast<size_t>(p * (v.size() - 1))]; };
    std::fprintf(out, "%-9s n=%4zu min %.4f p5 %.4f p50 %.4f p95 %.4f max %.4f\n", name, v.size(), v.front(), q(0.05),
                 q(0.5), q(0.95), v.back());
  };
  summary("genuine", true);
  summary("impostor", false);
  std::fprintf(out, "threshold %.4f passed to the requests: same person accepted %s, others accepted %s\n", threshold,
               sentrova_tools::RateText(accepted[0], atGiven.gen).c_str(),
               sentrova_tools::RateText(accepted[1], atGiven.imp, 2).c_str());
  std::fprintf(out, "threshold  false rejects (genuine)         false accepts (impostor)\n");
  for (int k = 70; k <= 90; ++k) {
    const Counts c = sentrova_tools::CountAt(trials, k / 100.0, all);
    std::fprintf(out, "  %.2f     %-32s %s\n", k / 100.0, sentrova_tools::RateText(c.fr, c.gen).c_str(),
                 sentrova_tools::RateText(c.fa, c.imp, 2).c_str());
  }
  // Leave one person out (see LeaveOnePersonOut): each verification is judged once, at a
  // threshold its own people did not help choose.
  std::fprintf(out,
               "threshold for a wanted false-accept rate (leave-one-person-out cross-validation over %zu people)\n", n);
  for (double far : wanted) {
    const sentrova_tools::CrossValidated cv = sentrova_tools::LeaveOnePersonOut(trials, int(n), far);
    const double t = sentrova_tools::ThresholdFor(trials, far, all);
    std::fprintf(out,
                 "  false accepts <= %.2f%%: threshold %.2f (on all people; %.2f to %.2f in the folds); "
                 "cross-validated false accepts %s, false rejects %s\n",
                 100 * far, t, cv.lowest, cv.highest, sentrova_tools::RateText(cv.judged.fa, cv.judged.imp, 2).c_str(),
                 sentrova_tools::RateText(cv.judged.fr, cv.judged.gen).c_str());
  }
  if (!csvPath.empty()) {
    std::FILE* f = std::fopen(csvPath.c_str(), "w");
    bool ok = f != nullptr;
    if (ok) {
      std::fprintf(f, "enrolled,probe,kind,score\n");
      for (const Trial& t : trials)
        std::fprintf(f, "%s,%s,%s,%.4f\n", subs[size_t(t.enrolled)].name.c_str(), subs[size_t(t.probe)].name.c_str(),
                     t.genuine() ? "genuine" : "impostor", t.score);
      ok = std::fclose(f) == 0;
    }
    if (!ok) {
      std::fprintf(stderr, "face-verify-rates: cannot write %s\n", csvPath.c_str());
      return 1;
    }
  }
  if (!plotDir.empty()) {
    std::vector<mienmatch::tools::RatePoint> points;
    for (int k = 70; k <= 90; k += 2) {
      const Counts c = sentrova_tools::CountAt(trials, k / 100.0, all);
      points.push_back({k / 100.0, c.fr, c.gen, c.fa, c.imp});
    }
    std::vector<float> gen, imp;
    for (const Trial& t : trials) (t.genuine() ? gen : imp).push_back(static_cast<float>(t.score));
    const std::string what = "control's verdict, " + population + " people";
    std::string why;
    std::error_code ec;
    std::filesystem::create_directories(plotDir, ec);
    if (!mienmatch::tools::DrawRatesWithIntervals(plotDir + "/verdict_rates.png", "Face " + what, points, &why) ||
        !mienmatch::tools::DrawDetCurve(plotDir + "/verdict_det.png", "DET curve, " + what, gen, imp, &why,
                                        {0.70, 0.75, 0.80, 0.82, 0.84, 0.86, 0.90})) {
      std::fprintf(stderr, "face-verify-rates: %s\n", why.c_str());
      return 1;
    }
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
