#pragma once
// The browser host's settings and its private files.
//
// Settings come from three places, each overriding the one before: the settings file
// (DefaultSettingsPath(), or the file named by SENTROVA_BROWSER_CONFIG or --config), the
// environment (SENTROVA_BROWSER_PORT, SENTROVA_BROWSER_ORIGINS) and the command line
// (--port, --origins). The file holds lines "key = value"; '#' starts a comment line:
//
//   port = 47810
//   origins = https://app.example, https://intranet.example:8443
//
// An origin is "http://" or "https://", a host name or address and an optional port; it is
// kept in the form a browser sends in its Origin header (lower case, no default port, no
// trailing '/'). Every parser below leaves its outputs untouched when it returns false.
//
// The private files (the address to open, the cookie secret) live in the runtime folder:
// $XDG_RUNTIME_DIR/sentrova, or /tmp/sentrova-<uid> when XDG_RUNTIME_DIR is not set; the
// folder must be this user's own with mode 0700 and the files are written with mode 0600.
#include <cstdint>
#include <string>
#include <vector>

namespace sentrova::browser {

struct HostSettings {
  uint16_t port = 0;                 // 0: any free port
  std::vector<std::string> origins;  // the operator's page origins, beside the host's own
};

// The origin in the form browsers send, "" when `text` is not an http or https origin.
std::string NormalOrigin(const std::string& text);
// A comma-separated list of origins; false (with the bad one named) when one is not an origin.
bool ParseOrigins(const std::string& list, std::vector<std::string>& out, std::string* error);
// A port number 0 to 65535, decimal digits only.
bool ParsePort(const std::string& text, uint16_t& port);
// The text of a settings file. Unknown keys and malformed lines are errors ("line N: ...").
bool ParseSettings(const std::string& text, HostSettings& settings, std::string* error);

// $XDG_CONFIG_HOME/sentrova/browser-host.conf, or $HOME/.config/sentrova/browser-host.conf;
// "" when neither is set.
std::string DefaultSettingsPath();

// The runtime folder, created when missing; false with a reason when it cannot be made or
// is not this user's private folder (another owner, wider mode, a symbolic link).
bool RuntimeFolder(std::string& folder, std::string* error);
// Writes `text` to `path` with mode 0600, replacing the file at once (a reader sees the
// old text or the new, never a part).
bool WritePrivateFile(const std::string& path, const std::string& text, std::string* error);
// The secret kept in `path` (32 hexadecimal digits), made and written when the file is
// missing or holds no such secret.
bool KeptSecret(const std::string& path, std::string& secret, std::string* error);

}  // namespace sentrova::browser
