// The programs' messages, one line each on stderr in the shape the platform uses for its own:
//   2026-12-24T10:00:00.123Z error aiservice-client: <text>
// (UTC time with milliseconds, the level, the program, the text). Each line goes out in one write,
// so that lines of several threads never interleave.
#pragma once

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// On the host the platform formats its own lines and a program's alike.
#if __has_include(<binder_host/log.h>)
#include <binder_host/log.h>
#define AISERVICE_EXAMPLES_HOST_LOG 1
#else
#define AISERVICE_EXAMPLES_HOST_LOG 0
#endif

namespace aiservice_example {

enum class Level { kError, kWarn, kInfo, kDebug };

inline const char* levelName(Level level) {
  switch (level) {
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warn";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
  }
  return "info";
}

// The current UTC time as "2026-12-24T10:00:00.123Z".
inline std::string utcStamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char seconds[32];
  strftime(seconds, sizeof(seconds), "%Y-%m-%dT%H:%M:%S", &utc);
  char text[48];
  snprintf(text, sizeof(text), "%s.%03ldZ", seconds, now.tv_nsec / 1000000);
  return text;
}

// The whole line, without its newline.
inline std::string formatLine(Level level, const char* program, const std::string& text) {
#if AISERVICE_EXAMPLES_HOST_LOG
  static constexpr binder_host::LogLevel kLevels[] = {
      binder_host::LogLevel::kError, binder_host::LogLevel::kWarn, binder_host::LogLevel::kInfo,
      binder_host::LogLevel::kDebug};
  return binder_host::formatLogLine(kLevels[static_cast<int>(level)], program, text);
#else
  return utcStamp() + " " + levelName(level) + " " + program + ": " + text;
#endif
}

// Writes all of `text` to `fd` with write(2): nothing stays in a stdio buffer, so a process that
// ends with _exit right after loses nothing, and one line is one write.
inline void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// Writes the line to stderr.
inline void writeLine(Level level, const char* program, const std::string& text) {
  writeAll(STDERR_FILENO, formatLine(level, program, text) + "\n");
}

}  // namespace aiservice_example
