#pragma once
// Simulated finger-vein reader. It speaks the reader's vendor protocol strictly: a request with
// a wrong request type, value, index or length is refused (stalled). It holds the sensor
// registers, the lights, the 256-byte parameter memory and the controller's program RAM, and
// serves one raw picture on bulk-in per start request, only into reads queued before that
// request. Faults can be injected, and every transfer is written to a transcript. Waits run on
// platform::sleepMillis, so a test's fake clock makes time-outs free.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/image_source.h"
#include "usb/usb.h"

namespace digivas {
namespace sim {

enum class Event {
  Count,       // host counted readers
  Open,        // host opened reader `device` (ok)
  Close,       // device closed
  HostReset,   // host reset the port of reader `device` without an open handle
  Control,     // control transfer: requestType, request, value, index, length, ok, data (out)
  BulkBegin,   // read queued: endpoint (value), length, id, ok
  BulkWait,    // wait: id, ok (completed in time), length = time-out
  BulkAbort,   // endpoint (value)
  BulkFinish,  // id, actual bytes
  PortReset,   // parent port of the open device reset
};

struct Record {
  Event event = Event::Control;
  int device = -1;
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint32_t length = 0;
  bool ok = false;
  int id = -1;
  uint32_t actual = 0;
  std::vector<uint8_t> data;  // bytes sent (out) or answered (in)
};

// One transcript shared by a host and its readers.
class Transcript {
 public:
  void add(Record r);
  std::vector<Record> records() const;
  void clear();
  // Compact text of each record (for failure messages).
  static std::string describe(const Record& r);

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

struct ReaderConfig {
  uint16_t sensorId = 0x8431;
  uint16_t rawWidth = 320;
  uint16_t rawHeight = 240;
  uint16_t maxExposure = 1023;
  uint8_t bulkInEndpoint = 0x86;
  bool hasBulkIn = true;
  bool hasControl = true;
};

struct Faults {
  int failGrabs = 0;   // the next n start requests stream nothing
  int shortGrabs = 0;  // the next n start requests stream an image shortened by shortBy bytes
  size_t shortBy = 1;
  bool deadControl = false;     // every control transfer runs into its time-out
  bool firmwareNeeded = false;  // the controller has no program: only firmware downloads are answered
  int failOpens = 0;            // the next n opens fail
};

class SimulatedReader {
 public:
  explicit SimulatedReader(ReaderConfig config = ReaderConfig(), std::unique_ptr<FingerImageSource> source = nullptr);

  // ---- test controls ----
  // The finger state answered to request 0xB1: each step (state, reads) holds for that many
  // state reads (reads <= 0: for ever); after the last step its state stays.
  void setFingerScript(std::vector<std::pair<int, int>> steps);
  void setFingerState(int state) { setFingerScript({{state, 0}}); }
  void setFaults(const Faults& f);
  Faults faults() const;
  void setImageSource(std::unique_ptr<FingerImageSource> source);
  // The program the controller must receive to run (empty: any complete download).
  void setExpectedFirmware(std::vector<uint8_t> image);
  void setTranscript(std::shared_ptr<Transcript> t);
  std::shared_ptr<Transcript> transcript() const;

  // ---- observed state ----
  std::array<uint16_t, 5> sensorRegisters() const;  // exposure, gain 1..4 as written
  std::array<uint8_t, 8> backlight() const;
  std::array<uint8_t, 2> led() const;
  std::array<uint8_t, 256> paramMemory() const;
  std::vector<uint8_t> firmwareRam() const;
  bool programRunning() const;
  int firmwareDownloads() const;  // completed downloads (CPU released after a full image)
  uint64_t picturesTaken() const;
  std::vector<uint8_t> answerInfo() const;  // the 25 bytes of request 0xB0
  // The settings the next picture would be taken with.
  SensorSettings currentSettings() const;

  // ---- device side, used by the simulated host ----
  bool control(int device, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
               uint16_t length, int timeoutMs);
  bool hasControl() const { return config_.hasControl; }
  std::vector<usb::Endpoint> endpoints() const;
  usb::TransferId beginBulkIn(int device, uint8_t endpoint, uint8_t* buffer, size_t length);
  bool waitTransfer(int device, usb::TransferId id, int timeoutMs);
  void abortEndpoint(int device, uint8_t endpoint);
  size_t finishTransfer(int device, usb::TransferId id);
  bool resetPort(int device);
  bool tryOpen();  // consumes a failOpens fault

 private:
  struct Pending {
    uint8_t* buffer = nullptr;
    size_t length = 0;
    size_t received = 0;
    bool done = false;
  };
  bool handle(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length);
  int nextFingerState();
  void startPicture();
  void record(Record r);

  mutable std::mutex mu_;
  ReaderConfig config_;
  std::unique_ptr<FingerImageSource> source_;
  std::shared_ptr<Transcript> transcript_;
  Faults faults_;
  std::vector<std::pair<int, int>> script_;
  size_t scriptPos_ = 0;
  int scriptReads_ = 0;
  int lastState_ = 0;
  std::array<uint16_t, 5> sensor_{};
  std::array<uint8_t, 8> backlight_{};
  std::array<uint8_t, 2> led_{};
  std::array<uint8_t, 256> params_{};
  std::vector<uint8_t> ram_;
  std::vector<bool> written_;
  std::vector<uint8_t> expectedFirmware_;
  bool cpuHeld_ = false;
  bool running_ = true;
  int downloads_ = 0;
  uint64_t pictures_ = 0;
  std::map<usb::TransferId, Pending> pending_;
  usb::TransferId nextId_ = 1;
  std::vector<uint8_t> picture_;
};

// A host with a fixed set of simulated readers.
class SimulatedHost final : public usb::Host {
 public:
  explicit SimulatedHost(std::vector<std::shared_ptr<SimulatedReader>> readers,
                         std::shared_ptr<Transcript> transcript = nullptr);
  int deviceCount() override;
  std::unique_ptr<usb::Device> open(int index) override;
  bool resetPort(int index) override;
  std::shared_ptr<Transcript> transcript() const { return transcript_; }

 private:
  std::vector<std::shared_ptr<SimulatedReader>> readers_;
  std::shared_ptr<Transcript> transcript_;
};

}  // namespace sim
}  // namespace digivas
