#include "netinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "json_text.h"

namespace sentrova {

namespace {

std::string readLine(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

std::vector<uint8_t> parseMac(const std::string& text) {
  std::vector<uint8_t> mac;
  unsigned v[6];
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6)
    for (unsigned b : v) mac.push_back(static_cast<uint8_t>(b));
  return mac;
}

// The bus the adapter sits on, from the sysfs device link (".../pci0000:00/..." for PCI).
std::string describe(const std::string& name) {
  char target[PATH_MAX];
  std::string link = "/sys/class/net/" + name + "/device";
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  std::string desc;
  if (n > 0) {
    target[n] = '\0';
    std::string t(target);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (t.find("PCI") != std::string::npos)
      desc = "PCI ";
    else if (t.find("USB") != std::string::npos)
      desc = "USB ";
    std::string driverLink = link + "/driver";
    n = ::readlink(driverLink.c_str(), target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      const char* base = std::strrchr(target, '/');
      desc += std::string("adapter (") + (base ? base + 1 : target) + ")";
    } else {
      desc += "adapter";
    }
  } else {
    desc = "virtual adapter";
  }
  return desc;
}

}  // namespace

bool ReadAdapters(std::vector<AdapterInfo>& out) {
  out.clear();
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  std::map<unsigned, AdapterInfo> byIndex;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || (a->ifa_flags & IFF_LOOPBACK)) continue;
    unsigned index = ::if_nametoindex(a->ifa_name);
    if (index == 0) continue;
    auto it = byIndex.find(index);
    if (it == byIndex.end()) {
      AdapterInfo info;
      info.name = a->ifa_name;
      info.description = describe(info.name);
      info.address = parseMac(readLine("/sys/class/net/" + info.name + "/address"));
      info.ip = "0.0.0.0";
      info.mask = "0.0.0.0";
      it = byIndex.emplace(index, info).first;
    }
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && it->second.ip == "0.0.0.0") {
      char buf[INET_ADDRSTRLEN];
      auto* sin = reinterpret_cast<struct sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) it->second.ip = buf;
      if (a->ifa_netmask) {
        auto* m = reinterpret_cast<struct sockaddr_in*>(a->ifa_netmask);
        if (::inet_ntop(AF_INET, &m->sin_addr, buf, sizeof buf)) it->second.mask = buf;
      }
    }
  }
  ::freeifaddrs(list);
  for (auto& kv : byIndex) out.push_back(kv.second);
  return true;
}

std::string MacIpJson(const std::vector<AdapterInfo>& adapters) {
  std::string mac;
  std::string ip;
  for (const auto& a : adapters) {
    if (a.ip.empty() || a.ip == "0.0.0.0" || a.mask.empty() || a.mask == "0.0.0.0") continue;
    mac.clear();
    for (size_t i = 0; i < a.address.size(); ++i) {
      char b[4];
      std::snprintf(b, sizeof b, "%02X", a.address[i]);
      if (i) mac.push_back('-');
      mac += b;
    }
    ip = a.ip;
    if (a.description.find("PCI") != std::string::npos) break;
  }
  if (ip.empty()) return std::string();
  const std::string keys[2] = {"mac", "ip"};
  const std::string values[2] = {mac, ip};
  std::string text;
  BuildJsonText(text, keys, values);
  return text;
}

}  // namespace sentrova
