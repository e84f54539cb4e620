// Model files and the detector's life cycle: the file table, corrupt and inconsistent
// files, path forms.
#include <gtest/gtest.h>

#include <fstream>

#include "Nictora.h"
#include "model_files.h"
#include "nictora_internal.h"

using namespace nictora_test;

namespace {

struct Files {
  std::vector<uint8_t> m[5];
  Files() {
    m[0] = ConstantBlinkCascade(1.0, 0.5);
    m[1] = Vector(100, 0.0);
    m[2] = Vector(100, 1.0);
    m[3] = EyeCascade(255, 0.0, -10.0);
    m[4] = EyeCascade(255, 0.0, -10.0);
  }
  ModelSet write(const std::string& name) const { return WriteModels(TempDir(name), m[0], m[1], m[2], m[3], m[4]); }
};

NictoraHandle Init(const ModelSet& s) {
  return InitBlinkModel(s.paths[0].c_str(), s.paths[1].c_str(), s.paths[2].c_str(), s.paths[3].c_str(),
                        s.paths[4].c_str());
}

std::vector<uint8_t> cut(std::vector<uint8_t> b, size_t drop) {
  b.resize(b.size() - drop);
  return b;
}

std::vector<uint8_t> with(std::vector<uint8_t> b, size_t at, std::vector<uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) b[at + i] = bytes[i];
  return b;
}

}  // namespace

TEST(NictoraModels, WellFormedFilesGiveAHandleWithBothClassifiers) {
  ModelSet s = Files().write("good");
  NictoraHandle h = Init(s);
  ASSERT_NE(h, nullptr);
  auto* d = static_cast<nictora::CBlinkDetection*>(h);
  EXPECT_TRUE(d->blinkReady);
  EXPECT_TRUE(d->eyesReady);
  EXPECT_TRUE(d->alive.model.loaded);
  EXPECT_EQ(d->alive.model.featureCount, 100);
  EXPECT_EQ(d->alive.model.cascadeCount, 1);
  EXPECT_EQ(d->eye1Threshold, -3.0);
  EXPECT_EQ(d->eye2Threshold, -3.0);
  EXPECT_EQ(ReleaseBlinkModel(h), 0);
  EXPECT_EQ(ReleaseBlinkModel(nullptr), -1);
}

TEST(NictoraModels, BackslashAndDoubledSeparatorsAreAccepted) {
  ModelSet s = Files().write("paths");
  std::string dir = TempDir("paths");
  std::string p[5];
  for (int k = 0; k < 5; ++k) p[k] = dir + "/\\QuvoModel" + std::to_string(k) + ".dat";
  NictoraHandle h = InitBlinkModel(p[0].c_str(), p[1].c_str(), p[2].c_str(), p[3].c_str(), p[4].c_str());
  EXPECT_NE(h, nullptr);
  ReleaseBlinkModel(h);
  EXPECT_EQ(nictora::NormaliseModelPath("C:\\\\Windows\\system32//QuvoModel0.dat"),
            "C:/Windows/system32/QuvoModel0.dat");
}

TEST(NictoraModels, NullPathsGiveNull) {
  EXPECT_EQ(InitBlinkModel(nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
}

// Every corrupt or inconsistent file makes the load fail (and, under the sanitizer
// build, leaks nothing).
TEST(NictoraModels, BadFilesGiveNull) {
  Files good;
  const std::vector<uint8_t> blink = good.m[0], eye = good.m[3];
  struct Case {
    const char* name;
    int file;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"blink cascade missing", 0, {}},
      {"offsets missing", 1, {}},
      {"scales missing", 2, {}},
      {"first eye cascade missing", 3, {}},
      {"second eye cascade missing", 4, {}},
      {"scales count differs", 2, Vector(99, 1.0)},
      {"offsets shorter than its count", 1, cut(Vector(100, 0.0), 8)},
      {"offsets shorter than 4 bytes", 1, {1, 0}},
      {"cascade ends inside a table", 0, cut(blink, 3)},
      {"cascade empty file", 0, {0}},
      {"negative stage count", 0, with(blink, 0, {0xff, 0xff, 0xff, 0xff})},
      {"huge stage count", 0, with(blink, 0, {0xff, 0xff, 0xff, 0x7f})},
      {"huge weak count", 0, with(blink, 4, {0xff, 0xff, 0xff, 0x7f})},
      {"negative weak count", 0, with(blink, 4, {0xfe, 0xff, 0xff, 0xff})},
      {"zero stages", 0, with(blink, 0, {0, 0, 0, 0})},
      {"blink feature index 100", 0, with(blink, 16, {100, 0, 0, 0})},
      {"blink feature index negative", 0, with(blink, 16, {0xff, 0xff, 0xff, 0xff})},
      {"blink table of 256", 0, nictora_tools::CascadeBytes({StageOut{0, {WeakOut{0, std::vector<double>(256, 1)}}}})},
      {"eye table of 64", 3, nictora_tools::CascadeBytes({StageOut{0, {WeakOut{0, std::vector<double>(64, 1)}}}})},
      {"eye feature index 473", 4, with(eye, 16, {0xd9, 0x01, 0, 0})},
      {"NaN in a table", 3, with(eye, 21, {0, 0, 0, 0, 0, 0, 0xf8, 0x7f})},
      {"NaN offset", 1, with(Vector(100, 0.0), 4, {0, 0, 0, 0, 0, 0, 0xf8, 0x7f})},
  };
  for (const Case& c : cases) {
    Files f;
    f.m[c.file] = c.bytes;
    ModelSet s = f.write("bad");
    NictoraHandle h = Init(s);
    EXPECT_EQ(h, nullptr) << c.name;
    ReleaseBlinkModel(h);
  }
}

TEST(NictoraModels, FeatureIndexMustFitTheVectorCount) {
  Files f;
  f.m[0] = nictora_tools::CascadeBytes({StageOut{0, {WeakOut{50, std::vector<double>(64, 1)}}}});
  f.m[1] = Vector(40, 0.0);
  f.m[2] = Vector(40, 1.0);
  EXPECT_EQ(Init(f.write("n40")), nullptr);
  f.m[1] = Vector(51, 0.0);
  f.m[2] = Vector(51, 1.0);
  NictoraHandle h = Init(f.write("n51"));
  EXPECT_NE(h, nullptr);
  ReleaseBlinkModel(h);
}

TEST(NictoraModels, ExtraBytesAfterTheLastTableAreIgnored) {
  Files f;
  for (int k : {0, 3, 4}) f.m[k].insert(f.m[k].end(), {1, 2, 3, 4, 5, 6, 7});
  NictoraHandle h = Init(f.write("extra"));
  EXPECT_NE(h, nullptr);
  ReleaseBlinkModel(h);
}

TEST(NictoraModels, FurtherStagesAreLoadedAndCountInTheConfidence) {
  nictora::BlinkModel m;
  std::string dir = TempDir("stages");
  std::vector<uint8_t> two = nictora_tools::CascadeBytes({StageOut{0.5, {WeakOut{3, std::vector<double>(64, 2.0)}}},
                                                          StageOut{9.0, {WeakOut{4, std::vector<double>(64, 0.0)}}}});
  nictora_tools::WriteBytes(dir + "/c.dat", two);
  nictora_tools::WriteBytes(dir + "/o.dat", Vector(100, 0.0));
  nictora_tools::WriteBytes(dir + "/s.dat", Vector(100, 1.0));
  ASSERT_TRUE(nictora::LoadBlinkClassifier(m, dir + "/c.dat", dir + "/o.dat", dir + "/s.dat"));
  EXPECT_EQ(m.cascades[0].stageCount, 2);
  double F[100] = {0};
  double conf = 0;
  EXPECT_TRUE(nictora::EvaluateBlinkClassifier(m, F, conf));
  EXPECT_DOUBLE_EQ(conf, (2.0 - 0.5) / 5 + 1 - 2);
  nictora::FreeBlinkClassifier(m);
  EXPECT_FALSE(m.loaded);
}

TEST(NictoraModels, BuiltModelsLoad) {
  std::string dir = SENTROVA_MODEL_DIR;
  std::string p[5];
  for (int k = 0; k < 5; ++k) p[k] = dir + "/QuvoModel" + std::to_string(k) + ".dat";
  NictoraHandle h = InitBlinkModel(p[0].c_str(), p[1].c_str(), p[2].c_str(), p[3].c_str(), p[4].c_str());
  ASSERT_NE(h, nullptr);
  ReleaseBlinkModel(h);
}
