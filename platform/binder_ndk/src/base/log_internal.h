// Internals and test seams of the platform's log (binder_host/log.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace binder_host::internal {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for `seconds` since 1970-01-01 UTC (no locale, no lock).
std::string utcStamp(int64_t seconds, int milliseconds);

// Replaces the clock that the rate limit reads (an empty function restores the steady clock), so
// that a test can step through seconds without waiting for them.
void setLogClockForTest(std::function<std::chrono::steady_clock::time_point()> clock);

// Forgets the level set by setLogLevel and reads BINDER_HOST_LOG again at the next message; resets
// the rate limit's counts.
void resetLogForTest();

}  // namespace binder_host::internal
