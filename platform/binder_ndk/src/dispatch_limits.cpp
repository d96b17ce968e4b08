// The dispatch counters.
#include "dispatch_limits.h"

#include <binder_host/limits.h>

namespace binder_host::internal {

DispatchState& dispatchState() {
  // The object is leaked on purpose, so a detached thread that still counts while the process
  // exits never touches a destroyed counter.
  static DispatchState* state = new DispatchState();
  return *state;
}

}  // namespace binder_host::internal

namespace binder_host {

DispatchCounters dispatchCounters() {
  const internal::DispatchState& state = internal::dispatchState();
  DispatchCounters counters;
  // Each load is atomic by itself, but the five together are no snapshot: a count made between two
  // loads can show in a later field only.
  counters.nestedCallsRefused = state.nestedCallsRefused.load(std::memory_order_relaxed);
  counters.callbacksTimedOut = state.callbacksTimedOut.load(std::memory_order_relaxed);
  counters.queuedCallsDropped = state.queuedCallsDropped.load(std::memory_order_relaxed);
  counters.dumpOutputsDropped = state.dumpOutputsDropped.load(std::memory_order_relaxed);
  counters.dumpOutputsCut = state.dumpOutputsCut.load(std::memory_order_relaxed);
  return counters;
}

}  // namespace binder_host
