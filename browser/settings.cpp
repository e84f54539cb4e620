#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "server.h"

namespace sentrova::browser {

namespace {

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

bool HostChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::string NormalOrigin(const std::string& text) {
  std::string s = Lower(Trim(text));
  while (!s.empty() && s.back() == '/') s.pop_back();
  std::string scheme;
  if (s.rfind("http://", 0) == 0)
    scheme = "http";
  else if (s.rfind("https://", 0) == 0)
    scheme = "https";
  else
    return std::string();
  const std::string rest = s.substr(scheme.size() + 3);
  // host: a name or IPv4 address, or an IPv6 address in brackets; then an optional port.
  size_t hostEnd;
  if (!rest.empty() && rest[0] == '[') {
    hostEnd = rest.find(']');
    if (hostEnd == std::string::npos || hostEnd < 3) return std::string();
    for (size_t i = 1; i < hostEnd; ++i)
      if (!((rest[i] >= '0' && rest[i] <= '9') || (rest[i] >= 'a' && rest[i] <= 'f') || rest[i] == ':'))
        return std::string();
    ++hostEnd;
  } else {
    hostEnd = 0;
    while (hostEnd < rest.size() && HostChar(rest[hostEnd])) ++hostEnd;
    if (hostEnd == 0 || rest[0] == '.' || rest[0] == '-') return std::string();
  }
  std::string host = rest.substr(0, hostEnd);
  std::string port;
  if (hostEnd < rest.size()) {
    if (rest[hostEnd] != ':') return std::string();
    port = rest.substr(hostEnd + 1);
    uint16_t p = 0;
    if (port.empty() || !ParsePort(port, p) || p == 0) return std::string();
    port = std::to_string(p);
    if ((scheme == "http" && p == 80) || (scheme == "https" && p == 443)) port.clear();
  }
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

bool ParseOrigins(const std::string& list, std::vector<std::string>& out, std::string* error) {
  std::vector<std::string> got;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::string item = Trim(list.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    const std::string o = NormalOrigin(item);
    if (o.empty()) {
      if (error) *error = "not a page origin (http:// or https://, a host, an optional port): \"" + item + "\"";
      return false;
    }
    got.push_back(o);
  }
  out = std::move(got);
  return true;
}

bool ParsePort(const std::string& text, uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

bool ParseSettings(const std::string& text, HostSettings& settings, std::string* error) {
  HostSettings s = settings;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  bool originsSeen = false;
  while (std::getline(in, line)) {
    ++n;
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    const size_t eq = t.find('=');
    auto fail = [&](const std::string& why) {
      if (error) *error = "line " + std::to_string(n) + ": " + why;
      return false;
    };
    if (eq == std::string::npos) return fail("expected \"key = value\"");
    const std::string key = Trim(t.substr(0, eq));
    const std::string value = Trim(t.substr(eq + 1));
    if (key == "port") {
      if (!ParsePort(value, s.port)) return fail("port takes 0 to 65535");
    } else if (key == "origins") {
      // Several "origins" lines add up; the first replaces what came before the file.
      std::vector<std::string> list;
      std::string why;
      if (!ParseOrigins(value, list, &why)) return fail(why);
      if (!originsSeen) s.origins.clear();
      originsSeen = true;
      s.origins.insert(s.origins.end(), list.begin(), list.end());
    } else {
      return fail("unknown setting \"" + key + "\" (port, origins)");
    }
  }
  settings = std::move(s);
  return true;
}

std::string DefaultSettingsPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/sentrova/browser-host.conf";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config/sentrova/browser-host.conf";
  return std::string();
}

bool RuntimeFolder(std::string& folder, std::string* error) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string dir = runtime && runtime[0] == '/' ? std::string(runtime) + "/sentrova"
                                                       : "/tmp/sentrova-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = "cannot make " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    if (error) *error = dir + " is not this user's private folder (mode 0700)";
    return false;
  }
  folder = dir;
  return true;
}

bool WritePrivateFile(const std::string& path, const std::string& text, std::string* error) {
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool KeptSecret(const std::string& path, std::string& secret, std::string* error) {
  std::string kept;
  {
    std::ifstream in(path);
    std::getline(in, kept);
  }
  bool valid = kept.size() == 32;
  for (char c : kept) valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (valid) {
    secret = kept;
    return true;
  }
  const std::string made = NewToken();
  if (made.empty()) {
    if (error) *error = "no random source for the secret";
    return false;
  }
  if (!WritePrivateFile(path, made + "\n", error)) return false;
  secret = made;
  return true;
}

}  // namespace sentrova::browser
