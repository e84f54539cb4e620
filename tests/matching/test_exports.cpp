// The exported interface of the shared library: life cycle, model files, records, scores,
// gallery search and template update.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "MienMatch.h"
#include "faceset.h"
#include "test_util.h"

namespace {

const std::vector<mienmatch::tools::AlignedFace>& Faces() {
  static std::vector<mienmatch::tools::AlignedFace> faces = [] {
    std::vector<mienmatch::tools::AlignedFace> f;
    std::string err;
    mienmatch::tools::LoadAlignedFaces(SENTROVA_DATA_DIR, &f, &err);
    return f;
  }();
  return faces;
}
const uint8_t* Face(int i) { return Faces().at(i).pixels.data(); }

std::string ModelDir() { return SENTROVA_MODEL_DIR; }

class Initialised : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(Faces().size(), 20u);
    ASSERT_EQ(InitFeatExtract(ModelDir().c_str(), 0, 0), 0);
    len = GetFeatureLen();
    bound = GetFeatureLen_compress();
  }
  void TearDown() override { UnInitialFeatExtract(0, 0); }

  std::vector<uint8_t> Record(int face) {
    std::vector<uint8_t> r(bound);
    EXPECT_EQ(ExtracFeature_compress(r.data(), nullptr, Face(face)), 0);
    return r;
  }
  static int32_t L(const uint8_t* r) {
    int32_t v;
    std::memcpy(&v, r + 1, 4);
    return v;
  }
  static void SetL(uint8_t* r, int32_t v) { std::memcpy(r + 1, &v, 4); }
  // Record of an arbitrary byte string (e.g. too short or too long a vector).
  std::vector<uint8_t> RecordOf(const std::vector<uint8_t>& payload) {
    uLongf n = compressBound(payload.size());
    std::vector<uint8_t> r(5 + n + bound);
    compress(r.data() + 5, &n, payload.data(), payload.size());
    r[0] = 0;
    SetL(r.data(), int32_t(n));
    return r;
  }
  int len = 0, bound = 0;
};

}  // namespace

TEST(Lifecycle, BeforeInitialisation) {
  UnInitialFeatExtract(0, 0);
  EXPECT_EQ(BeInitRight(), 1);
  EXPECT_EQ(GetFeatureLen(), -1);
  EXPECT_EQ(GetFeatureLen_compress(), -1);
  EXPECT_EQ(GetNormFaceWd(), 112);
  EXPECT_EQ(GetNormFaceHt(), 144);
  EXPECT_EQ(GetVersion_VIS(), 1.4f);
  std::vector<uint8_t> face(112 * 144, 100), rec(4096);
  std::vector<float> feat(1000);
  EXPECT_EQ(ExtracFeature_compress(rec.data(), nullptr, face.data()), -2);
  EXPECT_EQ(ExtracFeature(feat.data(), nullptr, face.data()), -2);
  EXPECT_EQ(CompressFeature(feat.data(), rec.data(), 1), -2);
  EXPECT_EQ(UnCompressFeature(feat.data(), rec.data()), -2);
  float score = 5.0f;
  EXPECT_EQ(ComputSimScore_compress(&score, rec.data(), rec.data()), -1);
  EXPECT_EQ(score, 0.0f);
  score = 5.0f;
  EXPECT_EQ(ComputSimScore(&score, feat.data(), feat.data()), -1);
  EXPECT_EQ(score, 5.0f);
  EXPECT_EQ(ComputSimScore_2(&score, feat.data(), feat.data()), -1);
  int best = 7;
  EXPECT_EQ(CompareMuchModel_compress(&best, rec.data(), rec.data(), 3), 0);
  EXPECT_EQ(best, 0);
  int count = 2;
  EXPECT_EQ(QuvoUpdateModel(rec.data(), rec.data(), &count, 1, 5), 1);
  EXPECT_EQ(UnInitialFeatExtract(0, 0), 1);
}

TEST(Lifecycle, MissingFolderThenGoodFolder) {
  EXPECT_EQ(InitFeatExtract("/nonexistent/folder", 0, 0), -1);
  EXPECT_EQ(BeInitRight(), 1);
  EXPECT_EQ(InitFeatExtract(ModelDir().c_str(), 0, 0), 0);
  EXPECT_EQ(BeInitRight(), 0);
  EXPECT_GT(GetFeatureLen(), 200);
  EXPECT_EQ(UnInitialFeatExtract(0, 0), 0);
  EXPECT_EQ(UnInitialFeatExtract(0, 0), 1);
}

TEST(Lifecycle, FolderSpellings) {
  for (const std::string& f : {ModelDir(), ModelDir() + "/", ModelDir() + "\\"}) {
    EXPECT_EQ(InitFeatExtract(f.c_str(), 0, 0), 0) << f;
    EXPECT_EQ(BeInitRight(), 0) << f;
    // Initialising again while initialised releases and loads again.
    EXPECT_EQ(InitFeatExtract(f.c_str(), 0, 0), 0) << f;
  }
  UnInitialFeatExtract(0, 0);
  EXPECT_EQ(InitFeatExtract(nullptr, 0, 0), MIENMATCH_BAD_PATH);
  EXPECT_EQ(InitFeatExtract(std::string(240, 'a').c_str(), 0, 0), MIENMATCH_BAD_PATH);
  EXPECT_EQ(BeInitRight(), 1);
}

TEST(Lifecycle, BadModelFilesFailCleanly) {
  const std::vector<char> lbp = mmtest::LbpModelBytes({3, 3, 3, 3});
  const long gaborSize = long(mienmatch::kGaborFileSize);
  struct Case {
    const char* what;
    long gabor;  // size of a zero Gabor model, or -1 for none
    std::vector<char> lbp;
    bool lbpPresent;
    int code;
  } cases[] = {
      {"no Gabor model", -1, lbp, true, MIENMATCH_GABOR_MISSING},
      {"empty Gabor model", 0, lbp, true, MIENMATCH_GABOR_BAD},
      {"short Gabor model", gaborSize - 4, lbp, true, MIENMATCH_GABOR_BAD},
      {"oversized Gabor model", gaborSize + 804, lbp, true, MIENMATCH_GABOR_BAD},
      {"no LBP model", gaborSize, {}, false, MIENMATCH_LBP_MISSING},
      {"empty LBP model", gaborSize, {}, true, MIENMATCH_LBP_BAD},
      {"short LBP model", gaborSize, std::vector<char>(lbp.begin(), lbp.end() - 8), true, MIENMATCH_LBP_BAD},
      {"oversized LBP model", gaborSize,
       [&] {
         auto v = lbp;
         v.resize(v.size() + 4);
         return v;
       }(),
       true, MIENMATCH_LBP_BAD},
      {"good", gaborSize, lbp, true, 0},
  };
  for (const auto& c : cases) {
    mmtest::TempDir dir;
    if (c.gabor >= 0) {
      FILE* f = std::fopen(dir.file("Quvo_VIS_3.dat").c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
      ASSERT_EQ(truncate(dir.file("Quvo_VIS_3.dat").c_str(), c.gabor), 0);
    }
    if (c.lbpPresent) mmtest::WriteBytes(dir.file("Quvo_VIS_4.dat"), c.lbp);
    EXPECT_EQ(InitFeatExtract(dir.path().c_str(), 0, 0), c.code) << c.what;
    EXPECT_EQ(BeInitRight(), c.code == 0 ? 0 : 1) << c.what;
    if (c.code == 0) {
      EXPECT_EQ(GetFeatureLen(), 212);
    }
    // A later good initialisation works.
    EXPECT_EQ(InitFeatExtract(ModelDir().c_str(), 0, 0), 0) << c.what;
    UnInitialFeatExtract(0, 0);
  }
}

TEST_F(Initialised, NoFaceIsRefused) {
  std::vector<uint8_t> rec(bound);
  std::vector<float> feat(len);
  EXPECT_EQ(ExtracFeature_compress(rec.data(), Face(0), nullptr), -3);
  EXPECT_EQ(ExtracFeature_compress(rec.data(), nullptr, nullptr), -3);
  EXPECT_EQ(ExtracFeature(feat.data(), Face(0), nullptr), -3);
}

TEST_F(Initialised, RecordRoundTrip) {
  for (int i : {0, 5, 400}) {
    const std::vector<uint8_t> rec = Record(i);
    EXPECT_EQ(rec[0], 0);
    EXPECT_GT(L(rec.data()), 0);
    EXPECT_LE(L(rec.data()) + 5, bound);
    std::vector<float> direct(len), inflated(len);
    ASSERT_EQ(ExtracFeature(direct.data(), nullptr, Face(i)), 0);
    ASSERT_EQ(UnCompressFeature(inflated.data(), rec.data()), 0);
    EXPECT_EQ(std::memcmp(direct.data(), inflated.data(), 4 * size_t(len)), 0);
  }
}

TEST_F(Initialised, CompressFeatureWritesRecordsBackToBack) {
  std::vector<float> two(2 * size_t(len));
  ASSERT_EQ(ExtracFeature(two.data(), nullptr, Face(1)), 0);
  ASSERT_EQ(ExtracFeature(two.data() + len, nullptr, Face(2)), 0);
  std::vector<uint8_t> recs(2 * size_t(bound));
  ASSERT_EQ(CompressFeature(two.data(), recs.data(), 2), 0);
  const int l1 = L(recs.data());
  std::vector<float> back(len);
  ASSERT_EQ(UnCompressFeature(back.data(), recs.data() + l1 + 5), 0);
  EXPECT_EQ(std::memcmp(back.data(), two.data() + len, 4 * size_t(len)), 0);
  // The leading byte is not read.
  recs[0] = 0xAB;
  ASSERT_EQ(UnCompressFeature(back.data(), recs.data()), 0);
  EXPECT_EQ(std::memcmp(back.data(), two.data(), 4 * size_t(len)), 0);
  EXPECT_EQ(CompressFeature(two.data(), recs.data(), -1), -1);
  EXPECT_EQ(CompressFeature(two.data(), recs.data(), 0), 0);
}

TEST_F(Initialised, DamagedRecordsAreRefused) {
  const std::vector<uint8_t> good = Record(3);
  const int l = L(good.data());
  struct Case {
    const char* what;
    std::vector<uint8_t> rec;
    int code;
  } cases[] = {
      {"negative length",
       [&] {
         auto r = good;
         SetL(r.data(), -20);
         return r;
       }(),
       Z_DATA_ERROR},
      {"zero length",
       [&] {
         auto r = good;
         SetL(r.data(), 0);
         return r;
       }(),
       Z_DATA_ERROR},
      {"length beyond the record buffer",
       [&] {
         auto r = good;
         SetL(r.data(), bound - 4);
         return r;
       }(),
       Z_DATA_ERROR},
      {"huge length",
       [&] {
         auto r = good;
         SetL(r.data(), 0x7fffffff);
         return r;
       }(),
       Z_DATA_ERROR},
      {"stream cut short",
       [&] {
         auto r = good;
         SetL(r.data(), l / 2);
         return r;
       }(),
       Z_DATA_ERROR},
      {"damaged stream",
       [&] {
         auto r = good;
         for (int i = 7; i < 40; ++i) r[i] ^= 0x5A;
         return r;
       }(),
       Z_DATA_ERROR},
      {"inflates to less", RecordOf(std::vector<uint8_t>(4 * size_t(len) - 4, 1)), Z_DATA_ERROR},
      {"inflates to more", RecordOf(std::vector<uint8_t>(4 * size_t(len) + 4, 1)), Z_BUF_ERROR},
  };
  for (const auto& c : cases) {
    std::vector<float> feat(len, 7.0f);
    EXPECT_EQ(UnCompressFeature(feat.data(), c.rec.data()), c.code) << c.what;
    for (float v : feat) ASSERT_EQ(v, 0.0f) << c.what;  // no partial vector
    float score = 9.0f;
    EXPECT_EQ(ComputSimScore_compress(&score, c.rec.data(), good.data()), c.code) << c.what;
    EXPECT_EQ(score, 0.0f) << c.what;
    EXPECT_EQ(ComputSimScore_compress(&score, good.data(), c.rec.data()), c.code) << c.what;
  }
}

TEST_F(Initialised, ScoresAndPrintout) {
  const std::vector<uint8_t> a = Record(0), b = Record(1), c = Record(100);
  float self = 0, same = 0, other = 0;
  testing::internal::CaptureStdout();
  ASSERT_EQ(ComputSimScore_compress(&self, a.data(), a.data()), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("the final score is :"), std::string::npos);
  EXPECT_NE(out.find("\nfeat1Score = 1.000000\n"), std::string::npos);
  EXPECT_NE(out.find("feat2Score = "), std::string::npos);
  testing::internal::CaptureStdout();
  ComputSimScore_compress(&same, a.data(), b.data());
  ComputSimScore_compress(&other, a.data(), c.data());
  testing::internal::GetCapturedStdout();
  EXPECT_GT(self, 0.999f);
  EXPECT_LT(self, 1.0f);
  EXPECT_GT(same, other);  // faces 0 and 1 are one person, face 100 another

  std::vector<float> va(len), vb(len);
  UnCompressFeature(va.data(), a.data());
  UnCompressFeature(vb.data(), b.data());
  float raw = 0;
  ASSERT_EQ(ComputSimScore(&raw, va.data(), vb.data()), 0);
  EXPECT_EQ(raw, same);
  EXPECT_EQ(ComputSimScore(&raw, nullptr, vb.data()), -2);
  EXPECT_EQ(ComputSimScore_compress(nullptr, a.data(), b.data()), -2);
  float plain = 0;
  ASSERT_EQ(ComputSimScore_2(&plain, va.data(), va.data()), 0);
  EXPECT_NEAR(plain, 1.0f, 1e-6);
}

// The printout goes to standard output unless SENTROVA_SCORE_OUTPUT says standard error.
TEST_F(Initialised, ScorePrintoutStreamFollowsTheSetting) {
  const std::vector<uint8_t> a = Record(0);
  struct Case {
    const char* setting;  // nullptr: unset
    bool toStderr;
  } cases[] = {{nullptr, false}, {"stdout", false}, {"stderr", true}, {"console", false}};
  for (const Case& c : cases) {
    if (c.setting) {
      setenv("SENTROVA_SCORE_OUTPUT", c.setting, 1);
    } else {
      unsetenv("SENTROVA_SCORE_OUTPUT");
    }
    float score = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(ComputSimScore_compress(&score, a.data(), a.data()), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string& printout = c.toStderr ? err : out;
    const std::string& other = c.toStderr ? out : err;
    EXPECT_NE(printout.find("the final score is :"), std::string::npos) << (c.setting ? c.setting : "unset");
    EXPECT_EQ(other.find("the final score is :"), std::string::npos) << (c.setting ? c.setting : "unset");
  }
  unsetenv("SENTROVA_SCORE_OUTPUT");
}

TEST_F(Initialised, NonFiniteFeaturesGiveFiniteScores) {
  std::vector<float> v(len);
  ASSERT_EQ(ExtracFeature(v.data(), nullptr, Face(0)), 0);
  std::vector<float> bad = v;
  bad[3] = std::numeric_limits<float>::quiet_NaN();
  bad[250] = std::numeric_limits<float>::infinity();
  std::vector<uint8_t> rec(bound), good(bound);
  ASSERT_EQ(CompressFeature(bad.data(), rec.data(), 1), 0);
  ASSERT_EQ(CompressFeature(v.data(), good.data(), 1), 0);
  float s = -1;
  testing::internal::CaptureStdout();
  ASSERT_EQ(ComputSimScore_compress(&s, rec.data(), good.data()), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::isfinite(s) && s >= 0 && s <= 1) << s;
  ASSERT_EQ(ComputSimScore(&s, bad.data(), bad.data()), 0);
  EXPECT_TRUE(std::isfinite(s));
}

TEST_F(Initialised, GallerySearch) {
  std::vector<float> g(3 * size_t(len)), probe(len);
  ASSERT_EQ(ExtracFeature(probe.data(), nullptr, Face(0)), 0);
  ASSERT_EQ(ExtracFeature(g.data(), nullptr, Face(100)), 0);
  std::memcpy(g.data() + len, probe.data(), 4 * size_t(len));
  std::memcpy(g.data() + 2 * len, probe.data(), 4 * size_t(len));
  int best = -1;
  EXPECT_EQ(CompareMuchModel(&best, probe.data(), g.data(), 3), 0);
  EXPECT_EQ(best, 1);  // ties keep the lower index
  EXPECT_EQ(CompareMuchModel(&best, probe.data(), g.data(), 0), 0);
  EXPECT_EQ(best, 0);
  EXPECT_EQ(CompareMuchModel(&best, nullptr, g.data(), 3), -2);
  EXPECT_EQ(CompareMuchModel(&best, probe.data(), nullptr, 3), -2);

  std::vector<uint8_t> gallery(3 * size_t(bound)), p(bound);
  ASSERT_EQ(CompressFeature(g.data(), gallery.data(), 3), 0);
  ASSERT_EQ(CompressFeature(probe.data(), p.data(), 1), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(CompareMuchModel_compress(&best, p.data(), gallery.data(), 3), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(best, 1);
  size_t lines = 0;
  for (size_t pos = 0; (pos = out.find("the final score is :", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 3u);
  // A record with an impossible length ends the walk: nothing behind it can be found.
  const int l0 = L(gallery.data()), l1 = L(gallery.data() + l0 + 5);
  SetL(gallery.data() + l0 + 5 + l1 + 5, -1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(CompareMuchModel_compress(&best, p.data(), gallery.data(), 3), Z_DATA_ERROR);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(best, 1);
}

TEST_F(Initialised, TemplateUpdate) {
  const std::vector<uint8_t> a = Record(0), stranger = Record(100);
  const size_t la = size_t(L(a.data())) + 5;
  std::vector<uint8_t> gallery(5 * size_t(bound), 0xEE);
  std::memcpy(gallery.data(), a.data(), la);
  int count = 0;
  EXPECT_EQ(QuvoUpdateModel(gallery.data(), a.data(), &count, 1, 5), -1);
  EXPECT_EQ(count, 0);
  count = -2;
  EXPECT_EQ(QuvoUpdateModel(gallery.data(), a.data(), &count, 1, 5), -1);
  count = 1;
  EXPECT_EQ(QuvoUpdateModel(gallery.data(), a.data(), &count, -1, 5), -1);
  EXPECT_EQ(QuvoUpdateModel(gallery.data(), a.data(), &count, 1, 0), -1);
  EXPECT_EQ(QuvoUpdateModel(nullptr, a.data(), &count, 1, 5), -1);
  EXPECT_EQ(QuvoUpdateModel(gallery.data(), a.data(), nullptr, 1, 5), -1);

  testing::internal::CaptureStdout();
  // One stored template, a candidate that is the same record: accepted and appended.
  count = 1;
  EXPECT_EQ(QuvoUpdateModel(gallery.data(), a.data(), &count, 1, 5), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(std::memcmp(gallery.data() + la, a.data(), la), 0);
  // A stranger is rejected and changes nothing.
  EXPECT_EQ(QuvoUpdateModel(gallery.data(), stranger.data(), &count, 1, 5), 1);
  EXPECT_EQ(count, 2);
  // Full gallery (maximum 2): the candidate replaces a stored record; the walk stays valid.
  const std::vector<uint8_t> b = Record(1);
  std::vector<uint8_t> cands(2 * size_t(bound));
  std::memcpy(cands.data(), stranger.data(), size_t(L(stranger.data())) + 5);
  std::memcpy(cands.data() + L(stranger.data()) + 5, a.data(), la);
  EXPECT_EQ(QuvoUpdateModel(gallery.data(), cands.data(), &count, 2, 2), 0);
  EXPECT_EQ(count, 2);
  std::vector<float> v(len);
  EXPECT_EQ(UnCompressFeature(v.data(), gallery.data()), 0);
  EXPECT_EQ(UnCompressFeature(v.data(), gallery.data() + L(gallery.data()) + 5), 0);
  // Damaged stored record: refused as bad arguments.
  std::vector<uint8_t> broken = gallery;
  SetL(broken.data(), 0);
  EXPECT_EQ(QuvoUpdateModel(broken.data(), a.data(), &count, 1, 5), -1);
  (void)b;
  testing::internal::GetCapturedStdout();
}

// A full gallery takes the chosen candidate in place of the stored record it resembles most:
// that record's bytes become the candidate's, the other stays as it was, the records behind
// move by the difference in length.
TEST_F(Initialised, FullGalleryReplacesTheMostSimilarRecord) {
  const std::vector<uint8_t> s0 = Record(0), s1 = Record(1), s2 = Record(2), cand = Record(3), other = Record(100);
  auto size = [](const std::vector<uint8_t>& r) { return size_t(L(r.data())) + 5; };
  std::vector<uint8_t> gallery(4 * size_t(bound), 0xEE);
  size_t off = 0;
  for (const auto* r : {&s1, &s0, &s2}) {
    std::memcpy(gallery.data() + off, r->data(), size(*r));
    off += size(*r);
  }
  std::vector<uint8_t> cands(2 * size_t(bound));
  std::memcpy(cands.data(), other.data(), size(other));
  std::memcpy(cands.data() + size(other), cand.data(), size(cand));
  testing::internal::CaptureStdout();
  float sc[3] = {0, 0, 0};
  for (int j = 0; j < 3; ++j) ComputSimScore_compress(&sc[j], cand.data(), (j == 0 ? s1 : j == 1 ? s0 : s2).data());
  int count = 3;
  const int rc = QuvoUpdateModel(gallery.data(), cands.data(), &count, 2, 3);
  testing::internal::GetCapturedStdout();
  std::vector<float> sorted(sc, sc + 3);
  std::sort(sorted.begin(), sorted.end());
  ASSERT_GE(sorted[1], 0.6955f) << "the fixture's candidate must be accepted";
  ASSERT_GT(sorted[1], 0.7271f) << "and taken";
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(count, 3);
  const int j = int(std::max_element(sc, sc + 3) - sc);  // first highest
  ASSERT_EQ(j, 1) << "the fixture replaces the middle record, so records move behind it";
  const std::vector<uint8_t>* expect[3] = {&s1, &s0, &s2};
  expect[j] = &cand;
  off = 0;
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(std::memcmp(gallery.data() + off, expect[k]->data(), size(*expect[k])), 0) << "record " << k;
    off += size(*expect[k]);
  }
}
