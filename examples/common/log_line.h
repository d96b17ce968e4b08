// The programs' messages, one line each on stderr in the shape the platform uses for its own:
//   2026-12-24T10:00:00.123Z error aiservice-client: <text>
// (UTC time with milliseconds, the level, the program, the text). Each line goes out in one write,
// so that lines of several threads never interleave.
//
// Which lines are printed: BINDER_HOST_LOG (error, warn, info, debug) when it is set, else the
// programs' own default, info (the platform's default is warn: its info lines are its internals,
// the programs' are what they do). A value that is none of these is reported once, by
// initProgramLog, and the defaults are kept.
#pragma once

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The level BINDER_HOST_LOG asks for; false when it is unset, empty or not a level (`bad` then
// says whether it was set to something else).
inline bool levelFromEnvironment(Level* level, bool* bad) {
  *bad = false;
  const char* configured = getenv("BINDER_HOST_LOG");
  if (configured == nullptr || configured[0] == '\0') return false;
  for (Level candidate : {Level::kError, Level::kWarn, Level::kInfo, Level::kDebug}) {
    if (strcmp(configured, levelName(candidate)) == 0) {
      *level = candidate;
      return true;
    }
  }
  *bad = true;
  return false;
}

// The level of the programs' own lines, read once.
inline Level programLogLevel() {
  static const Level kLevel = [] {
    Level level = Level::kInfo;
    bool bad = false;
    levelFromEnvironment(&level, &bad);
    return level;
  }();
  return kLevel;
}

inline bool lineEnabled(Level level) {
  return static_cast<int>(level) <= static_cast<int>(programLogLevel());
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

// Writes the line to stderr when its level is on.
inline void writeLine(Level level, const char* program, const std::string& text) {
  if (!lineEnabled(level)) return;
  writeAll(STDERR_FILENO, formatLine(level, program, text) + "\n");
}

// At the start of main, before any thread starts: a BINDER_HOST_LOG that names no level is said
// once, as a warning of the program, whether or not anything else is logged; the platform, which
// reads the same variable, is given its default so that it does not say it a second time.
inline void initProgramLog(const char* program) {
  Level level = Level::kInfo;
  bool bad = false;
  if (levelFromEnvironment(&level, &bad) || !bad) {
    (void)programLogLevel();
    return;
  }
  writeAll(STDERR_FILENO,
           formatLine(Level::kWarn, program,
                      std::string("BINDER_HOST_LOG=") + getenv("BINDER_HOST_LOG") +
                          " is not one of error, warn, info, debug: ignored (this program "
                          "prints info and above, the platform warn and above)") +
               "\n");
#if AISERVICE_EXAMPLES_HOST_LOG
  binder_host::setLogLevel(binder_host::LogLevel::kWarn);
#endif
  // Processes this one starts (the conformance kit's client processes) keep the defaults without
  // saying it again: an empty value means none given.
  setenv("BINDER_HOST_LOG", "", 1);
}

}  // namespace aiservice_example
