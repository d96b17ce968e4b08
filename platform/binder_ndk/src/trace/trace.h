// The transport's side of transaction traces (binder_host/trace.h): the one check a call makes
// when tracing is off, the call ids that frames carry, and the two records a traced call leaves.
//
// Hot path. `active()` is one relaxed load of a constant-initialised flag; everything else is
// reached only when it is true. A record is copied into the calling thread's own ring (single
// producer, the background writer the single consumer): no lock and no system call.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

struct AIBinder_Class;

namespace binder_host::internal::trace {

// True while a trace is being written. Constant-initialised: valid in any static initialiser.
extern std::atomic<bool> gActive;
inline bool active() { return __builtin_expect(gActive.load(std::memory_order_relaxed), false); }

// CLOCK_MONOTONIC in nanoseconds (the clock of every timestamp in a trace; shared by the processes
// of one machine).
int64_t now();

// Starts the trace that BINDER_HOST_TRACE asks for, the first time it is called in the process
// (later calls return at once).
void startFromEnvironmentOnce();

// A new id for an outgoing call: the process id in the high 32 bits, a process-wide counter in the
// low 32, so that the receiver (which sees it in the frame) and the sender name the call alike and
// calls of different processes differ. Never 0. Unique within a session among the calls in
// flight (the counter wraps only after 2^32 calls).
uint64_t newCallId();

// What the transport knows of one call, at its end.
struct Call {
  const AIBinder_Class* clazz = nullptr;  // the binder's class (lives for the process), or null
  transaction_code_t code = 0;
  binder_flags_t flags = 0;
  uint64_t callId = 0;  // 0: never sent (no flow)
  pid_t peerPid = 0;
  int64_t start = 0;
  int64_t end = 0;
  int64_t received = 0;  // server side: when the frame was read (0: unknown)
  const AParcel* request = nullptr;
  const AParcel* reply = nullptr;  // two-way calls that returned STATUS_OK
  binder_status_t status = STATUS_OK;
};

// A traced call begins (only when active() was true): counts it as in flight, so that stopping
// the trace waits a moment for it, and returns now().
int64_t begin();

// The call a thread made (its wait, or the send of a one-way call) and the call a thread served,
// each after begin(): records it and counts it done.
void recordClient(const Call& call);
void recordServer(const Call& call);

}  // namespace binder_host::internal::trace
