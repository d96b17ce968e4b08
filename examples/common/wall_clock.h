// The local wall-clock time as "HH:MM:SS.mmm", for log lines and printed messages.
#pragma once

#include <time.h>

#include <cstdio>
#include <string>

namespace aiservice_example {

inline std::string wallClockStamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[16];
  strftime(stamp, sizeof(stamp), "%H:%M:%S", &local);
  char text[48];
  snprintf(text, sizeof(text), "%s.%03ld", stamp, now.tv_nsec / 1000000);
  return text;
}

}  // namespace aiservice_example
