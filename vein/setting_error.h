#pragma once
// Malformed settings of the finger-vein library are refused, each with one line on standard
// error that names the setting and what it expects; files named by settings are read here.
#include <cstddef>
#include <string>

namespace digivas {

// Writes `line` (and a newline) to standard error, once per distinct line in the process.
void reportBadSetting(const std::string& line);

// Reads a file that a setting names (a key, a controller program): at most maxBytes + 1
// bytes, so that a longer file shows as such. False unless it is a regular file that could be
// read; it is opened without blocking, so a named pipe never hangs the caller.
bool readSettingFile(const std::string& path, size_t maxBytes, std::string& out);

// Reads a file that holds a secret (a key), as readSettingFile does, and refuses it (as ssh
// refuses such keys) when anyone but its owner may read or write it, or when it belongs to
// another user than the process's. False with `why` saying what is wrong and how to mend it.
bool readSecretFile(const std::string& path, size_t maxBytes, std::string& out, std::string& why);

}  // namespace digivas
