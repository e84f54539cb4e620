// libusb-1.0 backend of our USB layer, for real readers. Readers are the attached devices whose
// vendor and product ids are in $SENTROVA_VEIN_USB_IDS ("vvvv:pppp,vvvv:pppp", hex; default
// the programmed reader's id). After a firmware download the reader may re-enumerate; it is
// found again on the same port under any id of the list.
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "reader.h"
#include "usb/usb.h"

namespace digivas {
namespace usb {

namespace {

constexpr int kReopenWindowMs = 5000;
constexpr int kReopenPollMs = 100;
constexpr int kCancelWindowMs = 1000;

// Reader devices currently attached, in bus/address order; each carries a reference.
class DeviceList {
 public:
  DeviceList(libusb_context* ctx, const std::vector<UsbId>& ids) {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor desc{};
      if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
      bool match = std::any_of(ids.begin(), ids.end(), [&](const UsbId& id) {
        return id.vendor == desc.idVendor && id.product == desc.idProduct;
      });
      if (match) devices_.push_back(libusb_ref_device(list[i]));
    }
    if (list != nullptr) libusb_free_device_list(list, 1);
    std::sort(devices_.begin(), devices_.end(), [](libusb_device* a, libusb_device* b) {
      int ba = libusb_get_bus_number(a), bb = libusb_get_bus_number(b);
      if (ba != bb) return ba < bb;
      return libusb_get_device_address(a) < libusb_get_device_address(b);
    });
  }
  ~DeviceList() {
    for (auto* d : devices_) libusb_unref_device(d);
  }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  size_t size() const { return devices_.size(); }
  libusb_device* at(size_t i) const { return devices_[i]; }

 private:
  std::vector<libusb_device*> devices_;
};

std::vector<uint8_t> portPath(libusb_device* dev) {
  uint8_t ports[8];
  int n = libusb_get_port_numbers(dev, ports, 8);
  std::vector<uint8_t> path;
  path.push_back(libusb_get_bus_number(dev));
  if (n > 0) path.insert(path.end(), ports, ports + n);
  return path;
}

libusb_device_handle* openAndClaim(libusb_device* dev, std::string* error = nullptr) {
  libusb_device_handle* h = nullptr;
  int r = libusb_open(dev, &h);
  if (r != 0 || h == nullptr) {
    if (error) *error = "open: " + describeLibusbError(r != 0 ? r : LIBUSB_ERROR_OTHER);
    return nullptr;
  }
  libusb_set_auto_detach_kernel_driver(h, 1);
  r = libusb_claim_interface(h, 0);
  if (r != 0) {
    if (error) *error = "claim interface 0: " + describeLibusbError(r);
    libusb_close(h);
    return nullptr;
  }
  return h;
}

class LibusbDevice final : public Device {
 public:
  LibusbDevice(libusb_context* ctx, libusb_device_handle* h, std::vector<UsbId> ids, std::vector<uint8_t> path)
      : ctx_(ctx), handle_(h), ids_(std::move(ids)), path_(std::move(path)) {}

  ~LibusbDevice() override {
    cancelAll();
    for (auto& [id, slot] : slots_)
      if (slot->completed)
        libusb_free_transfer(slot->transfer);  // an uncancellable one is left, not freed under the kernel
    closeHandle();
  }

  bool hasControlEndpoint() override { return handle_ != nullptr; }

  bool controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                       uint16_t length, int timeoutMs) override {
    if (handle_ == nullptr) return false;
    int r = libusb_control_transfer(handle_, requestType, request, value, index, data, length,
                                    static_cast<unsigned>(std::max(timeoutMs, 1)));
    return r >= 0 && r == length;
  }

  std::vector<Endpoint> endpoints() override {
    std::vector<Endpoint> eps;
    if (handle_ == nullptr) return eps;
    eps.push_back({0x00, TransferType::Control, false, 64});
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(handle_), &cfg) != 0 || cfg == nullptr) return eps;
    if (cfg->bNumInterfaces > 0 && cfg->interface[0].num_altsetting > 0) {
      const libusb_interface_descriptor& alt = cfg->interface[0].altsetting[0];
      for (int i = 0; i < alt.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& e = alt.endpoint[i];
        Endpoint ep;
        ep.address = e.bEndpointAddress;
        ep.type = static_cast<TransferType>(e.bmAttributes & 0x03);
        ep.in = (e.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
        ep.maxPacket = e.wMaxPacketSize;
        eps.push_back(ep);
      }
    }
    libusb_free_config_descriptor(cfg);
    return eps;
  }

  TransferId beginBulkIn(uint8_t endpoint, uint8_t* buffer, size_t length) override {
    if (handle_ == nullptr || buffer == nullptr || length == 0 || length > 0x7FFFFFFF) return -1;
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr) return -1;
    auto slot = std::make_unique<Slot>();
    slot->transfer = t;
    libusb_fill_bulk_transfer(t, handle_, endpoint, buffer, static_cast<int>(length), &LibusbDevice::onDone, slot.get(),
                              0);
    if (libusb_submit_transfer(t) != 0) {
      libusb_free_transfer(t);
      return -1;
    }
    TransferId id = nextId_++;
    slots_[id] = std::move(slot);
    return id;
  }

  bool waitTransfer(TransferId id, int timeoutMs) override {
    auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    Slot& s = *it->second;
    pump(s, timeoutMs);
    return s.completed && s.transfer->status == LIBUSB_TRANSFER_COMPLETED;
  }

  void abortEndpoint(uint8_t endpoint) override {
    for (auto& [id, slot] : slots_)
      if (!slot->completed && slot->transfer->endpoint == endpoint) libusb_cancel_transfer(slot->transfer);
    for (auto& [id, slot] : slots_) pump(*slot, kCancelWindowMs);
  }

  size_t finishTransfer(TransferId id) override {
    auto it = slots_.find(id);
    if (it == slots_.end()) return 0;
    Slot& s = *it->second;
    if (!s.completed) {
      libusb_cancel_transfer(s.transfer);
      pump(s, kCancelWindowMs);
    }
    if (!s.completed) return 0;  // still owned by the kernel; kept until the device closes
    size_t n = s.transfer->actual_length > 0 ? static_cast<size_t>(s.transfer->actual_length) : 0;
    libusb_free_transfer(s.transfer);
    slots_.erase(it);
    return n;
  }

  bool resetPort() override {
    if (handle_ == nullptr) return reopen();
    cancelAll();
    int r = libusb_reset_device(handle_);
    if (r == 0) return true;
    // The device left the bus (a new program makes it re-enumerate): find it again.
    closeHandle();
    return reopen();
  }

 private:
  struct Slot {
    libusb_transfer* transfer = nullptr;
    int completed = 0;
  };

  static void LIBUSB_CALL onDone(libusb_transfer* t) { static_cast<Slot*>(t->user_data)->completed = 1; }

  void pump(Slot& s, int timeoutMs) {
    // libusb's events run in real time, so this wait uses the real steady clock.
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    while (!s.completed) {
      int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) break;
      timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
      if (libusb_handle_events_timeout_completed(ctx_, &tv, &s.completed) != 0) break;
    }
  }

  void cancelAll() {
    for (auto& [id, slot] : slots_)
      if (!slot->completed) libusb_cancel_transfer(slot->transfer);
    for (auto& [id, slot] : slots_) pump(*slot, kCancelWindowMs);
  }

  void closeHandle() {
    if (handle_ == nullptr) return;
    libusb_release_interface(handle_, 0);
    libusb_close(handle_);
    handle_ = nullptr;
  }

  // Bounded wait for the reader to come back on the same port (any id of the list).
  bool reopen() {
    const int64_t deadline = platform::nowMillis() + kReopenWindowMs;
    do {
      DeviceList list(ctx_, ids_);
      for (size_t i = 0; i < list.size(); ++i) {
        if (portPath(list.at(i)) != path_) continue;
        handle_ = openAndClaim(list.at(i));
        if (handle_ != nullptr) return true;
      }
      platform::sleepMillis(kReopenPollMs);
    } while (platform::nowMillis() < deadline);
    return false;
  }

  libusb_context* ctx_;
  libusb_device_handle* handle_;
  std::vector<UsbId> ids_;
  std::vector<uint8_t> path_;
  std::map<TransferId, std::unique_ptr<Slot>> slots_;
  TransferId nextId_ = 1;
};

class LibusbHost final : public Host {
 public:
  explicit LibusbHost(libusb_context* ctx) : ctx_(ctx), ids_(readerIdsFromSettings()) {}
  ~LibusbHost() override { libusb_exit(ctx_); }

  int deviceCount() override {
    DeviceList list(ctx_, ids_);
    return static_cast<int>(std::min<size_t>(list.size(), 255));
  }

  std::unique_ptr<Device> open(int index) override {
    DeviceList list(ctx_, ids_);
    lastError_.clear();
    if (index < 0 || static_cast<size_t>(index) >= list.size()) {
      lastError_ = "no reader number " + std::to_string(index) + " (ids searched: " + formatUsbIds(ids_) + ")";
      return nullptr;
    }
    libusb_device_handle* h = openAndClaim(list.at(index), &lastError_);
    if (h == nullptr) return nullptr;
    return std::make_unique<LibusbDevice>(ctx_, h, ids_, portPath(list.at(index)));
  }

  bool resetPort(int index) override {
    DeviceList list(ctx_, ids_);
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return false;
    libusb_device_handle* h = nullptr;
    int r = libusb_open(list.at(index), &h);
    if (r != 0 || h == nullptr) {
      lastError_ = "open for a port reset: " + describeLibusbError(r != 0 ? r : LIBUSB_ERROR_OTHER);
      return false;
    }
    r = libusb_reset_device(h);
    if (r != 0) lastError_ = "port reset: " + describeLibusbError(r);
    libusb_close(h);
    return r == 0;
  }

  std::string lastError() const override { return lastError_; }

 private:
  libusb_context* ctx_;
  std::vector<UsbId> ids_;
  std::string lastError_;
};

}  // namespace

std::string describeLibusbError(int code) {
  std::string text =
      std::string(libusb_error_name(code)) + " (" + libusb_strerror(static_cast<libusb_error>(code)) + ")";
  if (code == LIBUSB_ERROR_ACCESS)
    text += ": access denied; install vein/udev/70-digivas-reader.rules.in or join its group";
  else if (code == LIBUSB_ERROR_BUSY)
    text += ": busy; another program or driver holds the reader";
  return text;
}

}  // namespace usb

std::unique_ptr<usb::Host> makeLibusbHost() {
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0 || ctx == nullptr) return nullptr;
  return std::make_unique<usb::LibusbHost>(ctx);
}

}  // namespace digivas
