#include "usb/usb.h"

#include <cstdio>

#include "platform/settings.h"
#include "setting_error.h"

namespace digivas {
namespace usb {

Device::~Device() = default;
Host::~Host() = default;

namespace {

// 1 to 4 hex digits, nothing else.
bool parseHex16(const std::string& s, uint16_t& v) {
  if (s.empty() || s.size() > 4) return false;
  unsigned value = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    value = value * 16 + static_cast<unsigned>(d);
  }
  v = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

bool parseUsbIds(const std::string& text, std::vector<UsbId>& out) {
  out.clear();
  std::vector<UsbId> ids;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of(", ;", pos);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;  // separators may repeat
    const size_t colon = item.find(':');
    UsbId id;
    if (colon == std::string::npos || !parseHex16(item.substr(0, colon), id.vendor) ||
        !parseHex16(item.substr(colon + 1), id.product))
      return false;
    ids.push_back(id);
  }
  if (ids.empty()) return false;
  out = std::move(ids);
  return true;
}

std::vector<UsbId> readerIdsFromSettings() {
  const std::string text = platform::setting("SENTROVA_VEIN_USB_IDS", kDefaultReaderIds);
  std::vector<UsbId> ids;
  if (!parseUsbIds(text, ids)) {
    reportBadSetting("SENTROVA_VEIN_USB_IDS=" + text +
                     ": expected vendor:product ids in hex separated by commas, e.g. " + kDefaultReaderIds +
                     "; no finger-vein reader is claimed");
  }
  return ids;
}

std::string formatUsbIds(const std::vector<UsbId>& ids) {
  std::string s;
  for (const UsbId& id : ids) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04x:%04x", id.vendor, id.product);
    if (!s.empty()) s += ',';
    s += buf;
  }
  return s;
}

}  // namespace usb
}  // namespace digivas
