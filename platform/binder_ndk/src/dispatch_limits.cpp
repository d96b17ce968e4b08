// The dispatch limits: defaults, the environment, the setters and the counters.
#include "dispatch_limits.h"

#include <binder_host/log.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace binder_host::internal {
namespace {

constexpr uint32_t kMinDumpBytes = 4096;

uint32_t atLeast(uint32_t value, uint32_t minimum) { return value < minimum ? minimum : value; }

// The value of the environment variable `name`, or `fallback` when it is unset; a value that is
// not a number in range is logged and ignored.
uint32_t fromEnvironment(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value > UINT32_MAX || text[0] == '-') {
    binder_host::log(binder_host::LogLevel::kWarn, "ignoring %s=\"%s\" (not a number of 0 to %u)",
                     name, text, static_cast<unsigned>(UINT32_MAX));
    return fallback;
  }
  return static_cast<uint32_t>(value);
}

void store(DispatchState* state, const DispatchLimits& limits) {
  state->maxNestingDepth.store(atLeast(limits.maxNestingDepth, 1), std::memory_order_relaxed);
  state->maxWaitingCalls.store(atLeast(limits.maxWaitingCalls, 1), std::memory_order_relaxed);
  state->callbackTimeoutMs.store(limits.callbackTimeoutMs, std::memory_order_relaxed);
  state->dumpTimeoutMs.store(atLeast(limits.dumpTimeoutMs, 1), std::memory_order_relaxed);
  state->maxDumpBytes.store(atLeast(limits.maxDumpBytes, kMinDumpBytes), std::memory_order_relaxed);
  state->maxPendingDumps.store(atLeast(limits.maxPendingDumps, 1), std::memory_order_relaxed);
}

}  // namespace

DispatchState& dispatchState() {
  static DispatchState* state = [] {
    auto* made = new DispatchState();
    DispatchLimits limits;
    limits.maxNestingDepth = fromEnvironment("BINDER_HOST_MAX_NESTING", limits.maxNestingDepth);
    limits.maxWaitingCalls =
        fromEnvironment("BINDER_HOST_MAX_WAITING_CALLS", limits.maxWaitingCalls);
    limits.callbackTimeoutMs =
        fromEnvironment("BINDER_HOST_CALLBACK_TIMEOUT_MS", limits.callbackTimeoutMs);
    limits.dumpTimeoutMs = fromEnvironment("BINDER_HOST_DUMP_TIMEOUT_MS", limits.dumpTimeoutMs);
    limits.maxDumpBytes = fromEnvironment("BINDER_HOST_DUMP_MAX_BYTES", limits.maxDumpBytes);
    limits.maxPendingDumps =
        fromEnvironment("BINDER_HOST_DUMP_MAX_PENDING", limits.maxPendingDumps);
    store(made, limits);
    return made;
  }();
  return *state;
}

}  // namespace binder_host::internal

namespace binder_host {

using internal::dispatchState;
using internal::limitOf;

DispatchLimits dispatchLimits() {
  const internal::DispatchState& state = dispatchState();
  DispatchLimits limits;
  limits.maxNestingDepth = limitOf(state.maxNestingDepth);
  limits.maxWaitingCalls = limitOf(state.maxWaitingCalls);
  limits.callbackTimeoutMs = limitOf(state.callbackTimeoutMs);
  limits.dumpTimeoutMs = limitOf(state.dumpTimeoutMs);
  limits.maxDumpBytes = limitOf(state.maxDumpBytes);
  limits.maxPendingDumps = limitOf(state.maxPendingDumps);
  return limits;
}

void setDispatchLimits(const DispatchLimits& limits) { internal::store(&dispatchState(), limits); }

DispatchCounters dispatchCounters() {
  const internal::DispatchState& state = dispatchState();
  DispatchCounters counters;
  counters.nestedCallsRefused = state.nestedCallsRefused.load(std::memory_order_relaxed);
  counters.callbacksTimedOut = state.callbacksTimedOut.load(std::memory_order_relaxed);
  counters.queuedCallsDropped = state.queuedCallsDropped.load(std::memory_order_relaxed);
  counters.dumpOutputsDropped = state.dumpOutputsDropped.load(std::memory_order_relaxed);
  counters.dumpOutputsCut = state.dumpOutputsCut.load(std::memory_order_relaxed);
  return counters;
}

}  // namespace binder_host
