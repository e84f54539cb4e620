// sentrova-host-summary on the demo's own lines (host_summary_demo.jsonl: the start, stop,
// step and decline lines of a demo run, Base64 shortened): the summary, on standard output
// after the lines, names who enrolled, each verdict with its score, the fingers and the
// requests refused at once, and --fail-on-error fails on an error line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

// Runs the tool on the fixture; returns its standard output (the lines, then the summary)
// and exit status.
std::string Summary(const std::string& options, int* status) {
  const std::string command = "'" + std::string(SENTROVA_HOST_SUMMARY) + "' " + options + " < '" +
                              std::string(SENTROVA_SOURCE_DIR) + "/tests/control/host_summary_demo.jsonl' 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  std::string text;
  if (!out) return text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  *status = pclose(out);
  return text;
}

TEST(HostSummary, SaysWhatTheDemoCameTo) {
  int status = -1;
  const std::string s = Summary("", &status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const char* line :
       {"face enrolment of person-a-live: enrolled, 3 templates, live value 0",
        "face verification of person-a against the templates: accepted at score 0.9574",
        "face verification of person-b against the templates: refused at score 0.5042",
        "finger-vein enrolment: the page declined a finger",
        "finger-vein enrolment: enrolled 4 fingers: left index finger (1), left ring finger (3), right middle "
        "finger (5), right ring finger (6)",
        "finger-vein verification: accepted", "finger-vein verification: no verdict, stopped (RETURNID -3",
        "refused at once: SendModelRequest returned 1\n", "refused at once: OpenNIRCameraDev returned -1\n",
        "refused at once: SendVeinRecogRequest returned 1\n",
        "a line reported an error: {\"argument\":0,\"call\":\"OpenVISCameraDev\",\"error\":\"0x80020005\"}"})
    EXPECT_NE(s.find(line), std::string::npos) << "missing: " << line << "\nsummary:\n" << s;
  const size_t summary = s.find("\nSummary:\n");
  ASSERT_NE(summary, std::string::npos);
  EXPECT_LT(s.find("\"RETURNDESC\\\":\\\"终止认证\\\"}\"}\n"), summary) << "the lines pass through first";
  // Calls that started, and methods that start nothing, are not refusals.
  for (const char* call : {"SendVISRecogRequest", "SaveOneRecord"})
    EXPECT_EQ(s.find(std::string("refused at once: ") + call), std::string::npos) << call;
  Summary("--fail-on-error", &status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
