// Captures what the process logs through syslog(3), so that tests can check the messages that
// descriptor handles write when a close fails.
//
// The header defines syslog() itself, which takes the place of the C library's within the test
// executable and the libraries it loads: include it in exactly one source file per executable.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

#include <mutex>
#include <string>
#include <vector>

namespace syslog_capture {

struct Entry {
  int priority = 0;
  std::string text;
};

inline std::mutex& mutex() {
  static std::mutex instance;
  return instance;
}

inline std::vector<Entry>& entries() {
  static std::vector<Entry> instance;
  return instance;
}

// The messages logged since the last call, oldest first.
inline std::vector<Entry> take() {
  std::lock_guard<std::mutex> lock(mutex());
  std::vector<Entry> taken;
  taken.swap(entries());
  return taken;
}

inline void record(int priority, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof(text), format, args);
  std::lock_guard<std::mutex> lock(mutex());
  entries().push_back(Entry{priority, text});
}

}  // namespace syslog_capture

extern "C" void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  syslog_capture::record(priority, format, args);
  va_end(args);
}

extern "C" void __syslog_chk(int priority, int /*flag*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  syslog_capture::record(priority, format, args);
  va_end(args);
}
