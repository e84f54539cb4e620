// Photometric normalisation, histogram equalisation and the face weight mask.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "faceset.h"
#include "mien_internal.h"

using namespace mienmatch;

namespace {

// Direct form of the separable smoothing: every pixel sums the taps inside the image.
void ReferenceSmooth(const std::vector<double>& in, int w, int h, std::vector<double>& out, const double* kern,
                     int taps) {
    const int half = taps / 2;
    std::vector<double> t(in.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double s = 0, ws = 0;
            for (int k = -half; k <= half; ++k)
                if (x + k >= 0 && x + k < w) {
                    s += kern[half + k] * in[y * w + x + k];
                    ws += kern[half + k];
                }
            t[y * w + x] = s / ws;
        }
    out.assign(in.size(), 0.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double s = 0, ws = 0;
            for (int k = -half; k <= half; ++k)
                if (y + k >= 0 && y + k < h) {
                    s += kern[half + k] * t[(y + k) * w + x];
                    ws += kern[half + k];
                }
            out[y * w + x] = s / ws;
        }
}

std::vector<uint8_t> Pattern(int w, int h) {
    std::vector<uint8_t> img(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img[y * w + x] = uint8_t((x * 37 + y * 11 + (x * y) % 23) & 255);
    return img;
}

}  // namespace

TEST(GammaTable, StoredEntries) {
    EXPECT_EQ(kGammaTable[0], 0.0);
    EXPECT_EQ(kGammaTable[1], 1.0);
    EXPECT_EQ(kGammaTable[2], 1.319508);
    EXPECT_EQ(kGammaTable[3], 1.551846);
    EXPECT_EQ(kGammaTable[254], 9.160802);
    EXPECT_EQ(kGammaTable[255], 9.175211);
    for (int i = 0; i < 256; ++i) EXPECT_NEAR(kGammaTable[i], std::pow(i, 0.4), 5e-7) << i;
}

TEST(SmoothSeparable, MatchesDirectFormBitForBit) {
    for (int taps : {7, 13}) {
        for (auto [w, h] : {std::pair{124, 156}, std::pair{9, 5}, std::pair{3, 20}}) {
            std::vector<double> in(size_t(w) * h), out(in.size()), ref;
            for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(double(i) * 0.37) * 5 + 3;
            const double* kern = taps == 7 ? kInnerKernel : kOuterKernel;
            ASSERT_EQ(SmoothSeparable(in.data(), w, h, out.data(), kern, taps), 0);
            ReferenceSmooth(in, w, h, ref, kern, taps);
            for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], ref[i]) << taps << " " << w << "x" << h << " @" << i;
        }
    }
}

TEST(SmoothSeparable, ConstantImageStaysConstant) {
    std::vector<double> in(30 * 20, 4.25), out(in.size());
    ASSERT_EQ(SmoothSeparable(in.data(), 30, 20, out.data(), kOuterKernel, 13), 0);
    for (double v : out) EXPECT_NEAR(v, 4.25, 1e-12);
}

TEST(NormalizeIllumination, UniformFaceGivesZeroNotNaN) {
    // A flat face has a zero contrast measure; it must come out as 0 everywhere.
    for (int value : {0, 128, 255}) {
        std::vector<uint8_t> face(kFacePixels, uint8_t(value)), out(kFacePixels, 77);
        ASSERT_EQ(NormalizeIllumination(face.data(), kFaceW, kFaceH, out.data()), 0);
        for (uint8_t v : out) ASSERT_EQ(v, 0) << value;
    }
}

TEST(NormalizeIllumination, UsesFullRangeAndTruncates) {
    const std::vector<uint8_t> face = Pattern(kFaceW, kFaceH);
    std::vector<uint8_t> out(kFacePixels);
    ASSERT_EQ(NormalizeIllumination(face.data(), kFaceW, kFaceH, out.data()), 0);
    int mn = 255, mx = 0;
    for (uint8_t v : out) {
        mn = std::min<int>(mn, v);
        mx = std::max<int>(mx, v);
    }
    // The minimum maps to exactly 0 and the maximum to 255 x 1.0 = 255.
    EXPECT_EQ(mn, 0);
    EXPECT_EQ(mx, 255);
}

TEST(NormalizeIllumination, AnySizeWorks) {
    const std::vector<uint8_t> face = Pattern(20, 17);
    std::vector<uint8_t> out(face.size());
    EXPECT_EQ(NormalizeIllumination(face.data(), 20, 17, out.data()), 0);
}

TEST(EqualizeHistogram, TwoLevels) {
    std::vector<uint8_t> img(100);
    for (int i = 0; i < 100; ++i) img[i] = i < 50 ? 10 : 20;
    ASSERT_EQ(EqualizeHistogram(img.data(), 10, 10), 0);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(img[i], i < 50 ? 128 : 255);
}

TEST(EqualizeHistogram, SingleLevelMapsTo255) {
    std::vector<uint8_t> img(64, 3);
    EqualizeHistogram(img.data(), 8, 8);
    for (uint8_t v : img) EXPECT_EQ(v, 255);
}

TEST(FaceWeightMask, TableCases) {
    std::vector<float> m(kFacePixels, 1.0f);
    BuildFaceWeightMask(m.data());
    auto at = [&](int c, int r) { return m[r * kFaceW + c]; };
    const float half = 0.47058f;
    struct Case {
        int c, r;
        float w;
    } cases[] = {{0, 0, 0.0f},    {5, 60, 0.0f},  {111, 143, 0.0f}, {12, 12, half}, {99, 12, half},
                 {55, 70, 1.0f},  {105, 70, 1.0f}, {106, 70, half},  {4, 70, half},  {3, 70, 0.0f},
                 {18, 20, 1.0f},  {17, 20, half},  {11, 20, 0.0f},   {8, 40, half},  {12, 40, 1.0f},
                 {7, 100, 0.0f},  {50, 11, 0.0f},  {50, 132, 0.0f},  {50, 131, half}, {93, 125, 1.0f}};
    for (const auto& c : cases) EXPECT_EQ(at(c.c, c.r), c.w) << c.c << "," << c.r;
    for (int r = 0; r < kFaceH; ++r)
        for (int c = 0; c < kFaceW; ++c) ASSERT_EQ(at(c, r), at(kFaceW - 1 - c, r));
}
