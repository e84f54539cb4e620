#include "reader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "DigivasDevice.h"
#include "cipher.h"
#include "lock.h"
#include "platform/settings.h"
#include "setting_error.h"
#include "sim/sim_backend.h"

namespace digivas {

namespace {

constexpr size_t kInfoSize = 31;
constexpr uint16_t kCpuControl = 0xE600;
constexpr size_t kSmallImage = 76800;

// Process-wide device object: the host (made by kvlLib_Init or kvlLib_GetDevCount), the open
// reader, and the library's copy of the information record. Guarded by deviceLock().
struct DeviceObject {
  std::unique_ptr<usb::Host> host;
  std::unique_ptr<usb::Device> dev;
  std::array<uint8_t, kInfoSize> info{};
};

DeviceObject& deviceObject() {
  static DeviceObject* object = new DeviceObject;  // never destroyed: exports may run during exit
  return *object;
}

std::mutex g_factoryMutex;
HostFactory g_factory;
std::mutex g_firmwareMutex;
std::vector<uint8_t> g_firmwareOverride;
std::atomic<bool> g_abort{false};

std::unique_ptr<usb::Host> makeHost() {
  // The library refuses to run on a key nobody chose: without a well-formed key setting no
  // device object is made (the reason has gone to standard error).
  if (!cipherKeySettingValid()) return nullptr;
  HostFactory f;
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    f = g_factory;
  }
  return f ? f() : makeHostFromSettings();
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

bool sixBitGain(const DeviceObject& d) { return le16(d.info.data() + 20) == KVL_SENSOR_6BIT_GAIN; }

// Parameter memory range: the index is the offset's remainder modulo 256; a negative remainder
// is refused (it has no place in the memory), the length is cut at the memory's end.
bool paramRange(int32_t offset, int32_t length, uint16_t& index, uint16_t& count) {
  if (length <= 0) return false;
  int32_t idx = offset % 256;
  if (idx < 0) return false;
  index = static_cast<uint16_t>(idx);
  count = static_cast<uint16_t>(std::min<int32_t>(length, 256 - idx));
  return true;
}

}  // namespace

void setHostFactory(HostFactory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_factory = std::move(factory);
}

std::unique_ptr<usb::Host> makeHostFromSettings() {
  std::string backend = platform::setting("SENTROVA_VEIN_BACKEND", "libusb");
  if (backend == "sim") return makeSimulatedHost();
  if (backend == "none") return nullptr;
  if (backend == "libusb") return makeLibusbHost();
  // Any other value is refused instead of being taken as libusb.
  reportBadSetting("SENTROVA_VEIN_BACKEND=" + backend +
                   " is unknown: expected libusb, sim or none; no finger-vein reader is opened");
  return nullptr;
}

void setDeviceFirmware(std::vector<uint8_t> image) {
  std::lock_guard<std::mutex> lock(g_firmwareMutex);
  g_firmwareOverride = std::move(image);
}

std::vector<uint8_t> deviceFirmware() {
  {
    std::lock_guard<std::mutex> lock(g_firmwareMutex);
    if (!g_firmwareOverride.empty())
      return g_firmwareOverride.size() == kFirmwareSize ? g_firmwareOverride : std::vector<uint8_t>();
  }
  const std::string chosen = platform::setting("SENTROVA_VEIN_FIRMWARE");
  const std::string path = chosen.empty() ? platform::systemDir() + "/DigivasFirmware.bin" : chosen;
  std::string contents;
  const bool read = readSettingFile(path, kFirmwareSize, contents);
  if (!read && chosen.empty()) return {};  // no program ships with the library: nothing to say
  if (contents.size() != kFirmwareSize) {
    reportBadSetting((chosen.empty() ? "DigivasFirmware.bin (" + path + ")" : "SENTROVA_VEIN_FIRMWARE=" + path) +
                     ": expected a readable file of exactly 8192 bytes; the controller program is not downloaded");
    return {};
  }
  return std::vector<uint8_t>(contents.begin(), contents.end());
}

bool captureAborted() { return g_abort.load(); }

bool readerOpen() {
  std::lock_guard<std::recursive_mutex> lock(deviceLock());
  return deviceObject().dev != nullptr;
}

bool VendorRead(usb::Device& dev, uint8_t request, uint16_t index, uint8_t* buffer, uint16_t length) {
  if (!dev.hasControlEndpoint()) return false;
  return dev.controlTransfer(usb::kVendorIn, request, 0, index, buffer, length, usb::kControlTimeoutMs);
}

bool VendorWrite(usb::Device& dev, uint8_t request, uint16_t index, uint16_t value, const uint8_t* buffer,
                 uint16_t length) {
  if (!dev.hasControlEndpoint()) return false;
  // The layer takes a mutable buffer for both directions; an out transfer only reads it.
  std::vector<uint8_t> copy(buffer, buffer + length);
  return dev.controlTransfer(usb::kVendorOut, request, value, index, copy.data(), length, usb::kControlTimeoutMs);
}

std::vector<size_t> imageChunks(size_t length) {
  std::vector<size_t> chunks;
  if (length == 0) return chunks;
  const size_t n = length <= kSmallImage ? 2 : 8;
  const size_t chunk = length / n;
  if (chunk == 0) {
    chunks.push_back(length);
    return chunks;
  }
  chunks.assign(n, chunk);
  if (length % chunk != 0) chunks.push_back(length - n * chunk);
  return chunks;
}

bool ReadImageBulk(usb::Device& dev, size_t length, uint8_t* buffer) {
  if (buffer == nullptr || length == 0) return false;
  // The last bulk-in endpoint after the control endpoint.
  std::vector<usb::Endpoint> eps = dev.endpoints();
  if (eps.size() <= 1) return false;
  const usb::Endpoint* ep = nullptr;
  for (size_t i = 1; i < eps.size(); ++i)
    if (eps[i].type == usb::TransferType::Bulk && eps[i].in) ep = &eps[i];
  if (ep == nullptr) return false;
  const uint8_t address = ep->address;

  // Queue every read before the start request, so the whole image has somewhere to land.
  std::vector<size_t> chunks = imageChunks(length);
  std::vector<usb::TransferId> ids;
  ids.reserve(chunks.size());
  size_t offset = 0;
  bool queued = true;
  for (size_t c : chunks) {
    usb::TransferId id = dev.beginBulkIn(address, buffer + offset, c);
    if (id < 0) {
      queued = false;
      break;
    }
    ids.push_back(id);
    offset += c;
  }
  if (queued) {
    uint8_t answer[8] = {};
    VendorRead(dev, 0xB2, 0, answer, sizeof answer);  // starts the exposure; its answer is not used
    for (usb::TransferId id : ids) {
      if (!dev.waitTransfer(id, kBulkWaitMs)) {
        dev.abortEndpoint(address);
        break;
      }
    }
  } else {
    dev.abortEndpoint(address);
  }
  size_t received = 0;
  for (usb::TransferId id : ids) received += dev.finishTransfer(id);
  return queued && received == length;
}

void DownloadFirmware(usb::Device& dev, const std::vector<uint8_t>& image) {
  if (image.size() == kFirmwareSize) {
    const uint8_t hold = 0x01, run = 0x00;
    const bool held = VendorWrite(dev, 0xA0, 0, kCpuControl, &hold, 1);
    bool ok = held;
    for (size_t at = 0; ok && at < image.size(); at += 64) {
      uint16_t n = static_cast<uint16_t>(std::min<size_t>(64, image.size() - at));
      ok = VendorWrite(dev, 0xA0, 0, static_cast<uint16_t>(at), image.data() + at, n);
    }
    // Once the CPU is held, it is always released again, also after a failed chunk: a
    // controller left in reset would answer nothing until it is unplugged.
    if (held) VendorWrite(dev, 0xA0, 0, kCpuControl, &run, 1);
  }
  dev.resetPort();
}

}  // namespace digivas

using digivas::deviceLock;
using digivas::deviceObject;
using digivas::kInfoSize;
using digivas::put16;

extern "C" {

DIGIVAS_API bool kvlLib_Init(void) {
  std::lock_guard<std::recursive_mutex> lock(deviceLock());
  auto& d = deviceObject();
  if (!d.host) d.host = digivas::makeHost();
  return d.host != nullptr;
}

DIGIVAS_API bool kvlLib_Free(void) {
  std::lock_guard<std::recursive_mutex> lock(deviceLock());
  auto& d = deviceObject();
  d.dev.reset();
  d.host.reset();
  return true;
}

DIGIVAS_API int32_t kvlLib_GetDevCount(void) {
  std::lock_guard<std::recursive_mutex> lock(deviceLock());
  auto& d = deviceObject();
  if (!d.host) d.host = digivas::makeHost();
  if (!d.host) return 0;
  return std::clamp(d.host->deviceCount(), 0, 255);
}

DIGIVAS_API bool kvlLib_Open(int32_t index) {
  std::lock_guard<std::recursive_mutex> lock(deviceLock());
  auto& d = deviceObject();
  if (!d.host) return false;
  digivas::g_abort.store(false);
  d.dev.reset();  // opening another reader closes the current one
  const int idx = index & 0xFF;
  d.dev = d.host->open(idx);
  if (!d.dev) {
    d.host->resetPort(idx);
    d.dev = d.host->open(idx);
  }
  return d.dev != nullptr;
}

DIGIVAS_API bool kvlLib_Close(void) {
  std::lock_guard<std::recursive_mutex> lock(deviceLock());
  deviceObject().dev.reset();
  return true;
}

DIGIVAS_API bool kvlLib_GetInfo(T_INFO* info) {
  std::lock_guard<std::recursive_mutex> lock(deviceLock());
  auto& d = deviceObject();
  if (!d.dev || info == nullptr) return false;
  d.info.fill(0);
  uint8_t* p = d.info.data();
  const uint32_t tag = KVL_INFO_TAG;
  p[0] = static_cast<uint8_t>(tag);
  p[1] = static_cast<uint8_t>(tag >> 8);
  p[2] = static_cast<uint8_t>(tag >> 16);
  p[3] = static_cast<uint8_t>(tag >> 24);
  put16(p + 4, KVL_INFO_VERSION);
  uint8_t answer[25] = {};
  bool ok = digivas::VendorRead(*d.dev, 0xB0, 0, answer, sizeof answer);
  if (ok) std::memcpy(p + 6, answer, sizeof answer);
  std::memcpy(info, p, kInfoSize);
  return ok;
}

DIGIVAS_API bool kvlLib_GetState(int32_t* state) {
  std::lock_guard<std::recursive_mutex> lock(deviceLock());
  auto& d = deviceObject();
  if (!d.dev || state == nullptr) return false;
  uint8_t b = 0;
  bool ok = digivas::VendorRead(*d.dev, 0xB1, 0, &b, 1);
  if (!ok) b = 0;
  *state = b;
  return ok;
}

DIGIVAS_API bool kvlLib_GetState2(T_STATE* state) {
  std::lock_guard<std::recursive_mutex> lock(deviceLock());
  auto& d = deviceObject();
  if (!d.dev || state == nullptr) return false;
  uint8_t buf[13] = {};
  bool ok = digivas::VendorRead(*d.dev, 0xB1, 0, buf, sizeof buf);
  if (!ok) std::memset(buf, 0, sizeof buf);
  std::memcpy(state, buf, sizeof buf);
  return ok;
}

DIGIVAS_API bool kvlLib_Grab(uint8_t* image, const int32_t* length) {
  std::lock_guard<std::recursive_mutex> lock(deviceLock());
  auto& d = deviceObject();
  if (!d.dev || image == nullptr || length == nullptr || *length <= 0) return false;
  const size_t n = static_cast<size_t>(*length);
  for (int attempt = 1; attempt <= digivas::kGrabAttempts; ++attempt) {
    if (digivas::captureAborted()) return false;
    if (digivas::ReadImageBulk(*d.dev, n, image)) return true;
    // After the second and the third failure the controller gets its program again.
    if (attempt >= 2) digivas::DownloadFirmware(*d.dev, digivas::deviceFirmware());
  }
  return false;
}

DIGIVAS_API bool kvlLib_SetSensor(int32_t exposure, int32_t gain1, int32_t gain2, int32_t gain3, int32_t gain4) {
  std::lock_guard<std::recursive_mutex> lock(deviceLock());
  auto& d = deviceObject();
  if (!d.dev) return false;
  const uint32_t flag = digivas::sixBitGain(d) ? 0x40 : 0x80;
  uint8_t buf[10];
  put16(buf, static_cast<uint32_t>(exposure));
  const int32_t gains[4] = {gain1, gain2, gain3, gain4};
  for (int i = 0; i < 4; ++i) put16(buf + 2 + 2 * i, (static_cast<uint32_t>(gains[i]) | flag) & 0xFFFF);
  return digivas::VendorWrite(*d.dev, 0xB3, 0, 0, buf, sizeof buf);
}

DIGIVAS_API bool kvlLib_GetSensor(int32_t* exposure, int32_t* gain1, int32_t* gain2, int32_t* gain3, int32_t* gain4) {
  std::lock_guard<std::recursive_mutex> lock(deviceLock());
  auto& d = deviceObject();
  if (!d.dev || !exposure || !gain1 || !gain2 || !gain3 || !gain4) return false;
  uint8_t buf[10] = {};
  bool ok = digivas::VendorRead(*d.dev, 0xB3, 0, buf, sizeof buf);
  if (!ok) std::memset(buf, 0, sizeof buf);
  const uint16_t mask = digivas::sixBitGain(d) ? 0x3F : 0x7F;
  *exposure = digivas::le16(buf);
  int32_t* gains[4] = {gain1, gain2, gain3, gain4};
  for (int i = 0; i < 4; ++i) *gains[i] = digivas::le16(buf + 2 + 2 * i) & mask;
  return ok;
}

DIGIVAS_API bool kvlLib_SetParam(const uint8_t* data, int32_t offset, int32_t length) {
  std::lock_guard<std::recursive_mutex> lock(deviceLock());
  auto& d = deviceObject();
  uint16_t index = 0, count = 0;
  if (!d.dev || data == nullptr || !digivas::paramRange(offset, length, index, count)) return false;
  return digivas::VendorWrite(*d.dev, 0xB4, index, 0, data, count);
}

DIGIVAS_API bool kvlLib_GetParam(uint8_t* data, int32_t offset, int32_t length) {
  std::lock_guard<std::recursive_mutex> lock(deviceLock());
  auto& d = deviceObject();
  uint16_t index = 0, count = 0;
  if (!d.dev || data == nullptr || !digivas::paramRange(offset, length, index, count)) return false;
  return digivas::VendorRead(*d.dev, 0xB4, index, data, count);
}

DIGIVAS_API bool kvlLib_SetBackLight(const int32_t levels[8]) {
  std::lock_guard<std::recursive_mutex> lock(deviceLock());
  auto& d = deviceObject();
  if (!d.dev || levels == nullptr) return false;
  uint8_t buf[8];
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(levels[i] & 0xFF);
  return digivas::VendorWrite(*d.dev, 0xB5, 0, 0, buf, sizeof buf);
}

DIGIVAS_API bool kvlLib_GetBackLight(int32_t levels[8]) {
  std::lock_guard<std::recursive_mutex> lock(deviceLock());
  auto& d = deviceObject();
  if (!d.dev || levels == nullptr) return false;
  uint8_t buf[8] = {};
  bool ok = digivas::VendorRead(*d.dev, 0xB5, 0, buf, sizeof buf);
  if (!ok) std::memset(buf, 0, sizeof buf);
  for (int i = 0; i < 8; ++i) levels[i] = buf[i];
  return ok;
}

DIGIVAS_API bool kvlLib_SetLed(int32_t first, int32_t second) {
  std::lock_guard<std::recursive_mutex> lock(deviceLock());
  auto& d = deviceObject();
  if (!d.dev) return false;
  uint8_t buf[2] = {static_cast<uint8_t>(first & 0xFF), static_cast<uint8_t>(second & 0xFF)};
  return digivas::VendorWrite(*d.dev, 0xB6, 0, 0, buf, sizeof buf);
}

DIGIVAS_API bool kvlLib_GetLed(int32_t* first, int32_t* second) {
  std::lock_guard<std::recursive_mutex> lock(deviceLock());
  auto& d = deviceObject();
  if (!d.dev || first == nullptr || second == nullptr) return false;
  uint8_t buf[2] = {};
  bool ok = digivas::VendorRead(*d.dev, 0xB6, 0, buf, sizeof buf);
  if (!ok) std::memset(buf, 0, sizeof buf);
  *first = buf[0];
  *second = buf[1];
  return ok;
}

DIGIVAS_API void kvlLib_SetAbort(int32_t abort) { digivas::g_abort.store(abort != 0); }

}  // extern "C"
