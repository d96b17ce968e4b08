// Every bound and setting of the platform in one place: the transport limits (frames,
// descriptors, outgoing queues, sessions), the dispatch limits (nesting, deadlines, dump output),
// the shared-memory rings, polling before sleeping, connections per session and the trace
// started from the environment. Each has a default, an environment variable (BINDER_HOST_...,
// read once at the first use of the platform; a value that is not valid for it is logged once
// and the default kept) and the setter here. settingsInForce() says each value and where it came
// from; `binder-host settings` prints it. platform/README.md ("Limits") lists what a peer gets
// past each bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace binder_host {

// Bounds on what peers may make this process hold, beyond the per-frame limits of the wire.
struct TransportLimits {
  // Memory held for frames that have begun to arrive and are not complete, over all sessions of
  // the process (read buffers grow with the bytes received, never to a size only announced). A
  // read that would take the sum past it ends the sessions whose incomplete frames began
  // earlier, oldest first (a peer keeping to the protocol sends a frame at once; one holding
  // memory holds its frame long); when they do not hold enough, it ends its own.
  size_t maxIncompleteFrameBytes = 64 * 1024 * 1024;  // BINDER_HOST_MAX_INCOMPLETE_FRAME_BYTES
  // How long a frame may take to arrive once its first byte has (its descriptor batches too):
  // past it the session ends, unless its bytes wait unread on our side.
  int64_t frameDeadlineMs = 10 * 1000;  // BINDER_HOST_FRAME_DEADLINE_MS
  // Descriptors received for frames that are not complete, over all sessions (one session holds
  // at most one frame's). A read that would take the sum past it ends its session.
  size_t maxPendingFds = 8192;  // BINDER_HOST_MAX_PENDING_FDS
  // A session's outgoing queue (replies, releases, calls): over the high watermark of bytes or
  // descriptors, the pool stops reading the session until the queue is back at half of it; past
  // the hard bound the session ends. The high watermark lies above what one-way calls alone may
  // queue (8 MiB plus one frame), so only replies and releases to a peer that reads nothing
  // reach it. A hard bound set below the watermark ends such sessions instead of pausing them.
  size_t queueHighBytes = 16 * 1024 * 1024;  // BINDER_HOST_QUEUE_HIGH_BYTES
  size_t queueHardBytes = 64 * 1024 * 1024;  // BINDER_HOST_QUEUE_HARD_BYTES
  size_t queueHighFds = 4096;                // BINDER_HOST_QUEUE_HIGH_FDS
  size_t queueHardFds = 8192;                // BINDER_HOST_QUEUE_HARD_FDS
  // The outgoing queues of all the sessions and lanes of one peer process together (a peer
  // that opens many sessions and reads none would otherwise be owed a high watermark in each):
  // the session whose queue takes the sum past it ends, the peer's others go on. Four high
  // watermarks: an honest client has one session per service.
  size_t peerQueueBytes = 64 * 1024 * 1024;  // BINDER_HOST_PEER_QUEUE_BYTES
  // Two-way calls of a peer's read and not yet answered, per session, in number and in bytes of
  // their frames: at either, the pool stops reading the session until half of them are answered
  // (a peer that pipelines calls without waiting for the replies cannot queue any number of them).
  size_t maxUnansweredCalls = 1024;              // BINDER_HOST_MAX_UNANSWERED_CALLS
  size_t maxUnansweredBytes = 16 * 1024 * 1024;  // BINDER_HOST_MAX_UNANSWERED_BYTES
  // Sessions accepted on listening sockets and still live, per peer process (SO_PEERCRED pid):
  // past it a connection is accepted and closed at once. Default (0 here): half the descriptor
  // limit at first use, at least 64 (the other half stays for the process and other peers). Per
  // process rather than per uid: clients of one user that come and go faster than their ends are
  // read hold many sessions of that uid at once, and must not be refused for it.
  size_t maxSessionsPerPeer = 0;  // BINDER_HOST_MAX_SESSIONS_PER_PEER
  // A served session in which neither side holds anything of the other's (but the root), with
  // no call in flight and nothing queued, ends after this long without a frame either way.
  int64_t idleTimeoutMs = 5 * 60 * 1000;  // BINDER_HOST_IDLE_TIMEOUT_MS
};

// Bounds on what one peer's calls may hold of a process's threads and time: how deeply calls may
// nest on one thread, how long a service waits for a client's object to answer, and how the
// output of a dump or shell command reaches the descriptor the peer chose.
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

// How sessions carry their frames: for sessions made after a change.
struct ChannelSettings {
  // Shared-memory rings for the sessions this process makes (offered when connecting, taken when
  // offered). BINDER_HOST_RING, 0 or 1, default 0.
  bool rings = false;
  // The size of each ring in KiB, rounded down to a power of two. BINDER_HOST_RING_KB, 4 to
  // 4096, default 256.
  uint32_t ringKb = 256;
  // How long a thread that waits for a reply or for work polls before it sleeps, in
  // microseconds; 0 never polls. BINDER_HOST_POLL_US, 0 to 1000, default 50.
  uint32_t pollUs = 50;
  // The connections this process opens per session at most (the first included).
  // BINDER_HOST_CONNECTIONS, 1 to 8, default 8.
  uint32_t connections = 8;
};

// The trace that BINDER_HOST_TRACE starts (binder_host/trace.h); a program that calls
// startTrace passes its own options.
struct TraceSettings {
  // Request and reply bytes kept per event: 0 none, 1 the default cap, more: that many bytes.
  // BINDER_HOST_TRACE_PAYLOAD, 0 to 1048576, default 0.
  uint32_t payloadBytes = 0;
  // The size the trace file is kept under, in MiB. BINDER_HOST_TRACE_LIMIT_MB, 1 to 4096,
  // default 64.
  uint32_t limitMb = 64;
};

// Every limit and setting in force.
struct Limits {
  TransportLimits transport;
  DispatchLimits dispatch;
  ChannelSettings channel;
  TraceSettings trace;
};

// The values in force: the defaults, overridden by the environment at the first use of the
// platform, then by the setters.
Limits limits();
// Replaces every value for what starts afterwards (calls, frames, sessions, dumps); a value
// outside its setting's range is raised or lowered to the nearest end of it (a transport limit
// of 0 keeps the default). Thread-safe; never blocks.
void setLimits(const Limits& limits);

// The dispatch limits alone (limits().dispatch), and their setter: as setLimits for those values
// (below a limit's minimum, raised to it).
DispatchLimits dispatchLimits();
void setDispatchLimits(const DispatchLimits& limits);

// How often peers went past the dispatch limits since the process started.
struct DispatchCounters {
  uint64_t nestedCallsRefused = 0;  // nested calls past maxNestingDepth
  uint64_t callbacksTimedOut = 0;   // calls past callbackTimeoutMs (their sessions ended)
  uint64_t queuedCallsDropped = 0;  // calls still queued when their session ended
  uint64_t dumpOutputsDropped = 0;  // dump outputs cut by the deadline or by a newer one
  uint64_t dumpOutputsCut = 0;      // dump outputs that reached maxDumpBytes
};
DispatchCounters dispatchCounters();

// Sessions of this process that ended, per reason. A reason's name is stable (the log line of an
// ending shows it: "... ended: TEXT (reason: NAME)"); the list is in a fixed order, every reason
// in it, those that never happened with 0.
struct SessionEndCount {
  std::string name;
  uint64_t count = 0;
};
std::vector<SessionEndCount> sessionEndCounts();
// The count of the reason named `name`; 0 for a name that is not a reason.
uint64_t sessionEndCount(const char* name);

// One setting as settingsInForce() reports it.
struct SettingReport {
  std::string name;     // the environment variable
  std::string value;    // the value in force, as the variable would be written
  std::string source;   // "default", "environment" or "program"
  std::string range;    // the values it takes, with its unit
  std::string meaning;  // what it sets, in one line
  std::string ignored;  // the environment's value when it was not valid and the default kept
};
// Every BINDER_HOST_ variable of the platform, in a fixed order.
std::vector<SettingReport> settingsInForce();

}  // namespace binder_host
