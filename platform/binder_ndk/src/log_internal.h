// Test seams of the platform's log (binder_host/log.h).
#pragma once

#include <chrono>
#include <functional>

namespace binder_host::internal {

// Replaces the clock that the rate limit reads (an empty function restores the steady clock), so
// that a test can step through seconds without waiting for them.
void setLogClockForTest(std::function<std::chrono::steady_clock::time_point()> clock);

// Forgets the level set by setLogLevel and reads BINDER_HOST_LOG again at the next message; resets
// the rate limit's counts.
void resetLogForTest();

}  // namespace binder_host::internal
