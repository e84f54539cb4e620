#pragma once
// The control's diagnostic log: one process-wide file, a line per entry, written under a
// mutex and flushed at once. The file is emptied whenever the log is made anew (the first
// line of the process, and the first line after a control was destroyed). It may hold
// biometric data, so it is private to the user (0600) and never opened through a symlink;
// only a regular file is written. When it cannot be opened, one line on standard error
// says why, and the lines follow it there. When a line cannot be written (a full disk), one
// line on standard error says so, and another once lines can be written again.
#include <cstdio>
#include <mutex>
#include <string>

namespace sentrova {

struct LogFile {
  std::FILE* file = nullptr;  // nullptr: lines go to standard error
  std::string path;           // what the file was opened as
  std::mutex mutex;
};

LogFile* GetLogFile();
void WriteLogLine(const std::string& text, LogFile* log);
// Closes the file and forgets the singleton; the next line opens (and empties) it again.
void ReleaseLogFile();

// Formats with the C printf conventions (bounded) and writes one line.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void LogText(const std::string& text) { WriteLogLine(text, GetLogFile()); }

}  // namespace sentrova
