// sentrova-host-summary: passes the JSON lines of sentrova-host through unchanged and, at
// the end, says in plain words what the requests came to: who enrolled (the camera folder
// that played during the enrolment), each face verification's verdict and score, the
// fingers the vein enrolment took and each vein verification's outcome.
//
//   sentrova-host --brief script.jsonl | sentrova-host-summary [--fail-on-error]
//
// It reads the host's raw, brief and readable lines alike: an event line {"event", "param"} or a
// script call {"callbackfunction": {"code", "json"}}, whose text is the control's message
// (RETURNID, RETURNVALUE, RETURNDESC, and for face results "VIS", "live"). The summary goes
// to standard output, after the lines. Requests the control refused at once (an Open...Dev or
// Send...Request call whose result is not 0) and lines of the host that report an error are
// listed; with --fail-on-error the error lines make the exit status 1 (else it is 0).
#include <json/json.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// English names of finger numbers 1 to 6 (the order of the control's finger names).
const char* const kFingerNames[] = {"left index finger",  "left middle finger",  "left ring finger",
                                    "right index finger", "right middle finger", "right ring finger"};

std::string FingerName(const std::string& number) {
  if (number.size() == 1 && number[0] >= '1' && number[0] <= '6') return kFingerNames[number[0] - '1'];
  return "finger " + number;
}

// What a stop message without a result means, in a few words.
std::string StopGloss(bool vein, int id) {
  switch (id) {
    case -1:
      return vein ? "declined or nothing enrolled" : "timed out";
    case -2:
      return "the camera was closed";
    case -3:
      return "stopped";
    case -13:
      return "the reader's connection failed";
    case -100:
      return "a prompt was not answered in time";
    default:
      return "ended";
  }
}

// The last part of a folder name: the demo's folders are named after their person.
std::string Who(const std::string& folder) {
  const size_t slash = folder.find_last_of('/');
  return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

bool Parse(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errors;
  return r->parse(text.data(), text.data() + text.size(), &out, &errors);
}

// A member that holds a JSON text in the raw form and the decoded value in the host's
// readable form: the object either way (null when it is neither).
Json::Value Object(const Json::Value& member) {
  Json::Value v;
  if (member.isObject()) return member;
  if (member.isString() && Parse(member.asString(), v) && v.isObject()) return v;
  return Json::Value();
}

std::string Text(const Json::Value& v) { return v.isString() ? v.asString() : v.isNumeric() ? v.asString() : ""; }

// The control's start texts tell a vein workflow from a face one.
const std::string kVeinModelStart =
    "\xE5\xBC\x80\xE5\xA7\x8B\xE6\x8C\x87\xE9\x9D\x99\xE8\x84\x89\xE5\xBB\xBA\xE6\xA8\xA1";
const std::string kVeinRecogStart =
    "\xE5\xBC\x80\xE5\xA7\x8B\xE6\x8C\x87\xE9\x9D\x99\xE8\x84\x89\xE8\xAE\xA4\xE8\xAF\x81";

struct Summary {
  std::string camera = "(no camera)";
  bool modelIsVein = false, recogIsVein = false;
  std::string faceCameraAtModel, faceCameraAtRecog;
  std::vector<std::string> lines;
  std::vector<std::string> enrolledFingers;
  std::vector<std::string> errors;
  std::vector<std::string> refusals;

  void Message(bool enrolment, int kind, const Json::Value& message) {
    const Json::Value m = Object(message);
    if (!m.isObject()) return;
    const int id = m.get("RETURNID", 0).isInt() ? m.get("RETURNID", 0).asInt() : 0;
    const std::string desc = Text(m["RETURNDESC"]);
    const std::string value = Text(m["RETURNVALUE"]);
    bool& vein = enrolment ? modelIsVein : recogIsVein;
    if (kind == 0) {
      vein = desc == (enrolment ? kVeinModelStart : kVeinRecogStart);
      (enrolment ? faceCameraAtModel : faceCameraAtRecog) = Who(camera);
      if (vein && enrolment) enrolledFingers.clear();
      return;
    }
    if (kind == 2 && vein && enrolment) enrolledFingers.push_back(value);
    if (kind == 1 && vein && enrolment && id == 30)
      lines.push_back("  finger-vein enrolment: the page declined a finger (" + desc + ")");
    if (kind != 3) return;
    const std::string code = StopGloss(vein, id) + " (RETURNID " + std::to_string(id) + " \"" + desc + "\")";
    if (!vein && enrolment) {
      if (id == 0) {
        const Json::Value tpl = Object(m["VIS"]);
        const int num = tpl.isObject() && tpl["num"].isInt() ? tpl["num"].asInt() : 0;
        const int live = m["live"].isInt() ? m["live"].asInt() : -1;
        lines.push_back("  face enrolment of " + faceCameraAtModel + ": enrolled, " + std::to_string(num) +
                        " templates, live value " + std::to_string(live) +
                        (live == 0   ? " (found live, or no liveness test was asked for)"
                         : live == 2 ? " (no liveness verdict in time)"
                                     : " (not found live)"));
      } else {
        lines.push_back("  face enrolment of " + faceCameraAtModel + ": not enrolled, " + code);
      }
    } else if (!vein) {
      if (id == 0 || id == 1)
        lines.push_back("  face verification of " + faceCameraAtRecog + " against the templates: " +
                        (id == 0 ? "accepted" : "refused") + " at score " + value + " (" + desc + ")");
      else
        lines.push_back("  face verification of " + faceCameraAtRecog + ": no verdict, " + code);
    } else if (enrolment) {
      if (id == 0) {
        std::string list;
        for (const auto& f : enrolledFingers) list += (list.empty() ? "" : ", ") + FingerName(f) + " (" + f + ")";
        lines.push_back("  finger-vein enrolment: enrolled " + std::to_string(enrolledFingers.size()) +
                        " fingers: " + list);
      } else {
        lines.push_back("  finger-vein enrolment: not enrolled, " + code);
      }
    } else {
      if (id == 0)
        lines.push_back("  finger-vein verification: accepted, the finger matched the enrolled model (" + desc + ")");
      else
        lines.push_back("  finger-vein verification: " +
                        (id == 1 ? "refused (RETURNID 1 \"" + desc + "\")" : "no verdict, " + code));
    }
  }

  void Line(const std::string& line) {
    Json::Value v;
    if (!Parse(line, v) || !v.isObject()) return;
    if (v["camera"].isString()) camera = v["camera"].asString();
    if (v.isMember("error")) errors.push_back(line);
    // A request that did not start: its method result says why (see the reference).
    if (v["call"].isString() && v["result"].isInt() && v["result"].asInt() != 0) {
      const std::string call = v["call"].asString();
      if ((call.rfind("Open", 0) == 0 && call.size() > 3 && call.compare(call.size() - 3, 3, "Dev") == 0) ||
          (call.rfind("Send", 0) == 0 && call.size() > 7 && call.compare(call.size() - 7, 7, "Request") == 0))
        refusals.push_back("  refused at once: " + call + " returned " + std::to_string(v["result"].asInt()));
    }
    if (v.isMember("event")) {
      const std::string name = Text(v["event"]);
      static const std::map<std::string, int> kinds = {
          {"OnFaceModelStart", 0},  {"OnFaceModelStateChange", 1},  {"OnFaceModelStep", 2},  {"OnFaceModelStop", 3},
          {"OnFaceRecogStart", 10}, {"OnFaceRecogStateChange", 11}, {"OnFaceRecogStep", 12}, {"OnFaceRecogStop", 13}};
      auto k = kinds.find(name);
      if (k != kinds.end()) Message(k->second < 10, k->second % 10, v["param"]);
    } else if (v.isMember("callbackfunction")) {
      const Json::Value& cb = v["callbackfunction"];
      const int code = cb.isObject() && cb["code"].isInt() ? cb["code"].asInt() : -1;
      if ((code >= 0 && code <= 3) || (code >= 10 && code <= 13)) Message(code < 10, code % 10, cb["json"]);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::cout << "usage: sentrova-host --brief script.jsonl | sentrova-host-summary [--fail-on-error]\n"
                 "Passes the host's JSON lines through to standard output and then sums up in plain words\n"
                 "what the requests came to: who enrolled, each face verification's verdict and score, the\n"
                 "fingers enrolled and each finger-vein verification; then the requests the control refused\n"
                 "at once and the lines that reported an error.\n"
                 "  --fail-on-error  exit status 1 when a line reported an error (else 0)\n";
    return 0;
  }
  const bool failOnError = argc > 1 && std::string(argv[1]) == "--fail-on-error";
  Summary s;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << line << '\n';
    s.Line(line);
  }
  std::cout << "\nSummary:\n";
  if (s.lines.empty()) std::cout << "  no request came to an end\n";
  for (const auto& l : s.lines) std::cout << l << '\n';
  // The simulated reader shows one synthetic finger in every place it is asked for.
  if (const char* finger = std::getenv("SENTROVA_VEIN_SYNTH_FINGER"))
    if (!s.enrolledFingers.empty()) std::cout << "  (the simulated reader showed synthetic finger " << finger << ")\n";
  for (const auto& r : s.refusals) std::cout << r << '\n';
  for (const auto& e : s.errors) std::cout << "  a line reported an error: " << e << '\n';
  std::cout.flush();
  return failOnError && !s.errors.empty() ? 1 : 0;
}
