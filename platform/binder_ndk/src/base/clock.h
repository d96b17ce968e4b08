// The platform's clock for deadlines and idle times.
#pragma once

#include <time.h>

#include <cstdint>

namespace binder_host::internal {

// A monotonic clock in milliseconds, cheap enough to read on every frame (coarse: a few ms).
inline int64_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace binder_host::internal
