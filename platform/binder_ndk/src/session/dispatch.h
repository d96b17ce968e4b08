// Serving the peer's calls (dispatch.cpp): the serving scope of a thread (what a call it makes
// while serving is nested in), the pool queue of a session, the per-object one-way queues, and
// what is dropped of them when a session ends. The dispatch bounds are in
// binder_host/dispatch_limits.h; the Session functions that serve are in dispatch.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "session/session.h"
#include "session/session_internal.h"

namespace binder_host::internal {

// The served calls running on this thread, innermost first: a two-way call this thread makes over
// the same session while serving is a nested call, tagged for the peer thread that waits.
struct ServingScope {
  const Session* session;
  uint64_t peerThread;
  ServingScope* previous;
  uint32_t depth;  // served calls on this thread's stack, this one included
};
inline thread_local ServingScope* tlsServing = nullptr;

// One-way calls to one object run one at a time in the order received: the object's entry here
// exists while one runs, holding those that arrived meanwhile. Keyed by the served object, which
// each queued call keeps alive.
//
// When a session ends, its calls still queued here stay and run (they were accepted, as a
// device delivers them after their sender has gone) while the queued calls of all ended sessions
// fit in kMaxOrphanedOnewayBytes and kMaxOrphanedOnewayFds; the calls of a session that would
// take them past either are dropped at its end, their descriptors closed. So a peer that queues
// calls behind a stalled object and reconnects cannot make the queues grow without bound.
struct OnewayWork {
  std::shared_ptr<Session> session;
  std::unique_ptr<Session::Incoming> incoming;
  bool orphaned = false;  // its session has ended; counted in OnewayQueues::orphaned*
};
struct OnewayQueues {
  std::mutex mutex;
  std::unordered_map<AIBinder*, std::deque<OnewayWork>> busy;
  size_t orphanedBytes = 0;  // frameLength of queued calls of ended sessions
  size_t orphanedFds = 0;    // their descriptors
};
constexpr size_t kMaxOrphanedOnewayBytes = 8 * 1024 * 1024;
constexpr size_t kMaxOrphanedOnewayFds = 1024;

inline OnewayQueues& onewayQueues() {
  static OnewayQueues* queues = new OnewayQueues();
  return *queues;
}

}  // namespace binder_host::internal
