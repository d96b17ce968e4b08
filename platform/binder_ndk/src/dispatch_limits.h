// The dispatch limits of binder_host/dispatch_limits.h as the transport reads them (lock-free,
// from any thread), and the counters it bumps.
#pragma once

#include <binder_host/dispatch_limits.h>

#include <atomic>
#include <cstdint>

namespace binder_host::internal {

struct DispatchState {
  std::atomic<uint32_t> maxNestingDepth;
  std::atomic<uint32_t> maxWaitingCalls;
  std::atomic<uint32_t> callbackTimeoutMs;
  std::atomic<uint32_t> dumpTimeoutMs;
  std::atomic<uint32_t> maxDumpBytes;
  std::atomic<uint32_t> maxPendingDumps;
  std::atomic<uint64_t> nestedCallsRefused{0};
  std::atomic<uint64_t> callbacksTimedOut{0};
  std::atomic<uint64_t> queuedCallsDropped{0};
  std::atomic<uint64_t> dumpOutputsDropped{0};
  std::atomic<uint64_t> dumpOutputsCut{0};
};

// Made on first use from the defaults and the environment; never destroyed.
DispatchState& dispatchState();

inline uint32_t limitOf(const std::atomic<uint32_t>& limit) {
  return limit.load(std::memory_order_relaxed);
}
inline void count(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace binder_host::internal
