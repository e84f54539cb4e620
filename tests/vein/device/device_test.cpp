// Reader protocol and device exports over the simulated reader: transcripts of open, info,
// sensor encoding, parameter clipping, grab chunking, retries and firmware download.
#include <cstring>

#include "sim_fixture.h"

using namespace digivas_test;
using digivas::sim::Faults;
using digivas::sim::ReaderConfig;

namespace {

uint16_t u16(const std::vector<uint8_t>& d, size_t at) { return static_cast<uint16_t>(d[at] | (d[at + 1] << 8)); }

}  // namespace

TEST_F(SimReaderTest, WithoutDeviceObjectEverythingFailsButCloseAndFree) {
  addReaders(1);
  int32_t v = 77, a = 77, b = 77, c = 77, d = 77;
  int32_t levels[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  uint8_t buf[16] = {};
  T_INFO info;
  std::memset(&info, 0xEE, sizeof info);
  T_STATE st;
  std::memset(&st, 0xEE, sizeof st);
  int32_t len = 16;
  EXPECT_FALSE(kvlLib_Open(0));
  EXPECT_FALSE(kvlLib_GetInfo(&info));
  EXPECT_FALSE(kvlLib_GetState(&v));
  EXPECT_FALSE(kvlLib_GetState2(&st));
  EXPECT_FALSE(kvlLib_Grab(buf, &len));
  EXPECT_FALSE(kvlLib_SetSensor(1, 2, 3, 4, 5));
  EXPECT_FALSE(kvlLib_GetSensor(&v, &a, &b, &c, &d));
  EXPECT_FALSE(kvlLib_SetParam(buf, 0, 4));
  EXPECT_FALSE(kvlLib_GetParam(buf, 0, 4));
  EXPECT_FALSE(kvlLib_SetBackLight(levels));
  EXPECT_FALSE(kvlLib_GetBackLight(levels));
  EXPECT_FALSE(kvlLib_SetLed(1, 2));
  EXPECT_FALSE(kvlLib_GetLed(&a, &b));
  EXPECT_TRUE(kvlLib_Close());
  EXPECT_TRUE(kvlLib_Free());
  // Outputs untouched, nothing sent.
  EXPECT_EQ(v, 77);
  EXPECT_EQ(levels[0], 9);
  EXPECT_EQ(+info.tag, 0xEEEEEEEEu);
  EXPECT_EQ(st.fingerState, 0xEE);
  EXPECT_EQ(hostsMade_, 0);
  EXPECT_TRUE(records().empty());

  // A device object without an open reader behaves the same for the reader exports.
  ASSERT_TRUE(kvlLib_Init());
  EXPECT_FALSE(kvlLib_GetState(&v));
  EXPECT_TRUE(kvlLib_Close());
  EXPECT_EQ(countEvents(Event::Control), 0u);
}

TEST_F(SimReaderTest, DevCountMakesTheObjectAndInitKeepsIt) {
  addReaders(2);
  EXPECT_EQ(kvlLib_GetDevCount(), 2);
  EXPECT_EQ(hostsMade_, 1);
  EXPECT_TRUE(kvlLib_Init());
  EXPECT_TRUE(kvlLib_Open(1));
  EXPECT_TRUE(kvlLib_Init());  // leaves the object and its open reader alone
  EXPECT_EQ(hostsMade_, 1);
  int32_t s = -1;
  EXPECT_TRUE(kvlLib_GetState(&s));
  EXPECT_TRUE(kvlLib_Free());
  EXPECT_FALSE(kvlLib_GetState(&s));
  EXPECT_EQ(kvlLib_GetDevCount(), 2);
  EXPECT_EQ(hostsMade_, 2);
}

TEST_F(SimReaderTest, DevCountIsZeroWhenNoHostCanBeMade) {
  digivas::setHostFactory([] { return std::unique_ptr<digivas::usb::Host>(); });
  EXPECT_EQ(kvlLib_GetDevCount(), 0);
  EXPECT_FALSE(kvlLib_Init());
  EXPECT_FALSE(kvlLib_Open(0));
}

TEST_F(SimReaderTest, OpenBeyondTheReadersResetsThePortOnceAndFails) {
  addReaders(2);
  ASSERT_TRUE(kvlLib_Init());
  EXPECT_FALSE(kvlLib_Open(5));
  auto rs = records();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].event, Event::Open);
  EXPECT_EQ(rs[0].device, 5);
  EXPECT_FALSE(rs[0].ok);
  EXPECT_EQ(rs[1].event, Event::HostReset);
  EXPECT_EQ(rs[1].device, 5);
  EXPECT_EQ(rs[2].event, Event::Open);
  EXPECT_FALSE(rs[2].ok);
}

TEST_F(SimReaderTest, OpenRetriesOnceAfterAPortReset) {
  auto r = addReaders(1);
  Faults f;
  f.failOpens = 1;
  r->setFaults(f);
  ASSERT_TRUE(kvlLib_Init());
  EXPECT_TRUE(kvlLib_Open(0x100));  // only the low 8 bits count: reader 0
  auto rs = records();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_FALSE(rs[0].ok);
  EXPECT_EQ(rs[1].event, Event::HostReset);
  EXPECT_TRUE(rs[2].ok);
  EXPECT_EQ(rs[2].device, 0);
}

TEST_F(SimReaderTest, InfoRecordLayout) {
  ReaderConfig cfg;
  cfg.sensorId = 0x1234;
  cfg.rawWidth = 640;
  cfg.rawHeight = 480;
  cfg.maxExposure = 900;
  addReaders(1, cfg);
  ASSERT_TRUE(kvlLib_Init());
  ASSERT_TRUE(kvlLib_Open(0));
  T_INFO info;
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_TRUE(kvlLib_GetInfo(&info));
  static_assert(sizeof(T_INFO) == 31, "T_INFO is 31 bytes");
  static_assert(sizeof(T_STATE) == 13, "T_STATE is 13 bytes");
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&info);
  EXPECT_EQ(p[0], 0x02);
  EXPECT_EQ(p[3], 0x20);
  EXPECT_EQ(+info.tag, 0x20140102u);
  EXPECT_EQ(+info.version, 0x0312);
  EXPECT_EQ(0, std::memcmp(p + 6, reader()->answerInfo().data(), 25));
  EXPECT_EQ(+info.sensorId, 0x1234);
  EXPECT_EQ(+info.rawWidth, 640);
  EXPECT_EQ(+info.rawHeight, 480);
  EXPECT_EQ(+info.maxExposure, 900);
  auto b0 = controls(0xB0);
  ASSERT_EQ(b0.size(), 1u);
  EXPECT_EQ(b0[0].requestType, 0xC0);
  EXPECT_EQ(b0[0].length, 25u);
}

TEST_F(SimReaderTest, InfoWithNullRecordOrFailedRead) {
  ReaderConfig cfg;
  cfg.sensorId = 0x8431;
  T_INFO info = openReader(1, cfg);
  ASSERT_EQ(+info.sensorId, 0x8431);

  // Null record: nothing read, the library's copy (6-bit gains) stays.
  EXPECT_FALSE(kvlLib_GetInfo(nullptr));
  EXPECT_TRUE(controls(0xB0).empty());
  ASSERT_TRUE(kvlLib_SetSensor(300, 20, 20, 20, 20));
  EXPECT_EQ(u16(controls(0xB3).back().data, 2), 0x54);

  // Failed read: header and 25 zero bytes reach the caller; the copy loses its sensor id.
  Faults f;
  f.deadControl = true;
  reader()->setFaults(f);
  std::memset(&info, 0xEE, sizeof info);
  EXPECT_FALSE(kvlLib_GetInfo(&info));
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&info);
  EXPECT_EQ(+info.tag, 0x20140102u);
  EXPECT_EQ(+info.version, 0x0312);
  for (int i = 6; i < 31; ++i) EXPECT_EQ(p[i], 0) << i;
  reader()->setFaults(Faults());
  transcript_->clear();
  ASSERT_TRUE(kvlLib_SetSensor(300, 20, 20, 20, 20));
  EXPECT_EQ(u16(controls(0xB3).back().data, 2), 0x94);
}

TEST_F(SimReaderTest, SensorEncodingPerSensorModel) {
  struct Case {
    uint16_t sensor;
    uint16_t sentGain;
    int readMask;
  } cases[] = {{0x8431, 0x0054, 0x3F}, {0x0000, 0x0094, 0x7F}, {0x2710, 0x0094, 0x7F}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.sensor);
    readers_.clear();
    kvlLib_Free();
    ReaderConfig cfg;
    cfg.sensorId = tc.sensor;
    openReader(1, cfg);
    ASSERT_TRUE(kvlLib_SetSensor(300, 20, 20, 20, 20));
    auto w = controls(0xB3);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].requestType, 0x40);
    ASSERT_EQ(w[0].data.size(), 10u);
    EXPECT_EQ(u16(w[0].data, 0), 0x012C);
    for (int g = 1; g <= 4; ++g) EXPECT_EQ(u16(w[0].data, 2 * g), tc.sentGain);
    int32_t e = -1, g1 = -1, g2 = -1, g3 = -1, g4 = -1;
    ASSERT_TRUE(kvlLib_GetSensor(&e, &g1, &g2, &g3, &g4));
    EXPECT_EQ(e, 300);
    EXPECT_EQ(g1, tc.sentGain & tc.readMask);
    EXPECT_EQ(g4, tc.sentGain & tc.readMask);
    EXPECT_EQ(g1, 20);
  }
}

TEST_F(SimReaderTest, ParameterRangeIsClipped) {
  openReader();
  struct Case {
    int32_t offset;
    int32_t length;
    bool sent;
    uint16_t index;
    uint32_t count;
  } cases[] = {
      {250, 10, true, 250, 6}, {300, 10, true, 44, 10}, {0, 256, true, 0, 256},
      {0, 300, true, 0, 256},  {255, 1, true, 255, 1},  {-10, 5, false, 0, 0},
      {-256, 4, true, 0, 4},   {0, 0, false, 0, 0},     {10, -3, false, 0, 0},
  };
  uint8_t data[300];
  for (int i = 0; i < 300; ++i) data[i] = static_cast<uint8_t>(i);
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.offset << "," << tc.length);
    transcript_->clear();
    EXPECT_EQ(kvlLib_SetParam(data, tc.offset, tc.length), tc.sent);
    uint8_t back[300] = {};
    EXPECT_EQ(kvlLib_GetParam(back, tc.offset, tc.length), tc.sent);
    auto rs = controls(0xB4);
    ASSERT_EQ(rs.size(), tc.sent ? 2u : 0u);
    if (!tc.sent) continue;
    EXPECT_EQ(rs[0].requestType, 0x40);
    EXPECT_EQ(rs[1].requestType, 0xC0);
    for (auto& r : rs) {
      EXPECT_EQ(r.index, tc.index);
      EXPECT_EQ(r.length, tc.count);
      EXPECT_TRUE(r.ok);
    }
    EXPECT_EQ(0, std::memcmp(back, data, tc.count));
  }
  EXPECT_FALSE(kvlLib_SetParam(nullptr, 0, 4));
  EXPECT_FALSE(kvlLib_GetParam(nullptr, 0, 4));
}

TEST_F(SimReaderTest, LightsStateAndTheirZeroFillOnFailure) {
  openReader();
  const int32_t levels[8] = {1, 2, 3, 0x1FF, 5, 6, 7, 63};
  ASSERT_TRUE(kvlLib_SetBackLight(levels));
  auto bl = reader()->backlight();
  EXPECT_EQ(bl[3], 0xFF);
  EXPECT_EQ(bl[7], 63);
  int32_t got[8] = {};
  ASSERT_TRUE(kvlLib_GetBackLight(got));
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[3], 255);
  ASSERT_TRUE(kvlLib_SetLed(0x105, 255));
  int32_t a = 0, b = 0;
  ASSERT_TRUE(kvlLib_GetLed(&a, &b));
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 255);
  reader()->setFingerState(2);
  int32_t s = -1;
  ASSERT_TRUE(kvlLib_GetState(&s));
  EXPECT_EQ(s, 2);
  T_STATE st;
  ASSERT_TRUE(kvlLib_GetState2(&st));
  EXPECT_EQ(st.fingerState, 2);
  EXPECT_EQ(st.reserved[0], 0x11);
  auto b1 = controls(0xB1);
  ASSERT_EQ(b1.size(), 2u);
  EXPECT_EQ(b1[0].length, 1u);
  EXPECT_EQ(b1[1].length, 13u);

  // A dead control endpoint: false, and the reading exports still write zeros.
  Faults f;
  f.deadControl = true;
  reader()->setFaults(f);
  EXPECT_FALSE(kvlLib_GetBackLight(got));
  for (int32_t v : got) EXPECT_EQ(v, 0);
  a = b = 9;
  EXPECT_FALSE(kvlLib_GetLed(&a, &b));
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  s = 9;
  EXPECT_FALSE(kvlLib_GetState(&s));
  EXPECT_EQ(s, 0);
  std::memset(&st, 0xEE, sizeof st);
  EXPECT_FALSE(kvlLib_GetState2(&st));
  EXPECT_EQ(st.fingerState, 0);
  EXPECT_EQ(st.reserved[11], 0);
  int32_t e = 9, g1 = 9, g2 = 9, g3 = 9, g4 = 9;
  EXPECT_FALSE(kvlLib_GetSensor(&e, &g1, &g2, &g3, &g4));
  EXPECT_EQ(e, 0);
  EXPECT_EQ(g4, 0);
  // Null outputs are refused without a transfer.
  transcript_->clear();
  EXPECT_FALSE(kvlLib_GetState(nullptr));
  EXPECT_FALSE(kvlLib_GetState2(nullptr));
  EXPECT_FALSE(kvlLib_GetLed(&a, nullptr));
  EXPECT_FALSE(kvlLib_GetSensor(&e, &g1, nullptr, &g3, &g4));
  EXPECT_FALSE(kvlLib_SetBackLight(nullptr));
  EXPECT_TRUE(records().empty());
}

TEST(ImageChunks, Arithmetic) {
  struct Case {
    size_t length;
    std::vector<size_t> chunks;
  } cases[] = {
      {307200, std::vector<size_t>(8, 38400)},
      {76800, {38400, 38400}},
      {1310720, std::vector<size_t>(8, 163840)},
      {1, {1}},
      {5, {2, 2, 1}},
      {7, {3, 3, 1}},
      {0, {}},
  };
  for (const Case& tc : cases) EXPECT_EQ(digivas::imageChunks(tc.length), tc.chunks) << tc.length;
  auto c = digivas::imageChunks(76801);
  ASSERT_EQ(c.size(), 9u);
  EXPECT_EQ(c[0], 9600u);
  EXPECT_EQ(c[8], 1u);
}

TEST_F(SimReaderTest, GrabQueuesEveryReadBeforeTheStartRequest) {
  ReaderConfig cfg;
  cfg.rawWidth = 641;  // 641 x 120 = 76,920 bytes: eight reads of 9,615
  cfg.rawHeight = 120;
  openReader(1, cfg);
  std::vector<uint8_t> image(76801, 0);
  struct Case {
    int32_t length;
    size_t reads;
    bool ok;
  } cases[] = {{76920, 8, true}, {76801, 9, true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.length);
    transcript_->clear();
    image.assign(tc.length, 0);
    EXPECT_EQ(kvlLib_Grab(image.data(), &tc.length), tc.ok);
    auto rs = records();
    // First attempt: every read queued, then the start request, then the waits.
    size_t begins = 0, firstStart = rs.size();
    for (size_t i = 0; i < rs.size(); ++i) {
      if (rs[i].event == Event::Control && rs[i].request == 0xB2) {
        firstStart = i;
        break;
      }
      if (rs[i].event == Event::BulkBegin) {
        ++begins;
        EXPECT_EQ(rs[i].value, 0x86);
      }
    }
    EXPECT_EQ(begins, tc.reads);
    ASSERT_LT(firstStart, rs.size());
    EXPECT_EQ(rs[firstStart].requestType, 0xC0);
    EXPECT_EQ(rs[firstStart].length, 8u);
  }
  EXPECT_EQ(reader()->picturesTaken(), 2u);
}

TEST_F(SimReaderTest, GrabRetriesAndDownloadsFirmwareAfterSecondAndThirdFailure) {
  openReader();
  std::vector<uint8_t> image(76800);
  const int32_t len = 76800;
  struct Case {
    int failGrabs;
    bool ok;
    int downloads;
  } cases[] = {{0, true, 0}, {1, true, 0}, {2, true, 1}, {3, false, 2}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.failGrabs);
    transcript_->clear();
    Faults f;
    f.failGrabs = tc.failGrabs;
    reader()->setFaults(f);
    const int before = reader()->firmwareDownloads();
    EXPECT_EQ(kvlLib_Grab(image.data(), &len), tc.ok);
    EXPECT_EQ(reader()->firmwareDownloads() - before, tc.downloads);
    EXPECT_EQ(controls(0xB2).size(), static_cast<size_t>(std::min(tc.failGrabs + 1, 3)));
    // Each download: hold the CPU, 128 chunks of 64 bytes, release; then a port reset.
    EXPECT_EQ(controls(0xA0).size(), static_cast<size_t>(130 * tc.downloads));
    EXPECT_EQ(countEvents(Event::PortReset), static_cast<size_t>(tc.downloads));
  }
  EXPECT_EQ(reader()->firmwareRam(), testFirmware());
}

TEST_F(SimReaderTest, FirmwareDownloadSequence) {
  auto r = addReaders(1);
  Faults f;
  f.firmwareNeeded = true;
  r->setFaults(f);
  r->setExpectedFirmware(testFirmware());
  ASSERT_TRUE(kvlLib_Init());
  ASSERT_TRUE(kvlLib_Open(0));
  std::vector<uint8_t> image(76800);
  const int32_t len = 76800;
  // Attempts 1 and 2 find no program, the download after attempt 2 loads it, attempt 3 reads.
  EXPECT_TRUE(kvlLib_Grab(image.data(), &len));
  EXPECT_TRUE(r->programRunning());
  auto a0 = controls(0xA0);
  ASSERT_EQ(a0.size(), 130u);
  EXPECT_EQ(a0[0].value, 0xE600);
  ASSERT_EQ(a0[0].data.size(), 1u);
  EXPECT_EQ(a0[0].data[0], 1);
  for (int k = 0; k < 128; ++k) {
    EXPECT_EQ(a0[1 + k].value, 64 * k);
    EXPECT_EQ(a0[1 + k].length, 64u);
    EXPECT_EQ(a0[1 + k].requestType, 0x40);
  }
  EXPECT_EQ(a0[129].value, 0xE600);
  EXPECT_EQ(a0[129].data[0], 0);
  auto rs = records();
  EXPECT_EQ(rs.back().event, Event::BulkFinish);
  EXPECT_EQ(countEvents(Event::PortReset), 1u);
}

TEST_F(SimReaderTest, FirmwareDownloadStopsAtItsFirstFailedTransfer) {
  openReader();
  Faults f;
  f.deadControl = true;
  reader()->setFaults(f);
  const int64_t start = clock().nowMicros();
  std::vector<uint8_t> image(76800);
  const int32_t len = 76800;
  EXPECT_FALSE(kvlLib_Grab(image.data(), &len));
  // Three start requests and one download request per download, each costing the 10 s
  // control time-out, plus the 1 s wait of each attempt's first read.
  EXPECT_EQ(controls(0xA0).size(), 2u);
  EXPECT_EQ(controls(0xB2).size(), 3u);
  EXPECT_EQ(clock().nowMicros() - start, int64_t(5 * 10000 + 3 * 1000) * 1000);
}

namespace {

// A device whose control transfer number `failAt` (0-based) fails; it records the rest.
class FailingControlDevice final : public digivas::usb::Device {
 public:
  explicit FailingControlDevice(int failAt) : failAt_(failAt) {}
  bool hasControlEndpoint() override { return true; }
  bool controlTransfer(uint8_t, uint8_t request, uint16_t value, uint16_t, uint8_t* data, uint16_t length,
                       int) override {
    const bool ok = count_++ != failAt_;
    sent.push_back({request, value, length == 1 ? data[0] : -1, ok});
    return ok;
  }
  std::vector<digivas::usb::Endpoint> endpoints() override { return {}; }
  digivas::usb::TransferId beginBulkIn(uint8_t, uint8_t*, size_t) override { return -1; }
  bool waitTransfer(digivas::usb::TransferId, int) override { return false; }
  void abortEndpoint(uint8_t) override {}
  size_t finishTransfer(digivas::usb::TransferId) override { return 0; }
  bool resetPort() override {
    ++resets;
    return true;
  }
  struct Sent {
    uint8_t request;
    uint16_t value;
    int byte;  // the data byte of a one-byte transfer, else -1
    bool ok;
  };
  std::vector<Sent> sent;
  int resets = 0;

 private:
  int failAt_;
  int count_ = 0;
};

}  // namespace

// A failed chunk ends the download, but a CPU that was held is always released again.
TEST(FirmwareDownload, ReleaseFollowsEverySuccessfulHold) {
  struct Case {
    int failAt;        // control transfer that fails: 0 the hold, 1 + k chunk k
    size_t transfers;  // transfers sent
    bool released;
  } cases[] = {{0, 1, false}, {1, 3, true}, {60, 62, true}, {128, 130, true}, {-1, 130, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    FailingControlDevice dev(c.failAt);
    digivas::DownloadFirmware(dev, testFirmware());
    ASSERT_EQ(dev.sent.size(), c.transfers);
    EXPECT_EQ(dev.sent.front().value, 0xE600);
    EXPECT_EQ(dev.sent.front().byte, 1);
    const auto& last = dev.sent.back();
    EXPECT_EQ(last.value == 0xE600 && last.byte == 0, c.released);
    EXPECT_EQ(dev.resets, 1);
  }
}

TEST_F(SimReaderTest, WithoutAFirmwareImageOnlyThePortIsReset) {
  openReader();
  digivas::setDeviceFirmware({});
  setenv("SENTROVA_VEIN_FIRMWARE", "/nonexistent/DigivasFirmware.bin", 1);
  Faults f;
  f.failGrabs = 3;
  reader()->setFaults(f);
  std::vector<uint8_t> image(76800);
  const int32_t len = 76800;
  EXPECT_FALSE(kvlLib_Grab(image.data(), &len));
  EXPECT_TRUE(controls(0xA0).empty());
  EXPECT_EQ(countEvents(Event::PortReset), 2u);
  unsetenv("SENTROVA_VEIN_FIRMWARE");
}

TEST_F(SimReaderTest, ShortImageCountsAsAFailure) {
  openReader();
  Faults f;
  f.shortGrabs = 1;
  f.shortBy = 100;
  reader()->setFaults(f);
  std::vector<uint8_t> image(76800);
  const int32_t len = 76800;
  EXPECT_TRUE(kvlLib_Grab(image.data(), &len));
  EXPECT_EQ(controls(0xB2).size(), 2u);
  EXPECT_EQ(countEvents(Event::BulkAbort), 0u);  // the short read completed; the second had all

  // An image longer than the reader's: the extra read times out and is aborted.
  transcript_->clear();
  std::vector<uint8_t> big(76800 * 2);
  const int32_t bigLen = 76800 * 2;
  EXPECT_FALSE(kvlLib_Grab(big.data(), &bigLen));
  EXPECT_EQ(countEvents(Event::BulkAbort), 3u);
}

TEST_F(SimReaderTest, GrabRefusesBadArgumentsWithoutTransfers) {
  openReader();
  std::vector<uint8_t> image(16);
  const int32_t zero = 0, negative = -5, len = 16;
  EXPECT_FALSE(kvlLib_Grab(image.data(), &zero));
  EXPECT_FALSE(kvlLib_Grab(image.data(), &negative));
  EXPECT_FALSE(kvlLib_Grab(nullptr, &len));
  EXPECT_FALSE(kvlLib_Grab(image.data(), nullptr));
  EXPECT_TRUE(records().empty());
}

TEST_F(SimReaderTest, AbortFlagStopsGrabsUntilTheNextOpen) {
  openReader();
  std::vector<uint8_t> image(76800);
  const int32_t len = 76800;
  kvlLib_SetAbort(1);
  EXPECT_FALSE(kvlLib_Grab(image.data(), &len));
  EXPECT_TRUE(records().empty());
  ASSERT_TRUE(kvlLib_Open(0));
  EXPECT_TRUE(kvlLib_Grab(image.data(), &len));
}

TEST_F(SimReaderTest, SimulatedReaderRefusesMalformedRequests) {
  auto r = addReaders(1);
  digivas::sim::SimulatedHost host({r}, transcript_);
  auto dev = host.open(0);
  ASSERT_TRUE(dev);
  uint8_t buf[300] = {};
  struct Case {
    uint8_t type, request;
    uint16_t value, index, length;
    bool ok;
  } cases[] = {
      {0xC0, 0xB0, 0, 0, 25, true},       {0xC1, 0xB0, 0, 0, 25, false},  {0x40, 0xB0, 0, 0, 25, false},
      {0xC0, 0xB0, 0, 0, 24, false},      {0xC0, 0xB0, 1, 0, 25, false},  {0xC0, 0xB0, 0, 1, 25, false},
      {0xC0, 0xB1, 0, 0, 2, false},       {0xC0, 0xB1, 0, 0, 13, true},   {0xC0, 0xB3, 0, 0, 9, false},
      {0xC0, 0xB4, 0, 250, 6, true},      {0xC0, 0xB4, 0, 250, 7, false}, {0xC0, 0xB4, 0, 256, 1, false},
      {0x40, 0xB5, 0, 0, 8, true},        {0x40, 0xB6, 0, 0, 3, false},   {0xC0, 0xB7, 0, 0, 1, false},
      {0x40, 0xA0, 0x0000, 0, 64, false},  // program RAM only while the CPU is held
  };
  for (const Case& tc : cases)
    EXPECT_EQ(dev->controlTransfer(tc.type, tc.request, tc.value, tc.index, buf, tc.length, 10), tc.ok)
        << std::hex << int(tc.request) << " type " << int(tc.type) << " len " << std::dec << tc.length;
  // Reads queued after the start request get nothing.
  ASSERT_TRUE(dev->controlTransfer(0xC0, 0xB2, 0, 0, buf, 8, 10));
  std::vector<uint8_t> image(76800);
  auto id = dev->beginBulkIn(0x86, image.data(), image.size());
  ASSERT_GE(id, 0);
  EXPECT_FALSE(dev->waitTransfer(id, 1000));
  dev->abortEndpoint(0x86);
  EXPECT_EQ(dev->finishTransfer(id), 0u);
  EXPECT_LT(dev->beginBulkIn(0x82, image.data(), 10), 0);  // not the bulk-in endpoint
}
