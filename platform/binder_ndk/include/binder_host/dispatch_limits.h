// Bounds on what one peer's calls may hold of a process's threads and time: how deeply calls may
// nest on one thread, how long a service waits for a client's object to answer, and how the
// output of a dump or shell command reaches the descriptor the peer chose. Each has a default
// that is safe for a service, an environment variable read once at the first use of the
// platform, and a setter here; platform/README.md ("Limits") lists them with what a peer gets
// past each, and the counters below count the times a peer went past one.
#pragma once

#include <cstdint>

namespace binder_host {

struct DispatchLimits {
  // Served calls that may be on one thread's stack at once (a call served while the thread waits
  // in a call of its own is nested one deeper). A nested call past it is not run: its caller gets
  // STATUS_FAILED_TRANSACTION. BINDER_HOST_MAX_NESTING, default 64, at least 1.
  uint32_t maxNestingDepth = 64;
  // Two-way calls of one session that may wait to be run at once (read, and not yet started by a
  // thread of ours). Each thread of a peer has one two-way call outstanding at a time, so only a
  // peer that sends calls without waiting for their replies gets past it: its session ends.
  // BINDER_HOST_MAX_WAITING_CALLS, default 1024, at least 1.
  uint32_t maxWaitingCalls = 1024;
  // How long a two-way call into an object of a peer that connected to this process (a client's
  // listener, for example) may wait for its answer, counted from the call's start. Past it the
  // call returns STATUS_TIMED_OUT and that peer's session ends (its other calls here return
  // STATUS_DEAD_OBJECT). Calls into services this process connected to have no deadline, as on a
  // device. BINDER_HOST_CALLBACK_TIMEOUT_MS, default 5000; 0 means no deadline.
  uint32_t callbackTimeoutMs = 5000;
  // How long the output of a dump or shell command served for a peer may take to reach the
  // peer's descriptor, counted from the call's start; what is left then is dropped and the
  // descriptor closed. BINDER_HOST_DUMP_TIMEOUT_MS, default 10000, at least 1.
  uint32_t dumpTimeoutMs = 10000;
  // The most output of one dump or shell command that reaches its peer (per stream): exactly its
  // first maxDumpBytes bytes, whatever the sizes of the class's writes; what the class writes past
  // it is dropped (its writes still succeed). BINDER_HOST_DUMP_MAX_BYTES, default 4 MiB, at least
  // 4096.
  uint32_t maxDumpBytes = 4 * 1024 * 1024;
  // Outputs of finished dumps that may wait at once for their peers' descriptors to drain; a new
  // one past it drops the oldest. BINDER_HOST_DUMP_MAX_PENDING, default 8, at least 1.
  uint32_t maxPendingDumps = 8;
};

// The limits in force (the defaults above, overridden by the environment at first use).
DispatchLimits dispatchLimits();
// Replaces the limits for calls and dumps that start afterwards; values below a limit's minimum
// are raised to it.
void setDispatchLimits(const DispatchLimits& limits);

// How often peers went past the limits since the process started.
struct DispatchCounters {
  uint64_t nestedCallsRefused = 0;  // nested calls past maxNestingDepth
  uint64_t callbacksTimedOut = 0;   // calls past callbackTimeoutMs (their sessions ended)
  uint64_t queuedCallsDropped = 0;  // calls still queued when their session ended
  uint64_t dumpOutputsDropped = 0;  // dump outputs cut by the deadline or by a newer one
  uint64_t dumpOutputsCut = 0;      // dump outputs that reached maxDumpBytes
};
DispatchCounters dispatchCounters();

}  // namespace binder_host
