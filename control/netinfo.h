#pragma once
// The machine's network adapters, as the MAC/IP method reads them.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sentrova {

struct AdapterInfo {
  std::string name;
  std::string description;  // names the bus, e.g. "PCI Ethernet (e1000e)"
  std::vector<uint8_t> address;
  std::string ip;    // first IPv4 address, "0.0.0.0" when none
  std::string mask;  // its mask, "0.0.0.0" when none
};

// The adapters in system order (by interface index); loopback is not an adapter.
// Reads getifaddrs and /sys/class/net. False when the list cannot be read.
bool ReadAdapters(std::vector<AdapterInfo>& out);

// The method's choice among the adapters: the MAC ("%02X" joined by "-") and IP of the last
// adapter with an address and mask, or of the first such one whose description contains
// "PCI". Returns "" when none qualifies, else {"ip":...,"mac":...} and a newline.
std::string MacIpJson(const std::vector<AdapterInfo>& adapters);

}  // namespace sentrova
