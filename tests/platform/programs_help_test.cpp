// Every program the install puts into bin/ answers --help and -h with its usage and purpose
// on standard output and exit status 0, and starts no work: nothing on standard error, no
// file in its state folder. The table names every installed program, so a new one fails here
// until it answers too.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace {

struct Program {
  const char* name;
  const char* purpose;  // words its help must hold
};

const Program kPrograms[] = {
    {"sentrova-host", "Stands in for the page"},
    {"sentrova-browser-host", "container for a real web page"},
    {"sentrova-host-summary", "sums up in plain words"},
    {"face-verify-rates", "control's face verdict"},
    {"quality-study", "image-quality measures"},
    {"mienmatch_build_models", "Builds the face-matching model"},
    {"mienmatch_accuracy", "held-out people"},
    {"pupilfinder_build_model", "Builds the eye localiser's model"},
    {"pupilfinder_accuracy", "Measures the eye search"},
    {"nictora_build_models", "Builds the liveness models"},
    {"nictora_sequences", "Writes liveness test sequences"},
    {"nictora_measure", "liveness attempts"},
    {"lenslink_probe", "Lists every Video4Linux2 device"},
    {"vein_accuracy", "Measures the vein features"},
    {"vein_reader_probe", "Finds the finger-vein reader"},
};

std::map<std::string, std::string> InstalledPrograms() {
  std::map<std::string, std::string> out;
  std::ifstream list(SENTROVA_PROGRAM_LIST);
  std::string name, path;
  while (list >> name >> path) out[name] = path;
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(ProgramsHelp, TheTableNamesEveryInstalledProgram) {
  std::set<std::string> table, installed;
  for (const Program& p : kPrograms) table.insert(p.name);
  for (const auto& kv : InstalledPrograms()) installed.insert(kv.first);
  EXPECT_EQ(table, installed);
}

TEST(ProgramsHelp, EveryProgramAnswersHelpAndStartsNothing) {
  const auto installed = InstalledPrograms();
  const std::string work = ::testing::TempDir() + "programs_help";
  for (const Program& p : kPrograms) {
    auto it = installed.find(p.name);
    if (it == installed.end()) continue;  // the table test reports it
    for (const char* option : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(p.name) + " " + option);
      std::filesystem::remove_all(work);
      std::filesystem::create_directories(work + "/state");
      const std::string command = "cd '" + work + "' && SENTROVA_STATE_DIR='" + work + "/state' '" + it->second + "' " +
                                  option + " </dev/null >'" + work + "/out' 2>'" + work + "/err'";
      const int status = std::system(command.c_str());
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
      const std::string out = ReadFile(work + "/out");
      EXPECT_EQ(out.rfind("usage: ", 0), 0u) << out;
      EXPECT_NE(out.substr(0, out.find('\n')).find(p.name), std::string::npos) << out;
      EXPECT_NE(out.find(p.purpose), std::string::npos) << out;
      EXPECT_EQ(ReadFile(work + "/err"), "");
      EXPECT_TRUE(std::filesystem::is_empty(work + "/state"));
      // Only the two captured streams are in the folder it ran in.
      size_t files = 0;
      for (const auto& e : std::filesystem::directory_iterator(work)) files += e.path().filename() != "state";
      EXPECT_EQ(files, 2u);
    }
  }
}

}  // namespace
