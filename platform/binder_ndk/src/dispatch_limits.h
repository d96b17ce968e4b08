// The counters of binder_host/limits.h's DispatchCounters as the transport bumps them (lock-free,
// from any thread). The limits themselves are settings (base/settings.h).
#pragma once

#include <atomic>
#include <cstdint>

namespace binder_host::internal {

struct DispatchState {
  std::atomic<uint64_t> nestedCallsRefused{0};
  std::atomic<uint64_t> callbacksTimedOut{0};
  std::atomic<uint64_t> queuedCallsDropped{0};
  std::atomic<uint64_t> dumpOutputsDropped{0};
  std::atomic<uint64_t> dumpOutputsCut{0};
};

// Made on first use; never destroyed.
DispatchState& dispatchState();

inline void count(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace binder_host::internal
