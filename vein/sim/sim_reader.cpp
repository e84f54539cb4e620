#include "sim/sim_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"

namespace digivas {
namespace sim {

namespace {
constexpr size_t kRamSize = 8192;
constexpr uint16_t kCpuControl = 0xE600;

const char* eventName(Event e) {
  switch (e) {
    case Event::Count:
      return "count";
    case Event::Open:
      return "open";
    case Event::Close:
      return "close";
    case Event::HostReset:
      return "host-reset";
    case Event::Control:
      return "control";
    case Event::BulkBegin:
      return "bulk-begin";
    case Event::BulkWait:
      return "bulk-wait";
    case Event::BulkAbort:
      return "bulk-abort";
    case Event::BulkFinish:
      return "bulk-finish";
    case Event::PortReset:
      return "port-reset";
  }
  return "?";
}
}  // namespace

// ---------------------------------------------------------------- transcript

void Transcript::add(Record r) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.push_back(std::move(r));
}

std::vector<Record> Transcript::records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

void Transcript::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  records_.clear();
}

std::string Transcript::describe(const Record& r) {
  char buf[160];
  if (r.event == Event::Control) {
    std::snprintf(buf, sizeof buf, "control type=%02X req=%02X value=%04X index=%u len=%u %s", r.requestType, r.request,
                  r.value, r.index, r.length, r.ok ? "ok" : "FAIL");
  } else {
    std::snprintf(buf, sizeof buf, "%s dev=%d value=%04X len=%u id=%d actual=%u %s", eventName(r.event), r.device,
                  r.value, r.length, r.id, r.actual, r.ok ? "ok" : "FAIL");
  }
  return buf;
}

// ---------------------------------------------------------------- reader

SimulatedReader::SimulatedReader(ReaderConfig config, std::unique_ptr<FingerImageSource> source)
    : config_(config),
      source_(source ? std::move(source) : makeDefaultImageSource()),
      transcript_(std::make_shared<Transcript>()),
      ram_(kRamSize, 0),
      written_(kRamSize, false) {}

void SimulatedReader::setFingerScript(std::vector<std::pair<int, int>> steps) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(steps);
  scriptPos_ = 0;
  scriptReads_ = 0;
}

void SimulatedReader::setFaults(const Faults& f) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_ = f;
  if (f.firmwareNeeded) running_ = false;
}

Faults SimulatedReader::faults() const {
  std::lock_guard<std::mutex> lock(mu_);
  return faults_;
}

void SimulatedReader::setImageSource(std::unique_ptr<FingerImageSource> source) {
  std::lock_guard<std::mutex> lock(mu_);
  source_ = source ? std::move(source) : makeDefaultImageSource();
}

void SimulatedReader::setExpectedFirmware(std::vector<uint8_t> image) {
  std::lock_guard<std::mutex> lock(mu_);
  expectedFirmware_ = std::move(image);
}

void SimulatedReader::setTranscript(std::shared_ptr<Transcript> t) {
  std::lock_guard<std::mutex> lock(mu_);
  transcript_ = t ? std::move(t) : std::make_shared<Transcript>();
}

std::shared_ptr<Transcript> SimulatedReader::transcript() const {
  std::lock_guard<std::mutex> lock(mu_);
  return transcript_;
}

std::array<uint16_t, 5> SimulatedReader::sensorRegisters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sensor_;
}
std::array<uint8_t, 8> SimulatedReader::backlight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return backlight_;
}
std::array<uint8_t, 2> SimulatedReader::led() const {
  std::lock_guard<std::mutex> lock(mu_);
  return led_;
}
std::array<uint8_t, 256> SimulatedReader::paramMemory() const {
  std::lock_guard<std::mutex> lock(mu_);
  return params_;
}
std::vector<uint8_t> SimulatedReader::firmwareRam() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ram_;
}
bool SimulatedReader::programRunning() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}
int SimulatedReader::firmwareDownloads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return downloads_;
}
uint64_t SimulatedReader::picturesTaken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pictures_;
}

std::vector<uint8_t> SimulatedReader::answerInfo() const {
  // Bytes 6..30 of the information record: 14 identification bytes, sensor id, one byte,
  // raw width, raw height, maximum exposure, two bytes.
  std::vector<uint8_t> a(25, 0);
  std::memcpy(a.data(), "KVLSIM-READER1", 14);
  auto put16 = [&](size_t at, uint16_t v) {
    a[at] = static_cast<uint8_t>(v & 0xFF);
    a[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  put16(14, config_.sensorId);
  a[16] = 0x01;
  put16(17, config_.rawWidth);
  put16(19, config_.rawHeight);
  put16(21, config_.maxExposure);
  a[23] = 0x5A;
  a[24] = 0xA5;
  return a;
}

SensorSettings SimulatedReader::currentSettings() const {
  SensorSettings s;
  const uint16_t mask = config_.sensorId == 0x8431 ? 0x3F : 0x7F;
  s.exposure = sensor_[0];
  for (int i = 0; i < 4; ++i) s.gain[i] = sensor_[i + 1] & mask;
  std::memcpy(s.backlight, backlight_.data(), 8);
  std::memcpy(s.led, led_.data(), 2);
  s.fingerState = lastState_;
  s.grabIndex = pictures_;
  return s;
}

void SimulatedReader::record(Record r) {
  if (transcript_) transcript_->add(std::move(r));
}

int SimulatedReader::nextFingerState() {
  int state = 0;
  if (!script_.empty()) {
    const auto& step = script_[scriptPos_];
    state = step.first;
    ++scriptReads_;
    if (step.second > 0 && scriptReads_ >= step.second && scriptPos_ + 1 < script_.size()) {
      ++scriptPos_;
      scriptReads_ = 0;
    }
  }
  if (state == 3 && lastState_ != 3 && source_) source_->onFingerPlaced();
  lastState_ = state;
  return state;
}

void SimulatedReader::startPicture() {
  if (faults_.failGrabs > 0) {
    --faults_.failGrabs;
    return;
  }
  const size_t w = config_.rawWidth, h = config_.rawHeight;
  picture_.assign(w * h, 0);
  if (source_ && w > 0 && h > 0)
    source_->render(picture_.data(), static_cast<int>(w), static_cast<int>(h), currentSettings(), lastState_ != 0);
  ++pictures_;
  size_t size = picture_.size();
  if (faults_.shortGrabs > 0) {
    --faults_.shortGrabs;
    size = size > faults_.shortBy ? size - faults_.shortBy : 0;
  }
  // Stream into the reads that are queued now, in queue order; a read that the stream ends
  // inside completes short, reads after it get nothing and stay pending.
  size_t pos = 0;
  for (auto& [id, p] : pending_) {
    if (p.done) continue;
    if (pos >= size) break;
    size_t n = std::min(p.length - p.received, size - pos);
    std::memcpy(p.buffer + p.received, picture_.data() + pos, n);
    p.received += n;
    pos += n;
    p.done = true;  // full, or ended by a short packet
  }
}

bool SimulatedReader::handle(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                             uint16_t length) {
  const bool in = type == usb::kVendorIn;
  const bool out = type == usb::kVendorOut;
  if (!in && !out) return false;
  if (length > 0 && data == nullptr) return false;

  if (request == 0xA0) {
    // Firmware download: answered by the controller itself, also without a program.
    if (!out || index != 0) return false;
    if (value == kCpuControl) {
      if (length != 1) return false;
      if (data[0] == 0x01) {
        cpuHeld_ = true;
        running_ = false;
        std::fill(written_.begin(), written_.end(), false);
        return true;
      }
      if (data[0] == 0x00) {
        if (!cpuHeld_) return true;
        cpuHeld_ = false;
        bool complete = std::all_of(written_.begin(), written_.end(), [](bool b) { return b; });
        bool right = expectedFirmware_.empty() || expectedFirmware_ == ram_;
        if (complete && right) {
          running_ = true;
          faults_.firmwareNeeded = false;
          ++downloads_;
        }
        return true;
      }
      return false;
    }
    if (!cpuHeld_ || length == 0 || length > 64 || value % 64 != 0 || size_t(value) + length > kRamSize) return false;
    std::memcpy(ram_.data() + value, data, length);
    std::fill(written_.begin() + value, written_.begin() + value + length, true);
    return true;
  }

  if (!running_ || faults_.firmwareNeeded) return false;  // no program: vendor requests unknown

  switch (request) {
    case 0xB0: {
      if (!in || value != 0 || index != 0 || length != 25) return false;
      auto a = answerInfo();
      std::memcpy(data, a.data(), 25);
      return true;
    }
    case 0xB1: {
      if (!in || value != 0 || index != 0 || (length != 1 && length != 13)) return false;
      data[0] = static_cast<uint8_t>(nextFingerState());
      for (int i = 1; i < length; ++i) data[i] = static_cast<uint8_t>(0x10 + i);
      return true;
    }
    case 0xB2: {
      if (!in || value != 0 || index != 0 || length != 8) return false;
      std::memset(data, 0, 8);
      startPicture();
      return true;
    }
    case 0xB3: {
      if (value != 0 || index != 0 || length != 10) return false;
      for (int i = 0; i < 5; ++i) {
        if (out)
          sensor_[i] = static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        else {
          data[2 * i] = static_cast<uint8_t>(sensor_[i] & 0xFF);
          data[2 * i + 1] = static_cast<uint8_t>(sensor_[i] >> 8);
        }
      }
      return true;
    }
    case 0xB4: {
      if (value != 0 || index > 255 || length < 1 || length > 256 || index + length > 256) return false;
      if (out)
        std::memcpy(params_.data() + index, data, length);
      else
        std::memcpy(data, params_.data() + index, length);
      return true;
    }
    case 0xB5: {
      if (value != 0 || index != 0 || length != 8) return false;
      if (out)
        std::memcpy(backlight_.data(), data, 8);
      else
        std::memcpy(data, backlight_.data(), 8);
      return true;
    }
    case 0xB6: {
      if (value != 0 || index != 0 || length != 2) return false;
      if (out)
        std::memcpy(led_.data(), data, 2);
      else
        std::memcpy(data, led_.data(), 2);
      return true;
    }
    default:
      return false;
  }
}

bool SimulatedReader::control(int device, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                              uint8_t* data, uint16_t length, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  Record r;
  r.event = Event::Control;
  r.device = device;
  r.requestType = requestType;
  r.request = request;
  r.value = value;
  r.index = index;
  r.length = length;
  if (!config_.hasControl || faults_.deadControl) {
    r.ok = false;
    record(std::move(r));
    lock.unlock();
    platform::sleepMillis(timeoutMs);  // the transfer runs into its time-out
    return false;
  }
  if (requestType == usb::kVendorOut && data != nullptr) r.data.assign(data, data + length);
  r.ok = handle(requestType, request, value, index, data, length);
  if (r.ok && requestType == usb::kVendorIn && data != nullptr) r.data.assign(data, data + length);
  bool ok = r.ok;
  record(std::move(r));
  return ok;
}

std::vector<usb::Endpoint> SimulatedReader::endpoints() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<usb::Endpoint> eps;
  if (config_.hasControl) eps.push_back({0x00, usb::TransferType::Control, false, 64});
  eps.push_back({0x02, usb::TransferType::Bulk, false, 512});
  if (config_.hasBulkIn) eps.push_back({config_.bulkInEndpoint, usb::TransferType::Bulk, true, 512});
  return eps;
}

usb::TransferId SimulatedReader::beginBulkIn(int device, uint8_t endpoint, uint8_t* buffer, size_t length) {
  std::lock_guard<std::mutex> lock(mu_);
  Record r;
  r.event = Event::BulkBegin;
  r.device = device;
  r.value = endpoint;
  r.length = static_cast<uint32_t>(length);
  if (!config_.hasBulkIn || endpoint != config_.bulkInEndpoint || buffer == nullptr || length == 0) {
    r.ok = false;
    record(std::move(r));
    return -1;
  }
  usb::TransferId id = nextId_++;
  pending_[id] = Pending{buffer, length, 0, false};
  r.ok = true;
  r.id = id;
  record(std::move(r));
  return id;
}

bool SimulatedReader::waitTransfer(int device, usb::TransferId id, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  Record r;
  r.event = Event::BulkWait;
  r.device = device;
  r.id = id;
  r.length = static_cast<uint32_t>(timeoutMs);
  auto it = pending_.find(id);
  r.ok = it != pending_.end() && it->second.done;
  bool ok = r.ok;
  bool known = it != pending_.end();
  record(std::move(r));
  if (!ok && known) {
    lock.unlock();
    platform::sleepMillis(timeoutMs);
  }
  return ok;
}

void SimulatedReader::abortEndpoint(int device, uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, p] : pending_) p.done = true;
  Record r;
  r.event = Event::BulkAbort;
  r.device = device;
  r.value = endpoint;
  r.ok = true;
  record(std::move(r));
}

size_t SimulatedReader::finishTransfer(int device, usb::TransferId id) {
  std::lock_guard<std::mutex> lock(mu_);
  Record r;
  r.event = Event::BulkFinish;
  r.device = device;
  r.id = id;
  size_t n = 0;
  auto it = pending_.find(id);
  if (it != pending_.end()) {
    n = it->second.received;
    pending_.erase(it);
    r.ok = true;
  }
  r.actual = static_cast<uint32_t>(n);
  record(std::move(r));
  return n;
}

bool SimulatedReader::resetPort(int device) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, p] : pending_) p.done = true;
  Record r;
  r.event = Event::PortReset;
  r.device = device;
  r.ok = true;
  record(std::move(r));
  return true;
}

bool SimulatedReader::tryOpen() {
  std::lock_guard<std::mutex> lock(mu_);
  if (faults_.failOpens > 0) {
    --faults_.failOpens;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- host and device

namespace {

class SimulatedDevice final : public usb::Device {
 public:
  SimulatedDevice(std::shared_ptr<SimulatedReader> reader, int index, std::shared_ptr<Transcript> t)
      : reader_(std::move(reader)), index_(index), transcript_(std::move(t)) {}
  ~SimulatedDevice() override {
    // Reads still queued are released with the handle.
    Record r;
    r.event = Event::Close;
    r.device = index_;
    r.ok = true;
    transcript_->add(r);
  }
  bool hasControlEndpoint() override { return reader_->hasControl(); }
  bool controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                       uint16_t length, int timeoutMs) override {
    return reader_->control(index_, requestType, request, value, index, data, length, timeoutMs);
  }
  std::vector<usb::Endpoint> endpoints() override { return reader_->endpoints(); }
  usb::TransferId beginBulkIn(uint8_t endpoint, uint8_t* buffer, size_t length) override {
    return reader_->beginBulkIn(index_, endpoint, buffer, length);
  }
  bool waitTransfer(usb::TransferId id, int timeoutMs) override { return reader_->waitTransfer(index_, id, timeoutMs); }
  void abortEndpoint(uint8_t endpoint) override { reader_->abortEndpoint(index_, endpoint); }
  size_t finishTransfer(usb::TransferId id) override { return reader_->finishTransfer(index_, id); }
  bool resetPort() override { return reader_->resetPort(index_); }

 private:
  std::shared_ptr<SimulatedReader> reader_;
  int index_;
  std::shared_ptr<Transcript> transcript_;
};

}  // namespace

SimulatedHost::SimulatedHost(std::vector<std::shared_ptr<SimulatedReader>> readers,
                             std::shared_ptr<Transcript> transcript)
    : readers_(std::move(readers)), transcript_(transcript ? std::move(transcript) : std::make_shared<Transcript>()) {
  for (auto& r : readers_)
    if (r) r->setTranscript(transcript_);
}

int SimulatedHost::deviceCount() {
  Record r;
  r.event = Event::Count;
  r.ok = true;
  r.actual = static_cast<uint32_t>(readers_.size());
  transcript_->add(r);
  return static_cast<int>(std::min<size_t>(readers_.size(), 255));
}

std::unique_ptr<usb::Device> SimulatedHost::open(int index) {
  Record r;
  r.event = Event::Open;
  r.device = index;
  bool ok = index >= 0 && static_cast<size_t>(index) < readers_.size() && readers_[index] && readers_[index]->tryOpen();
  r.ok = ok;
  transcript_->add(r);
  if (!ok) return nullptr;
  return std::make_unique<SimulatedDevice>(readers_[index], index, transcript_);
}

bool SimulatedHost::resetPort(int index) {
  Record r;
  r.event = Event::HostReset;
  r.device = index;
  r.ok = index >= 0 && static_cast<size_t>(index) < readers_.size();
  transcript_->add(r);
  return r.ok;
}

}  // namespace sim
}  // namespace digivas
