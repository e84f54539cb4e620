// Capture with the finger-state wait and auto-exposure over the simulated reader, and the
// picture quality tests.
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>

#include "capture.h"
#include "sim_fixture.h"

using namespace digivas_test;
using digivas::sim::ConstantImageSource;
using digivas::sim::ReaderConfig;
using digivas::sim::SimpleFingerSource;

namespace {

std::vector<uint16_t> sentExposures(const std::vector<Record>& b3) {
  std::vector<uint16_t> e;
  for (auto& r : b3)
    if (r.requestType == 0x40) e.push_back(static_cast<uint16_t>(r.data[0] | (r.data[1] << 8)));
  return e;
}

// Renders like another source and raises the abort flag on its first picture.
class AbortingSource final : public digivas::sim::FingerImageSource {
 public:
  void render(uint8_t* out, int w, int h, const digivas::sim::SensorSettings& s, bool present) override {
    inner_.render(out, w, h, s, present);
    kvlLib_SetAbort(1);
  }
  ConstantImageSource inner_{200};
};

}  // namespace

TEST(AutoExposure, StepTable) {
  const int table[][2] = {{0, 128},  {14, 128}, {15, 64},  {29, 64},   {30, 32},    {49, 32},
                          {50, 16},  {59, 16},  {60, 0},   {65, 0},    {66, -16},   {74, -16},
                          {75, -32}, {96, -32}, {97, -64}, {129, -64}, {130, -128}, {255, -128}};
  for (auto& row : table) EXPECT_EQ(digivas::exposureStep(row[0]), row[1]) << row[0];
}

TEST(AutoExposure, WindowMedian) {
  std::vector<uint8_t> img(KVL_IMAGE_SIZE, 0);
  // Rows 20..139 form the window: half of it at 40, half at 90 -> the median is 40.
  for (int y = 20; y < 240; ++y)
    for (int x = 0; x < 320; ++x) img[y * 320 + x] = (y < 80) ? 40 : 90;
  EXPECT_EQ(digivas::windowMedian(img.data(), 20), 40);
  EXPECT_EQ(digivas::windowMedian(img.data(), 81), 90);
}

class CaptureTest : public SimReaderTest {};

TEST_F(CaptureTest, MedianInBandTakesOneGrab) {
  T_INFO info = openReader(1, ReaderConfig(), std::make_unique<ConstantImageSource>(62));
  std::vector<uint8_t> image(KVL_IMAGE_SIZE, 0);
  int32_t state = -1, row = -1;
  digivas::CaptureFingerImage(&state, &row, image.data(), info);
  EXPECT_EQ(state, 3);
  EXPECT_EQ(row, 60);  // column 280 is 62 from row 0: t1 = 0, t2 = 0
  EXPECT_EQ(controls(0xB2).size(), 1u);
  EXPECT_EQ(image[0], 62);
  EXPECT_EQ(image[KVL_IMAGE_SIZE - 1], 62);
  // Lights on, one grab, exposure read, final state, LED (255, 0), lights off, exposure 0.
  std::vector<std::pair<uint8_t, uint8_t>> expected = {{0xB1, 0xC0}, {0xB6, 0x40}, {0xB5, 0x40},
                                                       {0xB2, 0xC0}, {0xB3, 0xC0}, {0xB1, 0xC0},
                                                       {0xB6, 0x40}, {0xB5, 0x40}, {0xB3, 0x40}};
  std::vector<std::pair<uint8_t, uint8_t>> got;
  for (auto& r : records())
    if (r.event == Event::Control) got.emplace_back(r.request, r.requestType);
  EXPECT_EQ(got, expected);
  auto led = controls(0xB6);
  EXPECT_EQ(led[0].data, (std::vector<uint8_t>{0, 255}));
  EXPECT_EQ(led[1].data, (std::vector<uint8_t>{255, 0}));
  EXPECT_EQ(controls(0xB5)[0].data, std::vector<uint8_t>(8, 63));
  EXPECT_EQ(reader()->backlight(), (std::array<uint8_t, 8>{}));
  auto regs = reader()->sensorRegisters();
  EXPECT_EQ(regs[0], 0);
  EXPECT_EQ(regs[1], 32 | 0x40);
}

TEST_F(CaptureTest, BrightFingerWalksTheExposureDownTo1) {
  T_INFO info = openReader(1, ReaderConfig(), std::make_unique<ConstantImageSource>(200));
  ASSERT_TRUE(kvlLib_SetSensor(1000, 32, 32, 32, 32));
  transcript_->clear();
  std::vector<uint8_t> image(KVL_IMAGE_SIZE, 0);
  int32_t state = -1, row = -1;
  digivas::CaptureFingerImage(&state, &row, image.data(), info);
  EXPECT_EQ(state, 3);
  EXPECT_EQ(controls(0xB2).size(), 101u);
  auto e = sentExposures(controls(0xB3));
  ASSERT_EQ(e.size(), 101u);  // 100 adjustments and the final exposure 0
  for (int i = 0; i < 100; ++i) EXPECT_EQ(e[i], std::max(1000 - 128 * (i + 1), 1)) << i;
  EXPECT_EQ(e[100], 0);
  EXPECT_EQ(image[0], 200);  // the last picture is used unchanged
}

TEST_F(CaptureTest, DarkFingerAtMaximumExposureKeepsGrabbing) {
  ReaderConfig cfg;
  cfg.maxExposure = 500;
  cfg.sensorId = 0x2222;
  T_INFO info = openReader(1, cfg, std::make_unique<ConstantImageSource>(10));
  ASSERT_TRUE(kvlLib_SetSensor(500, 32, 32, 32, 32));
  transcript_->clear();
  std::vector<uint8_t> image(KVL_IMAGE_SIZE, 0);
  int32_t state = -1, row = -1;
  digivas::CaptureFingerImage(&state, &row, image.data(), info);
  EXPECT_EQ(controls(0xB2).size(), 101u);
  auto b3 = controls(0xB3);
  auto e = sentExposures(b3);
  ASSERT_EQ(e.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(e[i], 500);
  // Gains 32 with the 7-bit flag on this sensor.
  EXPECT_EQ(b3.back().data[2], 32 | 0x80);
}

// Auto-exposure over the sensor models: raw size, gain encoding, and a finger that starts
// too dark or too bright ends inside the band.
TEST_F(CaptureTest, ConvergesOverSensorModels) {
  struct Case {
    uint16_t width, height, sensor;
    double fingerLevel;
    int startExposure;
  } cases[] = {
      {320, 240, 0x8431, 30, 256}, {640, 480, 0x1234, 30, 256},  {1280, 1024, 0x8431, 30, 256},
      {640, 480, 0x8431, 62, 900}, {1280, 1024, 0x0101, 62, 40},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.width << "x" << tc.height << " sensor " << std::hex << tc.sensor);
    kvlLib_Free();
    readers_.clear();
    ReaderConfig cfg;
    cfg.rawWidth = tc.width;
    cfg.rawHeight = tc.height;
    cfg.sensorId = tc.sensor;
    T_INFO info = openReader(1, cfg, std::make_unique<SimpleFingerSource>(tc.fingerLevel));
    reader()->setFingerState(3);
    ASSERT_TRUE(kvlLib_SetSensor(tc.startExposure, 32, 32, 32, 32));
    transcript_->clear();
    std::vector<uint8_t> image(KVL_IMAGE_SIZE, 0);
    int32_t state = -1, row = -1;
    digivas::CaptureFingerImage(&state, &row, image.data(), info);
    ASSERT_EQ(state, 3);
    const int m = digivas::windowMedian(image.data(), row);
    EXPECT_GE(m, 60);
    EXPECT_LE(m, 65);
    EXPECT_LT(controls(0xB2).size(), 40u);
    const uint8_t flag = tc.sensor == 0x8431 ? 0x40 : 0x80;
    for (auto& r : controls(0xB3))
      if (r.requestType == 0x40) {
        EXPECT_EQ(r.data[2], 32 | flag);
      }
    auto first = controls(0xB2);
    ASSERT_FALSE(first.empty());
    // Each grab of this raw size queued 2 (small) or 8 (large) reads.
    size_t begins = countEvents(Event::BulkBegin);
    size_t per = static_cast<size_t>(tc.width) * tc.height <= 76800 ? 2 : 8;
    EXPECT_EQ(begins, per * first.size());
  }
}

TEST_F(CaptureTest, MisplacedFingerTakesNoPicture) {
  T_INFO info = openReader(1, ReaderConfig(), std::make_unique<ConstantImageSource>(62));
  for (int s : {0, 1, 2}) {
    SCOPED_TRACE(s);
    transcript_->clear();
    reader()->setFingerState(s);
    std::vector<uint8_t> image(KVL_IMAGE_SIZE, 0x77);
    int32_t state = -1, row = -5;
    digivas::CaptureFingerImage(&state, &row, image.data(), info);
    EXPECT_EQ(state, s);
    EXPECT_EQ(row, -5);
    EXPECT_EQ(image[100], 0x77);
    auto rs = records();
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[0].request, 0xB1);
    EXPECT_EQ(rs[1].request, 0xB5);
    EXPECT_EQ(rs[1].data, std::vector<uint8_t>(8, 0));
    EXPECT_EQ(rs[2].request, 0xB3);
  }
}

TEST_F(CaptureTest, UnusableRawSizeIsRefusedAsAFailedGrab) {
  T_INFO info = openReader(1, ReaderConfig(), std::make_unique<ConstantImageSource>(62));
  reader()->setFingerState(3);
  struct Size {
    uint16_t w, h;
  } sizes[] = {{0, 0}, {320, 0}, {100, 100}, {240, 320}, {1280, 960}, {4000, 4000}};
  for (const Size& sz : sizes) {
    SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h);
    transcript_->clear();
    T_INFO bad = info;
    bad.rawWidth = sz.w;
    bad.rawHeight = sz.h;
    std::vector<uint8_t> image(KVL_IMAGE_SIZE, 0x77);
    int32_t state = -1, row = -5;
    digivas::CaptureFingerImage(&state, &row, image.data(), bad);
    EXPECT_EQ(state, 4);
    EXPECT_EQ(image[0], 0x77);
    EXPECT_EQ(countEvents(Event::BulkBegin), 0u);
    EXPECT_TRUE(controls(0xB2).empty());
    EXPECT_EQ(reader()->backlight(), (std::array<uint8_t, 8>{}));
  }
}

TEST_F(CaptureTest, RetryAfterTheFingerWasLiftedDuringExposure) {
  T_INFO info = openReader(1, ReaderConfig(), std::make_unique<ConstantImageSource>(62));
  // State reads: placed, lifted (end of the first attempt), then placed for good.
  reader()->setFingerScript({{3, 1}, {0, 1}, {3, 0}});
  std::vector<uint8_t> image(KVL_IMAGE_SIZE, 0x55);
  const int64_t start = clock().nowMicros();
  EXPECT_EQ(digivas::CaptureWithRetry(image.data(), info), 3);
  EXPECT_EQ(clock().nowMicros() - start, 1000 * 1000);
  EXPECT_EQ(controls(0xB2).size(), 2u);
  EXPECT_EQ(controls(0xB1).size(), 4u);
  EXPECT_EQ(image[120 * 320 + 150], 62);
  EXPECT_EQ(controls(0xB6).front().data, (std::vector<uint8_t>{5, 0}));
}

TEST_F(CaptureTest, NoFingerCosts600Attempts) {
  T_INFO info = openReader();
  reader()->setFingerState(0);
  std::vector<uint8_t> image(KVL_IMAGE_SIZE, 0x55);
  EXPECT_EQ(digivas::CaptureWithRetry(image.data(), info), 0);
  EXPECT_EQ(controls(0xB1).size(), 600u);
  EXPECT_EQ(countEvents(Event::Control), 1u + 600u * 3u);
  EXPECT_EQ(image[0], 0);  // cleared before each attempt
}

// A reader that stops answering (every control transfer runs into its 10 s time-out) is
// given up after its first silent attempt, without lighting writes that would wait out two
// more time-outs; a record whose raw size makes every grab fail fails quickly, and is given
// up after three attempts.
TEST_F(CaptureTest, SilentReaderIsGivenUpAfterOneTimeOutOrThreeAttempts) {
  T_INFO info = openReader(1, ReaderConfig(), std::make_unique<ConstantImageSource>(62));
  reader()->setFingerState(3);
  struct Case {
    bool deadControl;
    uint16_t rawWidth;
    int64_t maxSeconds;  // on the fake clock: the first wait, the LED signal, the attempts
    size_t stateReads;
    size_t controls;
  } cases[] = {{true, info.rawWidth, 1 + 10 + 10, 1, 2}, {false, 0, 2, 3, 1 + 3 * 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deadControl ? "dead control endpoint" : "raw width 0");
    digivas::sim::Faults f;
    f.deadControl = c.deadControl;
    reader()->setFaults(f);
    transcript_->clear();
    T_INFO use = info;
    use.rawWidth = c.rawWidth;
    std::vector<uint8_t> image(KVL_IMAGE_SIZE, 0x55);
    const int64_t start = clock().nowMicros();
    EXPECT_EQ(digivas::CaptureWithRetry(image.data(), use), 4);
    EXPECT_LE(clock().nowMicros() - start, c.maxSeconds * 1000 * 1000);
    EXPECT_EQ(controls(0xB1).size(), c.stateReads);
    EXPECT_EQ(countEvents(Event::Control), c.controls);
    EXPECT_EQ(image[0], 0);
  }
}

TEST_F(CaptureTest, AbortEndsTheWaitAndTheExposureLoop) {
  T_INFO info = openReader(1, ReaderConfig(), std::make_unique<AbortingSource>());
  std::vector<uint8_t> image(KVL_IMAGE_SIZE, 0);
  // Raised during the first picture: the exposure loop stops before its first adjustment.
  reader()->setFingerState(3);
  EXPECT_EQ(digivas::CaptureWithRetry(image.data(), info), 4);
  EXPECT_EQ(controls(0xB2).size(), 1u);
  EXPECT_EQ(reader()->backlight(), (std::array<uint8_t, 8>{}));
  EXPECT_EQ(reader()->sensorRegisters()[0], 0);
  // Raised before: nothing but the LED signal.
  transcript_->clear();
  EXPECT_EQ(digivas::CaptureWithRetry(image.data(), info), 4);
  EXPECT_EQ(countEvents(Event::Control), 1u);
}

// ---------------------------------------------------------------- quality tests

TEST(FingerTopRow, Cases) {
  struct Case {
    int from25, from100;  // first rows above 25 and 100 in column 280 (-1: none)
    int expected;
  } cases[] = {{-1, -1, 60}, {5, 40, 40}, {30, -1, 30}, {5, -1, 60}, {120, -1, 60}, {10, 110, 110}, {20, 111, 60}};
  for (const Case& tc : cases) {
    cv::Mat img(240, 320, CV_8UC1, cv::Scalar(0));
    for (int y = 0; y < 240; ++y) {
      uint8_t v = 0;
      if (tc.from100 >= 0 && y >= tc.from100)
        v = 150;
      else if (tc.from25 >= 0 && y >= tc.from25)
        v = 50;
      img.at<uint8_t>(y, 280) = v;
    }
    EXPECT_EQ(digivas::FindFingerTopRow(img), tc.expected) << tc.from25 << "/" << tc.from100;
    cv::Mat colour;
    cv::Mat planes[] = {img, cv::Mat(240, 320, CV_8UC1, cv::Scalar(255)), img};
    cv::merge(planes, 3, colour);
    EXPECT_EQ(digivas::FindFingerTopRow(colour), tc.expected);
  }
}

TEST(Quality, OverExposureBoundary) {
  for (int count : {2304, 2305}) {
    cv::Mat img(240, 320, CV_8UC1, cv::Scalar(100));
    for (int i = 0; i < count; ++i) img.at<uint8_t>(i / 320, i % 320) = 251;
    img.row(200).setTo(255);  // the bottom half does not count
    float share = -1.f;
    EXPECT_EQ(digivas::CheckOverExposure(&share, img, 0.06f), count == 2304 ? 0 : -18);
    EXPECT_FLOAT_EQ(share, count / 38400.0f);
  }
}

TEST(Quality, GradientTest) {
  float c = -1.f;
  // Finger only in rows 130..200 of the middle column: no finger across the middle.
  cv::Mat low(240, 320, CV_8UC1, cv::Scalar(0));
  low.rowRange(130, 201).setTo(100);
  EXPECT_EQ(digivas::CheckGradientQuality(low, 0.13f, &c), -19);
  EXPECT_EQ(c, -1.f);
  // Uniform finger: no gradients anywhere, coherence 0.
  cv::Mat flat(240, 320, CV_8UC1, cv::Scalar(128));
  EXPECT_EQ(digivas::CheckGradientQuality(flat, 0.13f, &c), -17);
  EXPECT_EQ(c, 0.f);
  // Oriented structure from row 0 to 239 (top = 0, region rows 30..93): passes.
  cv::Mat lines(240, 320, CV_8UC1);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x)
      lines.at<uint8_t>(y, x) = static_cast<uint8_t>(128 + 60 * std::sin(x * 0.7 + y * 0.2));
  EXPECT_EQ(digivas::CheckGradientQuality(lines, 0.13f, &c), 0);
  EXPECT_GT(c, 0.5f);
  // Noise: little coherent orientation.
  cv::Mat noise(240, 320, CV_8UC1);
  cv::RNG rng(5);
  rng.fill(noise, cv::RNG::UNIFORM, 20, 235);
  EXPECT_EQ(digivas::CheckGradientQuality(noise, 0.13f, &c), -17);
  EXPECT_LT(c, 0.13f);
  EXPECT_EQ(digivas::CheckGradientQuality(lines, c, &c), 0);  // the limit is strict: greater passes
}

TEST(Quality, ImageQualityOrderAndBadInput) {
  std::vector<uint8_t> img(KVL_IMAGE_SIZE, 128);
  std::fill(img.begin(), img.begin() + 5000, 255);
  float share = -1.f, c = -1.f;
  EXPECT_EQ(digivas::CheckImageQuality(&share, &c, img.data(), 240, 320, 0.06f, 0.13f), -18);
  EXPECT_EQ(c, -1.f);  // the gradient test did not run
  std::fill(img.begin(), img.end(), 0);
  EXPECT_EQ(digivas::CheckImageQuality(&share, &c, img.data(), 240, 320, 0.06f, 0.13f), -19);
  EXPECT_EQ(digivas::CheckImageQuality(&share, &c, nullptr, 240, 320, 0.06f, 0.13f), -9);
  // Pictures too small for the region are judged as holding no finger, never read past.
  std::vector<uint8_t> small(100 * 60, 200);
  EXPECT_EQ(digivas::CheckImageQuality(&share, &c, small.data(), 100, 60, 0.06f, 0.13f), -19);
  EXPECT_EQ(digivas::CheckImageQuality(&share, &c, small.data(), 0, 60, 0.06f, 0.13f), -19);
}
