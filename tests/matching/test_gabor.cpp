// Gabor kernels, response paths, and a selector model that checks the whole Gabor part (grid,
// fill, mask, per-filter centring, reversed projection) and the LBP part's input against a
// direct double-precision convolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "faceset.h"
#include "mien_internal.h"
#include "test_util.h"

using namespace mienmatch;

namespace {

const std::vector<uint8_t>& RealFace() {
  static std::vector<uint8_t> face = [] {
    std::vector<tools::AlignedFace> faces;
    std::string err;
    if (!tools::LoadAlignedFaces(SENTROVA_DATA_DIR, &faces, &err) || faces.size() < 3) return std::vector<uint8_t>();
    return faces[2].pixels;
  }();
  return face;
}

struct Bank {
  GaborBank bank;
  Bank() { CreateGaborBank(&bank); }
  ~Bank() { ReleaseGaborBank(&bank); }
};

// Direct double-precision form of the Gabor part up to the projection: 16560 centred samples.
std::vector<double> ReferenceSamples(const std::vector<uint8_t>& img) {
  std::vector<float> mask(kFacePixels, 1.0f);
  BuildFaceWeightMask(mask.data());
  long sum = 0;
  for (uint8_t v : img) sum += v;
  const int fill = int(sum / kFacePixels);
  std::vector<double> samples(kGaborSamples);
  for (int v = 0; v < 5; ++v) {
    const double sigma = 2 * M_PI / std::sqrt(2.0), k = (M_PI / 2) / std::pow(std::sqrt(2.0), v) / std::sqrt(2.0);
    const int size = 2 * int(3 * sigma / k + 0.5) + 1, h = size / 2;
    for (int u = 0; u < 8; ++u) {
      const double phi = u * M_PI / 8;
      std::vector<double> re(size * size), im(size * size);
      for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c) {
          const double x = c - h, y = r - h;
          const double env = (k * k / (sigma * sigma)) * std::exp(-k * k * (x * x + y * y) / (2 * sigma * sigma));
          const double t = k * (x * std::cos(phi) + y * std::sin(phi));
          re[r * size + c] = env * (std::cos(t) - std::exp(-sigma * sigma / 2));
          im[r * size + c] = env * std::sin(t);
        }
      const int f = 8 * v + u;
      double mean = 0;
      for (int p = 0; p < kGridPoints; ++p) {
        const int px = 6 * (p % 18) + 5, py = 6 * (p / 18) + 9;
        double a = 0, b = 0;
        for (int r = 0; r < size; ++r)
          for (int c = 0; c < size; ++c) {
            const int x = px + c - h, y = py + r - h;
            const int pix = (x < 0 || y < 0 || x >= kFaceW || y >= kFaceH) ? fill : img[y * kFaceW + x];
            a += re[r * size + c] * pix;
            b += im[r * size + c] * pix;
          }
        samples[40 * p + f] = std::sqrt(a * a + b * b) * mask[py * kFaceW + px];
        mean += samples[40 * p + f];
      }
      mean /= kGridPoints;
      for (int p = 0; p < kGridPoints; ++p) samples[40 * p + f] -= mean;
    }
  }
  return samples;
}

}  // namespace

TEST(GaborKernel, SizesAndSymmetry) {
  Bank b;
  ASSERT_TRUE(b.bank.built);
  const int sizes[5] = {25, 35, 49, 69, 97};
  for (int v = 0; v < 5; ++v)
    for (int u = 0; u < 8; ++u) {
      const GaborKernel& k = b.bank.k[8 * v + u];
      ASSERT_EQ(k.size, sizes[v]);
      EXPECT_EQ(k.half % 4, 0);
      const int n = k.size * k.size;
      EXPECT_EQ(k.imag[(n - 1) / 2], 0.0f);
      for (int s = 0; s < n; ++s) {
        ASSERT_EQ(k.real[s], k.real[n - 1 - s]) << v << u << s;
        ASSERT_EQ(k.imag[s], -k.imag[n - 1 - s]) << v << u << s;
      }
    }
}

TEST(GaborResponse, FourAndEightLanePathsAgreeExactlyScalarWithinRounding) {
  const std::vector<uint8_t>& face = RealFace();
  ASSERT_FALSE(face.empty());
  Bank b;
  std::vector<float> mask(kFacePixels, 1.0f);
  BuildFaceWeightMask(mask.data());
  std::vector<float> sse(kGaborSamples), avx(kGaborSamples), scalar(kGaborSamples);
  ASSERT_EQ(SampleGaborGrid(face.data(), b.bank, mask.data(), sse.data(), ConvPath::Sse), 0);
  ASSERT_EQ(SampleGaborGrid(face.data(), b.bank, mask.data(), scalar.data(), ConvPath::Scalar), 0);
  // Every wide path the processor has, whatever cap the dispatch runs under.
  for (ConvPath wide : {ConvPath::Avx, ConvPath::Avx512}) {
    if (!ConvPathAvailable(wide)) continue;
    ASSERT_EQ(SampleGaborGrid(face.data(), b.bank, mask.data(), avx.data(), wide), 0);
    for (int i = 0; i < kGaborSamples; ++i) ASSERT_EQ(avx[i], sse[i]) << int(wide) << " " << i;
  }
  // Float rounding of sums whose terms reach the largest responses: relative to that scale.
  float scale = 0;
  for (float v : sse) scale = std::max(scale, std::fabs(v));
  for (int i = 0; i < kGaborSamples; ++i) ASSERT_NEAR(scalar[i], sse[i], 2e-5 * scale) << i;
}

TEST(GaborResponse, DispatchKeepsWithinTheCap) {
  using platform::CpuLevel;
  const ConvPath widest = ConvPathAvailable(ConvPath::Avx512) ? ConvPath::Avx512
                          : ConvPathAvailable(ConvPath::Avx)  ? ConvPath::Avx
                                                              : ConvPath::Sse;
  const struct {
    CpuLevel cap;
    ConvPath most;
  } cases[] = {
      {CpuLevel::Portable, ConvPath::Sse}, {CpuLevel::Avx2, ConvPath::Avx}, {CpuLevel::Avx512, ConvPath::Avx512}};
  for (const auto& c : cases)
    EXPECT_EQ(int(SelectConvPath(c.cap)), std::min(int(c.most), int(widest))) << platform::cpuLevelName(c.cap);
  // The engine's own choice is the one under the process's cap.
  EXPECT_EQ(SelectConvPath(), SelectConvPath(platform::cpuCap()));
}

TEST(GaborResponse, SinglePointMatchesDirectSums) {
  Bank b;
  const GaborKernel& k = b.bank.k[8 * 2 + 3];
  const int n = k.size * k.size, half = k.half;
  std::vector<uint8_t> w(n);
  for (int i = 0; i < n; ++i) w[i] = uint8_t((i * 31) % 251);
  std::vector<float> folded(kFoldedFloats + 8, 0.0f);
  for (int s = 0; s < half; ++s) {
    folded[(s >> 2) * 8 + (s & 3)] = float(w[s] + w[n - 1 - s]);
    folded[(s >> 2) * 8 + 4 + (s & 3)] = float(w[n - 1 - s] - w[s]);
  }
  double re = 0, im = 0;
  for (int s = 0; s < n; ++s) {
    re += double(k.real[s]) * w[s];
    im += double(k.imag[s]) * w[s];
  }
  for (ConvPath path : {ConvPath::Scalar, ConvPath::Sse}) {
    float fr = 0, fi = 0;
    const float mag = ConvolveGaborAtPoint(folded.data(), half, float(w[half]), k, path, &fr, &fi);
    EXPECT_NEAR(fr, re, 1e-3 * (std::fabs(re) + 1));
    EXPECT_NEAR(std::fabs(fi), std::fabs(im), 1e-3 * (std::fabs(im) + 1));
    EXPECT_NEAR(mag, std::sqrt(re * re + im * im), 1e-3 * (std::sqrt(re * re + im * im) + 1));
  }
}

TEST(GaborSelectorModel, WholePartAgainstDirectConvolution) {
  const std::vector<uint8_t>& face = RealFace();
  ASSERT_FALSE(face.empty());
  mmtest::TempDir dir;
  std::vector<int> picks(200);
  for (int r = 0; r < 200; ++r) picks[r] = r * (kGaborSamples - 1) / 199;  // spans points 0 to 413, every filter
  std::vector<uint8_t> norm(kFacePixels);
  ASSERT_EQ(NormalizeIllumination(face.data(), kFaceW, kFaceH, norm.data()), 0);
  EqualizeHistogram(norm.data(), kFaceW, kFaceH);
  const std::vector<double> ref = ReferenceSamples(norm);
  double scale = 0;
  for (double v : ref) scale = std::max(scale, std::fabs(v));
  // Nonzero model means in both parts, far above the tolerance: a part that forgot to
  // subtract its mean fails.
  const float gaborMean = float(0.01 * scale), lbpMean = 1.5f;
  mmtest::WriteBytes(dir.file("Quvo_VIS_3.dat"), mmtest::GaborSelectorBytes(picks, gaborMean));
  mmtest::WriteBytes(dir.file("Quvo_VIS_4.dat"), mmtest::LbpModelBytes({5, 5, 5, 5}, 48, 59, 2832, lbpMean));
  ASSERT_EQ(api::InitFeatExtract(dir.path().c_str(), 0, 0), 0);
  ASSERT_EQ(api::GetFeatureLen(), 220);
  std::vector<float> feat(220);
  ASSERT_EQ(api::ExtracFeature(feat.data(), nullptr, face.data()), 0);
  for (int r = 0; r < 200; ++r)
    EXPECT_NEAR(feat[r], ref[picks[r]] - mmtest::TestMean(gaborMean, picks[r]), 2e-4 * scale)
        << "row " << r << " sample " << picks[r];
  // The grid corners read outside the face (fill) at every scale: covered by picks 0 and 199.
  EXPECT_EQ(picks[0], 0);
  EXPECT_EQ(picks[199], kGaborSamples - 1);

  // The LBP part codes the normalised face, not the input face.
  std::vector<uint8_t> hist(kLbpFaceHist);
  ASSERT_EQ(LbpQuarterHistograms(norm.data(), kFaceW, kFaceH, hist.data()), 0);
  for (int q = 0; q < 4; ++q)
    for (int r = 0; r < 5; ++r)
      EXPECT_EQ(feat[200 + 5 * q + r],
                float(hist[q * 2832 + (r * 97 + q) % 2832]) - mmtest::TestMean(lbpMean, (r * 97 + q) % 2832))
          << q << " " << r;
  api::UnInitialFeatExtract(0, 0);
}

TEST(GaborModel, ReleaseAndLoadAgainGivesTheSameFeature) {
  const std::vector<uint8_t>& face = RealFace();
  ASSERT_FALSE(face.empty());
  ASSERT_EQ(api::InitFeatExtract(SENTROVA_MODEL_DIR, 0, 0), 0);
  std::vector<float> a(api::GetFeatureLen()), b(a.size());
  ASSERT_EQ(api::ExtracFeature(a.data(), nullptr, face.data()), 0);
  ASSERT_EQ(api::UnInitialFeatExtract(0, 0), 0);
  ASSERT_EQ(api::InitFeatExtract(SENTROVA_MODEL_DIR "/", 0, 0), 0);
  ASSERT_EQ(api::ExtracFeature(b.data(), nullptr, face.data()), 0);
  EXPECT_EQ(a, b);
  // Only the blocked projections stay loaded: the rows as stored (13 MB for the Gabor part)
  // are freed once the blocked form is made.
  EXPECT_EQ(State().gabor.proj, nullptr);
  for (const auto& blk : State().lbp.blocks) EXPECT_EQ(blk.proj, nullptr);
  EXPECT_NE(State().gabor.projection, nullptr);
  api::UnInitialFeatExtract(0, 0);
}

TEST(GaborModel, WrongImageSizeAndUnloadedModel) {
  GaborModel model;
  Bank b;
  std::vector<float> mask(kFacePixels, 1.0f), feat(200);
  std::vector<uint8_t> img(kFacePixels, 3);
  EXPECT_EQ(ProjectGaborFeature(img.data(), 80, 88, model, b.bank, mask.data(), feat.data(), ConvPath::Sse), -4);
  EXPECT_EQ(ProjectGaborFeature(img.data(), kFaceW, kFaceH, model, b.bank, mask.data(), feat.data(), ConvPath::Sse),
            -1);
}

// The blocked projection gives every output the plain row sum, k upwards, bit for bit (rows
// run side by side in lanes, up to 64 in registers); all-zero rows give 0.
TEST(Projection, BlockedFormIsThePlainRowSum) {
  for (int rows : {1, 9, 37, 70}) {
    const int len = 1003;
    std::vector<float> w(size_t(rows) * len), x(len);
    uint32_t state = 7;
    auto next = [&] {
      state = state * 1664525u + 1013904223u;
      return float(int(state >> 8) % 2001 - 1000) / 997.0f;
    };
    for (float& v : w) v = next();
    for (float& v : x) v = next();
    for (int k = 0; k < len; ++k) w[size_t(rows / 2) * len + k] = 0.0f;  // one zero row
    Projection* p = MakeProjection(w.data(), rows, len);
    ASSERT_NE(p, nullptr);
    for (bool reversed : {false, true}) {
      std::vector<float> out(rows, 9.0f);
      Project(*p, x.data(), reversed, out.data());
      for (int r = 0; r < rows; ++r) {
        float s = 0.0f;
        for (int k = 0; k < len; ++k) s += w[size_t(r) * len + k] * x[reversed ? len - 1 - k : k];
        ASSERT_EQ(out[r], s) << rows << " rows, row " << r << (reversed ? " reversed" : "");
      }
    }
    FreeProjection(p);
  }
}
