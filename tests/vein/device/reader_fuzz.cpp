// Fuzzes the reader protocol and the capture with arbitrary device behaviour: every control
// transfer, bulk completion and byte count comes from the input. Nothing may read or write
// past a buffer, whatever the reader answers.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "DigivasDevice.h"
#include "capture.h"
#include "platform/clock.h"
#include "reader.h"

namespace {

class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool empty() const { return pos_ >= n_; }
  uint8_t byte() { return pos_ < n_ ? d_[pos_++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

class FuzzDevice final : public digivas::usb::Device {
 public:
  explicit FuzzDevice(Input& in) : in_(in) {}
  bool hasControlEndpoint() override { return !in_.empty(); }
  bool controlTransfer(uint8_t type, uint8_t, uint16_t, uint16_t, uint8_t* data, uint16_t length, int) override {
    if (in_.empty() || (in_.byte() & 1) == 0) return false;
    if (type & 0x80)
      for (uint16_t i = 0; i < length; ++i) data[i] = in_.byte();
    return true;
  }
  std::vector<digivas::usb::Endpoint> endpoints() override {
    std::vector<digivas::usb::Endpoint> eps;
    int n = in_.byte() % 5;
    for (int i = 0; i < n; ++i) {
      uint8_t b = in_.byte();
      eps.push_back({b, static_cast<digivas::usb::TransferType>(b & 3), (b & 0x80) != 0, 512});
    }
    return eps;
  }
  digivas::usb::TransferId beginBulkIn(uint8_t, uint8_t* buffer, size_t length) override {
    if (in_.empty() || in_.byte() == 0xFF) return -1;
    xfers_.push_back({buffer, length, 0, false});
    return static_cast<digivas::usb::TransferId>(xfers_.size() - 1);
  }
  bool waitTransfer(digivas::usb::TransferId id, int) override {
    auto& x = xfers_.at(static_cast<size_t>(id));
    if (in_.empty() || (in_.byte() & 1) == 0) return false;
    // A completed read never brings more than it asked for.
    size_t n = in_.byte() & 1 ? x.length : std::min<size_t>(x.length, in_.u32());
    std::memset(x.buffer, in_.byte(), n);
    x.received = n;
    x.done = true;
    return true;
  }
  void abortEndpoint(uint8_t) override {}
  size_t finishTransfer(digivas::usb::TransferId id) override { return xfers_.at(static_cast<size_t>(id)).received; }
  bool resetPort() override { return true; }

 private:
  struct Xfer {
    uint8_t* buffer;
    size_t length;
    size_t received;
    bool done;
  };
  Input& in_;
  std::vector<Xfer> xfers_;
};

class FuzzHost final : public digivas::usb::Host {
 public:
  explicit FuzzHost(Input& in) : in_(in) {}
  int deviceCount() override { return in_.byte(); }
  std::unique_ptr<digivas::usb::Device> open(int) override { return std::make_unique<FuzzDevice>(in_); }
  bool resetPort(int) override { return true; }

 private:
  Input& in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::FakeClock clock;
  platform::setClockSource(&clock);
  Input in(data, size);
  digivas::setHostFactory([&in] { return std::make_unique<FuzzHost>(in); });
  digivas::setDeviceFirmware(std::vector<uint8_t>(digivas::kFirmwareSize, 0x5A));
  kvlLib_Free();
  kvlLib_Init();
  kvlLib_GetDevCount();
  kvlLib_Open(0);

  T_INFO info{};
  kvlLib_GetInfo(&info);
  T_STATE st;
  kvlLib_GetState2(&st);
  int32_t e, g1, g2, g3, g4;
  kvlLib_GetSensor(&e, &g1, &g2, &g3, &g4);
  uint8_t params[256];
  kvlLib_GetParam(params, static_cast<int32_t>(in.u32()), static_cast<int32_t>(in.u32() % 1024));

  // A grab of a fuzzed length up to 2 MB.
  std::vector<uint8_t> raw((in.u32() % (2u << 20)) + 1);
  const int32_t len = static_cast<int32_t>(raw.size());
  kvlLib_Grab(raw.data(), &len);

  std::vector<uint8_t> image(KVL_IMAGE_SIZE, 0);
  int32_t state = 0, row = 0;
  digivas::CaptureFingerImage(&state, &row, image.data(), info);
  float share = 0, coherence = 0;
  digivas::CheckImageQuality(&share, &coherence, image.data(), 240, 320, 0.06f, 0.13f);

  kvlLib_Free();
  digivas::setHostFactory({});
  digivas::setDeviceFirmware({});
  platform::setClockSource(nullptr);
  return 0;
}
